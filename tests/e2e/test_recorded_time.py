"""The file keeps the time recorded, whatever keeps the audio from the program for a while: the default
output switched faster than a switch is made (a Bluetooth headset that reconnects), the recorded output
suspended for a moment, the program held still (a virtual machine's host pausing it). What could not be
had is silence."""

import signal
import time

import pytest

from sar_e2e import LINE_LATENCY, TONE_A, TONE_B, check_format, wait_audio

KINDS = ["pulse", "pipewire", "pipewire-pulse"]


def switch_rapidly(server, rec):
    for i in range(20):
        time.sleep(0.05)
        server.set_default_sink("out2" if i % 2 == 0 else "out", wait=False)


def suspend_the_output(server, rec):
    server.pactl("suspend-sink", "out", "1")
    time.sleep(0.5)
    server.pactl("suspend-sink", "out", "0")


def hold_the_program_still(server, rec):
    rec.proc.send_signal(signal.SIGSTOP)
    time.sleep(2.0)
    rec.proc.send_signal(signal.SIGCONT)


@pytest.mark.parametrize("happening", [switch_rapidly, suspend_the_output, hold_the_program_still],
                         ids=["switched-20-times", "output-suspended", "program-held-still"])
@pytest.mark.parametrize("kind", KINDS)
def test_the_file_keeps_the_time_recorded(make_server, recorder, outdir, kind, happening):
    server = make_server(kind, outputs=2)
    server.play_pinned(TONE_A, "out")
    server.play_pinned(TONE_B, "out2")
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    path = started.json["path"]
    wait_audio(rec, path)
    happening(server, rec)
    time.sleep(0.5)
    stopped = rec.stop()
    assert rec.texts() == [started.text, stopped.text]
    # Silence costs the encoder next to nothing: the bit rate says nothing here.
    duration = check_format(path, sound=False)
    # From the start line, which reached this process up to LINE_LATENCY after it was written, to the
    # signal's taking; each of the faults lost 0.5 s or more.
    sent, taken = rec.sent[-1][0] - started.t, rec.stop_taken - started.t
    assert sent - 0.1 <= duration <= taken + LINE_LATENCY + 0.1, (duration, sent, taken)
