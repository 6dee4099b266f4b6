import faulthandler
import os
import shutil
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
# The package from its source, and the end-to-end tests' helpers (private servers, file checks).
sys.path[:0] = [str(HERE.parent / "src"), str(REPO / "tests" / "e2e")]

import sar_e2e  # noqa: E402


def pytest_configure(config):
    if not os.access(sar_e2e.PROGRAM, os.X_OK):
        raise pytest.UsageError(f"no program at {sar_e2e.PROGRAM} (set SAR_PROGRAM)")


@pytest.fixture(autouse=True)
def _no_hang():
    """A request that is never answered fails the run within a minute, with every thread's stack,
    rather than at ctest's timeout."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def server():
    """A private PulseAudio with one output, for the whole run."""
    server = sar_e2e.SoundServer("pulse", sar_e2e.short_tempdir("sar-py-"))
    yield server
    server.stop()
    shutil.rmtree(server.dir, ignore_errors=True)


@pytest.fixture(autouse=True)
def _recorded_server(server, monkeypatch):
    """The programs that the client starts inherit this environment: they record the private server."""
    monkeypatch.setenv("PULSE_SERVER", server.pulse_server)
    yield
    server.stop_players()


@pytest.fixture
def outdir(tmp_path):
    path = tmp_path / "out"
    path.mkdir()
    return path
