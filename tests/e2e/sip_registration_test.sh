#!/bin/bash
# A card of SIP lines that registers at Kamailio over UDP: its password
# file, hunting for an idle line, and the loss of signal alarm as the
# registration fails, lapses and comes back. The walk is in
# sip_registration.py, run inside this test's X server and D-Bus session.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

# Kamailio's and the callers' folders go into the test's own, removed with it.
TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_registration.py" udp "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the udp registration walk failed"
e2e_finish
