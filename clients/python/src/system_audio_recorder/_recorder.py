"""The two faces of a recording, blocking and asyncio, over one Run; the modes that end by
themselves."""

from __future__ import annotations

import asyncio
import os
from collections.abc import AsyncIterator, Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType
from typing import Any, Unpack

from ._options import RecordOptions, option_arguments, program_path, record_arguments
from ._run import Request, Run, run_to_end

Line = dict[str, Any]


class _Recording:
    def __init__(self, directory: str | os.PathLike[str], filename: str | None = None, *,
                 program: str | os.PathLike[str] | None = None, **options: Unpack[RecordOptions]) -> None:
        self._run = Run(program_path(program), record_arguments(directory, filename, options))

    @property
    def started(self) -> Line | None:
        """The RECORDING_STARTED line, once it came."""
        return self._run.started

    @property
    def path(self) -> Path:
        """The file being recorded, as the program names it."""
        return Path(self._started()["path"])

    @property
    def timestamp(self) -> str:
        """When the recording started: UTC, whole seconds (``2025-01-31T09:05:07Z``)."""
        return str(self._started()["timestamp"])

    @property
    def pid(self) -> int | None:
        """The program's process id, once it was started."""
        return self._run.proc.pid if self._run.proc else None

    @property
    def paused(self) -> bool:
        return self._run.paused

    def _started(self) -> Line:
        if self._run.started is None:
            raise RuntimeError("the recording has not started")
        return self._run.started

    def __repr__(self) -> str:
        run = self._run
        state = ("ended" if run.ended else "paused" if run.paused else "recording" if run.started
                 else "starting" if run.proc else "new")
        return f"<{type(self).__name__} {self._run.args[1]!r} {state}>"


class Recorder(_Recording):
    """A recording into DIRECTORY/FILENAME.m4a (FILENAME: the local time of the start, by default),
    by the program found on PATH or named by `program`. The keyword options become the program's
    options (levels=True: --levels, silence_after=5: --silence-after 5, output, applications,
    exclude_applications, microphone).

        with Recorder("/tmp") as rec:   # started: the program said RECORDING_STARTED
            ...
        # stopped: the file is finished

    Leaving the block by an exception ends the program with SIGTERM, which finishes the file, and
    waits for it. Requests made from other threads are queued and sent one at a time."""

    def start(self) -> Line:
        """Starts the program; returns its RECORDING_STARTED line, or raises the failure."""
        run = self._run
        run.launch()
        line = _answer(run, run.start)
        assert line is not None
        return line

    def pause(self) -> Line | None:
        """Pauses; returns ``{"text": "Recording paused."}``, or None when already paused."""
        return self._ask("pause")

    def resume(self) -> Line | None:
        """Resumes; returns ``{"text": "Recording resumed."}``, or None when not paused. Raises
        CaptureError (RESUME_ERROR) when the capture could not restart."""
        return self._ask("resume")

    def stop(self) -> Line:
        """Stops and returns the RECORDING_STOPPED line once the file is finished, or raises the
        failure that ended the run. A second stop gives the same answer."""
        line = self._ask("stop")
        assert line is not None
        return line

    def events(self) -> Iterator[Line]:
        """The lines that report while recording (AUDIO_LEVEL, SILENCE_STARTED, SILENCE_ENDED,
        MICROPHONE_UNAVAILABLE, MICROPHONE_AVAILABLE, and codes of a newer program), each once, in
        order, from the start; it ends with the run, raising the failure that ended it."""
        run = self._run
        run.check_launched()
        while True:
            with run.cond:
                run.cond.wait_for(run.event_or_end)
                event = run.take_event()
                error = run.end_error() if event is None else None
            if event is None:
                break
            yield event
        if error is not None:
            raise error

    def _ask(self, kind: str) -> Line | None:
        return _answer(self._run, self._run.request(kind), stop_on_interrupt=False)

    def __enter__(self) -> Recorder:
        """Starts the recording, or waits for the start of one already started."""
        if self._run.proc is None:
            self.start()
        else:
            _answer(self._run, self._run.start)
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if kind is None:
            self.stop()
        else:
            self._run.terminate()
            self._run.wait(lambda: self._run.ended)


class AsyncRecorder(_Recording):
    """The same as Recorder, for asyncio: ``async with AsyncRecorder(directory) as rec``, and
    ``await`` start, pause, resume and stop; ``async for event in rec.events()``. Requests made
    before the start line are queued: ``asyncio.gather(rec.start(), rec.pause())`` pauses once
    the recording runs. The program's output is read by a thread of its own, so the event loop
    never waits on it."""

    async def start(self) -> Line:
        run = self._run
        run.launch()
        line = await _answer_async(run, run.start)
        assert line is not None
        return line

    async def pause(self) -> Line | None:
        return await _answer_async(self._run, self._run.request("pause"), stop_on_interrupt=False)

    async def resume(self) -> Line | None:
        return await _answer_async(self._run, self._run.request("resume"), stop_on_interrupt=False)

    async def stop(self) -> Line:
        line = await _answer_async(self._run, self._run.request("stop"), stop_on_interrupt=False)
        assert line is not None
        return line

    async def events(self) -> AsyncIterator[Line]:
        run = self._run
        run.check_launched()
        while True:
            await _until(run, run.event_or_end)
            with run.cond:
                event = run.take_event()
                error = run.end_error() if event is None else None
            if event is None:
                break
            yield event
        if error is not None:
            raise error

    async def __aenter__(self) -> AsyncRecorder:
        if self._run.proc is None:
            await self.start()
        else:
            await _answer_async(self._run, self._run.start)
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        if kind is None:
            await self.stop()
        else:
            self._run.terminate()
            await _until(self._run, lambda: self._run.ended)


def _answer(run: Run, request: Request, stop_on_interrupt: bool = True) -> Line | None:
    """Waits for the request's answer. A start left waiting (Ctrl-C) ends the program."""
    try:
        run.wait(lambda: request.done)
    except BaseException:
        if stop_on_interrupt:
            run.terminate()
        raise
    return request.answer()


async def _answer_async(run: Run, request: Request, stop_on_interrupt: bool = True) -> Line | None:
    try:
        await _until(run, lambda: request.done)
    except BaseException:
        if stop_on_interrupt:
            run.terminate()
        raise
    return request.answer()


async def _until(run: Run, condition: Callable[[], bool]) -> None:
    """Waits, without holding up the event loop, until condition holds (tested with run.cond held)."""
    loop = asyncio.get_running_loop()
    changed = asyncio.Event()

    def wake() -> None:
        try:
            loop.call_soon_threadsafe(changed.set)
        except RuntimeError:
            pass  # the loop has been closed: nobody waits any more

    run.watch(wake)
    try:
        while True:
            changed.clear()
            with run.cond:
                if condition():
                    return
            await changed.wait()
    finally:
        run.unwatch(wake)


@dataclass(frozen=True)
class Output:
    """An output of the sound server, as ``--list-outputs`` gives it."""

    name: str  # what the option output takes
    description: str  # its human name
    default: bool  # the one the server plays to by default


def list_outputs(*, program: str | os.PathLike[str] | None = None) -> list[Output]:
    """The sound server's outputs (none: an empty list). Raises NoSoundServerError without a
    server, ArgumentsError from a program without ``--list-outputs``."""
    lines = run_to_end(program_path(program), ["--list-outputs"], frozenset({"OUTPUT"}), may_be_empty=True)
    return [Output(str(line.get("name", "")), str(line.get("description", "")), line.get("default") is True)
            for line in lines]


def check_permissions(*, program: str | os.PathLike[str] | None = None, microphone: str | None = None) -> bool:
    """Whether what the machine plays can be recorded: at least one output of a reachable sound
    server whose sound can be recorded (and, with microphone="mix" or "track", an input too)."""
    args = ["--check-permissions", *option_arguments({"microphone": microphone})]
    lines = run_to_end(program_path(program), args, frozenset({"PERMISSION_GRANTED", "PERMISSION_DENIED"}))
    return bool(lines[0]["code"] == "PERMISSION_GRANTED")
