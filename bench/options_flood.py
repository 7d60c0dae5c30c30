#!/usr/bin/python3
"""The OPTIONS flood's memory row: SIPp sends OPTIONS out of any dialog from
an address in sip.allow, 3,000 a second for 25 s, to a board of SIP lines
(bench/sip_load_bench, which answers OPTIONS while it waits for calls that
never come), and the board's resident memory is read before, at the end of
the flood and 60 s after. Run by bench/sip_load.py, on this build and, with
--baseline-bench, on an earlier one in the same run; alone:

    options_flood.py PATH/TO/sip_load_bench [--baseline-bench PATH] [--rate 3000] [--seconds 25] [--after 60]

Prints a Markdown table and exits 1 when this build misses a target: at
least 99 % of the OPTIONS answered, and its resident memory 60 s after the
flood within 10 MB of the level before.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sip", "interop"))
import test_ports  # noqa: E402

BOARD_IP = "127.0.0.1"
RATE = 3000
FLOOD_SECONDS = 25
AFTER_SECONDS = 60
# The board settles (its first sweeps, the SIP thread's first allocations)
# before the level the flood is held against is read.
SETTLE_SECONDS = 3
ANSWERED_TARGET = 0.99
RSS_BACK_TARGET_MB = 10
# sip_load_bench waits this long for its calls (SetUpLimit), then measures
# and ends: the flood and the wait after it must fit inside.
BOARD_WAIT_SECONDS = 120

# The flood test's own scenario: one OPTIONS out of any dialog a call.
SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sip", "data", "sipp-options.xml")


def memory_kb(pid):
    """The process's resident memory and its anonymous part, in kB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "RssAnon"):
                values[name] = int(rest.split()[0])
    return values["VmRSS"], values["RssAnon"]


def sipp_counts(stat_file):
    """Successful and failed calls, and retransmissions, from SIPp's last
    statistics row."""
    with open(stat_file) as stats:
        rows = [row.rstrip("\n;").split(";") for row in stats if row.strip()]
    header, last = rows[0], rows[-1]
    return tuple(int(last[header.index(column)])
                 for column in ("SuccessfulCall(C)", "FailedCall(C)", "Retransmissions(C)"))


class Sampler:
    """The board's resident memory once a second, kept with the time."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (monotonic s, rss kB, anonymous kB)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(1.0):
            try:
                self.samples.append((time.monotonic(), *memory_kb(self.pid)))
            except OSError:
                return

    def peak(self):
        return max((rss for _, rss, _ in self.samples), default=0), max((anon for _, _, anon in self.samples),
                                                                        default=0)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def flood(board_binary, work_dir, rate=RATE, seconds=FLOOD_SECONDS, after=AFTER_SECONDS, name="this"):
    """One flood against a fresh board: a dict of what was seen."""
    sip_port = test_ports.take()
    rtp_first = test_ports.take(2, even=True)
    scenario_file = SCENARIO
    board = subprocess.Popen([board_binary, "mix", f"udp:{BOARD_IP}:{sip_port}", f"{rtp_first}-{rtp_first + 1}", "1",
                              "1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = board.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError(f"the board printed {line!r}, expected 'ready'")
        time.sleep(SETTLE_SECONDS)
        before = memory_kb(board.pid)
        sampler = Sampler(board.pid)
        stat_file = os.path.join(work_dir, f"options-{name}-{sip_port}.csv")
        total = rate * seconds
        started = time.monotonic()
        sipp = subprocess.run(
            ["sipp", "-sf", scenario_file, f"{BOARD_IP}:{sip_port}", "-i", BOARD_IP, "-p", str(test_ports.take()),
             "-t", "u1", "-r", str(rate), "-rp", "1000", "-m", str(total), "-l", str(rate * 10), "-nostdin",
             "-timeout", f"{seconds + 60}s", "-trace_stat", "-stf", stat_file, "-fd", "1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work_dir)
        flood_over = time.monotonic()
        at_end = memory_kb(board.pid)
        if flood_over - started + after + SETTLE_SECONDS > BOARD_WAIT_SECONDS:
            raise RuntimeError("the flood and the wait after it outlast the board's wait for calls")
        time.sleep(max(0.0, flood_over + after - time.monotonic()))
        later = memory_kb(board.pid)
        sampler.stop()
        answered, failed, resent = sipp_counts(stat_file)
        return {"name": name, "sent": total, "answered": answered, "failed": failed, "resent": resent,
                "sipp_exit": sipp.returncode,
                "flood_s": flood_over - started, "before": before, "at_end": at_end, "peak": sampler.peak(),
                "after": later, "after_s": after}
    finally:
        board.terminate()
        try:
            board.wait(timeout=30)
        except subprocess.TimeoutExpired:
            board.kill()
            board.wait()


def mb(kb):
    return kb / 1024


def print_table(results, rate, seconds, after):
    print(f"OPTIONS out of any dialog from an address in sip.allow, {rate:,} a second for {seconds} s "
          f"(SIPp, one UDP socket), against a board of one SIP line; resident memory (anonymous in brackets):\n")
    print(f"| build | answered | resent by SIPp | SIPp's flood took | before | at the end | peak | {after} s after "
          "| after - before |")
    print("|---|---|---|---|---|---|---|---|---|")
    for result in results:
        (rss0, anon0), (rss1, anon1), (rss2, anon2), (rss3, anon3) = (result["before"], result["at_end"],
                                                                      result["peak"], result["after"])
        share = result["answered"] / result["sent"]
        print(f"| {result['label']} | {result['answered']:,} of {result['sent']:,} ({share:.1%}) "
              f"| {result['resent']:,} | {result['flood_s']:.0f} s | {mb(rss0):.1f} MB ({mb(anon0):.1f}) | {mb(rss1):.1f} MB ({mb(anon1):.1f}) "
              f"| {mb(rss2):.1f} MB ({mb(anon2):.1f}) | {mb(rss3):.1f} MB ({mb(anon3):.1f}) "
              f"| **{mb(rss3 - rss0):+.1f} MB** ({mb(anon3 - anon0):+.1f}) |", flush=True)


def missed_targets(result):
    missed = []
    share = result["answered"] / result["sent"]
    if share < ANSWERED_TARGET:
        missed.append(f"{share:.1%} of the OPTIONS answered (target at least {ANSWERED_TARGET:.0%})")
    grown = mb(result["after"][0] - result["before"][0])
    if grown > RSS_BACK_TARGET_MB:
        missed.append(f"resident memory {grown:+.1f} MB {result['after_s']} s after the flood "
                      f"(target within {RSS_BACK_TARGET_MB} MB of before)")
    return missed


def run_table(board_binary, baseline_binary, work_dir, build_name, rate=RATE, seconds=FLOOD_SECONDS,
              after=AFTER_SECONDS):
    """This build's flood, and the earlier build's after it when given; the
    table, and what this build misses, in words."""
    results = [dict(flood(board_binary, work_dir, rate, seconds, after, "this"), label="this build")]
    if baseline_binary:
        results.append(dict(flood(baseline_binary, work_dir, rate, seconds, after, "earlier"),
                            label=f"the lines at {build_name(baseline_binary)}"))
    print_table(results, rate, seconds, after)
    missed = missed_targets(results[0])
    print("\nTargets for the OPTIONS flood (this build): " + ("MISSED: " + "; ".join(missed) if missed else "met") +
          "\n", flush=True)
    return missed


def git_build_name(binary):
    found = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(binary)), "rev-parse", "--short", "HEAD"],
                           capture_output=True, text=True)
    return found.stdout.strip() if found.returncode == 0 else os.path.abspath(binary)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("board_binary")
    parser.add_argument("--baseline-bench", help="an earlier build's sip_load_bench, flooded after this one")
    parser.add_argument("--rate", type=int, default=RATE)
    parser.add_argument("--seconds", type=int, default=FLOOD_SECONDS)
    parser.add_argument("--after", type=int, default=AFTER_SECONDS)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="options-flood-") as work_dir:
        missed = run_table(args.board_binary, args.baseline_bench, work_dir, git_build_name, args.rate, args.seconds,
                           args.after)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
