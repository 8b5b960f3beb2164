"""Runs burstloop against the emulated board in a private pair of network
namespaces, as an engineer would see it with a real board, then prints the
summary of its report (tools/summarize) on standard error and cleans up.
Exits with the program's status. Started by ./demo, as root, once what it
needs is installed."""

import argparse
import os
import subprocess
import sys
import tempfile

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "harness"))
import netns  # noqa: E402

# A wrapped, a skipped and a repeated board counter, two foreign frames, a
# late reply and a short one: what each looks like in the report. Spread
# over the run, so that the picture of it shows each one apart: the
# counter starts 99 short of its wrap, which comes at reply 100 (and the
# first reply is out of sequence, since the program expects 1).
FAULTS = [
    "--start",
    "16777117",
    "--skip",
    "250",
    "--repeat",
    "400",
    "--foreign",
    "550:2",
    "--delay",
    "700:250000",
    "--cut",
    "850:100",
]

parser = argparse.ArgumentParser(prog="demo", description=__doc__)
parser.add_argument("--faults", action="store_true", help="let the board inject faults: " + " ".join(FAULTS))
parser.add_argument("--zero", action="store_true", help="run burstloop-zero instead of burstloop")
parser.add_argument("--pcap", metavar="FILE", help="keep a capture of the run, as the board saw it, in FILE")
args = parser.parse_args()

if os.geteuid() != 0:
    sys.exit("demo: needs root: start it as ./demo, which asks sudo")
build = os.path.join(top, "build-demo")  # without the tests, which need more packages
subprocess.run(["cmake", "-S", top, "-B", build, "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)], check=True, stdout=subprocess.DEVNULL)

program = os.path.join(build, "app", "burstloop-zero" if args.zero else "burstloop")
board_args = FAULTS if args.faults else []
if args.pcap:
    board_args = [*board_args, "--pcap", os.path.abspath(args.pcap)]
with tempfile.NamedTemporaryFile(prefix="burstloop-report") as report:
    with netns.link_pair() as (host, board):
        with netns.Board(board, os.path.join(build, "sim", "burstloop-boardsim"), *board_args) as b:
            # The report goes to the terminal as it comes, and to a file for the summary.
            run = subprocess.Popen(netns.command_in(host, [program]), stdout=subprocess.PIPE)
            for chunk in iter(lambda: run.stdout.read1(65536), b""):
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()
                report.write(chunk)
            status = run.wait()
            seen = b.stop()
    report.flush()
    sys.stdout.flush()
    print("\nthe summary of that report:", file=sys.stderr, flush=True)
    subprocess.run([sys.executable, os.path.join(top, "tools", "summarize"), report.name], stdout=sys.stderr)
print("the emulated board: " + ", ".join(f"{k} {v}" for k, v in seen.items()), file=sys.stderr)
if args.pcap:
    print(f"the capture: {args.pcap}", file=sys.stderr)
print(f"{os.path.basename(program)} exited with status {status}", file=sys.stderr)
sys.exit(status)
