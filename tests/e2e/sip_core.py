#!/usr/bin/python3
"""No password and no private key in a core of the running console.

    sip_core.py CONSOLE_PID BIN_DIR WORK_DIR

Run by sip_core_test.sh inside its X server and D-Bus session, with the
console's window up and TARVIK_SIM_SOCKET set, as root (gcore attaches to the
console). The card registers at Kamailio over UDP with digest, so its
password has been read and used; the lines listen on TLS with an RSA key of
the test's own, and a TLS handshake has made the key sign. Then gcore dumps
the console, and the core is searched for the password, the key's PEM text
and its DER, and the key's private numbers in either byte order, as OpenSSL
holds them. The registrar's URI and the key's public modulus, which the
console keeps in ordinary memory (the modulus as OpenSSL keeps the private
numbers), must be found: the search itself works.
"""
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip", "interop"))
import test_ports  # noqa: E402
from kamailio import Certificates, Kamailio  # noqa: E402
from sip_calls import Window, check, step  # noqa: E402

LINES = 2
TRUNK = "trunk"
# Random, so that only the console's own memory can hold it.
PASSWORD = "nucleo-" + os.urandom(12).hex()
REGISTRATION_WAIT = 30
# Pieces of the key's DER searched for: short enough that a piece left in a
# freed block is still found, long enough never to match by chance.
DER_PIECE = 16
GCORE_TIMEOUT = 120


def write_private(path, text):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as private:
        private.write(text)


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


class Identity:
    """An RSA key and a certificate for 127.0.0.1, made here, in one guarded PEM."""

    def __init__(self, work_dir):
        self.key_path = os.path.join(work_dir, "core-key.pem")
        certificate_path = os.path.join(work_dir, "core-certificate.pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key_path, "-out", certificate_path,
                "-days", "1", "-subj", "/CN=127.0.0.1")
        with open(self.key_path) as key, open(certificate_path) as certificate:
            self.key_pem = key.read()
            self.certificate_pem = certificate.read()
        self.pem_path = os.path.join(work_dir, "core-identity.pem")
        write_private(self.pem_path, self.certificate_pem + self.key_pem)
        self.key_der = openssl("pkey", "-in", self.key_path, "-outform", "DER")
        self.public_der = openssl("pkey", "-in", self.key_path, "-pubout", "-outform", "DER")

    def private_der_pieces(self):
        """Pieces of the key's DER, but those that only hold its public part
        (the modulus leads it), which the certificate shows to anyone."""
        pieces = [(offset, self.key_der[offset:offset + DER_PIECE])
                  for offset in range(0, len(self.key_der) - DER_PIECE + 1, DER_PIECE)]
        return [(offset, piece) for offset, piece in pieces if piece not in self.public_der]

    def pem_lines(self):
        """The key's base64 lines."""
        return [line for line in self.key_pem.splitlines() if line and not line.startswith("-----")]

    def numbers(self):
        """The RSA key's numbers, big-endian: the public modulus, then the
        private ones (d, p, q, dp, dq, qinv)."""
        text = openssl("pkey", "-in", self.key_path, "-noout", "-text").decode()
        numbers = {}
        for name in ("modulus", "privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"):
            block = re.search(rf"^{name}:\s*\n((?:\s+[0-9a-f:]+\n)+)", text, re.MULTILINE)
            check(block, f"openssl shows no {name} for the key:\n{text}")
            numbers[name] = bytes.fromhex(re.sub(r"[\s:]", "", block.group(1))).lstrip(b"\0")
        return numbers


class Board:
    def __init__(self, bin_dir, work_dir, kamailio, identity):
        self.kamailio = kamailio
        self.sip_port = test_ports.take()
        self.tls_port = test_ports.take()
        self.rtp_first = test_ports.take(2 * LINES, even=True)
        self.registrar = kamailio.uri(TRUNK)
        self.secrets_path = os.path.join(work_dir, "core-secrets")
        self.config_path = os.path.join(work_dir, "core.conf")
        self.sim_path = os.path.join(bin_dir, "tarvik-sim")
        write_private(self.secrets_path, f"{TRUNK}@127.0.0.1 = {PASSWORD}\n")
        with open(self.config_path, "w") as config:
            config.write("\n".join([
                "cards = 1",
                f"ports_per_card = {LINES}",
                "card.1.type = sip",
                f"card.1.register = {self.registrar}",
                f"sip.listen = udp:127.0.0.1:{self.sip_port}, tls:127.0.0.1:{self.tls_port}",
                f"sip.rtp_ports = {self.rtp_first}-{self.rtp_first + 2 * LINES - 1}",
                "sip.allow = 127.0.0.1/32",
                f"sip.secrets = {self.secrets_path}",
                f"sip.tls_certificate = {identity.pem_path}",
                "",
            ]))

    def registration(self):
        state = json.loads(subprocess.run([self.sim_path, "state"], check=True, capture_output=True,
                                          text=True).stdout)
        found = [entry for entry in state.get("sip", {}).get("registrations", []) if entry.get("card") == 1]
        return found[0] if found else None

    def wait_registered(self):
        deadline = time.monotonic() + REGISTRATION_WAIT
        while True:
            entry = self.registration()
            if entry and entry.get("registered"):
                return entry
            check(time.monotonic() < deadline, f"card 1 is not registered within {REGISTRATION_WAIT} s: {entry}")
            time.sleep(0.3)


def registered(window, board):
    step("the card registers at Kamailio with its password (digest) and listens on TLS with the test's key")
    window.type_text("Caminho do arquivo de configuração", board.config_path)
    window.press("Inicializa Tarvik")
    window.expect_log(rf"Canais disponiveis: {LINES}$")
    # Kamailio takes a REGISTER only with a digest answer to its challenge.
    board.wait_registered()


def handshake(board):
    step("a TLS handshake with the lines: the key signs")
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", board.tls_port), timeout=10) as raw:
        with context.wrap_socket(raw) as connection:
            check(connection.version() in ("TLSv1.2", "TLSv1.3"), f"TLS version {connection.version()}")


def core_of(pid, work_dir):
    step("gcore dumps the running console")
    prefix = os.path.join(work_dir, "core")
    done = subprocess.run(["gcore", "-o", prefix, str(pid)], capture_output=True, text=True, timeout=GCORE_TIMEOUT)
    path = f"{prefix}.{pid}"
    check(done.returncode == 0 and os.path.exists(path), f"gcore failed ({done.returncode}):\n{done.stderr}")
    try:
        with open(path, "rb") as core:
            return core.read()
    finally:
        os.remove(path)


def middles(number):
    """32 bytes from the middle of a number, as written and as a BIGNUM holds
    it on this machine (little-endian words, least significant first)."""
    middle = number[len(number) // 2 - 16:len(number) // 2 + 16]
    return {"big-endian": middle, "little-endian": middle[::-1]}


def searched(core, board, identity):
    numbers = identity.numbers()
    step("the core holds what the console keeps in ordinary memory: the search works")
    controls = {"the registrar's URI": board.registrar.encode(),
                "the public modulus as a BIGNUM": middles(numbers.pop("modulus"))["little-endian"]}
    for name, needle in controls.items():
        check(needle in core, f"{name} is not in the core of {len(core)} bytes: the search is broken")

    step("the core holds no password, no PEM line of the key, no piece of its DER, no private number")
    found = []
    if PASSWORD.encode() in core:
        found.append("the password")
    found += [f"PEM line {line[:12]}..." for line in identity.pem_lines() if line.encode() in core]
    found += [f"DER bytes {offset}-{offset + DER_PIECE}" for offset, piece in identity.private_der_pieces()
              if piece in core]
    for name, number in numbers.items():
        found += [f"{name} ({order})" for order, needle in middles(number).items() if needle in core]
    check(not found, f"the core holds secrets: {', '.join(found)}")


def main():
    pid, bin_dir, work_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    check(os.geteuid() == 0, "gcore needs root to attach to the console")
    identity = Identity(work_dir)
    kamailio = Kamailio({TRUNK: PASSWORD}, Certificates(work_dir), min_expires=5, max_expires=30).start()
    try:
        window = Window(pid)
        board = Board(bin_dir, work_dir, kamailio, identity)
        registered(window, board)
        handshake(board)
        core = core_of(pid, work_dir)
        searched(core, board, identity)
    finally:
        kamailio.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
