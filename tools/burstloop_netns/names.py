"""Names and places: the tool's own folders, the names it accepts, and the
identity of a network namespace (the device and inode of its nsfs file),
which stays the same however the namespace is reached."""

import os
import re
import stat

TOP = "/run/burstloop-netns"
LENT = os.path.join(TOP, "lent")
LOCKS = os.path.join(TOP, "locks")
NETNS_DIR = "/run/netns"
HOST_NAME = "eth0"
OWN = "/proc/self/ns/net"
INIT = "/proc/1/ns/net"


def valid_name(name):
    return re.fullmatch(r"[A-Za-z0-9_.:-]{1,15}", name) is not None and name.strip(".") != ""


def valid_netns(name):
    # The record's own files start with a dot.
    return valid_name(name) and not name.startswith(".")


def netns_path(name):
    return os.path.join(NETNS_DIR, name)


def netns_exists(name):
    # A named namespace is a file in ip's run directory. `ip netns list`
    # would also ask the kernel about every other namespace on the machine,
    # and fails on one that a neighbour is making or removing at that moment.
    return os.path.lexists(netns_path(name))


def netns_made(name):
    """Whether the namespace's file is a namespace, not only the file that
    an `ip netns add` stopped half way left: a namespace is mounted on it."""
    try:
        return os.stat(netns_path(name)).st_dev != os.stat(NETNS_DIR).st_dev
    except OSError:
        return False


def identity(path):
    """The namespace at path as "device:inode", or None when there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    return f"{st.st_dev}:{st.st_ino}"


def find_namespace(wanted, cookie=None, cookie_of=None, netns_dir=NETNS_DIR):
    """A path to the namespace whose identity is wanted, or None: this
    process's own, the machine's (init's), or one of ip's named ones.
    Returns (path, name), name None where ip knows it by no name. The
    kernel gives a dead namespace's inode to a later one: where a cookie
    (which it never gives twice) was recorded, cookie_of(path) must match
    it too."""
    try:
        found = [os.path.join(netns_dir, name) for name in sorted(os.listdir(netns_dir))]
    except OSError:
        found = []
    for path in [OWN] + found + [INIT]:
        if identity(path) == wanted and (cookie is None or cookie_of is None or cookie_of(path) == cookie):
            return path, (os.path.basename(path) if path in found else None)
    return None


def lock_key(kind, name, home=""):
    """A lock's file name: a NIC's includes its namespace's identity, so
    that NICs of one name in two namespaces never share one."""
    return f"{kind}-{name}" + (f"@{home}" if home else "")
