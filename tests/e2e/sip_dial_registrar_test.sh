#!/bin/bash
# A call out through Kamailio as the card's registrar, answering its 407, to a
# baresip callee registered there that answers and hears a caller of port 2.
# The walk itself is in sip_dial_registrar.py, run inside this test's X server and
# D-Bus session.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_dial_registrar.py" "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the walk through the registrar failed"
e2e_finish
