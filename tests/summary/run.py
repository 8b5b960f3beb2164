"""The report summary on small fixture reports whose figures were worked out
by hand, and its pictures."""

import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
SUMMARIZE = os.path.join(here, "..", "..", "tools", "summarize")

# small.report: replies with gaps 250 (the first, left out), 100, 120, 110
# and 5000 us; the third one's counter jumps from 2 to 4; a foreign frame
# after the second; a 41-byte frame ends it. Sorted gaps 100 110 120 5000:
# the median is the 2nd (ceil(0.5 * 4)), the 99th percentile the 4th.
SMALL = """replies: 5
out of sequence: 1
  host counter 3: board counter 4 after 2
cut short (under 177 bytes): 0
foreign frames: 1
ended: a frame too short to use (41 bytes)
gaps (us, first reply left out): min 100, median 110, 99th percentile 5000, max 5000
             64-127 us  ######################################## 3
            128-255 us                                           0
            256-511 us                                           0
           512-1023 us                                           0
          1024-2047 us                                           0
          2048-4095 us                                           0
          4096-8191 us  ##############                           1
"""

# cut.report: small.report cut in the third reply's records; gaps 100, 120.
CUT = """replies: 3
out of sequence: 1
  host counter 3: board counter 4 after 2
cut short (under 177 bytes): 0
foreign frames: 1
ended: unknown: the report is cut short
gaps (us, first reply left out): min 100, median 100, 99th percentile 120, max 120
             64-127 us  ######################################## 2
"""

CASES = [
    ("small.report", SMALL, "", 0),
    ("cut.report", CUT, "summarize: the report is cut short: it has no summary line\n", 1),
    ("stray-lines.report", SMALL,
     "summarize: line 21: not part of a report: 'hello from somewhere else'\n"
     "summarize: line 41: not part of a report: 'warning: not a line of the report'\n", 1),
    ("empty.report", "", "summarize: no report in the input\n", 1),
]

failed = passed = 0


def verdict(name, problems):
    global failed, passed
    if problems:
        failed += 1
        print(f"FAIL {name}:\n  " + "\n  ".join(problems))
    else:
        passed += 1
        print(f"ok   {name}")


for fixture, out, err, status in CASES:
    for piped in (False, True):
        path = os.path.join(here, fixture)
        if piped:
            with open(path) as f:
                run = subprocess.run([sys.executable, SUMMARIZE], stdin=f, capture_output=True, text=True)
        else:
            run = subprocess.run([sys.executable, SUMMARIZE, path], capture_output=True, text=True)
        problems = []
        if run.stdout != out:
            problems.append(f"stdout:\n{run.stdout}--- expected\n{out}")
        if run.stderr != err:
            problems.append(f"stderr: {run.stderr!r}, expected {err!r}")
        if run.returncode != status:
            problems.append(f"exit status {run.returncode}, expected {status}")
        verdict(f"{fixture}{' piped' if piped else ''}", problems)

garbage = bytes(range(256)) * 8 + b"\nreceived data length: 177\n\xff\xfe\n"
run = subprocess.run([sys.executable, SUMMARIZE], input=garbage, capture_output=True)
verdict("binary garbage piped", [] if run.returncode == 1 and b"Traceback" not in run.stderr
        and run.stdout.startswith(b"replies: 0\n") else [f"status {run.returncode}, stderr {run.stderr[-300:]!r}"])

with tempfile.TemporaryDirectory() as tmp:
    for name, magic in (("gaps.svg", b"<svg"), ("gaps.png", b"\x89PNG")):
        picture = os.path.join(tmp, name)
        run = subprocess.run([sys.executable, SUMMARIZE, "--plot", picture, os.path.join(here, "small.report")],
                             capture_output=True, text=True)
        problems = []
        if run.returncode != 0 or run.stdout != SMALL:
            problems.append(f"status {run.returncode}, stderr {run.stderr!r}")
        elif not os.path.exists(picture) or magic not in open(picture, "rb").read(512):
            problems.append("no picture written")
        elif name.endswith(".svg") and "out of sequence" not in open(picture).read():
            problems.append("the picture does not mark the replies out of sequence")
        verdict(f"picture {name}", problems)
    run = subprocess.run([sys.executable, SUMMARIZE, "--plot", os.path.join(tmp, "gaps.pdf"),
                          os.path.join(here, "small.report")], capture_output=True, text=True)
    verdict("picture of an unknown kind", [] if run.returncode == 1 and run.stdout == SMALL and ".svg or .png" in run.stderr
            else [f"status {run.returncode}, stderr {run.stderr!r}"])

# Hostile input: one clear line for each kind, never a traceback, status 1.
HOSTILE = [
    # a length, a gap and the summary of 5,000 digits each
    ("long-numbers.report", "summarize: line 29: not part of a report: 'received data length: "
     + "9" * 38 + "'\n"),
    # a gap written in Arabic-Indic digits
    ("arabic-digits.report", "summarize: line 30: not part of a report: '  \u0661\u0660\u0660\\t    1\\t    2\\t2\\t    2'\n"),
    # lines that end in CR LF are not the programs' lines
    ("crlf.report", "summarize: line 1: not part of a report: '" + "00111010010010110111111110011001101010100011110000000000"
     + "0000'\n"),
]
for fixture, first, in HOSTILE:
    run = subprocess.run([sys.executable, SUMMARIZE, os.path.join(here, fixture)], capture_output=True)
    err = run.stderr.decode()
    problems = []
    if run.returncode != 1 or "Traceback" in err or not run.stdout.startswith(b"replies: "):
        problems.append(f"status {run.returncode}, stderr {err[-300:]!r}")
    elif not err.startswith(first):
        problems.append(f"first line of stderr {err.splitlines()[0]!r}, expected {first!r}")
    verdict(fixture, problems)

with tempfile.TemporaryDirectory() as tmp:
    junk = os.path.join(tmp, "junk")
    # Written a megabyte at a time: the child's resident size starts from
    # this process's.
    with open(junk, "wb") as f:
        for _ in range(100):
            f.write(b"junk\n" * 200_000)   # 100 MB of short lines
        for _ in range(50):
            f.write(b"x" * 1_000_000)      # and one line of 50 MB
        f.write(b"\n")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([sys.executable, SUMMARIZE, junk], stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        err_lines = err.read().decode().splitlines()
    most_kb = usage.ru_maxrss
    problems = [] if most_kb < 50_000 else [f"{most_kb} kB resident at most"]
    if proc.returncode != 1 or len(err_lines) != 11 or err_lines[-1] != "summarize: and 19999991 more lines that are not a report":
        problems.append(f"status {proc.returncode}, {len(err_lines)} lines on stderr, the last {err_lines[-1:]!r}")
    verdict("100 MB of junk lines, one line of 50 MB", problems)

    # Names that gnuplot would take as commands.
    small = os.path.join(here, "small.report")
    hostile = os.path.join(tmp, "x\n!touch PWNED\n.report")
    with open(small) as f, open(hostile, "w") as g:
        g.write(f.read())
    for argv, status, pictures in (
            (["--plot", "x\n!touch PWNED\n.png", small], 2, []),
            (["--plot", "gaps.svg", hostile], 2, []),
            (["--plot", "|touch PWNED;x.png", small], 0, ["|touch PWNED;x.png"]),
            (["--plot", "it's `touch PWNED`.svg", small], 0, ["it's `touch PWNED`.svg"])):
        run = subprocess.run([sys.executable, SUMMARIZE, *argv], cwd=tmp, capture_output=True, text=True)
        problems = []
        if run.returncode != status or os.path.exists(os.path.join(tmp, "PWNED")):
            problems.append(f"status {run.returncode}, PWNED {os.path.exists(os.path.join(tmp, 'PWNED'))}, "
                            f"stderr {run.stderr!r}")
        if status == 2 and run.stderr.count("\n") != 1:
            problems.append(f"stderr {run.stderr!r}")
        for picture in pictures:
            if not os.path.exists(os.path.join(tmp, picture)):
                problems.append(f"no picture named {picture!r}")
        verdict(f"hostile name {argv[1] if status != 2 or argv[1] != 'gaps.svg' else argv[2]!r}", problems)

    run = subprocess.run([sys.executable, SUMMARIZE, "--plot", os.path.join(tmp, "no", "such", "dir.png"), small],
                         capture_output=True, text=True)
    verdict("an unwritable picture", [] if run.returncode == 1 and run.stderr.endswith("dir.png: No such file or directory\n")
            and run.stderr.count("\n") == 1 else [f"status {run.returncode}, stderr {run.stderr!r}"])

    # A FIFO (or a device) named as the picture is refused at once, not waited on.
    fifo = os.path.join(tmp, "gaps.png")
    os.mkfifo(fifo)
    run = subprocess.run([sys.executable, SUMMARIZE, "--plot", fifo, small], capture_output=True, text=True, timeout=30)
    verdict("a FIFO as the picture", [] if run.returncode == 1 and run.stderr == f"summarize: {fifo}: not a regular file\n"
            else [f"status {run.returncode}, stderr {run.stderr!r}"])

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
