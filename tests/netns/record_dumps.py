"""Records the kernel's dumps that the unit tests read: a scratch
namespace of its own with two veth NICs and what can sit on them. Run as
root: /usr/bin/python3 tests/netns/record_dumps.py (it writes dumps/)."""

import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tools"))
from burstloop_netns import netlink, places  # noqa: E402

SETUP = [
    ["link", "add", "enp9s0", "type", "veth", "peer", "name", "board0"],
    ["link", "add", "enp10s0", "type", "veth", "peer", "name", "board1"],
    ["link", "set", "board0", "up"],
    ["link", "set", "board1", "up"],
    ["addr", "add", "10.8.0.1/24", "dev", "enp9s0"],
    ["addr", "add", "10.8.0.2/24", "dev", "enp9s0"],
    ["-6", "addr", "add", "2001:db8::1/64", "dev", "enp9s0", "nodad"],
    ["-6", "addr", "add", "2001:db8:9::1/64", "valid_lft", "5000", "preferred_lft", "4000", "dev", "enp9s0", "nodad"],
    ["addr", "add", "10.66.0.1/24", "dev", "enp10s0"],
    ["link", "set", "enp9s0", "up"],
    ["link", "set", "enp10s0", "up"],
    ["route", "add", "10.20.0.0/16", "via", "10.8.0.254", "dev", "enp9s0", "mtu", "lock", "1300", "congctl", "cubic"],
    ["route", "add", "10.30.0.0/16", "via", "10.8.0.254", "dev", "enp9s0", "table", "100"],
    [
        "route",
        "add",
        "10.40.0.0/16",
        "nexthop",
        "via",
        "10.8.0.3",
        "dev",
        "enp9s0",
        "nexthop",
        "via",
        "10.66.0.3",
        "dev",
        "enp10s0",
    ],
    ["route", "add", "default", "via", "10.66.0.254", "dev", "enp10s0", "table", "200"],
    ["neigh", "add", "10.8.0.5", "lladdr", "02:00:00:00:00:05", "dev", "enp9s0", "nud", "permanent"],
    ["neigh", "add", "10.8.0.6", "lladdr", "02:00:00:00:00:06", "dev", "enp9s0", "extern_learn"],
    ["link", "add", "vx1", "type", "vxlan", "id", "5", "dstport", "4789", "dev", "enp10s0"],
]


def main():
    ns = f"blrec{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(
            [
                "ip",
                "netns",
                "exec",
                ns,
                "sysctl",
                "-qw",
                "net.ipv6.conf.all.addr_gen_mode=1",
                "net.ipv6.conf.default.addr_gen_mode=1",
            ],
            check=True,
        )
        for words in SETUP:
            subprocess.run(["ip", "-n", ns, *words], check=True)
        subprocess.run(["tc", "-n", ns, "qdisc", "add", "dev", "enp10s0", "clsact"], check=True)
        sock = places.socket_in(places.Place(ns), "recording")
        links = netlink.dump_links(sock)
        found = {"links": links, "routes": netlink.dump_routes(sock)}
        for link in links:
            name = netlink.attr(link, "IFLA_IFNAME")
            if name in ("enp9s0", "enp10s0"):
                found[name] = {
                    "index": link["index"],
                    "addresses": netlink.dump_addresses(sock, link["index"]),
                    "neighbours": netlink.dump_neighbours(sock, link["index"]),
                    "qdiscs": netlink.dump_qdiscs(sock, link["index"]),
                }
        sock.close()
        with open(os.path.join(here, "dumps", "machine.json"), "w") as f:
            json.dump(found, f, indent=1, sort_keys=True)
    finally:
        subprocess.run(["ip", "netns", "del", ns])


main()
