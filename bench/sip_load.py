#!/usr/bin/python3
"""The SIP load run: SIPp callers fill every line of a board of SIP lines
(bench/sip_load_bench) in rooms of 30, and the board measures a steady window
once every call is up. Each size runs twice, back to back: first the echo
baseline (each line sends its packets straight back), then the rooms' mix.

    sip_load.py PATH/TO/sip_load_bench [--quick] [--lines 60,480]
                [--srtp-lines 480 --srtp-check PATH/TO/srtp_check]

Prints a Markdown table, one row per size, and exits 1 when a target is missed.
Then the same for SDES-SRTP: the rooms' mix with SRTP-protected audio against
the same calls in clear, both signalled over TLS (SIPp over TCP through
stunnel, so that the board sees TLS), with the same sender; the SRTP packets
are first held against the lines' SRTP (srtp_check), and a run fails when its
lines discard packets or take fewer as audio than were sent.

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
import collections
import math
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import srtp_packets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sip"))
import test_ports  # noqa: E402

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
# The lines buffer up to 5 frames: a sender this many ticks behind still
# sends them all.
CATCH_UP_TICKS = 3
CALLER_SSRC = 0x5A170000

# Targets at the largest board.
CPU_RATIO_TARGET = 1.5
CLOCK_P99_TARGET_MS = 5
# SRTP against the same calls in clear, both signalled over TLS.
SRTP_CPU_RATIO_TARGET = 1.3
# Of the packets sent to each line, the share it must have taken as audio:
# less, and the lines threw packets away (SRTP they could not authenticate).
RECEIVED_SHARE_MINIMUM = 0.9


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


def rtp_packet(sequence, payload):
    """Packet number sequence of the one stream every caller sends."""
    marker = 0x80 if sequence == 0 else 0
    return struct.pack("!BBHII", 0x80, PCMA_PAYLOAD_TYPE | marker, sequence & 0xFFFF,
                       (sequence * SAMPLES_PER_PACKET) & 0xFFFFFFFF, CALLER_SSRC) + payload


class CallersAudio:
    """One UDP socket on the callers' media address, which every call's SDP
    names: once every call is up it sends each even port of the board's RTP
    range a packet every 20 ms, the same packet to every port (each line
    takes it as a stream of its own), until stopped; SRTP-protected when
    given an srtp_packets.SrtpSender. What the board sends back is left to
    the kernel to drop."""

    def __init__(self, srtp_sender=None):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.socket.bind((CALLER_MEDIA_IP, 0))
        self.port = self.socket.getsockname()[1]
        self.srtp_sender = srtp_sender
        self.stopped = threading.Event()
        self.thread = None
        self.packets_per_port = 0
        # Ticks skipped when the sender was held up for longer than the
        # lines' jitter buffers absorb: their packets are never sent, as a
        # caller's would not be, rather than sent in a burst that would
        # overflow those buffers. Shorter hold-ups are caught up.
        self.skipped_ticks = 0

    def start(self, rtp_ports):
        self.thread = threading.Thread(target=self._send, args=(rtp_ports,), daemon=True)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        if self.thread:
            self.thread.join()
        self.socket.close()

    def packet(self, sequence, payload):
        packet = rtp_packet(sequence, payload)
        return self.srtp_sender.protect(packet, sequence) if self.srtp_sender else packet

    def _send(self, rtp_ports):
        payload = tone_payload()
        addresses = [(BOARD_IP, port) for port in rtp_ports]
        due = time.monotonic()
        sequence = 0
        while not self.stopped.is_set():
            packet = self.packet(sequence, payload)
            for address in addresses:
                try:
                    self.socket.sendto(packet, address)
                except OSError:
                    pass  # a port of the range with no line: refused
            sequence += 1
            self.packets_per_port = sequence - self.skipped_ticks
            due += PTIME_MS / 1000
            behind = int((time.monotonic() - due) / (PTIME_MS / 1000))
            if behind > CATCH_UP_TICKS:
                self.skipped_ticks += behind
                sequence += behind
                due += behind * PTIME_MS / 1000
            time.sleep(max(due - time.monotonic(), 0))


# --- The callers' scenario ------------------------------------------------------

# {line} is the SIP line each call dials: SIPp's [call_number] here, one line
# per call; the soak (soak.py) takes them in turn from an injection file.
# scenario() fills in the rest for calls in clear over UDP or over TLS.
SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="One caller per SIP line, with a tone">
  <send retrans="500">
    <![CDATA[
      INVITE sip:{line}@{board} SIP/2.0
      Via: SIP/2.0/{via_transport} [local_ip]:[local_port];branch=[branch]
      From: <sip:load[call_number]@[local_ip]:[local_port]>;tag=[pid]load[call_number]
      To: <sip:{line}@{board}>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:load[call_number]@[local_ip]:[local_port]{contact_params}>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=load 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 {media_ip}
      t=0 0
      m=audio {media_port} {media_profile} 8
      a=rtpmap:8 PCMA/8000
      a=ptime:20{crypto_line}
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/{via_transport} [local_ip]:[local_port];branch=[branch]
      From: <sip:load[call_number]@[local_ip]:[local_port]>;tag=[pid]load[call_number]
      To: <sip:{line}@{board}>[peer_tag_param]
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
      Via: SIP/2.0/{via_transport} [local_ip]:[local_port];branch=[branch]
      From: <sip:load[call_number]@[local_ip]:[local_port]>;tag=[pid]load[call_number]
      To: <sip:{line}@{board}>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200" crlf="true"/>
</scenario>
"""


class CallPath(collections.namedtuple("CallPath", "tls srtp")):
    """How the calls reach the board: signalled over UDP or over TLS, with
    their media in clear or SRTP-protected with SDES keys."""

    def name(self):
        return ("tls" if self.tls else "udp") + ("-srtp" if self.srtp else "")


UDP_CLEAR = CallPath(tls=False, srtp=False)
TLS_CLEAR = CallPath(tls=True, srtp=False)
TLS_SRTP = CallPath(tls=True, srtp=True)


def scenario(path, board, media_port, srtp_sender, hold_seconds, line="[call_number]"):
    """The callers' scenario for path: over TLS, SIPp speaks TCP to the relay
    (TlsRelay), and its messages say TLS, as the board sees them. line is
    what SIPp puts in the request-URI's user."""
    return SCENARIO.format(
        line=line, board=board, media_ip=CALLER_MEDIA_IP, media_port=media_port,
        via_transport="TLS" if path.tls else "[transport]", contact_params=";transport=tls" if path.tls else "",
        media_profile="RTP/SAVP" if path.srtp else "RTP/AVP",
        crypto_line="\n      " + srtp_sender.crypto_attribute() if path.srtp else "", hold_ms=hold_seconds * 1000)


# --- TLS ------------------------------------------------------------------------

def make_tls_identity(work_dir):
    """A self-signed certificate and its key in one PEM file, for the board."""
    key, certificate = os.path.join(work_dir, "board.key"), os.path.join(work_dir, "board.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", f"/CN={BOARD_IP}", "-days", "2", "-keyout", key, "-out", certificate],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    identity = os.path.join(work_dir, "board.pem")
    with open(identity, "w") as out:
        for part in (certificate, key):
            with open(part) as text:
                out.write(text.read())
    return identity


def listening_tcp_ports():
    """Local TCP ports in the LISTEN state, from /proc/net/tcp."""
    with open("/proc/net/tcp") as table:
        rows = [row.split() for row in table.readlines()[1:]]
    return {int(row[1].split(":")[1], 16) for row in rows if row[3] == "0A"}


class TlsRelay:
    """stunnel in client mode: takes SIPp's TCP and carries it to the board's
    TLS address, so that the board sees a caller over TLS. One connection
    carries every call."""

    def __init__(self, work_dir, board_port):
        self.port = test_ports.take()
        config = os.path.join(work_dir, f"stunnel-{self.port}.conf")
        self.log = os.path.join(work_dir, f"stunnel-{self.port}.log")
        with open(config, "w") as out:
            out.write(f"foreground = yes\npid =\noutput = {self.log}\ndebug = notice\n\n[sip]\nclient = yes\n"
                      f"accept = {BOARD_IP}:{self.port}\nconnect = {BOARD_IP}:{board_port}\n")
        self.process = subprocess.Popen(["stunnel4", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while self.port not in listening_tcp_ports():
            if self.process.poll() is not None or time.monotonic() > deadline:
                show_tail(self.log)
                raise RuntimeError(f"stunnel did not listen on {BOARD_IP}:{self.port}")
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


# --- Ports --------------------------------------------------------------------

_rtp_ranges = {}


def rtp_range(count):
    """The first of count ports for a board's RTP, from an even one: the same
    for every run of that size (each run's board has ended before the next
    starts), so that the runs do not use up the test port blocks."""
    if count not in _rtp_ranges:
        _rtp_ranges[count] = test_ports.take(count, even=True)
    return _rtp_ranges[count]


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


def board_command(board_binary, mode, path, sip_port, rtp_first, rtp_ports, lines, window_seconds, identity):
    listen = f"{'tls' if path.tls else 'udp'}:{BOARD_IP}:{sip_port}"
    command = [board_binary, mode, listen, f"{rtp_first}-{rtp_first + rtp_ports - 1}", str(lines), str(window_seconds)]
    # Both TLS runs take SDES keys when offered, so that only the offer differs.
    return command + ([identity, "sdes"] if path.tls else [])


def run_once(board_binary, mode, lines, window_seconds, work_dir, path=UDP_CLEAR, identity=None, srtp_sender=None):
    setup_seconds = math.ceil(lines / CALLS_PER_SECOND)
    hold_seconds = setup_seconds + SETTLE_SECONDS + window_seconds + HOLD_MARGIN_SECONDS
    audio = CallersAudio(srtp_sender if path.srtp else None)
    sip_port = test_ports.take()
    run_name = f"{mode}-{path.name()}-{lines}"
    scenario_file = os.path.join(work_dir, f"uac-{run_name}.xml")
    with open(scenario_file, "w") as out:
        out.write(scenario(path, f"{BOARD_IP}:{sip_port}" if path.tls else "[remote_ip]:[remote_port]", audio.port,
                           srtp_sender, hold_seconds))

    rtp_ports = 2 * (lines + SPARE_RTP_PAIRS)
    rtp_first = rtp_range(rtp_ports)
    board = subprocess.Popen(
        board_command(board_binary, mode, path, sip_port, rtp_first, rtp_ports, lines, window_seconds, identity),
        stdout=subprocess.PIPE, text=True)
    follower = None
    relay = None
    try:
        expect_line(board, "ready")
        relay = TlsRelay(work_dir, sip_port) if path.tls else None
        follower = threading.Thread(target=follow_window, args=(board, audio, range(rtp_first, rtp_first + rtp_ports, 2)),
                                    daemon=True)
        follower.start()
        stat_file = os.path.join(work_dir, f"stat-{run_name}.csv")
        error_file = os.path.join(work_dir, f"errors-{run_name}.log")
        target = f"{BOARD_IP}:{relay.port if relay else sip_port}"
        sipp_started = time.monotonic()
        cpu_before = children_cpu_seconds()
        sipp = subprocess.run(
            ["sipp", "-sf", scenario_file, target, "-i", BOARD_IP, "-p", str(test_ports.take()),
             "-t", "t1" if relay else "u1", "-m", str(lines), "-l", str(lines), "-r", str(CALLS_PER_SECOND),
             "-rp", "1000", "-max_socket", str(2 * lines + 64), "-timeout", f"{hold_seconds + 120}s", "-nostdin",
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
        result["packets_per_line"] = audio.packets_per_port
        result["sender_skipped_ticks"] = audio.skipped_ticks
        return result
    finally:
        audio.stop()
        if relay:
            relay.stop()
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
    for name, result in (("echo", echo), ("mix", mix)):
        if result["sender_skipped_ticks"] > 0:
            missed.append(f"{name}: the callers' sender was held up and skipped {result['sender_skipped_ticks']} ticks")
    if not (all_calls_ok(mix, lines) and all_calls_ok(echo, lines)):
        missed.append("not every call set up and torn down without error")
    return missed


def received_share(result):
    """Of the packets sent to the lines, the share they took as audio."""
    sent = result["packets_per_line"] * max(result["calls_up"], 1)
    return result["received"] / sent if sent else 0.0


def media_faults(name, result, encrypted):
    """What makes a run measure other media than it meant, in words: lines
    in clear where SRTP was meant or the reverse, and packets the lines did
    not take as audio."""
    faults = []
    if result["sender_skipped_ticks"] > 0:
        faults.append(f"{name}: the callers' sender was held up and skipped {result['sender_skipped_ticks']} ticks "
                      "(a machine too busy to measure on)")
    wanted_encrypted = result["lines_in_call"] if encrypted else 0
    if result["encrypted_lines"] != wanted_encrypted:
        faults.append(f"{name}: {result['encrypted_lines']:.0f} of {result['lines_in_call']:.0f} lines in call "
                      f"under SRTP (meant {wanted_encrypted:.0f})")
    if result["srtp_rejected"] > 0:
        faults.append(f"{name}: {result['srtp_rejected']:.0f} SRTP packets rejected")
    if result["discarded"] > 0:
        faults.append(f"{name}: {result['discarded']:.0f} frames discarded")
    if received_share(result) < RECEIVED_SHARE_MINIMUM:
        faults.append(f"{name}: the lines took {received_share(result):.0%} of the packets sent as audio "
                      f"(at least {RECEIVED_SHARE_MINIMUM:.0%})")
    return faults


def print_srtp_header():
    print("| lines | board CPU per call, SRTP | in clear | ratio | clock p50 / p99 "
          "| frames received / discarded / SRTP rejected | calls ok |")
    print("|---|---|---|---|---|---|---|")


def print_srtp_row(lines, clear, srtp):
    protected, baseline = cpu_per_call_us(srtp), cpu_per_call_us(clear)
    print(f"| {lines} | {protected:.0f} µs/s | {baseline:.0f} µs/s | {protected / baseline:.2f} "
          f"| {srtp['clock_p50_ms']:.0f} ms / {srtp['clock_p99_ms']:.0f} ms "
          f"| {received_share(srtp):.1%} / {srtp['discarded']:.0f} / {srtp['srtp_rejected']:.0f} "
          f"| {calls_ok(srtp)} of {lines} |", flush=True)


def missed_srtp_targets(lines, clear, srtp):
    missed = media_faults("clear", clear, encrypted=False) + media_faults("SRTP", srtp, encrypted=True)
    ratio = cpu_per_call_us(srtp) / cpu_per_call_us(clear)
    if ratio > SRTP_CPU_RATIO_TARGET:
        missed.append(f"SRTP CPU {ratio:.2f}x the same calls in clear (target {SRTP_CPU_RATIO_TARGET}x)")
    if not (all_calls_ok(srtp, lines) and all_calls_ok(clear, lines)):
        missed.append("not every call over TLS set up and torn down without error")
    return missed


def checked_srtp_sender(check_binary, work_dir):
    """The callers' SRTP sender, once the lines' SRTP has opened its packets."""
    sender = srtp_packets.SrtpSender()
    payload = tone_payload()
    packets = [rtp_packet(sequence, payload) for sequence in range(200)]
    verdict = srtp_packets.check_with_lines(check_binary, sender, packets, os.path.join(work_dir, "srtp-records"))
    print(verdict, file=sys.stderr)
    return sender


def parse_sizes(text):
    return [int(size) for size in text.split(",") if size.strip()]


def run_udp_table(args, sizes, window_seconds, work_dir):
    """Rooms' mix against the echo baseline, calls over UDP; what the largest misses."""
    missed = []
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
    return missed


def run_srtp_table(args, sizes, window_seconds, work_dir):
    """SRTP against the same calls in clear, both over TLS; what the largest misses."""
    sender = checked_srtp_sender(args.srtp_check, work_dir)
    identity = make_tls_identity(work_dir)
    missed = []
    print("\nSDES-SRTP against the same calls in clear, signalled over TLS, rooms' mix:\n")
    print_srtp_header()
    for lines in sizes:
        clear = run_once(args.board_binary, "mix", lines, window_seconds, work_dir, TLS_CLEAR, identity)
        srtp = run_once(args.board_binary, "mix", lines, window_seconds, work_dir, TLS_SRTP, identity, sender)
        if args.details:
            print(f"clear over TLS {lines}: {clear}\nSRTP {lines}: {srtp}", file=sys.stderr)
        print_srtp_row(lines, clear, srtp)
        if lines == max(sizes):
            missed = missed_srtp_targets(lines, clear, srtp)
    print(f"\nTargets at {max(sizes)} lines: " + ("MISSED: " + "; ".join(missed) if missed else "met"))
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("board_binary")
    parser.add_argument("--quick", action="store_true", help="a 5 s window instead of 30 s")
    parser.add_argument("--lines", default="60,480", help="board sizes, multiples of 30; empty for none")
    parser.add_argument("--srtp-lines", default="480",
                        help="board sizes for SRTP against clear, both over TLS; empty for none")
    parser.add_argument("--srtp-check", help="bench/srtp_check, which holds the SRTP packets against the lines' SRTP")
    parser.add_argument("--details", action="store_true", help="print every run's raw results")
    args = parser.parse_args()
    sizes, srtp_sizes = parse_sizes(args.lines), parse_sizes(args.srtp_lines)
    if srtp_sizes and not args.srtp_check:
        parser.error("the SRTP rows need --srtp-check PATH/TO/srtp_check")
    window_seconds = 5 if args.quick else 30
    raise_descriptor_limit()
    print(f"SIP load run, {window_seconds} s window; load average {os.getloadavg()[0]:.2f}", file=sys.stderr)
    missed = []
    with tempfile.TemporaryDirectory(prefix="sip-load-") as work_dir:
        if sizes:
            missed += run_udp_table(args, sizes, window_seconds, work_dir)
        if srtp_sizes:
            missed += run_srtp_table(args, srtp_sizes, window_seconds, work_dir)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
