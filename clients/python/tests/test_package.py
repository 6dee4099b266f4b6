"""The package as a user gets it: a wheel built without an index, installed into a virtual
environment, typed for a type checker, and its example run from there."""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import sar_e2e
from support import PROGRAM

CLIENT = Path(__file__).resolve().parents[1]
# mypy 1.0 (Debian 12's) reads the package's Unpack[RecordOptions] only with this; later ones always.
MYPY = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
        "--enable-incomplete-feature=Unpack"]


def run(cmd, **options):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **options)


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment with the wheel installed: (its python, the wheel)."""
    scratch = tmp_path_factory.mktemp("package")
    # A copy: building writes build/ and *.egg-info beside the sources.
    source = shutil.copytree(CLIENT, scratch / "source", ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", "tests"))
    built = run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                 "-w", str(scratch / "wheels"), str(source)])
    assert built.returncode == 0, built.stdout + built.stderr
    [wheel] = (scratch / "wheels").glob("*.whl")
    # The system's site packages for pip and mypy; the package itself is only in the wheel.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", scratch / "venv"],
                   check=True, timeout=60)
    python = scratch / "venv" / "bin" / "python"
    installed = run([python, "-m", "pip", "install", "--no-deps", "--no-index", str(wheel)])
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return python, wheel


def test_the_wheel_holds_the_typed_package_and_nothing_else_it_needs(venv):
    python, wheel = venv
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = archive.read(next(name for name in names if name.endswith(".dist-info/METADATA"))).decode()
    assert {"system_audio_recorder/__init__.py", "system_audio_recorder/py.typed"} <= set(names)
    assert "Requires-Python: >=3.11" in metadata and "Requires-Dist" not in metadata
    located = run([python, "-c", "import system_audio_recorder as s; print(s.__file__)"], cwd="/")
    assert "/venv/lib/" in located.stdout, located


USES = '''
import asyncio
from system_audio_recorder import AsyncRecorder, Output, Recorder, list_outputs

async def levels(directory: str) -> list[str]:
    async with AsyncRecorder(directory, levels=True, silence_after=5) as rec:
        return [event["code"] async for event in rec.events()]

outputs: list[Output] = list_outputs()
with Recorder("/tmp", output=outputs[0].name, applications=["zoom"]) as rec:
    rec.pause()
Recorder("/tmp", levels="yes")
'''


def test_a_type_checker_reads_the_installed_package(venv, tmp_path):
    python, _ = venv
    (tmp_path / "uses.py").write_text(USES)
    checked = run([*MYPY, "--python-executable", str(python), str(tmp_path / "uses.py"), str(CLIENT / "example.py")],
                  cwd=tmp_path)
    # The one wrong call, and no complaint about the package's types or their absence.
    errors = [text for text in checked.stdout.splitlines() if ": error:" in text]
    assert len(errors) == 1 and errors[0].startswith("uses.py:12: ") and '"levels"' in errors[0], checked
    own = run([*MYPY, str(CLIENT / "src")])
    assert own.returncode == 0, own.stdout + own.stderr


def run_example(python, directory, path):
    return run([python, str(CLIENT / "example.py"), str(directory)], env={**os.environ, "PATH": path}, cwd="/")


def test_the_installed_example_records_five_seconds_of_a_tone(venv, outdir):
    python, _ = venv
    path = f"{os.path.dirname(PROGRAM)}:/usr/bin:/bin"
    done = run_example(python, outdir, path)
    if done.stdout == "" and done.stderr == "recording failed: STREAM_FUNCTION_NOT_CALLED\n":
        sar_e2e.note_start_made_again()
        done = run_example(python, outdir, path)
    file = outdir / "example.m4a"
    match = re.fullmatch(rf"recording into {re.escape(str(file))}\n{re.escape(str(file))}: (\d+\.\d\d) s\n",
                         done.stdout)
    assert done.returncode == 0 and done.stderr == "" and match, done
    assert abs(float(match[1]) - 5) < 0.3, match[1]
    assert abs(sar_e2e.check_format(file) - float(match[1])) < 0.01
    labels = sar_e2e.classify(sar_e2e.decode(file), [440.0])
    assert labels.count(440.0) >= 0.9 * len(labels), sar_e2e.runs(labels)


def test_the_example_says_in_one_line_that_the_program_is_missing(venv, outdir, tmp_path):
    python, _ = venv
    only_paplay = tmp_path / "bin"
    only_paplay.mkdir()
    (only_paplay / "paplay").symlink_to(shutil.which("paplay"))
    done = run_example(python, outdir, str(only_paplay))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "system-audio-recorder: not on PATH: install the program, or name it with program=\n"
