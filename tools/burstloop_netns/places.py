"""Where things are: a network namespace reached by ip's name, by a path
to its nsfs file, or this process's own; and how a program or a netlink
socket is run there."""

import ctypes
import os
import socket
import sys

from . import names
from .calls import Failure, run

CLONE_NEWNET = 0x40000000


class Place:
    """A network namespace: name is ip's name for it (None for one ip does
    not name), path its nsfs file."""

    def __init__(self, name=None, path=None):
        self.name = name
        self.path = path or (names.netns_path(name) if name else names.OWN)

    @property
    def own(self):
        return self.name is None and self.path == names.OWN

    def identity(self):
        return names.identity(self.path)

    def __str__(self):
        if self.name:
            return f"namespace {self.name}"
        if self.own or names.identity(self.path) == names.identity(names.INIT):
            return "the machine's namespace"
        return f"the namespace at {self.path}"

    def command(self, argv):
        """argv run here; `ip netns exec` also mounts this namespace's /sys."""
        if self.name:
            return ["ip", "netns", "exec", self.name, *argv]
        if self.own:
            return list(argv)
        return ["nsenter", f"--net={self.path}", *argv]

    def ip(self, *args, step):
        if self.name:
            return run(["ip", "-n", self.name, *args], step)
        return run(self.command(["ip", *args]), step)


_libc = None


def setns(fd):
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


SO_NETNS_COOKIE = 71


def cookie(path):
    """The kernel's cookie of the namespace at path, which no other
    namespace gets while the machine runs; None where it has none."""
    try:
        own = os.open(names.OWN, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        there = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        os.close(own)
        return None
    try:
        setns(there)
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        finally:
            setns(own)
        with s:
            return int.from_bytes(s.getsockopt(socket.SOL_SOCKET, SO_NETNS_COOKIE, 8), sys.byteorder)
    except OSError:
        return None
    finally:
        os.close(there)
        os.close(own)


def socket_in(place, step):
    """A netlink route socket in the namespace: made there (the thread
    enters it for the moment), it stays there."""
    from pyroute2 import IPRoute
    from .netlink import extend_maps

    extend_maps()
    if place.own:
        return IPRoute()
    own = os.open(names.OWN, os.O_RDONLY | os.O_CLOEXEC)
    try:
        try:
            there = os.open(place.path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError as e:
            raise Failure(step, f"{place}: {e.strerror}")
        try:
            try:
                setns(there)
            except OSError as e:
                raise Failure(step, f"cannot enter {place}: {e.strerror}")
            try:
                return IPRoute()
            finally:
                setns(own)
        finally:
            os.close(there)
    finally:
        os.close(own)
