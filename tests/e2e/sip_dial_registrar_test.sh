#!/bin/bash
# A call out through Kamailio as the card's registrar, answering its challenge
# (a proxy's 407, then a domain's 401), to a baresip callee registered there
# that answers and hears a caller of port 2. The walk itself is in
# sip_dial_registrar.py, run inside this test's X server and D-Bus session,
# once for each challenge, each with a console of its own.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"

for challenge in proxy www; do
    step "calls out challenged as $challenge"
    e2e_start_console
    TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_dial_registrar.py" "$challenge" "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
        fail "the walk through the registrar challenging as $challenge failed"
    kill "$CONSOLE_PID"
    wait "$CONSOLE_PID" || true
    CONSOLE_PID=
done
e2e_finish
