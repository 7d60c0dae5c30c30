#!/usr/bin/python3
"""The SIP lines against real callers: two headless baresip clients call a
board of two SIP lines that answers every call and keeps both lines in one
room. Each must hear the other's tone and not its own; digits must arrive
once per key press; refusals must carry the right SIP status.

    /usr/bin/python3 sip_room_test.py PATH/TO/sip_room_peer
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ports  # noqa: E402
from baresip_caller import Caller, make_tone, tone_share  # noqa: E402
from room_peer import RoomPeer  # noqa: E402
import board_case  # noqa: E402

PEER_BINARY = None


class Board(RoomPeer):
    """A board of SIP lines on UDP."""

    def __init__(self, allow="127.0.0.0/8", ports=("1", "2")):
        self.sip_port = test_ports.take()
        super().__init__(PEER_BINARY, f"127.0.0.1:{self.sip_port}", ports, allow)

    def uri(self, port):
        return f"sip:{port}@127.0.0.1:{self.sip_port}"


class SipRoomTest(board_case.BoardCase):
    folder_prefix = "sip-room-test-"

    def caller(self, name, hertz, host="127.0.0.1"):
        tone = os.path.join(self.folder, f"tone{hertz}.wav")
        if not os.path.exists(tone):
            make_tone(tone, hertz)
        caller = Caller(name, tone, host)
        self.callers.append(caller)
        return caller.start()

    def test_two_callers_in_one_room_hear_each_other_and_send_digits(self):
        self.board = Board()
        a = self.caller("a", 1000)
        b = self.caller("b", 440)

        a.dial(self.board.uri(1))
        # One ring, answered at once: no second ring before the call is up.
        self.board.expect("ring 1 a@127.0.0.1")
        self.board.expect("up 1")
        a.wait_event("CALL_ESTABLISHED")
        b.dial(self.board.uri(2))
        self.board.expect("ring 2 b@127.0.0.1")
        self.board.expect("up 2")
        b.wait_event("CALL_ESTABLISHED")
        time.sleep(3)

        a.send_digits("159#")
        for digit in "159#":
            self.board.expect(f"digit 1 {digit}")
        self.board.quiet(1)

        self.board.command("stats")
        stats = self.board.expect("stats")
        self.assertIn("port1=em chamada,codec=PCMA", stats)
        self.assertIn("lost=0,late=0", stats)

        a.hangup()
        self.board.expect("hangup 1")
        a.wait_event("CALL_CLOSED")
        self.board.command("release 2")
        b.wait_event("CALL_CLOSED")

        heard_by_a, heard_by_b = a.recording(), b.recording()
        self.assertGreater(tone_share(heard_by_a, 440), 0.9, "A hears B's 440 Hz")
        self.assertLess(tone_share(heard_by_a, 1000), 0.01, "A does not hear itself")
        self.assertGreater(tone_share(heard_by_b, 1000), 0.9, "B hears A's 1000 Hz")
        self.assertLess(tone_share(heard_by_b, 440), 0.01, "B does not hear itself")

    def test_refusals_carry_their_status_and_stop_ends_the_calls(self):
        # Callers from 127.0.0.1 only: one bound to 127.0.0.2 is a stranger.
        self.board = Board(allow="127.0.0.1/32", ports=("1",))
        a = self.caller("a", 1000)
        b = self.caller("b", 440)
        stranger = self.caller("c", 440, host="127.0.0.2")

        a.dial(self.board.uri(7))
        self.assertIn("404", a.wait_event("CALL_CLOSED")["param"])
        self.board.expect("refused 404 INVITE 7@127.0.0.1 a@127.0.0.1")
        stranger.dial(self.board.uri(1))
        self.assertIn("403", stranger.wait_event("CALL_CLOSED")["param"])
        self.board.expect("refused 403 INVITE 1@127.0.0.1 127.0.0.2")
        a.dial(self.board.uri(1))
        self.board.expect("ring 1")
        self.board.expect("up 1")
        a.wait_event("CALL_ESTABLISHED")
        b.dial(self.board.uri(1))
        self.assertIn("486", b.wait_event("CALL_CLOSED")["param"])
        self.board.expect("refused 486 INVITE 1@127.0.0.1 b@127.0.0.1")

        self.board.command("stats")
        self.assertIn("forbidden=1 ", self.board.expect("stats"))
        self.board.stop()
        a.wait_event("CALL_CLOSED")


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
