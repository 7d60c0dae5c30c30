"""A SIP user agent written by hand for the playout tests: its INVITE, ACK
and BYE over UDP and an RTP socket pair; G.711 A-law both ways; the RTP of
a phone's libpcap capture, to replay its shape; and a schedule that sends
packets when due while it time-stamps what arrives. The schedule runs in
one thread, on one clock, so that a packet's trip from a caller through the
board to a listener is measured exactly.

Needs the system Python (/usr/bin/python3) with python3-numpy. Binds to
127.0.0.1 only, on ports from this process's block (test_ports).
"""
import heapq
import re
import select
import socket
import struct
import time
import uuid

import numpy

import test_ports
from sip_message import Message

PCMA = 8
EVENTS = 101
SAMPLES_PER_FRAME = 160
RATE = 8000
PCMA_SILENCE = 0xD5


def _alaw_decoding():
    """The 256 A-law codes' linear values (G.711)."""
    codes = numpy.arange(256) ^ 0x55
    exponent = (codes >> 4) & 0x07
    mantissa = codes & 0x0F
    shifted = ((mantissa << 4) + 0x108) << numpy.maximum(exponent - 1, 0)
    magnitude = numpy.where(exponent == 0, (mantissa << 4) + 8, shifted)
    return numpy.where(codes & 0x80, magnitude, -magnitude).astype(numpy.int16)


ALAW_DECODING = _alaw_decoding()
# The codes by value: encoding picks the nearest.
_ALAW_SORTED = numpy.argsort(ALAW_DECODING)
_ALAW_VALUES = ALAW_DECODING[_ALAW_SORTED].astype(numpy.float64)


def alaw_encode(samples):
    samples = numpy.clip(numpy.asarray(samples, dtype=numpy.float64), -32768, 32767)
    upper = numpy.clip(numpy.searchsorted(_ALAW_VALUES, samples), 1, 255)
    nearer_lower = samples - _ALAW_VALUES[upper - 1] < _ALAW_VALUES[upper] - samples
    return bytes(_ALAW_SORTED[numpy.where(nearer_lower, upper - 1, upper)].astype(numpy.uint8))


def alaw_decode(payload):
    return ALAW_DECODING[numpy.frombuffer(payload, dtype=numpy.uint8)].astype(numpy.float64)


def rtp_packet(sequence, timestamp, ssrc, payload_type, payload, marker=False):
    return struct.pack("!BBHII", 0x80, payload_type | (0x80 if marker else 0), sequence & 0xFFFF,
                       timestamp & 0xFFFFFFFF, ssrc) + payload


def rtp_header(packet):
    """(sequence, timestamp, payload type, marker, payload) of an RTP packet."""
    _, second, sequence, timestamp, _ = struct.unpack("!BBHII", packet[:12])
    return sequence, timestamp, second & 0x7F, bool(second & 0x80), packet[12:]


def captured_stream(path, payload_type=EVENTS):
    """The RTP packets of the stream in a libpcap capture (Ethernet, IPv4,
    UDP) that carries payload_type, in the order captured: (arrival s,
    sequence, timestamp, payload type, marker, payload)."""
    with open(path, "rb") as capture:
        data = capture.read()
    if struct.unpack("<I", data[:4])[0] != 0xA1B2C3D4:
        raise ValueError(f"{path}: not a little-endian microsecond libpcap file")
    packets = []
    offset = 24
    while offset + 16 <= len(data):
        seconds, micros, length, _ = struct.unpack("<IIII", data[offset:offset + 16])
        frame = data[offset + 16:offset + 16 + length]
        offset += 16 + length
        ip = frame[14:]
        if frame[12:14] != b"\x08\x00" or ip[9] != socket.IPPROTO_UDP:
            continue
        udp = ip[(ip[0] & 0x0F) * 4:]
        source = struct.unpack("!H", udp[:2])[0]
        packets.append((source, seconds + micros / 1e6, *rtp_header(udp[8:])))
    sources = {packet[0] for packet in packets if packet[4] == payload_type}
    if len(sources) != 1:
        raise ValueError(f"{path}: {len(sources)} streams carry payload type {payload_type}")
    return [packet[1:] for packet in packets if packet[0] in sources]




class HandUa:
    """One call over UDP to a port of the board, with an RTP socket pair of
    its own. It offers PCMA and telephone events, as a phone does."""

    def __init__(self, name, board_sip_port):
        self.name = name
        self.board = ("127.0.0.1", board_sip_port)
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind(("127.0.0.1", 0))
        rtp_port = test_ports.take(2, even=True)
        # RTCP's port is bound too: the board's reports must reach nobody else.
        self.rtp, self.rtcp = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
        self.rtp.bind(("127.0.0.1", rtp_port))
        self.rtcp.bind(("127.0.0.1", rtp_port + 1))
        for sock in (self.sip, self.rtp, self.rtcp):
            sock.setblocking(False)
        self.call_id = uuid.uuid4().hex
        self.from_tag = uuid.uuid4().hex[:10]
        self.to_tag = ""
        self.cseq = 0
        self.target = None
        self.board_media = None

    def close(self):
        for sock in (self.sip, self.rtp, self.rtcp):
            sock.close()

    def _offer(self):
        return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                f"m=audio {self.rtp.getsockname()[1]} RTP/AVP {PCMA} {EVENTS}\r\n"
                f"a=rtpmap:{PCMA} PCMA/8000\r\na=rtpmap:{EVENTS} telephone-event/8000\r\n"
                f"a=fmtp:{EVENTS} 0-15\r\na=ptime:20\r\na=sendrecv\r\n")

    def _send(self, method, cseq, body=""):
        sip_port = self.sip.getsockname()[1]
        lines = [f"{method} {self.target} SIP/2.0",
                 f"Via: SIP/2.0/UDP 127.0.0.1:{sip_port};rport;branch=z9hG4bK{uuid.uuid4().hex}",
                 "Max-Forwards: 70", f"From: <sip:{self.name}@127.0.0.1>;tag={self.from_tag}",
                 f"To: <{self.request_uri}>{';tag=' + self.to_tag if self.to_tag else ''}",
                 f"Call-ID: {self.call_id}", f"CSeq: {cseq} {method}",
                 f"Contact: <sip:{self.name}@127.0.0.1:{sip_port}>"]
        if body:
            lines.append("Content-Type: application/sdp")
        text = "\r\n".join(lines + [f"Content-Length: {len(body.encode())}", "", body])
        self.sip.sendto(text.encode(), self.board)

    def _final(self, method, timeout=10):
        """The final answer to our request; the board's own requests
        meanwhile get a 200."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sip], [], [], left)[0]:
                raise AssertionError(f"{self.name}: no final answer to {method} within {timeout} s")
            message = Message(self.sip.recv(65536).decode(errors="replace"))
            if message.status() is None:
                self.answer(message)
            elif message.status() >= 200 and message.header("CSeq").endswith(method):
                return message

    def answer(self, request, status=200):
        headers = [f"{name}: {request.header(name)}" for name in ("Via", "From", "To", "Call-ID", "CSeq")]
        self.sip.sendto("\r\n".join([f"SIP/2.0 {status} OK", *headers, "Content-Length: 0", "", ""]).encode(),
                        self.board)

    def call(self, port):
        """Calls the board's port, acknowledges its 200 and learns where its
        media goes."""
        self.request_uri = f"sip:{port}@127.0.0.1:{self.board[1]}"
        self.target = self.request_uri
        self.cseq += 1
        self._send("INVITE", self.cseq, self._offer())
        ok = self._final("INVITE")
        if ok.status() != 200:
            raise AssertionError(f"{self.name}: the board answered {ok.start}")
        self.to_tag = re.search(r"tag=([^;>\s]+)", ok.header("To")).group(1)
        self.target = re.search(r"<([^>]+)>", ok.header("Contact")).group(1)
        self._send("ACK", self.cseq)
        address = re.search(r"c=IN IP4 (\S+)", ok.body).group(1)
        self.board_media = (address, int(re.search(r"m=audio (\d+)", ok.body).group(1)))

    def hangup(self):
        self.cseq += 1
        self._send("BYE", self.cseq)
        bye = self._final("BYE")
        if bye.status() != 200:
            raise AssertionError(f"{self.name}: the board answered its BYE with {bye.start}")


class Schedule:
    """Packets to send at given times, and arrivals, on one clock: run()
    sends each when due and time-stamps every packet the listened sockets
    get. Times are seconds from the run's start (started, on
    time.monotonic)."""

    def __init__(self):
        self.due = []
        self.order = 0
        self.listened = {}  # socket -> [(arrival s, packet)]
        self.drained = []
        self.started = None
        self.worst_lateness = 0.0  # how late the run sent its latest packet: its own stall, not the board's

    def send(self, at, sock, destination, packet):
        self.call(at, lambda: sock.sendto(packet, destination))

    def call(self, at, action):
        heapq.heappush(self.due, (at, self.order, action))
        self.order += 1

    def listen(self, sock):
        """The list that run() fills with what comes to sock."""
        self.listened[sock] = []
        return self.listened[sock]

    def drain(self, sock):
        """What comes to sock is read and passed over."""
        self.drained.append(sock)

    def run(self, linger=0.3):
        """Until everything is sent and linger seconds more."""
        readable = list(self.listened) + self.drained
        # What came before the run does not count.
        for sock in readable:
            while True:
                try:
                    sock.recv(2048)
                except BlockingIOError:
                    break
        self.started = time.monotonic()
        finish = max((at for at, *_ in self.due), default=0.0) + linger
        while True:
            now = time.monotonic() - self.started
            while self.due and self.due[0][0] <= now:
                at, _, action = heapq.heappop(self.due)
                action()
                self.worst_lateness = max(self.worst_lateness, now - at)
            if now >= finish:
                return
            wait = min(self.due[0][0] if self.due else finish, finish) - now
            for sock in select.select(readable, [], [], max(wait, 0))[0]:
                arrivals = self.listened.get(sock)
                while True:
                    try:
                        packet = sock.recv(2048)
                    except BlockingIOError:
                        break
                    if arrivals is not None:
                        arrivals.append((time.monotonic() - self.started, packet))
