#!/bin/bash
# One room across two real consoles: console A's SIP port dials console B's
# number, and each console puts its end of that call in its own room with a
# baresip caller. The two consoles run at once on this machine, each with its
# own board socket, log folder, configuration file and SIP ports, in one X
# server and D-Bus session. The walk itself is in sip_room_link.py.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/second_console.sh"
e2e_setup "$@"
e2e_start_console
e2e_start_second_console

TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_room_link.py" "$CONSOLE_PID" "$B_PID" "$B_SOCKET" "$E2E_BIN" \
    "$E2E_WORK" || fail "the room link walk failed"
e2e_finish
