"""Private network namespaces for end-to-end runs.

The programs send raw frames on whatever is called eth0, so they only ever
run inside namespaces made here, and every namespace made here is removed
again, also when a step fails or the run is interrupted.
"""

import contextlib
import os
import signal
import subprocess
import sys

SKIP = 77  # what CTest is told a skipped test exits with


def require_root():
    if os.geteuid() != 0:
        print("skipped: network namespaces need root", file=sys.stderr)
        sys.exit(SKIP)


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _raise_on_term(signum, frame):
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def namespaces(*names):
    """Creates empty namespaces holding only a loopback device that stays down."""
    signal.signal(signal.SIGTERM, _raise_on_term)
    signal.signal(signal.SIGINT, _raise_on_term)
    made = []
    try:
        for name in names:
            _ip("netns", "add", name)
            made.append(name)
        yield made
    finally:
        for name in reversed(made):
            _ip("netns", "del", name, check=False)


def unique(tag):
    return f"bl{os.getpid()}{tag}"


def run_in(ns, argv, user=None, timeout=60):
    """Runs argv in namespace ns; user "nobody" means no privilege at all."""
    cmd = ["ip", "netns", "exec", ns]
    if user == "nobody":
        cmd += ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "--inh-caps=-all", "--bounding-set=-all", "--"]
    return subprocess.run(cmd + list(argv), capture_output=True, timeout=timeout)
