"""The recording's keyword options and the command-line options they become: one table."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TypedDict

PROGRAM = "system-audio-recorder"

# How a value becomes arguments.
_SWITCH = "switch"  # True: the option alone; False: nothing
_TEXT = "text"  # a string: the option and the string
_NUMBER = "number"  # an int or a float: the option and the number
_NAMES = "names"  # a list of strings: the option once per string

# keyword: (command-line option, kind). None for any keyword leaves its option out.
OPTIONS: dict[str, tuple[str, str]] = {
    "levels": ("--levels", _SWITCH),
    "silence_after": ("--silence-after", _NUMBER),
    "output": ("--output", _TEXT),
    "applications": ("--application", _NAMES),
    "exclude_applications": ("--exclude-application", _NAMES),
    "microphone": ("--microphone", _TEXT),
}


class RecordOptions(TypedDict, total=False):
    """The keyword options of a recording (for type checkers; OPTIONS says what each becomes)."""

    levels: bool | None
    silence_after: float | None
    output: str | None
    applications: Sequence[str] | None
    exclude_applications: Sequence[str] | None
    microphone: str | None


def option_arguments(options: Mapping[str, object]) -> list[str]:
    """The command-line options for keyword options; TypeError for a keyword or a value that none
    takes. Values are the program's to judge (it answers INVALID_ARGUMENTS)."""
    args: list[str] = []
    for keyword, value in options.items():
        if keyword not in OPTIONS:
            raise TypeError(f"unknown option {keyword!r}; the options are {', '.join(OPTIONS)}")
        if value is None:
            continue
        flag, kind = OPTIONS[keyword]
        if kind == _SWITCH and isinstance(value, bool):
            args += [flag] if value else []
        elif kind == _TEXT and isinstance(value, str):
            args += [flag, value]
        elif kind == _NUMBER and isinstance(value, (int, float)) and not isinstance(value, bool):
            args += [flag, str(value)]
        elif (kind == _NAMES and isinstance(value, Sequence) and not isinstance(value, (str, bytes))
              and all(isinstance(name, str) for name in value)):
            for name in value:
                args += [flag, name]
        else:
            wanted = {_SWITCH: "True or False", _TEXT: "a string", _NUMBER: "a number",
                      _NAMES: "a list of strings"}[kind]
            raise TypeError(f"{keyword} takes {wanted}, not {value!r}")
    return args


def program_path(program: str | os.PathLike[str] | None) -> str | os.PathLike[str]:
    if program is not None and not isinstance(program, (str, os.PathLike)):
        raise TypeError(f"program must be a path, not {program!r}")
    return PROGRAM if program is None else program


def record_arguments(directory: str | os.PathLike[str], filename: str | None,
                     options: Mapping[str, object]) -> list[str]:
    """The arguments of a recording; refuses an empty directory, which the program would take for
    the root directory ("" + "/" + name)."""
    if not isinstance(directory, (str, os.PathLike)):
        raise TypeError(f"directory must be a path, not {directory!r}")
    path = os.fspath(directory)
    if not isinstance(path, str):
        raise TypeError(f"directory must be a str path, not {path!r}")
    if not path:
        raise ValueError("directory must not be empty: name the directory to record into")
    if filename is not None and not isinstance(filename, str):
        raise TypeError(f"filename must be a string, not {filename!r}")
    args = ["--record", path]
    if filename is not None:
        args += ["--filename", filename]
    return args + option_arguments(options)
