#!/usr/bin/python3
"""A long recording as a controlling program makes it, on a private sound server with a tone
playing, paused for --pause-length seconds every --pause-every seconds, then stopped by SIGINT.

    bench/soak.py [--program PATH] [--server pulse|pipewire|pipewire-pulse] [--seconds 3600]
                  [--pause-every 600] [--pause-length 10] [--out DIR] [--count-frames]
                  [--trace-stop FILE]

--server pipewire records through PipeWire's own interface, pipewire-pulse through its pulse
server (the pulse backend forced).

--out DIR records there (default: a new directory under /tmp); a file system of its own (a tmpfs
mounted for it) keeps other writers out of the disk figure.

Prints one JSON object:
  - stop_ms: SIGINT to the RECORDING_STOPPED line;
  - disk_peak_over_final: the most the directory's file system took during the stop beyond what
    the file itself grew by (bytes; polled every millisecond from the SIGINT to the exit; other
    writers on that file system count too);
  - length_minus_recorded_ms: the file's duration (ffprobe) less the time recorded, which is the
    wall clock from RECORDING_STARTED to the SIGINT less each pause (from SIGUSR1 to the
    "Recording resumed." line);
  - uss_mib_1min / uss_mib_end: private memory (Private_Clean + Private_Dirty) after 1 minute and
    just before the stop; dirty_mib_1min / dirty_mib_end: its Private_Dirty part alone, the memory
    the program writes to itself. USS also counts the pages of the shared libraries that no other
    process maps at that moment (Private_Clean): FFmpeg's dependencies alone are about 15-20 MiB,
    counted while the recorder is the only process using them and not once another one is, so
    only the dirty part compares across runs;
  - cpu_ms_per_audio_s: the recorder's user+system CPU up to the stop, per second recorded;
  - with --count-frames, what the server handed over (an LD_PRELOAD counter on pa_stream_peek, so the pulse backend only;
    bench/frame_counter.cc, built with g++): delivered_s of audio and holes_s from RECORDING_STARTED to the SIGINT
    (give or take a fragment at each end), to tell whether a file longer than the wall clock
    holds more than the server gave (compare without pauses: paused audio counts as delivered).

--trace-stop FILE attaches strace to every thread of the recorder a second before the SIGINT and
writes each system call of the stop, with its time, to FILE: where a slow stop spends its time
(strace slows each call, so stop_ms is then not the figure to report).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import frame_counter

REPO = Path(__file__).resolve().parent.parent


def private_mib(pid):
    """(USS, Private_Dirty) in MiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        key, value = line.split(":", 1)
        fields[key] = int(value.split()[0])
    return (fields["Private_Clean"] + fields["Private_Dirty"]) / 1024, fields["Private_Dirty"] / 1024


def cpu_seconds(pid):
    stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


class Lines:
    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode().rstrip("\n")))
                self.cond.notify_all()

    def wait(self, match, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, text in self.lines:
                    if match in text:
                        return t, text
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"no {match!r} within {timeout} s: {self.lines[-5:]}")
                self.cond.wait(left)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=str(REPO / "build/system-audio-recorder"))
    parser.add_argument("--server", default="pulse", choices=["pulse", "pipewire", "pipewire-pulse"])
    parser.add_argument("--seconds", type=float, default=3600)
    parser.add_argument("--pause-every", type=float, default=600)
    parser.add_argument("--pause-length", type=float, default=10)
    parser.add_argument("--out")
    parser.add_argument("--count-frames", action="store_true")
    parser.add_argument("--trace-stop")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="sar-soak."))
    server_dir, out = work / "server", Path(args.out) if args.out else work / "out"
    out.mkdir(exist_ok=True)
    sound_server = str(REPO / "tests/support/sound-server")
    daemon = "pulse" if args.server == "pulse" else "pipewire"
    subprocess.run([sound_server, "start", daemon, str(server_dir), "--idle-suspend", "0"], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    env = dict(os.environ)
    env.update(line.split("=", 1) for line in (server_dir / "env").read_text().split())
    if daemon == "pipewire":
        env["PIPEWIRE_RUNTIME_DIR"] = str(server_dir / "run")
        env["SAR_CAPTURE_BACKEND"] = "pipewire" if args.server == "pipewire" else "pulse"
    tone = subprocess.Popen(["sox", "-q", "-n", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32",
                             "-c", "2", "-", "synth", str(args.seconds + 120), "sine", "440", "vol", "0.3"],
                            stdout=subprocess.PIPE)
    player = subprocess.Popen(["pacat", "--playback", "--format=float32le", "--rate=48000", "--channels=2",
                               "--latency-msec=20"], stdin=tone.stdout, env=env)
    tone.stdout.close()
    rec = None
    try:
        time.sleep(1)
        rec_env = dict(env)
        if args.count_frames:
            rec_env.update(frame_counter.environment(frame_counter.build(work), work / "counts"))
        rec = subprocess.Popen([args.program, "--record", str(out), "--filename", "soak"], stdout=subprocess.PIPE,
                               env=rec_env)
        lines = Lines(rec.stdout)
        started, _ = lines.wait("RECORDING_STARTED")
        counts = work / "counts"
        read_counts = lambda: frame_counter.read(counts) if args.count_frames else None
        counted_at_start = read_counts()
        result = {"server": args.server, "seconds": args.seconds}
        paused = 0.0
        next_pause = args.pause_every
        uss_1min = None
        while (elapsed := time.monotonic() - started) < args.seconds:
            if uss_1min is None and elapsed >= 60:
                uss_1min = private_mib(rec.pid)
            if elapsed >= next_pause and elapsed + args.pause_length < args.seconds:
                sent = time.monotonic()
                rec.send_signal(signal.SIGUSR1)
                lines.wait("Recording paused.")
                time.sleep(args.pause_length)
                count = sum(1 for _, text in lines.lines if text == "Recording resumed.")
                rec.send_signal(signal.SIGUSR2)
                deadline = time.monotonic() + 10
                while sum(1 for _, text in lines.lines if text == "Recording resumed.") == count:
                    if time.monotonic() > deadline:
                        raise SystemExit("no resume")
                    time.sleep(0.001)
                resumed = [t for t, text in lines.lines if text == "Recording resumed."][-1]
                paused += resumed - sent
                next_pause += args.pause_every
                continue
            time.sleep(min(1.0, args.seconds - elapsed))
        uss_end = private_mib(rec.pid)
        result.update(uss_mib_1min=uss_1min and uss_1min[0], uss_mib_end=uss_end[0],
                      dirty_mib_1min=uss_1min and uss_1min[1], dirty_mib_end=uss_end[1])
        cpu = cpu_seconds(rec.pid)

        path = out / "soak.m4a"
        size_before = path.stat().st_size
        blocks_before = path.stat().st_blocks * 512
        stat = os.statvfs(out)
        free_before = stat.f_bavail * stat.f_frsize
        lowest = [free_before]
        done = threading.Event()

        def poll():
            while not done.is_set():
                s = os.statvfs(out)
                lowest[0] = min(lowest[0], s.f_bavail * s.f_frsize)
                time.sleep(0.001)

        poller = threading.Thread(target=poll)
        poller.start()
        tracer = None
        if args.trace_stop:
            threads = [f"-p{tid}" for tid in os.listdir(f"/proc/{rec.pid}/task")]
            tracer = subprocess.Popen(["strace", "-f", "-tt", "-T", "-o", args.trace_stop, *threads],
                                      stderr=subprocess.DEVNULL)
            time.sleep(1)
        counted_at_stop = read_counts()
        stop_sent = time.monotonic()
        rec.send_signal(signal.SIGINT)
        stopped, _ = lines.wait("RECORDING_STOPPED")
        rec.wait(timeout=30)
        if tracer:
            tracer.wait(timeout=30)
        done.set()
        poller.join()
        final_blocks = path.stat().st_blocks * 512
        recorded = stop_sent - started - paused
        duration = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                         "csv=p=0", str(path)], capture_output=True, text=True,
                                        check=True).stdout)
        result.update({
            "stop_ms": round((stopped - stop_sent) * 1000, 1),
            "size_before_stop": size_before,
            "final_size": path.stat().st_size,
            "disk_peak_over_final": (free_before - lowest[0]) - (final_blocks - blocks_before),
            "recorded_s": round(recorded, 3),
            "paused_s": round(paused, 3),
            "length_minus_recorded_ms": round((duration - recorded) * 1000, 1),
            "cpu_ms_per_audio_s": round(cpu * 1000 / recorded, 2),
            "file_s": duration,
            "lines": [text for _, text in lines.lines if not text.startswith("Recording ")],
        })
        if args.count_frames:
            rate = counted_at_stop.rate
            data = counted_at_stop.frames - counted_at_start.frames
            holes = counted_at_stop.hole_frames - counted_at_start.hole_frames
            result.update(delivered_s=data / rate, holes_s=holes / rate,
                          file_minus_delivered_ms=round((duration - data / rate) * 1000, 1))
        print(json.dumps(result), flush=True)
    finally:
        if rec and rec.poll() is None:
            rec.kill()
        player.kill()
        tone.kill()
        subprocess.run([sound_server, "stop", str(server_dir)], timeout=60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
