#!/usr/bin/python3
"""Attackers' own tools against a board of SIP lines (sip_room_peer), with a
real caller during and after each attack:

| attack, from | tool | what the board must do |
|---|---|---|
| a stranger's flood, 127.0.0.9 | `sipsak -F`, as fast as it sends, 10 s | a call started during it is answered at its first INVITE within 1 s, its ACK and BYE arrive; one 403 a second to the flooder, the rest dropped and counted |
| a flood from inside sip.allow, 127.0.0.5 | `sipsak -F`, 10 s | held to sip.max_requests_per_address, the rest dropped and counted; a call from 127.0.0.1 during it as above |
| a scan from a stranger, 127.0.0.9 | `svmap` (OPTIONS, INVITE), `svwar` (REGISTER, OPTIONS, INVITE; extensions 1-40) | each learns nothing: every answer it hears is 403 (svmap lists the address as a SIP device, which any answer would tell), svwar finds no extension, no line rings |

The callers are SIPp's uac (its messages logged, to count INVITEs) and
baresip. Every flood is bounded in count (sipsak -e) and in time (stopped
after FLOOD_SECONDS).

    /usr/bin/python3 sip_attackers_test.py PATH/TO/sip_room_peer [--sanitized]

--sanitized (a board built with a sanitizer, which reads a few times slower
than sipsak sends): the floods are skipped, the scans still run.
"""
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ports  # noqa: E402
from baresip_caller import Caller, make_tone  # noqa: E402
from room_peer import RoomPeer  # noqa: E402
import outcome  # noqa: E402

PEER_BINARY = None
SANITIZED = False
HERE = os.path.dirname(os.path.abspath(__file__))

CALLER_IP = "127.0.0.1"
STRANGER_IP = "127.0.0.9"
FLOODER_IP = "127.0.0.5"  # inside sip.allow
ALLOW = f"{CALLER_IP}/32, {FLOODER_IP}/32"
RATE = 200  # --max-requests-per-address for the allowed flood
FLOOD_SECONDS = 10
# sipsak's count: more than it sends in FLOOD_SECONDS on a fast machine.
FLOOD_COUNT = 10_000_000
# A flood must have reached the board this much to count as one.
LEAST_FLOOD = 20_000
ANSWER_WITHIN_SECONDS = 1.0


class Board(RoomPeer):
    """Two SIP lines on UDP that answer every call."""

    def __init__(self, options=()):
        self.sip_port = test_ports.take()
        super().__init__(PEER_BINARY, f"{CALLER_IP}:{self.sip_port}", ("1", "2"), ALLOW, options)

    def uri(self, line):
        return f"sip:{line}@{CALLER_IP}:{self.sip_port}"

    def counters(self):
        """The stats line's board-wide counters: {"forbidden": 3, ...}."""
        self.command("stats")
        line = self.wait_for("stats ")
        return {key: int(value) for key, value in re.findall(r" (\w+)=(\d+)(?= )", line.split(" port1=")[0] + " ")}

    def events(self, seconds):
        """What it prints over that long."""
        printed = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                printed.append(self.lines.get(timeout=max(deadline - time.monotonic(), 0.01)))
            except Exception:
                pass
        return printed


class Flood:
    """sipsak -F from an address: OPTIONS as fast as it sends, stopped after
    seconds (or at FLOOD_COUNT)."""

    def __init__(self, board, source, seconds=FLOOD_SECONDS):
        self.seconds = seconds
        self.process = subprocess.Popen(
            ["sipsak", "-F", "-e", str(FLOOD_COUNT), "-l", str(test_ports.take()), "-k", source,
             "-s", board.uri(1)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started = time.monotonic()

    def stop(self):
        """Waits out its time, then ends it."""
        time.sleep(max(self.started + self.seconds - time.monotonic(), 0))
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return time.monotonic() - self.started


class SippCall:
    """One call of SIPp's uac from 127.0.0.1: INVITE (resent by SIPp as RFC
    3261 says), ACK, a pause, BYE; its messages logged with their times."""

    def __init__(self, board, folder, line=1, hold_ms=1000):
        self.log = os.path.join(folder, f"sipp-{time.monotonic_ns()}.log")
        media = test_ports.take(4, even=True)
        self.process = subprocess.Popen(
            ["sipp", "-sn", "uac", "-s", str(line), f"{CALLER_IP}:{board.sip_port}", "-i", CALLER_IP,
             "-p", str(test_ports.take()), "-mp", str(media), "-m", "1", "-d", str(hold_ms), "-trace_msg",
             "-message_file", self.log, "-nostdin", "-timeout", "20s", "-timeout_error"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait(self):
        """SIPp's exit status (0: the call went through, BYE answered) and
        its messages, [(time, "sent"|"received", first line)]."""
        status = self.process.wait(30)
        with open(self.log, errors="replace") as log:
            text = log.read()
        messages = []
        for stamp, direction, first in re.findall(
                r"-{20,} (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)\nUDP message (sent|received)[^\n]*\n\n([^\r\n]*)", text):
            when = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp()
            messages.append((when, direction, first))
        return status, messages


class SipAttackersTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sip-attackers-test-")
        self.board = None
        self.flood = None
        self.callers = []

    def tearDown(self):
        if self.flood and self.flood.process.poll() is None:
            self.flood.process.kill()
            self.flood.process.wait()
        if self.board:
            self.board.stop()
        for caller in self.callers:
            caller.stop()
        if not outcome.failed(self):
            for caller in self.callers:
                caller.discard()
            shutil.rmtree(self.folder, ignore_errors=True)

    def expect_call(self, what, line=1):
        """A SIPp call to line: answered at its first INVITE within
        ANSWER_WITHIN_SECONDS, its ACK (the line comes up) and BYE (it hangs
        up) reach the board."""
        status, messages = SippCall(self.board, self.folder, line).wait()
        invites = [when for when, direction, first in messages if direction == "sent" and first.startswith("INVITE ")]
        answers = [when for when, direction, first in messages if direction == "received"
                   and first.startswith("SIP/2.0 200")]
        self.assertEqual(status, 0, f"{what}: the call failed: {messages}")
        self.assertEqual(len(invites), 1, f"{what}: INVITE sent {len(invites)} times: {messages}")
        self.assertTrue(answers, f"{what}: no 200 OK: {messages}")
        delay = answers[0] - invites[0]
        self.assertLess(delay, ANSWER_WITHIN_SECONDS, f"{what}: answered {delay:.3f} s after the INVITE")
        # What the board printed since the last look: the call's ring, the
        # ACK that brought it up, the BYE that hung it up.
        printed = [event for event in self.board.events(0.5) if not event.startswith("refused ")]
        for event in (f"ring {line} sipp@{CALLER_IP}", f"up {line}", f"hangup {line}"):
            self.assertIn(event, printed, f"{what}: the board did not print {event!r}")
        return delay

    def skip_when_sanitized(self):
        if SANITIZED:
            self.skipTest("a sanitizer's board reads more slowly than sipsak floods: the rate means nothing")

    def test_a_strangers_flood_starves_no_call(self):
        self.skip_when_sanitized()
        self.board = Board()
        before = self.board.counters()
        self.assertGreaterEqual(before["receiveBuffer"], 4 << 20, "the SIP socket holds a burst")
        self.flood = Flood(self.board, STRANGER_IP)
        time.sleep(2)
        during = self.expect_call("a call during the flood")
        seconds = self.flood.stop()
        after = self.expect_call("a call after the flood", line=2)
        counted = self.board.counters()
        refused = counted["forbidden"] - before["forbidden"]
        answered = refused - (counted["unanswered"] - before["unanswered"])
        self.assertGreater(refused, LEAST_FLOOD, f"the flood reached the board: {counted}")
        self.assertLessEqual(answered, seconds + 2, f"one 403 a second to the flooder: {counted}")
        self.assertGreaterEqual(answered, 1)
        self.assertEqual(counted["rateLimited"], 0)
        print(f"\nstranger flood: {refused} requests in {seconds:.1f} s read, {answered} answered 403; "
              f"calls answered in {during * 1000:.0f} ms during, {after * 1000:.0f} ms after", file=sys.stderr)

    def test_an_allowed_flood_is_held_to_its_rate(self):
        self.skip_when_sanitized()
        self.board = Board(options=("--max-requests-per-address", str(RATE)))
        before = self.board.counters()
        self.flood = Flood(self.board, FLOODER_IP)
        time.sleep(2)
        during = self.expect_call("a call during the flood")
        seconds = self.flood.stop()
        after = self.expect_call("a call after the flood", line=2)
        counted = self.board.counters()
        limited = counted["rateLimited"] - before["rateLimited"]
        self.assertGreater(limited, LEAST_FLOOD, f"the flood went past the rate: {counted}")
        self.assertEqual(counted["forbidden"], before["forbidden"], "the flooder is inside sip.allow")
        print(f"\nallowed flood: {limited} requests past {RATE} a second dropped in {seconds:.1f} s; "
              f"calls answered in {during * 1000:.0f} ms during, {after * 1000:.0f} ms after", file=sys.stderr)

    def scan(self, tool, *arguments):
        """What a sipvicious tool run from the stranger said and heard."""
        heard_path = os.path.join(self.folder, f"{tool}-heard-{time.monotonic_ns()}.txt")
        open(heard_path, "w").close()
        run = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "sipvicious_from.py"), STRANGER_IP, heard_path,
                              tool, "-x", STRANGER_IP, *arguments], capture_output=True, text=True, timeout=120)
        with open(heard_path) as heard:
            return run.stdout + run.stderr, [line for line in heard.read().splitlines() if line]

    def test_scanners_from_a_stranger_learn_nothing(self):
        self.board = Board()
        scans = [("svmap", "-m", "OPTIONS", "-p", str(self.board.sip_port), CALLER_IP),
                 ("svmap", "-m", "INVITE", "-p", str(self.board.sip_port), CALLER_IP)]
        scans += [("svwar", "--force", "-m", method, "-e", "1-40", "-p", str(self.board.sip_port), CALLER_IP)
                  for method in ("REGISTER", "OPTIONS", "INVITE")]
        heard_in_all = []
        for tool, *arguments in scans:
            said, heard = self.scan(tool, *arguments)
            # svmap lists whatever answers, even 403; svwar an extension
            # whose answer differs from a made-up one's.
            if tool == "svwar":
                self.assertIn("found nothing", said, f"{tool} {arguments} learnt something: {said}")
            self.assertEqual([line for line in heard if not line.startswith("SIP/2.0 403")], [],
                             f"{tool} {arguments} heard more than 403s: {said}")
            heard_in_all += heard
        self.assertTrue(heard_in_all, "the scanners heard at least one 403")
        printed = self.board.events(0.5)
        self.assertFalse([line for line in printed if line.startswith(("ring", "up"))], printed)
        counted = self.board.counters()
        self.assertGreaterEqual(counted["forbidden"], 40, f"every probe is counted: {counted}")
        # A softphone calls after the scans.
        tone = os.path.join(self.folder, "tone1000.wav")
        make_tone(tone, 1000)
        phone = Caller("a", tone, CALLER_IP)
        self.callers.append(phone)
        phone.start()
        phone.dial(self.board.uri(1))
        self.board.wait_for(f"ring 1 a@{CALLER_IP}")
        self.board.wait_for("up 1")
        phone.wait_event("CALL_ESTABLISHED")
        phone.hangup()
        self.board.wait_for("hangup 1")
        self.expect_call("a SIPp call after the scans", line=2)


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    if "--sanitized" in sys.argv:
        SANITIZED = True
        sys.argv.remove("--sanitized")
    unittest.main()
