"""What the kernel says of a NIC, and what is given back to it, as netlink
messages: dumped, kept as pyroute2 writes them out (plain lists and
dicts, as JSON keeps them), and sent back attribute by attribute.

A test can make any change fail, or the run die before or after it,
through BURSTLOOP_NETNS_FAULTS: a folder whose file "count" counts the
changes (shared with the stand-ins of the programs) and whose file "stop"
says "N MODE" (kill-before, kill-after, fail, or a stop signal: INT,
TERM, HUP)."""

import copy
import os
import signal
import socket

from .calls import Failure

AF_INET, AF_INET6 = socket.AF_INET, socket.AF_INET6
NTF_PROXY = 0x08


def attr(message, name, default=None):
    for pair in message.get("attrs", ()):
        if pair[0] == name:
            return pair[1]
    return default


def nested(message, *path):
    """The value at a path of nested attributes, or None."""
    for name in path:
        if not isinstance(message, dict):
            return None
        message = attr(message, name)
    return message


_EXTENDED = []


def extend_maps():
    """Attributes that the kernel dumps and pyroute2 0.7 does not name yet:
        without a name it reads them as UNKNOWN, with neither value nor way
        back (a route's congestion control, measured, came back malformed);
    and those it names with a type the kernel does not take."""
    if _EXTENDED:
        return
    from pyroute2.netlink.rtnl.ifaddrmsg import ifaddrmsg
    from pyroute2.netlink.rtnl.rtmsg import rtmsg

    known = {name for name, _ in rtmsg.metrics.nla_map}
    rtmsg.metrics.nla_map = tuple(rtmsg.metrics.nla_map) + tuple(
        pair for pair in (("RTAX_CC_ALGO", "asciiz"), ("RTAX_FASTOPEN_NO_COOKIE", "uint32")) if pair[0] not in known
    )
    # pyroute2 0.7 reads and writes a route's RTA_EXPIRES as bytes; the
    # kernel takes a number of seconds.
    rtmsg.nla_map = tuple(("RTA_EXPIRES", "uint32") if pair[0] == "RTA_EXPIRES" else pair for pair in rtmsg.nla_map)
    known = {name for name, _ in ifaddrmsg.nla_map}
    ifaddrmsg.nla_map = tuple(ifaddrmsg.nla_map) + tuple(
        pair
        for pair in (("IFA_RT_PRIORITY", "uint32"), ("IFA_TARGET_NETNSID", "int32"), ("IFA_PROTO", "uint8"))
        if pair[0] not in known
    )
    _EXTENDED.append(True)


def unknowns(value):
    """Whether a dumped message holds an attribute pyroute2 could not read."""
    if isinstance(value, list):
        return (len(value) == 2 and value[0] == "UNKNOWN") or any(unknowns(v) for v in value)
    if isinstance(value, dict):
        return any(unknowns(v) for v in value.values())
    return False


def jsonable(value):
    """pyroute2's values as JSON keeps them: nested messages as dicts,
    attribute slots as [name, value], sets as lists, bytes as hex."""
    from pyroute2.netlink import nla_slot, nlmsg_base

    if isinstance(value, nlmsg_base):
        return jsonable(value.dump())
    if isinstance(value, nla_slot):
        return [value.name, jsonable(value.get_value())]
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items() if k != "header" or isinstance(v, dict)}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if isinstance(value, (set, frozenset)):
        return sorted(jsonable(v) for v in value)
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def plain(messages):
    found = []
    for m in messages:
        d = jsonable(m)
        d.pop("header", None)
        found.append(d)
    return found


def dump_links(sock):
    return plain(sock.get_links())


def dump_addresses(sock, index):
    return plain(sock.get_addr(index=index))


def dump_routes(sock):
    from pyroute2.netlink import NLM_F_DUMP, NLM_F_REQUEST
    from pyroute2.netlink.rtnl import RTM_GETROUTE
    from pyroute2.netlink.rtnl.rtmsg import rtmsg

    found = []
    for family in (AF_INET, AF_INET6):
        request = rtmsg()
        request["family"] = family
        found += plain(sock.nlm_request(request, msg_type=RTM_GETROUTE, msg_flags=NLM_F_REQUEST | NLM_F_DUMP))
    return found


def dump_neighbours(sock, index):
    return plain(sock.get_neighbours(ifindex=index))


def dump_proxies(sock, index):
    """The NIC's proxy entries (ip neigh add proxy), which the kernel dumps
    only to a request for them; it deletes them as the NIC leaves."""
    from pyroute2.netlink import NLM_F_DUMP, NLM_F_REQUEST
    from pyroute2.netlink.rtnl import RTM_GETNEIGH
    from pyroute2.netlink.rtnl.ndmsg import ndmsg

    found = []
    for family in (AF_INET, AF_INET6):
        request = ndmsg()
        request["family"], request["flags"] = family, NTF_PROXY
        answer = sock.nlm_request(request, msg_type=RTM_GETNEIGH, msg_flags=NLM_F_REQUEST | NLM_F_DUMP)
        found += [n for n in plain(answer) if n.get("ifindex") == index]
    return found


def dump_qdiscs(sock, index):
    return plain(sock.get_qdiscs(index=index))


# --- changes -----------------------------------------------------------------


def fault(step):
    """The test's fault at this change, if any."""
    folder = os.environ.get("BURSTLOOP_NETNS_FAULTS")
    if not folder:
        return None
    count = os.path.join(folder, "count")
    try:
        with open(count) as f:
            n = int(f.read().strip() or 0) + 1
    except (OSError, ValueError):
        n = 1
    with open(count, "w") as f:
        f.write(f"{n}\n")
    try:
        with open(os.path.join(folder, "stop")) as f:
            at, _, mode = f.read().strip().partition(" ")
    except OSError:
        return None
    if at != str(n):
        return None
    with open(os.path.join(folder, "log"), "a") as f:
        f.write(f"netlink {step}\n")
    if mode in ("kill-before", "kill-outlived", "kill-half-made"):
        # A netlink request is done whole once it is sent: it cannot outlive
        # the run as a program can.
        os.kill(os.getpid(), signal.SIGKILL)
    if mode == "fail":
        raise Failure(step, "Operation not permitted")
    if mode in ("INT", "TERM", "HUP"):
        os.kill(os.getpid(), signal.Signals["SIG" + mode])
    return mode


def change(step, action, *args, **kwargs):
    """Makes one change; a refusal of the kernel's is a Failure of step."""
    from pyroute2.netlink.exceptions import NetlinkError

    mode = fault(step)
    try:
        action(*args, **kwargs)
    except NetlinkError as e:
        raise Failure(step, e.args[1] if len(e.args) > 1 and e.args[1] else os.strerror(e.code))
    except OSError as e:
        raise Failure(step, e.strerror or str(e))
    except (ValueError, TypeError, KeyError, AttributeError) as e:  # a message pyroute2 cannot make
        raise Failure(step, f"{type(e).__name__}: {e}")
    if mode == "kill-after":
        os.kill(os.getpid(), signal.SIGKILL)


def made(kind, message):
    """The netlink message made from a dumped one."""
    from pyroute2.netlink.rtnl.ifaddrmsg import ifaddrmsg
    from pyroute2.netlink.rtnl.ndmsg import ndmsg
    from pyroute2.netlink.rtnl.rtmsg import rtmsg

    extend_maps()
    made = {"address": ifaddrmsg, "route": rtmsg, "neighbour": ndmsg}[kind]()
    body = copy.deepcopy({k: v for k, v in message.items() if k not in ("header", "event")})
    made.load(body)
    return made


def unsendable(kind, message):
    """Why a message cannot be made and sent (a record edited by hand), or
    None: tried whole, on no socket, before anything is changed."""
    try:
        made(kind, message).encode()
    except Exception as e:  # pyroute2's and struct's own, whatever the values
        return f"{type(e).__name__}: {e}" if str(e) else type(e).__name__
    return None


def request(sock, kind, message, msg_type, flags):
    """Sends a message made from a dumped one."""
    sock.nlm_request(made(kind, message), msg_type=msg_type, msg_flags=flags)


def send(sock, kind, message, step):
    """Gives back one address, route or neighbour as it was dumped: made,
    or replaced where the kernel made one of the same key meanwhile."""
    from pyroute2.netlink import NLM_F_ACK, NLM_F_CREATE, NLM_F_REPLACE, NLM_F_REQUEST
    from pyroute2.netlink.rtnl import RTM_NEWADDR, RTM_NEWNEIGH, RTM_NEWROUTE

    msg_type = {"address": RTM_NEWADDR, "route": RTM_NEWROUTE, "neighbour": RTM_NEWNEIGH}[kind]
    change(step, request, sock, kind, message, msg_type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE)


def set_link(sock, index, step, **what):
    change(step, sock.link, "set", index=index, **what)
