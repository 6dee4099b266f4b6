"""Private sound servers (through tests/support/sound-server), the players into them, and reports
of their graphs for a wait on them that ran out."""

import contextlib
import ctypes
import json
import os
import select
import signal
import subprocess
import threading
import time
from pathlib import Path

import numpy as np

from e2e_files import REPO
from e2e_machine import Deadline
from e2e_process import run

SOUND_SERVER = os.environ.get("SAR_SOUND_SERVER", str(REPO / "tests" / "support" / "sound-server"))
TONE_PLAYER = os.environ.get("SAR_TONE_PLAYER", str(REPO / "build" / "tests" / "tone_player"))

# A player's buffer, as a low-latency player keeps it. The output then renders in pieces this
# short, which sets how soon a capture that connects gets its first audio; a player that keeps
# hundreds of milliseconds makes an idle PulseAudio output render in blocks that long.
PLAYER_LATENCY_MS = 20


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


