"""What the programs must print at start-up, worked out from the burst
layouts and the row format, independently of the programs' own code, and
how a test reads a report while the program runs."""

import ctypes
import sys
import threading
import time

TSC0 = "00100101110000100010010111"
ACCESS = "00111010" + "01001011011111111001100110101010001111000"


class Rand:
    """The C library's rand(), from its default seed."""

    def __init__(self):
        self.libc = ctypes.CDLL("libc.so.6")
        self.libc.srand(1)

    def __call__(self):
        return self.libc.rand()


def bursts(source):
    """The eight burst lines; source is "random" or "zero"."""
    rand = Rand()
    data = (lambda: str(rand() % 2)) if source == "random" else (lambda: "0")
    lines = []
    for _ in range(8):
        if rand() % 2 == 0:
            first = "000" + "".join(data() for _ in range(3, 61))
            lines.append(first + TSC0 + "".join(data() for _ in range(87, 148)))
        else:
            lines.append(ACCESS + "".join(data() for _ in range(49, 148)))
    return lines


def burst_row(line):
    groups = [line[i : i + 8] for i in range(0, 148, 8)]
    return "".join("%02x" % int(g, 2) for g in groups)


def payload(lines):
    stream = "".join(lines)
    return bytes(int(stream[i : i + 8][::-1], 2) for i in range(0, len(stream), 8))


def startup(source):
    lines = bursts(source)
    text = "".join(line + "\n" for line in lines)
    text += "original data format:\n" + "".join(burst_row(line) + "\n" for line in lines)
    return text, payload(lines)


BOARD = bytes([0, 0, 0, 0, 0, 1])
BUDGET = 1001


def record_row(record):
    """One reply record (20 bytes) as the host must print it."""
    bits = "".join(str((record[i // 8] >> (i % 8)) & 1) for i in range(160))
    value = int(bits[:12][::-1], 2)
    tail = "".join("%02x" % int(bits[i : i + 8], 2) for i in range(16, 160, 8))
    return "%03d %02d %x%s" % (value >> 5, value & 31, int(bits[12:16], 2), tail)


def dump_line(data):
    text = "\t\t"
    for i, b in enumerate(data):
        text += " %02x" % b
        if i % 16 == 15:
            text += "\n\t\t"
        elif i % 4 == 3:
            text += " "
    return text


def report(startup_text, frames):
    """The lines the host must print when the frames arrive in this order,
    with None standing for each status line's gap field; also returns how
    many replies the host answers and the expected exit status."""
    lines = startup_text.splitlines()
    previous = counter = wrong = replies = 0
    status = 1
    for frame in frames:
        # The receive takes at most 177 bytes of a frame, and says what it took.
        lines.append("received data length: %d" % min(len(frame), 177))
        if len(frame) < 42:
            break
        if frame[6:12] != BOARD:
            lines += ["wrong mac of fpga:", dump_line(frame[6:12]), ""]
            continue
        whole = frame[:177] + bytes(max(0, 177 - len(frame)))
        previous, counter = counter, whole[14] | whole[15] << 8 | whole[16] << 16
        replies += 1
        star = counter != (previous + 1) % (1 << 24)
        wrong += star
        lines.append((None, "%5d\t%5d\t%d\t%5d%s" % (previous, counter, counter & 15, replies, "\t*" if star else "")))
        lines.append("received:")
        lines += [record_row(whole[17 + 20 * r : 37 + 20 * r]) for r in range(8)]
        if replies == BUDGET:
            status = 0
            break
    lines.append("the total number of wrong frames is:%d" % wrong)
    return lines, replies, status


def compare(text, expected):
    """Compares printed text with report() lines; returns (problems, gaps)."""
    got = text.split("\n")
    if got[-1] != "":
        return ["output does not end in a newline"], []
    got.pop()
    problems, gaps = [], []
    for n, (line, want) in enumerate(zip(got, expected)):
        if isinstance(want, tuple):
            gap, _, rest = line.partition("\t")
            if not gap.strip().isdigit() or len(gap) < 5 or rest != want[1]:
                problems.append("line %d: %r, expected GAP\\t%r" % (n + 1, line, want[1]))
            else:
                gaps.append(int(gap))
        elif line != want:
            problems.append("line %d: %r, expected %r" % (n + 1, line, want))
        if len(problems) > 5:
            break
    if len(got) != len(expected):
        problems.append("%d lines, expected %d" % (len(got), len(expected)))
    return problems, gaps


STARTUP_LINES = 8 + 1 + 8  # the bursts, the title and a row for each burst
REPLY_LINES = 1 + 1 + 1 + 8  # length, status, title and a row for each record


def read_replies(stream, count):
    """Reads a report from stream until the text of `count` replies is
    whole; returns what was read. Stops early at the end of the stream."""
    seen = b""
    while seen.count(b"received:\n") < count or seen.count(b"\n") < STARTUP_LINES + REPLY_LINES * count:
        line = stream.readline()
        if not line:
            break
        seen += line
    return seen


def finish(proc, timeout=10):
    """Reads the rest of a process's standard output (after read_replies,
    whose lines are in the same buffer) and its standard error, killing it
    if it has not ended within timeout seconds. Returns (stdout, stderr,
    status), status "hung" when it had to be killed."""
    killed = []
    killer = threading.Timer(timeout, lambda: killed.append(proc.kill()))
    killer.start()
    out = proc.stdout.read()
    err = proc.stderr.read()
    proc.wait()
    killer.cancel()
    return out, err, "hung" if killed else proc.returncode


class Tally:
    """Prints each case's verdict, and at the end the counts; exits 1 when
    any case failed."""

    def __init__(self):
        self.passed = self.failed = 0

    def __call__(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {name}:\n  " + "\n  ".join(problems))
        else:
            self.passed += 1
            print(f"ok   {name}")

    def exit(self):
        print(f"{self.passed} passed, {self.failed} failed")
        sys.exit(1 if self.failed else 0)


def wait_asleep(pid, where=("pipe_write",)):
    """Waits up to 30 s until the process sleeps in a write to a full pipe
    (or in another of the kernel's functions named by where, as part of a
    name); returns whether it does."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/wchan") as f:
                wchan = f.read()
            if any(name in wchan for name in where):
                return True
        except FileNotFoundError:
            return False
        time.sleep(0.01)
    return False
