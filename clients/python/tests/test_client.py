"""The client against the real program on a private PulseAudio, and against a scripted stand-in for
the codes that a real program gives only in rare faults."""

import asyncio
import json
import os
import re
import signal
import subprocess
import sys

import pytest

import sar_e2e
from support import PROGRAM, SCRIPTED, start_again_if_refused, wait_fragment, wait_gone
from system_audio_recorder import (ArgumentsError, AsyncRecorder, CaptureError, FileError, NoSoundServerError,
                                   Output, OutputNotFoundError, ProgramEndedError, Recorder, RecorderError, StoppedError,
                                   check_permissions, list_outputs)
from system_audio_recorder._options import OPTIONS, RecordOptions, option_arguments

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
# A socket path where nothing listens.
NOWHERE = "unix:/nonexistent/sar-py/native"
PAUSED = {"text": "Recording paused."}
RESUMED = {"text": "Recording resumed."}
FACES = pytest.mark.parametrize("face", [Recorder, AsyncRecorder], ids=["blocking", "asyncio"])


def call(rec, method):
    """rec.method(), awaited for an AsyncRecorder."""
    result = getattr(rec, method)()
    return asyncio.run(result) if asyncio.iscoroutine(result) else result


def all_events(rec):
    """The events until the run ends (or the failure that ends it)."""
    if isinstance(rec, Recorder):
        return list(rec.events())

    async def collect():
        return [event async for event in rec.events()]

    return asyncio.run(collect())


def started(rec):
    call(rec, "start")
    return rec


def line(code, **keys):
    return {"code": code, **keys}


def scripted(monkeypatch, *steps):
    """What the stand-in (SCRIPTED) prints and waits for: see scripted_program.py."""
    monkeypatch.setenv("SAR_SCRIPT", json.dumps(steps))


T = "2025-01-31T09:05:07Z"
STARTED = line("RECORDING_STARTED", path="/recordings/a.m4a", timestamp=T)
STOPPED = line("RECORDING_STOPPED", timestamp=T)


# --- the real program -------------------------------------------------------------------------


def test_a_blocking_recording_answers_each_request_with_its_line(outdir):
    rec = start_again_if_refused(lambda: started(Recorder(outdir, "blocking", program=PROGRAM)))
    with rec:  # already started: the block only stops it
        assert rec.path == outdir / "blocking.m4a"
        assert STAMP.match(rec.timestamp)
        assert rec.started == line("RECORDING_STARTED", path=str(rec.path), timestamp=rec.timestamp)
        wait_fragment(rec.path)
        # The program says nothing to a repeated pause or a resume without a pause.
        assert [rec.pause(), rec.pause(), rec.resume(), rec.resume()] == [PAUSED, None, RESUMED, None]
    stopped = rec.stop()  # the block's own stop, answered again
    assert stopped["code"] == "RECORDING_STOPPED" and STAMP.match(stopped["timestamp"])
    with pytest.raises(StoppedError) as caught:
        rec.pause()
    assert (caught.value.code, caught.value.line) == ("RECORDING_STOPPED", stopped)
    sar_e2e.check_plain_layout(rec.path)
    wait_gone(rec.pid)


def test_requests_made_before_the_start_line_are_sent_one_at_a_time_in_order(outdir):
    async def attempt():
        rec = AsyncRecorder(outdir, "queued", program=PROGRAM)
        # Sent at once, these would reach the program merged and reordered (SIGINT first).
        answers = await asyncio.gather(rec.start(), rec.pause(), rec.pause(), rec.resume(), rec.resume(),
                                       rec.pause(), rec.stop())
        return rec, answers

    rec, answers = start_again_if_refused(lambda: asyncio.run(attempt()))
    assert answers[0] == rec.started
    assert answers[1:6] == [PAUSED, None, RESUMED, None, PAUSED]
    assert answers[6]["code"] == "RECORDING_STOPPED"
    assert all_events(rec) == []
    assert call(rec, "stop") == answers[6]


@FACES
def test_leaving_the_block_by_an_exception_ends_the_program_and_waits_for_the_file(face, outdir):
    rec = start_again_if_refused(lambda: started(face(outdir, "left", program=PROGRAM)))
    with pytest.raises(LookupError):
        if face is Recorder:
            with rec:
                wait_fragment(rec.path)
                raise LookupError
        else:
            async def inside():
                async with rec:
                    await asyncio.to_thread(wait_fragment, rec.path)
                    raise LookupError

            asyncio.run(inside())
    sar_e2e.check_plain_layout(rec.path)  # finished when the block was left
    assert call(rec, "stop")["code"] == "RECORDING_STOPPED"
    wait_gone(rec.pid)


# Starts a recording and forks a child that keeps the program's output pipe open (as a worker
# forked by the host would), so that only the client ends the program; prints the program's pid,
# the file and the child's pid, then waits for a line on its standard input: "atexit" returns when
# it comes, "interrupt" waits inside a with block.
HOST = """
import os, sys, time
from support import PROGRAM, start_again_if_refused
from system_audio_recorder import Recorder

def attempt():
    rec = Recorder(sys.argv[1], "host", program=PROGRAM)
    rec.start()
    return rec

rec = start_again_if_refused(attempt)
child = os.fork()
if child == 0:
    time.sleep(60)
    os._exit(0)
print(rec.pid, child, rec.path, flush=True)
if sys.argv[2] == "interrupt":
    with rec:
        sys.stdin.readline()
else:
    sys.stdin.readline()
"""


@pytest.mark.parametrize("how", ["atexit", "interrupt"])
def test_a_host_that_exits_or_is_interrupted_leaves_a_finished_file(how, outdir):
    here = os.path.dirname(__file__)
    path = os.pathsep.join([os.path.join(here, "..", "src"), here, os.path.dirname(sar_e2e.__file__)])
    host = subprocess.Popen([sys.executable, "-c", HOST, str(outdir), how], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": path})
    with host:
        pid, child, file = host.stdout.readline().strip().split(" ", 2)
        try:
            wait_fragment(file)
            if how == "interrupt":
                host.send_signal(signal.SIGINT)  # as Ctrl-C would: the program has a process group of its own
            host.stdin.close()
            assert host.wait(timeout=20) == (-signal.SIGINT if how == "interrupt" else 0)
            sar_e2e.check_plain_layout(file)  # finished before the host ended
            wait_gone(int(pid))
        finally:
            os.kill(int(child), signal.SIGKILL)


@FACES
@pytest.mark.parametrize("case", ["a missing directory", "no sound server", "a program that says nothing"])
def test_a_failed_start_raises_the_code(face, case, outdir, monkeypatch):
    directory, options = outdir, {}
    if case == "a missing directory":
        directory = outdir / "missing"
    elif case == "no sound server":
        monkeypatch.setenv("PULSE_SERVER", NOWHERE)
    elif case == "a program that says nothing":
        options["program"] = "/bin/true"
    with pytest.raises(RecorderError) as caught:
        call(face(directory, "x", **{"program": PROGRAM, **options}), "start")
    error = caught.value
    if case == "a missing directory":
        assert type(error) is FileError and error.code == "AUDIO_FILE_CREATION_FAILED"
        assert error.line["path"] == str(directory / "x.m4a")
        assert str(error) == f"AUDIO_FILE_CREATION_FAILED: {error.line['error']}"
    elif case == "no sound server":
        assert type(error) is NoSoundServerError and error.code == "NO_DISPLAY_FOUND"
    else:
        assert type(error) is ProgramEndedError and error.code == "PROCESS_ENDED" and error.line is None
        assert (error.returncode, str(error)) == (0, "the recorder ended without a response (exit status 0)")


@FACES
def test_a_program_that_cannot_be_run(face, outdir, monkeypatch):
    with pytest.raises(FileNotFoundError):
        call(face(outdir, program="/nonexistent/system-audio-recorder"), "start")
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(FileNotFoundError) as caught:
        call(face(outdir), "start")
    assert (caught.value.filename, caught.value.strerror) == (
        "system-audio-recorder", "not on PATH: install the program, or name it with program=")


def test_a_server_that_goes_away_ends_the_events_and_every_request_with_its_code(outdir, monkeypatch):
    own = sar_e2e.SoundServer("pulse", sar_e2e.short_tempdir("sar-py-gone-"))
    try:
        monkeypatch.setenv("PULSE_SERVER", own.pulse_server)

        async def run():
            rec = AsyncRecorder(outdir, "gone", program=PROGRAM)
            await rec.start()
            await asyncio.to_thread(wait_fragment, rec.path)
            own.kill()
            with pytest.raises(CaptureError) as caught:
                async for event in rec.events():
                    pass
            for request in (rec.pause, rec.stop):
                with pytest.raises(CaptureError) as again:
                    await request()
                assert again.value.code == caught.value.code
            return rec, caught.value

        rec, error = start_again_if_refused(lambda: asyncio.run(run()))
        assert (error.code, error.line) == ("STREAM_ERROR", line("STREAM_ERROR"))
        wait_gone(rec.pid)
    finally:
        own.stop()


def test_check_permissions_granted_with_the_program_on_path_and_denied_without_a_server(monkeypatch):
    monkeypatch.setenv("PATH", f"{os.path.dirname(PROGRAM)}:/usr/bin:/bin")
    assert check_permissions() is True
    monkeypatch.setenv("PULSE_SERVER", NOWHERE)
    assert check_permissions() is False


# --- options that other work adds to the program: tested once the program has them ------------


def test_list_outputs_names_the_servers_outputs_and_its_default(server, monkeypatch):
    try:
        outputs = list_outputs(program=PROGRAM)
    except ArgumentsError:
        pytest.skip("the program has no --list-outputs yet")
    assert [output.name for output in outputs] == server.sinks()
    assert [output.name for output in outputs if output.default] == [server.default_sink()]
    assert all(output.description for output in outputs)
    monkeypatch.setenv("PULSE_SERVER", NOWHERE)
    with pytest.raises(NoSoundServerError):
        list_outputs(program=PROGRAM)


def test_levels_and_silence_are_events(outdir):
    async def run():
        async with AsyncRecorder(outdir, "levels", program=PROGRAM, levels=True, silence_after=1) as rec:
            events = rec.events()
            try:
                seen = [await asyncio.wait_for(anext(events), 3)]
            except TimeoutError:
                return None
            while not {"AUDIO_LEVEL", "SILENCE_STARTED"} <= {event["code"] for event in seen}:
                seen.append(await asyncio.wait_for(anext(events), 5))
        return seen

    seen = start_again_if_refused(lambda: asyncio.run(run()))
    if seen is None:
        pytest.skip("the program prints no levels yet")
    for event in seen:
        assert event["source"] == "output" and STAMP.match(event["timestamp"]), event
        if event["code"] == "AUDIO_LEVEL":
            assert all(event[key] is None or isinstance(event[key], float) for key in ("rms", "peak")), event


@pytest.mark.parametrize("options, kind, code", [
    ({"output": "no-such-output"}, OutputNotFoundError, "OUTPUT_NOT_FOUND"),
    ({"microphone": "both"}, ArgumentsError, "INVALID_ARGUMENTS"),
    ({"silence_after": -1, "levels": True}, ArgumentsError, "INVALID_ARGUMENTS"),
], ids=["output", "microphone", "silence_after"])
def test_an_option_value_the_program_refuses(options, kind, code, outdir):
    made = []

    def attempt():
        made.append(Recorder(outdir, program=PROGRAM, **options))
        made[-1].start()

    try:
        start_again_if_refused(attempt)
    except RecorderError as error:
        assert type(error) is kind and error.code == code
        wait_gone(made[-1].pid)
    else:
        made[-1].stop()
        pytest.skip(f"the program records without looking at {sorted(options)}")


# --- without any program ----------------------------------------------------------------------


@pytest.mark.parametrize("options, args", [
    ({"levels": True}, ["--levels"]),
    ({"levels": False, "output": None, "microphone": None}, []),
    ({"silence_after": 5}, ["--silence-after", "5"]),
    ({"silence_after": 2.5}, ["--silence-after", "2.5"]),
    ({"output": "alsa_output.usb"}, ["--output", "alsa_output.usb"]),
    ({"applications": ["Firefox", "zoom"]}, ["--application", "Firefox", "--application", "zoom"]),
    ({"exclude_applications": ("spotify",)}, ["--exclude-application", "spotify"]),
    ({"microphone": "track"}, ["--microphone", "track"]),
])
def test_keyword_options_become_the_programs_options(options, args):
    assert option_arguments(options) == args
    # What type checkers see is what the table takes.
    assert set(RecordOptions.__annotations__) == set(OPTIONS)


@pytest.mark.parametrize("args, options, kind, message", [
    (("",), {}, ValueError, "directory must not be empty"),
    ((None,), {}, TypeError, "directory must be a path"),
    (("/tmp", 3), {}, TypeError, "filename must be a string"),
    (("/tmp",), {"colour": "red"}, TypeError, "unknown option 'colour'"),
    (("/tmp",), {"levels": "yes"}, TypeError, "levels takes True or False"),
    (("/tmp",), {"silence_after": True}, TypeError, "silence_after takes a number"),
    (("/tmp",), {"applications": "firefox"}, TypeError, "applications takes a list of strings"),
    (("/tmp",), {"program": 3}, TypeError, "program must be a path"),
])
def test_refused_before_any_process_starts(args, options, kind, message):
    with pytest.raises(kind, match=re.escape(message)):
        Recorder(*args, **options)


# --- a scripted stand-in, for every code of the program ----------------------------------------


START_FAILURES = [
    ([line("STREAM_FUNCTION_NOT_CALLED")], CaptureError, "STREAM_FUNCTION_NOT_CALLED", None),
    ([line("NO_DISPLAY_FOUND")], NoSoundServerError, "NO_DISPLAY_FOUND", None),
    ([line("CAPTURE_FAILED")], CaptureError, "CAPTURE_FAILED", None),
    (["Error creating audio file: denied", line("AUDIO_FILE_CREATION_FAILED", path="/r/a.m4a")], FileError,
     "AUDIO_FILE_CREATION_FAILED", "AUDIO_FILE_CREATION_FAILED: Error creating audio file: denied"),
    ([line("INVALID_ARGUMENTS")], ArgumentsError, "INVALID_ARGUMENTS", None),
    ([line("NO_PATH_SPECIFIED")], ArgumentsError, "NO_PATH_SPECIFIED", None),
    ([line("OUTPUT_NOT_FOUND", name="hdmi")], OutputNotFoundError, "OUTPUT_NOT_FOUND",
     "OUTPUT_NOT_FOUND: no output named 'hdmi'"),
    ([line("APPLICATION_CAPTURE_UNSUPPORTED")], CaptureError, "APPLICATION_CAPTURE_UNSUPPORTED", None),
    # Stopped from elsewhere before its start.
    ([STOPPED], StoppedError, "RECORDING_STOPPED", "RECORDING_STOPPED: the recording has been stopped"),
    # Another mode's line.
    ([line("PERMISSION_GRANTED")], RecorderError, "PERMISSION_GRANTED", None),
    # It may stand for the start: the client ends the run, else the stand-in would wait.
    ([line("JSON_SERIALIZATION_FAILED"), "<TERM"], RecorderError, "JSON_SERIALIZATION_FAILED", None),
    ([line("A_CODE_OF_A_NEWER_PROGRAM")], RecorderError, "A_CODE_OF_A_NEWER_PROGRAM", None),
    (["!kill"], ProgramEndedError, "PROCESS_ENDED", "the recorder ended without a response (killed by SIGKILL)"),
]


@FACES
@pytest.mark.parametrize("steps, kind, code, message", START_FAILURES, ids=[case[2] for case in START_FAILURES])
def test_each_code_that_fails_a_start_raises_its_class(face, steps, kind, code, message, outdir, monkeypatch):
    scripted(monkeypatch, *steps)
    rec = face(outdir, program=SCRIPTED)
    with pytest.raises(RecorderError) as caught:
        call(rec, "start")
    error = caught.value
    assert (type(error), error.code, str(error)) == (kind, code, message or code)
    assert error.line == next((step for step in reversed(steps) if isinstance(step, dict)), None)
    wait_gone(rec.pid)


def raises(kind, code, message=None):
    return kind, code, message or code


@FACES
@pytest.mark.parametrize("steps, requests", [
    (["<USR1", PAUSED["text"], "<USR2", "Error resuming recording: busy", line("RESUME_ERROR", error="busy")],
     [("pause", PAUSED), ("resume", raises(CaptureError, "RESUME_ERROR", "RESUME_ERROR: busy")),
      ("stop", raises(CaptureError, "RESUME_ERROR", "RESUME_ERROR: busy"))]),
    (["<INT", line("AUDIO_FILE_FINISH_FAILED", path="/r/a.m4a", error="the file was removed", timestamp=T)],
     [("stop", raises(FileError, "AUDIO_FILE_FINISH_FAILED", "AUDIO_FILE_FINISH_FAILED: the file was removed"))]),
    (["Error writing audio buffer: No space left on device", line("AUDIO_BUFFER_WRITE_FAILED")],
     [("events", raises(FileError, "AUDIO_BUFFER_WRITE_FAILED",
                        "AUDIO_BUFFER_WRITE_FAILED: Error writing audio buffer: No space left on device")),
      ("resume", raises(FileError, "AUDIO_BUFFER_WRITE_FAILED",
                        "AUDIO_BUFFER_WRITE_FAILED: Error writing audio buffer: No space left on device"))]),
    (["!kill"], [("stop", raises(ProgramEndedError, "PROCESS_ENDED",
                                 "the recorder ended without a response (killed by SIGKILL)"))]),
    # Whatever line it stood for, the client ends the run: the stand-in waits for that.
    ([line("JSON_SERIALIZATION_FAILED"), "<TERM"], [("stop", raises(RecorderError, "JSON_SERIALIZATION_FAILED"))]),
    # A code this client does not know is an event, and the outcome of a run that ends after it.
    ([line("A_CODE_OF_A_NEWER_PROGRAM", error="why")],
     [("stop", raises(RecorderError, "A_CODE_OF_A_NEWER_PROGRAM", "A_CODE_OF_A_NEWER_PROGRAM: why"))]),
], ids=["RESUME_ERROR", "AUDIO_FILE_FINISH_FAILED", "AUDIO_BUFFER_WRITE_FAILED", "PROCESS_ENDED",
        "JSON_SERIALIZATION_FAILED", "newer code"])
def test_each_code_that_ends_a_recording_answers_the_requests(face, steps, requests, outdir, monkeypatch):
    scripted(monkeypatch, STARTED, *steps)
    rec = started(face(outdir, program=SCRIPTED))
    for request, answer in requests:
        if isinstance(answer, tuple):
            with pytest.raises(RecorderError) as caught:
                all_events(rec) if request == "events" else call(rec, request)
            assert (type(caught.value), caught.value.code, str(caught.value)) == answer
        else:
            assert call(rec, request) == answer
    wait_gone(rec.pid)


@FACES
def test_events_come_in_order_from_the_start_until_the_run_ends(face, outdir, monkeypatch):
    events = [line("MICROPHONE_UNAVAILABLE", timestamp=T),
              line("AUDIO_LEVEL", source="output", rms=-23.4, peak=-11.2, timestamp=T),
              line("AUDIO_LEVEL", source="microphone", rms=None, peak=None, timestamp=T),
              line("SILENCE_STARTED", source="output", timestamp=T), line("SILENCE_ENDED", source="output", timestamp=T),
              line("MICROPHONE_AVAILABLE", timestamp=T), line("A_CODE_OF_A_NEWER_PROGRAM")]
    scripted(monkeypatch, *events[:1], STARTED, *events[1:], "<INT", STOPPED)
    rec = started(face(outdir, program=SCRIPTED))
    taken = []
    if face is Recorder:
        for event in rec.events():
            taken.append(event)
            if len(taken) == len(events):
                assert rec.stop() == STOPPED
    else:
        async def take():
            async for event in rec.events():
                taken.append(event)
                if len(taken) == len(events):
                    assert await rec.stop() == STOPPED

        asyncio.run(take())
    assert taken == events
    wait_gone(rec.pid)


@pytest.mark.parametrize("steps, answer", [
    ([line("OUTPUT", name="out", description="Speakers", default=True),
      line("OUTPUT", name="hdmi", description="HDMI", default=False)],
     [Output("out", "Speakers", True), Output("hdmi", "HDMI", False)]),
    ([], []),  # no output: no line
    ([line("NO_DISPLAY_FOUND")], raises(NoSoundServerError, "NO_DISPLAY_FOUND")),
    ([line("INVALID_ARGUMENTS")], raises(ArgumentsError, "INVALID_ARGUMENTS")),  # a program without the mode
    ([line("OUTPUT", name="out", description="Speakers", default=True), "!kill"],
     raises(ProgramEndedError, "PROCESS_ENDED", "the recorder ended without a response (killed by SIGKILL)")),
], ids=["outputs", "none", "NO_DISPLAY_FOUND", "INVALID_ARGUMENTS", "PROCESS_ENDED"])
def test_list_outputs_answers_with_the_lines_or_the_code(steps, answer, monkeypatch):
    scripted(monkeypatch, *steps)
    if isinstance(answer, list):
        assert list_outputs(program=SCRIPTED) == answer
    else:
        with pytest.raises(RecorderError) as caught:
            list_outputs(program=SCRIPTED)
        assert (type(caught.value), caught.value.code, str(caught.value)) == answer


@pytest.mark.parametrize("steps, answer", [
    ([line("PERMISSION_DENIED")], False),
    (["Error creating the capture: no memory", line("CAPTURE_FAILED")],
     raises(CaptureError, "CAPTURE_FAILED", "CAPTURE_FAILED: Error creating the capture: no memory")),
    ([], raises(ProgramEndedError, "PROCESS_ENDED", "the recorder ended without a response (exit status 0)")),
], ids=["PERMISSION_DENIED", "CAPTURE_FAILED", "PROCESS_ENDED"])
def test_check_permissions_answers_with_the_line_or_the_code(steps, answer, monkeypatch):
    scripted(monkeypatch, *steps)
    if isinstance(answer, bool):
        assert check_permissions(program=SCRIPTED) is answer
    else:
        with pytest.raises(RecorderError) as caught:
            check_permissions(program=SCRIPTED)
        assert (type(caught.value), caught.value.code, str(caught.value)) == answer
