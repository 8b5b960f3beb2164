"""Giving the NIC back: found wherever an interruption left it, moved home
under its own name, and made what it was, in the order the kernel needs:
its link, its settings, up (so that the kernel makes the routes that come
with each address as the address comes), its addresses, its neighbours,
its routes (again while some fail and others succeed: a gateway may be
reached through another route of the NIC), its settings once more, its
timing settings.

plan() and the prepared_* functions are pure: from the snapshot's
messages, what is sent back, with lifetimes less the time the NIC was
lent and the NIC's index as it is now."""

import copy
import ipaddress
import os
import re
import time

from . import netlink, names, sysfiles, timing
from .calls import Failure, run
from .netlink import attr
from .places import socket_in
from .snapshot import address_text, destination

FOREVER = 0xFFFFFFFF
RTNH_F_DEAD, RTNH_F_LINKDOWN, RTNH_F_OFFLOAD, RTNH_F_TRAP = 1, 16, 8, 64
KERNEL_STATE = RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD | RTNH_F_TRAP
# What the kernel keeps of an entry and takes no part of when it is made.
USER_HZ = os.sysconf("SC_CLK_TCK")
STATE_ATTRIBUTES = {"RTA_CACHEINFO", "NDA_CACHEINFO", "NDA_PROBES", "UNKNOWN"}


def without_state(message):
    message = copy.deepcopy({k: v for k, v in message.items() if k not in ("header", "event")})
    message["attrs"] = [pair for pair in message.get("attrs", []) if pair[0] not in STATE_ATTRIBUTES]
    return message


def set_attr(message, name, value):
    for pair in message["attrs"]:
        if pair[0] == name:
            pair[1] = value
            return
    message["attrs"].append([name, value])


def prepared_address(address, index, elapsed):
    """The address to send, or None when it would have expired meanwhile."""
    a = without_state(address)
    a["index"] = index
    life = attr(a, "IFA_CACHEINFO")
    if isinstance(life, dict):
        valid, preferred = life.get("ifa_valid", FOREVER), life.get("ifa_preferred", FOREVER)
        if valid != FOREVER:
            valid = round(valid - elapsed)
            if valid <= 0:
                return None
        if preferred != FOREVER:
            preferred = max(0, round(preferred - elapsed))
        set_attr(a, "IFA_CACHEINFO", {"ifa_preferred": preferred, "ifa_valid": valid, "cstamp": 0, "tstamp": 0})
    return a


def prepared_route(route, old, new, elapsed):
    r = without_state(route)
    # An IPv6 route's lifetime is dumped only in its cache info (in
    # clock ticks), which is left out as state: sent back as RTA_EXPIRES,
    # in seconds, it stays a route that expires.
    cache = attr(route, "RTA_CACHEINFO")
    if isinstance(cache, dict) and cache.get("rta_expires") and attr(r, "RTA_EXPIRES") is None:
        set_attr(r, "RTA_EXPIRES", cache["rta_expires"] / USER_HZ)
    r["flags"] = r.get("flags", 0) & ~KERNEL_STATE
    if attr(r, "RTA_OIF") == old:
        set_attr(r, "RTA_OIF", new)
    for hop in attr(r, "RTA_MULTIPATH") or []:
        hop["flags"] = hop.get("flags", 0) & ~KERNEL_STATE
        if hop.get("oif") == old:
            hop["oif"] = new
    expires = attr(r, "RTA_EXPIRES")
    if isinstance(expires, (int, float)) and expires:
        set_attr(r, "RTA_EXPIRES", max(1, round(expires - elapsed)))
    return r


def prepared_neighbour(neighbour, index):
    n = without_state(neighbour)
    n["ifindex"] = index
    return n


def address_order(addresses):
    """The kernel lists IPv4 addresses in the order they came (the first of
    a prefix is its primary) and IPv6 ones newest first."""
    return [a for a in addresses if a.get("family") != netlink.AF_INET6] + [
        a for a in reversed(addresses) if a.get("family") == netlink.AF_INET6
    ]


def plan(snap, index, elapsed):
    """What is sent back, in order: [(kind, message, what)], and the
    addresses that expired while lent."""
    steps, expired = [], []
    for a in address_order(snap["addresses"]):
        made = prepared_address(a, index, elapsed)
        if made is None:
            expired.append(a)
        else:
            steps.append(("address", made, f"address {address_text(a)}"))
    for n in snap["neighbours"]:
        steps.append(("neighbour", prepared_neighbour(n, index), f"the neighbour {attr(n, 'NDA_DST')}"))
    for r in snap["routes"]:
        steps.append(("route", prepared_route(r, snap["index"], index, elapsed), f"the route to {destination(r)}"))
    return steps, expired


def unsendable(snap):
    """Why what the snapshot holds cannot be given back as it is (a record
    edited by hand), or None; found before anything is changed."""
    try:
        steps, _ = plan(snap, snap["index"], 0)
    except (TypeError, ValueError, KeyError, AttributeError, IndexError) as e:
        return f"its messages cannot be read: {type(e).__name__}"
    for kind, message, what in steps:
        why = netlink.unsendable(kind, message)
        if why:
            return f"{what} cannot be made: {why}"
    return None


def needs_expired(route, expired):
    """Whether a route's source or gateway was the address or the prefix of
    an address that expired."""
    used = [attr(route, "RTA_PREFSRC"), attr(route, "RTA_GATEWAY")] + [
        attr(hop, "RTA_GATEWAY") for hop in attr(route, "RTA_MULTIPATH") or []
    ]
    for address in expired:
        local = attr(address, "IFA_LOCAL") or attr(address, "IFA_ADDRESS")
        net = ipaddress.ip_interface(f"{local}/{address.get('prefixlen')}").network
        peer = attr(address, "IFA_ADDRESS")
        for a in filter(None, used):
            try:
                if a in (local, peer) or ipaddress.ip_address(a) in net:
                    return True
            except ValueError:
                pass
    return False


# --- finding the NIC and bringing it home ------------------------------------


def matches(link, saved):
    if link.get("linkinfo", {}).get("info_kind") != saved.get("linkinfo", {}).get("info_kind"):
        return False
    # Not by index alone: another interface may have the index by now.
    ours = {saved.get("address"), saved.get("permaddr")} - {None}
    return link.get("address") in ours or link.get("permaddr") in ours


def json_of(text, step):
    """ip's JSON, read from its output as text: an interface's name may be
    any bytes, and ip prints them as they are, which the text holds as
    \\xNN, not an escape of JSON's. Each is read as the character of its
    value (escaped backslashes are passed over whole)."""
    import json

    text = re.sub(
        r"\\(x[0-9a-f]{2}|.)",
        lambda m: "\\u00" + m.group(1)[1:] if len(m.group(1)) == 3 else m.group(0),
        text,
        flags=re.S,
    )
    try:
        found = json.loads(text) if text.strip() else []
    except ValueError:
        raise Failure(step, "ip printed something that is not JSON")
    if not isinstance(found, list):
        raise Failure(step, "ip printed something that is not a list")
    return found


def ip_json(place, *args, step):
    return json_of(place.ip("-json", "-details", *args, step=step), step)


def locate(record, home, lent):
    """Where the NIC is now: (place, name), or None. It is the link that has
    its link address (its own, or the one its bond gave it) and its kind,
    in the lent namespace or in the one it came from; its name and then
    its index decide between two."""
    saved, nic = record["snapshot"]["link"], record["nic"]
    for place in ((lent,) if names.netns_made(lent.name) else ()) + (home,):
        found = [link for link in ip_json(place, "link", "show", step=f"looking for {nic}") if matches(link, saved)]
        if found:
            found.sort(
                key=lambda link: (
                    link.get("ifname") not in (nic, names.HOST_NAME),
                    link.get("ifindex") != saved.get("ifindex"),
                )
            )
            return place, found[0]["ifname"]
    return None


def bring_home(record, home, lent, at, name):
    """Moves the NIC from wherever it is back into its namespace under its
    own name, down."""
    nic = record["nic"]
    if at is lent:
        # The kernel would refuse the move (File exists): said before
        # anything is changed, with the way out.
        taken = [
            link["ifname"]
            for link in ip_json(home, "link", "show", step=f"looking into {home}")
            if nic in [link.get("ifname")] + link.get("altnames", [])
        ]
        if taken:
            raise Failure(
                f"moving {nic} back to {home}",
                f"another interface is called {nic} there " f"({', '.join(taken)}): rename or remove it",
            )
        lent.ip("link", "set", "dev", name, "down", step=f"taking {name} down in {lent}")
        if name != nic:
            lent.ip("link", "set", "dev", name, "name", nic, step=f"renaming {name} back to {nic}")
        sock = socket_in(lent, f"moving {nic} back to {home}")
        try:
            fd = os.open(home.path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
            try:
                index = sock.link_lookup(ifname=nic)
                if not index:
                    raise Failure(f"moving {nic} back to {home}", f"no {nic} in {lent}")
                netlink.set_link(sock, index[0], f"moving {nic} back to {home}", net_ns_fd=fd)
            finally:
                os.close(fd)
        finally:
            sock.close()
    elif name != nic:
        home.ip("link", "set", "dev", name, "down", step=f"taking {name} down")
        home.ip("link", "set", "dev", name, "name", nic, step=f"renaming {name} back to {nic}")


BRIDGE_PORT = (
    ("priority", "priority"),
    ("cost", "cost"),
    ("hairpin", "hairpin"),
    ("guard", "guard"),
    ("root_block", "root_block"),
    ("fastleave", "fastleave"),
    ("learning", "learning"),
    ("flood", "flood"),
    ("proxy_arp", "proxy_arp"),
    ("proxy_arp_wifi", "proxy_arp_wifi"),
    ("multicast_router", "mcast_router"),
    ("mcast_flood", "mcast_flood"),
    ("bcast_flood", "bcast_flood"),
    ("mcast_to_unicast", "mcast_to_unicast"),
    ("neigh_suppress", "neigh_suppress"),
    ("group_fwd_mask", "group_fwd_mask"),
    ("vlan_tunnel", "vlan_tunnel"),
    ("isolated", "isolated"),
    ("locked", "locked"),
)


def bridge_port_words(saved, now):
    words = []
    for key, word in BRIDGE_PORT:
        if key in saved and saved[key] != now.get(key):
            value = saved[key]
            words += [word, ("on" if value else "off") if isinstance(value, bool) else str(value)]
    return words


def give_back_link(record, home):
    """The NIC's link as it was: MTU, alias, bridge or bond (by netlink),
    and its settings as a bridge port (by ip: pyroute2 0.7 names none of a
    port's attributes past 36, locked among them, and reads them with no
    value). Returns the NIC's index."""
    nic, saved = record["nic"], record["snapshot"]["link"]
    step = f"reading {nic}"
    now = next(iter(ip_json(home, "link", "show", "dev", nic, step=step)), {})
    index = now.get("ifindex", saved.get("ifindex"))
    changes = []
    if saved.get("master") and now.get("master") != saved["master"] and "UP" in now.get("flags", []):
        changes.append((f"taking {nic} down for {saved['master']}", {"state": "down"}))
    if now.get("mtu") != saved.get("mtu") and isinstance(saved.get("mtu"), int):
        changes.append((f"giving back {nic}'s MTU", {"mtu": saved["mtu"]}))
    if now.get("ifalias", "") != saved.get("ifalias", ""):
        changes.append((f"giving back {nic}'s alias", {"ifalias": str(saved.get("ifalias", ""))}))
    master = saved.get("master")
    if changes or master and now.get("master") != master:
        sock = socket_in(home, step)
        try:
            if master and now.get("master") != master:
                found = sock.link_lookup(ifname=master)
                if not found:
                    raise Failure(f"giving {nic} back to {master}", f"there is no {master} in {home}")
                changes.append((f"giving {nic} back to {master}", {"master": found[0]}))
            for what, change in changes:
                netlink.set_link(sock, index, what, **change)
        finally:
            sock.close()
    if saved.get("linkinfo", {}).get("info_slave_kind") == "bridge":
        now = next(iter(ip_json(home, "link", "show", "dev", nic, step=step)), {})
        words = bridge_port_words(
            saved["linkinfo"].get("info_slave_data", {}), now.get("linkinfo", {}).get("info_slave_data", {})
        )
        if words:
            home.ip(
                "link",
                "set",
                "dev",
                nic,
                "type",
                "bridge_slave",
                *words,
                step=f"giving back {nic}'s settings as a port of {master}",
            )
    return index


def give_back_entries(record, home, index):
    """Up, then the addresses, neighbours and routes; returns the notes and
    what was given back, as counts."""
    nic, snap = record["nic"], record["snapshot"]
    elapsed = max(0.0, time.monotonic() - snap["taken"])
    steps, expired = plan(snap, index, elapsed)
    notes = [f"{address_text(a)} expired while {nic} was lent" for a in expired]
    given = {"address": 0, "neighbour": 0, "route": 0}
    sock = socket_in(home, f"giving {nic} back")
    try:
        if "UP" in snap["link"].get("flags", []):
            netlink.set_link(sock, index, f"bringing {nic} up", state="up")
        routes = []
        for kind, message, what in steps:
            if kind == "route":
                routes.append((message, what))
                continue
            netlink.send(sock, kind, message, f"giving back {what}")
            given[kind] += 1
        left = routes
        while left:
            failed = []
            for message, what in left:
                try:
                    netlink.send(sock, "route", message, f"giving back {what}")
                    given["route"] += 1
                except Failure as e:
                    failed.append((message, what, e))
            if len(failed) == len(left):
                break
            left = [(m, w) for m, w, _ in failed]
        else:
            failed = []
        for message, what, e in failed:
            if not needs_expired(message, expired):
                raise e
            notes.append(f"{what} is not given back: it needs an address that expired while {nic} was lent")
    finally:
        sock.close()
    return notes, given


def give_back(record, home, lent):
    """Undoes every change that up began, from wherever the NIC is.
    Returns (lines to say, what is left undone); raises Failure on the
    first step that fails, leaving the record for another down."""
    nic = record["nic"]
    said = []
    found = locate(record, home, lent)
    if found is None:
        others = interfaces_in(lent) if names.netns_made(lent.name) else []
        what = f"{nic} is neither in {lent} nor in {home} as it was"
        if others:
            # One of them may be the NIC under another link address: removing
            # the namespace would destroy a veth, or drop a physical NIC
            # unconfigured into the machine's namespace.
            raise Failure(f"finding {nic}", f"{what}; {lent} still holds {', '.join(others)} and is left as it is")
        if names.netns_exists(lent.name) and "netns" in record["steps"]:
            run(["ip", "netns", "del", lent.name], step=f"removing {lent}")
            raise Failure(f"finding {nic}", f"{what}, and {lent}, which held nothing else, is removed")
        raise Failure(f"finding {nic}", f"{what}")
    at, name = found
    if (at, name) != (home, nic):
        said.append(f"found {nic} as {name} in {at}")
    bring_home(record, home, lent, at, name)
    index = give_back_link(record, home)
    snap = record["snapshot"]
    refused = sysfiles.write_settings(home, nic, snap.get("settings"))
    notes, given = give_back_entries(record, home, index)
    said += notes
    # Again, for what the kernel changed meanwhile (use_tempaddr, when it
    # could not make a temporary address for an address given back).
    refused = sysfiles.write_settings(home, nic, snap.get("settings"))
    left = []
    if refused:
        left.append(f"settings in /proc/sys ({refused})")
    problems = []
    timing.give_back(record, home, problems)
    if problems:
        left.append("timing settings (" + "; ".join(problems) + ")")
    return said, given, left


def interfaces_in(place):
    """The interfaces in a namespace, but its loopback."""
    return [
        link["ifname"]
        for link in ip_json(place, "link", "show", step=f"looking into {place}")
        if link.get("link_type") != "loopback"
    ]
