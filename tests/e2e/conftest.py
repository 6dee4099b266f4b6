import os
import shutil

import pytest

import e2e_forgiven as forgiven
import sar_e2e
from sar_e2e import Player, Recorder, SoundServer

# PipeWire twice: through its own interface, and through its pulse server (the pulse backend forced).
KINDS = ["pulse", "pipewire", "pipewire-pulse"]
# SAR_E2E_SERVER=pulse|pipewire|pipewire-pulse keeps the cases of one server kind, so that ctest runs each file once
# per kind, in parallel. Cases that need no particular server (the pulse fixture, or no server at all)
# go with pulse.
SELECTED_KIND = os.environ.get("SAR_E2E_SERVER")
# SAR_E2E_SHARD=k/n keeps every n-th of the cases left, from the k-th on, so that ctest can run a
# long file in n entries side by side.
SHARD = os.environ.get("SAR_E2E_SHARD")


def pytest_configure(config):
    for tool in ("sox", "paplay", "pactl", "ffprobe", "ffmpeg"):
        if not shutil.which(tool):
            raise pytest.UsageError(f"{tool} is missing (scripts/install-deps installs it)")
    if not os.access(sar_e2e.PROGRAM, os.X_OK):
        raise pytest.UsageError(f"no program at {sar_e2e.PROGRAM} (set SAR_PROGRAM)")
    if not os.access(sar_e2e.SOUND_SERVER, os.X_OK):
        raise pytest.UsageError(f"no sound-server script at {sar_e2e.SOUND_SERVER}")


def case_kind(item):
    params = item.callspec.params.values() if hasattr(item, "callspec") else ()
    kinds = {value for value in params if isinstance(value, str) and value in KINDS}
    assert len(kinds) <= 1, f"{item.nodeid} names more than one server kind"
    return kinds.pop() if kinds else "pulse"


def pytest_collection_modifyitems(config, items):
    keep = items
    if SELECTED_KIND:
        if SELECTED_KIND not in KINDS:
            raise pytest.UsageError(f"SAR_E2E_SERVER={SELECTED_KIND}: expected one of {KINDS}")
        keep = [item for item in keep if case_kind(item) == SELECTED_KIND]
    if SHARD:
        part, _, parts = SHARD.partition("/")
        if not (part.isdigit() and parts.isdigit() and 1 <= int(part) <= int(parts)):
            raise pytest.UsageError(f"SAR_E2E_SHARD={SHARD}: expected k/n with 1 <= k <= n")
        keep = keep[int(part) - 1::int(parts)]
    if len(keep) < len(items):
        config.hook.pytest_deselected(items=[item for item in items if item not in keep])
        items[:] = keep


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    """What the harness forgives is recorded against the test that runs (see e2e_forgiven)."""
    forgiven.begin_test(item.nodeid)
    yield
    forgiven.end_test()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item):
    """A failed test's report lists what the harness forgave it so far."""
    report = (yield).get_result()
    if report.failed and (events := forgiven.events(item.nodeid)):
        report.sections.append(("forgiven by the harness in this test", "\n".join(e.line() for e in events)))


def pytest_terminal_summary(terminalreporter):
    """Everything the harness forgave in the run, one line each, whether its tests passed or not."""
    events = forgiven.events()
    if not events:
        return
    restarts = forgiven.restarts()
    terminalreporter.section(f"forgiven by the harness: {len(events)} event{'s' * (len(events) != 1)}, {restarts} "
                             f"start{'s' * (restarts != 1)} made again (at most {forgiven.MAX_RESTARTS} a run)")
    for event in events:
        terminalreporter.line(event.line())
    if failure := forgiven.over_limit():
        terminalreporter.line(failure, red=True, bold=True)


def pytest_sessionfinish(session):
    """More starts made again than a run may make fail it, however its tests went."""
    if forgiven.over_limit() and session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(autouse=True)
def _players_starved_anew():
    """Each test judges silence by its own players' spells of running dry (see assert_tone)."""
    Player.forget_spells()


class ServerFactory:
    def __init__(self):
        self.servers = []

    def __call__(self, kind, outputs=1):
        server = SoundServer(kind, sar_e2e.short_tempdir(f"sar-{kind}-"), outputs)
        self.servers.append(server)
        return server

    def close(self):
        for server in self.servers:
            server.stop()
            shutil.rmtree(server.dir, ignore_errors=True)


@pytest.fixture(scope="module", params=KINDS)
def _module_server(request):
    factory = ServerFactory()
    yield factory(request.param)
    factory.close()


@pytest.fixture
def server(_module_server):
    """A private server with one output, shared by a module's tests, for each kind."""
    yield _module_server
    _module_server.stop_players()


@pytest.fixture(scope="module")
def _module_pulse():
    factory = ServerFactory()
    yield factory("pulse")
    factory.close()


@pytest.fixture
def pulse(_module_pulse):
    """A private PulseAudio with one output, for cases that do not depend on the server."""
    yield _module_pulse
    _module_pulse.stop_players()


@pytest.fixture
def make_server():
    """Private servers of a given kind and number of outputs, for this test alone."""
    factory = ServerFactory()
    yield factory
    factory.close()


@pytest.fixture
def outdir(tmp_path):
    path = tmp_path / "out"
    path.mkdir()
    return path


@pytest.fixture
def recorder(tmp_path):
    """Starts the program; at the end of the test none may still run and none may have written to
    standard error."""
    started = []

    def start(args, server=None, pulse_server=None, extra_env=None, **options):
        target = pulse_server or server.pulse_server
        workdir = tmp_path / f"run{len(started)}"
        env = {**(server.recorder_env() if server else {}), **(extra_env or {})}
        rec = Recorder(args, target, workdir, extra_env=env, **options)
        started.append(rec)
        if server:
            server.programs.append(rec)
        return rec

    yield start
    leftovers = [rec.args for rec in started if rec.running()]
    for rec in started:
        rec.close()
    assert not leftovers, f"still running at the end of the test: {leftovers}"
    for rec in started:
        report = rec.stderr[:4000].decode(errors="replace")
        assert rec.stderr == b"", f"{rec.args} wrote to standard error:\n{report}"

