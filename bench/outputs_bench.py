"""The runs and the figures of bench/outputs_bench.sh, which checks its options and the programs and
passes them here in SAR_* variables."""
import os, resource, shutil, statistics, subprocess, sys, time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import sar_e2e
from sar_e2e import TONE_A, TONE_B, Recorder, SoundServer, check_format, decode, seams, short_tempdir, tone_segments

SKIP = set(filter(None, os.environ["SAR_SKIP"].split(",")))
NAMES = {"pulse": "PulseAudio", "pipewire": "PipeWire", "pipewire-pulse": "PipeWire (pulse protocol)"}


class Server:
    def __init__(self, kind, outputs):
        self.server = SoundServer(kind, short_tempdir(f"sar-bench-{kind}-"), outputs)
        self.work = short_tempdir("sar-bench-run-")

    def __enter__(self):
        return self.server

    def __exit__(self, *exc):
        self.server.stop()
        shutil.rmtree(self.server.dir, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)


def record(server, work, seconds, between=None):
    """Runs the recorder for seconds after its start (calling between() meanwhile, if given); returns
    (file path, recorded seconds, CPU seconds of the recorder)."""
    out = Path(work) / f"out{time.monotonic_ns()}"
    out.mkdir()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    rec = Recorder(["--record", str(out)], server.pulse_server, Path(work) / out.name, extra_env=server.recorder_env())
    try:
        started = rec.wait_code("RECORDING_STARTED")
        if between:
            between()
        else:
            time.sleep(seconds)
        rec.stop(timeout=30)
    finally:
        rec.close()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return started.json["path"], rec.sent[-1][0] - started.t, cpu


def seam_run(kind, switches, interval):
    with Server(kind, 2) as server:
        server.play_pinned(TONE_A, "out")
        server.play_pinned(TONE_B, "out2")

        def switch():
            for i in range(switches):
                time.sleep(interval)
                server.set_default_sink("out2" if i % 2 == 0 else "out", wait=False)
            time.sleep(interval)

        path, recorded, _ = record(server, server.dir, 0, switch)
        duration = check_format(path)
        segments = tone_segments(decode(path), [TONE_A, TONE_B])
    found = [s * 1e3 for s in seams(segments)]
    lengths = [abs(s) for s in found] or [float("nan")]
    print(f"  {NAMES[kind]:11} {len(found):3}/{switches} seams   median {statistics.median(lengths):6.1f} ms"
          f"   max {max(lengths):6.1f} ms   (signed: {min(found or [0]):+.1f} .. {max(found or [0]):+.1f} ms)"
          f"   file - recorded time: {(duration - recorded) * 1e3:+.1f} ms")


def ffmpeg_cpu(server, work, seconds):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "pulse", "-i", server.monitor("out"), "-t",
                    str(seconds), "-c:a", "aac", "-b:a", "128k", "-y", str(Path(work) / "ffmpeg.m4a")],
                   env=server.client_env(), check=True, timeout=seconds + 60, stdin=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def cpu_run(kind, seconds, repeats):
    programs = [("recorder", os.environ["SAR_PROGRAM"])]
    if os.environ["SAR_BEFORE"]:
        programs.append(("before", os.environ["SAR_BEFORE"]))
    cpu = {name: [] for name, _ in programs + [("ffmpeg", None)]}
    with Server(kind, 1) as server:
        server.play_pinned(TONE_A, "out")
        for _ in range(repeats):
            for name, program in programs:
                sar_e2e.PROGRAM = program
                cpu[name].append(record(server, server.dir, seconds)[2])
            cpu["ffmpeg"].append(ffmpeg_cpu(server, server.dir, seconds))
    median = {name: statistics.median(values) for name, values in cpu.items()}
    line = "   ".join(f"{name} {median[name]:.2f} s" for name in cpu)
    ratios = f"recorder/ffmpeg {median['recorder'] / median['ffmpeg']:.2f}"
    if "before" in median:
        ratios += (f"   before/ffmpeg {median['before'] / median['ffmpeg']:.2f}"
                   f"   recorder/before {median['recorder'] / median['before']:.2f}")
    print(f"  {NAMES[kind]:11} {line}   {ratios}")


if "seams" not in SKIP:
    switches, interval = int(os.environ["SAR_SWITCHES"]), float(os.environ["SAR_INTERVAL"])
    print(f"Seams: {switches} switches of the default output, every {interval:g} s, two tones")
    for kind in ("pulse", "pipewire", "pipewire-pulse"):
        seam_run(kind, switches, interval)
if "cpu" not in SKIP:
    seconds, repeats = int(os.environ["SAR_SECONDS_CPU"]), int(os.environ["SAR_REPEATS"])
    print(f"CPU of {seconds} s of a tone without switches (user+system, median of {repeats})")
    for kind in ("pulse", "pipewire", "pipewire-pulse"):
        cpu_run(kind, seconds, repeats)
