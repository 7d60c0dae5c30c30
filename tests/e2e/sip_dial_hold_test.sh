#!/bin/bash
# A call out that a SIPp callee holds and resumes, with session timers we
# refresh. The walk itself is in sip_dial_hold.py, run inside this test's X
# server and D-Bus session.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_dial_hold.py" "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the walk of a call out held, resumed and refreshed failed"
e2e_finish
