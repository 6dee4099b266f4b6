"""What the harness lets pass as the machine's doing, not the program's, and the record of it.

A busy machine does four things the tests do not blame on the program, and each is recorded here
when it decides something:
- it holds a start past the watchdog's half second: the program refuses it
  (STREAM_FUNCTION_NOT_CALLED) and the harness starts it again, at most once in a test;
- it starves a tone player: a recording's silence passes for as long as the player ran dry;
- it stands still as a whole: a wait counts only the time in which the machine ran, and a wait
  that went on past its bound for that is recorded;
- it holds an ended program in the kernel's teardown: its exit is waited for longer.
conftest.py prints a failed test's records in its report and all of a run's in a section at its
end, and fails a run that started the program again more than MAX_RESTARTS times, however its
tests went. With $SAR_E2E_FORGIVEN_LOG each record is also appended there as a line, for
scripts/test and scripts/flake-hunt, which run many pytest processes.

SAR_E2E_FORCE_RESTART=N has the first launch with --record in each of the first N tests that
make one refuse its start: a stand-in prints the program's refusal and ends, as the program does.
It shows a restart reported, or, with N > MAX_RESTARTS, the run failed. Choose tests whose start
can be made again (they wait for the start line, or start through start_until or
start_until_file), not those that signal the program before its start, which a stand-in ignores:
    SAR_E2E_FORCE_RESTART=1 SAR_E2E_SERVER=pulse python3 -m pytest tests/e2e/test_recording.py -k file_name_rule
"""

import os
import threading
import time
from dataclasses import dataclass

RESTART = "start made again"
SILENCE = "silence let pass"
STALL = "wait extended"
HELD_EXIT = "held exit waited for"

# Starts made again in one pytest run beyond which the run fails: a machine that holds starts this
# often would hide a start that the program itself makes too slowly.
MAX_RESTARTS = 2


@dataclass(frozen=True)
class Forgiven:
    test: str
    what: str
    detail: str
    into_test: float  # seconds since the test began
    clock: str  # the wall clock's time of day, to find the moment in the servers' logs

    def line(self):
        return f"{self.test}: {self.what}, {self.into_test:.2f} s into the test ({self.clock}): {self.detail}"


class _Record:
    def __init__(self):
        self.lock = threading.Lock()
        self.events = []
        self.test = None  # node id of the test that runs, or None outside one
        self.began = time.monotonic()
        self.restarted = {}  # node id: its one start made again
        self.forced = set()  # tests whose first launch refused its start (SAR_E2E_FORCE_RESTART)


_RECORD = _Record()


def begin_test(nodeid):
    with _RECORD.lock:
        _RECORD.test, _RECORD.began = nodeid, time.monotonic()


def end_test():
    with _RECORD.lock:
        _RECORD.test = None


def record(what, detail):
    """Records a thing let pass, in the test that runs; returns the record."""
    with _RECORD.lock:
        now = time.time()
        event = Forgiven(_RECORD.test or "(outside a test)", what, detail, time.monotonic() - _RECORD.began,
                         time.strftime("%H:%M:%S", time.localtime(now)) + f".{int(now % 1 * 1000):03d}")
        _RECORD.events.append(event)
        if what == RESTART and _RECORD.test:
            _RECORD.restarted[_RECORD.test] = event
    if path := os.environ.get("SAR_E2E_FORGIVEN_LOG"):
        with open(path, "a") as log:
            log.write(event.line() + "\n")
    return event


def restart_allowed():
    """Whether the test that runs may start the program again: once. (Outside a test, as a
    benchmark runs, each launch may be made again once.)"""
    with _RECORD.lock:
        return _RECORD.test is None or _RECORD.test not in _RECORD.restarted


def refused_again(texts, ended_at):
    """The failure of a start refused when the test has made its one start again already."""
    with _RECORD.lock:
        first = _RECORD.restarted.get(_RECORD.test)
    made = (f"its one came {first.into_test:.2f} s into the test ({first.clock}): {first.detail}" if first
            else "this was the launch made again")
    return AssertionError(f"the start was refused again ({ended_at:.2f} s after the launch, which printed {texts}); "
                          f"a test may start the program again once, and {made}")


def events(test=None):
    """This process's records: of one test, or all."""
    with _RECORD.lock:
        return [event for event in _RECORD.events if test is None or event.test == test]


def restarts():
    return sum(1 for event in events() if event.what == RESTART)


def over_limit():
    """Why the run fails for its starts made again, or None."""
    made = [event for event in events() if event.what == RESTART]
    if len(made) <= MAX_RESTARTS:
        return None
    files = ", ".join(sorted({event.test.split("::")[0] for event in made}))
    return (f"FAILED the run ({files}): {len(made)} starts made again, more than the {MAX_RESTARTS} a run may make "
            f"(each listed above): a machine this busy would hide a start that fails by itself")


def force_refusal(args):
    """Whether this launch is to refuse its start (see SAR_E2E_FORCE_RESTART above)."""
    wanted = os.environ.get("SAR_E2E_FORCE_RESTART", "")
    if not wanted.isdigit() or "--record" not in args:
        return False
    with _RECORD.lock:
        test = _RECORD.test
        if test is None or test in _RECORD.forced or len(_RECORD.forced) >= int(wanted):
            return False
        _RECORD.forced.add(test)
        return True
