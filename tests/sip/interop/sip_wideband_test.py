#!/usr/bin/python3
"""Wideband rooms with real callers: baresip with G.722 and with Opus,
linphonec with Opus, and a baresip on G.711 A-law as the narrowband member.
A 6 kHz tone one wideband caller sends reaches every other wideband member
of its room and none of it reaches the narrowband one, who still hears the
caller's 1 kHz tone. And loss: every 20th RTP packet from a talker to the
lines is dropped on the way; with concealment its listener hears the tone
throughout, without it a silence for every packet lost.

The whole test runs in a network namespace of its own (packet_loss), so it
needs root and nftables.

    /usr/bin/python3 sip_wideband_test.py PATH/TO/sip_room_peer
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
import packet_loss  # noqa: E402
import test_ports  # noqa: E402
from baresip_caller import Caller, read_samples, share_of  # noqa: E402
from linphone_caller import LinphoneCaller  # noqa: E402
from room_peer import RoomPeer  # noqa: E402
import outcome  # noqa: E402

PEER_BINARY = None
WIDE_RATE, NARROW_RATE = 16000, 8000
HIGH_TONE, LOW_TONE = 6000, 1000
# What a 6 kHz tone becomes at 8 kHz when it is not filtered out first.
ALIAS_OF_HIGH_TONE = NARROW_RATE - HIGH_TONE


def baresip(codec, modules):
    def start(name, wav):
        account = f"<sip:{name}@127.0.0.1>;regint=0;answermode=manual;audio_codecs={codec}"
        return Caller(name, wav, account=account, modules=modules)
    return start


def linphonec(*codecs):
    return lambda name, wav: LinphoneCaller(name, wav, codecs=codecs)


# Each kind of caller: how it is made, the codec and rate its line must
# report, and the WAV it plays (baresip's aufile plays only the codec's own
# rate and channels).
KINDS = {
    "baresip-opus": (baresip("opus/48000/2", ("opus.so",)), "opus", WIDE_RATE, (48000, 2)),
    "baresip-G722": (baresip("G722", ("g722.so",)), "G722", WIDE_RATE, (16000, 1)),
    "linphonec-opus": (linphonec(("opus", 48000, 2)), "opus", WIDE_RATE, (48000, 2)),
    "baresip-PCMA": (baresip("PCMA", ()), "PCMA", NARROW_RATE, (8000, 1)),
}
WIDEBAND = [kind for kind in KINDS if KINDS[kind][2] == WIDE_RATE]
NARROWBAND = "baresip-PCMA"


def write_wav(path, rate, channels, tones, seconds=30):
    """tones: (hertz, amplitude 0..1) summed, the same in every channel."""
    times = numpy.arange(int(rate * seconds)) / rate
    signal = sum((amplitude * numpy.sin(2 * numpy.pi * hertz * times) for hertz, amplitude in tones),
                 numpy.zeros(len(times)))
    samples = numpy.repeat(numpy.round(signal * 32767).astype("<i2"), channels)
    with wave.open(path, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.tobytes())


def heard(caller, skip_start=0.5, skip_end=0.3):
    """What a caller recorded, without its call's set-up and end, and the rate."""
    samples, rate = read_samples(caller.recording())
    samples = samples[int(skip_start * rate):len(samples) - int(skip_end * rate)]
    if len(samples) < rate:
        raise AssertionError(f"{caller.name} recorded {len(samples) / rate:.2f} s: too short to measure")
    return samples, rate


def band_power(samples, rate, hertz, width):
    """Mean power within +-width Hz of hertz, in squared sample units."""
    return share_of(samples, rate, hertz, width) * float(numpy.mean(samples ** 2))


def dropouts(samples, rate):
    """How many times the sound falls silent: runs of 5 ms blocks 20 dB or
    more below the tone's usual level. A packet lost and not made up is one
    run: 20 ms of silence, less what a codec's overlap smears into it."""
    block = rate // 200
    count = len(samples) // block
    levels = numpy.sqrt(numpy.mean(samples[:count * block].reshape(count, block) ** 2, axis=1))
    quiet = levels < 0.1 * numpy.median(levels)
    return int(numpy.count_nonzero(quiet[1:] & ~quiet[:-1]) + quiet[0])


class Board(RoomPeer):
    """A board of SIP lines on UDP, all in one room."""

    def __init__(self, ports, options=()):
        self.sip_port = test_ports.take()
        super().__init__(PEER_BINARY, f"127.0.0.1:{self.sip_port}", ports, options=options)

    def uri(self, port):
        return f"sip:{port}@127.0.0.1:{self.sip_port}"

    def rooms(self):
        """Each room's ROOM:RATE:ENCODINGS:SHARING from the stats line, as
        {room: (rate, encodings, sharing)}."""
        self.command("stats")
        rooms = self.expect("stats").split(" rooms=", 1)[1].split(" ", 1)[0]
        return {room: tuple(map(int, rest)) for room, *rest in (item.split(":") for item in rooms.split(";") if item)}


class WidebandTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sip-wideband-test-")
        self.callers = []
        self.boards = []

    def tearDown(self):
        for board in self.boards:
            board.stop()
        for caller in self.callers:
            caller.stop()
        if not outcome.failed(self):
            for caller in self.callers:
                caller.discard()
            shutil.rmtree(self.folder, ignore_errors=True)

    def wav(self, wav_format, tones):
        rate, channels = wav_format
        path = os.path.join(self.folder, f"{rate}-{channels}-{'-'.join(f'{h}x{a}' for h, a in tones)}.wav")
        if not os.path.exists(path):
            write_wav(path, rate, channels, tones)
        return path

    def caller(self, kind, name, tones=()):
        make, _, _, wav_format = KINDS[kind]
        caller = make(name, self.wav(wav_format, tones))
        self.callers.append(caller)
        return caller.start()

    def call(self, board, caller, port):
        caller.dial(board.uri(port))
        board.expect(f"ring {port} {caller.name}@127.0.0.1")
        board.expect(f"up {port}")
        caller.wait_event("CALL_ESTABLISHED")

    def hang_up(self, board, caller, port):
        caller.hangup()
        board.expect(f"hangup {port}")
        caller.wait_event("CALL_CLOSED")

    def test_a_6_khz_tone_reaches_wideband_members_and_not_narrowband_ones(self):
        # Each wideband kind talks in a room of its own to one listener of
        # every kind, its own kind and the narrowband one too: every pair of
        # codecs, three call set-ups. Listeners play silence, so that they
        # are not talking and share the room's one mix.
        listeners = [*WIDEBAND, NARROWBAND]
        for talker_kind in WIDEBAND:
            with self.subTest(talker=talker_kind):
                # The 1 kHz tone a quarter as loud: a sixteenth of the energy,
                # so that the 6 kHz tone is 94 % of what a wideband member hears.
                ports = [str(port) for port in range(1, len(listeners) + 2)]
                board = Board(ports)
                self.boards.append(board)
                talker = self.caller(talker_kind, "talker", [(HIGH_TONE, 0.5), (LOW_TONE, 0.125)])
                members = [self.caller(kind, f"l{index}") for index, kind in enumerate(listeners)]
                for port, caller in zip(ports, [talker, *members]):
                    self.call(board, caller, port)
                time.sleep(4)

                lines = board.line_stats()
                for port, kind in zip(ports, [talker_kind, *listeners]):
                    _, codec, rate, _ = KINDS[kind]
                    self.assertEqual((lines[port]["codec"], lines[port]["rate"]), (codec, str(rate)),
                                     f"port {port} ({kind}): {lines[port]}")
                rate, _, sharing = board.rooms()["1"]
                self.assertEqual(rate, WIDE_RATE, "a room with wideband members mixes at 16 kHz")
                self.assertEqual(sharing, len(listeners), "the members who do not talk share one mix")

                for port, caller in reversed(list(zip(ports, [talker, *members]))):
                    self.hang_up(board, caller, port)
                board.stop()

                for kind, listener in zip(listeners, members):
                    with self.subTest(talker=talker_kind, listener=kind):
                        samples, rate = heard(listener)
                        if KINDS[kind][2] == WIDE_RATE:
                            # Measured 0.904-0.939.
                            self.assertGreater(share_of(samples, rate, HIGH_TONE, 200), 0.8)
                        else:
                            # Measured: 0.976-0.9998 at 1 kHz, at most 9e-4 at 2 kHz.
                            self.assertLess(share_of(samples, rate, ALIAS_OF_HIGH_TONE, 200), 0.01,
                                            "the 6 kHz tone folded into the narrow band")
                            self.assertGreater(share_of(samples, rate, LOW_TONE, 50), 0.9)

    def test_concealment_fills_the_packets_lost_on_the_way_in(self):
        # Per codec, two boards side by side, concealment on and off, each
        # with a talker whose every 20th RTP packet is dropped and a
        # listener. The Opus talker's listener is on G.722: an Opus encoder
        # on the way out smears a lost frame's 20 ms of silence into its
        # neighbours, and the silence is what is counted.
        for kind, listener_kind, tone in (("baresip-PCMA", "baresip-PCMA", LOW_TONE),
                                          ("baresip-G722", "baresip-G722", HIGH_TONE),
                                          ("baresip-opus", "baresip-G722", HIGH_TONE)):
            with self.subTest(codec=kind):
                measured = {}
                pairs = {}
                for concealment in ("on", "off"):
                    board = Board(("1", "2"), options=("--concealment", concealment))
                    self.boards.append(board)
                    talker = self.caller(kind, f"t{concealment}", [(tone, 0.5)])
                    listener = self.caller(listener_kind, f"l{concealment}")
                    packet_loss.drop_every(20, (talker.rtp_port, talker.rtp_port + 2))
                    self.call(board, talker, "1")
                    self.call(board, listener, "2")
                    pairs[concealment] = (board, talker, listener)
                time.sleep(6)

                for concealment, (board, talker, listener) in pairs.items():
                    line = board.line_stats()["1"]
                    self.assertEqual(board.rooms()["1"][0], KINDS[kind][2], "the room's rate")
                    self.hang_up(board, listener, "2")
                    self.hang_up(board, talker, "1")
                    board.stop()
                    lost, received = int(line["lost"]), int(line["received"])
                    # Measured 14 of 299 (4.7 %).
                    self.assertAlmostEqual(lost / (lost + received), 0.05, delta=0.01, msg=line)
                    if concealment == "on":
                        self.assertGreaterEqual(int(line["concealed"]), lost, line)
                    else:
                        self.assertEqual(line["concealed"], "0", line)
                    samples, rate = heard(listener)
                    measured[concealment] = (band_power(samples, rate, tone, 200), dropouts(samples, rate),
                                             len(samples) // (rate // 50))
                packet_loss.clear()

                (power_on, silent_on, frames), (power_off, silent_off, _) = measured["on"], measured["off"]
                summary = (f"in-band power on/off {power_on / power_off:.3f}, silences on {silent_on}, "
                           f"off {silent_off}, in {frames} frames")
                # Measured: none with it; without it one in 20 frames, 12-13
                # of 268.
                self.assertLessEqual(silent_on, 1, summary)
                self.assertGreater(silent_off, 0.03 * frames, summary)
                # Measured 1.025-1.034 (G.711, G.722) and 1.055-1.062 (Opus):
                # the lost twentieth, less what the concealment's fading
                # leaves out (spandsp's fades to 0.65 over the 20 ms).
                self.assertGreater(power_on, 1.012 * power_off, summary)


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    packet_loss.enter_own_network()
    unittest.main()
