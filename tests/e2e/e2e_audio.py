"""The recordings' audio: the tones played, the files' format and decoding, and what a recording
holds (tones, silence, their edges and splices)."""

import json
import os
import subprocess
import tempfile
from pathlib import Path

import numpy as np

import e2e_forgiven as forgiven
from e2e_process import run
from e2e_servers import Player

RATE = 48000

# Frequencies far apart and not harmonics of each other, so one never passes for another.
TONE_A, TONE_B, TONE_C = 440.0, 1130.0, 1870.0


def tone_file(freq, seconds=120):
    """A 16-bit stereo 48 kHz wav of a sine, made once per frequency."""
    cache = Path(tempfile.gettempdir()) / f"sar-e2e-tones-{os.getuid()}"
    cache.mkdir(exist_ok=True)
    path = cache / f"tone-{freq:g}-{seconds}.wav"
    if not path.exists():
        partial = path.with_suffix(f".{os.getpid()}.tmp.wav")
        run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", str(partial), "synth", str(seconds), "sine",
             f"{freq:g}", "vol", "0.5"])
        partial.rename(path)
    return path


def probe(path):
    out = run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", str(path)])
    info = json.loads(out.stdout)
    audio = [s for s in info.get("streams", []) if s.get("codec_type") == "audio"]
    assert len(audio) == 1, f"{path}: expected one audio stream, got {info.get('streams')}"
    return info["format"], audio[0]


def decode(path):
    """The file's audio as float32 frames (n, 2), as a player would get it, or an AssertionError."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(path), "-f", "f32le", "-ac", "2", "-ar",
                          str(RATE), "-"], capture_output=True, timeout=60)
    assert out.returncode == 0 and not out.stderr, f"{path} does not decode cleanly: {out.stderr[-1000:]!r}"
    return np.frombuffer(out.stdout, dtype="<f4").reshape(-1, 2)


def check_format(path, sound=True):
    """AAC LC, 48000 Hz, stereo, about 128 kb/s (when there is sound: silence costs next to nothing);
    returns the container's duration in seconds."""
    fmt, stream = probe(path)
    assert stream["codec_name"] == "aac", stream
    assert stream.get("profile") == "LC", stream
    assert int(stream["sample_rate"]) == RATE, stream
    assert int(stream["channels"]) == 2, stream
    # A steady tone costs the encoder less than music: allow well below the nominal 128 kb/s.
    assert not sound or 90_000 <= int(stream["bit_rate"]) <= 150_000, stream
    return float(fmt["duration"])


def windows(frames, seconds=0.05):
    """(dominant frequency, rms) of each whole window of the mono mix."""
    mono = frames.mean(axis=1)
    size = int(RATE * seconds)
    taper = np.hanning(size)
    result = []
    for start in range(0, len(mono) - size + 1, size):
        chunk = mono[start:start + size]
        spectrum = np.abs(np.fft.rfft(chunk * taper))
        peak = int(np.argmax(spectrum[1:])) + 1
        result.append((peak * RATE / size, float(np.sqrt(np.mean(chunk**2)))))
    return result


def classify(frames, tones, seconds=0.05, tolerance=25.0, silence=0.01):
    """Labels each window with the tone it holds, "silence", or "other"."""
    labels = []
    for freq, rms in windows(frames, seconds):
        if rms < silence:
            labels.append("silence")
            continue
        near = [t for t in tones if abs(freq - t) <= tolerance]
        labels.append(near[0] if near else "other")
    return labels


def runs(labels):
    """Collapses labels into [(label, count)] runs."""
    result = []
    for label in labels:
        if result and result[-1][0] == label:
            result[-1][1] += 1
        else:
            result.append([label, 1])
    return [tuple(r) for r in result]


def assert_tone(frames, freq, allowed_bad=0.03):
    """Most 50 ms windows of the recording hold the tone. Silence is allowed only for as long as the
    test's players ran dry (and a window either side of each spell); when that decides, it is
    recorded as forgiven."""
    labels = classify(frames, [freq])
    assert labels, "no audio"
    bad = sum(1 for label in labels if label != freq)
    allowed = max(2, allowed_bad * len(labels))
    if bad <= allowed:
        return
    starved, spells = Player.starved()
    silent = sum(1 for label in labels if label in ("silence", "other"))
    excused = min(silent, int(np.ceil(starved / 0.05)) + 2 * spells)
    assert bad - excused <= allowed, (f"not a steady {freq} Hz tone: {runs(labels)}; the players ran dry for "
                                      f"{starved:.3f} s in {spells} spells")
    forgiven.record(forgiven.SILENCE, f"{bad} of {len(labels)} windows of the {freq:g} Hz tone not it, where "
                                      f"{allowed:.0f} may be: the players ran dry for {starved:.3f} s in {spells} "
                                      f"spells")


def component(frames, freq, step=48, width=480):
    """The freq Hz component of the mono mix, every step samples, each measured over width samples around it
    with a Hann window (so that another tone does not leak in): (times in seconds, complex values). A sine of
    peak p gives magnitude p / 2, and a steady phase while it plays on without a break."""
    mono = frames.mean(axis=1).astype(np.float64)
    shifted = mono * np.exp(-2j * np.pi * freq * np.arange(len(mono)) / RATE)
    window = np.hanning(width)
    if len(shifted) < width:
        return np.zeros(0), np.zeros(0, dtype=complex)
    values = np.lib.stride_tricks.sliding_window_view(shifted, width)[::step] @ window / window.sum()
    times = (np.arange(len(values)) * step + width / 2) / RATE
    return times, values


def envelope(frames, freq, step=48, width=480):
    """The amplitude of the freq Hz component of the mono mix (see component): (times in seconds,
    amplitudes)."""
    times, values = component(frames, freq, step, width)
    return times, np.abs(values)


def splices(frames, freq, level=0.25, span=0.01, jump=0.3):
    """The times (s) where a tone of freq Hz that sounds at half its level or more jumps in phase by more than
    jump radians within span: audio left out or written twice, however short (0.3 rad is 0.1 ms of a 440 Hz
    tone). A change of its level leaves its phase alone."""
    times, values = component(frames, freq)
    lag = max(1, int(span * RATE / 48))
    loud = np.abs(values) >= level / 2
    turned = np.abs(np.angle(values[lag:] * np.conj(values[:-lag])))
    return [float(t) for t in times[lag:][(turned > jump) & loud[lag:] & loud[:-lag]]]


def tone_segments(frames, tones, level=0.25, bridge=0.03):
    """[(tone, start, end)] in seconds: where each tone sounds at half its level or more (tones are played
    at peak 0.5, so level 0.25), in order of their start. Half the level is the middle of an edge that
    the encoder blurs, so an edge is placed within about a millisecond. Dips of a tone shorter than
    bridge (a player that a busy machine starved for a moment) do not split it."""
    segments = []
    for tone in tones:
        times, amplitude = envelope(frames, tone)
        present = np.concatenate([[False], amplitude >= level / 2, [False]])
        edges = np.flatnonzero(present[1:] != present[:-1])
        for start, end in zip(edges[::2], edges[1::2]):
            if segments and segments[-1][0] == tone and times[start] - segments[-1][2] <= bridge:
                segments[-1] = (tone, segments[-1][1], float(times[end - 1]))
            else:
                segments.append((tone, float(times[start]), float(times[end - 1])))
    return sorted(segments, key=lambda segment: segment[1])


def seams(segments):
    """For each change from one tone to another: the time from the end of the old one to the start of the
    new one (s). Positive: silence between them; negative: both sound at once."""
    return [(b[1] - a[2]) for a, b in zip(segments, segments[1:]) if a[0] != b[0]]
