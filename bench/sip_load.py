#!/usr/bin/python3
"""The SIP load run: SIPp callers fill every line of a board of SIP lines
(bench/sip_load_bench) in rooms of 30, and the board measures a steady window
once every call is up. In each room one caller talks (a 1 kHz tone) and the
other 29 send silence, as in a conference; every caller offers telephone
events, as phones do, and the lines' answers must name them.

    sip_load.py PATH/TO/sip_load_bench [--quick] [--lines 480] [--repeats 3]
                [--baseline-bench PATH/TO/EARLIER/sip_load_bench]
                [--instruction-lines 60] [--opus-search 300:1500] [--no-profile]
                [--srtp-lines 480 --srtp-check PATH/TO/srtp_check]

In order, all in one run, so that every ratio compares figures of the same
moment on the same machine:
- G.711 (PCMA): the echo baseline (each line sends its packets straight
  back) and the rooms' mix; at the largest size in turns with G.722's mix
  and, with --baseline-bench, an earlier build's echo and mix (built from a
  git worktree, with the same callers), --repeats times, medians kept.
- The instructions the mix adds to the echo, per line and 20 ms frame, on
  both builds: `perf stat -e instructions:u` on the board over the window
  where the machine counts instructions; where it does not (a virtual
  machine without a PMU), callgrind on boards of --instruction-lines lines,
  small enough to keep up under it, counting only over the window.
- G.722 against the G.711 mix of the same turns; Opus: the most lines (in
  rooms of 30) the board holds with no frame lost and its clock's p99 under
  5 ms, searched over --opus-search.
- Where the work goes at the largest size: `perf record` on the board over
  the window of one more run each of the G.711 echo and mix and the G.722
  mix, its symbols grouped.
- SDES-SRTP: the rooms' mix with SRTP-protected audio against the same calls
  in clear, both signalled over TLS (SIPp over TCP through stunnel, so that
  the board sees TLS), with the same callers; the SRTP packets are first held
  against the lines' SRTP (srtp_check), and a run fails when its lines
  discard packets or take fewer as audio than were sent.
- A stranger's flood (sip_flood.py): sipsak -F from outside sip.allow,
  --flood-datagrams OPTIONS as fast as it sends, against one idle line; the
  board's CPU per datagram it read, this build against --baseline-bench's,
  in turns (root: the flood comes from an address of a network namespace of
  the run's own).
- An OPTIONS flood from inside sip.allow (options_flood.py): SIPp, 3,000 a
  second for 25 s, against one idle line; the answers, and the board's
  resident memory before, at the end and 60 s after, this build and then
  --baseline-bench's.

Prints Markdown tables and exits 1 when a target is missed.

Loopback addresses: the board listens on 127.0.0.1. The lines take media
only from the address and port each caller's SDP names, so every call names
the one UDP socket that sends all the callers' audio (127.0.0.2): SIPp only
signals, and this script plays the callers' audio, a packet every 20 ms to
every line, from the moment every call is up until the window is over. Which
line talks is known from the answers: SIPp logs the RTP port each one names.
SIPp's own audio would come from a raw socket per call, and the kernel hands
every such socket a copy of every UDP packet for its address: a cost of
SIPp's that would be charged to the board's sends.
"""
import argparse
import collections
import math
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy

import options_flood
import sip_flood
import srtp_packets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sip", "interop"))
import codec_payloads  # noqa: E402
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
EVENT_PAYLOAD_TYPE = 101
# The lines buffer up to 5 frames: a sender this many ticks behind still
# sends them all.
CATCH_UP_TICKS = 3
CALLER_SSRC = 0x5A170000
TONE_HERTZ = 1000
TONE_AMPLITUDE = 4000
# The G.722 and Opus callers' payloads: this many 20 ms frames, made once
# and sent over and over.
ENCODED_FRAMES = 500

# Targets at the largest board.
CPU_RATIO_TARGET = 1.25  # the G.711 mix against the echo
CLOCK_P99_TARGET_MS = 5
INSTRUCTIONS_SHARE_TARGET = 0.5  # the mix's instructions beyond the echo, against the earlier build's
G722_CPU_RATIO_TARGET = 1.5  # G.722's mix against G.711's
# SRTP against the same calls in clear, both signalled over TLS.
SRTP_CPU_RATIO_TARGET = 1.3
# Of the packets sent to each line, the share it must have taken as audio:
# less, and the lines threw packets away (SRTP they could not authenticate).
RECEIVED_SHARE_MINIMUM = 0.9


# --- The callers' audio: a tone from one line a room, silence from the rest ----

class CallerCodec(collections.namedtuple("CallerCodec", "name payload_type rtpmap fmtp clock_per_packet")):
    """What the callers offer and send: the codec's SDP, and its RTP clock
    ticks a 20 ms packet."""


PCMA = CallerCodec("PCMA", PCMA_PAYLOAD_TYPE, "PCMA/8000", None, 160)
G722 = CallerCodec("G722", 9, "G722/8000", None, 160)  # RTP's clock is 8 kHz, its audio 16 kHz
OPUS = CallerCodec("opus", 111, "opus/48000/2", "useinbandfec=1", 960)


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


def tone_payload(hertz=TONE_HERTZ, amplitude=TONE_AMPLITUDE):
    """One 20 ms payload of an 8 kHz tone; one period of 1 kHz is 8 samples,
    so one payload repeats for the whole call."""
    samples = [int(amplitude * math.sin(2 * math.pi * hertz * n / 8000)) for n in range(SAMPLES_PER_PACKET)]
    return bytes(alaw(sample) for sample in samples)


# A-law's code for the smallest positive level: what a quiet G.711 phone sends.
PCMA_SILENCE = bytes([0xD5]) * SAMPLES_PER_PACKET


def caller_payloads(codec):
    """The talkers' payloads and the others' silence, each a list sent in
    turn. G.722 and Opus keep state from frame to frame, so their tone and
    silence are encoded as one caller's stream would be (libspandsp,
    libopus)."""
    if codec == PCMA:
        return [tone_payload()], [PCMA_SILENCE]
    tone = codec_payloads.tone(TONE_HERTZ, ENCODED_FRAMES, TONE_AMPLITUDE)
    silence = numpy.zeros(ENCODED_FRAMES * codec_payloads.FRAME_SAMPLES, dtype=numpy.int16)
    return codec_payloads.encoded(codec.name, tone), codec_payloads.encoded(codec.name, silence)


def rtp_packet(sequence, payload, codec=PCMA):
    """Packet number sequence of the one stream every caller sends."""
    marker = 0x80 if sequence == 0 else 0
    return struct.pack("!BBHII", 0x80, codec.payload_type | marker, sequence & 0xFFFF,
                       (sequence * codec.clock_per_packet) & 0xFFFFFFFF, CALLER_SSRC) + payload


class CallersAudio:
    """One UDP socket on the callers' media address, which every call's SDP
    names: once every call is up it sends each line a packet every 20 ms,
    the talkers' tone to the talkers' RTP ports and silence to the others
    (each line takes them as a stream of its own), until stopped;
    SRTP-protected when given an srtp_packets.SrtpSender. What the board
    sends back is left to the kernel to drop."""

    def __init__(self, codec=PCMA, srtp_sender=None):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.socket.bind((CALLER_MEDIA_IP, 0))
        self.port = self.socket.getsockname()[1]
        self.codec = codec
        self.talking, self.silent = caller_payloads(codec)
        self.srtp_sender = srtp_sender
        self.stopped = threading.Event()
        self.thread = None
        self.packets_per_port = 0
        # Ticks skipped when the sender was held up for longer than the
        # lines' jitter buffers absorb: their packets are never sent, as a
        # caller's would not be, rather than sent in a burst that would
        # overflow those buffers. Shorter hold-ups are caught up.
        self.skipped_ticks = 0

    def start(self, talker_ports, listener_ports):
        self.thread = threading.Thread(target=self._send, args=(talker_ports, listener_ports), daemon=True)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        if self.thread:
            self.thread.join()
        self.socket.close()

    def packet(self, sequence, payloads):
        packet = rtp_packet(sequence, payloads[sequence % len(payloads)], self.codec)
        return self.srtp_sender.protect(packet, sequence) if self.srtp_sender else packet

    def _send(self, talker_ports, listener_ports):
        talkers = [(BOARD_IP, port) for port in talker_ports]
        listeners = [(BOARD_IP, port) for port in listener_ports]
        due = time.monotonic()
        sequence = 0
        while not self.stopped.is_set():
            for addresses, payloads in ((talkers, self.talking), (listeners, self.silent)):
                packet = self.packet(sequence, payloads)
                for address in addresses:
                    try:
                        self.socket.sendto(packet, address)
                    except OSError:
                        pass  # a line whose call has gone: refused
            sequence += 1
            self.packets_per_port = sequence - self.skipped_ticks
            due += PTIME_MS / 1000
            behind = int((time.monotonic() - due) / (PTIME_MS / 1000))
            if behind > CATCH_UP_TICKS:
                self.skipped_ticks += behind
                sequence += behind
                due += behind * PTIME_MS / 1000
            time.sleep(max(due - time.monotonic(), 0))


def is_talker(line):
    """The first line of each room talks: 1, 31, 61..."""
    return (line - 1) % ROOM_SIZE == 0


# --- The callers' scenario ------------------------------------------------------

# {line} is the SIP line each call dials: SIPp's [call_number] here, one line
# per call; the soak (soak.py) takes them in turn from an injection file.
# scenario() fills in the rest for calls in clear over UDP or over TLS. The
# answer must name telephone events (so that the lines' in-band detection is
# off, as it is for the phones that offer them); SIPp logs the RTP port it
# names (with -trace_logs), to tell the sender where each line is.
SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="One caller per SIP line, with a tone or silence">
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
      m=audio {media_port} {media_profile} {payload_type} {event_type}
      a=rtpmap:{payload_type} {rtpmap}{fmtp_line}
      a=rtpmap:{event_type} telephone-event/8000
      a=fmtp:{event_type} 0-16
      a=ptime:20{crypto_line}
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true">
    <action>
      <ereg regexp="m=audio ([0-9]+) RTP/S?AVP {payload_type} {event_type}" search_in="body" check_it="true"
            assign_to="answer,rtp_port"/>
      <log message="line {line} rtp [$rtp_port] [$answer]"/>
    </action>
  </recv>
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


def scenario(path, board, media_port, srtp_sender, hold_seconds, line="[call_number]", codec=PCMA):
    """The callers' scenario for path: over TLS, SIPp speaks TCP to the relay
    (TlsRelay), and its messages say TLS, as the board sees them. line is
    what SIPp puts in the request-URI's user."""
    return SCENARIO.format(
        line=line, board=board, media_ip=CALLER_MEDIA_IP, media_port=media_port,
        via_transport="TLS" if path.tls else "[transport]", contact_params=";transport=tls" if path.tls else "",
        media_profile="RTP/SAVP" if path.srtp else "RTP/AVP", payload_type=codec.payload_type, rtpmap=codec.rtpmap,
        fmtp_line=f"\n      a=fmtp:{codec.payload_type} {codec.fmtp}" if codec.fmtp else "",
        event_type=EVENT_PAYLOAD_TYPE,
        crypto_line="\n      " + srtp_sender.crypto_attribute() if path.srtp else "", hold_ms=hold_seconds * 1000)


def answered_ports(log_path, lines, timeout=10):
    """{line: the RTP port its answer named}, from SIPp's log, once it holds
    every line's (or the wait gives up: a call that failed logs nothing)."""
    deadline = time.monotonic() + timeout
    while True:
        ports = {}
        if os.path.exists(log_path):
            with open(log_path, errors="replace") as log:
                for match in re.finditer(r"^line (\d+) rtp (\d+) ", log.read(), re.MULTILINE):
                    ports[int(match.group(1))] = int(match.group(2))
        if len(ports) >= lines or time.monotonic() > deadline:
            return ports
        time.sleep(0.1)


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

_rtp_block = []  # [first port, count]: one range for every run


def reserve_rtp_ports(most_lines):
    """Ports for the largest board of the run, taken once: every run uses
    the start of the same range (each run's board has ended before the next
    starts), so that the runs do not use up the test port blocks."""
    count = 2 * (most_lines + SPARE_RTP_PAIRS)
    if not _rtp_block or _rtp_block[1] < count:
        _rtp_block[:] = [test_ports.take(count, even=True), count]


def rtp_range(count):
    """The first of count ports for a board's RTP, from an even one."""
    reserve_rtp_ports(count // 2 - SPARE_RTP_PAIRS)
    return _rtp_block[0]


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


# --- What is measured on the board's process over the window -----------------

def perf_counts_instructions():
    """Whether perf reads this machine's instruction counter: a virtual
    machine without a PMU says "<not supported>"."""
    try:
        probe = subprocess.run(["perf", "stat", "-x", ",", "-e", "instructions:u", "true"],
                               capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return probe.returncode == 0 and re.search(r"^\d+,", probe.stderr, re.MULTILINE) is not None


class PerfInstructions:
    """perf stat's user-space instructions of the board over the window."""

    def __init__(self, work_dir, name):
        self.path = os.path.join(work_dir, f"perf-stat-{name}.csv")
        self.process = None
        self.instructions = None

    def command(self, command):
        return command

    def start(self, pid):
        self.process = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "instructions:u", "-o", self.path,
                                         "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=30)

    def finish(self):
        with open(self.path) as counts:
            found = re.search(r"^(\d+),[^,]*,instructions:u", counts.read(), re.MULTILINE)
        self.instructions = int(found.group(1)) if found else None


class CallgrindInstructions:
    """The board under callgrind, counting only over the window (callgrind
    counts every instruction it runs, in user space): a board many times
    slower, so only small ones keep up."""

    def __init__(self, work_dir, name):
        self.path = os.path.join(work_dir, f"callgrind-{name}.out")
        self.pid = None
        self.instructions = None

    def command(self, command):
        return ["valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={self.path}",
                "--quiet", *command]

    def _control(self, *arguments):
        subprocess.run(["callgrind_control", *arguments, str(self.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def start(self, pid):
        self.pid = pid
        self._control("--instr=on")

    def stop(self):
        self._control("--instr=off")

    def finish(self):
        with open(self.path) as profile:
            # totals, not summary: summary stays 0 when instrumentation was switched on later.
            found = re.search(r"^totals: (\d+)", profile.read(), re.MULTILINE)
        self.instructions = int(found.group(1)) if found else None


class PerfProfile:
    """perf record on the board over the window: where its CPU went."""

    def __init__(self, work_dir, name):
        self.path = os.path.join(work_dir, f"perf-{name}.data")
        self.process = None
        self.report = ""

    def command(self, command):
        return command

    def start(self, pid):
        self.process = subprocess.Popen(["perf", "record", "-F", "997", "-p", str(pid), "-o", self.path, "--quiet"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=60)

    def finish(self):
        self.report = subprocess.run(
            ["perf", "report", "-i", self.path, "--stdio", "--no-children", "-F", "overhead,dso,sym",
             "--percent-limit", "0", "-q"], capture_output=True, text=True, timeout=300).stdout


# What each part of the work is, by the symbols perf finds: the first group
# whose pattern matches "DSO SYMBOL" takes it.
WORK_GROUPS = [
    ("mixer: the rooms' sums, talk detection, the clock", r"RoomMixer|TalkDetector|MixClock|Resampler|speex"),
    ("encoding", r"Encoder|linear_to_|g722_encode|opus_encode|silk_encode|celt_encode"),
    ("decoding and concealment", r"Decoder|_to_linear|g722_decode|opus_decode|silk_decode|celt_decode|plc_|"
                                 r"Concealment|takeFrame"),
    # spandsp's and libopus's other functions (G.722's filters, spandsp's
    # unnamed ones): mostly the decoders', which run for every line.
    ("the codec libraries' own functions, either way", r"^libspandsp|^libopus|silk_|celt_|opus_|vec_"),
    ("jitter buffer", r"jbuf_|LinePlayout|SequenceTracker"),
    ("in-band DTMF", r"dtmf|goertzel|InbandDigits"),
    # libre's functions without a name are its UDP and RTP path's (the
    # echo spends most of its own user space there).
    ("I/O: the kernel's sockets and wake-ups, libre's UDP and RTP, SRTP",
     r"^\[kernel|^libre\.so\S* 0x|rtp_|udp_|sa_|mbuf_|fd_|re_main|poll|send|recv|CallMedia::(?:on|drops|echo)|"
     r"SequenceTracker|srtp|aes|AES|hmac|sha1|Stun|list_|hash_|mem_(?:ref|deref|alloc|zalloc)|asynccancel"),
    ("copies and the heap", r"mem(?:cpy|move|set)|malloc|free|_int_|operator new|operator delete"),
]


def work_split(report):
    """perf report's lines (share, DSO, symbol) in WORK_GROUPS, as
    [(group, share %, its three largest symbols)], the rest as "other"."""
    groups = collections.OrderedDict((name, [0.0, []]) for name, _ in WORK_GROUPS + [("other", "")])
    for line in report.splitlines():
        found = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.+?)\s*$", line)
        if not found:
            continue
        share, dso, symbol = float(found.group(1)), found.group(2), found.group(4)
        subject = f"{dso} {symbol}"
        name = next((name for name, pattern in WORK_GROUPS if re.search(pattern, subject)), "other")
        groups[name][0] += share
        groups[name][1].append((share, symbol))
    return [(name, share, sorted(symbols, reverse=True)[:3]) for name, (share, symbols) in groups.items()]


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


def user_and_system_seconds(pid):
    """The process's CPU so far, in user space and in the kernel."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def follow_window(board, audio, log_path, lines, probe, seen):
    """Starts the callers' audio when every call is up, the probe when the
    window starts; stops both when it is over. seen gets the answers
    logged and the board's user and system CPU over the window."""
    expect_line(board, "calls up")
    ports = answered_ports(log_path, lines)
    seen["answered"] = len(ports)
    audio.start([port for line, port in ports.items() if is_talker(line)],
                [port for line, port in ports.items() if not is_talker(line)])
    expect_line(board, "window")
    if probe:
        probe.start(board.pid)
    user, system = user_and_system_seconds(board.pid)
    expect_line(board, "window over")
    user_after, system_after = user_and_system_seconds(board.pid)
    seen["user_s"], seen["system_s"] = user_after - user, system_after - system
    if probe:
        probe.stop()
    audio.stop()


def board_command(board_binary, mode, path, sip_port, rtp_first, rtp_ports, lines, window_seconds, identity):
    listen = f"{'tls' if path.tls else 'udp'}:{BOARD_IP}:{sip_port}"
    command = [board_binary, mode, listen, f"{rtp_first}-{rtp_first + rtp_ports - 1}", str(lines), str(window_seconds)]
    # Both TLS runs take SDES keys when offered, so that only the offer differs.
    return command + ([identity, "sdes"] if path.tls else [])


def run_once(board_binary, mode, lines, window_seconds, work_dir, path=UDP_CLEAR, identity=None, srtp_sender=None,
             codec=PCMA, probe=None):
    setup_seconds = math.ceil(lines / CALLS_PER_SECOND)
    hold_seconds = setup_seconds + SETTLE_SECONDS + window_seconds + HOLD_MARGIN_SECONDS
    if isinstance(probe, CallgrindInstructions):
        # Under callgrind the calls take longer to set up and to end.
        hold_seconds += 2 * setup_seconds + 10
    audio = CallersAudio(codec, srtp_sender if path.srtp else None)
    sip_port = test_ports.take()
    run_name = f"{mode}-{path.name()}-{codec.name}-{lines}-{os.path.basename(os.path.dirname(board_binary))}"
    run_name += f"-{len(os.listdir(work_dir))}"
    scenario_file = os.path.join(work_dir, f"uac-{run_name}.xml")
    with open(scenario_file, "w") as out:
        out.write(scenario(path, f"{BOARD_IP}:{sip_port}" if path.tls else "[remote_ip]:[remote_port]", audio.port,
                           srtp_sender, hold_seconds, codec=codec))

    rtp_ports = 2 * (lines + SPARE_RTP_PAIRS)
    rtp_first = rtp_range(rtp_ports)
    command = board_command(board_binary, mode, path, sip_port, rtp_first, rtp_ports, lines, window_seconds, identity)
    board = subprocess.Popen(probe.command(command) if probe else command, stdout=subprocess.PIPE, text=True)
    follower = None
    relay = None
    seen = {}
    try:
        expect_line(board, "ready")
        relay = TlsRelay(work_dir, sip_port) if path.tls else None
        log_file = os.path.join(work_dir, f"log-{run_name}.log")
        follower = threading.Thread(target=follow_window, args=(board, audio, log_file, lines, probe, seen),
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
             "-trace_stat", "-stf", stat_file, "-fd", "5", "-trace_err", "-error_file", error_file,
             "-trace_logs", "-log_file", log_file],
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
        result["answered"] = seen.get("answered", 0)
        result["user_s"], result["system_s"] = seen.get("user_s", 0), seen.get("system_s", 0)
        board.wait(timeout=120)
        if probe:
            probe.finish()
        return result
    finally:
        audio.stop()
        if relay:
            relay.stop()
        if board.poll() is None:
            board.wait(timeout=120)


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


def instructions_per_frame(result, probe):
    """The board's instructions over the window per line and 20 ms tick."""
    frames = max(result["lines_in_call"], 1) * max(result["ticks"], 1)
    return probe.instructions / frames if probe and probe.instructions else None


def run_faults(name, result, lines):
    """What makes a run measure other than it meant, in words."""
    faults = []
    if result["sender_skipped_ticks"] > 0:
        faults.append(f"{name}: the callers' sender was held up and skipped {result['sender_skipped_ticks']} ticks")
    if not all_calls_ok(result, lines):
        faults.append(f"{name}: not every call set up and torn down without error")
    if result["answered"] < lines:
        faults.append(f"{name}: {result['answered']} of {lines} answers named the line's RTP port and telephone "
                      "events")
    return faults


def print_row(label, echo, mix):
    mixed, baseline = cpu_per_call_us(mix), cpu_per_call_us(echo)
    print(f"| {label} | {mixed:.0f} µs/s | {baseline:.0f} µs/s | {mixed / baseline:.2f} "
          f"| {mix['clock_p50_ms']:.0f} ms / {mix['clock_p99_ms']:.0f} ms "
          f"| {mix['lost']:.0f} / {mix['late']:.0f} / {mix['discarded']:.0f} "
          f"| {calls_ok(mix)} of {mix['calls_up']:.0f} |", flush=True)


def build_name(board_binary):
    """The commit a bench binary was built from, when its build folder is
    inside the work tree it was built from."""
    found = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(board_binary)), "rev-parse", "--short",
                            "HEAD"], capture_output=True, text=True)
    return found.stdout.strip() if found.returncode == 0 else os.path.abspath(board_binary)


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


def targets_line(where, missed):
    print(f"\nTargets {where}: " + ("MISSED: " + "; ".join(missed) if missed else "met") + "\n", flush=True)


# --- The tables -----------------------------------------------------------------

class Run:
    """The runs of one benchmark, with the same arguments for each."""

    def __init__(self, args, window_seconds, work_dir):
        self.args = args
        self.window_seconds = window_seconds
        self.work_dir = work_dir

    def once(self, mode, lines, board_binary=None, probe_kind=None, name="", **options):
        codec = options.get("codec", PCMA)
        probe = probe_kind(self.work_dir, f"{name}-{codec.name}-{mode}-{lines}") if probe_kind else None
        result = run_once(board_binary or self.args.board_binary, mode, lines, self.window_seconds, self.work_dir,
                          probe=probe, **options)
        if self.args.details:
            print(f"{name} {mode} {lines}: {result}", file=sys.stderr)
        return result, probe


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def user_per_call_us(result):
    """The board's user-space CPU per call, µs for each second of call."""
    return result["user_s"] / result["wall_s"] / max(result["lines_in_call"], 1) * 1e6


class Cycles:
    """The largest size's runs, in turns: this build's echo and mix, G.722's
    mix, and the earlier build's echo and mix, repeated, so that each ratio
    is taken between runs a minute apart and the machine's other work
    weighs on both sides alike; each figure is the median over the turns."""

    def __init__(self, run, lines, probe_kind):
        self.lines = lines
        self.runs = collections.defaultdict(list)  # (build, mode, codec): [(result, probe)]
        plan = [("this", "echo", PCMA), ("this", "mix", PCMA), ("this", "mix", G722)]
        if run.args.baseline_bench:
            plan += [("earlier", "echo", PCMA), ("earlier", "mix", PCMA)]
        for _ in range(run.args.repeats):
            for build, mode, codec in plan:
                binary = run.args.baseline_bench if build == "earlier" else run.args.board_binary
                self.runs[(build, mode, codec.name)].append(
                    run.once(mode, lines, binary, probe_kind if codec == PCMA else None, name=build, codec=codec))

    def results(self, build, mode, codec=PCMA):
        return [result for result, _ in self.runs[(build, mode, codec.name)]]

    def cpu(self, build, mode, codec=PCMA):
        return median([cpu_per_call_us(result) for result in self.results(build, mode, codec)])

    def ratios(self, numerator, denominator):
        """Each turn's ratio of CPU per call."""
        return [cpu_per_call_us(top) / cpu_per_call_us(bottom)
                for top, bottom in zip(self.results(*numerator), self.results(*denominator))]

    def worst(self, build, mode, codec=PCMA):
        """The turn with the latest clock and the most frames lost."""
        return max(self.results(build, mode, codec), key=lambda result: (result["lost"], result["clock_p99_ms"]))

    def faults(self, build, mode, codec=PCMA):
        return [fault for result in self.results(build, mode, codec)
                for fault in run_faults(f"{build} build's {codec.name} {mode}", result, self.lines)]

    def instructions(self, build):
        """Median instructions per frame of the echo and of the mix, when counted."""
        counts = []
        for mode in ("echo", "mix"):
            per_frame = [instructions_per_frame(result, probe) for result, probe in self.runs[(build, mode, "PCMA")]]
            counts.append(median(per_frame) if per_frame and None not in per_frame else None)
        return counts


def print_cycle_row(cycles, build, label):
    echo, mix = cycles.worst(build, "echo"), cycles.worst(build, "mix")
    ratios = cycles.ratios((build, "mix", PCMA), (build, "echo", PCMA))
    user_mix = median([user_per_call_us(result) for result in cycles.results(build, "mix")])
    user_echo = median([user_per_call_us(result) for result in cycles.results(build, "echo")])
    print(f"| {label} | {cycles.cpu(build, 'mix'):.0f} µs/s ({user_mix:.0f} in user space) "
          f"| {cycles.cpu(build, 'echo'):.0f} µs/s ({user_echo:.0f}) | **{median(ratios):.2f}** "
          f"({' / '.join(f'{ratio:.2f}' for ratio in ratios)}) "
          f"| {mix['clock_p50_ms']:.0f} ms / {mix['clock_p99_ms']:.0f} ms "
          f"| {mix['lost']:.0f} / {mix['late']:.0f} / {mix['discarded']:.0f} | {calls_ok(mix)} of {cycles.lines} |",
          flush=True)
    return median(ratios), echo, mix


def run_g711_table(run, sizes, count_with_perf):
    """Rooms' mix against the echo baseline, G.711 calls over UDP; at the
    largest size in turns with G.722 and the earlier build (Cycles).
    Returns what the largest misses and its Cycles."""
    print(f"G.711 (PCMA), rooms of 30, one talker a room, the others silent; at {max(sizes)} lines the median of "
          f"{run.args.repeats} turns (each turn's ratio in brackets):\n")
    print("| lines | board CPU per call, mix | echo baseline | ratio | clock p50 / p99 "
          "| frames lost / late / discarded | calls ok |")
    print("|---|---|---|---|---|---|---|")
    for lines in sizes[:-1]:
        echo, _ = run.once("echo", lines, name="this")
        mix, _ = run.once("mix", lines, name="this")
        print_row(lines, echo, mix)
    lines = max(sizes)
    cycles = Cycles(run, lines, PerfInstructions if count_with_perf else None)
    ratio, echo, mix = print_cycle_row(cycles, "this", lines)
    missed = []
    if ratio > CPU_RATIO_TARGET:
        missed.append(f"CPU {ratio:.2f}x the echo baseline (target {CPU_RATIO_TARGET}x)")
    if mix["clock_p99_ms"] >= CLOCK_P99_TARGET_MS:
        missed.append(f"clock p99 {mix['clock_p99_ms']:.0f} ms (target under {CLOCK_P99_TARGET_MS} ms)")
    if mix["lost"] > 0:
        missed.append(f"{mix['lost']:.0f} frames lost (target none)")
    missed += cycles.faults("this", "echo") + cycles.faults("this", "mix")
    if run.args.baseline_bench:
        print_cycle_row(cycles, "earlier", f"{lines}, the lines at {build_name(run.args.baseline_bench)}")
        missed += cycles.faults("earlier", "echo") + cycles.faults("earlier", "mix")
    targets_line(f"at {lines} lines", missed)
    return missed, cycles


def count_under_callgrind(run, lines):
    """The instruction counts where perf has no counter: the same calls on
    boards of lines lines under callgrind, this build and the earlier one,
    as {build: (lines, echo, mix)} per frame."""
    counted = {}
    builds = [("this build", run.args.board_binary)]
    if run.args.baseline_bench:
        builds.append(("earlier build", run.args.baseline_bench))
    for name, binary in builds:
        per_frame = []
        for mode in ("echo", "mix"):
            result, probe = run.once(mode, lines, binary, CallgrindInstructions, name=name.split()[0])
            # Under callgrind the clock runs late (it stalls while the code is
            # instrumented anew): frames lost would mean a board too slow to count.
            per_frame.append(instructions_per_frame(result, probe) if result["lost"] == 0 else None)
        counted[name] = (lines, *per_frame)
    return counted


def print_instructions(counted, how):
    """Instructions per line and 20 ms frame, echo and mix, each build
    ({build: (lines, echo, mix)}); what misses the target, in words."""
    print(f"User-space instructions per line and 20 ms frame ({how}):\n")
    print("| build | lines | echo | mix | the mix beyond the echo |")
    print("|---|---|---|---|---|")
    added, missed = {}, []
    for name, (lines, per_echo, per_mix) in counted.items():
        if per_echo is None or per_mix is None:
            missed.append(f"{name}: no instruction count")
            continue
        added[name] = per_mix - per_echo
        print(f"| {name} | {lines} | {per_echo:,.0f} | {per_mix:,.0f} | {added[name]:,.0f} |")
    if "this build" in added and "earlier build" in added:
        share = added["this build"] / added["earlier build"]
        print(f"| this / earlier | | | | **{share:.2f}** |")
        if share > INSTRUCTIONS_SHARE_TARGET:
            missed.append(f"the mix's instructions beyond the echo are {share:.2f} of the earlier build's "
                          f"(target at most {INSTRUCTIONS_SHARE_TARGET})")
    else:
        print("\nNo earlier build to compare with: give its sip_load_bench with --baseline-bench.")
    targets_line("for the instructions", missed)
    return missed


def holds(result, lines):
    return (result["lost"] == 0 and result["clock_p99_ms"] < CLOCK_P99_TARGET_MS
            and not run_faults("", result, lines))


def print_codec_table(cycles):
    """G.722 against the G.711 mix of the same turns."""
    print(f"Codecs at {cycles.lines} lines, rooms' mix, one talker a room (medians of the turns):\n")
    print("| codec | board CPU per call | / G.711 | clock p50 / p99 | frames lost / late / discarded | calls ok |")
    print("|---|---|---|---|---|---|")
    ratios = cycles.ratios(("this", "mix", G722), ("this", "mix", PCMA))
    for name, codec, ratio in (("G.711 (PCMA)", PCMA, "1.00"),
                               ("G.722", G722, f"**{median(ratios):.2f}** ({' / '.join(f'{r:.2f}' for r in ratios)})")):
        worst = cycles.worst("this", "mix", codec)
        print(f"| {name} | {cycles.cpu('this', 'mix', codec):.0f} µs/s | {ratio} "
              f"| {worst['clock_p50_ms']:.0f} ms / {worst['clock_p99_ms']:.0f} ms "
              f"| {worst['lost']:.0f} / {worst['late']:.0f} / {worst['discarded']:.0f} "
              f"| {calls_ok(worst)} of {cycles.lines} |", flush=True)
    missed = cycles.faults("this", "mix", G722)
    if median(ratios) > G722_CPU_RATIO_TARGET:
        missed.append(f"G.722 CPU {median(ratios):.2f}x G.711's (target {G722_CPU_RATIO_TARGET}x)")
    if cycles.worst("this", "mix", G722)["lost"] > 0:
        missed.append("G.722: frames lost")
    targets_line(f"for G.722 at {cycles.lines} lines", missed)
    return missed


def run_opus_search(run, low, high, g711_cpu):
    """The most Opus lines, in rooms of 30, that the board holds: no frame
    lost, clock p99 under 5 ms, every call up; a search over multiples of
    30 from low to high, taking that holding is monotonic in the size."""
    print(f"Opus: the most lines the board holds (rooms of 30, one talker a room), searched from {low} to {high}:\n")
    print("| lines | board CPU per call | board CPU | clock p50 / p99 | frames lost / late / discarded | calls ok "
          "| holds |")
    print("|---|---|---|---|---|---|---|")
    results = {}

    def tried(lines):
        result, _ = run.once("mix", lines, codec=OPUS, name="opus")
        results[lines] = result
        share = result["cpu_s"] / result["wall_s"]
        print(f"| {lines} | {cpu_per_call_us(result):.0f} µs/s | {share:.0%} of a core "
              f"| {result['clock_p50_ms']:.0f} ms / {result['clock_p99_ms']:.0f} ms "
              f"| {result['lost']:.0f} / {result['late']:.0f} / {result['discarded']:.0f} "
              f"| {calls_ok(result)} of {lines} | {'yes' if holds(result, lines) else 'no'} |", flush=True)
        return holds(result, lines)

    held, failed = 0, None
    lines = low
    while lines <= high:
        if tried(lines):
            held = lines
            if lines == high:
                break
            lines = min(high, lines + max(ROOM_SIZE, (lines // 2) // ROOM_SIZE * ROOM_SIZE))
        else:
            failed = lines
            break
    while failed is not None and failed - held > ROOM_SIZE:
        middle = (held + failed) // 2 // ROOM_SIZE * ROOM_SIZE
        if tried(middle):
            held = middle
        else:
            failed = middle
    missed = []
    harness = [fault for lines, result in results.items() for fault in run_faults(f"opus {lines}", result, lines)
               if "sender" in fault]
    if harness:
        missed += harness
    if held:
        per_line = cpu_per_call_us(results[held])
        bound = f"at most {failed - 1}" if failed else f"at least {held}: the search's top"
        print(f"\nOpus: **{held} lines** held ({bound}); {per_line:.0f} µs/s a line there, "
              f"{per_line / g711_cpu:.1f}x G.711's mix at the G.711 rows' largest size.\n")
    else:
        missed.append(f"Opus: not even {low} lines held")
    targets_line("for the Opus search (the figure is reported, not held to a target)", missed)
    return missed


def print_work_split(profiles, lines):
    """The G.711 mix's work by part, against the echo's and G.722's mix,
    from perf record over each window ({name: (result, PerfProfile)})."""
    print(f"Where the mix's work goes, {lines} lines (perf record over the window, the board's samples; "
          "µs of CPU per call and second):\n")
    print("| part | G.711 mix: share of the board's CPU | G.711 mix | G.711 echo | G.722 mix "
          "| the G.711 mix's largest symbols |")
    print("|---|---|---|---|---|---|")
    parts = {name: {part: share / 100 * cpu_per_call_us(result) for part, share, _ in work_split(probe.report)}
             for name, (result, probe) in profiles.items()}
    mix_result, mix_probe = profiles["mix"]
    for part, share, symbols in work_split(mix_probe.report):
        listed = ", ".join(f"`{symbol}` {cut:.1f}%" for cut, symbol in symbols)
        print(f"| {part} | {share:.1f}% | {parts['mix'][part]:.0f} | {parts['echo'][part]:.0f} "
              f"| {parts['G722'][part]:.0f} | {listed} |")
    print("| all | 100% | " + " | ".join(f"{cpu_per_call_us(profiles[name][0]):.0f}" for name in ("mix", "echo", "G722"))
          + " | |\n", flush=True)


def run_srtp_table(args, sizes, window_seconds, work_dir):
    """SRTP against the same calls in clear, both over TLS; what the largest misses."""
    sender = checked_srtp_sender(args.srtp_check, work_dir)
    identity = make_tls_identity(work_dir)
    missed = []
    print("SDES-SRTP against the same calls in clear, signalled over TLS, rooms' mix:\n")
    print_srtp_header()
    for lines in sizes:
        clear = run_once(args.board_binary, "mix", lines, window_seconds, work_dir, TLS_CLEAR, identity)
        srtp = run_once(args.board_binary, "mix", lines, window_seconds, work_dir, TLS_SRTP, identity, sender)
        if args.details:
            print(f"clear over TLS {lines}: {clear}\nSRTP {lines}: {srtp}", file=sys.stderr)
        print_srtp_row(lines, clear, srtp)
        if lines == max(sizes):
            missed = missed_srtp_targets(lines, clear, srtp)
    targets_line(f"at {max(sizes)} lines", missed)
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("board_binary")
    parser.add_argument("--quick", action="store_true", help="a 5 s window instead of 30 s")
    parser.add_argument("--lines", default="480",
                        help="G.711 board sizes, multiples of 30; the largest also for G.722, the earlier build and "
                             "the profile; empty for none")
    parser.add_argument("--repeats", type=int, default=3, help="turns of the largest size's runs")
    parser.add_argument("--baseline-bench",
                        help="an earlier build's sip_load_bench, measured beside this one at the largest G.711 size")
    parser.add_argument("--instruction-lines", type=int, default=60,
                        help="board size for counting instructions under callgrind, where perf cannot count them")
    parser.add_argument("--opus-search", default="300:1500", help="LOW:HIGH lines for Opus; empty for none")
    parser.add_argument("--no-profile", action="store_true", help="no perf record of the G.711 mix")
    parser.add_argument("--srtp-lines", default="480",
                        help="board sizes for SRTP against clear, both over TLS; empty for none")
    parser.add_argument("--srtp-check", help="bench/srtp_check, which holds the SRTP packets against the lines' SRTP")
    parser.add_argument("--details", action="store_true", help="print every run's raw results")
    parser.add_argument("--flood-datagrams", type=int,
                        help="OPTIONS a turn of the stranger's flood (default 2,000,000, 500,000 with --quick); 0 for "
                             "none")
    parser.add_argument("--options-flood-seconds", type=int, default=options_flood.FLOOD_SECONDS,
                        help="seconds of the OPTIONS flood (3,000 a second) whose memory is measured; 0 for none")
    args = parser.parse_args()
    sizes, srtp_sizes = parse_sizes(args.lines), parse_sizes(args.srtp_lines)
    if srtp_sizes and not args.srtp_check:
        parser.error("the SRTP rows need --srtp-check PATH/TO/srtp_check")
    if not sizes and args.opus_search:
        parser.error("the G.722 and Opus rows are held against the G.711 rows (--lines)")
    if args.flood_datagrams is None:
        args.flood_datagrams = 500_000 if args.quick else 2_000_000
    window_seconds = 5 if args.quick else 30
    raise_descriptor_limit()
    count_with_perf = perf_counts_instructions()
    print(f"SIP load run, {window_seconds} s window; load average {os.getloadavg()[0]:.2f}; "
          f"{os.cpu_count()} cores; instructions counted by {'perf' if count_with_perf else 'callgrind'}",
          file=sys.stderr)
    missed = []
    opus_high = int(args.opus_search.split(":")[1]) if args.opus_search else 0
    reserve_rtp_ports(max(sizes + srtp_sizes + [opus_high, args.instruction_lines]))
    with tempfile.TemporaryDirectory(prefix="sip-load-") as work_dir:
        run = Run(args, window_seconds, work_dir)
        if sizes:
            g711_missed, cycles = run_g711_table(run, sizes, count_with_perf)
            missed += g711_missed
            if count_with_perf:
                counted = {f"{build} build": (cycles.lines, *cycles.instructions(build))
                           for build in ("this", "earlier") if (build, "mix", "PCMA") in cycles.runs}
            else:
                counted = count_under_callgrind(run, args.instruction_lines)
            missed += print_instructions(
                counted, "perf stat -e instructions:u, medians of the turns" if count_with_perf else
                f"callgrind, {args.instruction_lines} lines: this machine's perf has no instruction counter")
            missed += print_codec_table(cycles)
            if args.opus_search:
                low, high = (int(bound) for bound in args.opus_search.split(":"))
                missed += run_opus_search(run, low, high, cycles.cpu("this", "mix"))
            if not args.no_profile:
                profiles = {name: run.once(mode, cycles.lines, probe_kind=PerfProfile, name="profile", codec=codec)
                            for name, mode, codec in (("echo", "echo", PCMA), ("mix", "mix", PCMA),
                                                      ("G722", "mix", G722))}
                print_work_split(profiles, cycles.lines)
        if srtp_sizes:
            missed += run_srtp_table(args, srtp_sizes, window_seconds, work_dir)
        if args.flood_datagrams:
            missed += sip_flood.run_table(args.board_binary, args.baseline_bench, args.flood_datagrams,
                                          args.repeats)
        if args.options_flood_seconds:
            missed += options_flood.run_table(args.board_binary, args.baseline_bench, work_dir, build_name,
                                              seconds=args.options_flood_seconds)
    print(f"load average at the end {os.getloadavg()[0]:.2f}", file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
