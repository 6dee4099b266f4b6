"""Helpers of the client's tests, also for the host processes that they start."""

import os
import time
from pathlib import Path

import sar_e2e
from system_audio_recorder import CaptureError

PROGRAM = sar_e2e.PROGRAM
SCRIPTED = str(Path(__file__).resolve().parent / "scripted_program.py")


def start_again_if_refused(attempt):
    """attempt(), which starts a recording with the real program, once more when the program
    refused the start (STREAM_FUNCTION_NOT_CALLED: no audio within half a second, which a busy
    machine may cause), as a controlling program does; each second start is noted in the log that
    the test scripts print."""
    try:
        return attempt()
    except CaptureError as error:
        if error.code != "STREAM_FUNCTION_NOT_CALLED":
            raise
    sar_e2e.note_start_made_again()
    return attempt()


def wait_gone(pid, timeout=10.0):
    """Waits until the process has ended (reaped, or a zombie)."""
    deadline = sar_e2e.Deadline(timeout)
    while True:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            return
        if state == "Z":
            return
        assert not deadline.passed(), f"process {pid} still running after {timeout} s"
        time.sleep(0.01)


def wait_fragment(path, timeout=10.0):
    """Waits until the file holds a first fragment of audio: a recording without any stays in its
    fragmented form when it is finished."""
    deadline = sar_e2e.Deadline(timeout)
    while True:
        boxes = sar_e2e.top_level_boxes(path, whole_only=True) if os.path.exists(path) else []
        if ("moof", "mdat") in zip(boxes, boxes[1:]):
            return
        assert not deadline.passed(), f"{path}: no audio after {timeout} s: {boxes}"
        time.sleep(0.02)
