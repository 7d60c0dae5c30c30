#!/usr/bin/python3
"""A board of two SIP lines as a balancer in front of it sees it (Kamailio's
dispatcher probes each board with OPTIONS and sends calls only to those that
answer 200): sipsak's OPTIONS, sent as a dispatcher's probe is (no user), is
answered 200 while a line is free, 503 with Retry-After and the same
capabilities once two baresip callers hold both lines, and 200 again once
one of them hangs up; one to a user that names a busy line is 503 while the
other line is free.

    /usr/bin/python3 sip_capacity_test.py PATH/TO/sip_room_peer
"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ports  # noqa: E402
from baresip_caller import Caller, make_tone  # noqa: E402
from room_peer import RoomPeer  # noqa: E402
import board_case  # noqa: E402

PEER_BINARY = None
HOST = "127.0.0.1"
CAPABILITIES = ("Allow", "Accept", "Supported")


class Board(RoomPeer):
    """Two SIP lines on UDP that answer every call."""

    def __init__(self):
        self.sip_port = test_ports.take()
        super().__init__(PEER_BINARY, f"{HOST}:{self.sip_port}", ("1", "2"))

    def uri(self, port):
        return f"sip:{port}@{HOST}:{self.sip_port}"


def probe(board, user=""):
    """sipsak's OPTIONS to sip:127.0.0.1 through the board's address, as a
    dispatcher sends it (or to a user's lines there): the status of the
    answer and its headers, {name: value}."""
    target = f"sip:{user}@{HOST}" if user else f"sip:{HOST}"
    run = subprocess.run(["sipsak", "-vvv", "-l", str(test_ports.take()), "-p", f"{HOST}:{board.sip_port}",
                          "-s", target], capture_output=True, text=True, timeout=30)
    answer = re.search(r"^received from: .*?\n(SIP/2\.0 (\d{3}) [^\n]*)\n(.*?)\n\n", run.stdout, re.M | re.S)
    if not answer:
        raise AssertionError(f"sipsak heard no answer (exit {run.returncode}): {run.stdout}{run.stderr}")
    headers = dict(line.split(":", 1) for line in answer.group(3).splitlines() if ":" in line)
    # sipsak's own verdict: 0 for a 200, 1 for another final answer.
    expected_exit = 0 if answer.group(2) == "200" else 1
    if run.returncode != expected_exit:
        raise AssertionError(f"sipsak exited {run.returncode} on {answer.group(1)!r}: {run.stdout}{run.stderr}")
    return int(answer.group(2)), {name.strip(): value.strip() for name, value in headers.items()}


class SipCapacityTest(board_case.BoardCase):
    folder_prefix = "sip-capacity-test-"

    def call(self, name, port):
        """A baresip caller that has taken the port."""
        tone = os.path.join(self.folder, "tone440.wav")
        if not os.path.exists(tone):
            make_tone(tone, 440)
        caller = Caller(name, tone, HOST)
        self.callers.append(caller)
        caller.start()
        caller.dial(self.board.uri(port))
        self.board.wait_for(f"up {port}")
        caller.wait_event("CALL_ESTABLISHED")
        return caller

    def test_full_while_both_lines_hold_a_call(self):
        self.board = Board()
        status, free = probe(self.board)
        self.assertEqual(status, 200, free)
        self.assertNotIn("Retry-After", free)

        a = self.call("a", 1)
        status, headers = probe(self.board)
        self.assertEqual(status, 200, f"line 2 is still free: {headers}")
        status, headers = probe(self.board, user="1")
        self.assertEqual(status, 503, f"the one line its user names is busy: {headers}")

        self.call("b", 2)
        status, full = probe(self.board)
        self.assertEqual(status, 503, full)
        self.assertRegex(full.get("Retry-After", ""), r"^[1-9]\d*$", full)
        for name in CAPABILITIES:
            self.assertEqual(full.get(name), free[name], f"{name} on the 503 as on the 200: {full}")

        a.hangup()
        self.board.wait_for("hangup 1")
        a.wait_event("CALL_CLOSED")
        status, freed = probe(self.board)
        self.assertEqual(status, 200, f"line 1 is free again: {freed}")
        self.assertNotIn("Retry-After", freed)


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
