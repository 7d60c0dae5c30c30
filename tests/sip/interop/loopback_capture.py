"""What went over the loopback interface, as tcpdump saw it: the payloads of
the IPv4 TCP and UDP packets on the ports asked for, and G.711 A-law decoded
to samples, to show whether RTP carried audio anyone could listen to.

Needs tcpdump (Debian) and the right to capture: root, or CAP_NET_RAW.
"""
import os
import socket
import struct
import subprocess
import time

import numpy

# Link-layer header lengths by pcap link type: Ethernet (what lo gives),
# Linux cooked v1 and v2.
_LINK_HEADER = {1: 14, 113: 16, 276: 20}


class Packet:
    def __init__(self, protocol, source_port, destination_port, payload):
        self.protocol = protocol  # "tcp" or "udp"
        self.source_port = source_port
        self.destination_port = destination_port
        self.payload = payload

    def touches(self, port):
        return port in (self.source_port, self.destination_port)


class LoopbackCapture:
    """tcpdump -i lo on the given TCP and UDP ports, into a file of its own."""

    def __init__(self, path, tcp_ports=(), udp_ports=()):
        self.path = path
        # tcpdump says it listens a moment before it captures: datagrams to
        # this port of our own show when it does.
        self.marker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.marker.bind(("127.0.0.1", 0))
        self.marker_port = self.marker.getsockname()[1]
        terms = [f"tcp port {port}" for port in tcp_ports] + [
            f"udp port {port}" for port in (*udp_ports, self.marker_port)]
        self.filter = " or ".join(terms)
        self.process = None

    def start(self, timeout=10):
        self.log_path = self.path + ".log"
        self.log = open(self.log_path, "wb")
        # --immediate-mode: without it the packets of the last moments before
        # a stop sit in the kernel's ring, unwritten, and are lost.
        self.process = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-U", "--immediate-mode", "-s", "0", "-w", self.path, self.filter],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.path) or os.path.getsize(self.path) <= 24:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"tcpdump did not start capturing: {self._log_text().decode(errors='replace')}")
            self.marker.sendto(b"capture marker", self.marker.getsockname())
            time.sleep(0.05)
        return self

    def _log_text(self):
        with open(self.log_path, "rb") as log:
            return log.read()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        if self.process:
            self.log.close()
            self.marker.close()
        self.process = None

    def packets(self):
        """Every captured IPv4 TCP or UDP packet with a payload, in order,
        but for the markers."""
        with open(self.path, "rb") as capture:
            data = capture.read()
        magic = data[:4]
        order = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
        link_type = struct.unpack(order + "I", data[20:24])[0]
        if link_type not in _LINK_HEADER:
            raise RuntimeError(f"{self.path}: link type {link_type} is not one this reader knows")
        offset, packets = 24, []
        while offset + 16 <= len(data):
            captured = struct.unpack(order + "I", data[offset + 8:offset + 12])[0]
            frame = data[offset + 16:offset + 16 + captured]
            offset += 16 + captured
            packet = _transport(frame[_LINK_HEADER[link_type]:])
            if packet and packet.payload and not packet.touches(self.marker_port):
                packets.append(packet)
        return packets


def _transport(ip):
    if len(ip) < 20 or ip[0] >> 4 != 4:
        return None
    header = (ip[0] & 0x0F) * 4
    total = struct.unpack(">H", ip[2:4])[0]
    protocol = ip[9]
    segment = ip[header:total]
    if protocol == 6 and len(segment) >= 20:
        ports = struct.unpack(">HH", segment[:4])
        return Packet("tcp", *ports, segment[(segment[12] >> 4) * 4:])
    if protocol == 17 and len(segment) >= 8:
        ports = struct.unpack(">HH", segment[:4])
        return Packet("udp", *ports, segment[8:])
    return None


def _alaw_to_linear(code):
    code ^= 0x55
    exponent = (code >> 4) & 0x07
    mantissa = code & 0x0F
    magnitude = (mantissa << 4) + 8 if exponent == 0 else ((mantissa << 4) + 0x108) << (exponent - 1)
    return magnitude if code & 0x80 else -magnitude


_ALAW = numpy.array([_alaw_to_linear(code) for code in range(256)], dtype=numpy.float64)


def rtp_as_alaw(packets):
    """The payloads of RTP packets decoded as G.711 A-law, one after the
    other, at 8000 samples a second. For SRTP, what a listener without the
    keys would hear."""
    payload = b"".join(packet.payload[12 + 4 * (packet.payload[0] & 0x0F):]
                       for packet in packets if len(packet.payload) > 12 and packet.payload[0] >> 6 == 2)
    return _ALAW[numpy.frombuffer(payload, dtype=numpy.uint8)]
