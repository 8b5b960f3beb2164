"""What the NIC has before it is lent, and whether it may be lent at all.

read() asks the kernel; the functions below it are pure: they choose, from
the kernel's dumps, what the NIC would lose as it leaves its namespace,
and the reasons it must not leave."""

import json
import time

from . import netlink
from .calls import Failure
from .netlink import attr, nested
from .places import socket_in
from . import sysfiles

IFA_F_TEMPORARY = 0x01
IFA_F_STABLE_PRIVACY = 0x800
IFA_F_MCAUTOJOIN = 0x400
RTPROT_KERNEL = 2
RTM_F_CLONED = 0x200
RTN_UNICAST = 1
NUD_PERMANENT = 0x80
NTF_EXT_LEARNED = 0x10
NTF_PROXY = 0x08
ARPHRD_LOOPBACK = 772
TABLES = {253: "default", 254: "main", 255: "local"}


def read(place, nic, json_links):
    """The NIC's snapshot, or a Failure that says why it is not lent."""
    step = f"reading {nic}"
    link = next((lk for lk in json_links if lk.get("ifname") == nic), None)
    if link is None:
        raise Failure(step, f"no interface {nic} in {place}")
    sock = socket_in(place, step)
    try:
        links = netlink.dump_links(sock)
        index = link["ifindex"]
        addresses = netlink.dump_addresses(sock, index)
        routes = netlink.dump_routes(sock)
        neighbours = netlink.dump_neighbours(sock, index) + netlink.dump_proxies(sock, index)
        qdiscs = netlink.dump_qdiscs(sock, index)
    except Exception as e:  # pyroute2's own errors have no common base
        raise Failure(step, f"the kernel's answer cannot be read: {e}")
    finally:
        sock.close()
    files = sysfiles.read(place, nic, step)
    nexthops = place.ip("-json", "nexthop", "show", "dev", nic, step=step)
    try:
        nexthop_ids = [str(n.get("id")) for n in json.loads(nexthops or "[]")]
    except (ValueError, AttributeError):
        raise Failure(step, "ip printed something that is not JSON")
    reason = refusal(nic, index, link, links, routes, qdiscs, files.get("uppers", []), nexthop_ids, addresses)
    if reason:
        raise Failure(step, f"{reason}: nothing was changed")
    kept = {
        "addresses": kept_addresses(addresses),
        "routes": kept_routes(routes, index),
        "neighbours": kept_neighbours(neighbours),
    }
    strange = [what for what, messages in kept.items() if any(netlink.unknowns(m) for m in messages)]
    if strange:
        raise Failure(
            step,
            f"some of {nic}'s {' and '.join(strange)} have attributes that pyroute2 cannot read, "
            "and so cannot give back: nothing was changed",
        )
    return {
        "link": link,
        "index": index,
        **kept,
        "settings": files.get("settings", {}),
        "device": files.get("device"),
        "numa_node": files.get("numa_node"),
        "local_cpulist": files.get("local_cpulist"),
        "taken": time.monotonic(),
    }


def flags_of(address):
    return attr(address, "IFA_FLAGS", address.get("flags", 0)) or 0


def kept_addresses(addresses):
    """The addresses to give back, in the kernel's order. The kernel makes
    temporary addresses from a mngtmpaddr address, and a stable-privacy
    link-local address from the secret as the NIC comes up: one made here
    would be static."""
    # IPv4 has the same bit for a secondary address.
    return [
        a
        for a in addresses
        if a.get("family") != netlink.AF_INET6 or not flags_of(a) & (IFA_F_TEMPORARY | IFA_F_STABLE_PRIVACY)
    ]


def devices_of(route):
    hops = attr(route, "RTA_MULTIPATH") or []
    return [attr(route, "RTA_OIF")] + [hop.get("oif") for hop in hops]


def kept_routes(routes, index):
    """Every route through the NIC that the kernel did not make itself from
    an address or the link, in every table, in the order it lists them."""
    return [
        r
        for r in routes
        if index in devices_of(r) and r.get("proto") != RTPROT_KERNEL and not r.get("flags", 0) & RTM_F_CLONED
    ]


def kept_neighbours(neighbours):
    """The neighbours the kernel would not learn again: permanent ones,
    those another program put there (extern_learn), and proxy entries
    (which have no link address)."""
    return [
        n
        for n in neighbours
        if n.get("flags", 0) & NTF_PROXY
        or attr(n, "NDA_LLADDR") is not None
        and (n.get("state", 0) & NUD_PERMANENT or n.get("flags", 0) & NTF_EXT_LEARNED)
    ]


def destination(route):
    dst = attr(route, "RTA_DST")
    if dst is None:
        return "default"
    return f"{dst}/{route.get('dst_len')}"


def address_text(address):
    return f"{attr(address, 'IFA_LOCAL') or attr(address, 'IFA_ADDRESS')}/{address.get('prefixlen')}"


def on_top(index, links):
    """The names of the links that sit on the NIC, however the kernel says
    so: their lower link, a tunnel's or vxlan's link in its kind's data, or
    the NIC as their master."""
    found = []
    for other in links:
        if other.get("index") == index:
            continue
        name = attr(other, "IFLA_IFNAME")
        # A veth's peer names the NIC as its link, but stays where it is.
        peer = nested(other, "IFLA_LINKINFO", "IFLA_INFO_KIND") == "veth"
        lower = attr(other, "IFLA_LINK") == index and attr(other, "IFLA_LINK_NETNSID") is None and not peer
        data = nested(other, "IFLA_LINKINFO", "IFLA_INFO_DATA")
        in_data = isinstance(data, dict) and any(
            pair[0].endswith("_LINK") and pair[1] == index for pair in data.get("attrs", ())
        )
        if lower or in_data or attr(other, "IFLA_MASTER") == index:
            found.append(name)
    return found


def refusal(nic, index, link, links, routes, qdiscs, uppers, nexthop_ids, addresses=()):
    """Why the NIC must not be lent, or None."""
    if link.get("link_type") == "loopback" or nic == "lo":
        return f"{nic} is the namespace's loopback, which cannot leave it"
    defaults = [
        r
        for r in kept_routes(routes, index) + [r for r in routes if index in devices_of(r)]
        if r.get("dst_len") == 0 and r.get("type") == RTN_UNICAST
    ]
    if defaults:
        r = defaults[0]
        table = attr(r, "RTA_TABLE", r.get("table"))
        table = TABLES.get(table, table)
        family = "IPv6" if r.get("family") == netlink.AF_INET6 else "IPv4"
        return (
            f"{nic} carries a default route ({family}, table {table}): lent, it would take the "
            "machine's network with it"
        )
    mine = {index}
    for r in routes:
        devices = set(devices_of(r)) - {None}
        if attr(r, "RTA_MULTIPATH") and index in devices and devices - mine:
            others = [name_of(links, d) for d in sorted(devices - mine)]
            return (
                f"the route to {destination(r)} also goes through {', '.join(others)}, and the kernel "
                f"would delete all of it as {nic} leaves"
            )
    master = link.get("master")
    above = sorted(set(on_top(index, links)) | (set(uppers) - {master}))
    if above:
        return (
            f"{', '.join(above)} {'is' if len(above) == 1 else 'are'} on top of {nic}, and the kernel "
            f"would delete {'it' if len(above) == 1 else 'them'} as it leaves"
        )
    if nexthop_ids:
        many = len(nexthop_ids) > 1
        return (
            f"nexthop object{'s' if many else ''} {', '.join(nexthop_ids)} use{'' if many else 's'} {nic}, "
            f"and the kernel would delete {'them' if many else 'it'} and the routes through "
            f"{'them' if many else 'it'} as it leaves"
        )
    joined = [address_text(a) for a in addresses if flags_of(a) & IFA_F_MCAUTOJOIN]
    if joined:
        # Measured: the kernel's socket keeps the group after the address
        # goes with the NIC, and refuses to join it again (EADDRINUSE).
        return (
            f"{nic} has the multicast address{'es' if len(joined) > 1 else ''} {', '.join(joined)} with "
            "autojoin, whose membership the kernel keeps as the NIC leaves and will not make again"
        )
    made = [q for q in qdiscs if q.get("handle", 0) != 0]
    if made:
        kinds = ", ".join(f"{attr(q, 'TCA_KIND')} {q['handle'] >> 16:x}:" for q in made)
        return f"{nic} has queueing set up by tc ({kinds}), which the kernel deletes with its filters " "as it leaves"
    return None


def name_of(links, index):
    for link in links:
        if link.get("index") == index:
            return attr(link, "IFLA_IFNAME") or str(index)
    return f"interface {index}"
