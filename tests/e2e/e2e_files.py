"""The tests' files: where they are kept, and the recordings' layout on disk."""

import os
import tempfile
import time
from pathlib import Path

from e2e_machine import Deadline

REPO = Path(__file__).resolve().parents[2]


def _keep_files_in_memory():
    """The tests' files (recordings, servers' homes, pytest's tmp_path) go to a tmpfs when one has
    room, unless TMPDIR says where. Every recording syncs its file, and side by side they kept a
    virtual disk busy enough to hold programs in the kernel for over 10 s (in mmap at a start,
    and in exit after the last line): a machine's stall that failed tests."""
    if os.environ.get("TMPDIR"):
        return
    try:
        shm = os.statvfs("/dev/shm")
    except OSError:
        return
    if shm.f_bavail * shm.f_frsize >= 2 << 30 and os.access("/dev/shm", os.W_OK | os.X_OK):
        tempfile.tempdir = "/dev/shm"


_keep_files_in_memory()


def short_tempdir(prefix):
    # Unix socket paths are limited to 108 bytes; pytest's tmp_path can be longer.
    return Path(tempfile.mkdtemp(prefix=prefix))


def top_level_boxes(path, whole_only=False):
    """The types of an MPEG-4 file's top-level boxes, in file order; with whole_only, only those whose
    every byte is on disk (of a file still being written)."""
    boxes = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        offset = 0
        while offset + 8 <= size:
            f.seek(offset)
            header = f.read(16)
            length, kind = int.from_bytes(header[:4], "big"), header[4:8].decode("latin-1")
            if length == 1:
                length = int.from_bytes(header[8:16], "big")
            elif length == 0:
                length = size - offset
            assert length >= 8, f"{path}: broken box {kind!r} at {offset}"
            if whole_only and offset + length > size:
                break
            boxes.append(kind)
            offset += length
    return boxes


def wait_audio(rec, path, fragments=1, timeout=10.0):
    """Waits until the recording's file holds audio: its first fragments (about a second each) are
    on disk. For a recording whose length is not what a test is about."""
    deadline = Deadline(timeout)
    while True:
        boxes = top_level_boxes(path, whole_only=True) if os.path.exists(path) else []
        if sum(1 for a, b in zip(boxes, boxes[1:]) if (a, b) == ("moof", "mdat")) >= fragments:
            return
        assert rec.running(), f"the program ended: {rec.texts()}"
        assert not deadline.passed(), f"{path}: no audio on disk after {timeout} s: {boxes}"
        time.sleep(0.02)


def check_plain_layout(path):
    """A finished file: no fragments, the index (moov) after the audio (mdat)."""
    boxes = top_level_boxes(path)
    assert "moof" not in boxes and "mvex" not in boxes, boxes
    assert "mdat" in boxes and boxes[-1] == "moov", boxes

