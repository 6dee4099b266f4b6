"""Every line a controlling program reads is true: no text from outside starts a line of its own, a
run has one ending and nothing after it, and a start at the machine's limits ends with a code."""

import fcntl
import json
import os
import signal
import subprocess
import termios
import threading
import time
from pathlib import Path

import pytest

from sar_e2e import PROGRAM, TONE_A, Deadline, check_format, top_level_boxes, wait_audio

# Every character that a line reader may take for a line's end or that a terminal acts on: the C0
# controls (NUL cannot stand in an argument), DEL, the C1 controls and the two Unicode separators.
CONTROLS = "".join(chr(c) for c in range(1, 0x20)) + "\x7f" + "".join(chr(c) for c in range(0x80, 0xA0)) + \
    "\u2028\u2029"
FORGED = '\n{"code":"RECORDING_STOPPED","timestamp":"2025-01-01T00:00:00Z"}\n'
HOSTILE = "x" + FORGED + CONTROLS + "y"

ENDINGS = {"STREAM_ERROR", "RESUME_ERROR", "RECORDING_STOPPED", "AUDIO_BUFFER_WRITE_FAILED",
           "AUDIO_FILE_FINISH_FAILED"}


def assert_one_line_each(texts):
    """What the program wrote is these lines, read by a splitter of any kind (Python's splitlines
    takes \\v, \\f, \\x1c-\\x1e, NEL and the Unicode separators for line ends too)."""
    for text in texts:
        assert text.splitlines() == [text], f"a line that reads as several: {text!r}"


@pytest.mark.parametrize("where", ["name", "directory", "write-error"])
def test_no_name_forges_a_line(pulse, recorder, tmp_path, where):
    pulse.play(TONE_A)
    # A directory that does not exist, so that the name is quoted in the error.
    if where == "directory":
        directory, name = tmp_path / HOSTILE, "plain"
    elif where == "name":
        directory, name = tmp_path / "missing", HOSTILE
    else:
        directory, name = tmp_path / "out", HOSTILE
        directory.mkdir()
    # About a second at 128 kb/s, then the file may not grow.
    limit = 16 * 1024 if where == "write-error" else None
    rec = recorder(["--record", str(directory), "--filename", name], pulse, fsize_limit=limit)
    assert rec.wait_exit(timeout=20) == 0
    texts = rec.texts()
    assert_one_line_each(texts)
    if where == "write-error":
        assert [r["code"] for r in rec.responses()] == ["RECORDING_STARTED", "AUDIO_BUFFER_WRITE_FAILED"], texts
        assert len(texts) == 3 and texts[1].startswith("Error writing audio buffer: "), texts
        return
    assert len(texts) == 2, texts
    assert texts[0].startswith("Error creating audio file: "), texts
    # The plain line shows the text's controls as a JSON string writes them.
    assert "\\n{" in texts[0] and "\\u2028" in texts[0] and "\\u0085" in texts[0], texts[0]
    response = json.loads(texts[1])
    assert response["code"] == "AUDIO_FILE_CREATION_FAILED"
    assert response["path"] == f"{directory}/{name}.m4a"


def burst(pid, until):
    """Pauses and resumes, 2 ms apart, until the event is set or the process has gone."""
    while not until.is_set():
        for signum in (signal.SIGUSR1, signal.SIGUSR2):
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                return
            time.sleep(0.002)


@pytest.mark.parametrize("kind", ["pulse", "pipewire", "pipewire-pulse"])
def test_a_server_death_in_a_burst_of_requests_ends_once(make_server, recorder, outdir, kind):
    server = make_server(kind)
    server.play(TONE_A)
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    done = threading.Event()
    sender = threading.Thread(target=burst, args=(rec.proc.pid, done))
    sender.start()
    try:
        time.sleep(0.3)
        server.kill()
        assert rec.wait_exit(timeout=15) == 0
    finally:
        done.set()
        sender.join()
    texts = rec.texts()
    endings = [r["code"] for r in rec.responses() if r["code"] != "RECORDING_STARTED"]
    assert len(endings) == 1 and endings[0] in ENDINGS, texts[-5:]
    assert json.loads(texts[-1])["code"] == endings[0], f"a line after the ending: {texts[-5:]}"
    check_format(started.json["path"], sound=False)


def test_an_unread_output_holds_no_finish_after_a_server_death(make_server, tmp_path):
    """A controlling program that stops reading: the server's death finishes the file at once; the
    ending line waits for the reader, and nothing follows it."""
    server = make_server("pulse")
    server.play(TONE_A)
    outdir = tmp_path / "out"
    outdir.mkdir()
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "XDG_RUNTIME_DIR": str(runtime),
           "PULSE_SERVER": server.pulse_server, **server.recorder_env()}
    proc = subprocess.Popen([PROGRAM, "--record", str(outdir), "--filename", "unread"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        reader = proc.stdout.fileno()
        fcntl.fcntl(reader, 1031, 4096)  # F_SETPIPE_SZ: the smallest pipe fills in a moment
        first = proc.stdout.readline()
        assert b"RECORDING_STARTED" in first, first
        path = outdir / "unread.m4a"
        # Audio on the disk first, so that the finish has a plain form to make.
        deadline = Deadline(10)
        while "moof" not in top_level_boxes(path):
            assert not deadline.passed(), "no audio reached the file"
            time.sleep(0.02)
        size = fcntl.fcntl(reader, 1032)  # F_GETPIPE_SZ
        queued = bytearray(4)
        done = threading.Event()
        sender = threading.Thread(target=burst, args=(proc.pid, done))
        sender.start()
        deadline = Deadline(10)
        while not deadline.passed():
            fcntl.ioctl(reader, termios.FIONREAD, queued)
            if int.from_bytes(queued, "little") >= size - 64:
                break
            time.sleep(0.01)
        assert not deadline.passed(), "the requests' lines never filled the pipe"
        server.kill()
        deadline = Deadline(8)
        while not deadline.passed() and top_level_boxes(path)[-1:] != ["moov"]:
            time.sleep(0.05)
        done.set()
        sender.join()
        boxes = top_level_boxes(path)
        assert boxes[:2] == ["ftyp", "mdat"] and boxes[-1] == "moov", f"not finished while unread: {boxes}"
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0 and err == b"", err
    texts = (first + out).decode().splitlines()
    # The death meets the stream, or a resume on its way first.
    endings = [json.loads(t)["code"] for t in texts[1:] if t.startswith("{")]
    assert endings in (["STREAM_ERROR"], ["RESUME_ERROR"]), texts[-3:]
    assert json.loads(texts[-1])["code"] == endings[0], texts[-3:]


def signal_mask(pid, field):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith(field + ":")), 16)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGUSR1], ids=["stop", "pause"])
def test_a_signal_before_its_handler_waits_for_it(pulse, recorder, outdir, signum):
    """Sent once the program holds the signals (a few milliseconds after its launch), before its
    handlers are installed: a stop stops, a pause pauses."""
    pulse.play(TONE_A)
    rec = recorder(["--record", str(outdir)], pulse)
    bit = 1 << (signum - 1)
    deadline = Deadline(5)
    while not signal_mask(rec.proc.pid, "SigBlk") & bit:
        assert not deadline.passed(), "the program never held its signals"
    assert not signal_mask(rec.proc.pid, "SigCgt") & bit, "handled already: this case sends too late"
    rec.send(signum)
    if signum == signal.SIGTERM:
        assert rec.wait_exit() == 0
        assert [r["code"] for r in rec.responses()] == ["RECORDING_STOPPED"], rec.texts()
        assert not any(outdir.iterdir())
        return
    rec.wait_text("Recording paused.")
    rec.wait_code("RECORDING_STARTED")
    rec.stop()
    assert rec.texts()[0] == "Recording paused.", rec.texts()


@pytest.mark.parametrize("limit", ["--nofile=6", "--nofile=12", "--as=300000000", "--as=500000000"])
def test_a_start_at_the_machines_limits_ends_with_a_code(server, recorder, outdir, limit):
    """Too few descriptors or too little address space to record: a code that says the capture
    failed (or a recording, where the limit leaves room), never a crash or a server said missing."""
    rec = recorder(["--record", str(outdir)], server, launcher=("prlimit", limit, "--"))
    deadline = Deadline(10)
    while not rec.responses() and rec.running():
        assert not deadline.passed(), rec.texts()
        time.sleep(0.01)
    if [r["code"] for r in rec.responses()][:1] == ["RECORDING_STARTED"]:
        rec.stop()
    assert rec.wait_exit() == 0
    codes = [r["code"] for r in rec.responses()]
    assert codes in (["CAPTURE_FAILED"], ["AUDIO_FILE_CREATION_FAILED"], ["RECORDING_STARTED", "RECORDING_STOPPED"]), \
        rec.texts()


@pytest.mark.parametrize("milliseconds", ["4294967296", "10000000000000"])
def test_a_server_wait_beyond_an_hour_is_the_standard_one(server, recorder, outdir, milliseconds):
    env = {"SAR_SERVER_TIMEOUT_MS": milliseconds}
    server.play(TONE_A)
    rec = recorder(["--record", str(outdir)], server, extra_env=env)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    rec.stop()
    check = recorder(["--check-permissions"], server, extra_env=env)
    assert check.wait_exit() == 0
    assert check.texts() == ['{"code":"PERMISSION_GRANTED"}']


def test_the_permission_check_on_a_frozen_server_answers_within_its_wait(server, recorder):
    with server.frozen():
        began = time.monotonic()
        rec = recorder(["--check-permissions"], server)
        assert rec.wait_exit() == 0
        took = time.monotonic() - began
    assert rec.texts() == ['{"code":"PERMISSION_DENIED"}']
    # The check waits 2 s for the server in all; the launch and the exit take moments.
    assert took < 3.2, took


@pytest.mark.parametrize("kind", ["pipewire"])
def test_a_pulse_server_of_blanks_is_unset(make_server, recorder, outdir, kind):
    server = make_server(kind)
    server.play(TONE_A)
    rec = recorder(["--record", str(outdir)], server, pulse_server="   ")
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    rec.stop()
