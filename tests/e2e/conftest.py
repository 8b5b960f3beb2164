"""What every end-to-end module shares: the programs under test, root, and
network namespaces that are removed again whatever happens.

CTest passes the built programs by option; run by hand, they are taken from
the build tree given by --build (default: build). One case runs by name:

    sudo /usr/bin/python3 -m pytest -p no:cacheprovider tests/e2e/test_nodev.py -k 'zero and nobody'
"""

import contextlib
import os
import signal
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
sys.path.insert(0, HERE)

import netns  # noqa: E402

# Where each program lies in a build tree, by option.
PROGRAMS = {
    "burstloop": "app/burstloop",
    "burstloop-zero": "app/burstloop-zero",
    "boardsim": "sim/burstloop-boardsim",
    "nicstamp": "tests/libnicstamp.so",
}
SKIPPED = 77  # what CTest is told a test that could not run exits with


def pytest_addoption(parser):
    group = parser.getgroup("burstloop")
    group.addoption("--build", default="build", help="the build tree the programs are taken from")
    for name in PROGRAMS:
        group.addoption(f"--{name}", help=f"the {name} to test (default: from --build)")


def program(config, name):
    given = config.getoption(name.replace("-", "_"))
    return os.path.abspath(given or os.path.join(config.getoption("build"), PROGRAMS[name]))


@pytest.fixture(scope="session")
def programs(request):
    """The two programs by the name of their data bits' source."""
    return {"random": program(request.config, "burstloop"), "zero": program(request.config, "burstloop-zero")}


@pytest.fixture(scope="session")
def boardsim(request):
    return program(request.config, "boardsim")


@pytest.fixture(scope="session")
def nicstamp(request):
    return program(request.config, "nicstamp")


# While fixtures are set up or torn down, the stops that came meanwhile: a
# stop raised in one fixture's clean-up makes pytest skip the clean-ups of
# the others (a link_pair's namespaces would be left behind).
_held = None


def _interrupt(signum, frame):
    if _held is not None and not _held:
        _held.append(signum)
        return
    raise KeyboardInterrupt  # a second stop while held, for a clean-up that hangs


@contextlib.contextmanager
def _stops_held():
    global _held
    _held = []
    try:
        yield
    finally:
        came, _held = _held, None
    if came:
        raise KeyboardInterrupt


def pytest_configure(config):
    """A stop ends the whole session, after the case's clean-ups, as Ctrl-C
    does in pytest; SIGTERM (a CTest time limit, a kill) does the same."""
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    with _stops_held():
        yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    with _stops_held():
        yield


def pytest_collection_modifyitems(config, items):
    """Network namespaces need root: without it every case is skipped."""
    if os.geteuid() != 0:
        skip = pytest.mark.skip(reason="network namespaces need root")
        for item in items:
            item.add_marker(skip)


def pytest_sessionfinish(session, exitstatus):
    """A run that skipped everything and ran nothing tells CTest so."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    ran = sum(len(reporter.stats.get(k, [])) for k in ("passed", "failed", "error"))
    if not ran and reporter.stats.get("skipped"):
        session.exitstatus = SKIPPED


@pytest.fixture
def link_pair():
    """(host, board): two namespaces of this run's own, the host's eth0 a veth
    to the board's board0, IPv6 off on both; removed after the case."""
    with netns.link_pair() as pair:
        yield pair


@pytest.fixture
def namespace():
    """One namespace of this run's own with no interface but lo."""
    with netns.namespaces(netns.unique("h")) as (ns,):
        yield ns


@pytest.fixture
def scratch():
    """A directory of the case's own for captures and logs, removed after
    the case whatever happens (pytest's tmp_path keeps its last runs)."""
    with tempfile.TemporaryDirectory(prefix="burstloop-e2e-") as path:
        yield path
