#!/usr/bin/python3
"""The SIP load run: SIPp callers fill every line of a board of SIP lines
(bench/sip_load_bench) in rooms of 30, and the board measures a steady window
once every call is up. Each size runs twice, back to back: first the echo
baseline (each line sends its packets straight back), then the rooms' mix.

    sip_load.py PATH/TO/sip_load_bench [--quick] [--lines 60,480]

Prints a Markdown table, one row per size, and exits 1 when a target is missed.

Loopback addresses: the board listens on 127.0.0.1. The lines take media
only from the address and port each caller's SDP names, so every call names
the one UDP socket that sends all the callers' audio (127.0.0.2): SIPp only
signals, and this script plays a PCMA tone to every line, a packet every
20 ms, from the moment every call is up until the window is over. SIPp's own
audio would come from a raw socket per call, and the kernel hands every such
socket a copy of every UDP packet for its address: a cost of SIPp's that
would be charged to the board's sends.
"""
import argparse
import math
import os
import random
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BOARD_IP = "127.0.0.1"
CALLER_MEDIA_IP = "127.0.0.2"
ROOM_SIZE = 30
CALLS_PER_SECOND = 40
SETTLE_SECONDS = 2  # the board's own wait once every call is up
HOLD_MARGIN_SECONDS = 6
# The board skips RTP ports another program holds: a few pairs to spare.
SPARE_RTP_PAIRS = 16

PTIME_MS = 20
SAMPLES_PER_PACKET = 160
PCMA_PAYLOAD_TYPE = 8

# Targets at the largest board.
CPU_RATIO_TARGET = 1.5
CLOCK_P99_TARGET_MS = 5


# --- The callers' audio: a PCMA tone to every line -----------------------------

def alaw(sample):
    """One 16-bit linear sample as G.711 A-law."""
    sign = 0x80 if sample >= 0 else 0x00
    magnitude = min(abs(sample), 32767) >> 3
    if magnitude < 32:
        code = magnitude >> 1
    else:
        exponent = magnitude.bit_length() - 5
        code = (exponent << 4) | ((magnitude >> exponent) & 0x0F)
    return (sign | code) ^ 0x55


def tone_payload(hertz=1000, amplitude=4000):
    """One 20 ms payload of an 8 kHz tone; one period of 1 kHz is 8 samples,
    so one payload repeats for the whole call."""
    samples = [int(amplitude * math.sin(2 * math.pi * hertz * n / 8000)) for n in range(SAMPLES_PER_PACKET)]
    return bytes(alaw(sample) for sample in samples)


class CallersAudio:
    """One UDP socket on the callers' media address, which every call's SDP
    names: once every call is up it sends each even port of the board's RTP
    range a packet every 20 ms, each port a stream of its own, until stopped.
    What the board sends back is left to the kernel to drop."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.socket.bind((CALLER_MEDIA_IP, 0))
        self.port = self.socket.getsockname()[1]
        self.stopped = threading.Event()
        self.thread = None

    def start(self, rtp_ports):
        self.thread = threading.Thread(target=self._send, args=(rtp_ports,), daemon=True)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        if self.thread:
            self.thread.join()
        self.socket.close()

    def _send(self, rtp_ports):
        payload = tone_payload()
        packets = []
        for index, port in enumerate(rtp_ports):
            packet = bytearray(12 + len(payload))
            packet[12:] = payload
            packets.append((packet, (BOARD_IP, port), 0x5A170000 + index))
        due = time.monotonic()
        sequence = 0
        while not self.stopped.is_set():
            for packet, address, ssrc in packets:
                struct.pack_into("!BBHII", packet, 0, 0x80, PCMA_PAYLOAD_TYPE | (0x80 if sequence == 0 else 0),
                                 sequence & 0xFFFF, (sequence * SAMPLES_PER_PACKET) & 0xFFFFFFFF, ssrc)
                try:
                    self.socket.sendto(packet, address)
                except OSError:
                    pass  # a port of the range with no line: refused
            sequence += 1
            due += PTIME_MS / 1000
            time.sleep(max(due - time.monotonic(), 0))


# --- The callers' scenario ------------------------------------------------------

# {line} is the SIP line each call dials: SIPp's [call_number] here, one line
# per call; the soak (soak.py) takes them in turn from an injection file.
SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="One caller per SIP line, with a tone">
  <send retrans="500">
    <![CDATA[
      INVITE sip:{line}@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:load[call_number]@[local_ip]:[local_port]>;tag=[pid]load[call_number]
      To: <sip:{line}@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:load[call_number]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=load 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 {media_ip}
      t=0 0
      m=audio {media_port} RTP/AVP 8
      a=rtpmap:8 PCMA/8000
      a=ptime:20
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:load[call_number]@[local_ip]:[local_port]>;tag=[pid]load[call_number]
      To: <sip:{line}@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <pause milliseconds="{hold_ms}"/>
  <send retrans="500">
    <![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:load[call_number]@[local_ip]:[local_port]>;tag=[pid]load[call_number]
      To: <sip:{line}@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200" crlf="true"/>
</scenario>
"""


# --- Ports --------------------------------------------------------------------

def free_port(ip):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((ip, 0))
        return probe.getsockname()[1]


def ephemeral_ports():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as port_range:
        first, last = (int(port) for port in port_range.read().split())
    return range(first, last + 1)


def free_port_run(ip, count):
    """The first of count consecutive UDP ports free on ip, starting on an even
    one, below the ephemeral range: no program's sockets land there unasked
    while the run holds the range."""
    lowest, highest = 10000, ephemeral_ports().start - count
    for _ in range(200):
        first = random.randrange(lowest, highest) & ~1
        held = []
        try:
            for port in range(first, first + count):
                held.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
                held[-1].bind((ip, port))
            return first
        except OSError:
            continue
        finally:
            for sock in held:
                sock.close()
    raise RuntimeError(f"no {count} consecutive free UDP ports on {ip}")


def raise_descriptor_limit():
    """SIPp holds a socket per call besides its own; the board two per line."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def show_tail(path, count=10):
    if os.path.exists(path):
        with open(path, errors="replace") as log:
            sys.stderr.writelines(log.readlines()[-count:])


# --- One run ------------------------------------------------------------------

def parse_result(line):
    return {key: float(value) for key, value in (field.split("=") for field in line.split()[1:])}


def sipp_totals(stat_file):
    """Successful and failed calls from SIPp's last statistics row."""
    with open(stat_file) as stats:
        rows = [row.rstrip("\n;").split(";") for row in stats if row.strip()]
    header, last = rows[0], rows[-1]
    return int(last[header.index("SuccessfulCall(C)")]), int(last[header.index("FailedCall(C)")])


def expect_line(board, wanted):
    line = board.stdout.readline()
    if not line.startswith(wanted):
        raise RuntimeError(f"the board printed {line!r}, expected {wanted!r}")


def follow_window(board, audio, rtp_ports):
    """Starts the callers' audio when every call is up, stops it when the
    window is over."""
    expect_line(board, "calls up")
    audio.start(rtp_ports)
    expect_line(board, "window")
    expect_line(board, "window over")
    audio.stop()


def run_once(board_binary, mode, lines, window_seconds, work_dir):
    setup_seconds = math.ceil(lines / CALLS_PER_SECOND)
    hold_seconds = setup_seconds + SETTLE_SECONDS + window_seconds + HOLD_MARGIN_SECONDS
    audio = CallersAudio()
    scenario = os.path.join(work_dir, f"uac-{mode}-{lines}.xml")
    with open(scenario, "w") as out:
        out.write(SCENARIO.format(line="[call_number]", media_ip=CALLER_MEDIA_IP, media_port=audio.port,
                                  hold_ms=hold_seconds * 1000))

    sip_port = free_port(BOARD_IP)
    rtp_ports = 2 * (lines + SPARE_RTP_PAIRS)
    rtp_first = free_port_run(BOARD_IP, rtp_ports)
    board = subprocess.Popen(
        [board_binary, mode, f"{BOARD_IP}:{sip_port}", f"{rtp_first}-{rtp_first + rtp_ports - 1}", str(lines),
         str(window_seconds)], stdout=subprocess.PIPE, text=True)
    follower = None
    try:
        expect_line(board, "ready")
        follower = threading.Thread(target=follow_window, args=(board, audio, range(rtp_first, rtp_first + rtp_ports, 2)),
                                    daemon=True)
        follower.start()
        stat_file = os.path.join(work_dir, f"stat-{mode}-{lines}.csv")
        error_file = os.path.join(work_dir, f"errors-{mode}-{lines}.log")
        sipp_started = time.monotonic()
        cpu_before = children_cpu_seconds()
        sipp = subprocess.run(
            ["sipp", "-sf", scenario, f"{BOARD_IP}:{sip_port}", "-i", BOARD_IP, "-p", str(free_port(BOARD_IP)),
             "-t", "u1", "-m", str(lines), "-l", str(lines), "-r", str(CALLS_PER_SECOND), "-rp", "1000",
             "-max_socket", str(2 * lines + 64), "-timeout", f"{hold_seconds + 120}s", "-nostdin",
             "-trace_stat", "-stf", stat_file, "-fd", "5", "-trace_err", "-error_file", error_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work_dir)
        sipp_cpu_share = (children_cpu_seconds() - cpu_before) / (time.monotonic() - sipp_started)
        if sipp.returncode != 0:
            show_tail(error_file)
        follower.join()
        result_line = board.stdout.readline()
        if not result_line.startswith("result"):
            raise RuntimeError(f"the board printed {result_line!r}, expected its results")
        result = parse_result(result_line)
        result["sipp_ok"], result["sipp_failed"] = sipp_totals(stat_file)
        result["sipp_exit"] = sipp.returncode
        result["sipp_cpu_share"] = round(sipp_cpu_share, 3)
        return result
    finally:
        audio.stop()
        board.wait(timeout=30)


# --- Report ---------------------------------------------------------------------

def cpu_per_call_us(result):
    """Board CPU per call, in microseconds of CPU for each second of call."""
    calls = max(result["lines_in_call"], 1)
    return result["cpu_s"] / result["wall_s"] / calls * 1e6


def calls_ok(result):
    """Calls that SIPp completed and the board saw both set up and hung up."""
    return int(min(result["sipp_ok"], result["calls_up"], result["hang_ups"]))


def all_calls_ok(result, lines):
    return (calls_ok(result) == lines and result["sipp_failed"] == 0 and result["sipp_exit"] == 0
            and result["refused"] == 0)


def print_header():
    print("| lines | board CPU per call | echo baseline | ratio | clock p50 / p99 | frames lost / late / discarded "
          "| calls ok |")
    print("|---|---|---|---|---|---|---|")


def print_row(lines, echo, mix):
    mixed, baseline = cpu_per_call_us(mix), cpu_per_call_us(echo)
    print(f"| {lines} | {mixed:.0f} µs/s | {baseline:.0f} µs/s | {mixed / baseline:.2f} "
          f"| {mix['clock_p50_ms']:.0f} ms / {mix['clock_p99_ms']:.0f} ms "
          f"| {mix['lost']:.0f} / {mix['late']:.0f} / {mix['discarded']:.0f} "
          f"| {calls_ok(mix)} of {lines} |", flush=True)


def missed_targets(lines, echo, mix):
    """What the largest board misses, in words; empty when every target holds."""
    missed = []
    ratio = cpu_per_call_us(mix) / cpu_per_call_us(echo)
    if ratio > CPU_RATIO_TARGET:
        missed.append(f"CPU {ratio:.2f}x the echo baseline (target {CPU_RATIO_TARGET}x)")
    if mix["clock_p99_ms"] >= CLOCK_P99_TARGET_MS:
        missed.append(f"clock p99 {mix['clock_p99_ms']:.0f} ms (target under {CLOCK_P99_TARGET_MS} ms)")
    if mix["lost"] > 0:
        missed.append(f"{mix['lost']:.0f} frames lost (target none)")
    if not (all_calls_ok(mix, lines) and all_calls_ok(echo, lines)):
        missed.append("not every call set up and torn down without error")
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("board_binary")
    parser.add_argument("--quick", action="store_true", help="a 5 s window instead of 30 s")
    parser.add_argument("--lines", default="60,480", help="board sizes, multiples of 30")
    parser.add_argument("--details", action="store_true", help="print every run's raw results")
    args = parser.parse_args()
    window_seconds = 5 if args.quick else 30
    raise_descriptor_limit()
    print(f"SIP load run, {window_seconds} s window; load average {os.getloadavg()[0]:.2f}", file=sys.stderr)
    sizes = [int(size) for size in args.lines.split(",")]
    missed = []
    with tempfile.TemporaryDirectory(prefix="sip-load-") as work_dir:
        print_header()
        for lines in sizes:
            echo = run_once(args.board_binary, "echo", lines, window_seconds, work_dir)
            mix = run_once(args.board_binary, "mix", lines, window_seconds, work_dir)
            if args.details:
                print(f"echo {lines}: {echo}\nmix {lines}: {mix}", file=sys.stderr)
            print_row(lines, echo, mix)
            if lines == max(sizes):
                missed = missed_targets(lines, echo, mix)
    print(f"\nTargets at {max(sizes)} lines: " + ("MISSED: " + "; ".join(missed) if missed else "met"))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
