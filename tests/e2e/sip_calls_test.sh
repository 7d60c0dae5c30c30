#!/bin/bash
# Real calls through the real console: headless baresip and linphonec callers
# ring the SIP lines of a board whose only card is of SIP lines, and the
# operator puts them in a room. The walk itself is in sip_calls.py, run inside
# this test's X server and D-Bus session.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

# The callers' folders go into the test's own, removed with it.
TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_calls.py" "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the SIP walk failed"
e2e_finish
