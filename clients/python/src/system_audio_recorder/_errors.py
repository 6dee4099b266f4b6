"""The exceptions: one class per kind of failure, each carrying the program's code and line."""

from __future__ import annotations

import signal
from typing import Any

# The client's own code, for a program that ended without saying how (killed, crashed).
PROCESS_ENDED = "PROCESS_ENDED"


class RecorderError(Exception):
    """A run that did not give what was asked. `code` is the program's code (or PROCESS_ENDED),
    `line` its JSON line as a dict (None when there was none), `detail` the plain line that came
    just before it, which often says why (``Error writing audio buffer: ...``)."""

    def __init__(self, code: str, message: str, line: dict[str, Any] | None = None,
                 detail: str | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.line = line
        self.detail = detail


class ArgumentsError(RecorderError):
    """The program refused its command line: INVALID_ARGUMENTS, NO_PATH_SPECIFIED. Also what a
    program too old for an option or mode gives."""


class NoSoundServerError(RecorderError):
    """NO_DISPLAY_FOUND: no sound server, or one without outputs."""


class OutputNotFoundError(RecorderError):
    """OUTPUT_NOT_FOUND: no output has the name given as `output` (``line["name"]``)."""


class CaptureError(RecorderError):
    """The capture failed: STREAM_FUNCTION_NOT_CALLED (no audio within half a second of the start:
    starting again is the remedy), CAPTURE_FAILED, STREAM_ERROR (the server or the last output went
    away; the file is finished), RESUME_ERROR (the file is finished),
    APPLICATION_CAPTURE_UNSUPPORTED."""


class FileError(RecorderError):
    """The file failed: AUDIO_FILE_CREATION_FAILED (``line["path"]``, ``line["error"]``),
    AUDIO_BUFFER_WRITE_FAILED (disk full; what was written plays), AUDIO_FILE_FINISH_FAILED."""


class StoppedError(RecorderError):
    """RECORDING_STOPPED where it answers nothing asked: a pause or resume after the stop, or a
    start that a stop from elsewhere ended."""


class ProgramEndedError(RecorderError):
    """PROCESS_ENDED: the program ended without its line. `returncode` is its exit status (negative:
    the signal that killed it), `stderr` the end of what it wrote there."""

    def __init__(self, returncode: int, stderr: str) -> None:
        if returncode < 0:
            try:
                how = f"killed by {signal.Signals(-returncode).name}"
            except ValueError:
                how = f"killed by signal {-returncode}"
        else:
            how = f"exit status {returncode}"
        said = f": {stderr.strip()}" if stderr.strip() else ""
        super().__init__(PROCESS_ENDED, f"the recorder ended without a response ({how}){said}")
        self.returncode = returncode
        self.stderr = stderr


# Every code of the program that is a failure, by the class that carries it. A code missing here
# (JSON_SERIALIZATION_FAILED, a code of a newer program, a line of another mode) is a plain
# RecorderError.
_CLASSES: dict[str, type[RecorderError]] = {
    "INVALID_ARGUMENTS": ArgumentsError,
    "NO_PATH_SPECIFIED": ArgumentsError,
    "NO_DISPLAY_FOUND": NoSoundServerError,
    "OUTPUT_NOT_FOUND": OutputNotFoundError,
    "STREAM_FUNCTION_NOT_CALLED": CaptureError,
    "CAPTURE_FAILED": CaptureError,
    "STREAM_ERROR": CaptureError,
    "RESUME_ERROR": CaptureError,
    "APPLICATION_CAPTURE_UNSUPPORTED": CaptureError,
    "AUDIO_FILE_CREATION_FAILED": FileError,
    "AUDIO_BUFFER_WRITE_FAILED": FileError,
    "AUDIO_FILE_FINISH_FAILED": FileError,
    "RECORDING_STOPPED": StoppedError,
}


def error_for(line: dict[str, Any], detail: str | None = None) -> RecorderError:
    """The exception for a line that is not the answer hoped for."""
    code = line["code"]
    why = line.get("error") or detail
    if code == "OUTPUT_NOT_FOUND" and isinstance(line.get("name"), str):
        why = f"no output named {line['name']!r}"
    elif code == "RECORDING_STOPPED":
        why = "the recording has been stopped"
    return _CLASSES.get(code, RecorderError)(code, f"{code}: {why}" if why else code, line, detail)
