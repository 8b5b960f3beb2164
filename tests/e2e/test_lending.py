"""tools/bench-netns lends scratch NICs (veth ends in a namespace that stands
for the machine, their peers in another) and gives them back: after down,
the machine's links, addresses, routes of every table, rules, neighbours
and qdiscs, as `ip -json -details` and `tc -json` show them, and the NICs'
settings in /proc/sys are what they were before up (lifetimes and route
expiries less the time that passed), and nothing of the lending is left.
Cases: every kind of address and route (metrics, locks, realms, congestion
control, an IPv6 route's lifetime, a gateway of the other family, one
reached through another route, a peer and a prefix whose routes the kernel
makes), permanent, extern_learn and proxy neighbours and a stable secret, with
and without carrier, a bridge port, a NIC that is down; the refusals (a
macvlan or vxlan on the NIC, a nexthop object, default routes, a multipath
route over another NIC, autojoin, tc queueing, the other name eth0, lo),
each one line with nothing changed; an address that expires while lent; up
from inside the machine's namespace and down from another, up under ip
netns exec, two NICs of one name; records that are not what up writes, and
FIFOs; the NIC's name taken while it is lent; run where the namespace
died; the home namespace gone; a timing tool that hangs, and one whose
output is not UTF-8; an interface named in bytes that are not UTF-8; bad
command lines; signals in the first moments; the timing steps against
stand-ins for ethtool and hwstamp_ctl (a NIC that can, one that can in
part, one that cannot); two ups at once for one namespace; up and down
stopped at each of their steps (killed before it, killed after it,
refused, or sent a stop signal; the tool's netlink changes counted with
the stand-ins' calls), each followed by down; and twenty lendings killed
at random moments (the seed is printed, and said when they fail;
BENCHNETNS_SEED=N in the environment repeats one); up killed at each step
while its call goes on into down; up killed inside its ip netns add.

Each case makes its own machine and lends to a namespace of its own; one
runs by name:

    sudo /usr/bin/python3 -m pytest -p no:cacheprovider tests/e2e/test_lending.py -k 'refused and macvlan'
"""

import contextlib
import difflib
import fcntl
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import netns

here = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(here, "..", "..", "tools", "bench-netns")
STANDIN = os.path.join(here, "standin")
STATE = "/run/burstloop-netns"
NIC, OTHER = "enp9s0", "enp10s0"
FOREVER = 4294967295

REAL_IP = shutil.which("ip")
BASE_ENV = {k: v for k, v in os.environ.items() if k not in ("SUDO_UID", "SUDO_GID")}


ADDRESSES = [
    ["10.1.1.1", "peer", "10.1.1.2/32"],
    ["10.9.0.1/24", "noprefixroute", "label", f"{NIC}:lab", "valid_lft", "3000", "preferred_lft", "2000"],
    ["10.8.0.1/24", "broadcast", "10.8.0.7"],
    ["10.7.0.1/24"],
    ["10.7.0.2/24"],  # a secondary address: it must stay second
    ["10.6.0.1/24", "broadcast", "+", "metric", "55"],
    ["2001:db8::1/64", "nodad"],
    ["2001:db8:1::1/64", "nodad", "noprefixroute", "valid_lft", "4000", "preferred_lft", "3000"],
]
# Added once the NIC is up: the kernel makes the route to the peer, and
# the prefix route of an address with lifetimes, only for an address that
# comes while the NIC is up.
ADDED_UP = [
    ["2001:db8:8::1", "peer", "2001:db8:8::2", "nodad"],
    ["2001:db8:9::1/64", "nodad", "valid_lft", "5000", "preferred_lft", "4000"],
]
ROUTES = [
    ["10.20.0.0/16", "via", "10.8.0.254"],
    ["10.30.0.0/16", "via", "10.8.0.254", "table", "100", "metric", "7"],
    ["10.40.0.0/16", "src", "10.8.0.1", "scope", "link", "proto", "static"],
    ["192.0.2.0/24", "via", "10.99.0.1", "onlink", "mtu", "1300"],
    ["0.0.0.0/1", "via", "10.8.0.254", "metric", "300"],
    ["-6", "2001:db8:5::/48", "via", "2001:db8::fe", "metric", "9"],
    "10.52.0.0/16 via 10.8.0.254 features ecn congctl lock cubic rtt 10ms rttvar 5ms ssthresh lock 20 rto_min 200ms "
    "mtu lock 1280".split(),
    ["10.41.0.0/16", "via", "10.8.0.254", "realms", "3/5"],
    ["10.71.0.0/16", "via", "inet6", "2001:db8::fe"],
    # ip lists the second first, before the route that reaches its gateway.
    ["10.99.0.0/16", "scope", "link"],
    ["10.1.0.0/16", "via", "10.99.0.7"],
    # Its lifetime is dumped only in the route's cache info.
    ["-6", "2001:db8:77::/48", "via", "2001:db8::fe", "expires", "500"],
]
NEIGHBOURS = [
    ["10.8.0.5", "lladdr", "02:00:00:00:00:05", "nud", "permanent"],
    ["-6", "2001:db8::5", "lladdr", "02:00:00:00:00:06", "nud", "permanent", "router"],
    ["10.8.0.6", "lladdr", "02:00:00:00:00:07", "nud", "stale", "extern_learn"],
    ["proxy", "10.8.0.42"],
    ["-6", "proxy", "2001:db8::42"],
]
SYSCTLS = [
    ("net.ipv4.conf.NIC.rp_filter", "2"),
    ("net.ipv4.conf.NIC.arp_ignore", "1"),
    ("net.ipv6.conf.NIC.accept_ra", "0"),
    ("net.ipv4.neigh.NIC.base_reachable_time_ms", "12345"),
]
# The secret sets addr_gen_mode 2 by itself, and 2 needs a secret; the
# link-local address made from it stays tentative while there is no carrier.
SECRET = [("net.ipv6.conf.NIC.stable_secret", "2001:db8::1234"), ("net.ipv6.conf.NIC.addr_gen_mode", "3")]
READ_SETTINGS = """
import json, os, sys
found = {}
for folder in ("ipv4/conf", "ipv6/conf", "ipv4/neigh", "ipv6/neigh"):
    for nic in sys.argv[1:]:
        base = f"/proc/sys/net/{folder}/{nic}"
        for leaf in sorted(os.listdir(base)) if os.path.isdir(base) else ():
            try:
                found[f"{folder}/{nic}/{leaf}"] = open(f"{base}/{leaf}").read()
            except OSError:
                pass
print(json.dumps(found))
"""
NICS = {  # for the ethtool and hwstamp_ctl stand-ins
    "can": {
        "caps": [
            "hardware-transmit",
            "software-transmit",
            "hardware-receive",
            "software-receive",
            "software-system-clock",
            "hardware-raw-clock",
        ],
        "filters": ["none", "all"],
        "coalescing": {"adaptive-rx": "on", "rx-usecs": "50", "rx-frames": "0"},
        "refuse": [],
        "hwstamp": [0, 0],
    },
    "in part": {
        "caps": ["hardware-transmit", "hardware-receive", "software-receive"],
        "filters": ["none", "all"],
        "coalescing": {"adaptive-rx": None, "rx-usecs": "8", "rx-frames": "4"},
        "refuse": ["hwstamp", "rx-frames"],
        "hwstamp": [1, 0],
    },
    "cannot": {
        "caps": ["software-transmit", "software-receive", "software-system-clock"],
        "filters": [],
        "coalescing": None,
        "refuse": [],
        "hwstamp": None,
    },
}


def sh(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def sysctl(ns, *settings):
    sh("ip", "netns", "exec", ns, "sysctl", "-qw", *settings)


@contextlib.contextmanager
def machine(carrier=True, bridge=False, nics=(NIC,), few=False, up=True, tags="mb"):
    """A namespace standing for the machine, with NICs whose peers are in
    a second one; yields the machine's name. IPv6 makes no addresses of
    its own there, so that only what the case gives a NIC is on it. few:
    an address of each family and a route through each, not all kinds
    (down has a step for each). up: whether the NIC is up."""
    addresses = [ADDRESSES[1], ADDRESSES[2], ADDRESSES[6]] if few else ADDRESSES
    routes = [ROUTES[0], ROUTES[5]] if few else ROUTES
    home, board = netns.unique(tags[0]), netns.unique(tags[1])
    with netns.namespaces(home, board):
        sysctl(home, "net.ipv6.conf.default.addr_gen_mode=1", "net.ipv6.conf.all.addr_gen_mode=1")
        sysctl(board, "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
        for i, nic in enumerate(nics):
            sh("ip", "-n", home, "link", "add", nic, "type", "veth", "peer", "name", f"board{i}", "netns", board)
            if carrier:
                sh("ip", "-n", board, "link", "set", f"board{i}", "up")
        if bridge:
            sh("ip", "-n", home, "link", "add", "br9", "type", "bridge")
            sh("ip", "-n", home, "link", "set", NIC, "master", "br9")
            sh("ip", "-n", home, "link", "set", NIC, "type", "bridge_slave", *"cost 7 priority 40 learning off".split())
            sh("ip", "-n", home, "addr", "add", "10.5.0.1/24", "dev", "br9")
            sh("ip", "-n", home, "link", "set", "br9", "up")
            sh("ip", "-n", home, "link", "set", NIC, "up")
        else:
            settings = SYSCTLS + (SECRET if carrier and up and not few else [])
            sysctl(home, *[f"{k.replace('NIC', NIC)}={v}" for k, v in settings])
            sh("ip", "-n", home, "link", "set", NIC, "mtu", "1400", "alias", "bench cable 3")
            for words in addresses:
                family = ["-6"] if ":" in words[0] else []
                sh("ip", "-n", home, *family, "addr", "add", *words, "dev", NIC)
            if not up:  # the kernel keeps no routes through a NIC that is down
                routes = []
            else:
                sh("ip", "-n", home, "link", "set", NIC, "up")
                for words in ADDED_UP if not few else ():
                    sh("ip", "-n", home, "-6", "addr", "add", *words, "dev", NIC)
            for words in routes:
                family, words = (words[:1], words[1:]) if words[0] == "-6" else ([], words)
                sh("ip", "-n", home, *family, "route", "add", *words, "dev", NIC)
            for words in NEIGHBOURS if up else ():
                family, words = (words[:1], words[1:]) if words[0] == "-6" else ([], words)
                sh("ip", "-n", home, *family, "neigh", "add", *words, "dev", NIC)
        for nic in nics[1:]:
            sh("ip", "-n", home, "addr", "add", "10.66.0.1/24", "dev", nic)
            sh("ip", "-n", home, "link", "set", nic, "up")
        yield home


def ip_json(ns, *args):
    # A name may be any bytes: kept as they are, as lone surrogates.
    return json.loads(
        subprocess.run(["ip", "-n", ns, "-json", "-details", *args], check=True, capture_output=True).stdout.decode(
            "utf-8", "surrogateescape"
        )
        or "[]"
    )


def strip(value):
    """The state without what the kernel keeps counting (timers, counters)."""
    if isinstance(value, dict):
        return {k: strip(v) for k, v in value.items() if not k.endswith("_timer") and not k.startswith("stats")}
    if isinstance(value, list):
        return [strip(v) for v in value]
    return value


def settled(links):
    """Whether every link's operational state has caught up with its
    carrier, and no address is still being checked for duplicates."""
    for link in links:
        flags = link.get("flags", [])
        if "UP" in flags and ("LOWER_UP" in flags) == ("NO-CARRIER" in flags):
            return False
        if any(a.get("tentative") for a in link.get("addr_info", [])):
            return False
    return True


def capture(home):
    """The machine's links, addresses and routes, once they are settled;
    lifetimes apart, as {(interface, address): (valid, preferred)}."""
    deadline = time.monotonic() + 30
    while True:
        at = time.monotonic()
        addresses = ip_json(home, "address", "show")
        if settled(addresses) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    lifetimes = {}
    for link in addresses:
        for a in link.get("addr_info", []):
            lifetimes[(link["ifname"], a["local"])] = (a.pop("valid_life_time"), a.pop("preferred_life_time"))
    # Routes of one prefix are listed in the order they were made, which
    # for those the kernel makes is no part of the state.
    routes = ip_json(home, "-4", "route", "show", "table", "all") + ip_json(home, "-6", "route", "show", "table", "all")
    for r in routes:
        if "expires" in r:
            lifetimes[("route", r["dst"], r.get("table"))] = (r.pop("expires"),) * 2
    settings = json.loads(
        subprocess.run(
            ["ip", "netns", "exec", home, sys.executable, "-c", READ_SETTINGS, NIC, OTHER],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    )
    neighbours = [n for n in ip_json(home, "neigh", "show") if "PERMANENT" in n.get("state", []) or "extern_learn" in n]
    neighbours += ip_json(home, "neigh", "show", "proxy")
    rules = ip_json(home, "-4", "rule", "show") + ip_json(home, "-6", "rule", "show")
    return {
        "links": strip(ip_json(home, "link", "show")),
        "addresses": strip(addresses),
        "settings": settings,
        "neighbours": neighbours,
        "rules": rules,
        "qdiscs": sorted(
            json.loads(
                subprocess.run(
                    ["tc", "-n", home, "-json", "qdisc", "show"], check=True, capture_output=True, text=True
                ).stdout
                or "[]"
            ),
            key=lambda q: json.dumps(q, sort_keys=True),
        ),
        "routes": sorted(strip(routes), key=lambda r: json.dumps(r, sort_keys=True)),
        "lifetimes": lifetimes,
        "at": at,
    }


def differences(before, after):
    problems = []
    for key in ("links", "addresses", "routes", "settings", "neighbours", "rules", "qdiscs"):
        if before[key] != after[key]:
            a = json.dumps(before[key], indent=1, sort_keys=True).splitlines()
            b = json.dumps(after[key], indent=1, sort_keys=True).splitlines()
            diff = [line for line in difflib.unified_diff(a, b, lineterm="", n=0) if line[:1] in "+-"][2:12]
            problems.append(f"{key} differ: " + " | ".join(d.strip() for d in diff))
    passed = after["at"] - before["at"] + 2  # whole seconds, each side rounded
    if before["lifetimes"].keys() != after["lifetimes"].keys():
        problems.append(f"addresses with lifetimes differ: {sorted(before['lifetimes'])} {sorted(after['lifetimes'])}")
    for where, was in before["lifetimes"].items():
        now = after["lifetimes"].get(where)
        for old, new in zip(was, now or ()):
            if (old == FOREVER) != (new == FOREVER) or not 0 <= old - new <= passed:
                problems.append(f"{where}: lifetimes {was} before, {now} after, {passed:.0f} s apart")
    return problems


def leftovers(lent, home):
    """What of a lending is still there after down: its namespace, its
    record, a lock of its namespace or of a NIC of the machine's."""
    found = [f"namespace {lent}"] if netns.exists(lent) else []
    mark = "@" + identity(home)
    for folder, test in (("lent", lambda f: lent in f), ("locks", lambda f: lent in f or f.endswith(mark))):
        with contextlib.suppress(FileNotFoundError):
            found += [f"{STATE}/{folder}/{f}" for f in sorted(os.listdir(f"{STATE}/{folder}")) if test(f)]
    return found


def identity(home):
    try:
        st = os.stat(f"/run/netns/{home}")
    except FileNotFoundError:
        return "(gone)"
    return f"{st.st_dev}:{st.st_ino}"


def back(out, home, lent):
    """Whether down's last line says the NIC is back where it came from."""
    last = rf"^bench-netns: {NIC} is back in namespace {home} as it was: .*; namespace {lent} is removed\n\Z"
    return re.search(last, out, re.M) is not None


def clean(lent, home):
    subprocess.run(["ip", "netns", "del", lent], capture_output=True)
    for path in leftovers(lent, home):
        if path.startswith(STATE):
            os.unlink(path)


def tool(*args, env=None, home=None, lent=None):
    where = ["--from", home] if home else []
    return subprocess.run(
        [TOOL, "--netns", lent, *where, *args], capture_output=True, text=True, env=env or BASE_ENV, timeout=120
    )


def one_line(result, prefix):
    """Problems with a failure's message: one line of the tool's own."""
    lines = result.stderr.splitlines()
    if result.returncode != 1 or len(lines) != 1 or not lines[0].startswith(prefix):
        return [f"status {result.returncode}, stderr {result.stderr!r} (one line {prefix!r}... wanted)"]
    return []


class StandIns:
    """A directory of stand-ins on PATH, their log and their NIC."""

    def __init__(self, names, nic=None):
        self.dir = tempfile.mkdtemp(prefix="benchnetns")
        os.chmod(self.dir, 0o755)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        for name in names:
            os.symlink(STANDIN, os.path.join(bin_dir, name))
        self.env = dict(
            BASE_ENV,
            PATH=bin_dir + ":" + BASE_ENV.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            STANDIN_DIR=self.dir,
            REAL_IP=REAL_IP,
            BURSTLOOP_NETNS_FAULTS=self.dir,
        )
        if nic is not None:
            self.write_nic(nic)

    def stop(self, at, mode):
        for leaf in ("count", "log"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.dir, leaf))
        with open(os.path.join(self.dir, "stop"), "w") as f:
            f.write(f"{at} {mode}\n")

    def calls(self):
        try:
            with open(os.path.join(self.dir, "count")) as f:
                return int(f.read())
        except FileNotFoundError:
            return 0

    def log(self, names=("ethtool", "hwstamp_ctl")):
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return [line.rstrip("\n") for line in f if line.split()[0] in names]
        except FileNotFoundError:
            return []

    def nic(self):
        base = os.path.join(self.dir, "nic")

        def read(*path):
            with open(os.path.join(base, *path)) as f:
                return f.read().strip()

        c = os.path.join(base, "c")
        return {
            "caps": read("caps").split(),
            "filters": read("filters").split(),
            "coalescing": {k: None if read("c", k) == "n/a" else read("c", k) for k in sorted(os.listdir(c))}
            if os.path.isdir(c)
            else None,
            "refuse": sorted(os.listdir(os.path.join(base, "refuse"))),
            "hwstamp": [int(read("hw", "tx")), int(read("hw", "rx"))]
            if os.path.isdir(os.path.join(base, "hw"))
            else None,
        }

    def write_nic(self, nic):
        base = os.path.join(self.dir, "nic")
        shutil.rmtree(base, ignore_errors=True)
        for folder in (
            ("refuse",)
            + (("c",) if nic["coalescing"] is not None else ())
            + (("hw",) if nic["hwstamp"] is not None else ())
        ):
            os.makedirs(os.path.join(base, folder))
        files = {"caps": "".join(w + "\n" for w in nic["caps"]), "filters": "".join(w + "\n" for w in nic["filters"])}
        files.update({f"refuse/{k}": "" for k in nic["refuse"]})
        files.update({f"c/{k}": ("n/a" if v is None else v) + "\n" for k, v in (nic["coalescing"] or {}).items()})
        if nic["hwstamp"] is not None:
            files.update({"hw/tx": f"{nic['hwstamp'][0]}\n", "hw/rx": f"{nic['hwstamp'][1]}\n"})
        for path, text in files.items():
            with open(os.path.join(base, path), "w") as f:
                f.write(text)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Lab:
    """The machines a case makes, and the namespaces it lends to: lent, and
    any other it names (lent and a suffix). After the case, what is left of
    each lending is removed, then each machine, also when the case failed."""

    def __init__(self, stack):
        self.stack = stack
        self.lent = netns.unique("n")
        self.names = [self.lent]

    def machine(self, **kind):
        """A machine made by machine(**kind): its namespace's name."""
        home = self.stack.enter_context(machine(**kind))
        self.stack.callback(self.clean, home)
        return home

    def clean(self, home):
        for name in self.names:
            clean(name, home)

    def name(self, suffix):
        """Another namespace to lend to."""
        self.names.append(self.lent + suffix)
        return self.names[-1]

    def remove_after(self, path):
        self.stack.callback(unlink_quietly, path)


def unlink_quietly(path):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


@pytest.fixture(scope="module", autouse=True)
def tool_state():
    """The tool's folders of records and locks go once the cases leave them
    empty."""
    yield
    netns.remove_empty_state()


@pytest.fixture
def lab():
    with contextlib.ExitStack() as stack:
        yield Lab(stack)


@pytest.fixture
def timers():
    """Stand-ins for ethtool and hwstamp_ctl, answering as a NIC that can."""
    standins = StandIns(["ethtool", "hwstamp_ctl"], NICS["can"])
    yield standins
    standins.remove()


@pytest.fixture
def steps():
    """The same with ip standing in too, which counts the tool's steps."""
    standins = StandIns(["ip", "ethtool", "hwstamp_ctl"], NICS["can"])
    yield standins
    open(os.path.join(standins.dir, "go"), "w").close()  # a call still waiting to outlive the tool ends
    standins.remove()


def lend(home, lent, env=None):
    """up of the NIC from home to lent, not waiting for carrier: its result,
    and what is wrong with it."""
    up = tool("--wait", "0", "up", NIC, home=home, lent=lent, env=env)
    return up, [] if up.returncode == 0 else [f"up: status {up.returncode}, {up.stderr!r}"]


def given_back_by_down(home, lent, before, env=None):
    """What is wrong after a down of lent: it must say that the NIC is back
    where it came from, and leave the machine as it was before up, with
    nothing of the lending left."""
    down = tool("down", lent=lent, env=env)
    problems = []
    if down.returncode != 0 or not back(down.stdout, home, lent):
        problems.append(f"down: status {down.returncode}, {down.stdout!r} {down.stderr!r}")
    return problems + differences(before, capture(home)) + [f"{p} is left" for p in leftovers(lent, home)]


def given_back(case, recorded, status, out, err, lent, home, before, standins):
    """What is wrong after a down that followed a stopped run: it gave the
    NIC back when a record was there and said nothing is lent when none
    was, the machine is as before, nothing is left, and the timing settings
    are back."""
    problems = []
    if recorded and (status != 0 or not back(out, home, lent)):
        problems.append(f"{case}: down: status {status} {out!r} {err!r}")
    if not recorded and (status != 1 or err != f"bench-netns: down: nothing is lent to namespace {lent}\n"):
        problems.append(f"{case}, nothing recorded: down said {status} {err!r}")
    problems += [f"{case}: {p}" for p in differences(before, capture(home))]
    problems += [f"{case}: {p} is left" for p in leftovers(lent, home)]
    if standins.nic() != NICS["can"]:
        problems.append(f"{case}: timing settings not given back: {standins.nic()}")
    return problems


def verdict(problems):
    return "\n".join(problems)


@pytest.mark.parametrize(
    "kind",
    [
        pytest.param({}, id="every-kind"),  # of address and route
        pytest.param({"carrier": False}, id="no-carrier"),  # at up
        pytest.param({"bridge": True}, id="bridge-port"),  # given back to its bridge with its settings
        pytest.param({"up": False}, id="nic-down"),  # with its addresses, given back down
    ],
)
def test_given_back_exactly(lab, kind):
    """Lent as eth0 with its own address, and given back exactly."""
    home = lab.machine(**kind)
    before = capture(home)
    up, problems = lend(home, lab.lent)
    inside = ip_json(lab.lent, "link", "show", "dev", "eth0") if netns.exists(lab.lent) else []
    if not inside or inside[0]["address"] != next(lk for lk in before["links"] if lk["ifname"] == NIC)["address"]:
        problems.append(f"no eth0 with {NIC}'s address in namespace {lab.lent}")
    if not kind.get("carrier", True) and "no carrier on eth0" not in up.stderr:
        problems.append(f"up did not say there is no carrier: {up.stderr!r}")
    problems += given_back_by_down(home, lab.lent, before)
    assert not problems, verdict(problems)


def expected_timing(kind):
    """What the stand-ins must be asked, and what up must say, worked out
    from the NIC's description."""
    nic = NICS[kind]
    asked = [f"ethtool -T {NIC}"]
    said_out, said_err = [
        f"bench-netns: {NIC} stamps: {' '.join(nic['caps'])}; "
        f"hardware receive filters: {' '.join(nic['filters']) or 'none'}"
    ], []
    hardware = "hardware-receive" in nic["caps"] and "all" in nic["filters"]
    undo_hw = []
    if hardware:
        tx, rx = nic["hwstamp"]
        asked += [f"hwstamp_ctl -i {NIC}", f"hwstamp_ctl -i {NIC} -t {tx} -r 1"]
        if "hwstamp" in nic["refuse"]:
            said_err.append(
                f"bench-netns: {NIC} refused to stamp every received frame in hardware "
                "(SIOCSHWTSTAMP failed: Numerical result out of range)"
            )
        else:
            said_out.append(f"bench-netns: {NIC} stamps every received frame in hardware now (rx_filter {rx} before)")
            undo_hw = [f"hwstamp_ctl -i {NIC}", f"hwstamp_ctl -i {NIC} -t {tx} -r {rx}"]
    else:
        said_err.append(
            f"bench-netns: {NIC} cannot stamp every received frame in hardware: "
            "the kernel's software stamps are used"
        )
    asked.append(f"ethtool -c {NIC}")
    undo_c = []
    if nic["coalescing"] is None:
        said_err.append(
            f"bench-netns: {NIC}'s interrupt coalescing cannot be read (ethtool -c: "
            "Cannot get device coalesce settings: Operation not supported): it is left as it is"
        )
    else:
        done, refused = [], []
        for key, target in (("adaptive-rx", "off"), ("rx-usecs", "0"), ("rx-frames", "1")):
            was = nic["coalescing"][key]
            if was is None:
                refused.append(f"{key} (n/a)")
                continue
            asked.append(f"ethtool -C {NIC} {key} {target}")
            if key in nic["refuse"]:
                refused.append(f"{key} (netlink error: Operation not supported)")
            else:
                done.append(f"{key} {target} (was {was})")
                undo_c.insert(0, f"ethtool -C {NIC} {key} {was}")
        if done:
            said_out.append(f"bench-netns: {NIC}'s receive coalescing: {', '.join(done)}")
        if refused:
            said_err.append(f"bench-netns: {NIC}'s driver does not let these be set: {', '.join(refused)}")
        if undo_c:
            undo_c.insert(0, f"ethtool -c {NIC}")
    return asked + undo_hw + undo_c, said_out, said_err


def timing_told(up, kind, lent):
    """What is wrong with what up said of the timing steps."""
    _, said_out, said_err = expected_timing(kind)
    said_out.append(f"bench-netns: {NIC} is eth0 in namespace {lent}; bench-netns --netns {lent} down gives it back")
    said_err.append(f"bench-netns: {NIC} has no interrupts of its own here (a virtual NIC?): no processor to suggest")
    # The lines about the lending itself are the other cases' business.
    told = "".join(
        line
        for line in up.stdout.splitlines(keepends=True)
        if not line.startswith((f"bench-netns: {NIC} leaves ", "bench-netns: what ", "bench-netns: IPv6 is off"))
    )
    if (
        up.returncode == 0
        and told == "".join(line + "\n" for line in said_out)
        and up.stderr == "".join(line + "\n" for line in said_err)
    ):
        return []
    return [f"up: status {up.returncode}\n    said  {up.stdout!r} {up.stderr!r}\n    wanted {said_out!r} {said_err!r}"]


def timing_while_lent(lending, kind):
    """What is wrong with the NIC's timing settings while it is lent: the
    coalescing and the hardware stamping that it lets be set are set."""
    want, problems = NICS[kind], []
    if want["coalescing"]:
        c = want["coalescing"]
        target = {
            k: (c[k] if c[k] is None or k in want["refuse"] else t)
            for k, t in (("adaptive-rx", "off"), ("rx-usecs", "0"), ("rx-frames", "1"))
        }
        if lending["coalescing"] != target:
            problems.append(f"coalescing while lent {lending['coalescing']}, wanted {target}")
    if want["hwstamp"] and "hwstamp" not in want["refuse"] and lending["hwstamp"][1] != 1:
        problems.append(f"hardware stamping while lent {lending['hwstamp']}")
    return problems


@pytest.mark.parametrize("kind", NICS, ids=lambda kind: kind.replace(" ", "-"))
def test_timing(lab, timers, kind):
    """The timing steps on a NIC that can, that can in part, that cannot:
    what the stand-ins are asked, what up says, the NIC's settings while it
    is lent and after down."""
    home, lent = lab.machine(), lab.lent
    timers.write_nic(NICS[kind])
    up = tool("--wait", "0", "up", NIC, home=home, lent=lent, env=timers.env)
    problems = timing_told(up, kind, lent) + timing_while_lent(timers.nic(), kind)
    down = tool("down", lent=lent, env=timers.env)
    if down.returncode != 0 or timers.nic() != NICS[kind]:
        problems.append(f"down: status {down.returncode} {down.stderr!r}; NIC {timers.nic()}, was {NICS[kind]}")
    asked, _, _ = expected_timing(kind)
    if timers.log() != asked:
        problems.append(f"asked {timers.log()}\n    wanted {asked}")
    problems += [f"{p} is left" for p in leftovers(lent, home)]
    assert not problems, verdict(problems)


# What makes a NIC one that is not lent, and the line that says why: the
# commands that make it so (ip's or tc's, run in the machine), the NIC.
MULTIPATH = f"ip route add 10.77.0.0/16 nexthop via 10.8.0.3 dev {NIC} nexthop via 10.66.0.3 dev {OTHER}".split()
REFUSALS = {
    "macvlan": (
        [["ip", "link", "add", "link", NIC, "name", "mv5", "type", "macvlan"]],
        f"mv5 is on top of {NIC}, and the kernel would delete it as it leaves",
        NIC,
    ),
    # Its link is in its kind's data.
    "vxlan": (
        [["ip", "link", "add", "vx1", "type", "vxlan", "id", "5", "dstport", "4789", "dev", NIC]],
        f"vx1 is on top of {NIC}, and the kernel would delete it as it leaves",
        NIC,
    ),
    "nexthop-object": (
        [
            ["ip", "nexthop", "add", "id", "17", "via", "10.8.0.254", "dev", NIC],
            ["ip", "route", "add", "10.70.0.0/16", "nhid", "17"],
        ],
        f"nexthop object 17 uses {NIC}, and the kernel would delete it and the routes through it as it leaves",
        NIC,
    ),
    "default-route": (
        [["ip", "route", "add", "default", "via", "10.8.0.254", "dev", NIC]],
        f"{NIC} carries a default route (IPv4, table main): lent, it would take the machine's network with it",
        NIC,
    ),
    "ipv6-default-route-in-another-table": (
        [["ip", "-6", "route", "add", "default", "via", "2001:db8::fe", "dev", NIC, "table", "200"]],
        f"{NIC} carries a default route (IPv6, table 200): lent, it would take the machine's network with it",
        NIC,
    ),
    "multipath-over-another-nic": (
        [MULTIPATH],
        f"the route to 10.77.0.0/16 also goes through {OTHER}, and the kernel would delete "
        f"all of it as {NIC} leaves",
        NIC,
    ),
    "autojoin": (
        [["ip", "address", "add", "224.0.0.251/32", "dev", NIC, "autojoin"]],
        f"{NIC} has the multicast address 224.0.0.251/32 with autojoin, whose membership the kernel keeps as "
        "the NIC leaves and will not make again",
        NIC,
    ),
    "clsact-with-a-filter": (
        [
            ["tc", "qdisc", "add", "dev", NIC, "clsact"],
            f"tc filter add dev {NIC} egress protocol ip prio 5 u32 match ip dst 10.0.0.3/32".split(),
        ],
        f"{NIC} has queueing set up by tc (clsact ffff:), which the kernel deletes with its filters as it leaves",
        NIC,
    ),
    "other-name-eth0": (
        [["ip", "link", "property", "add", "dev", NIC, "altname", "eth0"]],
        f"{NIC} has the other name eth0, which it cannot take as its name (ip link property del dev "
        f"{NIC} altname eth0)",
        NIC,
    ),
    "loopback": ([], "lo is the namespace's loopback, which cannot leave it", "lo"),
}


@pytest.mark.parametrize("refusal", REFUSALS)
def test_refused(lab, refusal):
    """A NIC that the kernel would take things with, or that the machine
    cannot do without, is not lent: one line, and nothing changes."""
    commands, why, nic = REFUSALS[refusal]
    home = lab.machine(few=True, nics=(NIC, OTHER))
    for argv in commands:
        sh(argv[0], "-n", home, *argv[1:])
    before = capture(home)
    up = tool("up", nic, home=home, lent=lab.lent)
    problems = one_line(up, f"bench-netns: up: reading {nic}: {why}: nothing was changed")
    problems += differences(before, capture(home)) + leftovers(lab.lent, home)
    assert not problems, verdict(problems)


def test_expired_while_lent(lab):
    """An address that expires while the NIC is lent is not given back, nor
    the routes that need it; down says so and finishes."""
    home, lent = lab.machine(few=True), lab.lent
    before = capture(home)
    sh("ip", "-n", home, "addr", "add", "10.3.0.1/24", "valid_lft", "1", "preferred_lft", "1", "dev", NIC)
    sh("ip", "-n", home, "route", "add", "10.45.0.0/16", "via", "10.3.0.254", "dev", NIC)
    added = time.monotonic()
    _, problems = lend(home, lent)
    time.sleep(max(0.0, added + 2.5 - time.monotonic()))  # its lifetime, rounded up, must have passed
    down = tool("down", lent=lent)
    said = (
        f"bench-netns: found {NIC} as eth0 in namespace {lent}\n"
        f"bench-netns: 10.3.0.1/24 expired while {NIC} was lent\n"
        f"bench-netns: the route to 10.45.0.0/16 is not given back: it needs an address that expired "
        f"while {NIC} was lent\n"
        f"bench-netns: {NIC} is back in namespace {home} as it was: 3 addresses, 2 routes and 5 neighbours "
        f"given back, with its link and settings; namespace {lent} is removed\n"
    )
    if down.returncode != 0 or down.stdout != said:
        problems.append(f"down: status {down.returncode} {down.stdout!r} {down.stderr!r}\n    wanted {said!r}")
    problems += differences(before, capture(home)) + leftovers(lent, home)
    assert not problems, verdict(problems)


def test_down_from_another_namespace(lab):
    """up from inside the machine's namespace, down from another: the NIC
    goes back where it came from, known by the namespace's identity."""
    home = lab.machine(few=True)
    before = capture(home)
    up = subprocess.run(
        ["nsenter", f"--net=/run/netns/{home}", TOOL, "--netns", lab.lent, "--wait", "0", "up", NIC],
        capture_output=True,
        text=True,
        env=BASE_ENV,
        timeout=120,
    )
    problems = [] if up.returncode == 0 else [f"up: {up.stderr!r}"]
    problems += given_back_by_down(home, lab.lent, before)
    assert not problems, verdict(problems)


def test_up_refused_under_ip_netns_exec(lab):
    """Under ip netns exec, whose mount namespace dies with the command, up
    is refused in one line, and nothing changes."""
    home = lab.machine(few=True)
    before = capture(home)
    up = subprocess.run(
        ["ip", "netns", "exec", home, TOOL, "--netns", lab.lent, "up", NIC],
        capture_output=True,
        text=True,
        env=BASE_ENV,
        timeout=120,
    )
    problems = one_line(
        up,
        "bench-netns: up: this runs in a mount namespace of its own (as under ip netns exec), "
        "where the lending's namespace would die with the command: run it from the machine's own "
        "shell; nothing was changed",
    )
    problems += differences(before, capture(home)) + leftovers(lab.lent, home)
    assert not problems, verdict(problems)


def test_two_nics_of_one_name(lab):
    """NICs of one name in two namespaces, lent at once, keep apart: each
    goes back where it came from."""
    home, second = lab.machine(few=True), lab.machine(few=True, tags="st")
    lendings = [(home, lab.lent), (second, lab.name("o"))]
    before = {h: capture(h) for h, _ in lendings}
    ups = [tool("--wait", "0", "up", NIC, home=h, lent=n) for h, n in lendings]
    problems = [f"up: {[u.stderr for u in ups]}"] if any(u.returncode for u in ups) else []
    for h, n in reversed(lendings):
        problems += [f"down {n}: {p}" for p in given_back_by_down(h, n, before[h])]
    assert not problems, verdict(problems)


RECORD_EDITS = ["[]", '"soon"', "{}", '{"netns": "NETNS", "nic": 5}', "\xff\xfe", "null"]
# Edits of the record up wrote: where, and the value put there.
DEEP_EDITS = [
    (["snapshot", "link", "mtu"], -1),
    (["snapshot", "link", "flags"], 5),
    (["snapshot", "addresses", 0, "prefixlen"], "x"),
    (["snapshot", "routes", 0, "attrs"], [5]),
    (["snapshot", "settings"], {"../../../../tmp/x/y": "1"}),
]


def edited(record, where, value):
    """The record with the value put at where."""
    edited = target = json.loads(record)
    for key in where[:-1]:
        target = target[key]
    target[where[-1]] = value
    return json.dumps(edited).encode()


def refused_record(lent, path, data):
    """What is wrong with down's answer to a record at path that holds
    data: it must refuse it in one line, before it moves the NIC."""
    with open(path, "wb") as f:
        f.write(data)
    down = tool("down", lent=lent)
    problems = one_line(down, f"bench-netns: down: reading the record: {path} is not a record as up writes it (")
    if subprocess.run(["ip", "-n", lent, "link", "show", "dev", "eth0"], capture_output=True).returncode:
        problems.append("the NIC was moved")
    return problems


def lent_with_record(lab):
    """A machine of few settings with its NIC lent: (its namespace, the lent
    one, the record's path, the machine before, the record as up wrote it,
    the problems so far)."""
    home, lent = lab.machine(few=True), lab.lent
    path = f"{STATE}/lent/{lent}"
    before = capture(home)
    up, problems = lend(home, lent)
    assert up.returncode == 0, verdict(problems)
    with open(path, "rb") as f:
        return home, lent, path, before, f.read(), problems


def test_records_not_as_written(lab):
    """A record that is not what up writes, also one edited deep inside:
    one line, and the NIC is not moved; the record put back, down gives
    everything back."""
    home, lent, path, before, good, problems = lent_with_record(lab)
    for edit in RECORD_EDITS:
        problems += [
            f"record {edit!r}: {p}" for p in refused_record(lent, path, edit.replace("NETNS", lent).encode("latin-1"))
        ]
    for where, value in DEEP_EDITS:
        problems += [
            f"record with {where} {value!r}: {p}" for p in refused_record(lent, path, edited(good, where, value))
        ]
    with open(path, "wb") as f:
        f.write(good)
    problems += given_back_by_down(home, lent, before)
    assert not problems, verdict(problems)


def test_record_a_fifo(lab):
    """A record that is a FIFO: one line, never a block; nor does a FIFO
    among the records block another up, which reads every record; the
    record put back, down gives everything back."""
    home, lent, path, before, good, problems = lent_with_record(lab)
    os.unlink(path)
    os.mkfifo(path)
    down = tool("down", lent=lent)
    problems += [
        f"a FIFO: {p}" for p in one_line(down, f"bench-netns: down: reading the record: {path} is not a regular file")
    ]
    stray = f"{STATE}/lent/{lent}x"
    os.mkfifo(stray)
    other = tool("up", "nosuch0", home=home, lent=lab.name("y"))
    os.unlink(stray)
    refused = one_line(other, "bench-netns: up: reading nosuch0: no interface nosuch0")
    problems += [f"up beside a FIFO: {p}" for p in refused]
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(good)
    problems += given_back_by_down(home, lent, before)
    assert not problems, verdict(problems)


def test_run_where_the_namespace_is_only_a_file(lab):
    """run in a namespace that is only a file (its namespace died with the
    command that made it): one line of the tool's own, not ip's."""
    lent = lab.lent
    lab.remove_after(f"/run/netns/{lent}")
    os.makedirs("/run/netns", exist_ok=True)
    open(f"/run/netns/{lent}", "w").close()
    r = tool("run", "--", "true", lent=lent)
    problems = one_line(
        r,
        f"bench-netns: run: namespace {lent} is only a file (its namespace died with the "
        f"command that made it): bench-netns --netns {lent} down, then up again",
    )
    assert not problems, verdict(problems)


def test_home_gone(lab):
    """The namespace the NIC came from removed while it is lent, and
    another made under its name: down gives nothing to that one, says in
    one line what finishes it, and keeps the record."""
    home, lent = lab.machine(few=True), lab.lent
    path = f"{STATE}/lent/{lent}"
    _, problems = lend(home, lent)
    sh("ip", "netns", "del", home)
    sh("ip", "netns", "add", home)  # of the same name, another namespace
    down = tool("down", lent=lent)
    problems += one_line(
        down,
        f"bench-netns: down: finding {NIC}: namespace {home} is gone, and with it what {NIC} "
        f"is given back to; the record stays in {path}, and bench-netns --netns {lent} down "
        f"tries again; once {NIC} is back by hand, rm {path} forgets it",
    )
    if not os.path.exists(path):
        problems.append("the record is gone")
    assert not problems, verdict(problems)


@pytest.mark.parametrize("taken", [pytest.param([NIC], id="name"), pytest.param(["pq1", "altname", NIC], id="altname")])
def test_name_taken_at_home(lab, taken):
    """Another interface given the NIC's name (or as its other name) where
    it came from while it is lent: down says so in one line before it
    changes anything, and gives everything back once that one is gone."""
    home, lent = lab.machine(few=True), lab.lent
    path = f"{STATE}/lent/{lent}"
    before = capture(home)
    _, problems = lend(home, lent)
    sh("ip", "-n", home, "link", "add", taken[0], "type", "veth", "peer", "name", "pq0")
    if taken[1:]:
        sh("ip", "-n", home, "link", "property", "add", "dev", taken[0], *taken[1:])
    inside = [(lk["ifname"], lk["flags"]) for lk in ip_json(lent, "link", "show")]
    down = tool("down", lent=lent)
    problems += one_line(
        down,
        f"bench-netns: down: moving {NIC} back to namespace {home}: another interface is "
        f"called {NIC} there ({taken[0]}): rename or remove it; the record stays in {path}, "
        f"and bench-netns --netns {lent} down tries again",
    )
    if [(lk["ifname"], lk["flags"]) for lk in ip_json(lent, "link", "show")] != inside:
        problems.append(f"down changed {lent}'s interfaces")
    sh("ip", "-n", home, "link", "del", taken[0])
    problems += [f"once the name is free: {p}" for p in given_back_by_down(home, lent, before)]
    assert not problems, verdict(problems)


def test_timing_tool_hangs(lab, timers):
    """A timing tool that never returns: a stop ends up at once, in one
    line, and everything is given back."""
    home, lent = lab.machine(few=True), lab.lent
    before = capture(home)
    with open(os.path.join(timers.dir, "hang"), "w") as f:
        f.write("ethtool")
    up = subprocess.Popen(
        [TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", NIC],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=timers.env,
    )
    while up.poll() is None and not any(line.startswith("ethtool -T") for line in timers.log()):
        time.sleep(0.01)
    up.send_signal(signal.SIGINT)
    out, err = up.communicate(timeout=120)
    problems = one_line(
        subprocess.CompletedProcess(up.args, up.returncode, out, err),
        f"bench-netns: up: interrupted: SIGINT; {NIC} is given back as it was",
    )
    problems += differences(before, capture(home)) + leftovers(lent, home)
    assert not problems, verdict(problems)


def test_timing_tool_output_not_utf8(lab, timers):
    """A timing tool whose output is not UTF-8 is read as text: the NIC is
    lent and given back."""
    home, lent = lab.machine(few=True), lab.lent
    before = capture(home)
    with open(os.path.join(timers.dir, "garbage"), "w") as f:
        f.write("ethtool")
    _, problems = lend(home, lent, env=timers.env)
    problems += given_back_by_down(home, lent, before, env=timers.env)
    assert not problems, verdict(problems)


def test_beside_a_name_not_utf8(lab):
    """An interface whose name is not UTF-8 beside the NIC, in the machine
    and in the lent namespace: the NIC is lent and given back."""
    home, lent = lab.machine(few=True), lab.lent
    sh("ip", "-n", home, "link", "add", b"d\xff\xfe", "type", "veth", "peer", "name", "pz0")
    before = capture(home)
    up, problems = lend(home, lent)
    if up.returncode == 0:
        sh("ip", "-n", lent, "link", "add", b"e\xff", "type", "veth", "peer", "name", "pz1")
        sh("ip", "-n", lent, "link", "del", b"e\xff")
    problems += given_back_by_down(home, lent, before)
    assert not problems, verdict(problems)


# Command lines refused as such (status 2): the line that says why, before the usage line.
USAGE = "usage: bench-netns [--netns NAME] [--from NS] [--wait SECONDS] up NIC | down | run -- COMMAND [ARG...]\n"
BAD_LINES = {
    "netns-dot-new": (["--netns", ".x.new", "down"], "down: not a namespace name: .x.new"),
    "netns-newline": (["--netns", "a\nb", "down"], "down: not a namespace name: a\\x0ab"),
    "nic-slash": (["--netns", "nx", "up", "bad/name"], "up: not an interface name: bad/name"),
    "from-itself": (
        ["--netns", "nx", "--from", "nx", "up", NIC],
        "up: the NIC cannot be lent to the namespace it is in: nx",
    ),
    "wait-down": (["--wait", "1", "down"], "down: --wait is for up only (the wait for carrier)"),
    "wait-run": (["--wait", "1", "run", "--", "true"], "run: --wait is for up only (the wait for carrier)"),
}


@pytest.mark.parametrize("line", BAD_LINES)
def test_bad_command_line(line):
    """Status 2, a line that says why, then the usage."""
    args, why = BAD_LINES[line]
    r = subprocess.run([TOOL, *args], capture_output=True, text=True, env=BASE_ENV, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", f"bench-netns: {why}\n" + USAGE)


def test_signalled_at_start():
    """A signal in the first moments: one line and status 1, never a
    traceback; or, before the interpreter has started, the signal's own
    death, with nothing said."""
    problems = []
    lent = netns.unique("n")
    for i in range(16):
        signum = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)[i % 3]
        r = subprocess.Popen(
            [TOOL, "--netns", lent, "down"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=BASE_ENV
        )
        time.sleep(i * 0.005)
        r.send_signal(signum)
        out, err = r.communicate(timeout=60)
        lines = err.splitlines()
        died = r.returncode == -signum and not err
        said = r.returncode == 1 and len(lines) == 1 and lines[0].startswith("bench-netns: ")
        if out or not (died or said):
            problems.append(f"{signum.name} after {i * 5} ms: status {r.returncode} {out!r} {err!r}")
    assert not problems, verdict(problems)


def test_two_ups_at_once(lab):
    """Two ups for one namespace at once, each with a NIC of its own: one
    lends, the other fails in one line."""
    home, lent = lab.machine(nics=(NIC, OTHER)), lab.lent
    before = capture(home)
    problems = []
    for attempt in range(6):
        runs = [
            subprocess.Popen(
                [TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", nic],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                env=BASE_ENV,
            )
            for nic in (NIC, OTHER)
        ]
        results = [(r.wait(timeout=120), r.stdout.read(), r.stderr.read()) for r in runs]
        for r in runs:
            r.stdout.close()
            r.stderr.close()
        won = [i for i, (status, _, _) in enumerate(results) if status == 0]
        lost = [results[i] for i in range(2) if i not in won]
        if (
            len(won) != 1
            or lost[0][0] != 1
            or len(lost[0][2].splitlines()) != 1
            or not re.match(
                r"bench-netns: up: (locking: another bench-netns is working on "
                rf"(namespace {lent}|{NIC}|{OTHER}) right now|\S+ is lent to namespace "
                rf"{lent} already: bench-netns --netns {lent} down first)\n$",
                lost[0][2],
            )
        ):
            problems.append(f"try {attempt + 1}: {results}")
        down = tool("down", lent=lent)
        if down.returncode != 0:
            problems.append(f"try {attempt + 1}: down: {down.stderr!r}")
        problems += differences(before, capture(home))
    problems += leftovers(lent, home)
    assert not problems, verdict(problems)


def test_up_finds_the_lock_taken(lab):
    """An up that finds the namespace's lock taken fails at once, in one
    line, changing nothing."""
    home, lent = lab.machine(nics=(NIC, OTHER)), lab.lent
    before = capture(home)
    os.makedirs(f"{STATE}/locks", exist_ok=True)
    with open(f"{STATE}/locks/netns-{lent}", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        blocked = tool("up", NIC, home=home, lent=lent)
        os.unlink(held.name)
    problems = one_line(blocked, f"bench-netns: up: locking: another bench-netns is working on namespace {lent}")
    problems += differences(before, capture(home)) + leftovers(lent, home)
    assert not problems, verdict(problems)


def test_not_lent_twice(lab):
    """A NIC lent is not lent again, to another namespace: one line."""
    home, lent = lab.machine(nics=(NIC, OTHER)), lab.lent
    before = capture(home)
    first = tool("--wait", "0", "up", NIC, home=home, lent=lent)
    again = tool("up", NIC, home=home, lent=lab.name("x"))
    problems = one_line(again, f"bench-netns: up: {NIC} is lent to namespace {lent} already")
    if first.returncode != 0 or tool("down", lent=lent).returncode != 0:
        problems.append(f"lending {NIC} once: {first.stderr!r}")
    problems += differences(before, capture(home)) + leftovers(lent, home) + leftovers(lent + "x", home)
    assert not problems, verdict(problems)


# Each way of stopping up or down at a step. down keeps no record of its own
# steps: killed before a call is killed after the one before, for it.
STOPS = [("up", mode) for mode in ("kill-before", "kill-after", "fail", "signal")] + [
    ("down", mode) for mode in ("kill-after", "fail", "signal")
]


def at_each_step(stop):
    """stop(N) for N = 1, 2, ... until a run no longer reaches its step N,
    or something is wrong; stop returns whether the run reached its step N,
    and what is wrong. What is wrong."""
    at = 0
    while True:
        at += 1
        reached, problems = stop(at)
        if not reached or problems:
            return problems


def stopped_at(at, verb, mode, home, lent, before, steps):
    """up (or down) stopped at its step `at` in the way `mode`, then down
    alone: whether the run reached that step, and what is wrong."""
    steps.write_nic(NICS["can"])
    if verb == "down":
        lending = tool("--wait", "0", "up", NIC, home=home, lent=lent, env=steps.env)
        if lending.returncode != 0:
            return False, [f"up before down: {lending.stderr!r}"]
    # Each stop signal in turn, at each step.
    how = ("INT", "TERM", "HUP")[at % 3] if mode == "signal" else mode
    steps.stop(at, how)
    args = ("--wait", "0", "up", NIC) if verb == "up" else ("down",)
    stopped = tool(*args, home=home if verb == "up" else None, lent=lent, env=steps.env)
    reached = steps.calls() >= at
    steps.stop(0, "none")
    case = f"{verb} {how} at step {at}"
    problems = []
    # A change that fails is not always a failure (the timing settings
    # of a NIC that will not tell are left alone).
    if mode == "fail" and reached and stopped.returncode != 0:
        problems += [f"{case}: {p}" for p in one_line(stopped, f"bench-netns: {verb}: ")]
    if mode == "signal" and reached:
        said = f"bench-netns: {verb}: interrupted" + (
            f": SIG{how}; {NIC} is given back as it was" if verb == "up" else ""
        )
        problems += [f"{case}: {p}" for p in one_line(stopped, said)]
    recorded = os.path.exists(f"{STATE}/lent/{lent}")
    down = tool("down", lent=lent, env=steps.env)
    problems += given_back(case, recorded, down.returncode, down.stdout, down.stderr, lent, home, before, steps)
    clean(lent, home)
    return reached, problems


@pytest.mark.parametrize("verb, mode", STOPS, ids=[f"{verb}-{mode}" for verb, mode in STOPS])
def test_stopped_at_each_step(lab, steps, verb, mode):
    """up (or down) stopped at its step N (its Nth call of ip, ethtool or
    hwstamp_ctl that changes something), for every N; then down alone
    gives everything back."""
    home = lab.machine(few=True)
    before = capture(home)
    problems = at_each_step(lambda at: stopped_at(at, verb, mode, home, lab.lent, before, steps))
    assert not problems, verdict(problems)


def locked(path):
    """Whether a process holds a lock on the file at path."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return False
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" not in fields[1:2] and len(fields) > 5:
                major, minor, inode = fields[5].split(":")
                if int(inode) == st.st_ino and os.makedev(int(major, 16), int(minor, 16)) == st.st_dev:
                    return True
    return False


def outlived_at(at, home, lent, before, steps):
    """up killed at its step `at`, its call made once down is running:
    whether up reached that step, and what is wrong after down."""
    go = os.path.join(steps.dir, "go")
    steps.write_nic(NICS["can"])
    unlink_quietly(go)
    steps.stop(at, "kill-outlived")
    # The call that outlives up holds its output open: reading
    # that to the end waits for the call too.
    up = subprocess.Popen(
        [TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", NIC],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=steps.env,
    )
    up.wait(timeout=120)
    reached = steps.calls() >= at
    recorded = os.path.exists(f"{STATE}/lent/{lent}")
    steps.stop(0, "none")  # the call that outlives up knows its way already
    down = subprocess.Popen(
        [TOOL, "--netns", lent, "down"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=steps.env
    )
    # The outliving call goes on once down holds the lock of the
    # namespace (seen in /proc/locks, which takes no lock), or
    # once down has ended, whichever comes first.
    while down.poll() is None and not locked(f"{STATE}/locks/netns-{lent}"):
        time.sleep(0.01)
    open(go, "w").close()
    out, err = down.communicate(timeout=120)
    up.stdout.read()
    up.stdout.close()
    case = f"up killed at step {at}, its call made during down"
    problems = given_back(case, recorded, down.returncode, out, err, lent, home, before, steps)
    clean(lent, home)
    return reached, problems


def test_outlived_at_each_step(lab, steps):
    """up killed at its step N while the call it made goes on (an ip that
    was slow to start on a busy machine outlives the tool): the call lands
    while down is already running. down finishes only after it, from where
    the call left the NIC, and gives everything back."""
    home = lab.machine(few=True)
    before = capture(home)
    problems = at_each_step(lambda at: outlived_at(at, home, lab.lent, before, steps))
    assert not problems, verdict(problems)


def test_half_made_namespace(lab, steps):
    """up killed inside its `ip netns add`, which has made the namespace's
    file but not the namespace (as one killed with up's process group,
    or an up of before that cut its call short when interrupted): down
    gives everything back and removes the file."""
    home, lent = lab.machine(few=True), lab.lent
    before = capture(home)
    steps.stop(1, "kill-half-made")
    tool("--wait", "0", "up", NIC, home=home, lent=lent, env=steps.env)
    problems = [] if netns.exists(lent) else [f"the stand-in made no file for namespace {lent}"]
    steps.stop(0, "none")
    problems += given_back_by_down(home, lent, before, env=steps.env)
    if steps.nic() != NICS["can"]:
        problems.append(f"timing settings not given back: {steps.nic()}")
    assert not problems, verdict(problems)


def test_killed_at_random(lab):
    """Twenty lendings of a NIC without carrier, each up killed (SIGKILL
    or SIGTERM) at a random moment, each followed by down alone."""
    seed = int(os.environ.get("BENCHNETNS_SEED") or random.SystemRandom().randrange(1 << 32))
    print(f"seed {seed} (BENCHNETNS_SEED={seed} repeats it)")
    rng = random.Random(seed)
    home, lent = lab.machine(carrier=False), lab.lent
    before = capture(home)
    problems = []
    for i in range(20):
        up = subprocess.Popen(
            [TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", NIC],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=BASE_ENV,
        )
        try:
            up.wait(timeout=rng.uniform(0, 0.25))
        except subprocess.TimeoutExpired:
            up.send_signal(rng.choice((signal.SIGKILL, signal.SIGTERM)))
            up.wait()
        down = tool("down", lent=lent)
        if down.returncode != 0 and down.stderr != f"bench-netns: down: nothing is lent to namespace {lent}\n":
            problems.append(f"lending {i + 1}: down: status {down.returncode} {down.stderr!r}")
        problems += [f"lending {i + 1}: {p}" for p in differences(before, capture(home))]
        problems += [f"lending {i + 1}: {p} is left" for p in leftovers(lent, home)]
        clean(lent, home)
        if problems:
            break
    assert not problems, f"seed {seed} (BENCHNETNS_SEED={seed} repeats it):\n" + verdict(problems)
