#!/bin/bash
# Calls out that SIPp callees redirect with 302: one redirect is followed to
# the callee that answers, a second ends the attempt as not completed. The
# walk itself is in sip_dial_redirect.py, run inside this test's X server and
# D-Bus session.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
e2e_start_console

TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_dial_redirect.py" "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the redirect walk failed"
e2e_finish
