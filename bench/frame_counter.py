"""The LD_PRELOAD counter of bench/frame_counter.cc: what libpulse's pa_stream_peek hands a
recorder (so the pulse backend only) and, if asked, the recorder's allocation calls. build() compiles
it; a process started with environment() counts into a shared file that read() reads at any time."""

import struct
import subprocess
from pathlib import Path
from typing import NamedTuple

SOURCE = Path(__file__).resolve().with_name("frame_counter.cc")


class Counts(NamedTuple):
    """The file's layout (the Counter enum of frame_counter.cc)."""
    allocations: int
    chunks: int  # pa_stream_peek calls that returned data
    frames: int  # frames of data
    hole_frames: int
    rate: int  # of the stream last peeked


def build(directory, allocations=False):
    """Compiles the counter into directory (with the allocation counter, if asked); returns the
    library's path."""
    library = Path(directory) / ("count-allocations.so" if allocations else "count.so")
    subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC",
                    *(["-DSAR_COUNT_ALLOCATIONS"] if allocations else []), "-o", str(library), str(SOURCE),
                    "-ldl", "-lpulse"], check=True)
    return library


def environment(library, path):
    """What to add to a process's environment so that it counts into the file at path."""
    return {"LD_PRELOAD": str(library), "SAR_COUNT_FILE": str(path)}


def read(path):
    return Counts(*struct.unpack(f"<{len(Counts._fields)}Q", Path(path).read_bytes()[:8 * len(Counts._fields)]))
