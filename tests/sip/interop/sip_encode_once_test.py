#!/usr/bin/python3
"""The rooms' shared mix, encoded once, as 29 listeners receive it: a board
of 30 SIP lines in one room, one talker (headless baresip playing a tone)
and 29 listeners signalled by SIPp whose media are this test's own sockets
(some send encoded silence, some nothing). Every listener must receive the
same payload at every tick, carrying the talker's tone; the room must cost
two encodings, with 29 lines sharing one. A listener that talks for a
second gets a mix of its own and comes back once the room pauses: its RTP
stream goes on without a break, and it ends up hearing what the others hear.

G.722 and Opus keep state from one payload to the next, so identical
payloads mean one encoder: lines that each encoded the mix would differ.

    /usr/bin/python3 sip_encode_once_test.py PATH/TO/sip_room_peer
"""
import collections
import os
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codec_payloads  # noqa: E402
import test_ports  # noqa: E402
from baresip_caller import Caller, share_of  # noqa: E402
from room_peer import RoomPeer  # noqa: E402

PEER_BINARY = None
LINES = 30
TALKER_LINE = 1
# Lines 2..30 are the listeners; the first half send silence, the rest
# nothing. The one that talks for a while is a silence sender.
SILENT_SENDERS = range(2, 17)
SPELL_LINE = 2
TALKER_HERTZ = 1000
SPELL_HERTZ = 2500
SPELL_FRAMES = 50
# Kernel arrival times of two lines' packets of the same tick are this close.
SAME_TICK_S = 0.005
WAIT_S = 15
# Linux's SO_TIMESTAMPNS, which Python's socket module does not name: each
# datagram comes with the kernel's (wall clock) arrival time.
SO_TIMESTAMPNS = 35

Codec = collections.namedtuple("Codec", "name payload_type rtpmap clock_per_frame baresip_codec module wav_rate "
                                        "wav_channels")
CODECS = [
    Codec("G722", 9, "G722/8000", 160, "G722", "g722.so", 16000, 1),
    Codec("opus", 111, "opus/48000/2", 960, "opus/48000/2", "opus.so", 48000, 2),
]

# The listeners' calls: SIPp dials [field0] and names [field1], one of this
# test's sockets, as the call's media; the board's BYE ends each call.
SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="A listener with media of its own">
  <send retrans="500">
    <![CDATA[
      INVITE sip:[field0]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:listener[field0]@[local_ip]:[local_port]>;tag=[pid]l[call_number]
      To: <sip:[field0]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:listener[field0]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=listener 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 127.0.0.1
      t=0 0
      m=audio [field1] RTP/AVP {payload_type}
      a=rtpmap:{payload_type} {rtpmap}
      a=ptime:20
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:listener[field0]@[local_ip]:[local_port]>;tag=[pid]l[call_number]
      To: <sip:[field0]@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv request="BYE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
    ]]>
  </send>
</scenario>
"""

Packet = collections.namedtuple("Packet", "arrival sequence timestamp ssrc marker payload")


class Listeners:
    """The listeners' media: a socket each, bound on 127.0.0.1, which
    receives what its line sends (with the kernel's arrival time) and, for
    the silence senders, sends its line encoded silence every 20 ms, or a
    tone while told to talk."""

    def __init__(self, codec):
        self.codec = codec
        self.sockets = {}
        for line in range(2, LINES + 1):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sock.bind(("127.0.0.1", 0))
            sock.setblocking(False)
            self.sockets[line] = sock
        self.received = {line: [] for line in self.sockets}
        self.board_port = {}  # line: the board's RTP address, from its first packet
        self.spell_frames = 0
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.threads = [threading.Thread(target=self._receive, daemon=True),
                        threading.Thread(target=self._send, daemon=True)]
        for thread in self.threads:
            thread.start()

    def port(self, line):
        return self.sockets[line].getsockname()[1]

    def talk(self, frames):
        with self.lock:
            self.spell_frames = frames

    def talking(self):
        with self.lock:
            return self.spell_frames > 0

    def packets(self, line):
        with self.lock:
            return list(self.received[line])

    def _receive(self):
        selector = selectors.DefaultSelector()
        for line, sock in self.sockets.items():
            selector.register(sock, selectors.EVENT_READ, line)
        while not self.stopped.is_set():
            for key, _ in selector.select(0.1):
                try:
                    data, ancillary, _, source = key.fileobj.recvmsg(2048, 64)
                except BlockingIOError:
                    continue
                arrival = next((struct.unpack("qq", value[:16]) for level, kind, value in ancillary
                                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS), None)
                if len(data) < 12 or data[0] >> 6 != 2 or arrival is None:
                    continue
                header = 12 + 4 * (data[0] & 0x0F)
                sequence, timestamp, ssrc = struct.unpack("!HII", data[2:12])
                with self.lock:
                    self.board_port.setdefault(key.data, source)
                    self.received[key.data].append(Packet(arrival[0] + arrival[1] / 1e9, sequence, timestamp, ssrc,
                                                          bool(data[1] & 0x80), data[header:]))
        selector.close()

    def _send(self):
        encoders = {line: codec_payloads.Encoder(self.codec.name) for line in SILENT_SENDERS}
        silence = numpy.zeros(codec_payloads.FRAME_SAMPLES, dtype=numpy.int16)
        ssrcs = {line: 0x11110000 + line for line in SILENT_SENDERS}
        due, tick = time.monotonic(), 0
        spoken = 0
        while not self.stopped.is_set():
            with self.lock:
                addresses = dict(self.board_port)
                speaking = self.spell_frames > 0
                if speaking:
                    self.spell_frames -= 1
            for line, encoder in encoders.items():
                frame = (codec_payloads.tone(SPELL_HERTZ, 1, start_frame=spoken)
                         if speaking and line == SPELL_LINE else silence)
                payload = encoder.encode(frame)
                if line in addresses:
                    header = struct.pack("!BBHII", 0x80, self.codec.payload_type, tick & 0xFFFF,
                                         (tick * self.codec.clock_per_frame) & 0xFFFFFFFF, ssrcs[line])
                    self.sockets[line].sendto(header + payload, addresses[line])
            spoken += speaking
            tick += 1
            due += 0.02
            time.sleep(max(due - time.monotonic(), 0))
        for encoder in encoders.values():
            encoder.close()

    def stop(self):
        self.stopped.set()
        for thread in self.threads:
            thread.join(5)
        for sock in self.sockets.values():
            sock.close()


def offset(reference, other):
    """How far other's sequence numbers are from the reference's: the two
    lines send one packet a tick, each numbering its own, so the pairs that
    arrived together give it (the most of them, should a tick's sending
    have been held up between the two)."""
    arrivals = numpy.array([packet.arrival for packet in other])
    offsets = collections.Counter()
    for packet in reference:
        nearest = int(numpy.abs(arrivals - packet.arrival).argmin()) if len(arrivals) else None
        if nearest is not None and abs(arrivals[nearest] - packet.arrival) < SAME_TICK_S:
            offsets[(other[nearest].sequence - packet.sequence) & 0xFFFF] += 1
    if not offsets:
        raise AssertionError("no packet of two lines arrived in the same tick")
    return offsets.most_common(1)[0][0]


def aligned(reference, other):
    """other's packets by the reference's sequence numbers."""
    apart = offset(reference, other)
    return {(packet.sequence - apart) & 0xFFFF: packet for packet in other}


class EncodeOnceTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sip-encode-once-")

    def test_one_talker_in_thirty_lines_one_payload_for_the_listeners(self):
        for codec in CODECS:
            with self.subTest(codec=codec.name):
                self.room(codec)

    def room(self, codec):
        listen = f"127.0.0.1:{test_ports.take()}"
        board = RoomPeer(PEER_BINARY, listen, [str(line) for line in range(1, LINES + 1)])
        talker = listeners = sipp = None
        try:
            talker = self.talker(codec)
            talker.dial(f"sip:{TALKER_LINE}@{listen}")
            board.expect(f"ring {TALKER_LINE}")
            board.expect(f"up {TALKER_LINE}")
            talker.wait_event("CALL_ESTABLISHED")
            listeners = Listeners(codec)
            sipp = self.listener_calls(codec, listen, listeners)
            up = {line.split()[1] for line in self.board_lines(board, 2 * (LINES - 1)) if line.startswith("up ")}
            self.assertEqual(up, {str(line) for line in range(2, LINES + 1)})

            # One talker: its own mix and the shared one, which 29 share.
            self.assertEqual(self.room_when(board, "1:16000:2:29"), "1:16000:2:29")
            stats = board.line_stats()
            self.assertEqual({stats[str(line)]["codec"] for line in range(1, LINES + 1)}, {codec.name})
            start = time.time()
            self.wait_for(lambda: all(self.ticks_since(listeners, line, start) >= 100
                                      for line in range(2, LINES + 1)), "two seconds of every listener's audio")
            self.check_identical(codec, listeners, start)

            # Line 2 talks: a mix of its own, then back to the shared one
            # once the room pauses (the talker muted), then the talker again.
            before_spell = time.time()
            listeners.talk(SPELL_FRAMES)
            self.assertEqual(self.room_when(board, "1:16000:3:28"), "1:16000:3:28")
            self.wait_for(lambda: not listeners.talking(), "the spell's end")
            talker.send("mute")
            self.assertEqual(self.room_when(board, "1:16000:1:30"), "1:16000:1:30")
            # Half a second of the room's pause, in the line's own packets.
            paused = time.time()
            self.wait_for(lambda: self.ticks_since(listeners, SPELL_LINE, paused) >= 25, "the room's pause")
            talker.send("mute")
            self.assertEqual(self.room_when(board, "1:16000:2:29"), "1:16000:2:29")
            back = time.time()
            self.wait_for(lambda: self.ticks_since(listeners, SPELL_LINE, back) >= 100, "two seconds after the spell")
            self.check_spell(codec, listeners, before_spell, back)

            for line in range(2, LINES + 1):
                board.command(f"release {line}")
            self.assertEqual(sipp.wait(WAIT_S), 0, "SIPp ended every listener's call on the board's BYE")
        finally:
            if sipp and sipp.poll() is None:
                sipp.kill()
                sipp.wait()
            board.stop()
            if listeners:
                listeners.stop()
            if talker:
                talker.stop()

    # --- The callers ---

    def talker(self, codec):
        wav = os.path.join(self.folder, f"talker-{codec.name}.wav")
        subprocess.run(["sox", "-n", "-r", str(codec.wav_rate), "-c", str(codec.wav_channels), "-b", "16", "-e",
                        "signed", wav, "synth", "120", "sine", str(TALKER_HERTZ), "vol", "0.5"], check=True)
        caller = Caller("talker", wav, account=f"<sip:talker@127.0.0.1>;regint=0;answermode=manual;"
                                               f"audio_codecs={codec.baresip_codec}", modules=(codec.module,))
        self.addCleanup(caller.discard)
        return caller.start()

    def listener_calls(self, codec, board, listeners):
        scenario = os.path.join(self.folder, f"listener-{codec.name}.xml")
        with open(scenario, "w") as out:
            out.write(SCENARIO.replace("{payload_type}", str(codec.payload_type)).replace("{rtpmap}", codec.rtpmap))
        calls = os.path.join(self.folder, f"listeners-{codec.name}.csv")
        with open(calls, "w") as out:
            out.write("SEQUENTIAL\n" + "".join(f"{line};{listeners.port(line)}\n" for line in range(2, LINES + 1)))
        return subprocess.Popen(
            ["sipp", "-sf", scenario, board, "-i", "127.0.0.1", "-p", str(test_ports.take()),
             "-mp", str(test_ports.take(4, even=True)), "-t", "u1", "-inf", calls, "-m", str(LINES - 1),
             "-l", str(LINES - 1), "-r", "20", "-timeout", "120s", "-nostdin", "-trace_err",
             "-error_file", os.path.join(self.folder, f"sipp-errors-{codec.name}.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.folder)

    # --- Waiting for the board ---

    def board_lines(self, board, count):
        return [board.lines.get(timeout=WAIT_S) for _ in range(count)]

    def room_when(self, board, wanted):
        """The room's RATE:ENCODINGS:SHARING once it is wanted, or the last
        seen when it never is."""
        deadline = time.monotonic() + WAIT_S
        while True:
            board.command("stats")
            room = board.expect("stats").split(" rooms=")[1].split()[0]
            if room == wanted or time.monotonic() > deadline:
                return room
            time.sleep(0.1)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + WAIT_S
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"no {what} within {WAIT_S} s")
            time.sleep(0.05)

    @staticmethod
    def ticks_since(listeners, line, start):
        return sum(packet.arrival >= start for packet in listeners.packets(line))

    # --- The checks ---

    def check_identical(self, codec, listeners, start):
        """From start on, every listener's payload of each tick is the
        reference's (line 3's), and those payloads carry the talker."""
        reference = [packet for packet in listeners.packets(3) if packet.arrival >= start]
        shared = {packet.sequence: packet.payload for packet in reference}
        for line in range(2, LINES + 1):
            mine = aligned(reference, listeners.packets(line))
            differing = [sequence for sequence in shared if mine[sequence].payload != shared[sequence]]
            self.assertEqual(differing, [], f"line {line}'s payloads are the shared ones")
            self.assertEqual(len({packet.ssrc for packet in mine.values()}), 1)
        heard = codec_payloads.decoded(codec.name, [packet.payload for packet in listeners.packets(3)])
        tail = heard[-len(reference) * codec_payloads.FRAME_SAMPLES:].astype(float)
        self.assertGreater(share_of(tail, codec_payloads.RATE, TALKER_HERTZ, 50), 0.9,
                           "the shared payloads carry the talker's tone")

    def check_spell(self, codec, listeners, before_spell, back):
        """The line that talked: one stream throughout, which followed the
        shared one, then its own mix (the talker without itself, with no
        click at the change), then the shared one again, decoded as the
        others decode it."""
        own = listeners.packets(SPELL_LINE)
        self.assertEqual(len({packet.ssrc for packet in own}), 1, "one SSRC")
        self.assertEqual([packet.marker for packet in own[1:]], [False] * (len(own) - 1), "no marker after the first")
        steps = {((later.sequence - earlier.sequence) & 0xFFFF, (later.timestamp - earlier.timestamp) & 0xFFFFFFFF)
                 for earlier, later in zip(own, own[1:])}
        self.assertEqual(steps, {(1, codec.clock_per_frame)}, "a packet a tick, numbered and timed without a gap")
        reference = listeners.packets(3)
        # The same offset from the reference at the start as at the end: no
        # tick went without a packet.
        self.assertEqual(offset(own[:50], reference), offset(own[-50:], reference))
        shared = aligned(own, reference)
        # From the reference's first packet on: its call came after this one.
        own = [packet for packet in own if packet.sequence in shared]
        sequences = [packet.sequence for packet in own]
        differs = [packet.payload != shared[packet.sequence].payload for packet in own]
        first_own = differs.index(True)
        last_own = len(differs) - 1 - differs[::-1].index(True)
        self.assertTrue(all(differs[first_own:first_own + SPELL_FRAMES]), "its own mix while it talks")
        self.assertGreater(own[first_own].arrival, before_spell)
        self.assertLess(own[last_own].arrival, back)
        self.assertFalse(any(differs[last_own + 1:]), "the shared payloads again")

        frame = codec_payloads.FRAME_SAMPLES
        mine = codec_payloads.decoded(codec.name, [packet.payload for packet in own])
        theirs = codec_payloads.decoded(codec.name, [shared[sequence].payload for sequence in sequences])
        steady = numpy.abs(theirs[(first_own - 25) * frame:first_own * frame]).max()
        change = mine[first_own * frame:(first_own + 5) * frame]
        self.assertLess(numpy.abs(change).max(), 1.2 * steady, "no click where its own mix starts")
        spell = mine[first_own * frame:(first_own + SPELL_FRAMES) * frame].astype(float)
        self.assertGreater(share_of(spell, codec_payloads.RATE, TALKER_HERTZ, 50), 0.9, "it hears the talker")
        self.assertLess(share_of(spell, codec_payloads.RATE, SPELL_HERTZ, 50), 0.01, "and not itself")
        last_second = slice(-50 * frame, None)
        self.assertEqual(numpy.abs(mine[last_second].astype(int) - theirs[last_second]).max(), 0,
                         "back on the shared stream, it hears what the others hear")


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
