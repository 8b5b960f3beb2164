"""An eth0 that carries a default route is the machine's own network: both
programs refuse it (IPv4, IPv6, a table of its own, a device on its wire)
in one line, status 1, with no frame reaching the board's end; an eth0
with an address and no default route runs as it always has. The emulated
board refuses such an interface the same way."""

import os
import subprocess

import pytest

import netns
import oracle

HOST = bytes([0, 0, 0, 0, 0, 2])

ADVICE = (
    "it is this machine's own network, not the board's link, and nothing was sent; give the board a NIC of "
    "its own and lend it as eth0 with 'burstloop-netns up NIC' (burstloop-netns(8))\n"
)


def ip(ns, *args):
    """An ip command in ns, or a sysctl where args begin with "sysctl"."""
    argv = ["ip", "netns", "exec", ns, *args] if args[0] == "sysctl" else ["ip", "-n", ns, *args]
    subprocess.run(argv, check=True, capture_output=True)


# Routes that name only their nexthop object, as the kernel dumps them here.
NO_COMPAT = ["sysctl", "-qw", "net.ipv4.nexthop_compat_mode=0"]
# IPv6 on in the host's namespace alone, for the IPv6 case: its neighbour
# traffic is the kernel's, from eth0's own address, never the program's.
WITH_IPV6 = ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.eth0.disable_ipv6=0"]

# The steps that give eth0's wire a default route, and how the refusal names it.
ROUTES = {
    "ipv4": (
        [["addr", "add", "10.9.0.2/24", "dev", "eth0"], ["route", "add", "default", "via", "10.9.0.1"]],
        "IPv4, table main, via 10.9.0.1",
    ),
    "ipv6": (
        [WITH_IPV6, ["-6", "route", "add", "default", "via", "fe80::1", "dev", "eth0"]],
        "IPv6, table main, via fe80::1",
    ),
    "table-100": (
        [
            ["addr", "add", "10.9.0.2/24", "dev", "eth0"],
            ["route", "add", "default", "via", "10.9.0.254", "dev", "eth0", "table", "100"],
        ],
        "IPv4, table 100, via 10.9.0.254",
    ),
    # The default route on a device that sends by eth0's wire, not on eth0.
    "bridge-of-eth0": (
        [
            ["link", "add", "br0", "type", "bridge"],
            ["link", "set", "eth0", "master", "br0"],
            ["link", "set", "br0", "up"],
            ["addr", "add", "10.9.0.2/24", "dev", "br0"],
            ["route", "add", "default", "via", "10.9.0.1"],
        ],
        "IPv4, table main, via 10.9.0.1, out of br0, on the same wire",
    ),
    "macvlan-on-eth0": (
        [
            ["link", "add", "link", "eth0", "name", "mv0", "type", "macvlan"],
            ["link", "set", "mv0", "up"],
            ["addr", "add", "10.9.0.2/24", "dev", "mv0"],
            ["route", "add", "default", "via", "10.9.0.1"],
        ],
        "IPv4, table main, via 10.9.0.1, out of mv0, on the same wire",
    ),
    "nexthop-object": (
        [
            NO_COMPAT,
            ["addr", "add", "10.9.0.2/24", "dev", "eth0"],
            ["nexthop", "add", "id", "1", "via", "10.9.0.1", "dev", "eth0"],
            ["route", "add", "default", "nhid", "1"],
        ],
        "IPv4, table main, nexthop object 1",
    ),
    "vxlan-over-eth0": (
        [
            ["addr", "add", "10.9.0.2/24", "dev", "eth0"],
            ["link", "add", "vx1", "type", "vxlan", "id", "5", "dev", "eth0", "dstport", "4789", "remote", "10.9.0.1"],
            ["link", "set", "vx1", "up"],
            ["addr", "add", "10.8.0.2/24", "dev", "vx1"],
            ["route", "add", "default", "via", "10.8.0.1"],
        ],
        "IPv4, table main, via 10.8.0.1, out of vx1, on the same wire",
    ),
    # eth0 a veth whose other end is bridged with the link to the board.
    "bridge-of-veth-peer": (
        [
            ["link", "set", "eth0", "down"],
            ["link", "set", "eth0", "name", "wire0"],
            ["link", "add", "eth0", "type", "veth", "peer", "name", "vp1"],
            ["link", "add", "br0", "type", "bridge"],
            ["link", "set", "vp1", "master", "br0"],
            ["link", "set", "wire0", "master", "br0"],
            *[["link", "set", d, "up"] for d in ("wire0", "vp1", "eth0", "br0")],
            ["addr", "add", "10.9.0.2/24", "dev", "br0"],
            ["route", "add", "default", "via", "10.9.0.1"],
        ],
        "IPv4, table main, via 10.9.0.1, out of br0, on the same wire",
    ),
}

# An eth0 with an address and routes that are not default routes.
OWN_ROUTES = {
    "route-of-a-subnet": [
        ["addr", "add", "10.9.0.2/24", "dev", "eth0"],
        ["route", "add", "10.20.0.0/16", "via", "10.9.0.254"],
    ],
    # The default route by another NIC's nexthop object is no route of eth0's.
    "default-route-by-another-nics-nexthop": [
        NO_COMPAT,
        ["addr", "add", "10.9.0.2/24", "dev", "eth0"],
        ["link", "add", "up0", "type", "veth", "peer", "name", "up1"],
        ["link", "set", "up1", "up"],
        ["link", "set", "up0", "up"],
        ["nexthop", "add", "id", "1", "dev", "up0"],
        ["route", "add", "default", "nhid", "1"],
    ],
}


@pytest.mark.parametrize("source", ["random", "zero"])
@pytest.mark.parametrize("route", ROUTES)
def test_default_route_refused(link_pair, programs, boardsim, scratch, route, source):
    host, board = link_pair
    steps, named = ROUTES[route]
    for step in steps:
        ip(host, *step)
    pcap = os.path.join(scratch, "board.pcap")
    with netns.Board(board, boardsim, "--pcap", pcap) as b:
        run = netns.run_in(host, [programs[source]])
        seen = b.stop()
    sent = [f for _, f in netns.read_pcap(pcap) if f[6:12] == HOST]
    refusal = f"eth0 carries a default route ({named}): " + ADVICE
    assert (run.stdout.decode(), run.stderr.decode(), run.returncode) == ("", refusal, 1)
    assert not sent and not seen.get(
        "host frames received"
    ), f"{len(sent)} frames of the host's reached the board; it counted {seen}"


@pytest.mark.parametrize("routes", OWN_ROUTES)
def test_no_default_route_runs_as_ever(link_pair, programs, boardsim, scratch, routes):
    """The full run, its report compared whole with what the board's
    frames call for."""
    host, board = link_pair
    for step in OWN_ROUTES[routes]:
        ip(host, *step)
    pcap = os.path.join(scratch, "board.pcap")
    with netns.Board(board, boardsim, "--pcap", pcap) as b:
        run = netns.run_in(host, [programs["random"]])
        b.stop()
    frames = [f for _, f in netns.read_pcap(pcap)]
    startup, _ = oracle.startup("random")
    expected, replies, status = oracle.report(startup, [f for f in frames if f[6:12] != HOST])
    problems, _ = oracle.compare(run.stdout.decode(), expected)
    if run.returncode != status or status != 0 or run.stderr or replies != oracle.BUDGET:
        problems.append(f"status {run.returncode}, {replies} replies, stderr {run.stderr!r}")
    if sum(1 for f in frames if f[6:12] == HOST) != oracle.BUDGET + 1:
        problems.append("the board did not get every host frame")
    assert not problems, "\n".join(problems)


def test_board_refuses_a_default_route(link_pair, boardsim):
    _, board = link_pair
    ip(board, "addr", "add", "10.9.0.1/24", "dev", netns.BOARD_IF)
    ip(board, "route", "add", "default", "via", "10.9.0.2")
    run = netns.run_in(board, [boardsim, "--interface", netns.BOARD_IF])
    refusal = (
        "burstloop-boardsim: board0 carries a default route (IPv4, table main, via 10.9.0.2): it is this "
        "machine's own network, not a bench link, and nothing was sent; give the emulated board a NIC of its "
        "own, lent with 'burstloop-netns --netns NAME up NIC' (burstloop-netns(8))\n"
    )
    assert (run.stdout.decode(), run.stderr.decode(), run.returncode) == ("", refusal, 1)
