#!/usr/bin/python3
"""How long a stop waits behind a burst of pauses and resumes.

    bench/signal_burst.py [--program PATH] [--servers pulse,pipewire] [--runs 10] [--pairs 450]
                          [--burst 1.0] [--gap 0.3] [--pipe-size BYTES]

On each private sound server, with a tone playing, each run records for a second, then sends
--pairs pairs of SIGUSR1 and SIGUSR2 spread over --burst seconds, and SIGINT --gap seconds after
the last. Two controllers:
  - reading: reads standard output line by line as it comes; the figure is the time from SIGINT
    to the arrival of RECORDING_STOPPED;
  - not reading: reads nothing until the program has ended (standard output a pipe of the
    system's default size, 64 KiB, or --pipe-size: with 4096 the lines of the burst fill it, and
    the program's next line waits until it is read); the figures are the time from SIGINT to the file's being finished (in
    its plain form on the disk) and to the end of the process, which writes RECORDING_STOPPED
    last.
Printed per server and controller: median and max over the runs, and the requests that printed
their line (accepted) out of those sent.
"""

import argparse
import fcntl
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import sar_e2e  # noqa: E402
from sar_e2e import TONE_A, Recorder, SoundServer, short_tempdir, top_level_boxes  # noqa: E402

PAUSED, RESUMED = "Recording paused.", "Recording resumed."


def burst(pid, pairs, seconds):
    start = time.monotonic()
    for i in range(pairs):
        os.kill(pid, signal.SIGUSR1)
        os.kill(pid, signal.SIGUSR2)
        delay = start + (i + 1) * seconds / pairs - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def finished(path):
    try:
        boxes = top_level_boxes(path)
    except (OSError, AssertionError):
        return False
    # While recording: ftyp, moov, then fragments (moof, mdat), or none yet; finished: one mdat.
    return "mdat" in boxes and "moof" not in boxes


def wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def run_reading(program, server, workdir, args):
    out = workdir / "out"
    out.mkdir(parents=True)
    rec = Recorder(["--record", str(out), "--filename", "burst"], server.pulse_server, workdir, program=program)
    try:
        try:
            rec.wait_code("RECORDING_STARTED", timeout=10)
        except AssertionError as error:
            print(f"  no recording: {error}")
            return None, 0
        time.sleep(1.0)
        burst(rec.proc.pid, args.pairs, args.burst)
        time.sleep(args.gap)
        rec.send(signal.SIGINT)
        sent = rec.sent[-1][0]
        stopped = rec.wait_code("RECORDING_STOPPED", timeout=120)
        rec.wait_exit(30)
        accepted = sum(1 for t in rec.texts() if t in (PAUSED, RESUMED))
        return stopped.t - sent, accepted
    finally:
        rec.close()


def run_not_reading(program, server, workdir, args):
    out = workdir / "out"
    out.mkdir(parents=True)
    path = out / "burst.m4a"
    env = {"PATH": "/usr/bin:/bin", "HOME": str(workdir), "XDG_RUNTIME_DIR": str(server.dir),
           "PULSE_SERVER": server.pulse_server}
    proc = subprocess.Popen([program, "--record", str(out), "--filename", "burst"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if args.pipe_size:
        fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, args.pipe_size)
    try:
        # The file exists from RECORDING_STARTED on, which the pipe holds unread.
        if not wait_for(lambda: path.exists() or proc.poll() is not None, 10) or not path.exists():
            print(f"  no recording: {proc.stdout.read(1000) if proc.poll() is not None else 'nothing'}")
            return None, None, 0
        time.sleep(1.0)
        burst(proc.pid, args.pairs, args.burst)
        time.sleep(args.gap)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        finish = ended = None
        # A full pipe holds the old program up until it is read: give up on it sooner.
        deadline = sent + (15 if args.pipe_size else 60)
        while time.monotonic() < deadline and (finish is None or (ended is None and not args.pipe_size)):
            now = time.monotonic()
            if finish is None and finished(path):
                finish = now - sent
            if ended is None and proc.poll() is not None:
                ended = now - sent
            time.sleep(0.002)
        lines = proc.stdout.read().decode(errors="replace").splitlines()
        proc.wait(30)
        assert lines and '"RECORDING_STOPPED"' in lines[-1], lines[-3:]
        accepted = sum(1 for t in lines if t in (PAUSED, RESUMED))
        return finish, ended, accepted
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def summary(values):
    known = [v for v in values if v is not None]
    if not known:
        return "never (within the wait)"
    text = f"median {statistics.median(known):.3f} s, max {max(known):.3f} s"
    return text + (f" ({len(values) - len(known)} runs never)" if len(known) < len(values) else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=sar_e2e.PROGRAM)
    parser.add_argument("--servers", default="pulse,pipewire")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--pairs", type=int, default=450)
    parser.add_argument("--burst", type=float, default=1.0)
    parser.add_argument("--gap", type=float, default=0.3)
    parser.add_argument("--pipe-size", type=int, default=0)
    args = parser.parse_args()
    for kind in args.servers.split(","):
        server = SoundServer(kind, short_tempdir(f"sar-burst-{kind}-"))
        try:
            server.play(TONE_A)
            reading, finishes, ends, accepted_r, accepted_n = [], [], [], [], []
            for i in range(args.runs):
                delay, accepted = run_reading(args.program, server, short_tempdir("sar-burst-r-"), args)
                reading.append(delay)
                accepted_r.append(accepted)
                finish, ended, accepted = run_not_reading(args.program, server, short_tempdir("sar-burst-n-"), args)
                finishes.append(finish)
                ends.append(ended)
                accepted_n.append(accepted)
            sent = 2 * args.pairs
            print(f"{kind}, reading:     SIGINT to RECORDING_STOPPED {summary(reading)}; "
                  f"accepted {min(accepted_r)}-{max(accepted_r)} of {sent}")
            # With a full pipe the end waits for the reading, which comes only after the wait.
            end = f"pipe of {args.pipe_size} bytes" if args.pipe_size else f"to the end {summary(ends)}"
            print(f"{kind}, not reading: SIGINT to file finished {summary(finishes)}, {end}; "
                  f"accepted {min(accepted_n)}-{max(accepted_n)} of {sent}")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
