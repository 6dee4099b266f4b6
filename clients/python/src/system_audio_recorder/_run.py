"""One run of the program: its process, the reader of its output, the state its lines put it in
and the requests that wait for their answer. The blocking and the asyncio faces both wait on it."""

from __future__ import annotations

import atexit
import errno
import json
import os
import selectors
import signal
import subprocess
import threading
import time
from collections import deque
from collections.abc import Callable, Sequence
from typing import Any

from ._errors import ProgramEndedError, RecorderError, StoppedError, error_for
from ._options import PROGRAM

PAUSED = "Recording paused."
RESUMED = "Recording resumed."
SIGNALS = {"pause": signal.SIGUSR1, "resume": signal.SIGUSR2, "stop": signal.SIGINT}
# Lines that report while the recording goes on; every other code of the program ends the run.
EVENT_CODES = frozenset({"AUDIO_LEVEL", "SILENCE_STARTED", "SILENCE_ENDED", "MICROPHONE_UNAVAILABLE",
                         "MICROPHONE_AVAILABLE"})
# Every code this client knows: one that it does not (from a newer program) is passed on as an
# event, and is the outcome if the program then ends without a known one.
KNOWN_CODES = EVENT_CODES | {
    "RECORDING_STARTED", "RECORDING_STOPPED", "STREAM_ERROR", "STREAM_FUNCTION_NOT_CALLED",
    "NO_DISPLAY_FOUND", "CAPTURE_FAILED", "AUDIO_FILE_CREATION_FAILED", "AUDIO_BUFFER_WRITE_FAILED",
    "AUDIO_FILE_FINISH_FAILED", "RESUME_ERROR", "PERMISSION_GRANTED", "PERMISSION_DENIED",
    "INVALID_ARGUMENTS", "NO_PATH_SPECIFIED", "JSON_SERIALIZATION_FAILED", "OUTPUT",
    "OUTPUT_NOT_FOUND", "APPLICATION_CAPTURE_UNSUPPORTED"}
STDERR_KEPT = 4096
# How long the interpreter's exit waits for its recordings' files to be finished.
EXIT_WAIT = 10.0


def parse_line(text: str) -> dict[str, Any] | None:
    """A JSON line with a code as a dict; None for a plain line."""
    if not text.startswith("{"):
        return None
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) and isinstance(value.get("code"), str) else None


def spawn(program: str | os.PathLike[str], args: Sequence[str], **popen: Any) -> subprocess.Popen[bytes]:
    try:
        return subprocess.Popen([program, *args], stdin=subprocess.DEVNULL, **popen)
    except FileNotFoundError as error:
        if program != PROGRAM:
            raise
        raise FileNotFoundError(errno.ENOENT, "not on PATH: install the program, or name it with program=",
                                PROGRAM) from error


class Request:
    """A start, pause, resume or stop, answered by a line (result) or a failure (error)."""

    __slots__ = ("kind", "done", "result", "error")

    def __init__(self, kind: str) -> None:
        self.kind = kind
        self.done = False
        self.result: dict[str, Any] | None = None
        self.error: RecorderError | None = None

    def answer(self) -> dict[str, Any] | None:
        if self.error is not None:
            raise self.error
        return self.result


class Run:
    """All of its state is guarded by `cond`, which is notified at every change; `watch` adds a
    callback for each change, called with `cond` held (an asyncio face wakes its loop from it)."""

    def __init__(self, program: str | os.PathLike[str], args: Sequence[str]) -> None:
        self.program = program
        self.args = list(args)
        self.cond = threading.Condition()
        self._watchers: list[Callable[[], None]] = []
        self.proc: subprocess.Popen[bytes] | None = None
        self.started: dict[str, Any] | None = None
        self.paused = False
        self.ended = False  # the run's outcome is known: its ending line came, or the process ended
        self.exited = False
        self.start = Request("start")
        self._queue: deque[Request] = deque()  # not yet sent
        self._current: Request | None = None  # sent and not yet answered
        self._events: deque[dict[str, Any]] = deque()
        self._final: dict[str, Any] | None = None  # the line that ended the run
        self._detail: str | None = None  # the last plain line that confirmed nothing
        self._unknown: dict[str, Any] | None = None  # the last line of a code this client does not know
        self._stderr = b""
        self._returncode: int | None = None

    # --- for the faces, each call with cond not held --------------------------------------------

    def launch(self) -> None:
        with self.cond:
            if self.proc is not None:
                raise RuntimeError("a recorder runs once: make a new one for another recording")
            # A process group of its own, so that a terminal's Ctrl-C reaches only this process,
            # which stops the recording as it sees fit (the with block, atexit).
            self.proc = spawn(self.program, self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              process_group=0)
            _live.add(self)
        threading.Thread(target=self._read, name=f"{PROGRAM} {self.proc.pid}", daemon=True).start()

    def check_launched(self) -> None:
        if self.proc is None:
            raise RuntimeError("the recording has not been started: call start() first")

    def request(self, kind: str) -> Request:
        """Queues a pause, resume or stop: each is sent once the recording has started and the one
        before has been answered, because the program merges a repeated pending signal and takes
        different pending signals in signal-number order."""
        request = Request(kind)
        with self.cond:
            self.check_launched()
            if self.ended:
                self._settle_after_end(request)
            else:
                self._queue.append(request)
                self._pump()
        return request

    def terminate(self) -> None:
        """SIGTERM, which finishes the file: for a run left by an exception, and at exit."""
        with self.cond:
            if self.proc is not None and not self.exited:
                self.proc.send_signal(signal.SIGTERM)

    def event_or_end(self) -> bool:
        """With cond held: whether an event waits to be taken or the run has ended."""
        return bool(self._events) or self.ended

    def take_event(self) -> dict[str, Any] | None:
        """With cond held: the next event not yet taken."""
        return self._events.popleft() if self._events else None

    def end_error(self) -> RecorderError | None:
        """With cond held, once ended: the failure that ended the run; None for a stop."""
        if self._final is not None:
            return None if self._final["code"] == "RECORDING_STOPPED" else error_for(self._final, self._detail)
        if self._unknown is not None:
            return error_for(self._unknown, self._detail)
        return ProgramEndedError(self._returncode or 0, self._stderr.decode(errors="replace"))

    def watch(self, callback: Callable[[], None]) -> None:
        with self.cond:
            self._watchers.append(callback)

    def unwatch(self, callback: Callable[[], None]) -> None:
        with self.cond:
            self._watchers.remove(callback)

    def wait(self, until: Callable[[], bool], timeout: float | None = None) -> bool:
        with self.cond:
            return self.cond.wait_for(until, timeout)

    # --- the reader thread ----------------------------------------------------------------------

    def _read(self) -> None:
        assert self.proc is not None and self.proc.stdout is not None and self.proc.stderr is not None
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(self.proc.stdout, selectors.EVENT_READ, "out")
                selector.register(self.proc.stderr, selectors.EVENT_READ, "err")
                pending = b""
                while selector.get_map():
                    for key, _ in selector.select():
                        chunk = os.read(key.fd, 65536)
                        if not chunk:
                            selector.unregister(key.fileobj)
                        elif key.data == "err":
                            self._stderr = (self._stderr + chunk)[-STDERR_KEPT:]
                        else:
                            *lines, pending = (pending + chunk).split(b"\n")
                            for raw in lines:
                                self._line(raw.decode(errors="replace"))
                if pending:
                    self._line(pending.decode(errors="replace"))
        finally:
            # Also after a fault of this thread: with its output closed, the program stops.
            self.proc.stdout.close()
            self.proc.stderr.close()
            returncode = self.proc.wait()
            with self.cond:
                self._returncode = returncode
                self.exited = True
                if not self.ended:
                    self._end(None)
                _live.discard(self)
                self._changed()

    def _line(self, text: str) -> None:
        line = parse_line(text)
        with self.cond:
            if line is None:
                self._plain(text)
            elif not self.ended:
                self._response(line)
            self._changed()

    def _plain(self, text: str) -> None:
        if text == PAUSED:
            self.paused = True
            self._answered("pause", {"text": text})
        elif text == RESUMED:
            self.paused = False
            self._answered("resume", {"text": text})
        elif text:
            self._detail = text

    def _response(self, line: dict[str, Any]) -> None:
        code = line["code"]
        if code == "RECORDING_STARTED" and self.started is None:
            self.started = line
            self._settle(self.start, result=line)
            self._pump()
        elif code in EVENT_CODES:
            self._events.append(line)
        elif code in KNOWN_CODES:
            if code == "JSON_SERIALIZATION_FAILED":
                # It may stand for any line, the start or a stop among them: the run is ended, so
                # that its file is finished and nothing is left running.
                assert self.proc is not None
                self.proc.send_signal(signal.SIGTERM)
            self._end(line)
        else:
            self._unknown = line
            self._events.append(line)

    def _end(self, line: dict[str, Any] | None) -> None:
        self.ended = True
        self._final = line
        requests = [self.start, *([self._current] if self._current else []), *self._queue]
        self._current = None
        self._queue.clear()
        for request in requests:
            self._settle_after_end(request)

    def _settle_after_end(self, request: Request) -> None:
        if request.done:
            return
        if request.kind == "stop" and self._final is not None and self._final["code"] == "RECORDING_STOPPED":
            self._settle(request, result=self._final)
        else:
            error = self.end_error()
            if error is None:
                assert self._final is not None
                error = StoppedError("RECORDING_STOPPED", "RECORDING_STOPPED: the recording has been stopped",
                                     self._final, self._detail)
            self._settle(request, error=error)

    def _answered(self, kind: str, line: dict[str, Any]) -> None:
        if self._current is not None and self._current.kind == kind:
            self._settle(self._current, result=line)
            self._current = None
            self._pump()

    def _pump(self) -> None:
        while self._current is None and self._queue and self.started is not None and not self.ended:
            request = self._queue.popleft()
            # The program answers nothing to a repeated pause or to a resume without a pause.
            if (request.kind == "pause" and self.paused) or (request.kind == "resume" and not self.paused):
                self._settle(request, result=None)
                continue
            self._current = request
            assert self.proc is not None
            self.proc.send_signal(SIGNALS[request.kind])

    @staticmethod
    def _settle(request: Request, result: dict[str, Any] | None = None, error: RecorderError | None = None) -> None:
        request.result = result
        request.error = error
        request.done = True

    def _changed(self) -> None:
        self.cond.notify_all()
        for callback in self._watchers:
            callback()


def run_to_end(program: str | os.PathLike[str], args: Sequence[str], answers: frozenset[str],
               may_be_empty: bool = False) -> list[dict[str, Any]]:
    """Runs a mode that ends by itself and returns its JSON lines, whose codes are among `answers`
    (none at all, if it may be empty). Raises the failure that another code names, or
    ProgramEndedError for a program that was killed or ended without an answer."""
    process = spawn(program, args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with process:
        out, err = process.communicate()
    lines: list[dict[str, Any]] = []
    detail = None
    for text in out.decode(errors="replace").splitlines():
        line = parse_line(text)
        if line is None:
            detail = text or detail
        elif line["code"] in answers:
            lines.append(line)
        else:
            raise error_for(line, detail)
    if process.returncode != 0 or not (lines or may_be_empty):
        raise ProgramEndedError(process.returncode, err[-STDERR_KEPT:].decode(errors="replace"))
    return lines


# The runs of this process whose program still runs: at the interpreter's exit each is ended with
# SIGTERM and its file waited for (the program also stops once its output pipe closes, which
# a kill of this process does, but then nobody waits for the file).
_live: set[Run] = set()


def _end_live_runs() -> None:
    runs = list(_live)
    for run in runs:
        run.terminate()
    deadline = time.monotonic() + EXIT_WAIT
    for run in runs:
        run.wait(lambda: run.ended, max(0.0, deadline - time.monotonic()))


atexit.register(_end_live_runs)
# A forked child's exit must not stop its parent's recordings.
os.register_at_fork(after_in_child=_live.clear)
