"""Private network namespaces for end-to-end runs.

The programs send raw frames on whatever is called eth0, so they only ever
run inside namespaces made here, and every namespace made here is removed
again, also when a step fails or the run is interrupted.
"""

import contextlib
import os
import re
import signal
import subprocess
import sys

SKIP = 77  # what CTest is told a skipped test exits with


def require_root():
    if os.geteuid() != 0:
        print("skipped: network namespaces need root", file=sys.stderr)
        sys.exit(SKIP)


def _ip(*args, check=True):
    # In a session of its own, so that a Ctrl-C at the terminal, which
    # reaches every process of its group, cannot cut a namespace's making
    # or removal in two: the harness acts on the stop itself.
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, start_new_session=True)


def _raise_on_term(signum, frame):
    raise SystemExit(128 + signum)


def _take_stops():
    """Turns SIGINT and SIGTERM into an exit that runs the clean-ups, where
    nothing else handles them yet; returns the handlers to put back."""
    taken = {}
    for sig, default in ((signal.SIGTERM, signal.SIG_DFL), (signal.SIGINT, signal.default_int_handler)):
        if signal.getsignal(sig) is default:
            taken[sig] = signal.signal(sig, _raise_on_term)
    return taken


STOPS = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def _stops_held(restore=None):
    """Holds SIGINT and SIGTERM back while the block runs: a removal cut
    short would leave the namespaces after it behind, and their locks.
    Then puts back the handlers, or those of `restore` (signal: handler),
    and acts on the first stop that came as the handler in force before
    the block would have."""
    came = []
    before = {sig: signal.signal(sig, lambda signum, frame: came.append(signum)) for sig in STOPS}
    try:
        yield
    finally:
        for sig, handler in {**before, **(restore or {})}.items():
            signal.signal(sig, handler)
    if came:
        handler = before[came[0]]
        if callable(handler):
            handler(came[0], None)
        elif handler == signal.SIG_DFL:
            signal.raise_signal(came[0])


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from burstloop_netns import locks, names  # noqa: E402  (the NIC tool's own locks and names)

LOCKS = names.TOP  # a lock a namespace, held by the run that made it
NETNS_DIR = names.NETNS_DIR


def exists(name):
    return names.netns_exists(name)


def _names():
    try:
        return os.listdir(NETNS_DIR)
    except FileNotFoundError:
        return []


def _lock(name, wait):
    """Takes the lock of namespace `name`: returns its open file, or None
    when another process holds it (and wait is false)."""
    held = locks.lock_file(LOCKS, name, wait)
    return held[1] if held else None


def _unlink_lock(name):
    try:
        os.unlink(os.path.join(LOCKS, name))
    except FileNotFoundError:
        pass


NAMING = r"bl\d+[a-z]"  # unique()'s


def _sweep():
    """Removes the namespaces of runs that were killed before they could:
    only those of this harness's naming whose lock nobody holds (the lock
    goes with its holder, in whatever PID namespace it ran) and that no
    process is in."""
    for name in _names():
        if not re.fullmatch(NAMING, name) or not os.path.exists(os.path.join(LOCKS, name)):
            continue
        lock = _lock(name, wait=False)
        if lock is None:
            continue
        with lock:
            if not _ip("netns", "pids", name, check=False).stdout.split():
                _ip("netns", "del", name, check=False)
                _unlink_lock(name)
    # A run stopped just after it took a lock leaves the lock alone.
    try:
        found = os.listdir(LOCKS)
    except FileNotFoundError:
        found = []
    for name in found:
        if not re.fullmatch(NAMING, name) or exists(name):
            continue
        lock = _lock(name, wait=False)
        if lock is None:
            continue
        with lock:
            if not exists(name):
                _unlink_lock(name)


@contextlib.contextmanager
def namespaces(*names):
    """Creates empty namespaces holding only a loopback device that stays down.
    A stop by SIGINT or SIGTERM removes them and ends the script with 128 plus
    the signal's number, unless the caller handles those signals itself (as
    pytest does: a stop there ends the session, not just the case)."""
    taken = _take_stops()
    made, locks = [], []
    try:
        _sweep()
        for name in names:
            locks.append(_lock(name, wait=True))
            # Counted as made before it is: a stop while ip makes it would
            # leave it with no lock, which no sweep takes for abandoned.
            made.append(name)
            _ip("netns", "add", name)
        yield made
    finally:
        with _stops_held(restore=taken):
            for name in reversed(made):
                if exists(name):
                    _ip("netns", "del", name, check=False)
            for name, lock in zip(names, locks):
                if not exists(name):  # else its lock tells a later sweep to remove it
                    _unlink_lock(name)
                lock.close()


def remove_empty_state():
    """Removes the folders that the NIC tool keeps beside the locks here
    (its records and its locks), and the folder of the locks, when a test
    leaves them empty: a lending that goes on keeps what is its own."""
    for sub in ("lent", "locks"):
        path = os.path.join(LOCKS, sub)
        try:
            if os.listdir(path) == [".gate"]:
                os.unlink(os.path.join(path, ".gate"))
            os.rmdir(path)
        except OSError:
            pass
    try:
        os.rmdir(LOCKS)
    except OSError:
        pass


def unique(tag):
    return f"bl{os.getpid()}{tag}"


PRIVILEGE = {
    "root": [],
    # no privilege at all
    "nobody": [
        "setpriv",
        "--reuid=65534",
        "--regid=65534",
        "--clear-groups",
        "--inh-caps=-all",
        "--bounding-set=-all",
        "--",
    ],
    # an unprivileged user, who may gain what a program's file capabilities give
    "user": ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--"],
    # an unprivileged user holding only what raw packet sockets need
    "net_raw": [
        "setpriv",
        "--reuid=65534",
        "--regid=65534",
        "--clear-groups",
        "--inh-caps=-all,+net_raw",
        "--ambient-caps=-all,+net_raw",
        "--bounding-set=-all,+net_raw",
        "--",
    ],
}


def command_in(ns, argv, user="root"):
    return ["ip", "netns", "exec", ns, *PRIVILEGE[user], *argv]


def run_in(ns, argv, user="root", timeout=60):
    """Runs argv in namespace ns as `user`, one of PRIVILEGE."""
    return subprocess.run(command_in(ns, argv, user), capture_output=True, timeout=timeout)


HOST_IF = "eth0"
BOARD_IF = "board0"


def _netns_exec(ns, *argv):
    return subprocess.run(["ip", "netns", "exec", ns, *argv], check=True, capture_output=True, text=True)


def _no_ipv6(ns, *ifaces):
    keys = ["all", "default", *ifaces]
    _netns_exec(ns, "sysctl", "-qw", *[f"net.ipv6.conf.{k}.disable_ipv6=1" for k in keys])


@contextlib.contextmanager
def link_pair():
    """A host namespace whose eth0 is one end of a veth pair, and a board
    namespace holding the other end; IPv6 is off on both ends before they
    come up, so that nothing but the frames under test crosses the link.
    Yields (host, board) namespace names."""
    host, board = unique("h"), unique("b")
    with namespaces(host, board):
        _no_ipv6(host)
        _no_ipv6(board)
        _ip("-n", host, "link", "add", HOST_IF, "type", "veth", "peer", "name", BOARD_IF, "netns", board)
        _no_ipv6(host, HOST_IF)
        _no_ipv6(board, BOARD_IF)
        _ip("-n", host, "link", "set", HOST_IF, "up")
        _ip("-n", board, "link", "set", BOARD_IF, "up")
        yield host, board


class Board:
    """The emulated board running in namespace ns until stop()."""

    def __init__(self, ns, boardsim, *args, wrap=()):
        """wrap: a command that the board runs under, such as taskset."""
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, *wrap, boardsim, "--interface", BOARD_IF, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        ready = self.proc.stdout.readline()
        if ": answering on " not in ready:
            self.proc.kill()
            _, err = self.proc.communicate()
            raise RuntimeError(f"boardsim did not start: {ready}{err}")

    def stop(self):
        """Ends the board; returns its summary as a dict of numbers."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=30)
        if self.proc.returncode != 0:
            raise RuntimeError(f"boardsim failed ({self.proc.returncode}): {err}")
        summary = {}
        for line in out.splitlines():
            key, _, value = line.rpartition(": ")
            if key:
                summary[key] = int(value)
        return summary

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def read_pcap(path):
    """Returns the frames of a classic pcap file as (seconds, bytes) pairs."""
    import struct

    with open(path, "rb") as f:
        data = f.read()
    (magic,) = struct.unpack_from("<I", data, 0)
    if magic != 0xA1B2C3D4:
        raise ValueError(f"{path}: not a microsecond pcap file")
    frames, at = [], 24
    while at < len(data):
        sec, usec, incl, _ = struct.unpack_from("<IIII", data, at)
        at += 16
        frames.append((sec + usec / 1e6, data[at : at + incl]))
        at += incl
    return frames
