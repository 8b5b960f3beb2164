"""An eth0 that carries a default route is the machine's own network: both
programs refuse it (IPv4, IPv6, a table of its own) in one line, status 1,
with no frame reaching the board's end; an eth0 with an address and no
default route runs as it always has. The emulated board refuses such an
interface the same way."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAMS = {"random": sys.argv[1], "zero": sys.argv[2]}
BOARDSIM = sys.argv[3]
HOST = bytes([0, 0, 0, 0, 0, 2])

ADVICE = ("it is this machine's own network, not the board's link, and nothing was sent; give the board a NIC of "
          "its own and lend it as eth0 with 'burstloop-netns up NIC' (burstloop-netns(8))\n")


def ip(ns, *args):
    subprocess.run(["ip", "-n", ns, *args], check=True, capture_output=True)


def with_ipv6(ns):
    """IPv6 on in the host's namespace alone, for the IPv6 case: its
    neighbour traffic is the kernel's, from eth0's own address, never the
    program's."""
    subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0",
                    "net.ipv6.conf.eth0.disable_ipv6=0"], check=True)


ROUTES = {
    "IPv4": ([["addr", "add", "10.9.0.2/24", "dev", "eth0"], ["route", "add", "default", "via", "10.9.0.1"]],
             "IPv4, table main, via 10.9.0.1"),
    "IPv6": ([["-6", "route", "add", "default", "via", "fe80::1", "dev", "eth0"]], "IPv6, table main, via fe80::1"),
    "another table": ([["addr", "add", "10.9.0.2/24", "dev", "eth0"],
                       ["route", "add", "default", "via", "10.9.0.254", "dev", "eth0", "table", "100"]],
                      "IPv4, table 100, via 10.9.0.254"),
}


def refused(family):
    steps, named = ROUTES[family]
    problems = []
    with netns.link_pair() as (host, board), tempfile.TemporaryDirectory() as tmp:
        if family == "IPv6":
            with_ipv6(host)
        for step in steps:
            ip(host, *step)
        pcap = os.path.join(tmp, "board.pcap")
        with netns.Board(board, BOARDSIM, "--pcap", pcap) as b:
            for source, program in PROGRAMS.items():
                run = netns.run_in(host, [program])
                want = f"eth0 carries a default route ({named}): " + ADVICE
                if run.returncode != 1 or run.stdout or run.stderr.decode() != want:
                    problems.append(f"{source}: status {run.returncode}, stdout {run.stdout[:60]!r}, "
                                    f"stderr {run.stderr!r}, expected {want!r}")
            seen = b.stop()
        sent = [f for _, f in netns.read_pcap(pcap) if f[6:12] == HOST]
    if sent or seen.get("host frames received"):
        problems.append(f"{len(sent)} frames of the host's reached the board; it counted {seen}")
    return problems


def address_without_default_route():
    """The full run, its report compared whole with what the board's
    frames call for."""
    problems = []
    with netns.link_pair() as (host, board), tempfile.TemporaryDirectory() as tmp:
        ip(host, "addr", "add", "10.9.0.2/24", "dev", "eth0")
        ip(host, "route", "add", "10.20.0.0/16", "via", "10.9.0.254")
        pcap = os.path.join(tmp, "board.pcap")
        with netns.Board(board, BOARDSIM, "--pcap", pcap) as b:
            run = netns.run_in(host, [PROGRAMS["random"]])
            b.stop()
        frames = [f for _, f in netns.read_pcap(pcap)]
    startup, _ = oracle.startup("random")
    expected, replies, status = oracle.report(startup, [f for f in frames if f[6:12] != HOST])
    problems, _ = oracle.compare(run.stdout.decode(), expected)
    if run.returncode != status or status != 0 or run.stderr or replies != oracle.BUDGET:
        problems.append(f"status {run.returncode}, {replies} replies, stderr {run.stderr!r}")
    if sum(1 for f in frames if f[6:12] == HOST) != oracle.BUDGET + 1:
        problems.append("the board did not get every host frame")
    return problems


def board_refuses():
    with netns.link_pair() as (host, board):
        ip(board, "addr", "add", "10.9.0.1/24", "dev", netns.BOARD_IF)
        ip(board, "route", "add", "default", "via", "10.9.0.2")
        run = netns.run_in(board, [BOARDSIM, "--interface", netns.BOARD_IF])
    want = ("burstloop-boardsim: board0 carries a default route (IPv4, table main, via 10.9.0.2): it is this "
            "machine's own network, not a bench link, and nothing was sent; give the emulated board a NIC of its "
            "own, lent with 'burstloop-netns --netns NAME up NIC' (burstloop-netns(8))\n")
    if run.returncode != 1 or run.stdout or run.stderr.decode() != want:
        return [f"status {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}"]
    return []


CASES = {
    "refused: a default route, IPv4": lambda: refused("IPv4"),
    "refused: a default route, IPv6": lambda: refused("IPv6"),
    "refused: a default route in table 100": lambda: refused("another table"),
    "an address and no default route: the run as ever": address_without_default_route,
    "the emulated board refuses an interface with a default route": board_refuses,
}

netns.require_root()
verdict = oracle.Tally()
for name, case in CASES.items():
    verdict(name, case())
verdict.exit()
