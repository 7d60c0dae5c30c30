#!/usr/bin/python3
"""The lines' TLS listener audited by testssl.sh, as an operator would: for a
board with an RSA and one with an EC certificate, the protocols, the suites by
category and each one by protocol, forward secrecy, the server's order, the
server defaults and the known attacks. Nothing at MEDIUM or above may come
from the board, and TLS 1.2 offers only ECDHE suites with AEAD (no RSA key
exchange, no CBC), in the board's order, whatever the client prefers.

    /usr/bin/python3 tls_audit_test.py PATH/TO/sip_room_peer
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ports  # noqa: E402
from room_peer import RoomPeer  # noqa: E402
import outcome  # noqa: E402

PEER_BINARY = None
CHECKS = ("--protocols", "--std", "--fs", "--server-preference", "--server-defaults", "--vulnerable",
          "--cipher-per-proto")
# The findings that say these checks ran: without them a clean result means nothing.
EXPECTED_IDS = {"SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3", "cipherlist_NULL", "cipherlist_AVERAGE",
                "cipher_order", "heartbleed", "CCS", "ROBOT", "secure_renego",
                "secure_client_renego", "CRIME_TLS", "POODLE_SSL", "fallback_SCSV", "SWEET32", "FREAK", "DROWN",
                "LOGJAM", "BEAST", "LUCKY13", "RC4"}
# WARN is a check testssl could not make.
GRAVE = {"MEDIUM", "HIGH", "CRITICAL", "WARN", "FATAL"}
# Findings that belong to the test's own certificate, or to testssl's machine,
# not to the board: each by its id and what it must say, so that another
# problem under the same id still fails.
NOT_THE_BOARDS = {
    # Self-signed: no authority a client trusts issued it. An operator's
    # certificate comes from their CA; the board serves whatever chain it is given.
    "cert_chain_of_trust": "self signed",
    # A CRL or OCSP address is written into a certificate by whoever issues it.
    "cert_revocation": "Neither CRL nor OCSP URI provided",
    # Debian's openssl command has no GOST engine: a limit of the auditing side.
    "engine_problem": "No engine or GOST support",
}


def not_the_boards(finding):
    says = NOT_THE_BOARDS.get(finding["id"])
    return says is not None and says in finding["finding"]


# A TLS 1.2 line of --cipher-per-proto: hexcode, OpenSSL name, key exchange,
# encryption, bits, IANA name.
SUITE_LINE = re.compile(r"TLS 1\.2\s+x\w+\s+(?P<name>\S+)\s+(?P<kx>\S+)(?: \d+)?\s+(?P<encryption>\S+)\s+\d+\s+"
                        r"(?P<iana>TLS_\w+)")


def make_certificate(folder, name, key_options):
    """A self-signed certificate for 127.0.0.1 and its key in one PEM of mode
    0600, as sip.tls_certificate takes it. A year's validity keeps testssl's
    expiry warnings (under 60 days) out of the audit."""
    key = os.path.join(folder, f"{name}.key")
    certificate = os.path.join(folder, f"{name}.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", *key_options, "-nodes", "-keyout", key, "-out", certificate,
                    "-days", "365", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    identity = os.path.join(folder, f"{name}-identity.pem")
    descriptor = os.open(identity, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as out, open(certificate) as cert_text, open(key) as key_text:
        out.write(cert_text.read() + key_text.read())
    return identity


class TlsAuditTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sip-tls-audit-")
        self.board = None

    def tearDown(self):
        if self.board:
            self.board.stop()
        if outcome.failed(self):
            print(f"testssl's output and JSON are kept in {self.folder}", file=sys.stderr)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def audit(self, name, identity):
        """testssl's findings against a board serving identity: {id: [finding, ...]}."""
        port = test_ports.take()
        self.board = RoomPeer(PEER_BINARY, f"tls:127.0.0.1:{port}", options=("--tls-certificate", identity))
        report = os.path.join(self.folder, f"{name}.json")
        with open(os.path.join(self.folder, f"{name}.txt"), "w") as output:
            subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none",
                            "--connect-timeout", "10", "--openssl-timeout", "10", *CHECKS, "-oj", report,
                            f"127.0.0.1:{port}"],
                           stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
        self.board.stop()
        self.board = None
        with open(report) as text:
            findings = json.load(text)
        by_id = {}
        for finding in findings:
            by_id.setdefault(finding["id"], []).append(finding)
        return by_id

    def test_listener_passes_the_audit(self):
        cases = (("rsa", ("rsa:2048",), "RSA"), ("ec", ("ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"), "ECDSA"))
        for name, key_options, authentication in cases:
            with self.subTest(certificate=name):
                findings = self.audit(name, make_certificate(self.folder, name, key_options))
                self.assertEqual(EXPECTED_IDS - findings.keys(), set(), "testssl did not run these checks")

                grave = [f"{finding['severity']} {finding['id']}: {finding['finding']}"
                         for found in findings.values() for finding in found
                         if finding["severity"] in GRAVE and not not_the_boards(finding)]
                self.assertEqual(grave, [])

                offered = {protocol: findings[protocol][0]["finding"] for protocol in EXPECTED_IDS
                           if protocol.startswith(("SSL", "TLS"))}
                self.assertEqual(offered, {"SSLv2": "not offered", "SSLv3": "not offered", "TLS1": "not offered",
                                           "TLS1_1": "not offered", "TLS1_2": "offered",
                                           "TLS1_3": "offered with final"})
                self.assertEqual(findings["cipher_order"][0]["finding"], "server")

                suites = [SUITE_LINE.search(found[0]["finding"])
                          for suite, found in findings.items() if suite.startswith("cipher-tls1_2_")]
                self.assertTrue(suites and all(suites), f"unreadable TLS 1.2 suites: {suites}")
                for suite in suites:
                    self.assertEqual(suite["kx"], "ECDH", f"{suite['iana']} has no forward secrecy")
                    self.assertIn(suite["encryption"], ("AESGCM", "ChaCha20"), f"{suite['iana']} is not AEAD")
                    self.assertIn(f"_{authentication}_", suite["iana"])
                # A client with only one of the ciphers still gets TLS 1.2.
                self.assertEqual({suite["iana"].split("_WITH_")[1] for suite in suites},
                                 {"AES_128_GCM_SHA256", "AES_256_GCM_SHA384", "CHACHA20_POLY1305_SHA256"})


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
