#!/usr/bin/python3
"""A call out through a real registrar, Kamailio, that challenges it, checked
through the real console as the operator sees it.

    sip_dial_registrar.py CHALLENGE CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_dial_registrar_test.sh inside its X server and D-Bus session, once
for each CHALLENGE of CHALLENGES. Card 1 registers at Kamailio (a 401
answered), which also asks every new INVITE for a subscriber's credentials:
as a proxy (407) or as the callee's domain (401). Port 1 dials a number: the
INVITE goes to Kamailio, answers its challenge, and Kamailio routes it to the
baresip callee registered as that number, which answers. A baresip caller
rings port 2; in a room the callee and the caller hear each other. A capture
of Kamailio's port shows the challenge answered, in the header of its kind,
and the password nowhere.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import sip_calls  # noqa: E402
from baresip_caller import Caller, make_tone  # noqa: E402
from kamailio import Certificates, Kamailio  # noqa: E402
from loopback_capture import LoopbackCapture  # noqa: E402
from sip_calls import TONE_A, TONE_B, Timeline, check, step  # noqa: E402
from sip_dial_out import WAIT_SECONDS, DialBoard, both_hear_each_other, shown_for  # noqa: E402

TRUNK = "trunk"
TRUNK_PASSWORD = "Tr0nco-d1scagem-4"
NUMBER = "5550"
CALLEE_PASSWORD = "callee-pass-5"


class Challenge:
    """How Kamailio asks a new INVITE for credentials, and where the card's
    answer must be: the header that answers the other kind is not read."""

    def __init__(self, status, asks_in, answer_in, not_in):
        self.status = status
        self.asks_in = asks_in
        self.answer_in = answer_in
        self.not_in = not_in


# Kamailio's authorize_calls -> its challenge.
CHALLENGES = {
    "proxy": Challenge("407", "Proxy-Authenticate", "Proxy-Authorization", "Authorization"),
    "www": Challenge("401", "WWW-Authenticate", "Authorization", "Proxy-Authorization"),
}


class RegisteredBoard(sip_calls.Board):
    """The walk's board, card 1 registered at Kamailio as TRUNK."""

    wait_registered = DialBoard.wait_registered
    refused = DialBoard.refused

    def __init__(self, bin_dir, work_dir, kamailio):
        super().__init__(bin_dir, work_dir)
        self.kamailio = kamailio
        self.secrets_path = os.path.join(work_dir, "secrets")

    def write_config(self):
        super().write_config()
        with open(os.open(self.secrets_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as secrets:
            secrets.write(f"{TRUNK}@{Kamailio.Domain} = {TRUNK_PASSWORD}\n")
        with open(self.config_path, "a") as config:
            config.write("\n".join([
                f"card.1.register = {self.kamailio.uri(TRUNK)}",
                f"sip.secrets = {self.secrets_path}",
                "",
            ]))


def headers(message):
    """A SIP message's header lines, by lower-case name ("Authorization"
    is not found in "Proxy-Authorization")."""
    found = {}
    for line in message.split("\r\n\r\n", 1)[0].split("\r\n")[1:]:
        name, colon, value = line.partition(":")
        if colon:
            found.setdefault(name.strip().lower(), []).append(value.strip())
    return found


def number_through_kamailio(window, board, callee, capture, challenge):
    step(f"port 1 dials {NUMBER} through card 1's registrar, answering its {challenge.status}; the callee answers")
    board.sim("dial", "1", NUMBER)
    callee.wait_event("CALL_ESTABLISHED")
    status, said = board.refused("wait", "1", "answered", WAIT_SECONDS)
    traced = [line for line in board.sim("calls").splitlines() if line.startswith("SIP ")]
    check(status == 0, f"tarvik-sim wait gave {status}, {said!r}; the trace: {traced}; see {board.kamailio.log_path}")
    window.expect_log(r"\(Porta 1\) - Atendeu$")
    shown = shown_for(window, 1)
    check(shown[0] == "E1 Ocupação" and shown[-1] == "Atendeu" and "Ring" not in shown,
          f"the log shows {shown} for port 1, expected the seizure, no ring, then the answer")
    capture.stop()
    packets = capture.packets()
    to_kamailio = [p.payload.decode(errors="replace") for p in packets if p.destination_port == board.kamailio.udp_port]
    from_kamailio = [p.payload.decode(errors="replace") for p in packets if p.source_port == board.kamailio.udp_port]
    invites = [text for text in to_kamailio if text.startswith(f"INVITE sip:{NUMBER}@")]
    sent = [text.split("\r\n", 1)[0] for text in to_kamailio]
    check(len(invites) == 2 and "Proxy-Authorization" not in invites[0],
          f"the board sent Kamailio {len(invites)} INVITEs for {NUMBER}, expected one unchallenged and its answer; "
          f"it sent: {sent}")
    first, answer = headers(invites[0]), headers(invites[1])
    check("authorization" not in first and "proxy-authorization" not in first,
          f"the first INVITE carries credentials before anything was asked: {invites[0]}")
    check(f'Digest username="{TRUNK}"' in invites[1], f"the second INVITE does not answer as {TRUNK}: {invites[1]}")
    answered_in = answer.get(challenge.answer_in.lower(), [])
    check(len(answered_in) == 1 and answered_in[0].startswith(f'Digest username="{TRUNK}"'),
          f"the second INVITE's {challenge.answer_in} is {answered_in}, expected one answer as {TRUNK}: {invites[1]}")
    check(challenge.not_in.lower() not in answer,
          f"the second INVITE answers a {challenge.status} in {challenge.not_in} too: {invites[1]}")
    # The card's registration may be refreshed meanwhile: its 401s are not the INVITE's.
    challenges = [text for text in from_kamailio if text.startswith(f"SIP/2.0 {challenge.status}")
                  and headers(text).get("cseq", [""])[0].endswith("INVITE")]
    check(challenges, f"Kamailio sent no {challenge.status} to an INVITE: nothing was asked")
    check(all(challenge.asks_in.lower() in headers(text) for text in challenges),
          f"Kamailio's {challenge.status} carries no {challenge.asks_in}: {challenges}")
    check(not [p for p in packets if TRUNK_PASSWORD.encode() in p.payload], "the password went over the wire")


def walk(window, board, work_dir, callers, capture, challenge):
    sip_calls.start_board(window, board)
    board.wait_registered()
    tone_a, tone_b = (os.path.join(work_dir, f"tone{hertz}.wav") for hertz in (TONE_A, TONE_B))
    make_tone(tone_a, TONE_A, 60)
    make_tone(tone_b, TONE_B, 60)
    account = (f"<{board.kamailio.uri(NUMBER)}>;auth_pass={CALLEE_PASSWORD};regint=60;answermode=auto;"
               "audio_codecs=PCMA,PCMU")
    callee = sip_calls.start_caller(callers, Caller("callee", tone_b, account=account))
    callee.wait_registered()
    caller = sip_calls.start_caller(callers, Caller("a", tone_a))
    capture.start()
    number_through_kamailio(window, board, callee, capture, challenge)
    step("a baresip caller rings port 2; the console answers")
    caller.dial(board.uri(2))
    caller.wait_event("CALL_ESTABLISHED")
    window.expect_log(r"\(Porta 2\) - Atendeu$")
    both_hear_each_other(window, board, callee, caller, Timeline())
    sip_calls.check_log_clean(window)


def main():
    kind, pid, bin_dir, work_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    kamailio = Kamailio({TRUNK: TRUNK_PASSWORD, NUMBER: CALLEE_PASSWORD}, Certificates(work_dir),
                        authorize_calls=kind).start()
    # A capture file of each walk's own: LoopbackCapture waits until its file
    # holds more than a header, and the file of the walk before would end
    # that wait before this tcpdump captures anything.
    capture = LoopbackCapture(os.path.join(work_dir, f"kamailio-{kind}.pcap"), udp_ports=[kamailio.udp_port])
    callers = []
    try:
        walk(sip_calls.Window(pid), RegisteredBoard(bin_dir, work_dir, kamailio), work_dir, callers, capture,
             CHALLENGES[kind])
    finally:
        capture.stop()
        for caller in callers:
            caller.stop()
        kamailio.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
