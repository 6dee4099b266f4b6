"""Pause and resume by SIGUSR1 and SIGUSR2: the paused time is left out of the file."""

import fcntl
import json
import os
import shlex
import signal
import time

import pytest

from sar_e2e import (RATE, START_REFUSED, TONE_A, TONE_B, TONE_C, Deadline, assert_tone, check_format, classify,
                     decode, runs, start_paused_before_the_stream, start_until, start_until_file, top_level_boxes,
                     wait_audio)

WINDOW = 0.05
PAUSED, RESUMED = "Recording paused.", "Recording resumed."


def send_received(rec, signum):
    """Sends signum and waits until the program has received it: a second instance sent while the
    first is still pending would be merged with it."""
    rec.send(signum)
    rec.wait_received(signum)


def switch(server, player, freq):
    """Stops one tone and starts another."""
    player.stop()
    return server.play(freq)


def test_pause_and_resume(server, recorder, outdir):
    # Tones change only well inside the pause, so audio buffered around a pause or resume is not B.
    player = server.play(TONE_A)
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    rec.send(signal.SIGUSR1)
    paused_at = rec.now()
    time.sleep(0.3)
    player = switch(server, player, TONE_B)
    time.sleep(0.8)
    player = switch(server, player, TONE_C)
    time.sleep(0.3)
    rec.send(signal.SIGUSR2)
    resumed_at = rec.now()
    time.sleep(0.8)  # C to record after the resume
    stopped = rec.stop()
    assert rec.texts() == [started.text, PAUSED, RESUMED, stopped.text]

    path = started.json["path"]
    duration = check_format(path)
    before, after = paused_at - started.t, rec.sent[-1][0] - resumed_at
    assert abs(duration - (before + after)) <= 0.25, (duration, before, after)

    labels = classify(decode(path), [TONE_A, TONE_B, TONE_C], WINDOW)
    assert TONE_B not in labels, runs(labels)
    # A then C with nothing between them but a window or two of the switch (and no other window
    # than a starved player's glitch anywhere).
    assert [label for label, _ in runs([label for label, n in runs(labels) if n >= 3])] == [TONE_A, TONE_C], \
        runs(labels)
    assert labels.count("silence") + labels.count("other") <= 3, runs(labels)
    assert abs(labels.count(TONE_A) * WINDOW - before) <= 0.25, (runs(labels), before)


def test_repeated_requests_act_once(pulse, recorder, outdir):
    pulse.play(TONE_A)
    rec = recorder(["--record", str(outdir)], pulse)
    started = rec.wait_code("RECORDING_STARTED")
    for signum in (signal.SIGUSR2, signal.SIGUSR1, signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR2):
        send_received(rec, signum)
    time.sleep(0.5)  # some tone to record after the resume, not a wait for the program
    stopped = rec.stop()
    assert rec.texts() == [started.text, PAUSED, RESUMED, stopped.text]
    assert_tone(decode(started.json["path"]), TONE_A)


@pytest.mark.parametrize("moment", ["before-the-stream-exists", "after-the-first-delivery"])
def test_pause_before_the_start_writes_nothing(server, recorder, outdir, moment):
    player = server.play(TONE_A)
    if moment == "before-the-stream-exists":
        rec, started = start_paused_before_the_stream(server, lambda: recorder(["--record", str(outdir)], server))
    else:
        # The pause must fall between the capture's first audio and the start, half a second after
        # the launch; a busy machine can miss that window (3 times running, once in a hunt with two
        # busy loops beside), and the case is then run again. So can the first audio itself: the
        # server ran the stream, the program had nothing from it by the watchdog's half second and
        # refused the start, as it should, before or after the pause (once in a hunt, before): that
        # launch is made again.
        def launch_and_pause():
            rec = start_until(lambda: recorder(["--record", str(outdir)], server),
                              lambda _: server.recording_streams())
            assert rec.running(), f"the program's record stream never ran: {rec.texts()}"
            time.sleep(0.1)  # the first buffers arrive within milliseconds of the stream's start
            rec.send(signal.SIGUSR1)
            return rec

        for _ in range(5):
            rec = start_until(launch_and_pause, lambda rec: rec.printed("RECORDING_STARTED"),
                              lambda rec: rec.texts() in ([START_REFUSED], [PAUSED, START_REFUSED]))
            started = rec.wait_code("RECORDING_STARTED")
            rec.wait_text(PAUSED)
            if rec.texts()[0] == PAUSED:
                break
            rec.stop()
            os.unlink(started.json["path"])
        else:
            pytest.fail("the pause never came before the start")
    time.sleep(0.5)  # A goes on playing, paused
    player = switch(server, player, TONE_C)
    time.sleep(0.3)
    rec.send(signal.SIGUSR2)
    resumed_at = rec.now()
    time.sleep(0.8)  # C to record after the resume
    stopped = rec.stop()
    assert rec.texts() == [PAUSED, started.text, RESUMED, stopped.text]

    path = started.json["path"]
    duration = check_format(path)
    after = rec.sent[-1][0] - resumed_at
    assert abs(duration - after) <= 0.25, (duration, after)
    frames = decode(path)
    labels = classify(frames, [TONE_A, TONE_C], WINDOW)
    assert TONE_A not in labels, (runs(labels), WINDOW)
    assert_tone(frames, TONE_C)


def test_sigint_while_paused_finishes_the_file(pulse, recorder, outdir):
    pulse.play(TONE_A)
    rec = recorder(["--record", str(outdir)], pulse)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    rec.send(signal.SIGUSR1)
    paused_at = rec.now()
    time.sleep(0.3)  # paused time, to be left out of the file
    stopped = rec.stop()
    assert rec.texts() == [started.text, PAUSED, stopped.text]
    path = started.json["path"]
    duration = check_format(path)
    assert abs(duration - (paused_at - started.t)) <= 0.25
    assert_tone(decode(path), TONE_A)


def test_signal_storm(server, recorder, outdir):
    server.play(TONE_A)
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    time.sleep(0.5)
    for i in range(300):
        rec.send(signal.SIGUSR1 if i % 2 == 0 else signal.SIGUSR2)
    rec.stop(timeout=20)

    texts = rec.texts()
    progress = texts[1:-1]
    assert set(progress) <= {PAUSED, RESUMED}, texts
    assert abs(progress.count(PAUSED) - progress.count(RESUMED)) <= 1
    check_format(started.json["path"])
    frames = decode(started.json["path"])
    assert len(frames) / RATE >= 0.4
    # Many short splices, but no other sound and no stretch of silence.
    assert_tone(frames, TONE_A, allowed_bad=0.1)


def read_what_came(fd):
    """What a non-blocking reader holds now (nothing, rather than an error, when nothing came)."""
    try:
        return os.read(fd, 4096)
    except BlockingIOError:
        return b""


def test_stop_goes_ahead_of_a_burst_nobody_reads(server, recorder, outdir, tmp_path):
    # The controlling program reads nothing, and its pipe holds one page: the lines of the first
    # requests fill it and the next one waits, with the requests after it. The stop must not wait
    # behind them: the file is finished while nobody reads.
    fifo = tmp_path / "stdout"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        server.play(TONE_A)
        path = outdir / "take.m4a"
        # As any start: a launch was seen held for 5 s by a disk busy with other tests.
        rec = start_until_file(
            lambda: recorder(["--record", str(outdir), "--filename", "take"], server,
                             launcher=["sh", "-c", f'exec "$0" "$@" >{shlex.quote(str(fifo))}']),
            path, output=lambda: read_what_came(reader).decode())
        wait_audio(rec, path)
        requests = 300  # more lines than the pipe holds
        for i in range(requests):
            signum = signal.SIGUSR1 if i % 2 == 0 else signal.SIGUSR2
            rec.send(signum)
            rec.wait_received(signum)  # never merged with the next of its kind
        rec.send(signal.SIGINT)
        deadline = Deadline(10)
        while "moof" in top_level_boxes(path) or "mdat" not in top_level_boxes(path):
            assert not deadline.passed(), "the file is not finished 10 s after SIGINT"
            time.sleep(0.01)

        os.set_blocking(reader, True)
        with os.fdopen(reader, "rb") as stream:
            reader = None
            texts = stream.read().decode().splitlines()
        assert rec.wait_exit() == 0
    finally:
        if reader is not None:
            os.close(reader)

    assert json.loads(texts[0])["code"] == "RECORDING_STARTED"
    assert json.loads(texts[-1])["code"] == "RECORDING_STOPPED"
    progress = texts[1:-1]
    # Every request that acted said so, in order; those still waiting at the stop did not act.
    assert progress == [PAUSED, RESUMED] * (len(progress) // 2) + [PAUSED] * (len(progress) % 2), texts
    assert len(progress) < requests
    check_format(path)
    # Every pause and resume that acted is a splice, and a short file holds many of them in few
    # windows: what is checked is that the file is the tone, not that it is whole.
    assert_tone(decode(path), TONE_A, allowed_bad=0.25)
