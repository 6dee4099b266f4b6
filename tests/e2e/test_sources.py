"""What is recorded: the outputs a controlling program can choose from (--list-outputs), as the
server lists them, and one of them alone (--output)."""

import json
import os
import time

import pytest

from sar_e2e import LINE_LATENCY, TONE_A, TONE_B, check_format, decode, tone_segments, wait_audio

KINDS = ["pulse", "pipewire", "pipewire-pulse"]
NOWHERE = "unix:/nonexistent/sar-e2e/native"
# A player that a busy machine starves for a moment does not split a tone (see test_outputs.py).
STALL_BRIDGE = 0.25
# From a command to the server to its effect in the file: the server's delay and a capture's start.
SWITCH_LATENCY = 0.3


@pytest.mark.parametrize("kind", KINDS)
def test_list_outputs_names_the_servers_outputs_and_its_default(make_server, recorder, kind):
    server = make_server(kind, outputs=3)
    # Not the first one made, so that the first listed is not taken for the default.
    server.set_default_sink("out2")
    rec = recorder(["--list-outputs"], server)
    assert rec.wait_exit() == 0
    listed = rec.responses()
    assert len(listed) == len(rec.texts()), rec.texts()
    sinks = json.loads(server.pactl("-f", "json", "list", "sinks"))
    assert sorted((line["code"], line["name"], line["description"]) for line in listed) == \
        sorted(("OUTPUT", sink["name"], sink["description"]) for sink in sinks), (listed, sinks)
    assert [line["name"] for line in listed if line["default"] is True] == ["out2"], listed
    assert all(line["default"] is False for line in listed if line["name"] != "out2"), listed


@pytest.mark.parametrize("kind", ["pulse", "pipewire", None], ids=["pulse-no-output", "pipewire-no-output",
                                                                    "no-server"])
def test_list_outputs_without_outputs(make_server, recorder, kind):
    if kind:
        rec = recorder(["--list-outputs"], make_server(kind, outputs=0))
    else:
        rec = recorder(["--list-outputs"], pulse_server=NOWHERE)
    assert rec.wait_exit() == 0
    # No output: nothing to list. No server: the code a recording would end with.
    assert rec.texts() == ([] if kind else ['{"code":"NO_DISPLAY_FOUND"}'])


@pytest.mark.parametrize("kind", KINDS)
def test_output_records_that_output_alone_and_keeps_its_absence_as_silence(make_server, recorder, outdir, kind):
    server = make_server(kind, outputs=2)
    server.play_pinned(TONE_A, "out")  # the default output
    server.play_pinned(TONE_B, "out2")
    rec = recorder(["--record", str(outdir), "--output", "out2"], server)
    started = rec.wait_code("RECORDING_STARTED")
    path = started.json["path"]
    wait_audio(rec, path)
    # The default's changes are not followed.
    server.set_default_sink("out2")
    server.set_default_sink("out")
    time.sleep(0.3)
    unplugged = rec.now() - started.t
    server.remove_output("out2")
    time.sleep(1.0)
    server.pactl("load-module", "module-null-sink", "sink_name=out2")
    plugged = rec.now() - started.t
    server.play_pinned(TONE_B, "out2")
    time.sleep(0.8)
    stopped = rec.stop()
    assert rec.texts() == [started.text, stopped.text]
    # Its absence is silence: the file keeps the time recorded.
    duration = check_format(path, sound=False)
    sent, taken = rec.sent[-1][0] - started.t, rec.stop_taken - started.t
    assert sent - 0.1 <= duration <= taken + LINE_LATENCY + 0.1, (duration, sent, taken)
    segments = tone_segments(decode(path), [TONE_A, TONE_B], bridge=STALL_BRIDGE)
    assert [tone for tone, _, _ in segments] == [TONE_B, TONE_B], segments
    (_, _, gone), (_, back, _) = segments
    assert gone <= unplugged + SWITCH_LATENCY and back >= plugged, (segments, unplugged, plugged)


def test_output_that_no_output_has_is_refused(pulse, recorder, outdir):
    rec = recorder(["--record", str(outdir), "--output", "headset"], pulse)
    assert rec.wait_exit() == 0
    assert rec.texts() == ['{"code":"OUTPUT_NOT_FOUND","name":"headset"}']
    assert os.listdir(outdir) == []
