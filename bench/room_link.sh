#!/bin/bash
# What a link between two consoles adds to a room's delay: two real consoles
# under Xvfb, as tests/e2e/sip_room_link_test.sh runs them, and
# bench/room_link.py's talker and listeners. Run by hand:
#
#     bench/room_link.sh BIN_DIR [--bursts N]
#
# BIN_DIR holds conferencia and tarvik-sim (a build folder).
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../tests/e2e/lib.sh"
source "$HERE/../tests/e2e/second_console.sh"
e2e_setup "$@"
e2e_start_console
e2e_start_second_console

TMPDIR=$E2E_WORK "$E2E_PYTHON" "$HERE/room_link.py" "$CONSOLE_PID" "$B_PID" "$B_SOCKET" "$E2E_BIN" "$E2E_WORK" \
    "${@:2}" || fail "the room link bench failed"
