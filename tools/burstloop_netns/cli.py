"""The command line and its verbs: up lends a NIC, down gives it back, run
runs a program where it is lent."""

import importlib.util
import os
import shutil
import signal
import sys
import time

from . import advice, giveback, locks, mounts, names, snapshot, timing
from . import record as records
from .calls import ME, Failure, Interrupted, quiet, raise_interrupted, run, say, warn
from . import places
from .places import Place

DEFAULT_NETNS = "burstloop"
USAGE = f"usage: {ME} [--netns NAME] [--from NS] [--wait SECONDS] up NIC | down | run -- COMMAND [ARG...]"
HELP = f"""{USAGE}

Lends a NIC of any name to burstloop, which always uses eth0: the NIC moves
into a network namespace of its own, is called eth0 there and set up for
timing, and comes back exactly as it was.

  up NIC      move NIC to the namespace as eth0, after writing down what it
              has (a record in {names.LENT}/NAME); refused, changing
              nothing, for lo, a NIC that carries a default route, one with
              devices on top of it or queueing set up by tc
  down        give the NIC back to the namespace it came from, as it was, and
              remove the namespace; what cannot be given back is said, and
              the record kept for another down
  run -- CMD  run CMD in the namespace, as the user who ran sudo

Options, before the verb:
  --netns NAME    the namespace the NIC is lent to (default {DEFAULT_NETNS})
  --from NS       the namespace the NIC is in, instead of this one (for tests)
  --wait SECONDS  how long up waits for carrier (default 5; up only)
  --help          this help

Needs root; run as a user, it asks sudo. See burstloop-netns(8)."""


def usage(why=None):
    if why:
        warn(why)
    try:
        print(USAGE, file=sys.stderr)
    except OSError:
        pass
    sys.exit(2)


def parse(args):
    if args[:1] in (["--help"], ["-h"]):
        if sys.stdout is None:  # print would say nothing, and succeed
            warn("standard output is closed")
            sys.exit(1)
        try:
            print(HELP)
            sys.stdout.flush()
        except OSError as e:
            warn(f"standard output: {e.strerror}")
            sys.exit(1)
        sys.exit(0)
    options = {"netns": DEFAULT_NETNS, "from": None, "wait": 5.0}
    given = set()
    while args and args[0] in ("--netns", "--from", "--wait"):
        if len(args) < 2:
            usage()
        options[args[0][2:]] = args[1]
        given.add(args[0][2:])
        args = args[2:]
    if not args:
        usage()
    try:
        options["wait"] = float(options["wait"])
    except ValueError:
        usage()
    if not 0 <= options["wait"] <= 3600:
        usage()
    verb, rest = args[0], args[1:]
    if verb == "up" and len(rest) != 1 or verb == "down" and rest:
        usage()
    if verb == "run":
        rest = rest[1:] if rest[:1] == ["--"] else rest
        if not rest:
            usage()
    if verb not in ("up", "down", "run"):
        usage()
    # --from is taken by every verb, so that one command line serves all
    # three; down takes it from the record, run has no use for it.
    if verb != "up" and "wait" in given:
        usage(f"{verb}: --wait is for up only (the wait for carrier)")
    for name in (options["netns"], options["from"]):
        if name is not None and not names.valid_netns(name):
            usage(f"{verb}: not a namespace name: {name}")
    if options["from"] == options["netns"]:
        usage(f"{verb}: the NIC cannot be lent to the namespace it is in: {options['netns']}")
    if verb == "up" and not names.valid_name(rest[0]):
        usage(f"up: not an interface name: {rest[0]}")
    options["given"] = given
    return options, verb, rest


def option(lent, given):
    """The --netns to repeat in a hint: the one the user gave."""
    return f" --netns {lent}" if "netns" in given else ""


def plural(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s" if not word.endswith("s") else "es")


# --- up ----------------------------------------------------------------------


def wait_for_carrier(lent, seconds):
    deadline = time.monotonic() + seconds
    said = False
    while True:
        links = giveback.ip_json(lent, "link", "show", "dev", names.HOST_NAME, step="looking for carrier")
        if links and "LOWER_UP" in links[0].get("flags", []):
            return True
        if time.monotonic() >= deadline:
            return False
        if not said:
            say(f"waiting up to {seconds:g} s for carrier on {names.HOST_NAME}")
            said = True
        time.sleep(0.1)


def leaving(nic, home, snap):
    """What the machine is without while the NIC is lent."""
    parts = []
    addresses = [snapshot.address_text(a) for a in snap["addresses"]]
    if addresses:
        parts.append(f"its address{'es' if len(addresses) > 1 else ''} {', '.join(addresses)}")
    routes = [snapshot.destination(r) for r in snap["routes"]]
    if routes:
        parts.append(f"its route{'s' if len(routes) > 1 else ''} to {', '.join(routes)}")
    if snap["neighbours"]:
        parts.append(plural(len(snap["neighbours"]), "neighbour"))
    what = f", and with it {'; '.join(parts)}" if parts else ""
    return f"{nic} leaves {home} while it is lent{what}"


def lend(record, home, lent, wait, hint):
    nic = record["nic"]
    records.begin(record, "netns")
    try:
        run(["ip", "netns", "add", lent.name], step=f"making {lent}")
    except Failure:
        record["steps"].remove("netns")  # another's: not ours to remove
        records.write(record)
        raise
    if not mounts.seen_by_init(lent.name):
        raise Failure(f"making {lent}", "the machine does not see it: it would die with this command")
    # The kernel's own IPv6 traffic would show as foreign frames.
    run(
        lent.command(["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"]),
        step=f"turning IPv6 off in {lent}",
    )
    say(f"IPv6 is off in {lent}, so that the kernel's own traffic does not reach the board")
    if timing.stamping_of(home, nic):
        timing.stamp_everything(record, home)
    timing.coalescing_off(record, home)
    records.begin(record, "move")
    home.ip("link", "set", "dev", nic, "down", step=f"taking {nic} down")
    home.ip("link", "set", "dev", nic, "netns", lent.name, step=f"moving {nic} to {lent}")
    lent.ip("link", "set", "dev", nic, "name", names.HOST_NAME, step=f"renaming {nic} to {names.HOST_NAME}")
    lent.ip("link", "set", "dev", names.HOST_NAME, "up", step=f"bringing {names.HOST_NAME} up")
    say(f"{nic} is {names.HOST_NAME} in {lent}; {hint} down gives it back")
    snap = record["snapshot"]
    out, err = advice.advise(
        nic,
        snap.get("device"),
        snap.get("numa_node"),
        snap.get("local_cpulist"),
        sorted(os.sched_getaffinity(0)),
        hint[len(ME) :],
        names=(names.HOST_NAME,),
        me=ME,
    )
    for line in out:
        say(line)
    for line in err:
        warn(line)
    # A board that is off or not cabled would show as a silent run.
    if not wait_for_carrier(lent, wait):
        warn(f"no carrier on {names.HOST_NAME} after {wait:g} s: is the board on and cabled?")


def up(lent_name, home_name, nic, wait, given):
    lent, home = Place(lent_name), Place(home_name)
    hint = ME + option(lent_name, given)
    held = [locks.take(names.lock_key("netns", lent_name), f"namespace {lent_name}")]
    try:
        home_id = home.identity()
        if home_id is None:
            raise Failure(None, f"no {home}")
        held.append(locks.take(names.lock_key("nic", nic, home_id), nic))
        existing = records.read(lent_name)
        if existing is not None:
            raise Failure(None, f"{existing['nic']} is lent to namespace {lent_name} already: {hint} down first")
        if names.netns_exists(lent_name):
            raise Failure(None, f"namespace {lent_name} is there already: {hint} down first")
        for other in records.others():
            if other.get("nic") == nic and other.get("home") == home_id:
                raise Failure(None, f"{nic} is lent to namespace {other['netns']} already")
        why = mounts.outlives()
        if why:
            raise Failure(None, f"{why}: run it from the machine's own shell; nothing was changed")
        records.remove(lent_name)  # a half-written record of a run killed before it changed anything
        links = giveback.ip_json(home, "link", "show", step=f"reading {nic}")
        link = next((lk for lk in links if lk.get("ifname") == nic), None)
        if link is not None and names.HOST_NAME in link.get("altnames", []) and nic != names.HOST_NAME:
            raise Failure(
                f"reading {nic}",
                f"{nic} has the other name {names.HOST_NAME}, which it cannot take as "
                f"its name (ip link property del dev {nic} altname {names.HOST_NAME}): "
                "nothing was changed",
            )
        snap = snapshot.read(home, nic, links)
        record = {
            "netns": lent_name,
            "from": home_name or "",
            "home": home_id,
            "cookie": places.cookie(home.path),
            "nic": nic,
            "steps": [],
            "snapshot": snap,
        }
        try:
            records.write(record)
            say(leaving(nic, home, snap))
            say(f"what {nic} has is written down in {records.path_of(lent_name)}")
            lend(record, home, lent, wait, hint)
            quiet()  # lent and written down: a stop from here on must not report a failure
        except Exception as e:
            quiet()
            if isinstance(e, OSError):
                e = Failure(None, f"{e.filename or 'lending'}: {e.strerror}")
            elif not isinstance(e, (Failure, Interrupted)):
                e = Failure(None, f"{type(e).__name__}: {e}")
            if not record["steps"]:  # nothing was changed
                records.remove(lent_name)
                raise e
            try:
                _, _, left = giveback.give_back(record, home, lent)
                remove_namespace(record, lent)
            except Exception as undo:  # whatever it is, the record says the rest
                raise Failure(
                    None,
                    f"{e}; giving back failed too ({undo}): the record stays in "
                    f"{records.path_of(lent_name)}, and {hint} down tries again",
                )
            if left:
                raise Failure(
                    None,
                    f"{e}; {nic} is back, but not all of it: {'; '.join(left)}; the record stays "
                    f"in {records.path_of(lent_name)}, and {hint} down tries again",
                )
            records.remove(lent_name)
            if isinstance(e, Interrupted):
                raise Failure("interrupted", f"{e}; {nic} is given back as it was")
            raise Failure(e.step, f"{e.detail}; {nic} is given back as it was")
    finally:
        locks.drop(held)


def remove_namespace(record, lent):
    if names.netns_exists(lent.name) and "netns" in record["steps"]:
        run(["ip", "netns", "del", lent.name], step=f"removing {lent}")


# --- down --------------------------------------------------------------------


def down(lent_name, given):
    lent = Place(lent_name)
    hint = ME + option(lent_name, given)
    held = [locks.take(names.lock_key("netns", lent_name), f"namespace {lent_name}")]
    try:
        record = records.read(lent_name)
        if record is None:
            records.remove(lent_name)
            if names.netns_exists(lent_name):
                raise Failure(None, f"namespace {lent_name} was not made by {ME}: it is left as it is")
            raise Failure(None, f"nothing is lent to namespace {lent_name}")
        nic, path = record["nic"], records.path_of(lent_name)
        why = giveback.unsendable(record["snapshot"])
        if why:
            raise Failure(
                "reading the record",
                f"{path} is not a record as up writes it ({why}): it is left as "
                "it is, and so is whatever it describes",
            )
        keep = f"the record stays in {path}, and {hint} down tries again"
        forget = f"; once {nic} is back by hand, rm {path} forgets it"
        found = names.find_namespace(record["home"], record.get("cookie"), places.cookie)
        if found is None:
            where = f"namespace {record['from']}" if record["from"] else "the namespace it came from"
            raise Failure(
                f"finding {nic}", f"{where} is gone, and with it what {nic} is given back to; {keep}" f"{forget}"
            )
        home = Place(found[1], found[0])
        held.append(locks.take(names.lock_key("nic", nic, record["home"]), nic))
        if names.netns_exists(lent_name):
            pids = run(["ip", "netns", "pids", lent_name], step=f"looking into {lent}").split()
            if pids:
                raise Failure(None, f"processes are still in {lent} ({' '.join(pids)}): end them first")
        try:
            said, given_back, left = giveback.give_back(record, home, lent)
            remove_namespace(record, lent)
        except Failure as e:
            raise Failure(e.step, f"{e.detail}; {keep}" + (forget if e.step == f"finding {nic}" else ""))
        except (OSError, ValueError, TypeError, KeyError, RuntimeError) as e:  # pyroute2's own, and the rest
            raise Failure(None, f"{type(e).__name__}: {e}; {keep}")
        for line in said:
            say(line)
        if left:
            raise Failure(None, f"{nic} is back in {home}, but not all of it: {'; '.join(left)}; {keep}")
        records.remove(lent_name)
        say(
            f"{nic} is back in {home} as it was: {plural(given_back['address'], 'address')}, "
            f"{plural(given_back['route'], 'route')} and {plural(given_back['neighbour'], 'neighbour')} given back, "
            f"with its link and settings"
            + (", and its timing settings" if record.get("timing") else "")
            + f"; {lent} is removed"
        )
    finally:
        locks.drop(held)


# --- run ---------------------------------------------------------------------


def run_in(lent_name, argv, given):
    hint = ME + option(lent_name, given)
    if not names.netns_exists(lent_name):
        raise Failure(None, f"no namespace {lent_name}: {hint} up NIC first")
    if not names.netns_made(lent_name):
        raise Failure(
            None,
            f"namespace {lent_name} is only a file (its namespace died with the command that made "
            f"it): {hint} down, then up again",
        )
    if shutil.which(argv[0]) is None:
        raise Failure(None, f"no command {argv[0]}" + ("" if "/" in argv[0] else " on PATH"))
    uid, gid = os.environ.get("SUDO_UID"), os.environ.get("SUDO_GID")
    command = ["ip", "netns", "exec", lent_name]
    if uid and uid != "0" and gid:
        # Back to the user who asked: the program needs only its file capability.
        command += ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--init-groups", "--"]
    quiet()
    signal.pthread_sigmask(signal.SIG_SETMASK, ())
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)
    try:
        os.execvp("ip", command + argv)
    except OSError as e:
        raise Failure(None, f"cannot run ip: {e.strerror}")


def main(argv):
    verb, hint = "start", ME
    try:
        options, verb, rest = parse(argv[1:])
        hint = ME + option(options["netns"], options["given"])
        if os.geteuid() != 0:
            if shutil.which("sudo") is None:
                raise Failure(None, "needs root, and there is no sudo here")
            os.execvp("sudo", ["sudo", "--", os.path.abspath(argv[0]), *argv[1:]])
        lent, home, given = options["netns"], options["from"], options["given"]
        if verb != "run":
            if importlib.util.find_spec("pyroute2") is None:
                raise Failure(None, "no pyroute2 (python3-pyroute2), through which it speaks to the kernel")
        if verb == "up":
            up(lent, home, rest[0], options["wait"], given)
        elif verb == "down":
            down(lent, given)
        else:
            run_in(lent, rest, given)
        quiet()
        return 0
    except Failure as e:
        quiet()
        warn(f"{verb}: {e}")
        return 1
    except Interrupted as e:
        quiet()
        # Nothing half done stays without a record: up changed nothing yet,
        # and down can be run again.
        warn(f"{verb}: interrupted ({e})" + (f": {hint} down finishes it" if verb == "down" else ""))
        return 1
    except KeyboardInterrupt:
        quiet()
        warn(f"{verb}: interrupted (SIGINT)")
        return 1
    except OSError as e:
        quiet()
        warn(f"{verb}: {e.filename or 'state'}: {e.strerror}")
        return 1
    except Exception as e:  # the last resort: one line, never a traceback
        quiet()
        warn(f"{verb}: {type(e).__name__}: {e}")
        return 1


def start():
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, raise_interrupted)
    return main(sys.argv)
