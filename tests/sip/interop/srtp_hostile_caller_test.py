#!/usr/bin/python3
"""SRTP against a caller written by hand, over TLS with an SDES key.

Our key goes out only over TLS, on every hop: a re-INVITE without an offer
(asking for ours, key included) along a path with a clear hop ends the call,
and no answer carries a key; along TLS alone it gets our offer with its key
and the call goes on. An INVITE whose key crossed a clear hop is refused.

Forged packets with the caller's address, port and SSRC, sent between its
genuine ones, are refused and change nothing: the caller's audio goes on.
STUN to the media port is counted as STUN. The caller's SRTP is the load
run's sender (bench/srtp_packets.py), a third implementation.

    /usr/bin/python3 srtp_hostile_caller_test.py PATH/TO/sip_room_peer
"""
import base64
import os
import re
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench"))
import srtp_interop_test  # noqa: E402
import srtp_packets  # noqa: E402
from kamailio import Certificates  # noqa: E402
from sip_message import Message  # noqa: E402

KEY = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"
KEY_LINE = f"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:{KEY}"
SSRC = 0x5EC0DE
# A STUN Binding Request (RFC 5389) as ICE sends it: type, length, cookie,
# transaction id.
STUN_BINDING_REQUEST = bytes.fromhex("0001 0000 2112a442") + bytes(range(12))
CLEAR_PROXY_VIA = "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKclearhop"




class HandCaller:
    """One call's SIP, written by hand, over a TLS connection to the board
    and, for the clear hop, a UDP socket; what comes back is read as it is."""

    def __init__(self, board, authority):
        context = ssl.create_default_context(cafile=authority)
        self.board = board
        self.tls = context.wrap_socket(socket.create_connection(("127.0.0.1", board.sip_port), timeout=10),
                                       server_hostname="127.0.0.1")
        self.tls_port = self.tls.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(10)
        # Where the board sends our call's media: a socket of ours that nobody reads.
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.bind(("127.0.0.1", 0))
        self.pending = b""
        self.requests = []  # the board's, read while waiting for an answer
        self.call_id = uuid.uuid4().hex
        self.from_tag = uuid.uuid4().hex[:10]
        self.to_tag = ""
        self.target = f"sip:1@127.0.0.1:{board.sip_port};transport=tls"
        self.cseq = 0

    def close(self):
        for sock in (self.tls, self.udp, self.media):
            sock.close()

    def offer(self):
        return ("v=0\r\no=c 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                f"m=audio {self.media.getsockname()[1]} RTP/SAVP 8\r\n{KEY_LINE}\r\n")

    def request(self, method, over="tls", extra_vias=(), body="", cseq=None):
        if cseq is None:
            self.cseq += 1
        port = self.tls_port if over == "tls" else self.udp.getsockname()[1]
        lines = [f"{method} {self.target} SIP/2.0",
                 f"Via: SIP/2.0/{over.upper()} 127.0.0.1:{port};branch=z9hG4bK{uuid.uuid4().hex}", *extra_vias,
                 "Max-Forwards: 70", f"From: <sip:c@127.0.0.1>;tag={self.from_tag}",
                 f"To: <sip:1@127.0.0.1>{';tag=' + self.to_tag if self.to_tag else ''}", f"Call-ID: {self.call_id}",
                 f"CSeq: {cseq or self.cseq} {method}", f"Contact: <sip:c@127.0.0.1:{self.tls_port};transport=tls>"]
        if body:
            lines.append("Content-Type: application/sdp")
        text = "\r\n".join(lines + [f"Content-Length: {len(body.encode())}", "", body])
        if over == "tls":
            self.tls.sendall(text.encode())
        else:
            self.udp.sendto(text.encode(), ("127.0.0.1", self.board.udp_port))

    def receive(self, over="tls"):
        """The next message over that transport."""
        if over == "udp":
            return Message(self.udp.recv(65536).decode())
        while True:
            head_end = self.pending.find(b"\r\n\r\n")
            if head_end >= 0:
                length = int(re.search(rb"(?im)^(?:content-length|l)\s*:\s*(\d+)", self.pending[:head_end]).group(1))
                end = head_end + 4 + length
                if len(self.pending) >= end:
                    message, self.pending = self.pending[:end], self.pending[end:]
                    return Message(message.decode())
            chunk = self.tls.recv(65536)
            if not chunk:
                raise AssertionError("the board closed the TLS connection")
            self.pending += chunk

    def final(self, over="tls"):
        """The final answer to our request, past any 1xx; the board's own
        requests meanwhile are kept for next_request."""
        while True:
            message = self.receive(over)
            if message.status() is None:
                self.requests.append(message)
            elif message.status() >= 200:
                return message

    def next_request(self):
        """The board's next request over TLS."""
        if self.requests:
            return self.requests.pop(0)
        message = self.receive("tls")
        assert message.status() is None, f"an answer where a request was expected: {message.start}"
        return message

    def answer(self, request, status=200):
        """Answers a request of the board's, with its own headers."""
        headers = [f"{name}: {request.header(name)}" for name in ("Via", "From", "To", "Call-ID", "CSeq")]
        self.tls.sendall(("\r\n".join([f"SIP/2.0 {status} OK", *headers, "Content-Length: 0", "", ""])).encode())

    def call(self):
        """Calls port 1 with our key and acknowledges its 200 OK."""
        self.request("INVITE", body=self.offer())
        ok = self.final()
        assert ok.status() == 200, ok.start
        self.to_tag = re.search(r"tag=([^;>\s]+)", ok.header("To")).group(1)
        self.target = re.search(r"<([^>]+)>", ok.header("Contact")).group(1)
        self.request("ACK", cseq=self.cseq)
        return ok


def rtp_packet(sequence):
    """PCMA silence, 20 ms, from the caller's SSRC."""
    return struct.pack("!BBHII", 0x80, 8, sequence & 0xFFFF, sequence * 160 & 0xFFFFFFFF, SSRC) + bytes([0xD5] * 160)


def forged_packet(sequence, variant):
    """The caller's header with a far-off sequence number, a payload and a
    guessed tag: what someone on the path without the key can send."""
    header = struct.pack("!BBHII", 0x80, 8, sequence & 0xFFFF, 0, SSRC)
    return header + bytes((variant * 31 + i) & 0xFF for i in range(160 + 10))


class SrtpHostileCallerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sip-srtp-key-path-")
        self.certificates = Certificates(self.folder)
        self.board = srtp_interop_test.TlsBoard(self.certificates.board_pem, ports=("1",), also_udp=True)
        self.caller = HandCaller(self.board, self.certificates.ca)

    def tearDown(self):
        self.caller.close()
        self.board.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def answered_call(self):
        ok = self.caller.call()
        self.assertIn("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", ok.body, "the call is not keyed")
        self.board.expect("ring 1 c@127.0.0.1")
        self.board.expect("up 1")

    def test_a_reinvite_without_offer_across_a_clear_hop_ends_the_call(self):
        rows = [
            ("over UDP", "udp", (), r"UDP de 127\.0\.0\.1:\d+"),
            ("over TLS from a phone behind a clear hop", "tls", (CLEAR_PROXY_VIA,), r"UDP de 192\.0\.2\.9:5060"),
        ]
        for name, over, vias, hop in rows:
            with self.subTest(name):
                self.answered_call()
                self.caller.request("INVITE", over=over, extra_vias=vias)
                refused = self.caller.final(over)
                self.assertEqual(refused.status(), 488, refused.start)
                self.assertNotIn("a=crypto", refused.body)
                failed = self.board.expect("failed 1 ")
                self.assertRegex(failed, r"re-INVITE sem oferta por um trecho sem TLS \(" + hop + r"\)")
                # The call ends with a BYE, which goes over TLS, as the dialog's route says.
                bye = self.caller.next_request()
                self.assertTrue(bye.start.startswith("BYE "), bye.start)
                self.assertEqual(bye.body, "")
                self.caller.answer(bye)
                self.caller.close()
                self.caller = HandCaller(self.board, self.certificates.ca)

    def test_a_reinvite_without_offer_over_tls_gets_our_key_and_the_call_goes_on(self):
        self.answered_call()
        self.caller.request("INVITE")
        ok = self.caller.final()
        self.assertEqual(ok.status(), 200, ok.start)
        self.assertIn("a=crypto:", ok.body, "our offer lost its key")
        self.caller.request("ACK", body=self.caller.offer(), cseq=self.caller.cseq)
        self.caller.request("BYE")
        self.assertEqual(self.caller.final().status(), 200)
        self.board.expect("hangup 1")

    def test_forged_packets_between_genuine_ones_change_nothing(self):
        ok = self.caller.call()
        self.board.expect("ring 1 c@127.0.0.1")
        self.board.expect("up 1")
        board_media = ("127.0.0.1", int(re.search(r"m=audio (\d+)", ok.body).group(1)))
        sender = srtp_packets.SrtpSender(base64.b64decode(KEY))
        # Near the end of the first rollover: a forged packet just "behind"
        # reads as the next one.
        first_index = 65500
        genuine = 50

        def send_genuine(indexes):
            for index in indexes:
                self.caller.media.sendto(sender.protect(rtp_packet(index), index), board_media)
                time.sleep(0.02)

        send_genuine(range(first_index, first_index + genuine // 2))
        time.sleep(0.2)
        before = self.board.line_stats()["1"]
        forgeries = [forged_packet(first_index + genuine // 2 + ahead, variant)
                     for variant, ahead in enumerate((30000, 20000, 100, 65536 - 40000))]
        forgeries.append(forged_packet(100, len(forgeries)))  # the next rollover, read from 65525
        for packet in forgeries:
            self.caller.media.sendto(packet, board_media)
        self.caller.media.sendto(STUN_BINDING_REQUEST, board_media)
        send_genuine(range(first_index + genuine // 2, first_index + genuine))
        time.sleep(0.2)
        after = self.board.line_stats()["1"]

        self.assertEqual(after["encryption"], "AES_CM_128_HMAC_SHA1_80")
        self.assertEqual(int(after["srtpRejected"]), len(forgeries), after)
        self.assertEqual(int(after["stun"]), 1, after)
        self.assertGreaterEqual(int(before["received"]), genuine // 2 - 2, before)
        self.assertGreaterEqual(int(after["received"]) - int(before["received"]), genuine // 2 - 2,
                                f"the caller's audio stopped after the forgery: {before} then {after}")
        self.assertEqual(after["lost"], "0", f"genuine packets were refused after the forgery: {after}")

    def test_an_invite_whose_key_crossed_a_clear_hop_is_refused(self):
        self.caller.request("INVITE", extra_vias=(CLEAR_PROXY_VIA,), body=self.caller.offer())
        refused = self.caller.final()
        self.assertEqual(refused.status(), 488, refused.start)
        self.assertNotIn("a=crypto", refused.body)
        self.board.expect("refused 488 INVITE 1@127.0.0.1 c@127.0.0.1")


if __name__ == "__main__":
    srtp_interop_test.PEER_BINARY = sys.argv.pop(1)
    unittest.main()
