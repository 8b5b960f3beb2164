"""The harness removes only namespaces that are provably abandoned: of its
own naming, their lock free and no process in them. One sweep, made once
the four kinds of namespace below exist, and a case for each kind."""

import contextlib
import os
import subprocess
import sys

import pytest

import netns

# Holds a lock and says so once it has it, so that the sweep comes after,
# however slow the machine is.
HOLDER = """
import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""

# What each namespace is like when the sweep comes: (tag, whether it must
# be kept, what it is).
KINDS = {
    "lock-held": ("w", True, "whose lock a live process holds (in whatever PID namespace)"),
    "process-inside": ("x", True, "whose lock is free but that a process is in"),
    "abandoned": ("y", False, "whose lock is free and that nobody is in"),
    "no-lock": ("z", True, "with no lock, not provably the harness's"),
}


def lock_file(name):
    os.makedirs(netns.LOCKS, exist_ok=True)
    open(os.path.join(netns.LOCKS, name), "a").close()


def add(name):
    subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True)


def start(stack, argv):
    """A process that says one line once it is where it must be; killed at the end."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE)
    stack.callback(proc.wait)
    stack.callback(proc.kill)
    if not proc.stdout.readline():
        raise RuntimeError(f"{argv[0]} did not start")
    return proc


@pytest.fixture(scope="module")
def kept():
    """Makes a namespace of each kind, sweeps, and returns which are left,
    by tag. Each is made so that no other run's sweep can take it for
    abandoned before this one comes (runs sweep at the same time)."""
    base = f"bl{os.getpid()}"
    names = {tag: base + tag for tag, _, _ in KINDS.values()}
    with contextlib.ExitStack() as stack:
        for name in names.values():
            stack.callback(netns._unlink_lock, name)
            stack.callback(subprocess.run, ["ip", "netns", "del", name], capture_output=True)
        # The lock is held before its namespace exists.
        lock_file(names["w"])
        start(stack, [sys.executable, "-c", HOLDER, os.path.join(netns.LOCKS, names["w"])])
        add(names["w"])
        # The process is in it before it has a lock.
        add(names["x"])
        start(stack, ["ip", "netns", "exec", names["x"], "sh", "-c", "echo in; exec sleep 600"])
        lock_file(names["x"])
        add(names["y"])
        lock_file(names["y"])
        add(names["z"])
        with netns.namespaces(base + "a"):  # which sweeps first
            pass
        yield {tag: netns.exists(name) for tag, name in names.items()}


@pytest.mark.parametrize("tag, keep, what", KINDS.values(), ids=KINDS.keys())
def test_sweep(kept, tag, keep, what):
    assert kept[tag] == keep, f"the sweep {'removed' if keep else 'left'} the namespace {what}"
