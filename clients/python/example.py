"""Records five seconds of a 440 Hz tone, which it plays with paplay, into DIRECTORY/example.m4a
and prints the finished file's duration. Run: python3 example.py [DIRECTORY]"""

import array
import math
import struct
import subprocess
import sys
import tempfile
import time
import wave
from collections.abc import Iterator
from pathlib import Path

from system_audio_recorder import Recorder, RecorderError


def write_tone(path: Path, seconds: float = 7.0, freq: float = 440.0, rate: int = 48000) -> None:
    """A stereo 16-bit WAV of a sine at half the full scale."""
    samples = array.array("h")
    for i in range(int(seconds * rate)):
        value = round(16383 * math.sin(2 * math.pi * freq * i / rate))
        samples.extend((value, value))
    with wave.open(str(path), "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.tobytes())


def duration(path: Path) -> float:
    """The duration in the finished file's movie header (moov/mvhd), in seconds."""
    data = path.read_bytes()

    def boxes(start: int, end: int) -> Iterator[tuple[bytes, int, int]]:
        while start + 8 <= end:
            size, kind = struct.unpack_from(">I4s", data, start)
            header = 8
            if size == 1:
                size, header = struct.unpack_from(">Q", data, start + 8)[0], 16
            elif size == 0:
                size = end - start
            yield kind, start + header, start + size
            start += size

    for kind, body, end in boxes(0, len(data)):
        for inner, at, _ in boxes(body, end) if kind == b"moov" else ():
            if inner == b"mvhd":
                # Version 1 has 64-bit times: timescale and duration come later and longer.
                timescale, length = struct.unpack_from(">IQ" if data[at] == 1 else ">II", data,
                                                       at + (20 if data[at] == 1 else 12))
                return float(length / timescale)
    raise ValueError(f"{path}: no movie header, not a finished recording")


def main() -> int:
    directory = sys.argv[1] if len(sys.argv) > 1 else "."
    with tempfile.TemporaryDirectory() as scratch:
        tone = Path(scratch) / "tone.wav"
        write_tone(tone)
        try:
            # The tone plays to the default output, which is what the program records.
            with subprocess.Popen(["paplay", str(tone)]) as player:
                try:
                    with Recorder(directory, filename="example") as rec:
                        print(f"recording into {rec.path}")
                        time.sleep(5)
                finally:
                    player.terminate()
        except FileNotFoundError as error:  # the program or paplay
            print(f"{error.filename}: {error.strerror}", file=sys.stderr)
            return 1
        except RecorderError as error:
            print(f"recording failed: {error}", file=sys.stderr)
            return 1
    print(f"{rec.path}: {duration(rec.path):.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
