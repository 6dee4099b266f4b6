"""Outputs that change while recording: the recording follows the default output, seamlessly, and never
records anything but an output's monitor. Each output plays its own tone into a player the server never
moves, so the decoded file says which output was recorded when."""

import select
import signal
import subprocess
import time

import numpy as np
import pytest

from sar_e2e import (RATE, TONE_A, TONE_B, TONE_C, Deadline, check_format, classify, decode, runs, seams, splices,
                     start_until, tone_file, tone_segments, wait_audio)

KINDS = ["pulse", "pipewire", "pipewire-pulse"]
PAUSED, RESUMED = "Recording paused.", "Recording resumed."
# How far the file may be from the recorded (unpaused) time, and how long a seam may be. When the
# recorded output goes away, what its successor played until its first audio reaches the program is
# missing (silence in the file): on PipeWire a new capture's first audio takes about 30 ms. The
# recorded time is measured here, from when this process read the start line to when it sent the
# stop, and a loaded machine delays that reader by tens of milliseconds: the seams bound the audio
# lost or doubled at each switch far more tightly (SEAM_MAX, OVERLAP_MAX).
DURATION_TOLERANCE = 0.1
SEAM_MAX = 0.05
# How long each output is recorded between changes: several 50 ms windows beyond SWITCH_LATENCY.
SEGMENT = 0.8
# The silence after a removal is the server's and the watch's reaction time (measured by
# bench/outputs_bench.sh, 10-60 ms, and 0.2 s seen on PipeWire with builds beside); this bound only
# catches a capture that does not move on.
SEAM_AFTER_REMOVAL_MAX = 0.5
# The encoder blurs an edge by a millisecond or two: anything beyond that is audio written twice.
OVERLAP_MAX = 0.005
# From the command that changes the default output to the change in the file, with the server's own
# delay (PipeWire applies a new default asynchronously) and the time to the new output's first buffer.
SWITCH_LATENCY = 0.3
CLOCK_SLACK = 0.15
# PipeWire's pulse server may leave a change of the default output untold to every connection; the
# README promises that the program follows such a change within 10 s all the same.
UNTOLD_CHANGE_LATENCY = 10.0
# This file asks which output is recorded when, not whether an output played without a break: a dip
# inside one output's tone up to this long does not split it. In CI three recordings on PipeWire
# (through both interfaces, beside a build) each showed one dip of 0.04-0.09 s at the same moment,
# a stall of the machine that the server's clock kept as silence; PipeWire's pulse server drops what
# it could not hand over while held still, which the recording keeps as silence too (the files of
# two CI runs came out 0.11 and 0.15 s short before it did). The recording files check that nothing
# is lost on a quiet machine.
STALL_BRIDGE = 0.25


@pytest.fixture(params=KINDS)
def two_outputs(request, make_server):
    """A private server whose outputs out and out2 play TONE_A and TONE_B; out is the default."""
    server = make_server(request.param, outputs=2)
    server.play_pinned(TONE_A, "out")
    server.play_pinned(TONE_B, "out2")
    return server


def tones_in(path, tones=(TONE_A, TONE_B)):
    return tone_segments(decode(path), list(tones), bridge=STALL_BRIDGE)


def check_seams(segments, longest=SEAM_MAX):
    for seam in seams(segments):
        assert -OVERLAP_MAX <= seam <= longest, (seams(segments), segments)


def check_duration(path, recorded):
    duration = check_format(path)
    assert abs(duration - recorded) <= DURATION_TOLERANCE, (duration, recorded)


def stop_and_read(rec, started):
    """Stops a recording that was never paused; checks that its output said nothing but the start and the
    stop (nothing tells of a change of output) and the file's duration; returns the tones in the file."""
    stopped = rec.stop()
    assert rec.texts() == [started.text, stopped.text]
    path = started.json["path"]
    check_duration(path, rec.sent[-1][0] - started.t)
    return tones_in(path)


@pytest.mark.parametrize("changes, expected", [
    ([("default", "out2"), ("default", "out"), ("default", "out2")], [TONE_A, TONE_B, TONE_A, TONE_B]),
    ([("remove", "out")], [TONE_A, TONE_B]),
], ids=["default-switched", "recorded-output-removed"])
def test_follows_the_default_output(two_outputs, recorder, outdir, changes, expected):
    server = two_outputs
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    moments = []  # (asked, applied): when the change was sent, and when the server said it was made
    for change, sink in changes:
        time.sleep(SEGMENT)
        asked = rec.now()
        if change == "default":
            server.set_default_sink(sink)
        else:
            server.remove_output(sink)
        moments.append((asked, rec.now()))
        if change == "default" and server.kind == "pipewire-pulse":
            # A change that the server did not tell is followed late: each tone is heard before
            # the next change all the same.
            server.wait_recorded_sources([f"{sink}.monitor"], timeout=UNTOLD_CHANGE_LATENCY + CLOCK_SLACK)
    time.sleep(SEGMENT)
    segments = stop_and_read(rec, started)
    assert [tone for tone, _, _ in segments] == expected, segments
    latency = UNTOLD_CHANGE_LATENCY if server.kind == "pipewire-pulse" else SWITCH_LATENCY
    for (_, start, _), (asked, applied) in zip(segments[1:], moments):
        # The change's moment in the file is this process's reading of the clocks, which a loaded
        # machine (a sanitizer build beside other tests) puts off by up to a tenth of a second or so
        # either way; the order of the tones and the seams are exact. The latency runs from when the
        # server made the change: a starved session manager took 3 s to make one.
        assert -CLOCK_SLACK <= start - (asked - started.t), (segments, moments)
        assert start - (applied - started.t) <= latency + CLOCK_SLACK, (segments, moments)
    check_seams(segments, SEAM_AFTER_REMOVAL_MAX if changes[0][0] == "remove" else SEAM_MAX)


def test_rapid_switches_end_on_the_last_default(two_outputs, recorder, outdir):
    server = two_outputs
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    time.sleep(SEGMENT)
    server.set_default_sinks("out2", "out")
    # One capture runs in the end, of the last default; none is left behind.
    server.wait_recorded_sources(["out.monitor"])
    time.sleep(SEGMENT)
    segments = stop_and_read(rec, started)
    assert segments[0][0] == TONE_A and segments[-1][0] == TONE_A, segments
    # The middle output is heard only until the capture is back. PipeWire's pulse server may never
    # tell the program's watch of the second change, and the program finds it out shortly after; through
    # PipeWire's own interface the session manager links the capture of the first output again.
    longest_middle = 0.15 if server.kind == "pulse" else 0.5
    assert all(end - start <= longest_middle for tone, start, end in segments if tone == TONE_B), segments
    check_seams(segments)


def test_switch_while_paused_is_taken_at_the_resume(two_outputs, recorder, outdir):
    server = two_outputs
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    rec.send(signal.SIGUSR1)
    paused_at = rec.now()
    time.sleep(0.3)
    server.set_default_sink("out2")
    # The new output's capture is ready before the resume. (Under load it may not be within half a
    # second; a resume that comes first is switched at its first audio, as a switch while recording.)
    server.wait_recorded_sources(["out.monitor", "out2.monitor"])
    time.sleep(0.3)
    rec.send(signal.SIGUSR2)
    resumed_at = rec.now()
    time.sleep(SEGMENT)
    server.wait_recorded_sources(["out2.monitor"])
    stopped = rec.stop()
    assert rec.texts() == [started.text, PAUSED, RESUMED, stopped.text]

    path = started.json["path"]
    check_duration(path, (paused_at - started.t) + (rec.sent[-1][0] - resumed_at))
    segments = tones_in(path)
    assert [tone for tone, _, _ in segments] == [TONE_A, TONE_B], segments
    assert abs(segments[1][1] - (paused_at - started.t)) <= DURATION_TOLERANCE, segments
    check_seams(segments)


def test_switch_while_paused_outlives_a_failure_of_the_new_capture(two_outputs, recorder, outdir):
    # The server ends the new output's capture before the switch; the watch tells of the change only
    # once, so the recording must try the new output again, not stay on the old one.
    server = two_outputs
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    time.sleep(SEGMENT)
    rec.send(signal.SIGUSR1)
    server.set_default_sink("out2")
    during_switch = ["out.monitor", "out2.monitor"]
    server.wait_recorded_sources(during_switch)
    server.kill_recording_of("out2.monitor")
    server.wait_recorded_sources(during_switch)
    rec.send(signal.SIGUSR2)
    server.wait_recorded_sources(["out2.monitor"])
    time.sleep(SEGMENT)
    stopped = rec.stop()
    assert rec.texts() == [started.text, PAUSED, RESUMED, stopped.text]
    segments = tones_in(started.json["path"])
    assert [tone for tone, _, _ in segments] == [TONE_A, TONE_B], segments


@pytest.mark.parametrize("moment", ["at-launch", "once-the-capture-runs"])
def test_switch_during_the_start(two_outputs, recorder, outdir, moment):
    server = two_outputs

    def launch():
        return recorder(["--record", str(outdir)], server)

    if moment == "at-launch":
        rec = launch()
    else:
        # As any start (a starved session manager linked the first capture after 5 s in a hunt).
        rec = start_until(launch, lambda _: server.recorded_sources() == ["out.monitor"])
        assert rec.running(), rec.texts()
    server.set_default_sink("out2")
    started = rec.wait_code("RECORDING_STARTED")
    if server.kind == "pipewire":
        server.wait_recording_of("out2.monitor")  # linked by the session manager, in its own time
    linked = rec.now()
    server.wait_recorded_sources(["out2.monitor"])
    time.sleep(SEGMENT)
    stopped = rec.stop()
    # One recording, started once: no watchdog failure, no second start.
    assert rec.texts() == [started.text, stopped.text]
    segments = tones_in(started.json["path"])
    if segments[0][0] == TONE_A and (server.kind == "pipewire-pulse" or moment == "once-the-capture-runs"):
        # Once the capture runs, what the old output played up to the change is part of the
        # recording. PipeWire's pulse server can also leave the connections made at the moment of
        # the change deaf to it; the program's look afresh 0.5 s after the start follows it.
        latest = {"pipewire-pulse": 1.0, "pipewire": max(0.0, linked - started.t) + SWITCH_LATENCY + CLOCK_SLACK}
        assert segments[0][2] <= latest.get(server.kind, SWITCH_LATENCY + CLOCK_SLACK), segments
        segments = segments[1:]
    assert [tone for tone, _, _ in segments] == [TONE_B], segments


@pytest.mark.parametrize("kind", KINDS)
def test_suspended_output_is_heard_again_once_resumed(make_server, recorder, outdir, kind):
    server = make_server(kind)
    server.play_pinned(TONE_A, "out")
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    server.pactl("suspend-sink", "out", "1")
    server.pactl("suspend-sink", "out", "0")
    resumed = rec.now()
    time.sleep(1.5)
    stopped = rec.stop()
    assert rec.texts() == [started.text, stopped.text]

    frames = decode(started.json["path"])
    # What the output plays once it runs again is in the file, to its end. (PipeWire's null output
    # plays its players in pieces after a suspension: a fresh recorder hears the same.) Counted back
    # from the end: PulseAudio hands over nothing for the suspended time, which a loaded machine
    # stretches to a few tenths of a second between the two commands.
    after = frames[-int((rec.sent[-1][0] - resumed - SWITCH_LATENCY) * RATE):]
    labels = classify(after, [TONE_A], 0.05)
    assert len(labels) >= 20 and labels.count(TONE_A) >= len(labels) - 2, runs(labels)


@pytest.mark.parametrize("kind", KINDS)
def test_volume_changes_leave_the_recording_whole(make_server, recorder, outdir, kind):
    # Volume keys change the recorded output many times in a row. The output plays on, and so must its
    # capture: a fresh capture of the same output would splice the recording at each key press.
    server = make_server(kind)
    server.play_pinned(TONE_A, "out")
    rec = recorder(["--record", str(outdir)], server)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    moments = []
    for volume in ["90%", "95%"] * 5:
        moments.append(rec.now() - started.t)
        server.pactl("set-sink-volume", "out", volume)
        time.sleep(0.25)
    time.sleep(0.25)  # the last change's window
    stopped = rec.stop()
    assert rec.texts() == [started.text, stopped.text]

    frames = decode(started.json["path"])
    windows = list(zip(moments, moments[1:] + [moments[-1] + 0.25]))
    # The output is heard while its volume changes, not only before (a busy machine may starve its player
    # or the server for a while, so not all the time).
    heard = sum(max(0.0, min(end, windows[-1][1]) - max(start, windows[0][0]))
                for _, start, end in tone_segments(frames, [TONE_A]))
    assert heard >= 0.5 * (windows[-1][1] - windows[0][0]), tone_segments(frames, [TONE_A])
    at = splices(frames, TONE_A)
    broken = [start for start, end in windows if any(start <= t < end for t in at)]
    assert broken == [], f"{len(broken)} of {len(moments)} changes spliced the tone: at {broken}"


def listen(server, source, seconds):
    """seconds of what source delivers, as float frames."""
    probe = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "-d", source],
                             env=server.client_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    wanted, data = int(seconds * RATE) * 4, b""
    deadline = Deadline(5)
    try:
        while len(data) < wanted:
            ready, _, _ = select.select([probe.stdout], [], [], max(0.0, deadline.remaining()))
            assert ready, f"{source} delivered {len(data)} bytes in 5 s"
            chunk = probe.stdout.read1(wanted - len(data))
            assert chunk, f"{source} ended"
            data += chunk
    finally:
        probe.kill()
        probe.wait(timeout=5)
    return np.frombuffer(data, dtype="<i2").reshape(-1, 2).astype(np.float32) / 32768


def test_a_microphone_is_never_recorded(two_outputs, recorder, outdir):
    server = two_outputs
    fifo = server.dir / "mic"
    server.pactl("load-module", "module-pipe-source", f"file={fifo}", "source_name=mic", "format=s16le",
                 "rate=48000", "channels=2")
    feed = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-re", "-i", str(tone_file(TONE_C)), "-f", "s16le",
                             "-ar", "48000", "-ac", "2", "-y", str(fifo)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        server.pactl("set-default-source", "mic")
        # The microphone is live: the test would prove nothing otherwise. (A loaded machine may
        # starve the feed or the listener for a moment: a few looks.)
        assert any(tone_segments(listen(server, "mic", 1.0), [TONE_C]) for _ in range(3)), \
            "the microphone does not deliver its tone"

        rec = recorder(["--record", str(outdir)], server)
        started = rec.wait_code("RECORDING_STARTED")
        time.sleep(SEGMENT)
        server.remove_output("out")
        time.sleep(SEGMENT)
        removed_all = rec.now()
        server.remove_output("out2")
        # No output left: the recording ends as when the server goes, with its file finished.
        assert rec.wait_exit() == 0
        assert rec.texts() == [started.text, '{"code":"STREAM_ERROR"}']
    finally:
        feed.kill()
        feed.wait(timeout=5)

    path = started.json["path"]
    duration = check_format(path)
    # Up to the removal at least; past it, at most until the program said the stream failed (on
    # PipeWire that can take the better part of a second on a busy machine, which the file keeps
    # as silence: it must hold no other sound, checked next).
    ended = next(line.t for line in rec.lines if line.json and line.json.get("code") == "STREAM_ERROR")
    assert removed_all - started.t - 0.25 <= duration <= ended - started.t + 0.05, (duration, removed_all, ended)
    frames = decode(path)
    # Not even at a tenth of its level.
    assert tone_segments(frames, [TONE_C], level=0.05) == [], "the microphone's tone is in the file"
    segments = tone_segments(frames, [TONE_A, TONE_B], bridge=STALL_BRIDGE)
    assert [tone for tone, _, _ in segments] == [TONE_A, TONE_B], segments
