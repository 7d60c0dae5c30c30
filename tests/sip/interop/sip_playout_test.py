#!/usr/bin/python3
"""The playout of a caller's audio against what real networks and phones do,
measured exactly: a caller written by hand sends a 1 kHz PCMA tone to one
line of a room, a listener written by hand on another line decodes what it
hears, and both run on one clock.

Each row is something a caller or its network does for a few seconds: RFC
4733 events numbered in the audio's sequence or sent in place of audio (the
shapes replayed from captures of baresip and linphonec pressing keys),
silence suppression, a clock 0.3 % fast or slow, jitter of 0-40 ms, a
restarted stream, lost packets. During a row the listener must hear the tone at full level (at
least half its RMS) in 95 % of its 20 ms frames, leaving out those meant to
be silent; the caller's line may discard at most 2 % of its packets; after
the row the delay must be back within 60 ms of what it was before; and the
listener gets a packet every 20 ms throughout (silence goes out too).

The delay is measured end to end: once a second the caller sends two frames
of silence, a notch, and the listener times when it arrives. Each row has a
board and a call of its own, so that one row's harm does not spill into the
next; the boards run at once.

    /usr/bin/python3 sip_playout_test.py PATH/TO/sip_room_peer
"""
import os
import random
import statistics
import sys
import time
import unittest
from dataclasses import dataclass
from typing import Callable

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hand_rtp  # noqa: E402
import test_ports  # noqa: E402
from hand_rtp import PCMA, EVENTS, HandUa, Schedule, alaw_decode, alaw_encode, rtp_packet  # noqa: E402
from room_peer import RoomPeer, port_counters  # noqa: E402

PEER_BINARY = None
# Phones pressing keys, captured on loopback: each file, and the payload
# type its events had.
CAPTURES = {"baresip": ("baresip-keys-pcma.pcap", 101), "linphonec": ("linphonec-keys-pcma.pcap", 96)}

FRAME = 0.02
TONE = alaw_encode(16384 * numpy.sin(2 * numpy.pi * 1000 * numpy.arange(hand_rtp.SAMPLES_PER_FRAME) / hand_rtp.RATE))
TONE_RMS = float(numpy.sqrt(numpy.mean(alaw_decode(TONE) ** 2)))
SILENCE = bytes([hand_rtp.PCMA_SILENCE] * hand_rtp.SAMPLES_PER_FRAME)
# The notch: frames NOTCH_AT and NOTCH_AT + 1 of every NOTCH_EVERY of the
# caller's clock are silent.
NOTCH_EVERY, NOTCH_AT, NOTCH_FRAMES = 50, 25, 2

LEAD_IN = 3.0  # of plain audio before the row
TAIL = 3.0  # of plain audio after the row, to settle and measure the delay in
BEFORE = 2.0  # the delay before the row: the notches in the lead-in's last seconds
SETTLE = 1.0  # the delay after the row: the notches from this long after it to the tail's end

FULL_LEVEL = 0.5 * TONE_RMS
HEARD_SHARE = 0.95
DISCARDED_SHARE = 0.02
DELAY_DRIFT = 0.060
LONGEST_GAP = 0.100
# What is left out around a stretch meant to be silent: a frame before it,
# and the delay's tolerance after it, where the playout may take up again.
QUIET_BEFORE, QUIET_AFTER = FRAME, DELAY_DRIFT


class CallerStream:
    """A caller's RTP written ahead: what goes when, on the caller's clock,
    with one SSRC, as a phone numbers and times it."""

    def __init__(self, rng, start):
        self.rng = rng
        self.ssrc = rng.getrandbits(32)
        self.sequence = rng.getrandbits(16)
        self.timestamp = rng.getrandbits(32)
        self.frames = 0  # of the caller's clock so far: where the notches are
        self.at = start  # when the next packet is due
        self.marker = True
        self.packets = []  # (when, packet)
        self.notches = []  # when each notch's first frame was due
        self.quiet = []  # (from, to): when nothing was meant to be heard

    def _audio_payload(self):
        position = self.frames % NOTCH_EVERY
        if position == NOTCH_AT:
            self.notches.append(self.at)
        return SILENCE if NOTCH_AT <= position < NOTCH_AT + NOTCH_FRAMES else TONE

    def _send(self, at, payload_type, payload, sequence=None, timestamp=None, marker=False):
        self.packets.append((at, rtp_packet(self.sequence if sequence is None else sequence,
                                            self.timestamp if timestamp is None else timestamp, self.ssrc,
                                            payload_type, payload, marker or self.marker)))
        self.marker = False

    def audio(self, seconds, period=FRAME, jitter=0.0):
        """Frames of tone every period (FRAME unless the clock is off), each
        delayed up to jitter on the way."""
        for _ in range(round(seconds / FRAME)):
            payload = self._audio_payload()
            self._send(self.at + self.rng.uniform(0, jitter), PCMA, payload)
            self._advance(1, period)

    def _advance(self, frames, period=FRAME):
        self.sequence = (self.sequence + frames) & 0xFFFF
        self.timestamp = (self.timestamp + frames * hand_rtp.SAMPLES_PER_FRAME) & 0xFFFFFFFF
        self.frames += frames
        self.at += frames * period

    def lose(self, frames):
        """Frames sent and lost on the way."""
        for _ in range(frames):
            self._audio_payload()
            self._advance(1)

    def pause(self, seconds):
        """Silence suppression: nothing sent; the next packet's timestamp is
        the pause later, its sequence number the next, its marker set."""
        frames = round(seconds / FRAME)
        self.quiet.append((self.at, self.at + frames * FRAME))
        self.timestamp = (self.timestamp + frames * hand_rtp.SAMPLES_PER_FRAME) & 0xFFFFFFFF
        self.frames += frames
        self.at += frames * FRAME
        self.marker = True

    def restart(self):
        """A new stream from the same source: new sequence and timestamp bases."""
        self.sequence = (self.sequence + 20000 + self.rng.randrange(20000)) & 0xFFFF
        self.timestamp = (self.timestamp + 0x40000000 + self.rng.getrandbits(29)) & 0xFFFFFFFF
        self.marker = True

    def replay(self, captured, in_place=False):
        """The captured caller's packets, each where it was in the caller's
        numbering and timing, with our tone for its audio and our payload
        type for its events. in_place: the audio packets between a key's
        first event and its last are left out and the events take their
        numbers, as phones that send events instead of audio do. Where the
        audio stops, nothing is meant to be heard."""
        first_audio = next(packet for packet in captured if packet[3] == PCMA)
        base_sequence, base_timestamp = first_audio[1], first_audio[2]
        start_at, start_sequence, start_timestamp, start_frames = self.at, self.sequence, self.timestamp, self.frames
        key_spans = _key_spans(captured)
        sent = 0
        previous_at = previous_arrival = last_audio = None
        for index, (arrival, sequence, timestamp, payload_type, marker, payload) in enumerate(captured):
            offset = (timestamp - base_timestamp) & 0xFFFFFFFF
            if payload_type == PCMA:
                frames = offset // hand_rtp.SAMPLES_PER_FRAME
                at = start_at + frames * FRAME
            else:
                at = previous_at + (arrival - previous_arrival)
            previous_at, previous_arrival = at, arrival
            if payload_type == PCMA:
                self.frames, self.at = start_frames + frames, at
                payload = self._audio_payload()
                if in_place and any(first <= index <= last for first, last in key_spans):
                    continue
                if last_audio is not None and frames > last_audio + 1:
                    self.quiet.append((start_at + (last_audio + 1) * FRAME, at))
                last_audio = frames
            number = start_sequence + (sent if in_place else (sequence - base_sequence))
            self._send(at, PCMA if payload_type == PCMA else EVENTS, payload, number & 0xFFFF,
                       (start_timestamp + offset) & 0xFFFFFFFF, marker)
            sent += 1
            last_sequence, last_offset = number, offset
        self.sequence = (last_sequence + 1) & 0xFFFF
        self.timestamp = (start_timestamp + last_offset + hand_rtp.SAMPLES_PER_FRAME) & 0xFFFFFFFF
        self.frames = start_frames + last_offset // hand_rtp.SAMPLES_PER_FRAME + 1
        self.at = start_at + (self.frames - start_frames) * FRAME


def _key_spans(captured):
    """(first, last) index of each key's event packets in a capture."""
    spans = {}
    for index, packet in enumerate(captured):
        if packet[3] != PCMA:
            first, _ = spans.get(packet[2], (index, index))
            spans[packet[2]] = (first, index)
    return list(spans.values())


def captured_keys(captured):
    """The keys a capture's events press."""
    return "".join("0123456789*#"[captured[first][5][0]] for first, _ in _key_spans(captured))


def load_captures():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
    return {phone: hand_rtp.captured_stream(os.path.join(folder, name), events)
            for phone, (name, events) in CAPTURES.items()}


@dataclass
class Row:
    name: str
    play: Callable  # (stream, captures) -> None
    digits: Callable = lambda captures: ""  # (captures) -> the digits the board must report


def replayed(phone, times, in_place=False):
    """A phone's capture, times over: how it plays, and the digits it gives."""
    return (lambda stream, captures: [stream.replay(captures[phone], in_place) for _ in range(times)],
            lambda captures: captured_keys(captures[phone]) * times)


ROWS = [
    Row("telephone events numbered in the audio's sequence (baresip)", *replayed("baresip", 2)),
    Row("telephone events in place of audio (baresip's, renumbered)", *replayed("baresip", 2, in_place=True)),
    Row("telephone events in place of audio, the last sent thrice with one number (linphonec)",
        *replayed("linphonec", 2)),
    Row("silence suppression: a 1.5 s pause", lambda s, _: (s.audio(1), s.pause(1.5), s.audio(2))),
    Row("the caller's clock 0.3 % fast", lambda s, _: s.audio(30, period=FRAME / 1.003)),
    Row("the caller's clock 0.3 % slow", lambda s, _: s.audio(30, period=FRAME * 1.003)),
    Row("network jitter of 0-40 ms", lambda s, _: s.audio(6, jitter=0.040)),
    Row("a stream restarted: new sequence and timestamp bases", lambda s, _: (s.audio(1), s.restart(), s.audio(3))),
    Row("a burst of 5 lost packets", lambda s, _: (s.audio(1.5), s.lose(5), s.audio(2.5))),
    Row("a single lost packet", lambda s, _: (s.audio(1.5), s.lose(1), s.audio(2.5))),
]


class TimedBoard(RoomPeer):
    """A board of two lines in one room, whose printed lines are also kept
    with when they came."""

    def __init__(self):
        self.sip_port = test_ports.take()
        self.timed = []
        super().__init__(PEER_BINARY, f"127.0.0.1:{self.sip_port}", ("1", "2"))

    def _read(self):
        for line in self.process.stdout:
            self.timed.append((time.monotonic(), line.rstrip("\n")))
            self.lines.put(line.rstrip("\n"))

    def printed(self, prefix):
        """(when, line) of the lines starting with prefix, when on
        time.monotonic."""
        return [(at, line) for at, line in list(self.timed) if line.startswith(prefix)]


class Lane:
    """One row: a board with the caller on line 1 and the listener on line
    2, the caller's stream, and when the row begins and ends in it."""

    def __init__(self, row, captures, seed):
        self.row = row
        self.board = TimedBoard()
        self.caller = HandUa("caller", self.board.sip_port)
        self.listener = HandUa("listener", self.board.sip_port)
        self.stream = CallerStream(random.Random(seed), 0.0)
        self.stream.audio(LEAD_IN)
        self.start = self.stream.at
        row.play(self.stream, captures)
        self.end = self.stream.at
        self.stream.audio(TAIL)
        self.heard = None

    def call(self):
        for ua, port in ((self.caller, 1), (self.listener, 2)):
            ua.call(port)
            self.board.wait_for(f"ring {port} {ua.name}@127.0.0.1")
            self.board.wait_for(f"up {port}")

    def write(self, schedule):
        """Puts the row's packets on the schedule, and a stats request as
        the row starts and one after its tail."""
        for at in (self.start, self.stream.at):
            schedule.call(at, lambda: self.board.command("stats"))
        for at, packet in self.stream.packets:
            schedule.send(at, self.caller.rtp, self.caller.board_media, packet)
        # The listener talks too, in silence, as a phone does.
        for index in range(round((self.stream.at + 0.5) / FRAME)):
            schedule.send(index * FRAME, self.listener.rtp, self.listener.board_media,
                          rtp_packet(index, index * hand_rtp.SAMPLES_PER_FRAME, 0x4C15, PCMA, SILENCE, index == 0))
        for sock in (self.caller.rtp, self.caller.rtcp, self.listener.rtcp):
            schedule.drain(sock)
        self.heard = schedule.listen(self.listener.rtp)

    def sent_between(self, start, end):
        return sum(1 for at, _ in self.stream.packets if start <= at < end)

    def close(self):
        try:
            for ua in (self.caller, self.listener):
                if ua.board_media:
                    ua.hangup()
        finally:
            self.caller.close()
            self.listener.close()
            self.board.stop()


class Heard:
    """What the listener got: each packet's arrival and level, and the
    notches found in it."""

    def __init__(self, arrivals):
        arrivals = sorted(arrivals)
        self.arrivals = numpy.array([at for at, _ in arrivals])
        samples = [alaw_decode(hand_rtp.rtp_header(packet)[4]) for _, packet in arrivals]
        self.levels = numpy.array([numpy.sqrt(numpy.mean(frame ** 2)) if len(frame) else 0.0 for frame in samples])
        self.silences = self._silences(samples)

    def _silences(self, samples):
        """(from, to) of each stretch of silence, to the millisecond: 1 ms
        windows (a period of the tone), each timed as its frame's content,
        the 20 ms before the packet came."""
        times, quiet = [], []
        for arrival, frame in zip(self.arrivals, samples):
            windows = frame[:len(frame) // 8 * 8].reshape(-1, 8)
            levels = numpy.sqrt(numpy.mean(windows ** 2, axis=1))
            times.extend(arrival - FRAME + numpy.arange(len(levels)) * 0.001)
            quiet.extend(levels < 0.1 * TONE_RMS)
        runs, start = [], None
        for at, silent in zip(times, quiet):
            if silent and start is None:
                start = at
            elif not silent and start is not None:
                runs.append((start, at))
                start = None
        return runs

    def notch_delays(self, notches):
        """{notch sent at: (delay, its silence)} for each notch heard: a
        silence of one to four frames (the playout may drop or make up a
        frame in it) that begins within 400 ms of the notch's capture, the
        20 ms before its first frame was sent."""
        delays = {}
        runs = [run for run in self.silences if 0.015 <= run[1] - run[0] <= 0.080]
        for sent in notches:
            captured = sent - FRAME
            found = next((run for run in runs if captured - 0.005 <= run[0] <= captured + 0.4), None)
            if found:
                delays[sent] = (found[0] - captured, found)
        return delays


class PlayoutTest(unittest.TestCase):
    def test_the_caller_is_heard_through_what_phones_and_networks_do(self):
        captures = load_captures()
        for phone, captured in captures.items():
            self.assertTrue(captured_keys(captured), f"{phone}'s capture holds no key")
        lanes = []
        try:
            for seed, row in enumerate(ROWS):
                lanes.append(Lane(row, captures, seed))
                lanes[-1].call()
            schedule = Schedule()
            for lane in lanes:
                lane.write(schedule)
            schedule.run()
            # Until the last stats line is printed.
            time.sleep(0.3)
        finally:
            for lane in lanes:
                lane.close()
        for lane in lanes:
            with self.subTest(lane.row.name):
                self.check_row(lane, schedule, lane.row.digits(captures))

    def check_row(self, lane, schedule, digits_wanted):
        start, end = lane.start, lane.end
        heard = Heard(lane.heard)
        self.assertGreater(len(heard.arrivals), 0, "the listener heard nothing")
        notch_delays = heard.notch_delays(lane.stream.notches)

        def delay_between(first, last, what):
            found = [delay for sent, (delay, _) in notch_delays.items() if first <= sent < last]
            if not found:
                self.fail(f"no notch heard {what} the row: the delay cannot be measured; "
                          f"heard at full level in {self.full_frames(heard, first, last)} frames then")
            return statistics.median(found)

        before = delay_between(start - BEFORE, start, "before")
        after = delay_between(end + SETTLE, end + TAIL, "after")

        # The frames of the row at the listener, less those meant to be
        # silent: the notches (where heard, else about where they were due)
        # and what the caller did not send. A packet holds what was
        # captured in the 20 ms before it was sent, and the listener's
        # what was mixed in the 20 ms before it came.
        heard_at = before - FRAME
        silent = [(run[0] - 0.001, run[1] + 0.001) for _, run in notch_delays.values()]
        silent += [(sent + heard_at - FRAME, sent + heard_at + (NOTCH_FRAMES + 2) * FRAME)
                   for sent in lane.stream.notches if sent not in notch_delays]
        silent += [(first + heard_at - QUIET_BEFORE, last + heard_at + QUIET_AFTER)
                   for first, last in lane.stream.quiet]
        contents = heard.arrivals - FRAME
        in_row = (contents >= start + heard_at) & (contents < end + heard_at)
        meant_silent = numpy.zeros(len(contents), dtype=bool)
        for first, last in silent:
            meant_silent |= (contents < last) & (heard.arrivals > first)
        measured = in_row & ~meant_silent
        full = int(numpy.count_nonzero(heard.levels[measured] >= FULL_LEVEL))
        frames = int(numpy.count_nonzero(measured))
        quiet_seconds = sum(last - first for first, last in lane.stream.quiet)

        span = (heard.arrivals >= start) & (heard.arrivals <= end + TAIL)
        gaps = numpy.diff(heard.arrivals[span])
        stats = [line for _, line in lane.board.printed("stats ")]
        self.assertEqual(len(stats), 2, "a stats request went unanswered")
        counters_before, counters_after = (port_counters(line, 1) for line in stats)
        discarded = int(counters_after["discarded"]) - int(counters_before["discarded"])
        received = int(counters_after["received"]) - int(counters_before["received"])
        sent = lane.sent_between(start, end + TAIL)
        digits = "".join(line.split()[2] for at, line in lane.board.printed("digit 1 ")
                         if start <= at - schedule.started < end + TAIL)

        summary = (f"heard at full level in {full} of {frames} frames, discarded {discarded} of {sent} "
                   f"(received {received}), delay {before * 1000:.0f} ms before and {after * 1000:.0f} ms after, "
                   f"longest gap {gaps.max() * 1000 if len(gaps) else 0:.0f} ms, digits {digits!r} "
                   f"(the test's own sending at worst {schedule.worst_lateness * 1000:.0f} ms late); "
                   f"line 1 after: {counters_after}")
        print(f"{lane.row.name}: {summary}", file=sys.stderr)
        self.assertGreater(frames, 0.8 * (end - start - quiet_seconds) / FRAME, f"too few frames to measure: {summary}")
        self.assertGreaterEqual(full, HEARD_SHARE * frames, summary)
        self.assertLessEqual(discarded, DISCARDED_SHARE * sent, summary)
        self.assertLessEqual(abs(after - before), DELAY_DRIFT, summary)
        self.assertLessEqual(gaps.max(), LONGEST_GAP, summary)
        self.assertEqual(digits, digits_wanted, summary)

    @staticmethod
    def full_frames(heard, first, last):
        """"N of M": the frames that arrived from first to last, and those of
        them at full level."""
        span = (heard.arrivals >= first) & (heard.arrivals < last)
        return f"{numpy.count_nonzero(heard.levels[span] >= FULL_LEVEL)} of {numpy.count_nonzero(span)}"


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
