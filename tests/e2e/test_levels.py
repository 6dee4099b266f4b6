"""Levels and silences (--levels, --silence-after): what a controlling program reads to tell that
something is being recorded."""

import time
from datetime import datetime, timedelta, timezone

import e2e_forgiven as forgiven
from sar_e2e import TONE_A, Deadline, Player

SILENCE_AFTER = 2
# A sine at -6 dBFS, as the players play it: its RMS is 3 dB below its peak.
PEAK, RMS = -6.0, -9.0
# A line that arrives this long after a change of what plays measured none of the time before it:
# its second, and the capture's hand-over (up to 0.1 s through PipeWire's pulse server) with room.
WHOLE_SECOND = 1.4


def utc(stamp):
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)


def levels(rec):
    return [line for line in rec.lines if line.json and line.json.get("code") == "AUDIO_LEVEL"]


def wait_levels(rec, count, timeout=10.0):
    """Waits until count more level lines than now have been read."""
    wanted = len(levels(rec)) + count
    deadline = Deadline(timeout)
    while len(levels(rec)) < wanted:
        assert not deadline.passed(), f"no {count} level lines within {timeout} s: {rec.texts()}"
        time.sleep(0.05)


def test_levels_of_a_tone_and_its_silence(server, recorder, outdir):
    player = server.play(TONE_A)
    rec = recorder(["--record", str(outdir), "--levels", "--silence-after", str(SILENCE_AFTER)], server)
    started = rec.wait_code("RECORDING_STARTED")
    wait_levels(rec, 3)

    off_asked, off_at = datetime.now(timezone.utc), rec.now()
    player.stop()
    off_done = datetime.now(timezone.utc)
    # Within its time and a second of the tone's end, dated when the tone ended.
    silence = rec.wait_code("SILENCE_STARTED", timeout=SILENCE_AFTER + 1)
    assert off_asked - timedelta(seconds=1) < utc(silence.json["timestamp"]) <= off_done, (off_asked, silence)
    assert silence.json["source"] == "output"
    wait_levels(rec, 2)  # of silence

    on_asked, on_at = datetime.now(timezone.utc), rec.now()
    server.play(TONE_A)  # returns once the output renders it
    # Within a second of the tone's return, dated when it came back.
    ended = rec.wait_code("SILENCE_ENDED", timeout=1)
    assert on_asked - timedelta(seconds=1) < utc(ended.json["timestamp"]) <= datetime.now(timezone.utc), ended
    assert ended.json["source"] == "output"
    wait_levels(rec, 3)
    stopped = rec.stop()

    lines = levels(rec)
    texts = rec.texts()
    assert texts[0] == started.text and texts[-1] == stopped.text, texts
    assert {tuple(sorted(line.json)) for line in lines} == {("code", "peak", "rms", "source", "timestamp")}
    # One a second, as long as the recording ran.
    span = lines[-1].t - lines[0].t
    assert abs(span / (len(lines) - 1) - 1) <= 0.1, [round(line.t, 3) for line in lines]
    assert abs(len(lines) - (stopped.t - started.t)) <= 1.5, (len(lines), started.t, stopped.t)

    tone = [line for line in lines if line.t <= off_at or line.t >= ended.t + WHOLE_SECOND]
    quiet = [line for line in lines if off_at + WHOLE_SECOND <= line.t <= on_at]
    assert len(tone) >= 5 and len(quiet) >= 2, texts
    for line in quiet:
        assert line.json["peak"] is None and line.json["rms"] is None, line
    off_level = [line for line in tone
                 if not (abs(line.json["peak"] - PEAK) <= 0.5 and abs(line.json["rms"] - RMS) <= 0.5)]
    if off_level:
        # A player that a busy machine starved leaves its output silent for a moment (see Player).
        starved, spells = Player.starved()
        assert starved > 0 and len(off_level) <= spells + 1, (off_level, starved)
        forgiven.record(forgiven.SILENCE, f"{len(off_level)} level lines off the tone while its player ran dry")
