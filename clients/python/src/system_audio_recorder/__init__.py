"""Drives the system-audio-recorder program from Python: starts it, reads its JSON lines and
steers it with signals, blocking (Recorder) or with asyncio (AsyncRecorder)."""

from ._errors import (PROCESS_ENDED, ArgumentsError, CaptureError, FileError, NoSoundServerError,
                      OutputNotFoundError, ProgramEndedError, RecorderError, StoppedError)
from ._options import RecordOptions
from ._recorder import AsyncRecorder, Output, Recorder, check_permissions, list_outputs

__version__ = "0.1.0"
# Shown as system_audio_recorder.FileError, not by the private module that defines it.
for _public in (ArgumentsError, CaptureError, FileError, NoSoundServerError, OutputNotFoundError,
                ProgramEndedError, RecorderError, StoppedError, AsyncRecorder, Output, Recorder):
    _public.__module__ = __name__
del _public
__all__ = [
    "PROCESS_ENDED", "ArgumentsError", "AsyncRecorder", "CaptureError", "FileError", "NoSoundServerError",
    "Output", "OutputNotFoundError", "ProgramEndedError", "RecordOptions", "Recorder", "RecorderError",
    "StoppedError", "check_permissions", "list_outputs",
]
