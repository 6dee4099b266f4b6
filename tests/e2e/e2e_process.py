"""The program run as a controlling program runs it: its launch and a start made again, its lines,
its signals, and bounded waits for each."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import e2e_forgiven as forgiven
from e2e_files import REPO
from e2e_machine import Deadline, all_threads_exiting, threads_report

PROGRAM = os.environ.get("SAR_PROGRAM", str(REPO / "build" / "system-audio-recorder"))

# Not UTC and not a whole-hour offset, so a name in UTC or a mangled offset shows.
TZ = "Asia/Kolkata"
# How long before this process reads a line a loaded machine may have had the program write it.
LINE_LATENCY = 0.1
# The longest the program itself waits at a start: for the server and the session manager's link
# of its stream (its default server timeout), then the watchdog's half second.
PROGRAM_START_WAIT = 5.0 + 0.5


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
            command = [str(program or PROGRAM), *self.args]
            if forgiven.force_refusal(self.args):
                # Its line is lost where the program's would be (a closed standard output).
                command = ["/bin/sh", "-c", 'printf "%s\\n" "$1" 2>/dev/null; exit 0', "sar-refused-start",
                           START_REFUSED]
            self.proc = subprocess.Popen([*launcher, *command], env=env,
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
        start watchdog's refusal instead starts the program again, once in a test (see
        _start_again), and fails the test at a second refusal. The start line follows the file's
        creation, which a disk kept busy by other tests' syncs held up for more than 5 s (the
        program's threads were in fdatasync and in uninterruptible sleep); the same disk held a
        launch in the loader, before main, for as long (one thread, asleep in mprotect)."""
        with self._cond:
            if timeout is None:
                timeout = START_TIMEOUT if code in AT_THE_START or not self.lines else 5.0
            deadline = Deadline(timeout)
            while True:
                for line in self.lines:
                    if line.json and line.json.get("code") == code:
                        return line
                remaining = deadline.remaining()
                if code in AT_THE_START and self._eof and self._refused():
                    if not self._start_again(code):
                        raise forgiven.refused_again(self.texts(), self.lines[-1].t)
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

    def _refused(self):
        """Whether the output is the start watchdog's refusal alone, to a program not yet signalled
        (a test of the refusal waits for that code)."""
        return not self.sent and self.texts() == [START_REFUSED]

    def _start_again(self, code):
        """With self._cond held, for a refused start (see _refused); False when it may not be made
        again. The program must see its first audio within half a second of its launch, or it
        refuses the start and ends, as it should; a machine kept busy by other tests can hold it up
        that long. A controlling program starts it again, and so does this harness, once in a test,
        recorded as forgiven (see e2e_forgiven)."""
        if self.refused_starts or not forgiven.restart_allowed():
            return False
        ended_at = self.lines[-1].t
        # The readers take the lock: released until the new process runs (once they have ended,
        # nothing else touches the lines).
        self._cond.release()
        try:
            self.wait_exit()
            self._stdout.close()
            self.proc.stderr.close()
            self.refused_starts.append(self.lines)
            self.lines = []
            forgiven.record(forgiven.RESTART, f"the program refused its start ({START_REFUSED}) {ended_at:.2f} s "
                                              f"after its launch, in a wait for {code}; launched again")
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
        s more and records it as forgiven; False when some thread still runs the program's code."""
        if not all_threads_exiting(self.proc.pid):
            return False
        began = time.monotonic()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            return False
        forgiven.record(forgiven.HELD_EXIT, f"{self.args} ended {time.monotonic() - began:.1f} s past a {timeout:g} s "
                                            f"wait for its exit, its every thread in the kernel's teardown")
        return True

    def running(self):
        return self.proc.poll() is None

    def ending(self):
        """Whether the process has ended, or runs none of its code any more (see _wait_teardown)."""
        return not self.running() or all_threads_exiting(self.proc.pid)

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


def start_until(launch, ready, refused=None):
    """Launches the program (launch() returns its Recorder) and waits, START_TIMEOUT at most, until
    ready(rec) holds or the program ends; returns the Recorder. A launch that ended with the start
    watchdog's refusal (refused(rec); by default, that is its only line) is made again, once in a
    test, as a controlling program would: a busy machine can hold a start past the watchdog's half
    second. Recorder.wait_code does the same for a wait for a line of the start."""
    refused = refused or (lambda rec: rec.texts() == [START_REFUSED])
    for attempt in (1, 2):
        rec = launch()
        deadline = Deadline(START_TIMEOUT)
        while not ready(rec):
            if rec.ending():
                ended_at = rec.now()
                if rec.wait_exit() != 0 or not refused(rec):
                    return rec
                if attempt == 2 or not forgiven.restart_allowed():
                    raise forgiven.refused_again(rec.texts(), ended_at)
                printed = f"printed {rec.texts()}" if rec.texts() else "its output read elsewhere"
                forgiven.record(forgiven.RESTART, f"the program ended {ended_at:.2f} s after its launch, its start "
                                                  f"refused ({printed}); launched again")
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
    program printed, if the test can read it) says so, and is made again, once in a test."""
    printed = []

    def refused(_):
        printed.append(output() if output else None)
        return printed[-1] is None or printed[-1].splitlines() == [START_REFUSED]

    try:
        rec = start_until(launch, lambda _: path.exists(), refused)
    except AssertionError as again:
        raise AssertionError(f"no recording: {printed!r}; {again}") from None
    if not path.exists():
        raise AssertionError(f"no recording: {printed!r}{rec.threads_report()}")
    return rec


def start_paused_before_the_stream(server, launch):
    """Launches the program (launch() returns its Recorder) with the server held still, so that
    its capture cannot be set up until it has handled a pause; returns (the Recorder, its
    RECORDING_STARTED line). The watchdog's half second runs meanwhile: when a busy machine handles
    the pause that slowly, the start is refused, as it should be, and it is launched again, once in a
    test."""

    def launch_paused():
        with server.frozen():
            rec = launch()
            rec.wait_caught(signal.SIGUSR1)
            rec.send(signal.SIGUSR1)
            rec.wait_received(signal.SIGUSR1)
        return rec

    rec = start_until(launch_paused, lambda rec: rec.printed("RECORDING_STARTED"),
                      lambda rec: rec.texts() == ["Recording paused.", START_REFUSED])
    return rec, rec.wait_code("RECORDING_STARTED")

