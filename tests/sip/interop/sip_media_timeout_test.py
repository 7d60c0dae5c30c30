#!/usr/bin/python3
"""Lines that nobody uses end, and silence still goes out.

A caller written by hand (SIP over UDP, RTP from an even port and RTCP from
the next, as a phone sends them) calls a board whose sip.media_timeout is
3 s and sip.hold_timeout 8 s. Audio, comfort noise, telephone events or
RTCP receiver reports alone keep a call up; nothing, STUN alone or RTP from
another port do not: the call ends with a BYE, the board hears the caller
hang up, the call's record says why, and the line's next call is answered.
A held call lasts until the hold timeout; one resumed counts afresh. An
answer never acknowledged still ends at 32 s, for want of its ACK.

Every line in a call gets a packet every 20 ms however little it hears:
alone in its room, a disabled member, in no room at all, or in a room
where nobody speaks.

Each case has a board and callers of its own, and the cases run side by side.

    /usr/bin/python3 sip_media_timeout_test.py PATH/TO/sip_room_peer
"""
import concurrent.futures
import contextlib
import functools
import os
import queue
import re
import selectors
import socket
import struct
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ports  # noqa: E402
from sip_message import Message  # noqa: E402
from room_peer import RoomPeer  # noqa: E402

PEER_BINARY = None
MEDIA_TIMEOUT = 3
HOLD_TIMEOUT = 8
# Slack for the board's timer and the test's own scheduling.
LATE_S = 2.5
EARLY_S = 1.5
PCMA = 8
TELEPHONE_EVENT = 101
COMFORT_NOISE = 13
PCMA_SILENCE = bytes([0xD5] * 160)


def media_reason(seconds=MEDIA_TIMEOUT):
    return f"nenhum RTP nem RTCP do chamador em {seconds} s (sip.media_timeout)"


def hold_reason(seconds=HOLD_TIMEOUT):
    return f"nenhum RTP nem RTCP do chamador em espera em {seconds} s (sip.hold_timeout)"


class Board(RoomPeer):
    """A board of SIP lines on UDP, with the timeouts given."""

    def __init__(self, ports=("1",), options=()):
        self.sip_port = test_ports.take()
        super().__init__(PEER_BINARY, f"127.0.0.1:{self.sip_port}", ports, options=("--records", "on", *options))

    def printed_within(self, seconds):
        """Every line the board prints in the next seconds."""
        lines = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                lines.append(self.lines.get(timeout=left))
            except queue.Empty:
                break
        return lines


    def next_event(self, timeout):
        """The next line printed that is not a digit, and when it came."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if not line.startswith("digit "):
                return line, time.monotonic()
        raise AssertionError(f"the board printed nothing within {timeout} s")


class HandCaller:
    """One call, written by hand: its SIP over UDP, read by a thread of its
    own that answers the board's BYE, and its media from an even port (RTP)
    and the next (RTCP), sent when the test says."""

    def __init__(self, board, line=1):
        self.board = board
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind(("127.0.0.1", 0))
        # The reader looks up this often to see whether it is to stop.
        self.sip.settimeout(0.2)
        self.sip_port = self.sip.getsockname()[1]
        self.closing = threading.Event()
        media_port = test_ports.take(2, even=True)
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind(("127.0.0.1", media_port))
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind(("127.0.0.1", media_port + 1))
        self.target = f"sip:{line}@127.0.0.1:{board.sip_port}"
        self.to_uri = f"<sip:{line}@127.0.0.1>"
        self.call_id = uuid.uuid4().hex
        self.from_tag = uuid.uuid4().hex[:10]
        self.to_tag = ""
        self.cseq = 0
        self.sdp_version = 1
        self.board_media = None
        self.answers = queue.Queue()
        self.byes = queue.Queue()
        # RTP as a phone numbers it: one source, its clock running from the call's start.
        self.ssrc = int.from_bytes(os.urandom(4), "big")
        self.sequence = int.from_bytes(os.urandom(2), "big")
        self.clock_start = time.monotonic()
        self.board_ssrc = 0
        self.board_highest = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def close(self):
        self.closing.set()
        self.reader.join(5)
        for sock in (self.sip, self.rtp, self.rtcp):
            sock.close()

    def _read(self):
        while not self.closing.is_set():
            try:
                data, source = self.sip.recvfrom(65536)
            except socket.timeout:
                continue
            message = Message(data.decode(errors="replace"))
            if message.status() is not None:
                self.answers.put(message)
            elif message.start.startswith("BYE "):
                self._answer(message, source)
                self.byes.put(message)
            elif not message.start.startswith("ACK "):
                self._answer(message, source)

    def _answer(self, request, source):
        headers = [f"Via: {via}" for via in request.all("Via")]
        headers += [f"{name}: {request.header(name)}" for name in ("From", "To", "Call-ID", "CSeq")]
        text = "\r\n".join(["SIP/2.0 200 OK", *headers, "Content-Length: 0", "", ""])
        self.sip.sendto(text.encode(), source)

    def offer(self, direction="sendrecv"):
        self.sdp_version += 1
        return ("v=0\r\n"
                f"o=hand 4711 {self.sdp_version} IN IP4 127.0.0.1\r\n"
                "s=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                f"m=audio {self.rtp.getsockname()[1]} RTP/AVP {PCMA} 0 {TELEPHONE_EVENT} {COMFORT_NOISE}\r\n"
                f"a=rtpmap:{PCMA} PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
                f"a=rtpmap:{TELEPHONE_EVENT} telephone-event/8000\r\na=fmtp:{TELEPHONE_EVENT} 0-16\r\n"
                f"a=rtpmap:{COMFORT_NOISE} CN/8000\r\na=ptime:20\r\na=rtcp:{self.rtcp.getsockname()[1]}\r\n"
                f"a={direction}\r\n")

    def request(self, method, body="", cseq=None):
        if cseq is None:
            self.cseq += 1
        lines = [f"{method} {self.target} SIP/2.0",
                 f"Via: SIP/2.0/UDP 127.0.0.1:{self.sip_port};rport;branch=z9hG4bK{uuid.uuid4().hex}",
                 "Max-Forwards: 70", f"From: \"Hand\" <sip:hand@127.0.0.1>;tag={self.from_tag}",
                 f"To: {self.to_uri}{';tag=' + self.to_tag if self.to_tag else ''}", f"Call-ID: {self.call_id}",
                 f"CSeq: {cseq or self.cseq} {method}", f"Contact: <sip:hand@127.0.0.1:{self.sip_port}>",
                 "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO", "User-Agent: hand-caller"]
        if body:
            lines.append("Content-Type: application/sdp")
        text = "\r\n".join(lines + [f"Content-Length: {len(body.encode())}", "", body])
        self.sip.sendto(text.encode(), ("127.0.0.1", self.board.sip_port))

    def final(self, method="INVITE"):
        """The final answer to our latest request, past 1xx and the board's
        resent answers to earlier ones."""
        while True:
            answer = self.answers.get(timeout=10)
            if answer.status() >= 200 and answer.header("CSeq") == f"{self.cseq} {method}":
                return answer

    def call(self, acknowledge=True):
        """Calls the line; acknowledges the 200 OK unless told not to."""
        self.request("INVITE", self.offer())
        ok = self.final()
        assert ok.status() == 200, ok.start
        self.to_tag = re.search(r"tag=([^;>\s]+)", ok.header("To")).group(1)
        self.target = re.search(r"<([^>]+)>", ok.header("Contact")).group(1)
        address = re.search(r"c=IN IP4 (\S+)", ok.body).group(1)
        self.board_media = (address, int(re.search(r"m=audio (\d+)", ok.body).group(1)))
        if acknowledge:
            self.request("ACK", cseq=self.cseq)
        return ok

    def reinvite(self, direction):
        """Holds or resumes: a re-INVITE with our direction, acknowledged."""
        self.request("INVITE", self.offer(direction))
        ok = self.final()
        assert ok.status() == 200, ok.start
        self.request("ACK", cseq=self.cseq)
        return ok

    def hang_up(self):
        self.request("BYE")
        assert self.final("BYE").status() == 200

    def bye(self, timeout):
        """The board's BYE, already answered."""
        return self.byes.get(timeout=timeout)

    def send_rtp(self, payload_type, payload, marker=False, timestamp=None, source=None):
        """One RTP packet of ours; from another socket when source is given."""
        if timestamp is None:
            timestamp = self.timestamp()
        self.sequence = (self.sequence + 1) & 0xFFFF
        header = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | payload_type, self.sequence,
                             timestamp & 0xFFFFFFFF, self.ssrc)
        (source or self.rtp).sendto(header + payload, self.board_media)

    def timestamp(self):
        return int((time.monotonic() - self.clock_start) * 8000)

    def send_audio(self, source=None):
        self.send_rtp(PCMA, PCMA_SILENCE, source=source)

    def send_comfort_noise(self):
        """RFC 3389: the noise level, as a phone's silence suppression sends it in a pause."""
        self.send_rtp(COMFORT_NOISE, bytes([70]))

    def press_digit(self):
        """One key press as RFC 4733 sends it: 5, then 3 end packets, one event timestamp."""
        start = self.timestamp()
        for packet in range(8):
            end = packet >= 5
            duration = 160 * min(packet + 1, 5)
            self.send_rtp(TELEPHONE_EVENT, struct.pack("!BBH", 5, (0x80 if end else 0) | 10, duration),
                      marker=packet == 0, timestamp=start)
            if packet < 5:
                time.sleep(0.02)

    def send_receiver_report(self):
        """A receiver report on what came from the board, and our CNAME: what a
        phone that sends no audio still sends."""
        self._note_board_rtp()
        report = struct.pack("!BBHI", 0x81, 201, 7, self.ssrc)
        report += struct.pack("!IIIIII", self.board_ssrc, 0, 0x10000 | self.board_highest, 12, 0, 0)
        cname = b"hand@127.0.0.1"
        chunk = struct.pack("!IBB", self.ssrc, 1, len(cname)) + cname + b"\0"
        chunk += b"\0" * (-len(chunk) % 4)
        sdes = struct.pack("!BBH", 0x81, 202, len(chunk) // 4) + chunk
        self.rtcp.sendto(report + sdes, (self.board_media[0], self.board_media[1] + 1))

    def send_stun(self):
        """A STUN Binding Request (RFC 5389), as ICE checks the media path."""
        self.rtp.sendto(bytes.fromhex("0001 0000 2112a442") + os.urandom(12), self.board_media)

    def _note_board_rtp(self):
        self.rtp.setblocking(False)
        try:
            while True:
                packet = self.rtp.recv(2048)
                if len(packet) >= 12:
                    self.board_highest, self.board_ssrc = struct.unpack("!H4xI", packet[2:12])
        except BlockingIOError:
            pass
        finally:
            self.rtp.setblocking(True)


def pace(interval, seconds, send):
    """send() every interval for seconds, on a schedule that late sends do not push back."""
    start = time.monotonic()
    due = start
    while due < start + seconds:
        send()
        due += interval
        time.sleep(max(0.0, due - time.monotonic()))


class Sender:
    """send() every interval on a thread of its own, until stopped."""

    def __init__(self, interval, send):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(interval, send), daemon=True)
        self.thread.start()

    def _run(self, interval, send):
        due = time.monotonic()
        while not self.stopping.is_set():
            try:
                send()
            except OSError:
                return
            due += interval
            self.stopping.wait(max(0.0, due - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.thread.join(5)


class Case:
    """One case's own board and callers, so that the cases run side by side;
    its parts' failures are kept, as subTest keeps them, to be reported by
    name once every case is done."""

    def __init__(self, name):
        self.name = name
        self.board = None
        self.callers = []
        self.failures = []

    def start(self, board):
        self.board = board
        return board

    @contextlib.contextmanager
    def part(self, label=None):
        """Like subTest, from the case's own thread: a failure is kept and the case goes on."""
        try:
            yield
        except Exception as error:  # noqa: BLE001 - raised again under its name
            self.failures.append((f"{self.name}: {label}" if label else self.name, error))

    def close(self):
        if self.board:
            self.board.stop()
        for caller in self.callers:
            caller.close()


class MediaTimeoutTest(unittest.TestCase):
    def test_every_case_on_a_board_of_its_own(self):
        # Mostly waiting for timeouts, the cases would take minutes one after
        # another: side by side the longest, the unacknowledged answer's 32 s, bounds them.
        cases = {
            "audio, comfort noise, telephone events or RTCP alone keep a call up":
                self.audio_comfort_noise_events_or_rtcp_alone_keep_a_call_up,
            "nothing, STUN or a stranger's RTP lets the call end and the line rings again":
                self.nothing_stun_or_a_strangers_rtp_lets_the_call_end_and_the_line_rings_again,
            "a call held sendonly ends at the hold timeout":
                functools.partial(self.a_held_call_ends_at_the_hold_timeout, "sendonly", HOLD_TIMEOUT + 2),
            "a call held inactive ends at the hold timeout":
                functools.partial(self.a_held_call_ends_at_the_hold_timeout, "inactive", 0),
            "a resumed call counts from its resumption": self.a_resumed_call_counts_from_its_resumption,
            "an answer never acknowledged still ends for its ACK":
                self.an_answer_never_acknowledged_still_ends_for_its_ack,
            "every line gets a packet every 20 ms": self.every_line_gets_a_packet_every_20_ms,
        }
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            done = list(pool.map(self.run_case, cases, cases.values()))
        for case in done:
            for label, error in case.failures:
                with self.subTest(label):
                    raise error

    @staticmethod
    def run_case(name, function):
        case = Case(name)
        with case.part():
            try:
                function(case)
            finally:
                case.close()
        return case

    @staticmethod
    def media_board(case):
        return case.start(Board(options=("--media-timeout", str(MEDIA_TIMEOUT), "--hold-timeout", str(HOLD_TIMEOUT))))

    def answered_call(self, case, acknowledge=True):
        caller = HandCaller(case.board)
        case.callers.append(caller)
        caller.call(acknowledge)
        case.board.expect("ring 1 hand@127.0.0.1")
        if acknowledge:
            case.board.expect("up 1")
        return caller

    def expect_silent_end(self, case, caller, reason, unheard_since, timeout):
        """The board ends the call timeout after unheard_since, not before:
        its record says why, the console hears the caller hang up, and the
        caller gets a BYE."""
        line, when = case.board.next_event(timeout + LATE_S - (time.monotonic() - unheard_since))
        self.assertEqual(line, f"record 1 failure 200 {reason}")
        self.assertGreater(when - unheard_since, timeout - EARLY_S, f"the call ended early: {line}")
        self.assertEqual(case.board.next_event(1)[0], "hangup 1")
        self.assertEqual(caller.bye(5).body, "")

    def audio_comfort_noise_events_or_rtcp_alone_keep_a_call_up(self, case):
        board = self.media_board(case)
        caller = self.answered_call(case)
        # Each alone for longer than the timeout, one after the other.
        phases = [
            ("audio", 0.02, caller.send_audio, 1.5 * MEDIA_TIMEOUT),
            ("comfort noise", 0.5, caller.send_comfort_noise, 1.5 * MEDIA_TIMEOUT),
            ("telephone events", 1.0, caller.press_digit, 1.5 * MEDIA_TIMEOUT),
            ("RTCP receiver reports", 1.0, caller.send_receiver_report, 4 * MEDIA_TIMEOUT),
        ]
        for name, interval, send, seconds in phases:
            pace(interval, seconds, send)
            printed = board.printed_now()
            self.assertEqual([line for line in printed if not line.startswith("digit ")], [], f"with {name} alone")
            if name == "telephone events":
                self.assertIn("digit 1 5", printed, "the key presses were not taken as digits")
        stopped = time.monotonic()
        self.expect_silent_end(case, caller, media_reason(), stopped, MEDIA_TIMEOUT)

    def nothing_stun_or_a_strangers_rtp_lets_the_call_end_and_the_line_rings_again(self, case):
        board = self.media_board(case)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            stranger.bind(("127.0.0.1", 0))
            rows = [
                ("nothing", None),
                ("STUN alone", lambda caller: caller.send_stun),
                ("RTP from another port", lambda caller: lambda: caller.send_audio(source=stranger)),
            ]
            for name, sending in rows:
                with case.part(name):
                    caller = self.answered_call(case)
                    up = time.monotonic()
                    sender = Sender(0.2 if name == "STUN alone" else 0.02, sending(caller)) if sending else None
                    try:
                        self.expect_silent_end(case, caller, media_reason(), up, MEDIA_TIMEOUT)
                    finally:
                        if sender:
                            sender.stop()
        # The line is free again: its next call is answered, and goes on while it sends.
        caller = self.answered_call(case)
        pace(0.02, 1, caller.send_audio)
        caller.hang_up()
        self.assertEqual(board.expect("record 1 "), "record 1 caller 200 o chamador desligou")
        board.expect("hangup 1")

    def a_held_call_ends_at_the_hold_timeout(self, direction, music_seconds, case):
        # A phone that holds with sendonly plays its music on hold: that counts too.
        board = self.media_board(case)
        caller = self.answered_call(case)
        pace(0.02, 1, caller.send_audio)
        answer = caller.reinvite(direction)
        self.assertIn("a=inactive", answer.body)
        pace(0.02, music_seconds, caller.send_audio)
        self.assertEqual(board.printed_now(), [], "a held call ended while its caller sent")
        quiet = time.monotonic()
        self.assertEqual(board.printed_within(HOLD_TIMEOUT - EARLY_S), [], "a held call ended before the hold timeout")
        self.expect_silent_end(case, caller, hold_reason(), quiet, HOLD_TIMEOUT)

    def a_resumed_call_counts_from_its_resumption(self, case):
        board = self.media_board(case)
        caller = self.answered_call(case)
        caller.reinvite("inactive")
        # Unheard for longer than the media timeout while held: no matter once resumed.
        self.assertEqual(board.printed_within(MEDIA_TIMEOUT + 2), [])
        caller.reinvite("sendrecv")
        resumed = time.monotonic()
        self.expect_silent_end(case, caller, media_reason(), resumed, MEDIA_TIMEOUT)

    def an_answer_never_acknowledged_still_ends_for_its_ack(self, case):
        board = self.media_board(case)
        self.answered_call(case, acknowledge=False)
        line, _ = board.next_event(40)
        self.assertEqual(line, "record 1 failure 200 o chamador não confirmou o 200 OK (nenhum ACK em 32 s)")
        board.expect("failed 1 o chamador não confirmou o 200 OK")

    # A provider drops a call whose RTP stops: every line sends every 20 ms.
    # port: (what it is, its options)
    LINES = {
        "1": ("alone in its room", ("--room", "1:2")),
        "2": ("a disabled member", ("--mode", "2:disabled")),
        "3": ("in no room", ("--room", "3:0")),
        "4": ("in a room where nobody speaks", ()),
        "5": ("in a room where nobody speaks", ()),
    }
    # Lines 4 and 5 send silence; the others nothing at all.
    SILENT_SENDERS = ("4", "5")
    SECONDS = 3

    def every_line_gets_a_packet_every_20_ms(self, case):
        options = ["--media-timeout", "0"]
        for _, line_options in self.LINES.values():
            options += line_options
        board = case.start(Board(ports=tuple(self.LINES), options=tuple(options)))
        callers = {}
        senders = []
        try:
            for line in self.LINES:
                callers[line] = HandCaller(board, int(line))
                case.callers.append(callers[line])
                callers[line].call()
                board.expect(f"ring {line} hand@127.0.0.1")
                board.expect(f"up {line}")
            senders = [Sender(0.02, callers[line].send_audio) for line in self.SILENT_SENDERS]
            received = self.receive({line: caller.rtp for line, caller in callers.items()})
        finally:
            for sender in senders:
                sender.stop()
        for line, packets in received.items():
            what = f"line {line}, {self.LINES[line][0]}"
            expected = 50 * self.SECONDS
            self.assertGreater(len(packets), 0.6 * expected, f"{what}: {len(packets)} packets in {self.SECONDS} s")
            self.assertLess(len(packets), expected + 15, f"{what}: {len(packets)} packets in {self.SECONDS} s")
            for previous, packet in zip(packets, packets[1:]):
                self.assertEqual(packet[1] & 0x7F, PCMA, what)
                self.assertEqual(packet[4], packets[0][4], f"{what}: the source changed")
                self.assertEqual(packet[2], (previous[2] + 1) & 0xFFFF, f"{what}: a gap in the sequence")
                self.assertEqual(packet[3], (previous[3] + 160) & 0xFFFFFFFF, f"{what}: not 20 ms apart")

    def receive(self, sockets):
        """Each socket's RTP headers for SECONDS, from a drained start."""
        received = {line: [] for line in sockets}
        with selectors.DefaultSelector() as selector:
            for line, sock in sockets.items():
                sock.setblocking(False)
                self.drain(sock)
                selector.register(sock, selectors.EVENT_READ, line)
            deadline = time.monotonic() + self.SECONDS
            while (left := deadline - time.monotonic()) > 0:
                for key, _ in selector.select(left):
                    while True:
                        try:
                            packet = key.fileobj.recv(2048)
                        except BlockingIOError:
                            break
                        received[key.data].append(struct.unpack("!BBHII", packet[:12]))
        return received

    @staticmethod
    def drain(sock):
        try:
            while True:
                sock.recv(2048)
        except BlockingIOError:
            pass


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
