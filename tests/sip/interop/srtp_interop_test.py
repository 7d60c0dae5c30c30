#!/usr/bin/python3
"""SRTP against a second stack: two linphonec callers, set to mandatory SDES
encryption over TLS, call a board of two SIP lines that keeps them in one
room (sip.media_encryption = sdes-required). Both calls must be encrypted,
each caller must hear the other's tone and not its own, so that the lines'
SRTP opens what linphonec sends and linphonec opens what the lines send,
also after a hold and resume with new keys, and linphonec's STUN checks on
the media ports are counted as STUN, not as forged SRTP.

    /usr/bin/python3 srtp_interop_test.py PATH/TO/sip_room_peer
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ports  # noqa: E402
from baresip_caller import make_tone, tone_share  # noqa: E402
from kamailio import Certificates  # noqa: E402
from linphone_caller import LinphoneCaller  # noqa: E402
from room_peer import RoomPeer  # noqa: E402
import board_case  # noqa: E402

PEER_BINARY = None
SUITE = "AES_CM_128_HMAC_SHA1_80"


class TlsBoard(RoomPeer):
    """A board listening on TLS (and on UDP too with also_udp), SRTP required."""

    def __init__(self, identity_pem, ports=("1", "2"), also_udp=False):
        self.sip_port = test_ports.take()
        self.udp_port = test_ports.take() if also_udp else None
        listen = f"tls:127.0.0.1:{self.sip_port}" + (f", udp:127.0.0.1:{self.udp_port}" if also_udp else "")
        super().__init__(PEER_BINARY, listen, ports,
                         options=("--tls-certificate", identity_pem, "--media-encryption", "sdes-required"))

    def uri(self, port):
        return f"sip:{port}@127.0.0.1:{self.sip_port};transport=tls"


class SrtpInteropTest(board_case.BoardCase):
    folder_prefix = "sip-srtp-interop-"

    def caller(self, name, hertz, authority):
        tone = os.path.join(self.folder, f"tone{hertz}.wav")
        make_tone(tone, hertz)
        caller = LinphoneCaller(name, tone, tls_ca=authority)
        self.callers.append(caller)
        return caller.start()

    def call(self, caller, port):
        caller.dial(self.board.uri(port))
        self.board.expect(f"ring {port} {caller.name}@127.0.0.1")
        self.board.expect(f"up {port}")
        caller.wait_event("CALL_ESTABLISHED")

    def test_linphonec_over_tls_with_srtp_is_heard_both_ways(self):
        certificates = Certificates(self.folder)
        self.board = TlsBoard(certificates.board_pem)
        a = self.caller("a", 1000, certificates.ca)
        b = self.caller("b", 440, certificates.ca)
        self.call(a, 1)
        self.call(b, 2)
        time.sleep(4)

        stats = self.board.line_stats()
        for port in ("1", "2"):
            with self.subTest(port=port):
                line = stats[port]
                self.assertEqual(line["encryption"], SUITE, line)
                self.assertEqual(line["srtpRejected"], "0", line)
                self.assertGreater(int(line["received"]), 100, line)
                self.assertGreater(int(line["stun"]), 0, f"linphonec's STUN checks were not counted: {line}")

        # A hold and a resume offer keys again: the line takes the new ones.
        a.pause()
        a.resume()
        time.sleep(3)
        resumed = self.board.line_stats()["1"]
        self.assertEqual(resumed["encryption"], SUITE, resumed)
        self.assertEqual(resumed["srtpRejected"], "0", resumed)
        self.assertGreater(int(resumed["received"]), int(stats["1"]["received"]) + 100, resumed)

        a.hangup()
        self.board.expect("hangup 1")
        a.wait_event("CALL_CLOSED")
        b.hangup()
        self.board.expect("hangup 2")
        b.wait_event("CALL_CLOSED")

        heard_by_a, heard_by_b = a.recording(), b.recording()
        self.assertGreater(tone_share(heard_by_a, 440), 0.9, "A hears B's 440 Hz")
        self.assertLess(tone_share(heard_by_a, 1000), 0.01, "A does not hear itself")
        self.assertGreater(tone_share(heard_by_b, 1000), 0.9, "B hears A's 1000 Hz")
        self.assertLess(tone_share(heard_by_b, 440), 0.01, "B does not hear itself")


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
