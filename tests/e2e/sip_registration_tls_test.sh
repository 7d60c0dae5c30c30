#!/bin/bash
# A card of SIP lines that registers at Kamailio over TLS and carries SRTP:
# a registrar with the wrong name is refused, and a room of two encrypted
# calls leaves nothing to hear on loopback. The walk is in
# sip_registration.py, run inside this test's X server and D-Bus session.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

# Kamailio's and the callers' folders go into the test's own, removed with it.
TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_registration.py" tls "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the tls registration walk failed"
e2e_finish
