"""Helpers for driving the real recorder against private sound servers.

Everything here has a timeout: a misbehaving program or server must fail a test, never hang it.
"""

import contextlib
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
PROGRAM = os.environ.get("SAR_PROGRAM", str(REPO / "build" / "system-audio-recorder"))
SOUND_SERVER = os.environ.get("SAR_SOUND_SERVER", str(REPO / "tests" / "support" / "sound-server"))
TONE_PLAYER = os.environ.get("SAR_TONE_PLAYER", str(REPO / "build" / "tests" / "tone_player"))

# Not UTC and not a whole-hour offset, so a name in UTC or a mangled offset shows.
TZ = "Asia/Kolkata"
RATE = 48000

# A player's buffer, as a low-latency player keeps it. The output then renders in pieces this
# short, which sets how soon a capture that connects gets its first audio; a player that keeps
# hundreds of milliseconds makes an idle PulseAudio output render in blocks that long.
PLAYER_LATENCY_MS = 20

# Frequencies far apart and not harmonics of each other, so one never passes for another.
TONE_A, TONE_B, TONE_C = 440.0, 1130.0, 1870.0
# How long before this process reads a line a loaded machine may have had the program write it.
LINE_LATENCY = 0.1
# The longest the program itself waits at a start: for the server and the session manager's link
# of its stream (its default server timeout), then the watchdog's half second.
PROGRAM_START_WAIT = 5.0 + 0.5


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
    held the program as long, and moves the deadline on by as much."""

    def __init__(self, timeout):
        self.start = time.monotonic()
        self.timeout = timeout

    def remaining(self):
        return self.start + self.timeout + _STALLS.since(self.start) - time.monotonic()

    def passed(self):
        return self.remaining() <= 0


def run(cmd, env=None, timeout=30, check=True):
    with subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as process:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # Where it waits, before it is killed: a hang is otherwise known only by its length.
            report = threads_report(process)
            process.kill()
            out, err = process.communicate()
            raise AssertionError(f"{cmd} still running after {timeout} s; it printed {out!r} {err!r}"
                                 f"{report}") from None
    result = subprocess.CompletedProcess(cmd, process.returncode, out, err)
    if check:
        result.check_returncode()
    return result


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


def _all_threads_exiting(pid):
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


class Player:
    """A player into one output (the default one unless told), stopped by stop(): of a tone of freq
    Hz, or of the audio file at path. A pinned player is never moved to another output, so that each
    output can be told by its tone. A tone player tells when it ran dry (see starved)."""

    _counter = 0
    # Every tone player's spells of running dry once it was heard: (from, to), by the clock of
    # time.monotonic().
    _spells = []
    _spells_lock = threading.Lock()

    def __init__(self, server, path=None, sink=None, awake=True, latency_ms=None, freq=None, pinned=False):
        Player._counter += 1
        self.server = server
        self.sink = sink
        self.name = f"sar-e2e-player-{os.getpid()}-{Player._counter}"
        if freq:
            cmd = [TONE_PLAYER, "--latency-msec", str(latency_ms or 0)] + (["--sink", sink] if sink else [])
            cmd += (["--pinned"] if pinned else []) + [f"{freq:g}", self.name]
        else:
            cmd = ["paplay", "-n", self.name] + ([f"--latency-msec={latency_ms}"] if latency_ms else [])
            cmd += (["-d", sink] if sink else []) + [str(path)]
        # Ahead of other work, as a desktop's audio runs: a player that a busy machine leaves waiting
        # runs dry and its output plays silence that a test would blame on the recorder. (Only root
        # may raise a priority; anyone else gets a warning, on the player's stderr, which is dropped.)
        cmd = ["nice", "-n", "-10", *cmd]
        self.proc = subprocess.Popen(cmd, env=server.client_env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if freq else subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, text=True)
        self.heard_at = None
        if freq:
            threading.Thread(target=self._read_spells, daemon=True).start()
        self._wait_playing(awake)
        with Player._spells_lock:
            self.heard_at = time.monotonic()

    def _read_spells(self):
        """Before the player was heard, its output may have slept or been suspended (to wake it)."""
        for line in self.proc.stdout:
            what, *times = line.split()
            if what == "dry" and len(times) == 2:
                begin, end = map(float, times)
                with Player._spells_lock:
                    if self.heard_at is not None and end > self.heard_at:
                        Player._spells.append((max(begin, self.heard_at), end))

    @staticmethod
    def forget_spells():
        with Player._spells_lock:
            Player._spells.clear()

    @staticmethod
    def starved():
        """How long, since forget_spells(), an output played silence because a tone player ran dry (a
        machine too busy for the player, not a fault of the recorder's), and in how many spells."""
        with Player._spells_lock:
            return sum(end - begin for begin, end in Player._spells), len(Player._spells)

    def _wait_playing(self, awake, timeout=10.0):
        deadline = Deadline(timeout)
        while not deadline.passed():
            if self.proc.poll() is not None:
                raise AssertionError(f"player {self.name} ended with status {self.proc.returncode}")
            out = run(["pactl", "-f", "json", "list", "sink-inputs"], env=self.server.client_env(), check=False)
            if out.returncode == 0:
                try:
                    inputs = json.loads(out.stdout or "[]")
                except json.JSONDecodeError:
                    inputs = []
                if any(i.get("properties", {}).get("application.name") == self.name and not i.get("corked")
                       for i in inputs):
                    if awake:
                        self._wait_output_awake(self.server.monitor(self.sink), deadline)
                    return
            time.sleep(0.05)
        self.stop()
        raise AssertionError(f"player {self.name} did not start playing within {timeout} s")

    def _wait_output_awake(self, monitor, deadline):
        """Waits until the output's monitor sounds. An idle PulseAudio null output sleeps in blocks of
        up to 2 s and takes a new latency only when it next wakes, so a player that has just
        connected may not be heard for that long; a suspend and resume wakes it at once. That
        interrupts what the output plays, so it is done only while nothing records."""
        if self.server.daemon == "pulse" and not self.server.recording_streams():
            sink = self.sink or self.server.default_sink()
            self.server.pactl("suspend-sink", sink, "1")
            self.server.pactl("suspend-sink", sink, "0")
        probe = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                  "--latency-msec=10", "-d", monitor], env=self.server.client_env(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            pending = b""
            while True:
                ready, _, _ = select.select([probe.stdout], [], [], max(0.0, deadline.remaining()))
                if not ready:
                    raise AssertionError(f"{monitor} did not sound while {self.name} played")
                chunk = os.read(probe.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"the probe of {monitor} ended")
                pending += chunk
                whole = len(pending) // 2 * 2
                samples, pending = np.frombuffer(pending[:whole], dtype="<i2"), pending[whole:]
                if samples.size and int(np.abs(samples.astype(np.int32)).max()) > 1000:
                    return
        finally:
            probe.kill()
            # Killed, it goes once the kernel lets it: more than 5 s on a disk busy with syncs.
            probe.wait(timeout=60)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


class SoundServer:
    """A private sound server started through tests/support/sound-server."""

    def __init__(self, kind, directory, outputs=1):
        # pulse: PulseAudio; pipewire: PipeWire recorded through its own interface; pipewire-pulse:
        # PipeWire recorded through its pulse server (the program's pulse backend forced).
        self.kind = kind
        self.daemon = "pulse" if kind == "pulse" else "pipewire"
        self.dir = Path(directory)
        self.players = []
        self.programs = []  # started against this server: reported when a wait on it runs out
        self.alive = True
        run([SOUND_SERVER, "start", self.daemon, str(self.dir), "--outputs", str(outputs)], timeout=60)
        self.env = {}
        for line in (self.dir / "env").read_text().splitlines():
            key, sep, value = line.partition("=")
            if sep:
                self.env[key.strip()] = value.strip().strip("'\"")
        assert self.env.get("PULSE_SERVER"), f"{self.dir}/env names no PULSE_SERVER"

    @property
    def pulse_server(self):
        return self.env["PULSE_SERVER"]

    def recorder_env(self):
        """What the program needs beside PULSE_SERVER to record this server as its kind says."""
        if self.daemon != "pipewire":
            return {}
        env = {"PIPEWIRE_RUNTIME_DIR": str(self.dir / "run")}
        if self.kind == "pipewire-pulse":
            env["SAR_CAPTURE_BACKEND"] = "pulse"
        return env

    def client_env(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.dir), "XDG_RUNTIME_DIR": str(self.dir)}
        env.update(self.env)
        return env

    def pactl(self, *args):
        return run(["pactl", *args], env=self.client_env(), timeout=10).stdout

    def sinks(self):
        return [json_sink["name"] for json_sink in json.loads(self.pactl("-f", "json", "list", "sinks") or "[]")]

    def monitor(self, sink=None):
        sink = sink or self.default_sink()
        sinks = json.loads(self.pactl("-f", "json", "list", "sinks") or "[]")
        return next(s["monitor_source"] for s in sinks if s["name"] == sink)

    def default_sink(self):
        return self.pactl("get-default-sink").strip()

    def set_default_sink(self, sink, wait=True):
        """Makes sink the default output; with wait, returns once the server says so (PipeWire applies
        it a few milliseconds later)."""
        self.pactl("set-default-sink", sink)
        deadline = Deadline(5)
        while wait and self.default_sink() != sink:
            assert not deadline.passed(), f"the default output is not {sink} after 5 s"
            time.sleep(0.02)

    def module_of(self, sink):
        """The module index of the null output named sink."""
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1] == "module-null-sink" and f"sink_name={sink}" in fields[2].split():
                return fields[0]
        raise AssertionError(f"no null output {sink}")

    def remove_output(self, sink):
        self.pactl("unload-module", self.module_of(sink))

    def play(self, freq, sink=None, awake=True, latency_ms=PLAYER_LATENCY_MS):
        """Plays a tone; with awake, returns once the output renders it."""
        player = Player(self, sink=sink, awake=awake, latency_ms=latency_ms, freq=freq)
        self.players.append(player)
        return player

    def play_pinned(self, freq, sink):
        """Plays a tone into sink, never moved to another output; returns once the output renders it."""
        player = Player(self, sink=sink, latency_ms=200, freq=freq, pinned=True)
        self.players.append(player)
        return player

    def recording_streams(self):
        """The record streams connected to the server that are running (not corked)."""
        outputs = json.loads(self.pactl("-f", "json", "list", "source-outputs") or "[]")
        return [o for o in outputs if not o.get("corked")]

    def recording_streams_by_source(self):
        """(stream index, name of the source it takes its audio from) of each running record stream."""
        sources = {str(s["index"]): s["name"] for s in json.loads(self.pactl("-f", "json", "list", "sources") or "[]")}
        return [(int(o["index"]), sources.get(str(o.get("source")), "?")) for o in self.recording_streams()]

    def recorded_sources(self):
        """The names of the sources that running record streams take their audio from."""
        return sorted(source for _, source in self.recording_streams_by_source())

    def kill_recording_of(self, source):
        """Ends the record streams that take their audio from source, as a mixer's kill would (pactl
        has no such command: libpulse's own call)."""
        indices = [index for index, name in self.recording_streams_by_source() if name == source]
        assert indices, f"nothing records {source}"
        self._libpulse_calls([("pa_context_kill_source_output", [ctypes.c_uint32], index) for index in indices])

    def set_default_sinks(self, *sinks):
        """Makes each sink the default output in turn, all sent at once on one connection, so that the
        server takes them back to back, in order, however busy the machine is."""
        self._libpulse_calls([("pa_context_set_default_sink", [ctypes.c_char_p], sink.encode()) for sink in sinks])

    def _libpulse_calls(self, calls):
        """Sends [(function, argument types, argument)] of libpulse's context operations on one
        connection, all before waiting for any answer; returns once the server has answered them all."""
        pa = ctypes.CDLL("libpulse.so.0")
        pa.pa_mainloop_new.restype = ctypes.c_void_p
        pa.pa_mainloop_get_api.restype = ctypes.c_void_p
        pa.pa_mainloop_get_api.argtypes = [ctypes.c_void_p]
        pa.pa_mainloop_iterate.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        pa.pa_mainloop_free.argtypes = [ctypes.c_void_p]
        pa.pa_context_new.restype = ctypes.c_void_p
        pa.pa_context_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        pa.pa_context_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
        pa.pa_context_get_state.argtypes = [ctypes.c_void_p]
        pa.pa_context_unref.argtypes = [ctypes.c_void_p]
        pa.pa_context_disconnect.argtypes = [ctypes.c_void_p]
        pa.pa_operation_get_state.argtypes = [ctypes.c_void_p]
        pa.pa_operation_unref.argtypes = [ctypes.c_void_p]
        ready, failed, running = 4, 5, 0  # PA_CONTEXT_READY, PA_CONTEXT_FAILED, PA_OPERATION_RUNNING
        loop = pa.pa_mainloop_new()
        context = pa.pa_context_new(pa.pa_mainloop_get_api(loop), b"e2e-control")
        try:
            assert pa.pa_context_connect(context, self.pulse_server.encode(), 0, None) == 0
            while (state := pa.pa_context_get_state(context)) not in (ready, failed):
                pa.pa_mainloop_iterate(loop, 1, None)
            assert state == ready, "cannot connect to the server"
            operations = []
            for name, argtypes, argument in calls:
                function = getattr(pa, name)
                function.restype = ctypes.c_void_p
                function.argtypes = [ctypes.c_void_p, *argtypes, ctypes.c_void_p, ctypes.c_void_p]
                operations.append(function(context, argument, None, None))
            for operation in operations:
                while pa.pa_operation_get_state(operation) == running:
                    pa.pa_mainloop_iterate(loop, 1, None)
                pa.pa_operation_unref(operation)
        finally:
            pa.pa_context_disconnect(context)
            pa.pa_context_unref(context)
            pa.pa_mainloop_free(loop)

    def wait_recorded_sources(self, expected, timeout=5.0):
        """Waits until the running record streams take exactly the expected sources."""
        deadline = Deadline(timeout)
        while (found := self.recorded_sources()) != sorted(expected):
            if deadline.passed():
                raise AssertionError(f"recorded sources {found}, expected {sorted(expected)}; the default output "
                                     f"is {self.default_sink()}{self.why_not()}")
            time.sleep(0.05)  # each look runs pactl twice: keep the CPU for the tests beside

    def wait_recording_of(self, source, timeout=10.0):
        """Waits until a running record stream takes its audio from source (others may too)."""
        deadline = Deadline(timeout)
        while source not in self.recorded_sources():
            if deadline.passed():
                raise AssertionError(f"nothing records {source} after {timeout} s: {self.recorded_sources()}"
                                     f"{self.why_not()}")
            time.sleep(0.05)  # as above

    def why_not(self):
        """For a wait on the server that ran out: its graph, the end of its log, and where each program
        still running against it waits. Tells a program that never asked for a stream from a session
        manager that never linked it."""
        text = f"\ngraph: {self.graph()}"
        log = (self.dir / "log").read_text(errors="replace").splitlines()
        text += "\nserver log, last lines:\n" + "\n".join(log[-15:])
        for rec in self.programs:
            if rec.running():
                text += f"\nprogram {rec.args}, {rec.now():.2f} s after its launch, printed {rec.texts()}" + rec.threads_report()
        return text

    def graph(self):
        """PipeWire's nodes of streams and outputs (id, name, state, the target asked for), its links
        and its defaults; PulseAudio's record streams."""
        if self.daemon != "pipewire":
            return self.pactl("list", "short", "source-outputs").strip()
        dump = run(["pw-dump"], env={**self.client_env(), "PIPEWIRE_RUNTIME_DIR": str(self.dir / "run")},
                   timeout=10, check=False)
        try:
            objects = json.loads(dump.stdout or "[]")
        except ValueError:
            return f"pw-dump printed no JSON: {dump.stderr[-500:]!r}"
        nodes, links, defaults = [], [], []
        for o in objects:
            info = o.get("info") or {}
            props = info.get("props") or {}
            if o.get("type", "").endswith(":Node") and "Audio" in props.get("media.class", ""):
                nodes.append(f"{o['id']} {props.get('node.name')} ({props.get('media.class')}, {info.get('state')}, "
                             f"target {props.get('target.object', props.get('node.target', '-'))})")
            elif o.get("type", "").endswith(":Link"):
                links.append(f"{info.get('output-node-id')}->{info.get('input-node-id')} {info.get('state')}")
            elif o.get("type", "").endswith(":Metadata"):
                defaults += [f"{m.get('key')}={m.get('value')}" for m in o.get("metadata") or []
                             if str(m.get("key", "")).startswith("default.")]
        return f"nodes {nodes}; links {links}; {defaults}"

    @contextlib.contextmanager
    def frozen(self):
        """Holds the server still (SIGSTOP): clients that ask it anything wait until the block ends."""
        # The process that answers the program: the PipeWire daemon itself (the second that
        # sound-server started, after the bus), or the pulse server, the last one.
        pids = (self.dir / "pids").read_text().split()
        pid = int(pids[1] if self.kind == "pipewire" else pids[-1])
        os.kill(pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(pid, signal.SIGCONT)

    def stop_players(self):
        for player in self.players:
            player.stop()
        self.players.clear()

    def kill(self):
        """Kills the server abruptly, as a crash would."""
        self.alive = False
        run([SOUND_SERVER, "kill", str(self.dir)], timeout=30, check=False)

    def stop(self):
        self.stop_players()
        if self.alive:
            self.alive = False
            run([SOUND_SERVER, "stop", str(self.dir)], timeout=30, check=False)


@dataclass
class Line:
    t: float  # seconds since the launch, on the monotonic clock
    text: str
    json: object  # the parsed object, or None for a plain line


def _parse(text):
    if not text.startswith("{"):
        return None
    try:
        return json.loads(text)
    except json.JSONDecodeError:
        return None


# The line of a start that the watchdog refused.
START_REFUSED = '{"code":"STREAM_FUNCTION_NOT_CALLED"}'
# The codes written where the watchdog lets the start through: in their place, it refuses it.
AT_THE_START = ("RECORDING_STARTED", "AUDIO_FILE_CREATION_FAILED")
# How long a start may take on a loaded machine (see wait_code).
START_TIMEOUT = 10.0


def note_in_log(what):
    """Lists what a test let pass as the machine's doing, not the program's, in $SAR_E2E_RETRY_LOG,
    which CI and scripts/flake-hunt print, so that what happens often still shows."""
    if os.environ.get("SAR_E2E_RETRY_LOG"):
        with open(os.environ["SAR_E2E_RETRY_LOG"], "a") as log:
            log.write(f"{os.environ.get('PYTEST_CURRENT_TEST', '?')}: {what}\n")


def note_start_made_again():
    """A start that the watchdog refused and a test made again."""
    note_in_log("start refused, made again")


def signal_caught(pid, signum):
    """Whether the process has a handler installed for signum (its SigCgt mask)."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return False
    match = re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M)
    return bool(match) and bool(int(match.group(1), 16) & (1 << (signum - 1)))


def signal_pending(pid, signum):
    """Whether signum waits to be received by the process or one of its threads (their ShdPnd and
    SigPnd masks); a process that has ended has none pending."""
    try:
        texts = [Path(f"/proc/{pid}/status").read_text()]
        texts += [t.read_text() for t in Path(f"/proc/{pid}/task").glob("*/status")]
    except OSError:
        return False
    masks = (int(m, 16) for text in texts for m in re.findall(r"^(?:ShdPnd|SigPnd):\s*([0-9a-f]+)$", text, re.M))
    return any(mask & (1 << (signum - 1)) for mask in masks)


class Recorder:
    """The program run as a controlling program runs it: clean environment, stdout read line by line
    with arrival times, signals, bounded waits."""

    def __init__(self, args, pulse_server, workdir, fsize_limit=None, extra_env=None, launcher=(),
                 stdout_socket=False, program=None):
        home = Path(workdir) / "home"
        runtime = Path(workdir) / "run"
        home.mkdir(parents=True, exist_ok=True)
        runtime.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_RUNTIME_DIR": str(runtime), "TZ": TZ,
               "PULSE_SERVER": pulse_server}
        # Sanitizer builds take their options from the environment.
        env.update({k: v for k, v in os.environ.items() if re.match(r"(A|UB|T|L|M)SAN_OPTIONS$", k)})
        env.update(extra_env or {})

        def limit_file_size():
            # SIGXFSZ stays at its default action, which subprocess restores: ending the process
            # at a write beyond the limit.
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_limit, fsize_limit))

        self.args = list(args)
        self.lines = []
        self.stderr = b""
        self.sent = []  # (t, signal)
        self.refused_starts = []  # the output of a start that the watchdog refused, and was made again
        self._cond = threading.Condition()
        self.t0 = time.monotonic()
        # Written to by close_stdout, to take the reader out of its wait.
        self._wake_r, self._wake_w = os.pipe()

        def spawn():
            # Standard output is a pipe, or with stdout_socket one end of a socket pair.
            ours, theirs = socket.socketpair() if stdout_socket else (None, None)
            self.proc = subprocess.Popen([*launcher, str(program or PROGRAM), *self.args], env=env,
                                         stdin=subprocess.DEVNULL,
                                         stdout=theirs.fileno() if theirs else subprocess.PIPE,
                                         stderr=subprocess.PIPE, preexec_fn=limit_file_size if fsize_limit else None)
            if theirs:
                theirs.close()
            self._stdout = ours or self.proc.stdout
            self._eof = False
            self._threads = [threading.Thread(target=self._read_stdout, daemon=True),
                             threading.Thread(target=self._read_stderr, daemon=True)]
            for thread in self._threads:
                thread.start()

        self._spawn = spawn
        spawn()

    def now(self):
        return time.monotonic() - self.t0

    def _read_stdout(self):
        fd = self._stdout.fileno()
        pending = b""
        while True:
            ready, _, _ = select.select([fd, self._wake_r], [], [])
            if self._wake_r in ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            t = self.now()
            *complete, pending = (pending + chunk).split(b"\n")
            self._add_lines(t, complete)
        if pending:
            self._add_lines(self.now(), [pending])
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _add_lines(self, t, raws):
        with self._cond:
            for raw in raws:
                text = raw.decode("utf-8", errors="replace")
                self.lines.append(Line(t, text, _parse(text)))
            self._cond.notify_all()

    def close_stdout(self, shutdown_only=False):
        """Closes the reading end of the program's standard output, as a controlling program that
        dies does; with shutdown_only, a socket is only shut down for reading (the program notices
        at its next write). Returns the moment."""
        os.write(self._wake_w, b"x")
        self._threads[0].join(timeout=5)
        if shutdown_only:
            self._stdout.shutdown(socket.SHUT_RD)
        else:
            self._stdout.close()
        return self.now()

    def _read_stderr(self):
        data = self.proc.stderr.read()
        self.stderr += data

    def wait_code(self, code, timeout=None):
        """Waits for the response with this code and returns its line (5 s, or 10 s for the start and
        for a program's first line). A wait for a line of the start (AT_THE_START) that meets the
        start watchdog's refusal instead makes the program again, once (see _start_again). The
        start line follows the file's creation, which a disk kept busy by other tests' syncs held
        up for more than 5 s (the program's threads were in fdatasync and in uninterruptible
        sleep); the same disk held a launch in the loader, before main, for as long (one thread,
        asleep in mprotect)."""
        with self._cond:
            if timeout is None:
                timeout = START_TIMEOUT if code in AT_THE_START or not self.lines else 5.0
            deadline = Deadline(timeout)
            while True:
                for line in self.lines:
                    if line.json and line.json.get("code") == code:
                        return line
                remaining = deadline.remaining()
                if code in AT_THE_START and self._eof and self._start_again():
                    deadline = Deadline(timeout)
                    continue
                if self._eof or remaining <= 0:
                    ended = "its output ended" if self._eof else "still running"
                    raise AssertionError(f"no {code} within {timeout} s ({ended} {self.now():.2f} s after the "
                                         f"launch); output so far: {self.texts()}; stderr: "
                                         f"{self.stderr[:2000]!r}{self.threads_report()}")
                self._cond.wait(remaining)

    def threads_report(self):
        return threads_report(self.proc)

    def _start_again(self):
        """With self._cond held. The program must see its first audio within half a second of its
        launch, or it refuses the start (STREAM_FUNCTION_NOT_CALLED) and ends, as it should; a
        machine kept busy by other tests can hold it up that long. A controlling program starts it
        again, and so does this harness, once, for a test that has not yet signalled it (a test of
        the refusal waits for that code). Each second start is written to $SAR_E2E_RETRY_LOG, which
        scripts/flake-hunt counts, so that a start that fails often still shows."""
        if self.refused_starts or self.sent or self.texts() != [START_REFUSED]:
            return False
        # The readers take the lock: released until the new process runs (once they have ended,
        # nothing else touches the lines).
        self._cond.release()
        try:
            self.wait_exit()
            self._stdout.close()
            self.proc.stderr.close()
            self.refused_starts.append(self.lines)
            self.lines = []
            note_start_made_again()
            self._spawn()
        finally:
            self._cond.acquire()
        return True

    def wait_caught(self, signum, timeout=30.0):
        """Waits until the program handles signum, so that sending it no longer ends the process.
        Its handlers are set within its first moments, but getting there may mean reading its
        libraries from a disk kept busy by other tests' syncs: a flake hunt saw a killed parec take
        more than 5 s to go, and a program held 10 s in mmap, asleep in the kernel. The bound is for
        a program that never gets there."""
        deadline = Deadline(timeout)
        while not signal_caught(self.proc.pid, signum):
            assert self.proc.poll() is None, f"ended with {self.proc.returncode}: {self.texts()}"
            assert not deadline.passed(), \
                f"signal {signum} not handled after {timeout} s{self.threads_report()}"
            time.sleep(0.002)

    def wait_received(self, signum, timeout=5.0):
        """Waits until the program has taken signum off its pending set, so that a signal sent next
        cannot overtake it."""
        deadline = Deadline(timeout)
        while signal_pending(self.proc.pid, signum):
            assert not deadline.passed(), f"signal {signum} still pending after {timeout} s"
            time.sleep(0.002)

    def wait_text(self, text, timeout=5.0):
        """Waits for a plain line."""
        deadline = Deadline(timeout)
        with self._cond:
            while not any(line.text == text for line in self.lines):
                remaining = deadline.remaining()
                if self._eof or remaining <= 0:
                    raise AssertionError(f"no {text!r} within {timeout} s; output so far: {self.texts()}")
                self._cond.wait(remaining)

    def send(self, signum):
        self.sent.append((self.now(), signum))
        self.proc.send_signal(signum)

    def taken(self, signum, timeout=5.0):
        """Waits until the program has taken signum, sent just before; returns when (at most 2 ms
        late). A loaded machine hands it over tens of milliseconds after it was sent."""
        self.wait_received(signum, timeout)  # an ended process has none pending
        return self.now()

    def stop(self, timeout=10.0):
        """SIGINT, as a controlling program stops a recording; returns the RECORDING_STOPPED line.
        self.stop_taken is when the program took the signal."""
        self.wait_caught(signal.SIGINT)
        self.send(signal.SIGINT)
        self.stop_taken = self.taken(signal.SIGINT)
        line = self.wait_code("RECORDING_STOPPED", timeout)
        assert self.wait_exit(timeout) == 0
        return line

    def wait_exit(self, timeout=10.0):
        """Waits for the end of the process and of its output; returns the exit status. (A process
        that had printed its last line and called _exit took more than 5 s to go on a disk kept busy
        by other tests' syncs.)"""
        deadline = Deadline(timeout)
        while self.proc.poll() is None:
            try:
                self.proc.wait(timeout=max(0.01, deadline.remaining()))
            except subprocess.TimeoutExpired:
                if not deadline.passed():
                    continue  # the machine stood still meanwhile
                if self._wait_teardown(timeout):
                    continue
                report = self.threads_report()
                self.proc.kill()
                self.proc.wait(timeout=5)
                raise AssertionError(f"{self.args} still running {timeout} s later; output: {self.texts()}{report}")
        for thread in self._threads:
            thread.join(timeout=5)
        return self.proc.returncode

    def _wait_teardown(self, timeout):
        """Once every thread of the program is exiting, none of its code runs any more: what is left
        is the kernel's. A loaded machine held such a teardown over 10 s (two programs at once, each
        with its last line printed and its main thread a zombie, exit status 0). Waits for it up to 60
        s more and notes it as the machine's; False when some thread still runs the program's code."""
        if not _all_threads_exiting(self.proc.pid):
            return False
        began = time.monotonic()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            return False
        note_in_log(f"exit held in the kernel's teardown {time.monotonic() - began:.1f} s past the {timeout} s wait")
        return True

    def running(self):
        return self.proc.poll() is None

    def ending(self):
        """Whether the process has ended, or runs none of its code any more (see _wait_teardown)."""
        return not self.running() or _all_threads_exiting(self.proc.pid)

    def printed(self, code):
        """Whether a response with this code has been read."""
        with self._cond:
            return any(line.json and line.json.get("code") == code for line in self.lines)

    def texts(self):
        with self._cond:
            return [line.text for line in self.lines]

    def responses(self):
        with self._cond:
            return [line.json for line in self.lines if line.json is not None]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        for thread in self._threads:
            thread.join(timeout=5)
        for stream in (self._stdout, self.proc.stderr):
            stream.close()
        for fd in (self._wake_r, self._wake_w):
            os.close(fd)


# --- checking the recording ----------------------------------------------------------------------


def probe(path):
    out = run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", str(path)])
    info = json.loads(out.stdout)
    audio = [s for s in info.get("streams", []) if s.get("codec_type") == "audio"]
    assert len(audio) == 1, f"{path}: expected one audio stream, got {info.get('streams')}"
    return info["format"], audio[0]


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


def start_until(launch, ready, refused=None, tries=3):
    """Launches the program (launch() returns its Recorder) and waits, START_TIMEOUT at most, until
    ready(rec) holds or the program ends; returns the Recorder. A launch that ended with the start
    watchdog's refusal (refused(rec); by default, that is its only line) is made again, up to tries
    launches, as a controlling program would: a busy machine can hold a start past the watchdog's
    half second. Recorder.wait_code does the same for a wait for a line of the start."""
    refused = refused or (lambda rec: rec.texts() == [START_REFUSED])
    for attempt in range(1, tries + 1):
        rec = launch()
        deadline = Deadline(START_TIMEOUT)
        while not ready(rec):
            if rec.ending():
                if attempt == tries or rec.wait_exit() != 0 or not refused(rec):
                    return rec
                note_start_made_again()
                break
            assert not deadline.passed(), (f"not ready {START_TIMEOUT} s after launch {attempt}: {rec.texts()}"
                                           f"{rec.threads_report()}")
            time.sleep(0.01)
        else:
            return rec


def start_until_file(launch, path, output=None):
    """Launches the program with launch() (a Recorder whose lines the harness may not read: its
    standard output goes elsewhere) and waits for it to create path; returns that Recorder. A launch
    that ended without the file is the watchdog's refusal on a busy machine, when output() (what the
    program printed, if the test can read it) says so, and is made again, once."""
    printed = []

    def refused(_):
        printed.append(output() if output else None)
        return printed[-1] is None or printed[-1].splitlines() == [START_REFUSED]

    rec = start_until(launch, lambda _: path.exists(), refused, tries=2)
    if not path.exists():
        raise AssertionError(f"no recording: {printed!r}{rec.threads_report()}")
    return rec


def start_paused_before_the_stream(server, launch, tries=3):
    """Launches the program (launch() returns its Recorder) with the server held still, so that
    its capture cannot be set up until it has handled a pause; returns (the Recorder, its
    RECORDING_STARTED line). The watchdog's half second runs meanwhile: when a busy machine handles
    the pause that slowly, the start is refused, as it should be, and it is launched again."""

    def launch_paused():
        with server.frozen():
            rec = launch()
            rec.wait_caught(signal.SIGUSR1)
            rec.send(signal.SIGUSR1)
            rec.wait_received(signal.SIGUSR1)
        return rec

    rec = start_until(launch_paused, lambda rec: rec.printed("RECORDING_STARTED"),
                      lambda rec: rec.texts() == ["Recording paused.", START_REFUSED], tries)
    return rec, rec.wait_code("RECORDING_STARTED")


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
    test's players ran dry (and a window either side of each spell); when that decides, the log of
    $SAR_E2E_RETRY_LOG says so."""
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
    note_in_log(f"silence in the tone let pass: the players ran dry for {starved:.3f} s in {spells} spells")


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
