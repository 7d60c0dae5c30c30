#!/bin/bash
# The console calls out through the real console: a SIP port dials a baresip
# callee that answers and joins a room with an incoming baresip caller; SIPp
# callees refuse (486, 404) or send early media before answering. The walk
# itself is in sip_dial_out.py, run inside this test's X server and D-Bus
# session.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_dial_out.py" "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the dialling walk failed"
e2e_finish
