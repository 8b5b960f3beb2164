"""tools/bench-netns on a NIC that is not called eth0 (a veth end named
enp9s0, with an alias, an address and a route, in a namespace that stands
for the machine): up, a full run against the emulated board through it, and
down without options, which gives the NIC back as it was. A namespace whose
name only begins like the lent one does not stand in the way; down leaves
alone a namespace that up did not make, and one that a process is in."""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAM, BOARDSIM = sys.argv[1], sys.argv[3]
SCRIPT = os.path.join(here, "..", "..", "tools", "bench-netns")
NIC = "enp9s0"

netns.require_root()
env = {k: v for k, v in os.environ.items() if k not in ("SUDO_UID", "SUDO_GID")}
machine, board = netns.unique("m"), netns.unique("b")
lent = netns.unique("n")
problems = []


def script(*args, source=True):
    where = ["--from", machine] if source else []
    return subprocess.run([SCRIPT, "--netns", lent, *where, *args], capture_output=True, env=env, timeout=60)


def nic_state():
    """What down must give back: alias, addresses, routes, up or down."""
    link = subprocess.run(["ip", "-n", machine, "-o", "link", "show", NIC], capture_output=True, text=True).stdout
    addrs = subprocess.run(["ip", "-n", machine, "-o", "-4", "addr", "show", "dev", NIC], capture_output=True,
                           text=True).stdout.split()
    routes = subprocess.run(["ip", "-n", machine, "route", "show", "dev", NIC], capture_output=True, text=True).stdout
    return {"alias": link.partition(" alias ")[2].strip(), "up": ",UP" in link or "<UP" in link,
            "addresses": [a for a in addrs if "/" in a], "routes": sorted(routes.splitlines())}


with netns.namespaces(machine, board):
    try:
        for ns in (machine, board):
            subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                            "net.ipv6.conf.default.disable_ipv6=1"], check=True)
        subprocess.run(["ip", "-n", machine, "link", "add", NIC, "type", "veth", "peer", "name", netns.BOARD_IF,
                        "netns", board], check=True)
        subprocess.run(["ip", "netns", "exec", board, "sysctl", "-qw",
                        f"net.ipv6.conf.{netns.BOARD_IF}.disable_ipv6=1"], check=True)
        subprocess.run(["ip", "-n", board, "link", "set", netns.BOARD_IF, "up"], check=True)
        for step in (["link", "set", NIC, "alias", "bench cable 3"], ["addr", "add", "10.9.0.1/24", "dev", NIC],
                     ["link", "set", NIC, "up"], ["route", "add", "10.20.0.0/16", "via", "10.9.0.254", "dev", NIC]):
            subprocess.run(["ip", "-n", machine, *step], check=True)
        before = nic_state()
        # Only the same name is the same namespace.
        subprocess.run(["ip", "netns", "add", lent + "-old"], check=True)
        up = script("up", NIC)
        if up.returncode != 0:
            problems.append(f"up: {up.stderr!r}")
        else:
            with netns.Board(board, BOARDSIM) as b:
                run = script("run", "--", PROGRAM)
                b.stop()
            startup, _ = oracle.startup("random")
            if run.returncode != 0 or not run.stdout.decode().startswith(startup) or run.stderr \
                    or run.stdout.count(b"received:\n") != 1001:
                problems.append(f"run: status {run.returncode}, stderr {run.stderr!r}, "
                                f"{run.stdout.count(b'received:')} replies")
            # A process in the namespace keeps it.
            sleeper = subprocess.Popen(["ip", "netns", "exec", lent, "sh", "-c", "echo in; exec sleep 600"],
                                       stdout=subprocess.PIPE)
            sleeper.stdout.readline()
            busy = script("down", source=False)
            sleeper.kill()
            sleeper.wait()
            if busy.returncode != 1 or not netns.exists(lent) or b"processes are still in" not in busy.stderr:
                problems.append(f"down with a process inside: status {busy.returncode}, {busy.stderr!r}")
            down = script("down", source=False)
            after = nic_state()
            if down.returncode != 0 or after != before:
                problems.append(f"down: {down.stderr!r}; {NIC} before {before}, after {after}")
            if netns.exists(lent):
                problems.append(f"namespace {lent} is still there")
        # A namespace that up did not make is left as it is.
        foreign = subprocess.run([SCRIPT, "--netns", lent + "-old", "down"], capture_output=True, env=env, timeout=60)
        if foreign.returncode != 1 or not netns.exists(lent + "-old") or b"was not made by" not in foreign.stderr:
            problems.append(f"down of a namespace up did not make: status {foreign.returncode}, {foreign.stderr!r}")
    finally:
        for name in (lent, lent + "-old"):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        subprocess.run(["rm", "-rf", f"/run/burstloop-netns/lent/{lent}"])
        netns.remove_empty_state()
if problems:
    print("FAIL tools/bench-netns:\n  " + "\n  ".join(problems))
    print("0 passed, 1 failed")
    sys.exit(1)
print(f"ok   tools/bench-netns: {NIC} lent as eth0, a full run, and given back as it was")
print("1 passed, 0 failed")
