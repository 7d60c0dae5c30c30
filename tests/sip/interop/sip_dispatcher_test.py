#!/usr/bin/python3
"""More than one console behind one number: the README's Kamailio
configuration ("More than one console"), run as written, dispatches SIPp's
calls (the provider) over two boards of SIP lines (sip_room_peer, the
consoles), each letting in what the README's console lets in.

- a number's calls all reach one console, and the numbers spread over both;
- a console that answers 486 for a busy line passes the call on;
- a console whose lines are all busy answers the probe 503, is marked down,
  and takes no new call until a line is free again;
- a console that stops is marked down and its numbers go to the other;
  with both stopped, the provider gets 503;
- a console that answers nothing passes the call on unanswered;
- a stranger's call is refused by Kamailio and reaches no console.

    /usr/bin/python3 sip_dispatcher_test.py PATH/TO/sip_room_peer
"""
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kamailio_dispatcher import (CONSOLE_HOST, PROVIDER_HOST, STRANGER_HOST, Console, Dispatcher,  # noqa: E402
                                 ProviderCall)
import outcome  # noqa: E402

PEER_BINARY = None
# Each console's lines; the numbers called are port numbers (sip_room_peer's
# ports answer to nothing else), so a console is full once these are busy.
PORTS = ("1", "2", "3", "4")
CALLS_PER_NUMBER = 3


class SipDispatcherTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sip-dispatcher-test-")
        self.calls = []
        self.consoles = [Console(PEER_BINARY, name, PORTS) for name in ("A", "B")]
        self.dispatcher = Dispatcher([console.address for console in self.consoles]).start()
        for console in self.consoles:
            self.dispatcher.wait_for_state(console.address, "A")
        self.callers = 0

    def tearDown(self):
        for call in self.calls:
            call.stop()
        for console in self.consoles:
            console.stop()
        self.dispatcher.stop()
        if not outcome.failed(self):
            shutil.rmtree(self.folder, ignore_errors=True)
            shutil.rmtree(self.dispatcher.folder, ignore_errors=True)
        else:
            print(f"kept: {self.folder}, {self.dispatcher.folder}")

    # ---- calls --------------------------------------------------------

    def call(self, number, to=None, host=PROVIDER_HOST):
        """A call for number from host, through the Kamailio or straight to
        console to; named so that the board's ring says whose it is."""
        self.callers += 1
        caller = f"caller{self.callers}"
        if to is None:
            call = ProviderCall(self.folder, caller, number, self.dispatcher.port, host=host)
        else:
            call = ProviderCall(self.folder, caller, number, to.sip_port, target_host=CONSOLE_HOST, host=host)
        self.calls.append(call)
        return call

    def landing(self, call, timeout=20):
        """(console, port) the call rang on; fails if it rang nowhere."""
        deadline = time.monotonic() + timeout
        while True:
            for console in self.consoles:
                port = console.ring_of(call.caller)
                if port:
                    return console, port
            if call.process.poll() is not None:
                status = call.final_status()
                self.fail(f"{call.caller}'s call rang on no console; it ended with {status}")
            if time.monotonic() > deadline:
                self.fail(f"{call.caller}'s call rang on no console within {timeout} s")
            time.sleep(0.05)

    def answered_on(self, number):
        """The console a call for number rang on; the call is then ended
        by the console, and SIPp must see it answered and ended."""
        call = self.call(number)
        console, port = self.landing(call)
        self.assertEqual(port, number, f"a call for {number} rang on port {port} of console {console.name}")
        console.command(f"release {port}")
        self.assertEqual(call.final_status(), 200, f"the call for {number} on console {console.name}")
        return console

    def hold(self, console, port):
        """A call straight to the console's port, kept up: the line is busy."""
        call = self.call(port, to=console)
        self.assertEqual(self.landing(call), (console, port), f"the call held on {console.name}'s port {port}")
        console.wait_up(call.caller)
        return call

    def home_of(self, number):
        """The console a number's calls reach while both are up."""
        return self.answered_on(number)

    def other(self, console):
        return next(each for each in self.consoles if each is not console)

    # ---- cases --------------------------------------------------------

    def test_a_number_stays_on_one_console_and_the_numbers_spread(self):
        homes = {}
        for number in PORTS:
            reached = {self.answered_on(number).name for _ in range(CALLS_PER_NUMBER)}
            self.assertEqual(len(reached), 1, f"the {CALLS_PER_NUMBER} calls for {number} reached consoles "
                                              f"{sorted(reached)}; a number's calls must all reach one")
            homes[number] = reached.pop()
        self.assertEqual(set(homes.values()), {"A", "B"},
                         f"the numbers {list(PORTS)} reached {homes}: the hash on the number called sent them all "
                         "to one console")

    def test_a_busy_line_passes_the_call_to_the_other_console(self):
        number = PORTS[0]
        home = self.home_of(number)
        self.hold(home, number)
        # The console still has free lines: it stays up, and refuses this one line.
        self.assertTrue(self.dispatcher.states()[home.address].startswith("A"))
        refused_before = home.refusals(486)
        console, _ = self.landing(self.call(number))
        self.assertIs(console, self.other(home), f"a call for {number}, busy on console {home.name}")
        self.assertEqual(home.refusals(486), refused_before + 1,
                         f"console {home.name} should have refused the call with 486 before it went on")

    def test_a_full_console_is_marked_down_and_takes_calls_again_once_free(self):
        number = PORTS[0]
        home = self.home_of(number)
        held = [self.hold(home, port) for port in PORTS]
        # Every line busy: its probes get 503, and it is passed over
        # before any INVITE is sent to it.
        self.dispatcher.wait_for_state(home.address, "I")
        refused_before = home.refusals(486)
        for _ in range(CALLS_PER_NUMBER):
            self.assertIs(self.answered_on(number), self.other(home),
                          f"a call for {number} while console {home.name} is full")
        self.assertEqual(home.refusals(486), refused_before,
                         f"console {home.name}, marked down, was still sent INVITEs")
        for port in PORTS:
            home.command(f"release {port}")
        for call in held:
            self.assertEqual(call.final_status(), 200)
        self.dispatcher.wait_for_state(home.address, "A")
        self.assertIs(self.answered_on(number), home, f"a call for {number} once console {home.name} is free")

    def test_a_stopped_console_is_marked_down_and_its_numbers_go_to_the_other(self):
        number = PORTS[0]
        home = self.home_of(number)
        home.stop()
        self.dispatcher.wait_for_state(home.address, "I")
        for _ in range(CALLS_PER_NUMBER):
            self.assertIs(self.answered_on(number), self.other(home),
                          f"a call for {number} once console {home.name} has stopped")
        # With none up, the provider hears so at once and may route elsewhere.
        self.other(home).stop()
        self.dispatcher.wait_for_state(self.other(home).address, "I")
        self.assertEqual(self.call(number).final_status(), 503, f"a call for {number} with both consoles stopped")

    def test_a_console_that_answers_nothing_passes_its_calls_on(self):
        number = PORTS[0]
        home = self.home_of(number)
        # Frozen, it is still up in the dispatcher's eyes when the INVITE
        # goes: the call must move on when the INVITE goes unanswered.
        os.kill(home.process.pid, signal.SIGSTOP)
        try:
            self.assertIs(self.answered_on(number), self.other(home),
                          f"a call for {number} while console {home.name} answers nothing")
            self.dispatcher.wait_for_state(home.address, "I")
        finally:
            os.kill(home.process.pid, signal.SIGCONT)

    def test_a_stranger_is_refused_by_kamailio_and_reaches_no_console(self):
        call = self.call(PORTS[0], host=STRANGER_HOST)
        self.assertEqual(call.final_status(), 403, "a call from outside the provider's network")
        for console in self.consoles:
            self.assertIsNone(console.ring_of(call.caller), f"the stranger's call rang on console {console.name}")
            self.assertEqual(console.refusals(403), 0, f"the stranger's call reached console {console.name}")


if __name__ == "__main__":
    PEER_BINARY = sys.argv.pop(1)
    unittest.main()
