"""A stop (Ctrl-C, SIGTERM) at any step of the harness's making or removing
of namespaces leaves no namespace and no lock behind. Each stop is made to
come at its step by the step itself, so that no case waits for a time."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

import netns

HERE = os.path.dirname(os.path.abspath(__file__))


def left(*names):
    """What of each name is still there: its namespace, its lock."""
    found = []
    for name in names:
        if netns.exists(name):
            found.append(f"namespace {name}")
        if os.path.exists(os.path.join(netns.LOCKS, name)):
            found.append(f"lock {name}")
    return found


@pytest.fixture
def leftovers():
    """names.extend(...): whatever of them a failed case left is removed."""
    names = []
    yield names
    for name in names:
        if netns.exists(name):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        netns._unlink_lock(name)


@pytest.fixture
def stop_at(monkeypatch):
    """stop_at(verb, nth, how): the nth `ip netns verb` of the harness is
    followed by a stop, once ip has done its work."""

    def arrange(verb, nth, how):
        real, seen = netns._ip, []

        def ip(*args, check=True):
            done = real(*args, check=check)
            if args[:2] == ("netns", verb):
                seen.append(args)
                if len(seen) == nth:
                    how()
            return done

        monkeypatch.setattr(netns, "_ip", ip)

    return arrange


def interrupt():
    raise KeyboardInterrupt  # as the signal's handler raises it, ip's work done


def signal_self():
    os.kill(os.getpid(), signal.SIGINT)


def test_stop_as_a_namespace_is_made(stop_at, leftovers):
    names = netns.unique("p"), netns.unique("q")
    leftovers.extend(names)
    stop_at("add", 2, interrupt)
    with pytest.raises(KeyboardInterrupt):
        with netns.namespaces(*names):
            pass
    assert not left(*names), f"a stop just after ip made the second namespace left {left(*names)}"


def test_stop_while_the_namespaces_are_removed(stop_at, leftovers):
    names = netns.unique("p"), netns.unique("q")
    leftovers.extend(names)
    stop_at("del", 1, signal_self)
    with pytest.raises(KeyboardInterrupt):
        with netns.namespaces(*names):
            pass
    assert not left(*names), f"a stop after the first removal left {left(*names)}"


def test_sweep_removes_a_lock_left_alone(leftovers):
    """A run stopped between taking a lock and making its namespace leaves
    the lock file: the next sweep removes it once nobody holds it."""
    alone = netns.unique("r")
    leftovers.append(alone)
    os.makedirs(netns.LOCKS, exist_ok=True)
    open(os.path.join(netns.LOCKS, alone), "a").close()
    with netns.namespaces(netns.unique("p")):
        pass
    assert not left(alone), f"the sweep left {left(alone)}"


# A case whose fixture's clean-up is stopped, beside a link_pair.
STOPPED_IN_CLEAN_UP = textwrap.dedent(
    """
    import os, signal, pytest

    @pytest.fixture
    def stopped_in_clean_up():
        yield
        os.kill(os.getpid(), signal.SIGINT)

    def test_case(link_pair, stopped_in_clean_up):
        with open(os.environ["NAMES"], "w") as f:
            f.write(" ".join(link_pair))
    """
)


def test_stop_in_another_fixtures_clean_up(scratch, leftovers):
    """pytest skips the clean-ups of a case's other fixtures after one that
    a stop cut short: the link_pair's namespaces must go all the same."""
    module = os.path.join(scratch, "test_stopped.py")
    with open(module, "w") as f:
        f.write(STOPPED_IN_CLEAN_UP)
    names_file = os.path.join(scratch, "names")
    env = dict(os.environ, PYTHONPATH=HERE, NAMES=names_file)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest", module],
        cwd=scratch,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    with open(names_file) as f:
        names = f.read().split()
    leftovers.extend(names)
    problems = left(*names)
    if run.returncode != 2:
        problems.append(f"pytest's status {run.returncode}, not 2 (interrupted)")
    assert not problems, f"{problems}\n{run.stdout}{run.stderr}"
