#!/usr/bin/python3
"""A card of SIP lines that registers at a real registrar, Kamailio, checked
through the real console as the operator sees it.

    sip_registration.py udp|tls CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_registration_test.sh and sip_registration_tls_test.sh inside their
X server and D-Bus session, with the console's window up and
TARVIK_SIM_SOCKET set. The card has two lines and registers as "trunk";
headless baresip callers register at the same Kamailio and dial "trunk".

udp: the password file's modes and owner; a wrong password raises the loss
of signal alarm and the right one clears it; calls hunt for the first idle
line and find every line busy with 486; Kamailio going away raises the alarm,
its return clears it. The password shows nowhere.

tls: a registrar whose certificate names another host is refused; over TLS
with SRTP two callers join a room and hear each other, while a capture on
loopback shows no SIP text on the TLS ports and no audio in the RTP.
"""
import json
import os
import pwd
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import test_ports  # noqa: E402
from baresip_caller import Caller, make_tone, share_of, tone_share  # noqa: E402
from kamailio import Certificates, Kamailio  # noqa: E402
from loopback_capture import LoopbackCapture, rtp_as_alaw  # noqa: E402
from sip_calls import TIME_STAMP, Window, check, step  # noqa: E402

LINES = 2
TRUNK = "trunk"
TRUNK_PASSWORD = "Tr0nco-s3creto-9"
WRONG_PASSWORD = "Senha-errada-17"
CALLERS = {"alice": "alice-pass-1", "bob": "bob-pass-2", "carol": "carol-pass-3"}
TONES = {"alice": 1000, "bob": 440, "carol": 2000}
# Kamailio keeps a registration this long at most, so the card renews it
# often and a registrar that went away is noticed soon.
EXPIRES = 10
# How long a lapse or a renewal may take to show in the log: one
# registration interval and a retry after it.
REGISTRATION_WAIT = 4 * EXPIRES
HOLD = 3.0
ALARM_ON = r"Placa 1 ->Perda de sinal ON$"
ALARM_OFF = r"Placa 1 ->Perda de sinal OFF$"
START_FAILED = r"Erro de inicialização . cód: "


class Board:
    """The board's configuration, its password file and its tarvik-sim client."""

    def __init__(self, bin_dir, work_dir, kamailio, certificates):
        self.work_dir = work_dir
        self.kamailio = kamailio
        self.certificates = certificates
        self.sip_port = test_ports.take()
        self.tls_port = test_ports.take()
        self.rtp_first = test_ports.take(2 * LINES, even=True)
        self.config_path = os.path.join(work_dir, "tarvik.conf")
        self.secrets_path = os.path.join(work_dir, "sip-secrets")
        self.sim_path = os.path.join(bin_dir, "tarvik-sim")

    def rtp_ports(self):
        """The even ports of the lines' RTP pairs."""
        return [self.rtp_first + 2 * line for line in range(LINES)]

    def write_secrets(self, password, mode=0o600):
        with open(self.secrets_path, "w") as secrets:
            secrets.write(f"# The card's account at the test's registrar\n{TRUNK}@127.0.0.1 = {password}\n")
        os.chmod(self.secrets_path, mode)

    def write_config(self, transport, through_proxy=False):
        # Through the proxy, the registrar's own address is one where nobody
        # listens: only the proxy can have taken the registration.
        registrar = f"sip:{TRUNK}@127.0.0.1:{test_ports.take()}" if through_proxy else self.kamailio.uri(TRUNK, transport)
        lines = [
            "cards = 1",
            f"ports_per_card = {LINES}",
            "card.1.type = sip",
            f"card.1.register = {registrar}",
            "pickup_delay_ms = 10",
            f"sip.rtp_ports = {self.rtp_first}-{self.rtp_first + 2 * LINES - 1}",
            "sip.allow = 127.0.0.1/32",
            "sip.codecs = PCMA, PCMU",
            f"sip.secrets = {self.secrets_path}",
        ]
        if transport == "tls":
            lines += [
                f"sip.listen = udp:127.0.0.1:{self.sip_port}, tls:127.0.0.1:{self.tls_port}",
                f"sip.tls_certificate = {self.certificates.board_pem}",
                f"sip.tls_ca = {self.certificates.ca}",
                "sip.media_encryption = sdes-required",
            ]
        else:
            lines.append(f"sip.listen = udp:127.0.0.1:{self.sip_port}")
        if through_proxy:
            lines.append(f"sip.outbound_proxy = {self.kamailio.uri('', transport).replace('sip:@', 'sip:')}")
        with open(self.config_path, "w") as config:
            config.write("\n".join(lines + [""]))

    def sim(self, *args):
        return subprocess.run([self.sim_path, *args], check=True, capture_output=True, text=True).stdout

    def state(self):
        return json.loads(self.sim("state"))

    def registration(self):
        """Card 1's entry in the board's registrations, once it has tried."""
        registrations = self.state().get("sip", {}).get("registrations", [])
        found = [entry for entry in registrations if entry.get("card") == 1]
        check(len(found) <= 1, f"tarvik-sim state lists the registrations {registrations}, expected one of card 1")
        return found[0] if found else None

    def wait_registered(self, registered, timeout=REGISTRATION_WAIT):
        deadline = time.monotonic() + timeout
        while True:
            entry = self.registration()
            # Not registered before the first answer, too: a failure counts
            # once an attempt has failed.
            if entry and entry.get("registered") == registered and (registered or entry.get("failures", 0) > 0):
                return entry
            check(time.monotonic() < deadline, f"card 1 is not {'registered' if registered else 'unregistered'} "
                  f"within {timeout} s: {entry}; the trace:\n{self.sim('calls')}")
            time.sleep(0.5)


class Console(Window):
    """The window, with waits long enough for a registration to lapse."""

    def start_driver(self, board, transport, through_proxy=False):
        step(f"start the driver on a card that registers over {transport.upper()}"
             + (" through an outbound proxy" if through_proxy else ""))
        board.write_config(transport, through_proxy)
        self.type_text("Caminho do arquivo de configuração", board.config_path)
        self.press("Inicializa Tarvik")
        self.expect_log(rf"Canais disponiveis: {LINES}$")

    def stop_driver(self, times):
        self.press("Finaliza Tarvik")
        self.expect_log(r"Placa Finalizada$", times)

    def count_log(self, pattern):
        """How many log lines match the pattern after their time stamp."""
        return len([line for line in self.log().splitlines() if re.search(TIME_STAMP + pattern, line)])

    def expect_next_log(self, pattern, seen, timeout=REGISTRATION_WAIT):
        """A log line matching the pattern after the seen ones, waiting up
        to timeout seconds."""
        times = seen + 1
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.expect_log(pattern, times)
            except AssertionError:
                if time.monotonic() > deadline:
                    raise


def registering_caller(callers, name, work_dir, kamailio, transport):
    """A baresip registered as name at kamailio; over TLS it insists on SRTP
    and sends every request through Kamailio."""
    tone = os.path.join(work_dir, f"tone{TONES[name]}.wav")
    if not os.path.exists(tone):
        make_tone(tone, TONES[name], 30)
    account = (f"<{kamailio.uri(name, transport)}>;auth_pass={CALLERS[name]};regint=60;answermode=manual;"
               "audio_codecs=PCMA,PCMU")
    options = {}
    if transport == "tls":
        account += f";mediaenc=srtp-mand;outbound=\"sip:127.0.0.1:{kamailio.tls_port};transport=tls\""
        options = {"modules": ("srtp.so",), "settings": (f"sip_cafile {kamailio.certificates.ca}",)}
    caller = Caller(name, tone, account=account, **options)
    callers.append(caller)
    caller.start().wait_registered()
    return caller


def trunk_uri(kamailio, transport):
    """What a caller dials to reach the card: its registered user."""
    return f"sip:{TRUNK}@127.0.0.1" + ("" if transport == "tls" else f":{kamailio.udp_port}")


def lands_on(window, board, caller, port, transport):
    step(f"{caller.name} dials {TRUNK} over {transport.upper()}; the call lands on port {port}")
    caller.dial(trunk_uri(board.kamailio, transport))
    caller.wait_event("CALL_ESTABLISHED")
    window.expect_log(rf"\(Porta {port}\) - Ring$")
    window.expect_log(rf"\(Porta {port}\) - Atendeu$")


def hangs_up(window, caller, port):
    caller.hangup()
    window.expect_log(rf"\(Porta {port}\) - E1 Fim da Chamada$")
    caller.wait_event("CALL_CLOSED")


# ---- udp -------------------------------------------------------------------

# Password files the board must refuse: how the file is set, and what the
# reason must tell the operator to do.
REFUSED_SECRETS = [  # (what, mode, owner, remedy)
    ("readable by its group", 0o640, None, "chmod 600"),
    ("readable by anyone", 0o604, None, "chmod 600"),
    ("writable by its group", 0o660, None, "chmod 600"),
    ("owned by another user", 0o600, "nobody", "chown"),
]


def secrets_refused(window, board):
    step("password files others may read or own are refused, with the file and the remedy")
    refused = 0
    for what, mode, owner, remedy in REFUSED_SECRETS:
        if owner and os.geteuid() != 0:
            print(f"    (not checked: a file {what} needs root to make)", flush=True)
            continue
        board.write_secrets(TRUNK_PASSWORD, mode)
        if owner:
            entry = pwd.getpwnam(owner)
            os.chown(board.secrets_path, entry.pw_uid, entry.pw_gid)
        board.write_config("udp")
        window.type_text("Caminho do arquivo de configuração", board.config_path)
        window.press("Inicializa Tarvik")
        refused += 1
        line = window.expect_log(START_FAILED, refused)
        check(board.secrets_path in line and remedy in line,
              f"a password file {what} (mode {mode:04o}) is refused with {line!r}; expected the file and {remedy!r}")
        os.chown(board.secrets_path, os.geteuid(), os.getegid())
    check(not window.log_lines("Inicialização da Tarvik OK"), "the driver started with a password file it must refuse")


def wrong_password_then_right(window, board):
    step("a wrong password raises the loss of signal alarm")
    board.write_secrets(WRONG_PASSWORD)
    window.start_driver(board, "udp")
    entry = board.wait_registered(False)
    window.expect_next_log(ALARM_ON, 0)
    check(entry.get("reason"), f"card 1's failed registration gives no reason: {entry}")
    window.stop_driver(1)

    step("the right password and a restart clear it")
    board.write_secrets(TRUNK_PASSWORD)
    window.start_driver(board, "udp")
    board.wait_registered(True)
    window.expect_next_log(ALARM_OFF, 0)


def calls_hunt(window, board, callers, work_dir):
    """Two calls fill both lines, a third is refused as busy. The first call's
    RTP is captured: plain G.711 here, where the tone can be heard."""
    kamailio = board.kamailio
    alice, bob, carol = (registering_caller(callers, name, work_dir, kamailio, "udp") for name in CALLERS)
    capture = LoopbackCapture(os.path.join(work_dir, "plain.pcap"), udp_ports=board.rtp_ports()).start()
    lands_on(window, board, alice, 1, "udp")
    time.sleep(HOLD)
    capture.stop()
    lands_on(window, board, bob, 2, "udp")
    step(f"{carol.name} finds both lines busy")
    carol.dial(trunk_uri(kamailio, "udp"))
    closed = carol.wait_event("CALL_CLOSED")
    check("486" in closed.get("param", ""), f"{carol.name} calling with every line busy got {closed}, expected 486")
    lines = {line["port"]: line for line in board.state()["sip"]["lines"]}
    check(all(lines[port].get("encryption") == "" for port in (1, 2)),
          f"plain calls show an encryption: {lines}")
    hangs_up(window, alice, 1)
    hangs_up(window, bob, 2)

    step("the plain call's RTP from alice carries her tone, as any listener would hear it")
    sent = [packet for packet in capture.packets() if packet.destination_port == board.rtp_ports()[0]]
    heard = rtp_as_alaw(sent)
    check(share_of(heard, 8000, TONES["alice"]) > 0.9,
          f"the capture of plain RTP does not carry alice's tone ({len(sent)} packets): the capture is blind")


def registrar_lapses(window, board):
    step("Kamailio goes away for longer than a registration lasts: the alarm comes on")
    alarms_on, alarms_off = window.count_log(ALARM_ON), window.count_log(ALARM_OFF)
    board.kamailio.stop()
    window.expect_next_log(ALARM_ON, alarms_on)
    board.wait_registered(False)
    step("Kamailio comes back: the alarm clears")
    board.kamailio.start()
    window.expect_next_log(ALARM_OFF, alarms_off)
    board.wait_registered(True)


def through_an_outbound_proxy(window, board):
    window.stop_driver(2)
    window.start_driver(board, "udp", through_proxy=True)
    entry = board.wait_registered(True)
    check("127.0.0.1" in entry.get("registrar", ""), f"card 1 registered somewhere unexpected: {entry}")


def password_shown_nowhere(window, board, work_dir):
    step("neither password shows in the log, the board's state and trace, or the console's output")
    with open(os.path.join(work_dir, "console.log"), errors="replace") as output:
        console_output = output.read()
    places = {
        "the log": window.log(),
        "tarvik-sim state": board.sim("state"),
        "tarvik-sim calls": board.sim("calls"),
        "the console's output": console_output,
    }
    for password in (TRUNK_PASSWORD, WRONG_PASSWORD):
        shown = [place for place, text in places.items() if password in text]
        check(not shown, f"the password {password!r} shows in {shown}")


def walk_udp(window, board, callers, work_dir):
    secrets_refused(window, board)
    wrong_password_then_right(window, board)
    calls_hunt(window, board, callers, work_dir)
    registrar_lapses(window, board)
    through_an_outbound_proxy(window, board)
    password_shown_nowhere(window, board, work_dir)


# ---- tls -------------------------------------------------------------------

def wrong_registrar_name(window, board, work_dir, certificates):
    step("a registrar whose certificate names another host: the alarm, and nothing sent in clear")
    refused = None
    impostor = Kamailio({TRUNK: TRUNK_PASSWORD}, certificates, identity=certificates.wrong_name,
                        min_expires=EXPIRES // 2, max_expires=EXPIRES).start()
    capture = LoopbackCapture(os.path.join(work_dir, "impostor.pcap"),
                              tcp_ports=[impostor.tls_port], udp_ports=[impostor.udp_port]).start()
    try:
        board.kamailio, registrar = impostor, board.kamailio
        window.start_driver(board, "tls")
        refused = board.wait_registered(False)
        window.expect_next_log(ALARM_ON, 0)
        capture.stop()
        window.stop_driver(1)
    finally:
        board.kamailio = registrar
        capture.stop()
        impostor.stop()
    packets = capture.packets()
    check(any(packet.touches(impostor.tls_port) for packet in packets),
          f"the board never tried the impostor's TLS port {impostor.tls_port}: the refusal was not the certificate's "
          f"({refused}); captured: {[(p.protocol, p.source_port, p.destination_port, len(p.payload)) for p in packets]}")
    clear = [packet for packet in packets if b"REGISTER" in packet.payload or b"trunk" in packet.payload]
    check(not clear, f"the board sent {len(clear)} packets with SIP text to a registrar it could not trust")


def encrypted_room(window, board, callers, work_dir):
    kamailio = board.kamailio
    window.start_driver(board, "tls")
    board.wait_registered(True)
    alice, bob = (registering_caller(callers, name, work_dir, kamailio, "tls") for name in ("alice", "bob"))
    capture = LoopbackCapture(os.path.join(work_dir, "tls.pcap"), tcp_ports=[kamailio.tls_port, board.tls_port],
                              udp_ports=board.rtp_ports()).start()
    try:
        lands_on(window, board, alice, 1, "tls")
        lands_on(window, board, bob, 2, "tls")
        lines = {line["port"]: line for line in board.state()["sip"]["lines"]}
        check(all(lines[port].get("encryption") for port in (1, 2)), f"the calls over TLS show no encryption: {lines}")

        step("a room of both lines, both enabled")
        window.room_of_both()
        time.sleep(2 * HOLD)
        hangs_up(window, alice, 1)
        hangs_up(window, bob, 2)
    finally:
        capture.stop()

    step("each heard the other's tone")
    # Before the room each heard silence, which weighs nothing in the shares.
    shares = {"alice hears bob": tone_share(alice.recording(), TONES["bob"]),
              "bob hears alice": tone_share(bob.recording(), TONES["alice"])}
    check(all(share > 0.9 for share in shares.values()), f"shares of the other's tone: {shares}")
    return capture


def nothing_in_clear(board, capture):
    step("the capture: no SIP text on the TLS ports, no audible tone in the RTP")
    packets = capture.packets()
    tls_ports = (board.kamailio.tls_port, board.tls_port)
    signalling = [packet for packet in packets if packet.protocol == "tcp" and any(map(packet.touches, tls_ports))]
    check(signalling, "the capture holds no TLS traffic: the calls did not go over TLS")
    in_clear = [packet for packet in signalling if b"INVITE" in packet.payload or b"SIP/2.0" in packet.payload]
    check(not in_clear, f"{len(in_clear)} packets on the TLS ports carry SIP text")
    for port in board.rtp_ports():
        for direction, flow in (("to", [p for p in packets if p.destination_port == port]),
                                ("from", [p for p in packets if p.source_port == port])):
            check(len(flow) > 50, f"only {len(flow)} RTP packets {direction} the board's port {port}")
            heard = rtp_as_alaw(flow)
            shares = {hertz: share_of(heard, 8000, hertz) for hertz in (TONES["alice"], TONES["bob"])}
            check(all(share < 0.05 for share in shares.values()),
                  f"RTP {direction} the board's port {port} decodes as G.711 to the tones: {shares}")


def walk_tls(window, board, callers, work_dir, certificates):
    wrong_registrar_name(window, board, work_dir, certificates)
    capture = encrypted_room(window, board, callers, work_dir)
    nothing_in_clear(board, capture)


def main():
    walk, pid, bin_dir, work_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    certificates = Certificates(work_dir)
    kamailio = Kamailio({TRUNK: TRUNK_PASSWORD, **CALLERS}, certificates, min_expires=EXPIRES // 2,
                        max_expires=EXPIRES).start()
    board = Board(bin_dir, work_dir, kamailio, certificates)
    board.write_secrets(TRUNK_PASSWORD)
    callers = []
    try:
        window = Console(pid)
        if walk == "tls":
            walk_tls(window, board, callers, work_dir, certificates)
        else:
            walk_udp(window, board, callers, work_dir)
    finally:
        for caller in callers:
            caller.stop()
        kamailio.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
