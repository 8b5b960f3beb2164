"""The record of a lending: what the NIC had, where it came from, and each
change begun, written before the change, so that down can give back all of
it from wherever an interruption left the NIC.

A record is read only from a regular file, opened so that no FIFO or
device can block the open, and used only once check() finds it as up
writes it."""

import contextlib
import errno
import json
import os
import re
import stat

from . import names, sysfiles
from .calls import Failure

STEPS = ("netns", "hardware stamping", "coalescing adaptive-rx", "coalescing rx-usecs", "coalescing rx-frames", "move")
LIMIT = 16 << 20  # far above any NIC's record


def path_of(netns):
    return os.path.join(names.LENT, netns)


def read_file(path):
    """The text of a regular file, or None when there is none. Never
    blocks: a FIFO, a socket or a device there is a Failure."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Failure("reading the record", f"{path}: {e.strerror}")
    if stat.S_ISDIR(st.st_mode):
        raise Failure("reading the record", f"{path} is a folder, not a record")
    if not stat.S_ISREG(st.st_mode):
        raise Failure("reading the record", f"{path} is not a regular file")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Failure("reading the record", f"{path}: {e.strerror}")
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Failure("reading the record", f"{path} is not a regular file")
        data = f.read(LIMIT + 1)
    if len(data) > LIMIT:
        raise Failure("reading the record", f"{path} is far larger than any record")
    return data.decode("utf-8", "replace")


def read(netns):
    """The record of the lending to netns, checked; None when there is none."""
    path = path_of(netns)
    text = read_file(path)
    if text is None:
        return None
    try:
        record = json.loads(text)
    except ValueError:
        record = None
    why = check(record, netns)
    if why:
        raise Failure(
            "reading the record",
            f"{path} is not a record as up writes it ({why}): it is left as it " "is, and so is whatever it describes",
        )
    return record


def is_text(value):
    return isinstance(value, str)


def is_list_of_dicts(value):
    return isinstance(value, list) and all(isinstance(v, dict) for v in value)


def setting(key):
    """Whether key names a file of the NIC's own in /proc/sys, as up
    writes it (FOLDER/LEAF, the NIC's name put between when written)."""
    folder, _, leaf = key.rpartition("/")
    return folder in sysfiles.SETTINGS and re.fullmatch(r"[A-Za-z0-9_-]+", leaf) is not None


def check(record, netns):
    """What is wrong with a record, or None."""
    if not isinstance(record, dict):
        return "not a JSON object"
    if record.get("netns") != netns:
        return "not this namespace's"
    if not is_text(record.get("nic")) or not names.valid_name(record["nic"]):
        return "no interface name"
    if not is_text(record.get("from")) or record["from"] and not names.valid_netns(record["from"]):
        return "no namespace it came from"
    home = record.get("home")
    if not is_text(home) or not all(part.isdigit() for part in home.split(":")) or home.count(":") != 1:
        return "no identity of the namespace it came from"
    if record.get("cookie") is not None and (
        isinstance(record["cookie"], bool) or not isinstance(record["cookie"], int)
    ):
        return "no cookie of the namespace it came from"
    steps = record.get("steps")
    if not isinstance(steps, list) or not all(s in STEPS for s in steps):
        return "steps not as up writes them"
    snap = record.get("snapshot")
    if not isinstance(snap, dict):
        return "no snapshot"
    link = snap.get("link")
    if not isinstance(link, dict) or not isinstance(link.get("ifindex"), int) or not is_text(link.get("ifname", "")):
        return "no link in the snapshot"
    if not isinstance(snap.get("index"), int):
        return "no index in the snapshot"
    # What down reads of the link, as ip writes it.
    if not isinstance(link.get("flags", []), list) or not all(is_text(f) for f in link.get("flags", [])):
        return "the link's flags not as up writes them"
    if not all(is_text(link[key]) for key in ("ifalias", "address", "permaddr", "master") if key in link):
        return "the link's names not as up writes them"
    mtu = link.get("mtu", 1500)
    if isinstance(mtu, bool) or not isinstance(mtu, int) or not 0 < mtu < 1 << 31:
        return "the link's MTU not as up writes it"
    info = link.get("linkinfo", {})
    if (
        not isinstance(info, dict)
        or not all(is_text(info[k]) for k in ("info_kind", "info_slave_kind") if k in info)
        or not isinstance(info.get("info_slave_data", {}), dict)
    ):
        return "the link's kind not as up writes it"
    for key in ("addresses", "routes", "neighbours"):
        if not is_list_of_dicts(snap.get(key)) or not all(isinstance(m.get("attrs", []), list) for m in snap[key]):
            return f"{key} not as up writes them"
    if not isinstance(snap.get("settings"), dict) or not all(
        is_text(k) and is_text(v) and setting(k) for k, v in snap["settings"].items()
    ):
        return "settings not as up writes them"
    taken = snap.get("taken")
    if isinstance(taken, bool) or not isinstance(taken, (int, float)):
        return "no time it was taken"
    if snap.get("device") is not None and not is_text(snap["device"]):
        return "device not as up writes it"
    timing = record.get("timing", {})
    if not isinstance(timing, dict):
        return "timing not as up writes it"
    hw = timing.get("hwstamp")
    if hw is not None and (
        not isinstance(hw, list) or len(hw) != 2 or not all(isinstance(v, int) and not isinstance(v, bool) for v in hw)
    ):
        return "hardware stamping not as up writes it"
    coalescing = timing.get("coalescing", {})
    if not isinstance(coalescing, dict) or not all(is_text(v) for v in coalescing.values()):
        return "coalescing not as up writes it"
    return None


def write(record):
    """Replaces the record in one rename, so that it is always whole."""
    path = path_of(record["netns"])
    temporary = os.path.join(names.LENT, "." + record["netns"] + ".new")
    try:
        os.makedirs(names.LENT, mode=0o700, exist_ok=True)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(record, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise Failure("writing the record", f"{path}: {e.strerror}")


def remove(netns):
    for path in (path_of(netns), os.path.join(names.LENT, "." + netns + ".new")):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        except IsADirectoryError:
            pass
        except OSError as e:
            if e.errno != errno.EISDIR:
                raise Failure("removing the record", f"{path}: {e.strerror}")


def begin(record, step):
    """Notes a change before making it: down undoes whatever was begun."""
    record["steps"].append(step)
    write(record)


def others():
    """Every other readable record (a folder's files that are not records
    are passed over: each is its own lending's business)."""
    try:
        found = sorted(os.listdir(names.LENT))
    except OSError:
        return []
    records = []
    for name in found:
        if name.startswith("."):
            continue
        try:
            record = read(name)
        except Failure:
            continue
        if record is not None:
            records.append(record)
    return records
