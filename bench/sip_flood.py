#!/usr/bin/python3
"""The stranger's flood row: sipsak floods OPTIONS, as fast as it sends, from
an address outside sip.allow at a board of SIP lines (bench/sip_load_bench
with one line, waiting for a call that never comes), and the board's CPU per
datagram it read is measured, on this build and, with --baseline-bench, on
an earlier one, in turns in the same run. Run by bench/sip_load.py; alone:

    sip_flood.py PATH/TO/sip_load_bench [--baseline-bench PATH] [--datagrams 2000000] [--repeats 3]

sip_load_bench keeps sip.allow's default (loopback, 127.0.0.0/8 and ::1), and
so did the builds before it: the flood comes from 198.51.100.9 (TEST-NET-2),
on the loopback of a network namespace of the run's own that holds the board
and sipsak, and nothing else (root). Every measure is taken from outside the
board, the same for any build:
- datagrams read: those sipsak sent (-e) less those the kernel dropped at
  the board's SIP socket, its full receive buffer (/proc/PID/net/udp);
- the board's CPU: its threads' run time (/proc/PID/task/*/schedstat) from
  sipsak's start until the socket's queue is empty again, less what the
  board runs idle over that time (measured before).

Prints a Markdown table and exits 1 when this build misses the target: at
most a third of the earlier build's CPU per datagram.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

BOARD_IP = "127.0.0.1"
BOARD_PORT = 5060
STRANGER_IP = "198.51.100.9"
STRANGER_PORT = 5300
RTP_PORTS = "20000-20001"
IDLE_SECONDS = 2
# The board's share of the earlier build's CPU per datagram read, at most.
RATIO_TARGET = 1 / 3
DRAIN_LIMIT_SECONDS = 20


class Namespace:
    """A network namespace with its loopback up and the stranger's address on it."""

    def __init__(self):
        self.name = f"tarvik-flood-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        try:
            subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
            subprocess.run(["ip", "-n", self.name, "addr", "add", f"{STRANGER_IP}/32", "dev", "lo"], check=True)
        except subprocess.CalledProcessError:
            self.close()
            raise

    def command(self, *arguments):
        return ["ip", "netns", "exec", self.name, *arguments]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


def cpu_seconds(pid):
    """What every thread of the process has run, in seconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended
    return total / 1e9


def socket_counters(pid, port):
    """(bytes queued, datagrams dropped) at the process's UDP socket on
    127.0.0.1:port, as its namespace's /proc/net/udp shows them."""
    local = f"0100007F:{port:04X}"
    with open(f"/proc/{pid}/net/udp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == local:
                return int(fields[4].split(":")[1], 16), int(fields[-1])
    raise RuntimeError(f"no UDP socket on {BOARD_IP}:{port} in the board's namespace")


def run_once(namespace, binary, datagrams):
    """One flood against one board: {"sent", "read", "dropped", "cpu_us", "sent_per_s"}."""
    board = subprocess.Popen(namespace.command(binary, "echo", f"{BOARD_IP}:{BOARD_PORT}", RTP_PORTS, "1", "600"),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if board.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{binary} did not start")
        # The namespace's processes: ip netns exec runs the board in place.
        pid = board.pid
        time.sleep(0.5)
        idle_start, idle_cpu = time.monotonic(), cpu_seconds(pid)
        time.sleep(IDLE_SECONDS)
        idle_rate = (cpu_seconds(pid) - idle_cpu) / (time.monotonic() - idle_start)
        _, dropped_before = socket_counters(pid, BOARD_PORT)
        start, cpu_start = time.monotonic(), cpu_seconds(pid)
        flood = subprocess.run(namespace.command("sipsak", "-F", "-e", str(datagrams), "-l", str(STRANGER_PORT), "-k",
                                                 STRANGER_IP, "-s", f"sip:1@{BOARD_IP}:{BOARD_PORT}"),
                               capture_output=True, text=True, timeout=600)
        sent_seconds = time.monotonic() - start
        took = re.search(r"it took ([\d.]+) ms", flood.stdout + flood.stderr)
        if took:
            sent_seconds = float(took.group(1)) / 1000
        drain_limit = time.monotonic() + DRAIN_LIMIT_SECONDS
        while socket_counters(pid, BOARD_PORT)[0] > 0 and time.monotonic() < drain_limit:
            time.sleep(0.005)
        end, cpu_end = time.monotonic(), cpu_seconds(pid)
        _, dropped_after = socket_counters(pid, BOARD_PORT)
    finally:
        board.terminate()
        try:
            board.wait(10)
        except subprocess.TimeoutExpired:
            board.kill()
            board.wait()
    dropped = dropped_after - dropped_before
    read = datagrams - dropped
    cpu = (cpu_end - cpu_start) - idle_rate * (end - start)
    return {"sent": datagrams, "read": read, "dropped": dropped, "cpu_us": cpu / max(read, 1) * 1e6,
            "sent_per_s": datagrams / sent_seconds, "read_per_s": read / (end - start)}


def run_table(binary, baseline=None, datagrams=2_000_000, repeats=3):
    """This build's row and the earlier one's, in turns; what misses the target, in words."""
    builds = [("this build", binary)] + ([("earlier build", baseline)] if baseline else [])
    results = {name: [] for name, _ in builds}
    namespace = Namespace()
    try:
        for _ in range(repeats):
            for name, path in builds:
                results[name].append(run_once(namespace, path, datagrams))
    finally:
        namespace.close()
    print(f"A stranger's flood: sipsak -F from {STRANGER_IP} (outside sip.allow), {datagrams:,} OPTIONS as fast "
          f"as it sends, against one idle line; medians of {repeats} turns (each turn in brackets):\n")
    print("| build | sipsak sent | read by the board | dropped by the kernel | board CPU per datagram read "
          "| / earlier build |")
    print("|---|---|---|---|---|---|")
    per_datagram = {name: statistics.median(run["cpu_us"] for run in runs) for name, runs in results.items()}
    ratios = []
    if baseline:
        ratios = [this["cpu_us"] / earlier["cpu_us"]
                  for this, earlier in zip(results["this build"], results["earlier build"])]
    for name, runs in results.items():
        ratio = ""
        if name == "this build" and ratios:
            ratio = (f"**{per_datagram['this build'] / per_datagram['earlier build']:.2f}** "
                     f"({' / '.join(f'{r:.2f}' for r in ratios)})")
        elif name == "earlier build":
            ratio = "1.00"
        def median_of(key):
            return statistics.median(run[key] for run in runs)

        turns = " / ".join(f"{run['cpu_us']:.2f}" for run in runs)
        print(f"| {name} | {median_of('sent_per_s'):,.0f} a second "
              f"| {median_of('read'):,.0f} ({median_of('read_per_s'):,.0f} a second) | {median_of('dropped'):,.0f} "
              f"| {per_datagram[name]:.2f} µs ({turns}) | {ratio} |", flush=True)
    missed = []
    if baseline:
        share = per_datagram["this build"] / per_datagram["earlier build"]
        if share > RATIO_TARGET:
            missed.append(f"the board's CPU per refused datagram is {share:.2f} of the earlier build's "
                          f"(target at most {RATIO_TARGET:.2f})")
        print(f"\nTargets for the stranger's flood: {'missed: ' + '; '.join(missed) if missed else 'met'}.\n",
              flush=True)
    else:
        print("\nNo earlier build to compare with: give its sip_load_bench with --baseline-bench.\n", flush=True)
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("board_binary")
    parser.add_argument("--baseline-bench", help="an earlier build's sip_load_bench, measured in turns with this one")
    parser.add_argument("--datagrams", type=int, default=2_000_000, help="OPTIONS sipsak sends a turn")
    parser.add_argument("--repeats", type=int, default=3, help="turns of each build")
    args = parser.parse_args()
    return 1 if run_table(args.board_binary, args.baseline_bench, args.datagrams, args.repeats) else 0


if __name__ == "__main__":
    sys.exit(main())
