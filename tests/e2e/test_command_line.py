"""The command line and the permission check, as a controlling program sees them."""

import signal

import pytest

import sar_e2e
from sar_e2e import TONE_A, run, wait_audio

# A socket path where nothing listens.
NOWHERE = "unix:/nonexistent/sar-e2e/native"


@pytest.mark.parametrize("args, code", [
    ([], "INVALID_ARGUMENTS"),
    (["--filename", "x"], "INVALID_ARGUMENTS"),
    (["--Record", "/tmp", "--record=/tmp", "-r"], "INVALID_ARGUMENTS"),
    (["--record"], "NO_PATH_SPECIFIED"),
    (["--filename", "x", "--record"], "NO_PATH_SPECIFIED"),
])
def test_rejected_command_line_gives_one_line_and_status_0(args, code):
    # Run directly: without a mode, a short usage goes to standard error, for a person.
    out = run([sar_e2e.PROGRAM, *args], env={"PULSE_SERVER": NOWHERE}, timeout=5)
    assert out.stdout == f'{{"code":"{code}"}}\n'
    assert out.stderr.startswith("Usage: ") == (code == "INVALID_ARGUMENTS"), out.stderr


def test_record_keeps_running_until_sigint(server, recorder, outdir):
    server.play(TONE_A)
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    assert rec.running(), rec.texts()
    assert rec.texts() == [started.text]
    rec.wait_caught(signal.SIGINT)
    rec.send(signal.SIGINT)
    assert rec.wait_exit() == 0
    assert rec.responses()[-1]["code"] == "RECORDING_STOPPED"


def test_check_permissions_granted_with_an_output(server, recorder):
    rec = recorder(["--check-permissions"], server)
    assert rec.wait_exit() == 0
    assert rec.texts() == ['{"code":"PERMISSION_GRANTED"}']


@pytest.mark.parametrize("kind", [None, "pulse", "pipewire"], ids=["no-server", "pulse-no-output",
                                                                    "pipewire-no-output"])
def test_check_permissions_denied(make_server, recorder, kind):
    if kind:
        rec = recorder(["--check-permissions"], make_server(kind, outputs=0))
    else:
        rec = recorder(["--check-permissions"], pulse_server=NOWHERE)
    assert rec.wait_exit() == 0
    assert rec.texts() == ['{"code":"PERMISSION_DENIED"}']
