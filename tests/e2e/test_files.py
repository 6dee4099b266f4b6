"""The recording's file: never overwritten while it is being recorded, never written through what
was at its name, a valid .m4a even without audio, in its plain form whatever its name, and a stop
that says so when the file was taken away."""

import http.server
import json
import os
import queue
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import urllib.parse

import numpy as np
import pytest

from sar_e2e import (RATE, TONE_A, TONE_C, assert_tone, check_format, decode, probe, start_paused_before_the_stream,
                     tone_segments, top_level_boxes, wait_audio)

PAUSED = "Recording paused."


def test_second_recorder_on_a_path_being_recorded_is_refused(pulse, recorder, outdir):
    pulse.play(TONE_A)
    first = recorder(["--record", str(outdir), "--filename", "take"], pulse)
    started = first.wait_code("RECORDING_STARTED")
    path = started.json["path"]
    wait_audio(first, path)
    second = recorder(["--record", str(outdir), "--filename", "take"], pulse)
    failed = second.wait_code("AUDIO_FILE_CREATION_FAILED")
    assert second.wait_exit() == 0
    assert failed.json["path"] == path
    assert "being recorded" in failed.json["error"], failed.json
    assert second.texts() == ["Error creating audio file: " + failed.json["error"], failed.text]

    wait_audio(first, path, fragments=2)
    stopped = first.stop()
    assert first.texts() == [started.text, stopped.text]
    # The first recording is whole: from its start to its stop, not cut by the second start.
    # From the start line to the stop signal: the stop line comes only once the file is finished.
    recorded = first.sent[-1][0] - started.t
    duration = check_format(path)
    assert abs(duration - recorded) <= 0.25, (duration, recorded)
    assert_tone(decode(path), TONE_A)
    assert os.listdir(outdir) == ["take.m4a"]


def test_recording_without_audio_is_an_empty_aac_file(server, recorder, outdir):
    server.play(TONE_A)
    # Paused before the capture can capture anything.
    rec, started = start_paused_before_the_stream(server, lambda: recorder(["--record", str(outdir)], server))
    assert rec.sent[0][0] < started.t
    stopped = rec.stop()
    assert rec.texts() == [PAUSED, started.text, stopped.text]

    path = started.json["path"]
    _, stream = probe(path)
    assert stream["codec_name"] == "aac", stream
    assert int(stream["sample_rate"]) == RATE and int(stream["channels"]) == 2, stream
    assert len(decode(path)) == 0
    assert os.listdir(outdir) == [os.path.basename(path)]


@pytest.mark.parametrize("length", [250, 255])
def test_long_name_ends_as_a_plain_file(pulse, recorder, outdir, length):
    name = "n" * (length - len(".m4a"))
    pulse.play(TONE_A)
    rec = recorder(["--record", str(outdir), "--filename", name], pulse)
    started = rec.wait_code("RECORDING_STARTED")
    wait_audio(rec, started.json["path"])
    stopped = rec.stop()
    assert rec.texts() == [started.text, stopped.text]
    path = started.json["path"]
    boxes = top_level_boxes(path)
    assert "moof" not in boxes and boxes[-1] == "moov", boxes
    assert_tone(decode(path), TONE_A)
    assert os.listdir(outdir) == [name + ".m4a"]


# What may be at the name before a recording, planted by a user or an attacker: whatever it leads
# to keeps its bytes, and only a regular file gives way (to a new file: its other links keep it).
def _symlink(path, victim):
    os.symlink(victim, path)


def _dangling_symlink(path, victim):
    os.unlink(victim)
    os.symlink(victim, path)


def _hard_link(path, victim):
    os.link(victim, path)


def _fifo(path, victim):
    os.mkfifo(path)


def _socket(path, victim):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    return listener


def _device(path, victim):
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # what /dev/null is
    except PermissionError:
        pytest.skip("making a device needs root")


@pytest.mark.parametrize("plant, refused", [
    (_symlink, "a symbolic link"),
    (_dangling_symlink, "a symbolic link"),
    (_fifo, "a FIFO"),
    (_socket, "a socket"),
    (_device, "a character device"),
    (_hard_link, None),
])
def test_nothing_is_written_through_the_name(pulse, recorder, outdir, tmp_path, plant, refused):
    victim = tmp_path / "victim"
    victim.write_bytes(b"the user's own data\n")
    os.chmod(victim, 0o600)
    path = outdir / "take.m4a"
    keep = plant(path, victim)
    before = os.lstat(path)
    pulse.play(TONE_A)
    rec = recorder(["--record", str(outdir), "--filename", "take"], pulse)
    if refused:
        # At once, even for a FIFO that nobody opens.
        failed = rec.wait_code("AUDIO_FILE_CREATION_FAILED")
        assert rec.wait_exit() == 0
        assert failed.json["path"] == str(path)
        assert failed.json["error"] == f"Could not create '{path}': {refused} is at its name: File exists", failed.json
        assert rec.texts() == ["Error creating audio file: " + failed.json["error"], failed.text]
        assert os.lstat(path).st_ino == before.st_ino
    else:
        started = rec.wait_code("RECORDING_STARTED")
        wait_audio(rec, started.json["path"])  # an empty track would have no profile to check
        stopped = rec.stop()
        assert rec.texts() == [started.text, stopped.text]
        assert os.lstat(path).st_ino != before.st_ino and os.lstat(path).st_nlink == 1
        check_format(path, sound=False)
    if plant is _dangling_symlink:
        assert not os.path.lexists(victim), "the link's target was created"
    else:
        assert victim.read_bytes() == b"the user's own data\n"
    if keep:
        keep.close()


def _remove_file(path):
    os.unlink(path)
    return "the file was removed while it was recorded: No such file or directory"


def _remove_directory(path):
    shutil.rmtree(path.parent)
    return "the file was removed while it was recorded: No such file or directory"


def _replace_file(path):
    other = path.parent / "other"
    other.write_bytes(b"the user's own file\n")
    os.rename(other, path)
    return "another file took its name while it was recorded: File exists"


# RECORDING_STOPPED promises the recording at its path; when it was taken away, the stop says so.
@pytest.mark.parametrize("take_away", [_remove_file, _remove_directory, _replace_file])
def test_file_taken_away_during_the_recording_fails_the_stop(pulse, recorder, outdir, take_away):
    pulse.play(TONE_A)
    rec = recorder(["--record", str(outdir), "--filename", "take"], pulse)
    started = rec.wait_code("RECORDING_STARTED")
    path = outdir / "take.m4a"
    reason = take_away(path)
    rec.wait_caught(signal.SIGINT)
    rec.send(signal.SIGINT)
    failed = rec.wait_code("AUDIO_FILE_FINISH_FAILED")
    assert rec.wait_exit() == 0
    assert failed.json["path"] == str(path)
    assert failed.json["error"] == f"Could not finish '{path}': {reason}", failed.json
    assert rec.texts() == [started.text, failed.text]
    if take_away is _replace_file:
        assert path.read_bytes() == b"the user's own file\n"


_PAGE = """<!doctype html><audio preload="auto"></audio><script>
const audio = document.querySelector('audio');
const report = (what) => fetch('/result?' + new URLSearchParams(what));
audio.onerror = () => report({error: audio.error ? audio.error.code + ' ' + audio.error.message : 'unknown'});
audio.onloadedmetadata = () => {
  const duration = audio.duration;
  audio.onseeked = () => report({duration, seeked: audio.currentTime});
  audio.currentTime = duration / 2;
};
audio.src = '/take.m4a';
</script>"""


def test_browser_reads_the_finished_file(pulse, recorder, outdir, tmp_path):
    """A browser's audio element reads the finished file's duration and seeks in it."""
    chromium = shutil.which("chromium")
    if not chromium:
        pytest.skip("no chromium (scripts/install-deps installs it)")
    pulse.play(TONE_A)
    rec = recorder(["--record", str(outdir), "--filename", "take"], pulse)
    started = rec.wait_code("RECORDING_STARTED")
    time.sleep(1.5)
    rec.stop()
    path = started.json["path"]
    duration = check_format(path)

    results = queue.Queue()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/result?"):
                results.put(dict(urllib.parse.parse_qsl(self.path.split("?", 1)[1])))
                self.send_response(204)
                self.end_headers()
            elif self.path == "/page.html":
                body = _PAGE.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.send_file_range()

        def send_file_range(self):
            # Browsers seek in media only where the server answers range requests.
            data = (outdir / self.path.lstrip("/")).read_bytes()
            first, last = 0, len(data) - 1
            if ranged := self.headers.get("Range", "").removeprefix("bytes="):
                start, _, end = ranged.partition("-")
                first, last = int(start or 0), min(int(end or last), last)
            self.send_response(206 if ranged else 200)
            self.send_header("Content-Type", "audio/mp4")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(last - first + 1))
            if ranged:
                self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
            self.end_headers()
            self.wfile.write(data[first:last + 1])

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    browser = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={tmp_path / 'chromium'}", f"http://127.0.0.1:{server.server_port}/page.html"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        result = results.get(timeout=60)
    finally:
        browser.kill()
        browser.wait()
        server.shutdown()
        server.server_close()
    assert "error" not in result, result
    assert abs(float(result["duration"]) - duration) < 0.001, (result, duration)
    assert abs(float(result["seeked"]) - duration / 2) < 0.05, (result, duration)


def _tracks(path):
    """Each audio track's channels, duration and handler name, and its audio as float32 frames (n, 1)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", str(path)], capture_output=True,
                         timeout=30, check=True)
    streams = [s for s in json.loads(out.stdout)["streams"] if s.get("codec_type") == "audio"]
    tracks = []
    for index, stream in enumerate(streams):
        audio = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(path), "-map", f"0:a:{index}", "-f",
                                "f32le", "-ac", "1", "-"], capture_output=True, timeout=60, check=True).stdout
        tracks.append((int(stream["channels"]), float(stream["duration"]), stream["tags"].get("handler_name"),
                       np.frombuffer(audio, dtype="<f4").reshape(-1, 1)))
    return tracks


def test_microphone_track_gives_the_file_a_second_track_of_the_same_length(pulse, recorder, outdir):
    """--microphone track on a server without an input: the output on track 1, as without the option;
    track 2, the microphone's, silent and as long; a line says there is no microphone."""
    pulse.play(TONE_A)
    rec = recorder(["--record", str(outdir), "--filename", "call", "--microphone", "track"], pulse)
    started = rec.wait_code("RECORDING_STARTED")
    path = started.json["path"]
    wait_audio(rec, path, fragments=2)
    stopped = rec.stop()
    texts = rec.texts()
    assert texts[0] == started.text and texts[-1] == stopped.text, texts
    assert [json.loads(t)["code"] for t in texts[1:-1]] == ["MICROPHONE_UNAVAILABLE"], texts
    boxes = top_level_boxes(path)
    assert "moof" not in boxes and boxes[-1] == "moov", boxes
    (channels, duration, handler, output), (mic_channels, mic_duration, mic_handler, mic) = _tracks(path)
    assert (channels, handler, mic_channels, mic_handler) == (2, "System audio", 1, "Microphone")
    recorded = rec.stop_taken - started.t
    assert abs(duration - recorded) <= 0.25, (duration, recorded)
    assert abs(mic_duration - duration) <= 1024 / RATE, (mic_duration, duration)
    assert_tone(np.repeat(output, 2, axis=1), TONE_A)
    assert float(np.sqrt(np.mean(mic ** 2))) < 0.001


def test_microphone_track_holds_the_default_input_apart_from_the_output(server, recorder, outdir):
    """--microphone track with an input: tone A on the output lands on track 1 alone, tone C on the
    default input on track 2 alone, and no line says the microphone is missing."""
    feed = server.pactl("load-module", "module-null-sink", "sink_name=in.feed").strip()
    # A real input (no output's monitor) that carries what plays into its feed.
    source = server.pactl("load-module", "module-remap-source", "source_name=in", "master=in.feed.monitor").strip()
    try:
        server.pactl("set-default-source", "in")
        server.play(TONE_A)
        server.play(TONE_C, sink="in.feed")
        rec = recorder(["--record", str(outdir), "--filename", "call", "--microphone", "track"], server)
        started = rec.wait_code("RECORDING_STARTED")
        path = started.json["path"]
        wait_audio(rec, path, fragments=3)
        stopped = rec.stop()
        assert rec.texts() == [started.text, stopped.text]
    finally:
        server.stop_players()
        server.pactl("unload-module", source)
        server.pactl("unload-module", feed)
    (channels, duration, handler, output), (mic_channels, mic_duration, mic_handler, mic) = _tracks(path)
    assert (channels, handler, mic_channels, mic_handler) == (2, "System audio", 1, "Microphone")
    assert abs(mic_duration - duration) <= 1024 / RATE, (mic_duration, duration)
    # The microphone's first moments (its capture opening) may be silence: the steady part decides.
    steady = int(0.3 * RATE)
    assert_tone(np.repeat(output[steady:], 2, axis=1), TONE_A)
    assert_tone(np.repeat(mic[steady:], 2, axis=1), TONE_C)
    assert tone_segments(np.repeat(output, 2, axis=1), [TONE_C], level=0.05) == [], "the microphone is on track 1"
    assert tone_segments(np.repeat(mic, 2, axis=1), [TONE_A], level=0.05) == [], "the output is on track 2"
