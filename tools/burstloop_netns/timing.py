"""The NIC's timing settings: hardware stamping of every received frame
(hwstamp_ctl) and receive interrupt coalescing off (ethtool), each noted
in the record before it is changed and given back where it differs."""

import re
import shutil

from . import record as records
from .calls import Failure, call, last_line, say, warn

# What up asks of the NIC's interrupt coalescing, in the order it is set
# (adaptive first: it would move rx-usecs again) and undone in reverse.
COALESCING = (("adaptive-rx", "Adaptive RX", "off"), ("rx-usecs", "rx-usecs", "0"), ("rx-frames", "rx-frames", "1"))
HWTSTAMP_FILTER_ALL = 1


def tool(place, argv):
    """Runs a timing tool where the NIC is; None when it is not installed,
    else (status, standard output, its last line of error)."""
    if shutil.which(argv[0]) is None:
        return None
    try:
        status, out, err = call(place.command(argv))
    except Failure as e:
        return 1, "", e.detail
    return status, out, last_line(err, argv, status) if status else ""


def stamping_of(place, nic):
    """Says what the NIC can stamp; returns whether it stamps received
    frames in hardware, every one of them if asked."""
    answer = tool(place, ["ethtool", "-T", nic])
    if answer is None:
        warn(f"no ethtool: what {nic} can stamp is not known, and its timing settings are left as they are")
        return None
    status, out, err = answer
    if status != 0:
        warn(f"{nic} does not say what it can stamp (ethtool -T: {err}): the kernel's software stamps are used")
        return False
    sections, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            current = line.split(":")[0].strip()
            sections[current] = []
        elif current:
            sections[current].append(line.split()[0])
    capabilities = sections.get("Capabilities", [])
    filters = sections.get("Hardware Receive Filter Modes", [])
    say(f"{nic} stamps: {' '.join(capabilities) or 'nothing'}; hardware receive filters: {' '.join(filters) or 'none'}")
    if "hardware-receive" in capabilities and "all" in filters:
        return True
    warn(f"{nic} cannot stamp every received frame in hardware: the kernel's software stamps are used")
    return False


def hwstamp_of(place, nic):
    """(tx_type, rx_filter) now, or the reason they cannot be read."""
    answer = tool(place, ["hwstamp_ctl", "-i", nic])
    if answer is None:
        return "no hwstamp_ctl (linuxptp)"
    status, out, err = answer
    tx, rx = re.search(r"^tx_type (\d+)", out, re.M), re.search(r"^rx_filter (\d+)", out, re.M)
    if status != 0 or not tx or not rx:
        return err if status != 0 else "hwstamp_ctl did not say"
    return int(tx.group(1)), int(rx.group(1))


def coalescing_of(place, nic):
    """The NIC's receive coalescing as ethtool -c shows it: {key: value},
    None where the driver shows n/a; or the reason it cannot be read."""
    answer = tool(place, ["ethtool", "-c", nic])
    if answer is None:
        return "no ethtool"
    status, out, err = answer
    if status != 0:
        return err
    found = {}
    for key, label, _ in COALESCING:
        m = re.search(rf"^{re.escape(label)}:\s*(\S+)", out, re.M)
        found[key] = m.group(1) if m and m.group(1) != "n/a" else None
    return found


def stamp_everything(record, place):
    nic = record["nic"]
    now = hwstamp_of(place, nic)
    if isinstance(now, str):
        warn(f"{nic}'s hardware stamping is left as it is: its setting cannot be read ({now})")
        return
    tx, rx = now
    if rx == HWTSTAMP_FILTER_ALL:
        say(f"{nic} stamps every received frame in hardware already")
        return
    record.setdefault("timing", {})["hwstamp"] = [tx, rx]
    records.begin(record, "hardware stamping")
    answer = tool(place, ["hwstamp_ctl", "-i", nic, "-t", str(tx), "-r", str(HWTSTAMP_FILTER_ALL)])
    if answer is None or answer[0] != 0:
        del record["timing"]["hwstamp"]
        records.write(record)
        warn(f"{nic} refused to stamp every received frame in hardware ({answer[2] if answer else 'no hwstamp_ctl'})")
        return
    say(f"{nic} stamps every received frame in hardware now (rx_filter {rx} before)")


def coalescing_off(record, place):
    nic = record["nic"]
    now = coalescing_of(place, nic)
    if isinstance(now, str):
        if now != "no ethtool":
            warn(f"{nic}'s interrupt coalescing cannot be read (ethtool -c: {now}): it is left as it is")
        return
    done, refused = [], []
    saved = record.setdefault("timing", {}).setdefault("coalescing", {})
    for key, _, target in COALESCING:
        if now[key] is None:
            refused.append(f"{key} (n/a)")
            continue
        if now[key] == target:
            continue
        saved[key] = now[key]
        records.begin(record, f"coalescing {key}")
        status, _, err = tool(place, ["ethtool", "-C", nic, key, target]) or (1, "", "no ethtool")
        if status != 0:
            del saved[key]
            records.write(record)
            refused.append(f"{key} ({err})")
        else:
            done.append(f"{key} {target} (was {now[key]})")
    if done:
        say(f"{nic}'s receive coalescing: {', '.join(done)}")
    elif not refused:
        say(f"{nic}'s receive coalescing is off already")
    if refused:
        warn(f"{nic}'s driver does not let these be set: {', '.join(refused)}")


def give_back(record, place, problems):
    """Puts back each timing setting that up began to change, newest first,
    where it differs now."""
    nic = record["nic"]
    timing = record.get("timing", {})
    if "hwstamp" in timing:
        tx, rx = timing["hwstamp"]
        if hwstamp_of(place, nic) != (tx, rx):
            answer = tool(place, ["hwstamp_ctl", "-i", nic, "-t", str(tx), "-r", str(rx)])
            if answer is None or answer[0] != 0:
                problems.append(
                    f"hardware stamping (tx_type {tx}, rx_filter {rx}): " f"{answer[2] if answer else 'no hwstamp_ctl'}"
                )
    saved = timing.get("coalescing", {})
    if saved:
        now = coalescing_of(place, nic)
        for key, _, _ in reversed(COALESCING):
            if key in saved and (not isinstance(now, dict) or now.get(key) != saved[key]):
                answer = tool(place, ["ethtool", "-C", nic, key, saved[key]])
                if answer is None or answer[0] != 0:
                    problems.append(f"{key} {saved[key]}: {answer[2] if answer else 'no ethtool'}")
