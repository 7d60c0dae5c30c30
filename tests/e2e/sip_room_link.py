#!/usr/bin/python3
"""One room across two real consoles, linked by a call out.

    sip_room_link.py PID_A PID_B SOCKET_B BIN_DIR WORK_DIR

Run by sip_room_link_test.sh inside its X server and D-Bus session, with both
consoles' windows up; TARVIK_SIM_SOCKET is console A's board, SOCKET_B console
B's. Each board has one card of four SIP lines. A baresip caller rings A's
port 1, A's port 2 dials B's port 1 by its URI (no proxy between them), B
answers it as it answers any caller, and a second baresip caller rings B's
port 2. Each console puts its ports 1 and 2 in a room of its own. A's caller
hears B's caller's tone and B's caller hears A's, each through both mixers
and the link; neither hears its own tone come back through the link.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import sip_calls  # noqa: E402
from baresip_caller import Caller, make_tone, share_of  # noqa: E402
from sip_calls import HOLD, TONE_A, TONE_B, Timeline, check, heard_between, step  # noqa: E402

WAIT_SECONDS = "20"
TONE_SECONDS = 60
LINK_PORT_A = 2
LINK_PORT_B = 1
CALLER_PORT_A = 1
CALLER_PORT_B = 2


class OtherBoard(sip_calls.Board):
    """A board whose tarvik-sim reaches it through a socket other than the
    environment's: console B's."""

    def __init__(self, bin_dir, work_dir, socket_path):
        super().__init__(bin_dir, work_dir)
        self.environment = dict(os.environ, TARVIK_SIM_SOCKET=socket_path)

    def sim(self, *args):
        return subprocess.run([self.sim_path, *args], check=True, capture_output=True, text=True,
                              env=self.environment).stdout


def shown_for(window, port):
    return [line.rsplit(" - ", 1)[1] for line in window.log_lines(f"(Porta {port}) - ")]


def link_placed(window_a, board_a, window_b, board_b):
    step(f"A's port {LINK_PORT_A} dials B's port {LINK_PORT_B}; B answers it as any caller")
    board_a.sim("dial", str(LINK_PORT_A), board_b.uri(LINK_PORT_B))
    said = board_a.sim("wait", str(LINK_PORT_A), "answered", WAIT_SECONDS)
    check(f"porta {LINK_PORT_A}: atendida" in said, f"tarvik-sim wait on A said {said!r}")
    window_a.expect_log(rf"\(Porta {LINK_PORT_A}\) - Atendeu$")
    window_b.expect_log(rf"\(Porta {LINK_PORT_B}\) - Atendeu$")
    shown_a = shown_for(window_a, LINK_PORT_A)
    check(shown_a[0] == "E1 Ocupação" and shown_a[-1] == "Atendeu" and "Ring" not in shown_a,
          f"A's log shows {shown_a} for port {LINK_PORT_A}, expected the seizure, no ring, then the answer")
    shown_b = shown_for(window_b, LINK_PORT_B)
    check(shown_b == ["Ring", "Atendeu"], f"B's log shows {shown_b} for port {LINK_PORT_B}, expected one ring, "
          "answered")


def rooms_linked(window_a, window_b, timeline):
    step("each console puts its caller and its end of the link in a room of its own")
    window_a.room_of_both()
    window_b.room_of_both()
    timeline.mark("linked")


def callers_hang_up(window_a, a, window_b, b, timeline):
    step("the callers hang up, then A ends the link")
    time.sleep(HOLD)
    timeline.mark("A hangs up")
    a.hangup()
    window_a.expect_log(rf"\(Porta {CALLER_PORT_A}\) - E1 Fim da Chamada$")
    a.wait_event("CALL_CLOSED")
    timeline.mark("B hangs up")
    b.hangup()
    window_b.expect_log(rf"\(Porta {CALLER_PORT_B}\) - E1 Fim da Chamada$")
    b.wait_event("CALL_CLOSED")


def link_ended(window_a, board_a, window_b):
    board_a.sim("hangup", str(LINK_PORT_A))
    said = board_a.sim("wait", str(LINK_PORT_A), "ended", WAIT_SECONDS)
    check(f"porta {LINK_PORT_A}: a chamada terminou" in said, f"tarvik-sim wait on A said {said!r}")
    window_b.expect_log(rf"\(Porta {LINK_PORT_B}\) - E1 Fim da Chamada$")


def check_tones(a, b, timeline):
    step("each caller heard the other's tone through the link, and not its own")
    # Both stretches end before A hangs up: after that B hears A's port idle.
    a_heard, rate = heard_between(a, timeline, "linked", "A hangs up", "A hangs up")
    b_heard, _ = heard_between(b, timeline, "linked", "A hangs up", "B hangs up")
    shares = {
        "A hears B": share_of(a_heard, rate, TONE_B),
        "B hears A": share_of(b_heard, rate, TONE_A),
        "A hears itself": share_of(a_heard, rate, TONE_A),
        "B hears itself": share_of(b_heard, rate, TONE_B),
    }
    check(shares["A hears B"] > 0.9 and shares["B hears A"] > 0.9, f"shares of the other's tone: {shares}")
    # A loop through the link would bring one's own tone back, delayed.
    check(shares["A hears itself"] < 0.01 and shares["B hears itself"] < 0.01,
          f"shares of one's own tone, which an echo through the link would raise: {shares}")


def walk(window_a, board_a, window_b, board_b, callers, work_dir):
    sip_calls.start_board(window_a, board_a)
    sip_calls.start_board(window_b, board_b)
    tone_a, tone_b = (os.path.join(work_dir, f"tone{hertz}.wav") for hertz in (TONE_A, TONE_B))
    make_tone(tone_a, TONE_A, TONE_SECONDS)
    make_tone(tone_b, TONE_B, TONE_SECONDS)
    a = sip_calls.start_caller(callers, Caller("a", tone_a))
    b = sip_calls.start_caller(callers, Caller("b", tone_b))
    timeline = Timeline()
    sip_calls.call_answered(window_a, board_a, a, CALLER_PORT_A)
    link_placed(window_a, board_a, window_b, board_b)
    sip_calls.call_answered(window_b, board_b, b, CALLER_PORT_B)
    rooms_linked(window_a, window_b, timeline)
    callers_hang_up(window_a, a, window_b, b, timeline)
    link_ended(window_a, board_a, window_b)
    check_tones(a, b, timeline)
    sip_calls.check_log_clean(window_a)
    sip_calls.check_log_clean(window_b)


def main():
    pid_a, pid_b, socket_b, bin_dir, work_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    callers = []
    try:
        walk(sip_calls.Window(pid_a), sip_calls.Board(bin_dir, work_dir), sip_calls.Window(pid_b),
             OtherBoard(bin_dir, os.path.join(work_dir, "b"), socket_b), callers, work_dir)
    finally:
        for caller in callers:
            caller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
