#!/bin/bash
# A core of the running console, taken with gcore while its SIP card is
# registered with a password and listens on TLS with a private key, holds
# neither. The walk is in sip_core.py, run inside this test's X server and
# D-Bus session.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

# Kamailio's folder and the core go into the test's own, removed with it.
TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_core.py" "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the core walk failed"
e2e_finish
