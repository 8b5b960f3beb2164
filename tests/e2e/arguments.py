"""Arguments: --help and --version print their text and exit 0, or 1 with
one line when it cannot be written; any other argument gives the usage
line on standard error and status 2. In no case
is anything opened or sent: the board's capture stays empty."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
import netns  # noqa: E402
import oracle  # noqa: E402

PROGRAMS = {"burstloop": sys.argv[1], "burstloop-zero": sys.argv[2]}
BOARDSIM = sys.argv[3]

netns.require_root()
verdict = oracle.Tally()
with netns.link_pair() as (host, board), tempfile.TemporaryDirectory() as tmp:
    pcap = os.path.join(tmp, "board.pcap")
    with netns.Board(board, BOARDSIM, "--pcap", pcap) as b:
        for name, program in PROGRAMS.items():
            usage = f"usage: {name} [--help | --version]\n"
            cases = [
                (["--help"], 0, lambda out: out.startswith(usage) and f"See {name}(1).\n" in out, ""),
                (["--version"], 0, lambda out: out == f"{name} 1.0.0\n", ""),
                (["-h"], 2, lambda out: out == "", usage),
                (["--help", "--version"], 2, lambda out: out == "", usage),
                ([""], 2, lambda out: out == "", usage),
            ]
            for argv, status, out_ok, err in cases:
                run = subprocess.run(netns.command_in(host, [program, *argv]), capture_output=True, text=True,
                                     timeout=60)
                ok = run.returncode == status and out_ok(run.stdout) and run.stderr == err
                verdict(f"{name} {' '.join(argv) or repr('')}", [] if ok else [
                    f"status {run.returncode}, stdout {run.stdout[:80]!r}, stderr {run.stderr!r}"])
            # A reader that has gone, and a full disk: one line and status 1,
            # never a death by SIGPIPE.
            for argv in (["--help"], ["--version"]):
                for where, err in (("a pipe without a reader", "Broken pipe"), ("/dev/full", "No space left on device")):
                    if where == "/dev/full":
                        out = os.open("/dev/full", os.O_WRONLY)
                    else:
                        reader, out = os.pipe()
                        os.close(reader)
                    run = subprocess.run(netns.command_in(host, [program, *argv]), stdout=out, stderr=subprocess.PIPE,
                                         text=True, timeout=60)
                    os.close(out)
                    ok = run.returncode == 1 and run.stderr == f"write(): {err}\n"
                    verdict(f"{name} {argv[0]} to {where}", [] if ok else [
                        f"status {run.returncode}, stderr {run.stderr!r}"])
            # A usage line that finds no reader still ends with the status of a bad argument.
            reader, err_out = os.pipe()
            os.close(reader)
            run = subprocess.run(netns.command_in(host, [program, "-h"]), capture_output=False, stdout=subprocess.PIPE,
                                 stderr=err_out, timeout=60)
            os.close(err_out)
            verdict(f"{name} -h, its usage line to a pipe without a reader",
                    [] if run.returncode == 2 and not run.stdout else [f"status {run.returncode}"])
        # The emulated board calls itself by its installed name, and has a
        # version as the programs have.
        board_cases = [
            (["--help"], None, lambda out: out.startswith("usage: burstloop-boardsim [options]\n"), ""),
            (["--version"], None, lambda out: out == "burstloop-boardsim 1.0.0\n", ""),
            (["--version"], "/dev/full", lambda out: True, "burstloop-boardsim: write(): No space left on device\n"),
            (["-v"], None, lambda out: out == "", "burstloop-boardsim: unknown option: -v (see --help)\n"),
        ]
        for argv, where, out_ok, err in board_cases:
            out = os.open(where, os.O_WRONLY) if where else subprocess.PIPE
            run = subprocess.run(netns.command_in(board, [BOARDSIM, *argv]), stdout=out, stderr=subprocess.PIPE,
                                 text=True, timeout=60)
            if where:
                os.close(out)
            status = 2 if argv == ["-v"] else 1 if where else 0
            ok = run.returncode == status and out_ok(run.stdout or "") and run.stderr == err
            verdict(f"burstloop-boardsim {argv[0]}{' to ' + where if where else ''}", [] if ok else [
                f"status {run.returncode}, stdout {(run.stdout or '')[:80]!r}, stderr {run.stderr!r}"])
        seen = b.stop()
    frames = netns.read_pcap(pcap)
verdict("nothing reached the board",
        [f"the board saw {len(frames)} frames"] if frames or seen.get("host frames received") else [])
verdict.exit()
