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
at random moments (the seed is printed; BENCHNETNS_SEED repeats one); up
killed at each step while its call goes on into down; up killed inside its
ip netns add."""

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

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "harness"))
import netns  # noqa: E402
from oracle import Tally  # noqa: E402

TOOL = os.path.join(here, "..", "..", "tools", "bench-netns")
STANDIN = os.path.join(here, "standin")
STATE = "/run/burstloop-netns"
NIC, OTHER = "enp9s0", "enp10s0"
FOREVER = 4294967295

netns.require_root()
REAL_IP = shutil.which("ip")
BASE_ENV = {k: v for k, v in os.environ.items() if k not in ("SUDO_UID", "SUDO_GID")}
tally = Tally()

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
ADDED_UP = [["2001:db8:8::1", "peer", "2001:db8:8::2", "nodad"],
            ["2001:db8:9::1/64", "nodad", "valid_lft", "5000", "preferred_lft", "4000"]]
ROUTES = [
    ["10.20.0.0/16", "via", "10.8.0.254"],
    ["10.30.0.0/16", "via", "10.8.0.254", "table", "100", "metric", "7"],
    ["10.40.0.0/16", "src", "10.8.0.1", "scope", "link", "proto", "static"],
    ["192.0.2.0/24", "via", "10.99.0.1", "onlink", "mtu", "1300"],
    ["0.0.0.0/1", "via", "10.8.0.254", "metric", "300"],
    ["-6", "2001:db8:5::/48", "via", "2001:db8::fe", "metric", "9"],
    ["10.52.0.0/16", "via", "10.8.0.254", "features", "ecn", "congctl", "lock", "cubic", "rtt", "10ms",
     "rttvar", "5ms", "ssthresh", "lock", "20", "rto_min", "200ms", "mtu", "lock", "1280"],
    ["10.41.0.0/16", "via", "10.8.0.254", "realms", "3/5"],
    ["10.71.0.0/16", "via", "inet6", "2001:db8::fe"],
    # ip lists the second first, before the route that reaches its gateway.
    ["10.99.0.0/16", "scope", "link"],
    ["10.1.0.0/16", "via", "10.99.0.7"],
    # Its lifetime is dumped only in the route's cache info.
    ["-6", "2001:db8:77::/48", "via", "2001:db8::fe", "expires", "500"],
]
NEIGHBOURS = [["10.8.0.5", "lladdr", "02:00:00:00:00:05", "nud", "permanent"],
              ["-6", "2001:db8::5", "lladdr", "02:00:00:00:00:06", "nud", "permanent", "router"],
              ["10.8.0.6", "lladdr", "02:00:00:00:00:07", "nud", "stale", "extern_learn"],
              ["proxy", "10.8.0.42"], ["-6", "proxy", "2001:db8::42"]]
SYSCTLS = [("net.ipv4.conf.NIC.rp_filter", "2"), ("net.ipv4.conf.NIC.arp_ignore", "1"),
           ("net.ipv6.conf.NIC.accept_ra", "0"), ("net.ipv4.neigh.NIC.base_reachable_time_ms", "12345")]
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
    "can": {"caps": ["hardware-transmit", "software-transmit", "hardware-receive", "software-receive",
                     "software-system-clock", "hardware-raw-clock"], "filters": ["none", "all"],
            "coalescing": {"adaptive-rx": "on", "rx-usecs": "50", "rx-frames": "0"}, "refuse": [],
            "hwstamp": [0, 0]},
    "in part": {"caps": ["hardware-transmit", "hardware-receive", "software-receive"],
                "filters": ["none", "all"], "coalescing": {"adaptive-rx": None, "rx-usecs": "8", "rx-frames": "4"},
                "refuse": ["hwstamp", "rx-frames"], "hwstamp": [1, 0]},
    "cannot": {"caps": ["software-transmit", "software-receive", "software-system-clock"], "filters": [],
               "coalescing": None, "refuse": [], "hwstamp": None},
}


def sh(*argv):
    subprocess.run(argv, check=True, capture_output=True)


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
        sh("ip", "netns", "exec", home, "sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1",
           "net.ipv6.conf.all.addr_gen_mode=1")
        sh("ip", "netns", "exec", board, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
           "net.ipv6.conf.default.disable_ipv6=1")
        for i, nic in enumerate(nics):
            sh("ip", "-n", home, "link", "add", nic, "type", "veth", "peer", "name", f"board{i}", "netns", board)
            if carrier:
                sh("ip", "-n", board, "link", "set", f"board{i}", "up")
        if bridge:
            sh("ip", "-n", home, "link", "add", "br9", "type", "bridge")
            sh("ip", "-n", home, "link", "set", NIC, "master", "br9")
            sh("ip", "-n", home, "link", "set", NIC, "type", "bridge_slave", "cost", "7", "priority", "40",
               "learning", "off")
            sh("ip", "-n", home, "addr", "add", "10.5.0.1/24", "dev", "br9")
            sh("ip", "-n", home, "link", "set", "br9", "up")
            sh("ip", "-n", home, "link", "set", NIC, "up")
        else:
            sh("ip", "netns", "exec", home, "sysctl", "-qw",
               *[f"{k.replace('NIC', NIC)}={v}" for k, v in SYSCTLS + (SECRET if carrier and up and not few else [])])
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
    return json.loads(subprocess.run(["ip", "-n", ns, "-json", "-details", *args], check=True,
                                     capture_output=True).stdout.decode("utf-8", "surrogateescape") or "[]")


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
    settings = json.loads(subprocess.run(["ip", "netns", "exec", home, sys.executable, "-c", READ_SETTINGS, NIC,
                                          OTHER], check=True, capture_output=True, text=True).stdout)
    neighbours = [n for n in ip_json(home, "neigh", "show") if "PERMANENT" in n.get("state", []) or "extern_learn" in n]
    neighbours += ip_json(home, "neigh", "show", "proxy")
    return {"links": strip(ip_json(home, "link", "show")), "addresses": strip(addresses), "settings": settings,
            "neighbours": neighbours, "rules": ip_json(home, "-4", "rule", "show") + ip_json(home, "-6", "rule", "show"),
            "qdiscs": sorted(json.loads(subprocess.run(["tc", "-n", home, "-json", "qdisc", "show"], check=True,
                                                       capture_output=True, text=True).stdout or "[]"),
                             key=lambda q: json.dumps(q, sort_keys=True)),
            "routes": sorted(strip(routes), key=lambda r: json.dumps(r, sort_keys=True)), "lifetimes": lifetimes,
            "at": at}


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
    return re.search(rf"^bench-netns: {NIC} is back in namespace {home} as it was: .*; namespace {lent} is "
                     r"removed\n\Z", out, re.M) is not None


def clean(lent, home):
    subprocess.run(["ip", "netns", "del", lent], capture_output=True)
    for path in leftovers(lent, home):
        if path.startswith(STATE):
            os.unlink(path)


def tool(*args, env=None, home=None, lent=None):
    where = ["--from", home] if home else []
    return subprocess.run([TOOL, "--netns", lent, *where, *args], capture_output=True, text=True,
                          env=env or BASE_ENV, timeout=120)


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
        self.env = dict(BASE_ENV, PATH=bin_dir + ":" + BASE_ENV.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
                        STANDIN_DIR=self.dir, REAL_IP=REAL_IP, BURSTLOOP_NETNS_FAULTS=self.dir)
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
        return {"caps": read("caps").split(), "filters": read("filters").split(),
                "coalescing": {k: None if read("c", k) == "n/a" else read("c", k) for k in sorted(os.listdir(c))}
                if os.path.isdir(c) else None,
                "refuse": sorted(os.listdir(os.path.join(base, "refuse"))),
                "hwstamp": [int(read("hw", "tx")), int(read("hw", "rx"))]
                if os.path.isdir(os.path.join(base, "hw")) else None}

    def write_nic(self, nic):
        base = os.path.join(self.dir, "nic")
        shutil.rmtree(base, ignore_errors=True)
        for folder in ("refuse",) + (("c",) if nic["coalescing"] is not None else ()) + \
                (("hw",) if nic["hwstamp"] is not None else ()):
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


def lend_and_give_back(name, **fixture):
    lent = netns.unique("n")
    with machine(**fixture) as home:
        try:
            before = capture(home)
            up = tool("--wait", "0", "up", NIC, home=home, lent=lent)
            problems = [] if up.returncode == 0 else [f"up: status {up.returncode}, {up.stderr!r}"]
            inside = ip_json(lent, "link", "show", "dev", "eth0") if netns.exists(lent) else []
            if not inside or inside[0]["address"] != next(l for l in before["links"] if l["ifname"] == NIC)["address"]:
                problems.append(f"no eth0 with {NIC}'s address in namespace {lent}")
            if not fixture.get("carrier", True) and "no carrier on eth0" not in up.stderr:
                problems.append(f"up did not say there is no carrier: {up.stderr!r}")
            down = tool("down", lent=lent)
            if down.returncode != 0 or not back(down.stdout, home, lent):
                problems.append(f"down: status {down.returncode}, {down.stdout!r} {down.stderr!r}")
            problems += differences(before, capture(home))
            problems += leftovers(lent, home)
        finally:
            clean(lent, home)
    tally(name, problems)


def expected_timing(kind):
    """What the stand-ins must be asked, and what up must say, worked out
    from the NIC's description."""
    nic = NICS[kind]
    asked = [f"ethtool -T {NIC}"]
    said_out, said_err = [f"bench-netns: {NIC} stamps: {' '.join(nic['caps'])}; "
                          f"hardware receive filters: {' '.join(nic['filters']) or 'none'}"], []
    hardware = "hardware-receive" in nic["caps"] and "all" in nic["filters"]
    undo_hw = []
    if hardware:
        tx, rx = nic["hwstamp"]
        asked += [f"hwstamp_ctl -i {NIC}", f"hwstamp_ctl -i {NIC} -t {tx} -r 1"]
        if "hwstamp" in nic["refuse"]:
            said_err.append(f"bench-netns: {NIC} refused to stamp every received frame in hardware "
                            "(SIOCSHWTSTAMP failed: Numerical result out of range)")
        else:
            said_out.append(f"bench-netns: {NIC} stamps every received frame in hardware now (rx_filter {rx} before)")
            undo_hw = [f"hwstamp_ctl -i {NIC}", f"hwstamp_ctl -i {NIC} -t {tx} -r {rx}"]
    else:
        said_err.append(f"bench-netns: {NIC} cannot stamp every received frame in hardware: "
                        "the kernel's software stamps are used")
    asked.append(f"ethtool -c {NIC}")
    undo_c = []
    if nic["coalescing"] is None:
        said_err.append(f"bench-netns: {NIC}'s interrupt coalescing cannot be read (ethtool -c: "
                        "Cannot get device coalesce settings: Operation not supported): it is left as it is")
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


def timing(kind):
    lent = netns.unique("n")
    standins = StandIns(["ethtool", "hwstamp_ctl"], NICS[kind])
    problems = []
    with machine() as home:
        try:
            up = tool("--wait", "0", "up", NIC, home=home, lent=lent, env=standins.env)
            lending = standins.nic()
            down = tool("down", lent=lent, env=standins.env)
            asked, said_out, said_err = expected_timing(kind)
            said_out.append(f"bench-netns: {NIC} is eth0 in namespace {lent}; bench-netns --netns {lent} down gives it "
                            "back")
            said_err.append(f"bench-netns: {NIC} has no interrupts of its own here (a virtual NIC?): "
                            "no processor to suggest")
            # The lines about the lending itself are the other cases' business.
            told = "".join(line for line in up.stdout.splitlines(keepends=True)
                           if not line.startswith((f"bench-netns: {NIC} leaves ", "bench-netns: what ",
                                                   "bench-netns: IPv6 is off")))
            if up.returncode != 0 or told != "".join(line + "\n" for line in said_out) \
                    or up.stderr != "".join(line + "\n" for line in said_err):
                problems.append(f"up: status {up.returncode}\n    said  {up.stdout!r} {up.stderr!r}\n"
                                f"    wanted {said_out!r} {said_err!r}")
            want = NICS[kind]
            if want["coalescing"]:
                c = want["coalescing"]
                target = {k: (c[k] if c[k] is None or k in want["refuse"] else t)
                          for k, t in (("adaptive-rx", "off"), ("rx-usecs", "0"), ("rx-frames", "1"))}
                if lending["coalescing"] != target:
                    problems.append(f"coalescing while lent {lending['coalescing']}, wanted {target}")
            if want["hwstamp"] and "hwstamp" not in want["refuse"] and lending["hwstamp"][1] != 1:
                problems.append(f"hardware stamping while lent {lending['hwstamp']}")
            if down.returncode != 0 or standins.nic() != want:
                problems.append(f"down: status {down.returncode} {down.stderr!r}; NIC {standins.nic()}, was {want}")
            if standins.log() != asked:
                problems.append(f"asked {standins.log()}\n    wanted {asked}")
            problems += leftovers(lent, home)
        finally:
            clean(lent, home)
            standins.remove()
    tally(f"timing steps on a NIC that {kind}", problems)


# What makes a NIC one that is not lent, and the line that says why: the
# commands that make it so (ip's or tc's, run in the machine), the NIC.
MULTIPATH = ["ip", "route", "add", "10.77.0.0/16", "nexthop", "via", "10.8.0.3", "dev", NIC, "nexthop", "via",
             "10.66.0.3", "dev", OTHER]
REFUSALS = [
    ("a macvlan", [["ip", "link", "add", "link", NIC, "name", "mv5", "type", "macvlan"]],
     f"mv5 is on top of {NIC}, and the kernel would delete it as it leaves", NIC),
    ("a vxlan, its link in its kind's data", [["ip", "link", "add", "vx1", "type", "vxlan", "id", "5", "dstport",
                                              "4789", "dev", NIC]],
     f"vx1 is on top of {NIC}, and the kernel would delete it as it leaves", NIC),
    ("a nexthop object", [["ip", "nexthop", "add", "id", "17", "via", "10.8.0.254", "dev", NIC],
                          ["ip", "route", "add", "10.70.0.0/16", "nhid", "17"]],
     f"nexthop object 17 uses {NIC}, and the kernel would delete it and the routes through it as it leaves", NIC),
    ("a default route", [["ip", "route", "add", "default", "via", "10.8.0.254", "dev", NIC]],
     f"{NIC} carries a default route (IPv4, table main): lent, it would take the machine's network with it", NIC),
    ("an IPv6 default route in another table", [["ip", "-6", "route", "add", "default", "via", "2001:db8::fe",
                                                 "dev", NIC, "table", "200"]],
     f"{NIC} carries a default route (IPv6, table 200): lent, it would take the machine's network with it", NIC),
    ("a multipath route over another NIC", [MULTIPATH],
     f"the route to 10.77.0.0/16 also goes through {OTHER}, and the kernel would delete all of it as {NIC} leaves",
     NIC),
    ("an autojoin address", [["ip", "address", "add", "224.0.0.251/32", "dev", NIC, "autojoin"]],
     f"{NIC} has the multicast address 224.0.0.251/32 with autojoin, whose membership the kernel keeps as the NIC "
     "leaves and will not make again", NIC),
    ("a clsact qdisc with a filter", [["tc", "qdisc", "add", "dev", NIC, "clsact"],
                                      ["tc", "filter", "add", "dev", NIC, "egress", "protocol", "ip", "prio", "5",
                                       "u32", "match", "ip", "dst", "10.0.0.3/32"]],
     f"{NIC} has queueing set up by tc (clsact ffff:), which the kernel deletes with its filters as it leaves", NIC),
    ("the other name eth0", [["ip", "link", "property", "add", "dev", NIC, "altname", "eth0"]],
     f"{NIC} has the other name eth0, which it cannot take as its name (ip link property del dev {NIC} altname "
     "eth0)", NIC),
    ("the loopback", [], "lo is the namespace's loopback, which cannot leave it", "lo"),
]


def refused(label, commands, why, nic):
    """A NIC that the kernel would take things with, or that the machine
    cannot do without, is not lent: one line, and nothing changes."""
    lent = netns.unique("n")
    with machine(few=True, nics=(NIC, OTHER)) as home:
        try:
            for argv in commands:
                sh(argv[0], "-n", home, *argv[1:])
            before = capture(home)
            up = tool("up", nic, home=home, lent=lent)
            problems = one_line(up, f"bench-netns: up: reading {nic}: {why}: nothing was changed")
            problems += differences(before, capture(home)) + leftovers(lent, home)
        finally:
            clean(lent, home)
    tally(f"a NIC with {label} is refused in one line, and nothing changes", problems)


def expired_while_lent():
    """An address that expires while the NIC is lent is not given back, nor
    the routes that need it; down says so and finishes."""
    lent = netns.unique("n")
    with machine(few=True) as home:
        try:
            before = capture(home)
            sh("ip", "-n", home, "addr", "add", "10.3.0.1/24", "valid_lft", "1", "preferred_lft", "1", "dev", NIC)
            sh("ip", "-n", home, "route", "add", "10.45.0.0/16", "via", "10.3.0.254", "dev", NIC)
            added = time.monotonic()
            up = tool("--wait", "0", "up", NIC, home=home, lent=lent)
            time.sleep(max(0.0, added + 2.5 - time.monotonic()))  # its lifetime, rounded up, must have passed
            down = tool("down", lent=lent)
            said = (f"bench-netns: found {NIC} as eth0 in namespace {lent}\n"
                    f"bench-netns: 10.3.0.1/24 expired while {NIC} was lent\n"
                    f"bench-netns: the route to 10.45.0.0/16 is not given back: it needs an address that expired "
                    f"while {NIC} was lent\n"
                    f"bench-netns: {NIC} is back in namespace {home} as it was: 3 addresses, 2 routes and 5 neighbours "
                    f"given back, with its link and settings; namespace {lent} is removed\n")
            problems = [] if up.returncode == 0 else [f"up: {up.stderr!r}"]
            if down.returncode != 0 or down.stdout != said:
                problems.append(f"down: status {down.returncode} {down.stdout!r} {down.stderr!r}\n    wanted {said!r}")
            problems += differences(before, capture(home)) + leftovers(lent, home)
        finally:
            clean(lent, home)
    tally("an address expired while lent and the route through it: said, and the rest given back", problems)


# Command lines refused as such (status 2): the line that says why, before the usage line.
USAGE = "usage: bench-netns [--netns NAME] [--from NS] [--wait SECONDS] up NIC | down | run -- COMMAND [ARG...]\n"
BAD_LINES = [
    (["--netns", ".x.new", "down"], "down: not a namespace name: .x.new"),
    (["--netns", "a\nb", "down"], "down: not a namespace name: a\\x0ab"),
    (["--netns", "nx", "up", "bad/name"], "up: not an interface name: bad/name"),
    (["--netns", "nx", "--from", "nx", "up", NIC], "up: the NIC cannot be lent to the namespace it is in: nx"),
    (["--wait", "1", "down"], "down: --wait is for up only (the wait for carrier)"),
    (["--wait", "1", "run", "--", "true"], "run: --wait is for up only (the wait for carrier)"),
]


def beside_a_name_not_utf8():
    """An interface whose name is not UTF-8 beside the NIC, in the machine
    and in the lent namespace: the NIC is lent and given back."""
    lent = netns.unique("n")
    with machine(few=True) as home:
        try:
            sh("ip", "-n", home, "link", "add", b"d\xff\xfe", "type", "veth", "peer", "name", "pz0")
            before = capture(home)
            up = tool("--wait", "0", "up", NIC, home=home, lent=lent)
            problems = [] if up.returncode == 0 else [f"up: {up.stderr!r}"]
            if up.returncode == 0:
                sh("ip", "-n", lent, "link", "add", b"e\xff", "type", "veth", "peer", "name", "pz1")
                sh("ip", "-n", lent, "link", "del", b"e\xff")
            down = tool("down", lent=lent)
            if down.returncode != 0 or not back(down.stdout, home, lent):
                problems.append(f"down: status {down.returncode}, {down.stdout!r} {down.stderr!r}")
            problems += differences(before, capture(home)) + leftovers(lent, home)
        finally:
            clean(lent, home)
    tally("an interface named in bytes that are not UTF-8 beside the NIC: lent and given back", problems)


def bad_command_lines():
    problems = []
    for args, why in BAD_LINES:
        r = subprocess.run([TOOL, *args], capture_output=True, text=True, env=BASE_ENV, timeout=60)
        if r.returncode != 2 or r.stdout or r.stderr != f"bench-netns: {why}\n" + USAGE:
            problems.append(f"{args}: status {r.returncode} {r.stdout!r} {r.stderr!r}")
    tally("bad command lines: status 2, a line that says why, then the usage", problems)


def signalled_at_start():
    """A signal in the first moments: one line and status 1, never a
    traceback; or, before the interpreter has started, the signal's own
    death, with nothing said."""
    problems = []
    lent = netns.unique("n")
    for i in range(16):
        signum = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)[i % 3]
        r = subprocess.Popen([TOOL, "--netns", lent, "down"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=BASE_ENV)
        time.sleep(i * 0.005)
        r.send_signal(signum)
        out, err = r.communicate(timeout=60)
        lines = err.splitlines()
        if out or not (r.returncode == -signum and not err or r.returncode == 1 and len(lines) == 1
                       and lines[0].startswith("bench-netns: ")):
            problems.append(f"{signum.name} after {i * 5} ms: status {r.returncode} {out!r} {err!r}")
    tally("signals in the first moments: one line and status 1, no traceback", problems)


def two_at_once():
    """Two ups for one namespace, each with a NIC of its own: one lends,
    the other fails; and an up that finds the lock taken fails at once."""
    lent = netns.unique("n")
    problems = []
    with machine(nics=(NIC, OTHER)) as home:
        try:
            before = capture(home)
            for attempt in range(6):
                runs = [subprocess.Popen([TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", nic],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=BASE_ENV)
                        for nic in (NIC, OTHER)]
                results = [(r.wait(timeout=120), r.stdout.read(), r.stderr.read()) for r in runs]
                for r in runs:
                    r.stdout.close()
                    r.stderr.close()
                won = [i for i, (status, _, _) in enumerate(results) if status == 0]
                lost = [results[i] for i in range(2) if i not in won]
                if len(won) != 1 or lost[0][0] != 1 or len(lost[0][2].splitlines()) != 1 \
                        or not re.match(r"bench-netns: up: (locking: another bench-netns is working on "
                                        rf"(namespace {lent}|{NIC}|{OTHER}) right now|\S+ is lent to namespace "
                                        rf"{lent} already: bench-netns --netns {lent} down first)\n$", lost[0][2]):
                    problems.append(f"try {attempt + 1}: {results}")
                down = tool("down", lent=lent)
                if down.returncode != 0:
                    problems.append(f"try {attempt + 1}: down: {down.stderr!r}")
                problems += differences(before, capture(home))
            # The lock held: up fails at once, changing nothing.
            os.makedirs(f"{STATE}/locks", exist_ok=True)
            with open(f"{STATE}/locks/netns-{lent}", "a") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                blocked = tool("up", NIC, home=home, lent=lent)
                os.unlink(held.name)
            problems += one_line(blocked, f"bench-netns: up: locking: another bench-netns is working on namespace {lent}")
            # A NIC lent is not lent again, to another namespace.
            first = tool("--wait", "0", "up", NIC, home=home, lent=lent)
            again = tool("up", NIC, home=home, lent=lent + "x")
            problems += one_line(again, f"bench-netns: up: {NIC} is lent to namespace {lent} already")
            if first.returncode != 0 or tool("down", lent=lent).returncode != 0:
                problems.append(f"lending {NIC} once: {first.stderr!r}")
            problems += differences(before, capture(home)) + leftovers(lent, home)
            problems += leftovers(lent + "x", home)
        finally:
            clean(lent, home)
            clean(lent + "x", home)
    tally("two ups for one namespace at once: one lends, the other fails in one line", problems)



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

def stopped_at_each_call(verb):
    """up (or down) stopped at its step N (its Nth call of ip, ethtool or
    hwstamp_ctl that changes something), for every N and every way of
    stopping; then down alone gives everything back."""
    lent = netns.unique("n")
    standins = StandIns(["ip", "ethtool", "hwstamp_ctl"], NICS["can"])
    problems, cases = [], 0
    with machine(few=True) as home:
        try:
            before = capture(home)
            # down keeps no record of its own steps: killed before a call is
            # killed after the one before, for it.
            for mode in ("kill-before", "kill-after", "fail", "signal") if verb == "up" else \
                    ("kill-after", "fail", "signal"):
                at = 1
                while True:
                    standins.write_nic(NICS["can"])
                    if verb == "down":
                        lend = tool("--wait", "0", "up", NIC, home=home, lent=lent, env=standins.env)
                        if lend.returncode != 0:
                            problems.append(f"up before down: {lend.stderr!r}")
                            break
                    # Each stop signal in turn, at each step.
                    how = ("INT", "TERM", "HUP")[at % 3] if mode == "signal" else mode
                    standins.stop(at, how)
                    args = ("--wait", "0", "up", NIC) if verb == "up" else ("down",)
                    stopped = tool(*args, home=home if verb == "up" else None, lent=lent, env=standins.env)
                    reached = standins.calls() >= at
                    standins.stop(0, "none")
                    case = f"{verb} {how} at step {at}"
                    # A change that fails is not always a failure (the timing settings
                    # of a NIC that will not tell are left alone).
                    if mode == "fail" and reached and stopped.returncode != 0:
                        problems += [f"{case}: {p}" for p in one_line(stopped, f"bench-netns: {verb}: ")]
                    if mode == "signal" and reached:
                        problems += [f"{case}: {p}" for p in one_line(
                            stopped, f"bench-netns: {verb}: interrupted" + (f": SIG{how}; {NIC} is given back as it "
                                                                            "was" if verb == "up" else ""))]
                    recorded = os.path.exists(f"{STATE}/lent/{lent}")
                    down = tool("down", lent=lent, env=standins.env)
                    problems += given_back(case, recorded, down.returncode, down.stdout, down.stderr, lent, home,
                                           before, standins)
                    clean(lent, home)
                    cases += 1
                    if not reached or problems:
                        break
                    at += 1
        finally:
            clean(lent, home)
            standins.remove()
    tally(f"{verb} stopped at each of its steps ({cases} cases), then down", problems)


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


def outlived_at_each_call():
    """up killed at its step N while the call it made goes on (an ip that
    was slow to start on a busy machine outlives the tool): the call lands
    while down is already running. down finishes only after it, from where
    the call left the NIC, and gives everything back."""
    lent = netns.unique("n")
    standins = StandIns(["ip", "ethtool", "hwstamp_ctl"], NICS["can"])
    go = os.path.join(standins.dir, "go")
    problems, cases = [], 0
    with machine(few=True) as home:
        try:
            before = capture(home)
            at = 1
            while True:
                standins.write_nic(NICS["can"])
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(go)
                standins.stop(at, "kill-outlived")
                # The call that outlives up holds its output open: reading
                # that to the end waits for the call too.
                up = subprocess.Popen([TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", NIC],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=standins.env)
                up.wait(timeout=120)
                reached = standins.calls() >= at
                recorded = os.path.exists(f"{STATE}/lent/{lent}")
                standins.stop(0, "none")  # the call that outlives up knows its way already
                down = subprocess.Popen([TOOL, "--netns", lent, "down"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=standins.env)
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
                problems += given_back(case, recorded, down.returncode, out, err, lent, home, before, standins)
                clean(lent, home)
                cases += 1
                if not reached or problems:
                    break
                at += 1
        finally:
            open(go, "w").close()
            clean(lent, home)
            standins.remove()
    tally(f"up killed at each of its steps, its call outliving it ({cases} cases), then down", problems)


def half_made_namespace():
    """up killed inside its `ip netns add`, which has made the namespace's
    file but not the namespace (as one killed with up's process group,
    or an up of before that cut its call short when interrupted): down
    gives everything back and removes the file."""
    lent = netns.unique("n")
    standins = StandIns(["ip", "ethtool", "hwstamp_ctl"], NICS["can"])
    with machine(few=True) as home:
        try:
            before = capture(home)
            standins.stop(1, "kill-half-made")
            tool("--wait", "0", "up", NIC, home=home, lent=lent, env=standins.env)
            problems = [] if netns.exists(lent) else [f"the stand-in made no file for namespace {lent}"]
            standins.stop(0, "none")
            down = tool("down", lent=lent, env=standins.env)
            if down.returncode != 0 or not back(down.stdout, home, lent):
                problems.append(f"down: status {down.returncode} {down.stdout!r} {down.stderr!r}")
            problems += differences(before, capture(home)) + leftovers(lent, home)
            if standins.nic() != NICS["can"]:
                problems.append(f"timing settings not given back: {standins.nic()}")
        finally:
            clean(lent, home)
            standins.remove()
    tally("up killed inside its ip netns add, the namespace only a file: down gives back and removes it", problems)


def killed_at_random(seed):
    """Twenty lendings of a NIC without carrier, each up killed (SIGKILL
    or SIGTERM) at a random moment, each followed by down alone."""
    rng = random.Random(seed)
    lent = netns.unique("n")
    problems = []
    with machine(carrier=False) as home:
        try:
            before = capture(home)
            for i in range(20):
                up = subprocess.Popen([TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", NIC],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=BASE_ENV)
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
        finally:
            clean(lent, home)
    tally(f"twenty lendings without carrier killed at random moments, seed {seed}", problems)



def lent_and_back(home, lent, up_argv, down_argv, problems, case, before):
    """up by up_argv, down by down_argv; what is wrong after."""
    up = subprocess.run(up_argv, capture_output=True, text=True, env=BASE_ENV, timeout=120)
    if up.returncode != 0:
        problems.append(f"{case}: up: {up.stderr!r}")
    down = subprocess.run(down_argv, capture_output=True, text=True, env=BASE_ENV, timeout=120)
    if down.returncode != 0 or not back(down.stdout, home, lent):
        problems.append(f"{case}: down: status {down.returncode} {down.stdout!r} {down.stderr!r}")
    problems += [f"{case}: {p}" for p in differences(before, capture(home)) + leftovers(lent, home)]


def where_it_came_from():
    """up from inside the machine's namespace, down from another: the NIC
    goes back where it came from, known by the namespace's identity; under
    ip netns exec, whose mount namespace dies with the command, up is
    refused; NICs of one name in two namespaces keep apart."""
    problems = []
    lent, other = netns.unique("n"), netns.unique("o")
    with machine(few=True) as home:
        try:
            before = capture(home)
            lent_and_back(home, lent, ["nsenter", f"--net=/run/netns/{home}", TOOL, "--netns", lent, "--wait", "0",
                                       "up", NIC], [TOOL, "--netns", lent, "down"], problems, "nsenter", before)
            exec_up = subprocess.run(["ip", "netns", "exec", home, TOOL, "--netns", lent, "up", NIC],
                                     capture_output=True, text=True, env=BASE_ENV, timeout=120)
            problems += one_line(exec_up, "bench-netns: up: this runs in a mount namespace of its own (as under ip "
                                          "netns exec), where the lending's namespace would die with the command: "
                                          "run it from the machine's own shell; nothing was changed")
            problems += differences(before, capture(home)) + leftovers(lent, home)
            with machine(few=True, tags="st") as second:
                twice = capture(second)
                ups = [tool("--wait", "0", "up", NIC, home=h, lent=n) for h, n in ((home, lent), (second, other))]
                if any(u.returncode for u in ups):
                    problems.append(f"two NICs of one name: {[u.stderr for u in ups]}")
                for h, n, was in ((second, other, twice), (home, lent, before)):
                    down = tool("down", lent=n)
                    if down.returncode != 0 or not back(down.stdout, h, n):
                        problems.append(f"two NICs of one name, down {n}: {down.stdout!r} {down.stderr!r}")
                    problems += differences(was, capture(h)) + leftovers(n, h)
                clean(other, second)
        finally:
            clean(lent, home)
            clean(other, home)
    tally("given back where it came from, by the namespace's identity; refused under ip netns exec", problems)


RECORD_EDITS = ["[]", '"soon"', "{}", '{"netns": "NETNS", "nic": 5}', "\xff\xfe", "null"]
# Edits of the record up wrote: where, and the value put there.
DEEP_EDITS = [(["snapshot", "link", "mtu"], -1), (["snapshot", "link", "flags"], 5),
              (["snapshot", "addresses", 0, "prefixlen"], "x"), (["snapshot", "routes", 0, "attrs"], [5]),
              (["snapshot", "settings"], {"../../../../tmp/x/y": "1"})]


def home_gone():
    """The namespace the NIC came from removed while it is lent, and
    another made under its name: down gives nothing to that one, says in
    one line what finishes it, and keeps the record."""
    lent = netns.unique("n")
    path = f"{STATE}/lent/{lent}"
    problems = []
    with machine(few=True) as home:
        try:
            up = tool("--wait", "0", "up", NIC, home=home, lent=lent)
            if up.returncode != 0:
                problems.append(f"up: {up.stderr!r}")
            sh("ip", "netns", "del", home)
            sh("ip", "netns", "add", home)  # of the same name, another namespace
            down = tool("down", lent=lent)
            problems += one_line(down, f"bench-netns: down: finding {NIC}: namespace {home} is gone, and with it "
                                       f"what {NIC} is given back to; the record stays in {path}, and bench-netns "
                                       f"--netns {lent} down tries again; once {NIC} is back by hand, rm {path} "
                                       "forgets it")
            if not os.path.exists(path):
                problems.append("the record is gone")
        finally:
            clean(lent, home)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
    tally("the namespace it came from gone: down keeps the record and says what finishes it", problems)


def name_taken_at_home():
    """Another interface given the NIC's name (or as its other name) where
    it came from while it is lent: down says so in one line before it
    changes anything, and gives everything back once that one is gone."""
    lent = netns.unique("n")
    path = f"{STATE}/lent/{lent}"
    problems = []
    with machine(few=True) as home:
        try:
            before = capture(home)
            up = tool("--wait", "0", "up", NIC, home=home, lent=lent)
            if up.returncode != 0:
                problems.append(f"up: {up.stderr!r}")
            for taken in ([NIC], ["pq1", "altname", NIC]):
                sh("ip", "-n", home, "link", "add", taken[0], "type", "veth", "peer", "name", "pq0")
                if taken[1:]:
                    sh("ip", "-n", home, "link", "property", "add", "dev", taken[0], *taken[1:])
                inside = [(lk["ifname"], lk["flags"]) for lk in ip_json(lent, "link", "show")]
                down = tool("down", lent=lent)
                problems += one_line(down, f"bench-netns: down: moving {NIC} back to namespace {home}: another "
                                           f"interface is called {NIC} there ({taken[0]}): rename or remove it; the "
                                           f"record stays in {path}, and bench-netns --netns {lent} down tries again")
                if [(lk["ifname"], lk["flags"]) for lk in ip_json(lent, "link", "show")] != inside:
                    problems.append(f"{' '.join(taken)}: down changed {lent}'s interfaces")
                sh("ip", "-n", home, "link", "del", taken[0])
            down = tool("down", lent=lent)
            if down.returncode != 0 or not back(down.stdout, home, lent):
                problems.append(f"down once the name is free: {down.stdout!r} {down.stderr!r}")
            problems += differences(before, capture(home)) + leftovers(lent, home)
        finally:
            clean(lent, home)
    tally("the NIC's name taken where it came from: down says so, changes nothing, then gives it back", problems)


def run_where_nothing_lives():
    """run in a namespace that is only a file (its namespace died with the
    command that made it): one line of the tool's own, not ip's."""
    lent = netns.unique("n")
    try:
        os.makedirs("/run/netns", exist_ok=True)
        open(f"/run/netns/{lent}", "w").close()
        r = tool("run", "--", "true", lent=lent)
        problems = one_line(r, f"bench-netns: run: namespace {lent} is only a file (its namespace died with the "
                               f"command that made it): bench-netns --netns {lent} down, then up again")
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(f"/run/netns/{lent}")
    tally("run where the namespace is only a file: one line of its own", problems)


def records_not_as_written():
    """A record that is not what up writes, or not a regular file: one
    line, nothing changes, never a block; the record put back, down gives
    everything back."""
    problems = []
    lent = netns.unique("n")
    path = f"{STATE}/lent/{lent}"
    with machine(few=True) as home:
        try:
            before = capture(home)
            up = tool("--wait", "0", "up", NIC, home=home, lent=lent)
            if up.returncode != 0:
                problems.append(f"up: {up.stderr!r}")
            with open(path, "rb") as f:
                good = f.read()
            for edit in RECORD_EDITS:
                with open(path, "wb") as f:
                    f.write(edit.replace("NETNS", lent).encode("latin-1"))
                down = tool("down", lent=lent)
                problems += [f"record {edit!r}: {p}" for p in one_line(
                    down, f"bench-netns: down: reading the record: {path} is not a record as up writes it (")]
            # Edited deep inside: refused before the NIC is moved.
            for where, value in DEEP_EDITS:
                edited = target = json.loads(good)
                for key in where[:-1]:
                    target = target[key]
                target[where[-1]] = value
                with open(path, "w") as f:
                    json.dump(edited, f)
                down = tool("down", lent=lent)
                problems += [f"record with {where} {value!r}: {p}" for p in one_line(
                    down, f"bench-netns: down: reading the record: {path} is not a record as up writes it (")]
                if subprocess.run(["ip", "-n", lent, "link", "show", "dev", "eth0"], capture_output=True).returncode:
                    problems.append(f"record with {where} {value!r}: the NIC was moved")
            os.unlink(path)
            os.mkfifo(path)
            down = tool("down", lent=lent)
            problems += [f"a FIFO: {p}" for p in one_line(
                down, f"bench-netns: down: reading the record: {path} is not a regular file")]
            # Any other up reads every record: a FIFO among them blocks nothing.
            stray = f"{STATE}/lent/{lent}x"
            os.mkfifo(stray)
            other = tool("up", "nosuch0", home=home, lent=lent + "y")
            os.unlink(stray)
            problems += [f"up beside a FIFO: {p}" for p in one_line(other, "bench-netns: up: reading nosuch0: no "
                                                                          "interface nosuch0")]
            os.unlink(path)
            with open(path, "wb") as f:
                f.write(good)
            down = tool("down", lent=lent)
            if down.returncode != 0 or not back(down.stdout, home, lent):
                problems.append(f"down with the record back: {down.stdout!r} {down.stderr!r}")
            problems += differences(before, capture(home)) + leftovers(lent, home)
        finally:
            clean(lent, home)
    tally("records not as up writes them and a FIFO: one line each, no block, then given back", problems)


def stopped_in_a_call():
    """A timing tool that never returns: a stop ends up at once, in one
    line, and everything is given back; one whose output is not UTF-8 is
    read as text."""
    problems = []
    lent = netns.unique("n")
    standins = StandIns(["ethtool", "hwstamp_ctl"], NICS["can"])
    with machine(few=True) as home:
        try:
            before = capture(home)
            with open(os.path.join(standins.dir, "hang"), "w") as f:
                f.write("ethtool")
            up = subprocess.Popen([TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", NIC],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=standins.env)
            while not any(line.startswith("ethtool -T") for line in standins.log()):
                time.sleep(0.01)
            up.send_signal(signal.SIGINT)
            out, err = up.communicate(timeout=120)
            r = subprocess.CompletedProcess(up.args, up.returncode, out, err)
            problems += one_line(r, f"bench-netns: up: interrupted: SIGINT; {NIC} is given back as it was")
            problems += differences(before, capture(home)) + leftovers(lent, home)
            os.unlink(os.path.join(standins.dir, "hang"))
            with open(os.path.join(standins.dir, "garbage"), "w") as f:
                f.write("ethtool")
            lent_and_back(home, lent, [TOOL, "--netns", lent, "--from", home, "--wait", "0", "up", NIC],
                          [TOOL, "--netns", lent, "down"], problems, "output not UTF-8", before)
        finally:
            clean(lent, home)
            standins.remove()
    tally("a timing tool that hangs is stopped by a signal, one not UTF-8 read as text", problems)

lend_and_give_back("every kind of address and route, given back exactly")
lend_and_give_back("every kind of address and route, no carrier at up", carrier=False)
lend_and_give_back("a bridge port, given back to its bridge with its settings", bridge=True)
lend_and_give_back("a NIC that is down, with its addresses, given back down", up=False)
for kind in NICS:
    timing(kind)
for case in REFUSALS:
    refused(*case)
expired_while_lent()
where_it_came_from()
records_not_as_written()
run_where_nothing_lives()
home_gone()
name_taken_at_home()
stopped_in_a_call()
beside_a_name_not_utf8()
bad_command_lines()
signalled_at_start()
two_at_once()
stopped_at_each_call("up")
stopped_at_each_call("down")
outlived_at_each_call()
half_made_namespace()
killed_at_random(int(os.environ.get("BENCHNETNS_SEED") or random.SystemRandom().randrange(1 << 32)))
netns.remove_empty_state()
tally.exit()
