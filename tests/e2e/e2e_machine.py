"""What the machine does to the processes of a test: its stalls, waits that count only the time in
which it ran, and where a process's threads wait when a wait on it runs out."""

import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import e2e_forgiven as forgiven


class _MachineStalls:
    """Spells in which this process was not run at all for far longer than it slept: the whole
    machine held still (its virtual machine's host, the kernel). Flake hunts saw the program held
    about 10 s at its start or at its exit while the test's own wait ran out with it, each time
    just as the program went on: the test woke, like the program, when the machine ran again."""

    TICK = 0.05
    # Beyond a loaded machine's scheduling delays, far within any wait.
    LONGER = 0.5

    def __init__(self):
        self._spells = []  # (end, seconds)
        self._lock = threading.Lock()
        self._last_tick = time.monotonic()
        threading.Thread(target=self._tick, name="machine-stalls", daemon=True).start()

    def _tick(self):
        while True:
            time.sleep(self.TICK)
            now = time.monotonic()
            with self._lock:
                late = now - self._last_tick - self.TICK
                if late > self.LONGER:
                    self._spells.append((now, late))
                self._last_tick = now

    def since(self, start):
        now = time.monotonic()
        with self._lock:
            # A spell the ticker has yet to see: after one, any thread may run first.
            late = now - self._last_tick - self.TICK
            ongoing = [(now, late)] if late > self.LONGER else []
            return sum(min(seconds, end - start) for end, seconds in self._spells + ongoing if end > start)


_STALLS = _MachineStalls()


class Deadline:
    """timeout seconds from now, counted while the machine runs: a spell in which it ran nothing
    held the program as long, and moves the deadline on by as much. A wait that goes on past its
    bound for that is recorded as forgiven, once."""

    def __init__(self, timeout):
        self.start = time.monotonic()
        self.timeout = timeout
        caller = sys._getframe(1)
        # Where the wait is, by the function that made it (a helper's name, or a test's).
        self._where = (f"{getattr(caller.f_code, 'co_qualname', caller.f_code.co_name)} "
                       f"({Path(caller.f_code.co_filename).name}:{caller.f_lineno})")
        self._extended = False

    def remaining(self):
        stalled = _STALLS.since(self.start)
        now = time.monotonic()
        left = self.start + self.timeout + stalled - now
        if left > 0 and now >= self.start + self.timeout and not self._extended:
            self._extended = True
            forgiven.record(forgiven.STALL, f"a {self.timeout:g} s wait in {self._where} went on past its bound: "
                                            f"the machine stood still {stalled:.1f} s meanwhile")
        return left

    def passed(self):
        return self.remaining() <= 0


def _threads_sample(pid):
    """Per thread: name, state, system call, last CPU, nanoseconds run and waited on a run queue
    (schedstat), and the top of its kernel stack."""
    calls = {0: "read", 1: "write", 7: "poll", 35: "nanosleep", 74: "fsync", 75: "fdatasync", 202: "futex",
             230: "clock_nanosleep", 232: "epoll_wait", 257: "openat", 271: "ppoll", 281: "epoll_pwait"}
    sample = {}
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        task = Path(f"/proc/{pid}/task/{tid}")
        try:
            comm = (task / "comm").read_text().strip()
            stat = (task / "stat").read_text().rsplit(")", 1)[1].split()
            call = (task / "syscall").read_text().split()[0]
            ran, waited = (int(n) for n in (task / "schedstat").read_text().split()[:2])
        except (OSError, ValueError):
            continue  # ended meanwhile
        try:
            stack = [re.sub(r"^\[<[0-9a-f]+>\] |\+0x.*$", "", line) for line in (task / "stack").read_text().splitlines()]
        except OSError:
            stack = ["(not readable)"]  # root only
        name = calls.get(int(call), call) if call.lstrip("-").isdigit() else call
        sample[tid] = (comm, stat[0], name, stat[36], ran, waited, " < ".join(stack[:3]))
    return sample


def all_threads_exiting(pid):
    """Whether each thread of pid is in the kernel's exit (PF_EXITING in its flags), the main one
    perhaps a zombie already."""
    exiting = 0x4  # PF_EXITING
    try:
        tids = os.listdir(f"/proc/{pid}/task")
        flags = [int(Path(f"/proc/{pid}/task/{tid}/stat").read_text().rsplit(")", 1)[1].split()[6]) for tid in tids]
    except (OSError, ValueError, IndexError):
        return False
    return bool(flags) and all(flag & exiting for flag in flags)


def threads_report(proc):
    """Where each of the program's threads waits, for a wait that timed out while it runs: two looks
    a second apart, from outside (state, system call, CPU, time run and waited to run meanwhile,
    kernel stack), then its stacks when gdb is installed (whose attach interrupts its waits)."""
    pid = proc.pid
    if proc.poll() is not None:
        return f"; exit status {proc.returncode}"
    try:
        first = _threads_sample(pid)
        time.sleep(1.0)
        second = _threads_sample(pid)
        # The machine's stalls ("some": a task held) waiting to run, on the disk and on memory.
        pressure = "; ".join(f"{kind} {Path(f'/proc/pressure/{kind}').read_text().splitlines()[0]}"
                             for kind in ("cpu", "io", "memory"))
    except OSError:
        return ""
    report = []
    for tid, (comm, state, call, cpu, ran, waited, stack) in second.items():
        before = first.get(tid)
        moved = (f", ran {(ran - before[4]) / 1e6:.1f} ms, waited {(waited - before[5]) / 1e6:.1f} ms to run "
                 f"(state {before[1]} in {before[2]} a second before)") if before else " (new)"
        report.append(f"{tid} {comm} {state} in {call} on cpu {cpu}{moved}; kernel: {stack}")
    gone = [f"{tid} {first[tid][0]} {first[tid][1]} in {first[tid][2]}; kernel: {first[tid][6]}"
            for tid in sorted(set(first) - set(second), key=int)]
    text = (f"\nthreads, looked at twice a second apart (pressure: {pressure}; gone meanwhile, as they were at "
            f"the first look: {gone}):\n" + "\n".join(report))
    gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"], capture_output=True,
                         text=True, timeout=30, check=False) if shutil.which("gdb") else None
    if gdb is not None:
        # Each frame by its function alone: a whole report fits in the assertion.
        frame = re.compile(r"^(#\d+)\s+(?:0x[0-9a-f]+ in )?(\S+)")
        stacks = []
        for line in gdb.stdout.splitlines():
            if line.startswith("Thread "):
                stacks.append(line)
            elif match := frame.match(line):
                stacks.append(" ".join(match.groups()))
        # No stacks: gdb says why (the program may have ended meanwhile).
        text += "\n" + ("\n".join(stacks)[:20000] or gdb.stderr.strip()[-500:])
    if proc.poll() is not None:
        text += f"\nexit status {proc.returncode}"
    return text

