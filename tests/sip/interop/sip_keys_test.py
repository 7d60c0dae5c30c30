#!/usr/bin/python3
"""Keys pressed mid-call by real phones leave the caller heard: baresip and
linphonec number their RFC 4733 events in their audio's sequence, so the
audio's numbers have a gap at every event packet while its timestamps show
nothing missing. A baresip member of the room records what it hears: the
caller's tone must be at full level (at least half its RMS) in 95 % of the
recording's 20 ms blocks before, during and after each press, and each key
must give exactly one digit; the caller's line may discard at most 2 % of
its packets.

    /usr/bin/python3 sip_keys_test.py PATH/TO/sip_room_peer
"""
import os
import shutil
import sys
import tempfile
import time
import unittest
import wave

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ports  # noqa: E402
from baresip_caller import Caller, loudness, make_tone, read_samples  # noqa: E402
from linphone_caller import LinphoneCaller  # noqa: E402
from room_peer import RoomPeer  # noqa: E402
import outcome  # noqa: E402

PEER_BINARY = None
TONE_HZ = 1000
SETTLE = 2.0  # after both calls are up, before the first press
HEARD_AFTER = 2.5  # after a row's last press: the "after" window, and room for late digits
HEARD_SHARE = 0.95
FULL_LEVEL = 0.5  # of the caller's own tone's RMS
# The windows are timed on the test's clock and read from the recording's
# end; the path through the board shifts them by its delay, so each is
# trimmed by this much on either side.
MARGIN = 0.2
BLOCK = 0.02

# The callers: how each is made, how it presses keys and the pause after
# each press, the 20 ms blocks of its audio each key leaves out, and its
# rows: the presses, one command each (baresip's sndcode sends a string key
# by key).
CALLERS = {
    # Its events go between its audio packets: the audio never stops.
    "baresip": (lambda name, tone: Caller(name, tone), lambda caller, keys: caller.send("sndcode", keys), 0.4, 0,
                [["5"], ["5", "6"], ["12"]]),
    # linphonec has no dtmf command: a line of digits is sent as telephone
    # events, and it sleeps a second after each with its SIP stack stopped.
    # Its events take the place of its audio: 100 ms (5 blocks, and one
    # they straddle) in which nothing of the caller is there to be heard.
    "linphonec": (lambda name, tone: LinphoneCaller(name, tone, codecs=(("PCMA", 8000, 1),)),
                  lambda caller, keys: caller.send_digits(keys), 0.0, 6, [["5"], ["5", "6"]]),
    # Left to itself it takes Opus, and clocks its events at 48 kHz.
    "linphonec-opus": (lambda name, tone: LinphoneCaller(name, tone), lambda caller, keys: caller.send_digits(keys),
                          0.0, 6, [["5"], ["5", "6"]]),
}
DISCARDED_SHARE = 0.02


class Board(RoomPeer):
    def __init__(self):
        self.sip_port = test_ports.take()
        super().__init__(PEER_BINARY, f"127.0.0.1:{self.sip_port}", ("1", "2"))

    def uri(self, port):
        return f"sip:{port}@127.0.0.1:{self.sip_port}"


def write_silence(path, seconds=60):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(8000)
        out.writeframes(bytes(2 * 8000 * seconds))


def full_level_blocks(samples, rate, level):
    """How many 20 ms blocks have an RMS of at least level, and how many
    there are."""
    block = int(rate * BLOCK)
    count = len(samples) // block
    levels = numpy.sqrt(numpy.mean(samples[:count * block].reshape(count, block) ** 2, axis=1))
    return int(numpy.count_nonzero(levels >= level)), count


class KeysTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sip-keys-test-")
        self.tone = os.path.join(self.folder, "tone.wav")
        make_tone(self.tone, TONE_HZ)
        self.silence = os.path.join(self.folder, "silence.wav")
        write_silence(self.silence)
        self.clients = []
        self.boards = []

    def tearDown(self):
        for board in self.boards:
            board.stop()
        for client in self.clients:
            client.stop()
        if not outcome.failed(self):
            for client in self.clients:
                client.discard()
            shutil.rmtree(self.folder, ignore_errors=True)

    def call(self, board, client, port):
        self.clients.append(client.start())
        client.dial(board.uri(port))
        board.wait_for(f"ring {port} {client.name}@127.0.0.1")
        board.wait_for(f"up {port}")
        client.wait_event("CALL_ESTABLISHED")

    def test_the_caller_is_heard_before_during_and_after_its_keys(self):
        for kind, (make, press, gap, left_out, rows) in CALLERS.items():
            with self.subTest(caller=kind):
                board = Board()
                self.boards.append(board)
                caller = make(f"{kind}-keys", self.tone)
                listener = Caller(f"{kind}-hears", self.silence)
                self.call(board, caller, 1)
                self.call(board, listener, 2)
                time.sleep(SETTLE)

                presses = []  # (first press, last press done, the digits each gave)
                for row in rows:
                    first = time.monotonic()
                    for keys in row:
                        press(caller, keys)
                        time.sleep(gap)
                    done = time.monotonic()
                    time.sleep(HEARD_AFTER)
                    digits = "".join(line.split()[2] for line in board.printed_now() if line.startswith("digit 1 "))
                    presses.append((first, done, digits))
                stats = board.counters(1)
                listener.hangup()
                board.wait_for("hangup 2")
                ended = time.monotonic()
                listener.wait_event("CALL_CLOSED")
                caller.hangup()
                caller.wait_event("CALL_CLOSED")

                samples, rate = read_samples(listener.recording())
                tone_samples, _ = read_samples(self.tone)
                level = FULL_LEVEL * loudness(tone_samples)

                def full_blocks(earliest, latest):
                    """Of the recording from earliest to latest on the test's
                    clock: the 20 ms blocks at full level, and all of them."""
                    end = len(samples) - int((ended - latest + MARGIN) * rate)
                    begin = len(samples) - int((ended - earliest - MARGIN) * rate)
                    if begin < 0 or end - begin < rate * BLOCK * 5:
                        raise AssertionError(f"the recording holds {len(samples) / rate:.1f} s: too short for "
                                             f"{ended - earliest:.1f} s to {ended - latest:.1f} s before its end")
                    return full_level_blocks(samples[begin:end], rate, level)

                for (first, done, digits), row in zip(presses, rows):
                    with self.subTest(caller=kind, keys=row):
                        self.assertEqual(digits, "".join(row), f"one digit a key; line 1: {stats}")
                        windows = {"before": (first - 1.5, first), "during": (first, done + 0.3),
                                   "after": (done + 0.3, done + HEARD_AFTER)}
                        for name, (earliest, latest) in windows.items():
                            full, blocks = full_blocks(earliest, latest)
                            silent = len("".join(row)) * left_out if name == "during" else 0
                            self.assertGreaterEqual(full, HEARD_SHARE * (blocks - silent),
                                                    f"{name} the keys the tone is at full level in {full} of "
                                                    f"{blocks} blocks, {silent} of them meant to be silent; "
                                                    f"line 1: {stats}")
                self.assertLessEqual(int(stats["discarded"]), DISCARDED_SHARE * int(stats["received"]),
                                     f"line 1: {stats}")


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
