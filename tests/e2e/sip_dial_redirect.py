#!/usr/bin/python3
"""Calls out that the far end redirects (3xx), checked as the operator sees
them.

    sip_dial_redirect.py CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_dial_redirect_test.sh inside its X server and D-Bus session. Port 1
dials SIPp callees that answer 302: a redirect to a callee that answers is
followed and the call comes up there; a second redirect, whether back to the
same callee or on to another that would answer, ends the attempt as not
completed, and the callee it names never hears an INVITE.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import sip_calls  # noqa: E402
from sip_calls import check, step  # noqa: E402
from sip_dial_out import WAIT_SECONDS, DialBoard, SippCallee, shown_for  # noqa: E402

PORT = 1
TWICE = "redirecionada mais de uma vez (302)"


class RedirectBoard(sip_calls.Board):
    """The walk's board, keeping call records."""

    record_of = DialBoard.record_of
    refused = DialBoard.refused
    port_state = DialBoard.port_state

    def __init__(self, bin_dir, work_dir):
        super().__init__(bin_dir, work_dir)
        self.cdr_path = os.path.join(work_dir, "calls.csv")

    def write_config(self):
        super().write_config()
        with open(self.config_path, "a") as config:
            config.write(f"sip.cdr = {self.cdr_path}\n")


def redirected_to(target):
    return lambda callee: target.uri()


def one_redirect_followed(window, board, work_dir, sipp):
    step("port 1 dials a SIPp callee that redirects (302) to another, which answers")
    answering = SippCallee("sipp-uas-answers.xml", work_dir)
    redirecting = SippCallee("sipp-uas-redirects.xml", work_dir, contact=redirected_to(answering))
    sipp += [answering, redirecting]
    board.sim("dial", str(PORT), redirecting.uri())
    status, said = board.refused("wait", str(PORT), "answered", WAIT_SECONDS)
    check(status == 0, f"tarvik-sim wait gave {status}, {said!r}; see {redirecting.log} and {answering.log}")
    window.expect_log(rf"\(Porta {PORT}\) - Atendeu$")
    shown = shown_for(window, PORT)
    check(shown == ["E1 Ocupação", "Atendeu"], f"the log shows {shown} for port {PORT}")
    redirecting.finished()
    check(answering.invites() == [f"INVITE {answering.uri()} SIP/2.0"],
          f"the callee redirected to got {answering.invites()}; see {answering.log}")
    board.sim("hangup", str(PORT))
    answering.finished()


def redirecting_to_itself(work_dir):
    """A callee whose 302 names itself; nobody else to reach."""
    return [SippCallee("sipp-uas-redirects-itself.xml", work_dir, contact=lambda callee: callee.uri())], None


def redirecting_twice(work_dir):
    """A callee redirecting to one that redirects to one that would answer."""
    answering = SippCallee("sipp-uas-answers.xml", work_dir)
    second = SippCallee("sipp-uas-redirects.xml", work_dir, contact=redirected_to(answering))
    first = SippCallee("sipp-uas-redirects.xml", work_dir, contact=redirected_to(second))
    return [first, second], answering


def second_redirect_ends_the_attempt(window, board, work_dir, sipp):
    cases = [  # what the callee does; the SIPp callees the call meets, and the one it must never reach
        ("redirects to itself", redirecting_to_itself),
        ("redirects to another that redirects", redirecting_twice),
    ]
    for attempt, (what, callees) in enumerate(cases, start=1):
        step(f"port {PORT} dials a SIPp callee that {what}: the second 302 ends the attempt")
        met, never_reached = callees(work_dir)
        sipp += met + ([never_reached] if never_reached else [])
        board.sim("calls", "clear")
        before = len(shown_for(window, PORT))
        board.sim("dial", str(PORT), met[0].uri())
        status, said = board.refused("wait", str(PORT), "ended", WAIT_SECONDS)
        check(status == 0, f"tarvik-sim wait gave {status}, {said!r}")
        for callee in met:
            callee.finished()
        window.expect_log(rf"\(Porta {PORT}\) - E1 Fim da Chamada$", times=attempt + 1)
        shown = shown_for(window, PORT)[before:]
        check(shown == ["E1 Ocupação", "E1 Não completada", "E1 Fim da Chamada"],
              f"the log shows {shown} for port {PORT}, expected the seizure, not completed, the end of the call")
        check(board.port_state(PORT)["line"] == "idle", f"port {PORT} is not free after the second redirect")
        traced = [line for line in board.sim("calls").splitlines() if line.startswith(f"SIP port {PORT} call out")]
        check(traced == [f"SIP port {PORT} call out ended ({TWICE})"], f"tarvik-sim calls shows {traced}")
        record = board.record_of(met[0].uri())
        check(record["status"] == "302" and record["motivo"] == TWICE,
              f"the call record says {record['status']} {record['motivo']!r}, expected 302 {TWICE!r}")
        if never_reached:
            check(not never_reached.invites(), f"the second redirect was followed: {never_reached.invites()}")


def main():
    pid, bin_dir, work_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sipp = []
    try:
        window = sip_calls.Window(pid)
        board = RedirectBoard(bin_dir, work_dir)
        sip_calls.start_board(window, board)
        one_redirect_followed(window, board, work_dir, sipp)
        second_redirect_ends_the_attempt(window, board, work_dir, sipp)
        sip_calls.check_log_clean(window)
    finally:
        for process in sipp:
            process.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
