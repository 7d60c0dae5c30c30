#!/usr/bin/python3
"""The registrar the SIP registration tests use, checked with real callers
alone: two headless baresip clients register at Kamailio with digest
authentication and one calls the other through it, over UDP with plain RTP
and over TLS with SRTP. Each must hear the other's tone.

    /usr/bin/python3 kamailio_harness_test.py
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from baresip_caller import Caller, make_tone, tone_share  # noqa: E402
from kamailio import Certificates, Kamailio  # noqa: E402

USERS = {"alice": "alice-pass-1", "bob": "bob-pass-2"}
TONES = {"alice": 1000, "bob": 440}


def registering_caller(name, folder, kamailio, transport):
    """A baresip that registers name at kamailio and answers by itself; over
    TLS it insists on SRTP and sends every request through the proxy."""
    tone = os.path.join(folder, f"tone{TONES[name]}.wav")
    make_tone(tone, TONES[name], 20)
    account = (f"<{kamailio.uri(name, transport)}>;auth_pass={USERS[name]};regint=60;answermode=auto;"
               "audio_codecs=PCMA,PCMU")
    if transport == "tls":
        account += f";mediaenc=srtp-mand;outbound=\"sip:127.0.0.1:{kamailio.tls_port};transport=tls\""
        return Caller(name, tone, account=account, modules=("srtp.so",),
                      settings=(f"sip_cafile {kamailio.certificates.ca}",))
    return Caller(name, tone, account=account)


class KamailioHarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kamailio-harness-")
        cls.certificates = Certificates(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_callers_register_and_call_each_other_through_the_proxy(self):
        for transport in ("udp", "tls"):
            with self.subTest(transport=transport):
                self.call_through(transport)

    def call_through(self, transport):
        kamailio = Kamailio(USERS, self.certificates).start()
        callers = [registering_caller(name, self.folder, kamailio, transport) for name in USERS]
        try:
            for caller in callers:
                caller.start().wait_registered()
            alice, bob = callers
            alice.dial(f"sip:bob@127.0.0.1:{kamailio.udp_port}" if transport == "udp" else "sip:bob@127.0.0.1")
            for caller in callers:
                caller.wait_event("CALL_ESTABLISHED")
            time.sleep(3)
            alice.hangup()
            alice.wait_event("CALL_CLOSED")
            bob.wait_event("CALL_CLOSED")
            self.assertGreater(tone_share(alice.recording(), TONES["bob"]), 0.9, "alice hears bob")
            self.assertGreater(tone_share(bob.recording(), TONES["alice"]), 0.9, "bob hears alice")
        finally:
            for caller in callers:
                caller.stop()
            kamailio.stop()


if __name__ == "__main__":
    unittest.main()
