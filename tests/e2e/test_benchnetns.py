"""tools/bench-netns on a NIC that is not called eth0 (a veth end named
enp9s0, with an alias, an address and a route, in a namespace that stands
for the machine): up, a full run against the emulated board through it, and
down without options, which gives the NIC back as it was. A namespace whose
name only begins like the lent one does not stand in the way; down leaves
alone a namespace that up did not make, and one that a process is in."""

import os
import shutil
import subprocess

import pytest

import netns
import oracle

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "bench-netns")
NIC = "enp9s0"
# The tool gives what it makes to the user behind sudo; these runs are root's.
ENV = {k: v for k, v in os.environ.items() if k not in ("SUDO_UID", "SUDO_GID")}


@pytest.fixture
def bench():
    """(machine, board, lent): a namespace standing for the machine whose
    NIC is a veth end with an alias, an address and a route, its peer in
    the board's namespace, and the name of the namespace to lend it to;
    what the tool or the case leaves is removed after the case."""
    machine, board, lent = netns.unique("m"), netns.unique("b"), netns.unique("n")
    with netns.namespaces(machine, board):
        try:
            for ns in (machine, board):
                sysctl = ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"]
                subprocess.run(["ip", "netns", "exec", ns, *sysctl], check=True)
            peer = ["peer", "name", netns.BOARD_IF, "netns", board]
            subprocess.run(["ip", "-n", machine, "link", "add", NIC, "type", "veth", *peer], check=True)
            subprocess.run(
                ["ip", "netns", "exec", board, "sysctl", "-qw", f"net.ipv6.conf.{netns.BOARD_IF}.disable_ipv6=1"],
                check=True,
            )
            subprocess.run(["ip", "-n", board, "link", "set", netns.BOARD_IF, "up"], check=True)
            for step in (
                ["link", "set", NIC, "alias", "bench cable 3"],
                ["addr", "add", "10.9.0.1/24", "dev", NIC],
                ["link", "set", NIC, "up"],
                ["route", "add", "10.20.0.0/16", "via", "10.9.0.254", "dev", NIC],
            ):
                subprocess.run(["ip", "-n", machine, *step], check=True)
            yield machine, board, lent
        finally:
            for name in (lent, lent + "-old"):
                subprocess.run(["ip", "netns", "del", name], capture_output=True)
            shutil.rmtree(os.path.join(netns.LOCKS, "lent", lent), ignore_errors=True)
            netns.remove_empty_state()


def tool(lent, *args, machine=None):
    """The tool on namespace lent, lending from machine where one is given."""
    where = ["--from", machine] if machine else []
    return subprocess.run([SCRIPT, "--netns", lent, *where, *args], capture_output=True, env=ENV, timeout=60)


def nic_state(machine):
    """What down must give back: alias, addresses, routes, up or down."""
    link = subprocess.run(["ip", "-n", machine, "-o", "link", "show", NIC], capture_output=True, text=True).stdout
    addrs = subprocess.run(
        ["ip", "-n", machine, "-o", "-4", "addr", "show", "dev", NIC], capture_output=True, text=True
    ).stdout.split()
    routes = subprocess.run(["ip", "-n", machine, "route", "show", "dev", NIC], capture_output=True, text=True).stdout
    return {
        "alias": link.partition(" alias ")[2].strip(),
        "up": ",UP" in link or "<UP" in link,
        "addresses": [a for a in addrs if "/" in a],
        "routes": sorted(routes.splitlines()),
    }


def test_lend_run_and_give_back(bench, programs, boardsim):
    machine, board, lent = bench
    before = nic_state(machine)
    # Only the same name is the same namespace.
    subprocess.run(["ip", "netns", "add", lent + "-old"], check=True)
    up = tool(lent, "up", NIC, machine=machine)
    assert up.returncode == 0, f"up: status {up.returncode}, {up.stderr!r}"
    problems = []
    with netns.Board(board, boardsim) as b:
        run = tool(lent, "run", "--", programs["random"], machine=machine)
        b.stop()
    startup, _ = oracle.startup("random")
    replies = run.stdout.count(b"received:\n")
    if run.returncode != 0 or not run.stdout.decode().startswith(startup) or run.stderr or replies != oracle.BUDGET:
        problems.append(f"run: status {run.returncode}, stderr {run.stderr!r}, {replies} replies")
    # A process in the namespace keeps it.
    sleeper = subprocess.Popen(
        ["ip", "netns", "exec", lent, "sh", "-c", "echo in; exec sleep 600"], stdout=subprocess.PIPE
    )
    try:
        sleeper.stdout.readline()
        busy = tool(lent, "down")
    finally:
        sleeper.kill()
        sleeper.wait()
    if busy.returncode != 1 or not netns.exists(lent) or b"processes are still in" not in busy.stderr:
        problems.append(f"down with a process inside: status {busy.returncode}, {busy.stderr!r}")
    down = tool(lent, "down")
    after = nic_state(machine)
    if down.returncode != 0 or after != before:
        problems.append(f"down: status {down.returncode}, {down.stderr!r}; {NIC} before {before}, after {after}")
    if netns.exists(lent):
        problems.append(f"namespace {lent} is still there")
    assert not problems, "\n".join(problems)


def test_down_leaves_a_namespace_up_did_not_make(bench):
    _, _, lent = bench
    subprocess.run(["ip", "netns", "add", lent + "-old"], check=True)
    foreign = tool(lent + "-old", "down")
    assert (
        foreign.returncode == 1 and netns.exists(lent + "-old") and b"was not made by" in foreign.stderr
    ), f"down of a namespace up did not make: status {foreign.returncode}, {foreign.stderr!r}"
