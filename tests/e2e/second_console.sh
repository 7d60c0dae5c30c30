# Sourced after lib.sh by a walk of two consoles: e2e_start_second_console
# starts console B beside the one e2e_start_console started, in the same X
# server and D-Bus session, with a folder ($B_WORK), a board socket
# ($B_SOCKET) and a state folder (its status log's lock) of its own, so that
# it takes none of console A's. Its process id is $B_PID; it is ended, and its
# output shown on a failure, when the test exits.

B_PID=

e2e_stop_second_console() {
    local status=$?
    # Nothing here may stop the exit before console A and Xvfb are ended.
    set +e
    if [[ -n $B_PID ]] && kill -0 "$B_PID" 2>/dev/null; then
        kill "$B_PID" 2>/dev/null || true
        wait "$B_PID" 2>/dev/null || true
    fi
    if [[ $status -ne 0 && -s $B_WORK/console.log ]]; then
        echo "--- output of console B:" >&2
        cat "$B_WORK/console.log" >&2
    fi
    # e2e_cleanup ends console A and Xvfb, and exits with the test's status.
    (exit "$status")
    e2e_cleanup
}

e2e_start_second_console() {
    B_WORK=$E2E_WORK/b
    B_SOCKET=$B_WORK/board.sock
    mkdir -m 0700 "$B_WORK"
    trap e2e_stop_second_console EXIT
    (cd "$B_WORK" && exec env LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb XDG_STATE_HOME="$B_WORK/state" \
        TARVIK_SIM_SOCKET="$B_SOCKET" "$E2E_BIN/conferencia") >"$B_WORK/console.log" 2>&1 &
    B_PID=$!
    "$E2E_PYTHON" "$E2E_DIR/atspi_driver.py" --pid "$B_PID" --timeout "$E2E_TIMEOUT" wait-window >/dev/null ||
        fail "console B's window did not appear within ${E2E_TIMEOUT} s"
    kill -0 "$CONSOLE_PID" 2>/dev/null || fail "console A ended when console B started"
}
