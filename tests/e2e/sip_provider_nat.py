#!/usr/bin/python3
"""A card of SIP lines behind a NAT that registers at its provider by domain
name, checked through the real console as the operator sees it.

    sip_provider_nat.py CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_provider_nat_test.sh inside the LAN namespace of the network that
provider_network.py built, where the console, its X server and D-Bus session
run. The provider's DNS and servers (Kamailio) run in the provider namespace,
and so do the callers, headless baresip, which dial the trunk through the
server it registered at.

Three runs of the driver; every row is checked, and the walk reports each
row that fails:
- behind the NAT: cards over UDP, TCP and TLS register by NAPTR and SRV; the
  servers see them at the router's address, as the state does; two calls
  come 2 minutes after the registration (the router forgets an idle mapping
  in 30 s), ring, are answered, and hear each other in a room; one ends from
  the caller's side, the other from the console's. The UDP card keeps the
  default keep-alive interval. A fourth card's domain puts first a server
  that answers 503, then one that answers nothing: the card registers at the
  third, and a call through it rings.
- failover, on UDP: the router's public port changes, and the card registers
  again before the next call; the server in use stops: the card moves to the
  next one without the alarm, and a call through it rings; every server
  stopped raises the alarm, one back clears it.
- a static forward: sip.public_address, no keep-alives; a call reaches the
  card through the router's forward alone.
The board listens on its LAN address; a last row shows 0.0.0.0 refused.
"""
import contextlib
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
from baresip_caller import make_tone, tone_share  # noqa: E402
from provider_network import (CALLER_ADDRESS, DOMAIN, LAN_ADDRESS, MAPPING_SECONDS, PROVIDER_NETWORK,  # noqa: E402
                              PUBLIC_ADDRESS, SERVER_ADDRESSES, NamespacedCaller, Provider, ProviderNetwork, Zone,
                              host_name)
from sip_calls import check, step  # noqa: E402
from sip_registration import START_FAILED, Console as RegistrationConsole  # noqa: E402

LINES = 2  # per card
RTP_PORTS = "30000-30031"  # the LAN is the test's own: fixed ports are free
OTHER_DOMAIN = "provider-b.test"
# card -> (user, domain, transport written in the URI). The fourth names its
# transport: a domain without one might lead to TLS, and the board checks its
# TLS connections against one name alone.
CARDS = {1: ("trunk", DOMAIN, None), 2: ("trunk-tcp", DOMAIN, "tcp"), 3: ("trunk-tls", DOMAIN, "tls"),
         4: ("trunk-b", OTHER_DOMAIN, "udp")}
NAT_CARDS = [1, 2, 3, 4]  # the first run's, in this order
PASSWORDS = {1: "Tr0nco-s3creto-9", 2: "Tcp-s3nha-41", 3: "Tls-s3nha-73", 4: "Outra-s3nha-28"}
TONES = {"alice": 1000, "bob": 440}
# provider.test: sbc1, then sbc2, over each transport. provider-b.test: sbc4
# (in maintenance: 503), sbc5 (silenced), then sbc3.
ZONE = Zone.of_servers(["sbc1", "sbc2"]) + Zone.of_servers(["sbc4", "sbc5", "sbc3"], domain=OTHER_DOMAIN,
                                                             transports=("udp",))
CALL_AFTER = 120  # seconds from the registration to the call: four times the mapping's life
# Long enough for one keep-alive interval, its unanswered wait, and the
# registration that follows; the alarm may wait for a retry too.
MOVE_WAIT = 60
ALARM_WAIT = 120
START_WAIT = 30
HOLD = 3.0
ALARM_ON = r"Placa {card} ->Perda de sinal ON$"
ALARM_OFF = r"Placa {card} ->Perda de sinal OFF$"
NEW_PORTS = (41000, 41999)


def uri_of(card):
    user, domain, transport = CARDS[card]
    return f"sip:{user}@{domain}" + (f";transport={transport}" if transport else "")


def transport_of(card):
    return CARDS[card][2] or "udp"


def first_port(card, cards):
    """The card's first line among the board's: cards are numbered in the
    order they are configured."""
    return 1 + LINES * cards.index(card)


def reach(contact):
    """host:port where a server sends calls for a contact (ProviderServer.contacts)."""
    found = re.match(r"sips?:(?:[^@]*@)?([^;>]+)", contact["received"] or contact["address"])
    return found.group(1) if found else ""


class Board:
    """The console's board: its configuration, password file and tarvik-sim."""

    def __init__(self, bin_dir, work_dir, certificates):
        self.certificates = certificates
        self.config_path = os.path.join(work_dir, "tarvik.conf")
        self.secrets_path = os.path.join(work_dir, "sip-secrets")
        self.sim_path = os.path.join(bin_dir, "tarvik-sim")
        self.cards = []

    def write_config(self, cards, listen=LAN_ADDRESS, extra=()):
        self.cards = list(cards)
        descriptor = os.open(self.secrets_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as secrets:
            secrets.write("".join(f"{CARDS[card][0]}@{CARDS[card][1]} = {PASSWORDS[card]}\n" for card in cards))
        transports = {transport_of(card) for card in cards}
        addresses = [f"udp:{listen}:5060", f"tcp:{listen}:5060"]
        lines = [
            f"cards = {len(cards)}",
            f"ports_per_card = {LINES}",
            *[f"card.{number}.type = sip" for number in range(1, len(cards) + 1)],
            *[f"card.{number}.register = {uri_of(card)}" for number, card in enumerate(cards, 1)],
            "pickup_delay_ms = 10",
            f"sip.rtp_ports = {RTP_PORTS}",
            f"sip.allow = {PROVIDER_NETWORK}",
            "sip.codecs = PCMA, PCMU",
            f"sip.secrets = {self.secrets_path}",
            *extra,
        ]
        if "tls" in transports:
            addresses.append(f"tls:{listen}:5061")
            lines += [f"sip.tls_certificate = {self.certificates.board_pem}", f"sip.tls_ca = {self.certificates.ca}"]
        lines.append(f"sip.listen = {', '.join(addresses)}")
        with open(self.config_path, "w") as config:
            config.write("\n".join(lines + [""]))

    def number_of(self, card):
        """card.N as the board counts it."""
        return self.cards.index(card) + 1

    def sim(self, *args):
        return subprocess.run([self.sim_path, *args], check=True, capture_output=True, text=True).stdout

    def trace(self):
        return self.sim("calls")

    def registration(self, card):
        registrations = json.loads(self.sim("state")).get("sip", {}).get("registrations", [])
        found = [entry for entry in registrations if entry.get("card") == self.number_of(card)]
        return found[0] if found else None

    def wait_registration(self, card, condition, what, timeout):
        """Card's registration entry once condition(entry) holds."""
        deadline = time.monotonic() + timeout
        while True:
            entry = self.registration(card)
            if entry and condition(entry):
                return entry
            check(time.monotonic() < deadline, f"card {self.number_of(card)} is not {what} within {timeout} s: "
                  f"{entry}\n--- the trace ---\n{self.trace()}")
            time.sleep(0.5)

    def wait_registered(self, card, timeout=MOVE_WAIT):
        return self.wait_registration(card, lambda entry: entry.get("registered") and entry.get("server"),
                                      "registered", timeout)


class Console(RegistrationConsole):
    """The window, with waits for registrations that move."""

    def start_driver(self, board, cards, **options):
        """Started, or an AssertionError with the reason the console shows."""
        board.write_config(cards, **options)
        board.sim("calls", "clear")
        started = rf"Canais disponiveis: {LINES * len(cards)}$"
        counts = self.count_log(started), self.count_log(START_FAILED)
        self.type_text("Caminho do arquivo de configuração", board.config_path)
        self.press("Inicializa Tarvik")
        deadline = time.monotonic() + START_WAIT
        while (self.count_log(started), self.count_log(START_FAILED)) == counts:
            check(time.monotonic() < deadline, f"the driver neither started nor failed within {START_WAIT} s")
            time.sleep(0.2)
        refused = self.log_lines("Erro de inicialização")
        check(self.count_log(START_FAILED) == counts[1], f"the driver did not start: {refused[-1:]}")

    def stop_driver(self):
        self.press("Finaliza Tarvik")
        self.expect_next_log(r"Placa Finalizada$", self.count_log(r"Placa Finalizada$"))

    def room_of(self, ports):
        """A new room of the ports, all enabled; its handle. The ports are
        those "Porta:" shows next: it steps on at each insertion."""
        self.press("Cria Recurso (sala) de Conferência")
        created = r"Criou sala com handle [0-9]+$"
        handle = self.expect_next_log(created, self.count_log(created)).rsplit(" ", 1)[1]
        for port in ports:
            self.press("Inserir >>")
            self.expect_log(rf"Adicionou porta {port} no recurso {handle}$")
        for port in ports:
            self.select_port(port)
            self.press("Habilita Porta")
            enabled = rf"Porta {port} Habilitada$"
            self.expect_next_log(enabled, self.count_log(enabled))
        return handle

    def delete_room(self, handle):
        self.press("Exclui Recurso (sala) de Conferência")
        self.expect_log(rf"Excluiu sala com handle {handle}$")

    def alarms(self, card, state):
        return self.count_log((ALARM_ON if state == "ON" else ALARM_OFF).format(card=card))


class Rows:
    """Each row's failure is reported, and the walk goes on to the next."""

    def __init__(self, callers):
        self.callers = callers
        self.failed = []

    @contextlib.contextmanager
    def row(self, name):
        step(name)
        began = time.monotonic()
        try:
            yield
            print(f"    ok ({time.monotonic() - began:.0f} s): {name}", flush=True)
        except AssertionError as error:
            self.failed.append(name)
            print(f"ROW FAILED ({time.monotonic() - began:.0f} s): {name}\n{error}", flush=True)
            for caller in self.callers:
                settle(caller)

    def finish(self):
        check(not self.failed, f"{len(self.failed)} row(s) failed:" + "".join(f"\n  {row}" for row in self.failed))


def settle(caller):
    """A caller left by a failed row: its call ended, its events gone."""
    caller.hangup()
    with contextlib.suppress(AssertionError):
        caller.wait_event("CALL_CLOSED", timeout=3)
    caller.events.clear()


def server_entry_matches(entry, server, transport):
    shown = entry.get("server") or {}
    port = 5061 if transport == "tls" else 5060
    return (shown.get("name") == host_name(server.name) and shown.get("address") == server.address
            and str(shown.get("port")) == str(port) and str(shown.get("transport", "")).lower() == transport)


def registered_at(provider, board, card, server_name, transport):
    """The card is registered at that server, which sends its calls to the
    router's provider side, where the board's state says it is seen."""
    user = CARDS[card][0]
    server = provider.servers[server_name]
    entry = board.wait_registration(card, lambda entry: entry.get("registered") and
                                    server_entry_matches(entry, server, transport),
                                    f"registered at {server_name} over {transport}", MOVE_WAIT)
    contacts = server.contacts(user)
    check(contacts, f"{server_name} has no registration of {user}, which the state shows there: {entry}")
    seen = reach(contacts[-1])
    check(seen.startswith(f"{PUBLIC_ADDRESS}:"), f"{server_name} sends {user}'s calls to {seen} ({contacts}), "
          f"not to the router's {PUBLIC_ADDRESS}")
    check(entry.get("publicAddress") == seen, f"card {board.number_of(card)} shows publicAddress "
          f"{entry.get('publicAddress')!r}; {server_name} sees it at {seen}")
    return entry, seen


def lands_on(window, caller, uri, port):
    """A call from the caller rings port port and the console answers."""
    rings, answers = (window.count_log(rf"\(Porta {port}\) - {what}$") for what in ("Ring", "Atendeu"))
    caller.dial(uri)
    caller.wait_event("CALL_ESTABLISHED", timeout=15)
    window.expect_next_log(rf"\(Porta {port}\) - Ring$", rings)
    window.expect_next_log(rf"\(Porta {port}\) - Atendeu$", answers)


def caller_hangs_up(window, caller, port):
    ended = rf"\(Porta {port}\) - E1 Fim da Chamada$"
    seen = window.count_log(ended)
    caller.hangup()
    window.expect_next_log(ended, seen)
    caller.wait_event("CALL_CLOSED")


def call_through(provider, card):
    """What a caller dials: the card's user at the server it registered at."""
    user = CARDS[card][0]
    server = provider.server_of(user)
    check(server is not None, f"no server has {user} registered")
    return f"sip:{user}@{server.address}"


def room_call(window, provider, card, port, first, second):
    """Both callers reach the card's two lines and hear each other in a
    room: first's call ends from its side, second's from the console's, by
    deleting the room."""
    uri = call_through(provider, card)
    lands_on(window, first, uri, port)
    lands_on(window, second, uri, port + 1)
    handle = window.room_of((port, port + 1))
    time.sleep(2 * HOLD)
    caller_hangs_up(window, first, port)
    window.delete_room(handle)
    second.wait_event("CALL_CLOSED")
    shares = {f"{first.name} hears {second.name}": tone_share(first.recording(), TONES[second.name]),
              f"{second.name} hears {first.name}": tone_share(second.recording(), TONES[first.name])}
    check(all(share > 0.9 for share in shares.values()), f"shares of the other's tone through the NAT: {shares}")


def failover_line(board, card, failed, then, transport="udp"):
    def server(name):
        port = 5061 if transport == "tls" else 5060
        return rf"{re.escape(host_name(name))} {re.escape(SERVER_ADDRESSES[name])}:{port} {transport}"
    return re.compile(rf"^SIP card {board.number_of(card)} server {server(failed)} failed \((.+)\), "
                      rf"trying {server(then)}$", re.IGNORECASE | re.MULTILINE)


# ---- behind the NAT -------------------------------------------------------

def behind_the_nat(window, board, provider, rows, alice, bob):
    for card in (1, 2, 3):
        transport = transport_of(card)
        with rows.row(f"card {card} ({uri_of(card)}) registers at sbc1 over {transport.upper()} through the NAT"):
            registered_at(provider, board, card, "sbc1", transport)
    # The calls come later than this after the registrations, which came before.
    start = time.monotonic()
    with rows.row("a domain whose first server answers 503 and whose second answers nothing: the third, "
                  "and a call through it"):
        registered_at(provider, board, 4, "sbc3", "udp")
        trace = board.trace()
        for failed, then in (("sbc4", "sbc5"), ("sbc5", "sbc3")):
            line = failover_line(board, 4, failed, then).search(trace)
            check(line, f"the trace shows no move from {failed} to {then}:\n{trace}")
            print(f"    {line.group(0)}", flush=True)
        # Another flow than the first card's: its mapping stays idle.
        port = first_port(4, NAT_CARDS)
        lands_on(window, alice, call_through(provider, 4), port)
        caller_hangs_up(window, alice, port)
    step(f"the calls come {CALL_AFTER} s after the registration; the router forgets an idle mapping "
         f"in {MAPPING_SECONDS} s")
    time.sleep(max(start + CALL_AFTER - time.monotonic(), 0))
    for card, (first, second) in ((1, (alice, bob)), (2, (bob, alice)), (3, (alice, bob))):
        with rows.row(f"over {transport_of(card).upper()}, two calls {CALL_AFTER} s on ring, are answered and "
                      f"hear each other; the caller's BYE, then the console's"):
            room_call(window, provider, card, first_port(card, NAT_CARDS), first, second)
    with rows.row("the keep-alives held the mappings: no loss of signal on cards 1 to 3"):
        raised = {card: window.alarms(card, "ON") for card in (1, 2, 3)}
        check(not any(raised.values()), f"loss of signal raised: {raised}\n{board.trace()}")


# ---- failover -------------------------------------------------------------

def public_port_changes(window, board, network, provider, rows, alice):
    with rows.row("the router's public port changes: the card registers again and the next call arrives"):
        _, before = registered_at(provider, board, 1, "sbc1", "udp")
        registrations = board.trace().count("SIP card 1 registered as")
        network.map_sip_to(f"{NEW_PORTS[0]}-{NEW_PORTS[1]}")
        network.flush_mappings()
        moved = lambda entry: (entry.get("publicAddress", "").startswith(f"{PUBLIC_ADDRESS}:")  # noqa: E731
                               and NEW_PORTS[0] <= int(entry["publicAddress"].rsplit(":", 1)[1]) <= NEW_PORTS[1])
        board.wait_registration(1, moved, f"seen at a port in {NEW_PORTS}", MOVE_WAIT)
        _, after = registered_at(provider, board, 1, "sbc1", "udp")
        check(after != before, f"sbc1 still sends calls to {before}")
        lands_on(window, alice, call_through(provider, 1), 1)
        caller_hangs_up(window, alice, 1)
        check(board.trace().count("SIP card 1 registered as") > registrations,
              f"the call arrived, but the trace shows no new registration:\n{board.trace()}")


def server_in_use_stops(window, board, provider, rows, alice):
    with rows.row("the server in use stops: the card moves to the next one, no alarm, and a call rings"):
        alarms = window.alarms(1, "ON")
        provider.servers["sbc1"].stop()
        registered_at(provider, board, 1, "sbc2", "udp")
        line = failover_line(board, 1, "sbc1", "sbc2").search(board.trace())
        check(line, f"the trace shows no move from sbc1 to sbc2:\n{board.trace()}")
        print(f"    {line.group(0)}", flush=True)
        lands_on(window, alice, call_through(provider, 1), 1)
        caller_hangs_up(window, alice, 1)
        check(window.alarms(1, "ON") == alarms, "loss of signal was raised while the card moved to sbc2")


def every_server_stops(window, board, provider, rows):
    with rows.row("every server stopped: the alarm rises; one back: it clears"):
        raised, cleared = window.alarms(1, "ON"), window.alarms(1, "OFF")
        for name in ("sbc1", "sbc2"):
            provider.servers[name].stop()
        window.expect_next_log(ALARM_ON.format(card=1), raised, timeout=ALARM_WAIT)
        entry = board.wait_registration(1, lambda entry: not entry.get("registered"), "unregistered", MOVE_WAIT)
        check(entry.get("server") == {}, f"with every server stopped the state still shows one: {entry}")
        provider.servers["sbc1"].start()
        window.expect_next_log(ALARM_OFF.format(card=1), cleared, timeout=ALARM_WAIT)
        registered_at(provider, board, 1, "sbc1", "udp")


def failover(window, board, network, provider, rows, alice):
    try:
        public_port_changes(window, board, network, provider, rows, alice)
        server_in_use_stops(window, board, provider, rows, alice)
        every_server_stops(window, board, provider, rows)
    finally:
        network.map_sip_to(None)


# ---- a static forward -----------------------------------------------------

def static_forward(window, board, network, provider, rows, alice):
    with rows.row("sip.public_address with a static forward: the card gives that address, and a call reaches "
                  "it through the forward alone"):
        entry = board.wait_registered(1)
        server = provider.server_of(CARDS[1][0])
        check(server is provider.servers["sbc1"], f"card 1 registered at {server and server.name}, not sbc1: {entry}")
        contacts = server.contacts(CARDS[1][0])
        given = reach({"address": contacts[-1]["address"], "received": ""}) if contacts else ""
        check(given == f"{PUBLIC_ADDRESS}:5060", f"the card's Contact at sbc1 is {contacts}, "
              f"not the forwarded {PUBLIC_ADDRESS}:5060")
        network.flush_mappings()
        lands_on(window, alice, call_through(provider, 1), 1)
        caller_hangs_up(window, alice, 1)


def wildcard_refused(window, board, rows):
    with rows.row("sip.listen on 0.0.0.0: the driver refuses it and names what to write instead"):
        try:
            window.start_driver(board, [1], listen="0.0.0.0")
        except AssertionError as refused:
            check("é um curinga" in str(refused), f"the driver failed for another reason: {refused}")
        else:
            window.stop_driver()
            check(False, "the driver started on sip.listen = 0.0.0.0, which libre cannot bind")


def driven(window, board, rows, title, cards, walk, **options):
    """One run of the driver, over the rows walk() checks. A driver that
    does not start fails as a row of its own, and its rows are not walked."""
    started = f"{title}: the driver starts with cards {cards}"
    with rows.row(started):
        window.start_driver(board, cards, **options)
    if started in rows.failed:
        return
    try:
        walk()
    finally:
        window.stop_driver()


def caller(network, callers, name, work_dir):
    tone = os.path.join(work_dir, f"tone{TONES[name]}.wav")
    make_tone(tone, TONES[name], 30)
    started = NamespacedCaller(network, "provider", name, tone, CALLER_ADDRESS)
    callers.append(started)
    return started.start()


def main():
    pid, bin_dir, work_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    network = ProviderNetwork.attached()
    users = {f"{user}@{domain}": PASSWORDS[card] for card, (user, domain, _) in CARDS.items()}
    provider = Provider(network, work_dir, users)
    board = Board(bin_dir, work_dir, provider.certificates)
    callers = []
    try:
        provider.dns.serve(ZONE)
        for name, server in provider.servers.items():
            if name != "sbc5":
                server.start(maintenance=(name == "sbc4"))
        network.silence(SERVER_ADDRESSES["sbc5"])
        alice = caller(network, callers, "alice", work_dir)
        bob = caller(network, callers, "bob", work_dir)
        window = Console(pid)
        rows = Rows(callers)
        driven(window, board, rows, "behind the NAT", NAT_CARDS,
               lambda: behind_the_nat(window, board, provider, rows, alice, bob))
        driven(window, board, rows, "failover", [1], lambda: failover(window, board, network, provider, rows, alice))
        if not provider.servers["sbc1"].running:
            provider.servers["sbc1"].start()
        network.forward_statically(True, RTP_PORTS)
        network.flush_mappings()
        try:
            driven(window, board, rows, "a static forward", [1],
                   lambda: static_forward(window, board, network, provider, rows, alice),
                   extra=(f"sip.public_address = {PUBLIC_ADDRESS}", "sip.keepalive = 0"))
        finally:
            network.forward_statically(False)
        wildcard_refused(window, board, rows)
        print(f"--- what the board asked the provider's DNS: {sorted(set(provider.dns.queries()))}", flush=True)
        rows.finish()
    finally:
        for started in callers:
            started.stop()
        provider.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
