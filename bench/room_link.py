#!/usr/bin/python3
"""What a link between two consoles adds to a room's delay, mouth to ear.

    room_link.py PID_A PID_B SOCKET_B BIN_DIR WORK_DIR [--bursts N]

Run by room_link.sh (by hand, not a test) inside its X server and D-Bus
session, with two real consoles up, as tests/e2e/sip_room_link_test.sh runs
them. A's port 1 is a talker, A's port 3 a listener beside it, and A's port 2
dials B's port 1; B's port 2 is a listener on the far side. A's room holds
ports 1, 2 and 3, B's ports 1 and 2. The three ends are SIP user agents
written by hand (tests/sip/interop/hand_rtp.py) whose RTP runs on one
schedule, on one clock: the talker sends a tone burst every second, starting
on a packet's first sample, in silence; every listener talks silence, as a
phone does. A burst's delay at a listener is when its first loud sample
arrived (its packet's arrival, less the samples after it in the packet) less
when the talker spoke it: a packet's length before it sent that packet, as a
phone sends a frame once it has taken it in.

The baseline is the listener on A: one console, one mixer. The figure is the
listener on B's delay against it, burst by burst in the same run: what the
link (A's call out, B's answer, B's mixer) adds.
"""
import argparse
import os
import statistics
import sys

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
sys.path.insert(0, E2E)
sys.path.insert(0, os.path.join(E2E, "..", "sip", "interop"))
import hand_rtp  # noqa: E402
import sip_calls  # noqa: E402
import sip_room_link  # noqa: E402
from hand_rtp import PCMA, PCMA_SILENCE, RATE, SAMPLES_PER_FRAME, HandUa, Schedule, alaw_decode, alaw_encode  # noqa: E402
from hand_rtp import rtp_packet  # noqa: E402

FRAME = SAMPLES_PER_FRAME / RATE
LEAD_IN = 1.0  # seconds of silence before the first burst: the mixers' streams settle
PERIOD = 1.0
BURST = 0.2
TONE = 1000
AMPLITUDE = 8000
# A sample this loud is the burst: the silence the others talk decodes to 8,
# and nothing else is mixed in.
LOUD = 1000
# A burst not heard within this is counted as lost, not as late.
LONGEST_DELAY = 0.5
SILENCE = bytes([PCMA_SILENCE]) * SAMPLES_PER_FRAME
TALKER_PORT, LINK_PORT_A, NEAR_PORT = 1, 2, 3
LINK_PORT_B, FAR_PORT = 1, 2


def burst_payloads():
    """The burst, a packet's payload at a time."""
    times = numpy.arange(int(BURST * RATE)) / RATE
    encoded = alaw_encode(AMPLITUDE * numpy.sin(2 * numpy.pi * TONE * times))
    return [encoded[i:i + SAMPLES_PER_FRAME] for i in range(0, len(encoded), SAMPLES_PER_FRAME)]


def talker_packets(bursts):
    """(when, payload) of the talker's stream, and when each burst's first
    sample was spoken: a frame before its packet goes."""
    frames = round((LEAD_IN + bursts * PERIOD + LONGEST_DELAY) / FRAME)
    payloads = [SILENCE] * frames
    starts = []
    for burst in range(bursts):
        first = round((LEAD_IN + burst * PERIOD) / FRAME)
        starts.append((first - 1) * FRAME)
        for offset, payload in enumerate(burst_payloads()):
            payloads[first + offset] = payload
    return [(index * FRAME, payload) for index, payload in enumerate(payloads)], starts


def onsets(arrivals, starts):
    """For each burst, when its first loud sample reached the listener, or None."""
    heard = []
    decoded = []
    for at, packet in sorted(arrivals):
        _, _, payload_type, _, payload = hand_rtp.rtp_header(packet)
        if payload_type == PCMA:
            decoded.append((at, numpy.abs(alaw_decode(payload))))
    for start in starts:
        onset = None
        for at, levels in decoded:
            loud = numpy.flatnonzero(levels >= LOUD)
            if start + FRAME <= at < start + LONGEST_DELAY and len(loud):
                onset = at - (len(levels) - loud[0]) / RATE
                break
        heard.append(onset)
    return heard


def rooms(window_a, window_b):
    sip_calls.step("A's room: the talker, the link, the listener; B's room: the link, the far listener")
    window_a.room_of_both()
    window_a.press("Inserir >>")
    window_a.expect_log(rf"Adicionou porta {NEAR_PORT} no recurso [0-9]+$")
    window_a.select_port(NEAR_PORT)
    window_a.press("Habilita Porta")
    window_a.expect_log(rf"Porta {NEAR_PORT} Habilitada$")
    window_b.room_of_both()


def play(talker, listeners, bursts):
    schedule = Schedule()
    packets, starts = talker_packets(bursts)
    for index, (at, payload) in enumerate(packets):
        schedule.send(at, talker.rtp, talker.board_media,
                      rtp_packet(index, index * SAMPLES_PER_FRAME, 0x7A1C, PCMA, payload, index == 0))
        for ssrc, listener in enumerate(listeners, start=1):
            schedule.send(at, listener.rtp, listener.board_media,
                          rtp_packet(index, index * SAMPLES_PER_FRAME, ssrc, PCMA, SILENCE, index == 0))
    for ua in (talker, *listeners):
        schedule.drain(ua.rtcp)
    schedule.drain(talker.rtp)
    heard = [schedule.listen(listener.rtp) for listener in listeners]
    sip_calls.step(f"{bursts} bursts, one a second")
    schedule.run()
    return [onsets(arrivals, starts) for arrivals in heard], starts, schedule.worst_lateness


def milliseconds(values):
    return f"median {statistics.median(values) * 1000:.1f} ms (min {min(values) * 1000:.1f}, " \
           f"max {max(values) * 1000:.1f})"


def report(heard, starts, lateness):
    near, far = heard
    pairs = [(n - start, f - start) for n, f, start in zip(near, far, starts) if n is not None and f is not None]
    lost = len(starts) - len(pairs)
    if not pairs:
        raise SystemExit(f"no burst reached both listeners: near {near}, far {far}")
    one = [n for n, _ in pairs]
    two = [f for _, f in pairs]
    added = [f - n for n, f in pairs]
    print(f"bursts measured: {len(pairs)} of {len(starts)} ({lost} not heard by one listener within "
          f"{LONGEST_DELAY * 1000:.0f} ms); the schedule's own sending at worst {lateness * 1000:.1f} ms late")
    print(f"one console (talker on A -> listener on A): {milliseconds(one)}")
    print(f"two consoles (talker on A -> link -> listener on B): {milliseconds(two)}")
    print(f"added by the link, burst by burst: {milliseconds(added)}; "
          f"ratio of the medians {statistics.median(two) / statistics.median(one):.2f}")


def walk(window_a, board_a, window_b, board_b, agents, bursts):
    sip_calls.start_board(window_a, board_a)
    sip_calls.start_board(window_b, board_b)
    talker = HandUa("talker", board_a.sip_port)
    near = HandUa("near", board_a.sip_port)
    far = HandUa("far", board_b.sip_port)
    agents.extend([talker, near, far])
    talker.call(TALKER_PORT)
    window_a.expect_log(rf"\(Porta {TALKER_PORT}\) - Atendeu$")
    sip_room_link.link_placed(window_a, board_a, window_b, board_b)
    near.call(NEAR_PORT)
    window_a.expect_log(rf"\(Porta {NEAR_PORT}\) - Atendeu$")
    far.call(FAR_PORT)
    window_b.expect_log(rf"\(Porta {FAR_PORT}\) - Atendeu$")
    rooms(window_a, window_b)
    report(*play(talker, [near, far], bursts))
    for ua in (talker, near, far):
        ua.hangup()
    board_a.sim("hangup", str(LINK_PORT_A))


def main():
    parser = argparse.ArgumentParser()
    for name in ("pid_a", "pid_b"):
        parser.add_argument(name, type=int)
    for name in ("socket_b", "bin_dir", "work_dir"):
        parser.add_argument(name)
    parser.add_argument("--bursts", type=int, default=30)
    arguments = parser.parse_args()
    agents = []
    try:
        walk(sip_calls.Window(arguments.pid_a), sip_calls.Board(arguments.bin_dir, arguments.work_dir),
             sip_calls.Window(arguments.pid_b),
             sip_room_link.OtherBoard(arguments.bin_dir, os.path.join(arguments.work_dir, "b"), arguments.socket_b),
             agents, arguments.bursts)
    finally:
        for ua in agents:
            ua.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
