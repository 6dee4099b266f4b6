"""Helpers for driving the real recorder against private sound servers, under one name for the
tests and the benchmarks (`from sar_e2e import ...`). They live in modules by what they do:
e2e_process (the program's launch, lines, signals and waits), e2e_servers (private sound servers
and their players), e2e_audio (tones, decoding and what a recording holds), e2e_files (temporary
files and the recordings' layout), e2e_machine (the machine's stalls, bounded waits, thread
reports) and e2e_forgiven (what the harness lets pass as the machine's, and the record of it).

Everything there has a timeout: a misbehaving program or server must fail a test, never hang it.
"""

import sys
import types

import e2e_audio
import e2e_files
import e2e_forgiven
import e2e_machine
import e2e_process
import e2e_servers
from e2e_audio import (RATE, TONE_A, TONE_B, TONE_C, assert_tone, check_format, classify, component, decode, envelope,
                       probe, runs, seams, splices, tone_file, tone_segments, windows)
from e2e_files import REPO, check_plain_layout, short_tempdir, top_level_boxes, wait_audio
from e2e_machine import Deadline, threads_report
from e2e_process import (AT_THE_START, LINE_LATENCY, PROGRAM, PROGRAM_START_WAIT, START_REFUSED, START_TIMEOUT, TZ,
                         Line, Recorder, run, signal_caught, signal_pending, start_paused_before_the_stream,
                         start_until, start_until_file)
from e2e_servers import PLAYER_LATENCY_MS, SOUND_SERVER, TONE_PLAYER, Player, SoundServer

__all__ = ["RATE", "TONE_A", "TONE_B", "TONE_C", "assert_tone", "check_format", "classify", "component", "decode",
           "envelope", "probe", "runs", "seams", "splices", "tone_file", "tone_segments", "windows", "REPO",
           "check_plain_layout", "short_tempdir", "top_level_boxes", "wait_audio", "Deadline", "threads_report",
           "AT_THE_START", "LINE_LATENCY", "PROGRAM", "PROGRAM_START_WAIT", "START_REFUSED", "START_TIMEOUT", "TZ",
           "Line", "Recorder", "run", "signal_caught", "signal_pending", "start_paused_before_the_stream",
           "start_until", "start_until_file", "PLAYER_LATENCY_MS", "SOUND_SERVER", "TONE_PLAYER", "Player",
           "SoundServer"]

_MODULES = (e2e_audio, e2e_files, e2e_forgiven, e2e_machine, e2e_process, e2e_servers)


class _Facade(types.ModuleType):
    """A setting assigned here (`sar_e2e.PROGRAM = ...`, as the benchmarks choose the program) is
    assigned in the module that reads it too."""

    def __setattr__(self, name, value):
        for module in _MODULES:
            if name in vars(module):
                setattr(module, name, value)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Facade
