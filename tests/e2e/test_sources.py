"""What is recorded: the outputs a controlling program can choose from (--list-outputs), as the
server lists them, one of them alone (--output), some applications alone (--application) or all but
some (--exclude-application)."""

import json
import os
import subprocess
import time

import pytest

import sar_e2e
from sar_e2e import LINE_LATENCY, TONE_A, TONE_B, Deadline, check_format, decode, tone_segments, wait_audio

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


class NamedPlayer:
    """A tone played into sink by an application of the given name (application.name), stopped by
    stop(); returns once the server lists its stream."""

    def __init__(self, server, name, freq, sink="out"):
        self.proc = subprocess.Popen(["nice", "-n", "-10", sar_e2e.TONE_PLAYER, "--latency-msec", "200", "--sink", sink,
                                      "--pinned", f"{freq:g}", name], env=server.client_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = Deadline(10)
        while not any(i.get("properties", {}).get("application.name") == name and not i.get("corked")
                      for i in json.loads(server.pactl("-f", "json", "list", "sink-inputs") or "[]")):
            assert self.proc.poll() is None and not deadline.passed(), f"{name} does not play"
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def check_time_kept(rec, started, path):
    duration = check_format(path, sound=False)
    sent, taken = rec.sent[-1][0] - started.t, rec.stop_taken - started.t
    assert sent - 0.1 <= duration <= taken + LINE_LATENCY + 0.1, (duration, sent, taken)


@pytest.mark.parametrize("kind", ["pulse", "pipewire"])
def test_application_records_that_application_alone_as_it_comes_and_goes(make_server, recorder, outdir, kind):
    server = make_server(kind)
    beta = NamedPlayer(server, "beta", TONE_B)
    # Named in another case; nothing of it plays yet, and the start does not wait for it.
    rec = recorder(["--record", str(outdir), "--application", "ALPHA"], server)
    started = rec.wait_code("RECORDING_STARTED")
    path = started.json["path"]
    time.sleep(0.5)
    alpha = NamedPlayer(server, "alpha", TONE_A)
    came = rec.now() - started.t
    time.sleep(1.0)
    alpha.stop()
    went = rec.now() - started.t
    time.sleep(0.8)
    alpha = NamedPlayer(server, "alpha", TONE_A)
    back = rec.now() - started.t
    time.sleep(1.0)
    stopped = rec.stop()
    alpha.stop()
    beta.stop()
    assert rec.texts() == [started.text, stopped.text]
    check_time_kept(rec, started, path)
    segments = tone_segments(decode(path), [TONE_A, TONE_B], bridge=STALL_BRIDGE)
    assert [tone for tone, _, _ in segments] == [TONE_A, TONE_A], segments
    (_, first, gone), (_, second, _) = segments
    assert first >= came - LINE_LATENCY and gone <= went + SWITCH_LATENCY and second >= back - LINE_LATENCY, \
        (segments, came, went, back)


@pytest.mark.parametrize("kind", ["pulse", "pipewire"])
def test_exclude_application_records_the_default_output_but_that_application(make_server, recorder, outdir, kind):
    server = make_server(kind)
    players = [NamedPlayer(server, "alpha", TONE_A), NamedPlayer(server, "beta", TONE_B)]
    rec = recorder(["--record", str(outdir), "--exclude-application", "beta"], server)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    time.sleep(0.5)
    stopped = rec.stop()
    for player in players:
        player.stop()
    assert rec.texts() == [started.text, stopped.text]
    check_time_kept(rec, started, started.json["path"])
    segments = tone_segments(decode(started.json["path"]), [TONE_A, TONE_B], bridge=STALL_BRIDGE)
    assert [tone for tone, _, _ in segments] == [TONE_A], segments


@pytest.mark.parametrize("option", ["--application", "--exclude-application"])
def test_applications_through_pipewires_pulse_server_are_refused(make_server, recorder, outdir, option):
    # That server gives a record stream of one application's stream no audio at all.
    rec = recorder(["--record", str(outdir), option, "alpha"], make_server("pipewire-pulse"))
    assert rec.wait_exit() == 0
    assert rec.texts() == ['{"code":"APPLICATION_CAPTURE_UNSUPPORTED"}']
    assert os.listdir(outdir) == []
