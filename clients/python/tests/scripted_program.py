#!/usr/bin/python3
"""A stand-in for the program, for the codes that a real one gives only in rare faults. It ignores
its arguments and follows $SAR_SCRIPT, a JSON list of steps: a dict is printed as a JSON line, a
string as a plain line, except "<SIGNAME" (wait for that signal) and "!kill" (die by SIGKILL)."""

import json
import os
import signal

signal.alarm(30)  # never outlives a test that forgot it
WAITED = {signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2}
signal.pthread_sigmask(signal.SIG_BLOCK, WAITED)
for step in json.loads(os.environ["SAR_SCRIPT"]):
    if isinstance(step, dict):
        print(json.dumps(step, separators=(",", ":")), flush=True)
    elif step.startswith("<"):
        while signal.sigwait(WAITED) != signal.Signals["SIG" + step[1:]]:
            pass
    elif step == "!kill":
        os.kill(os.getpid(), signal.SIGKILL)
    else:
        print(step, flush=True)
