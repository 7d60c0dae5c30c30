# Shared by the end-to-end tests: each test sources this file, calls
# e2e_setup "$@" and e2e_start_console, then drives the real program through
# its accessibility interface (drive ...) and the simulated board (sim ...).
#
# Every test gets its own X server, D-Bus session (with the accessibility bus
# it activates), board socket and temporary directory, all removed on exit.

set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The system interpreter: pyatspi and Xlib come from Debian packages.
E2E_PYTHON=/usr/bin/python3
E2E_TIMEOUT=${E2E_TIMEOUT:-30}
E2E_SCREEN_WIDTH=1280
E2E_SCREEN_HEIGHT=1024

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

step() {
    echo "--- $*"
}

# A mismatch that does not stop the test, so that one run reports them all.
E2E_PROBLEMS=()
problem() {
    echo "PROBLEM: $*" >&2
    E2E_PROBLEMS+=("$*")
}

e2e_finish() {
    ((${#E2E_PROBLEMS[@]} == 0)) || fail "${#E2E_PROBLEMS[@]} problem(s):$(printf '\n  %s' "${E2E_PROBLEMS[@]}")"
    echo "PASS"
}

# Re-runs the calling test inside a private D-Bus session, with a private
# runtime directory for the accessibility bus socket; then sets up the rest.
e2e_setup() {
    if [[ -z ${E2E_IN_SESSION:-} ]]; then
        [[ $# -ge 1 && -x $1/conferencia ]] ||
            fail "usage: $0 DIR, where DIR holds the built conferencia (got '${1:-}')"
        E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/conferencia-e2e.XXXXXX")
        trap 'rm -rf "$E2E_WORK"' EXIT
        mkdir -m 0700 "$E2E_WORK/runtime"
        local status=0
        E2E_IN_SESSION=1 E2E_WORK=$E2E_WORK XDG_RUNTIME_DIR=$E2E_WORK/runtime \
            dbus-run-session -- bash "$0" "$@" || status=$?
        exit "$status"
    fi
    E2E_BIN=$(cd "$1" && pwd)
    CONSOLE_PID=
    XVFB_PID=
    trap e2e_cleanup EXIT
    export TARVIK_SIM_SOCKET=$E2E_WORK/board.sock
    e2e_start_xvfb
    e2e_start_accessibility_bus
}

e2e_cleanup() {
    local status=$?
    if [[ -n $CONSOLE_PID ]] && kill -0 "$CONSOLE_PID" 2>/dev/null; then
        kill "$CONSOLE_PID" 2>/dev/null || true
        wait "$CONSOLE_PID" 2>/dev/null || true
    fi
    if [[ $status -ne 0 && -s $E2E_WORK/console.log ]]; then
        echo "--- output of conferencia:" >&2
        cat "$E2E_WORK/console.log" >&2
    fi
    if [[ -n $XVFB_PID ]]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    exit "$status"
}

# Xvfb picks a free display itself and writes its number to the given fd.
e2e_start_xvfb() {
    local display_file=$E2E_WORK/display
    : >"$display_file"
    Xvfb -displayfd 3 -screen 0 "${E2E_SCREEN_WIDTH}x${E2E_SCREEN_HEIGHT}x24" -nolisten tcp \
        3>"$display_file" >"$E2E_WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    local waited=0
    until [[ -s $display_file ]]; do
        kill -0 "$XVFB_PID" 2>/dev/null || fail "Xvfb did not start: $(cat "$E2E_WORK/xvfb.log")"
        ((waited++ < E2E_TIMEOUT * 10)) || fail "Xvfb gave no display number within ${E2E_TIMEOUT} s"
        sleep 0.1
    done
    export DISPLAY=:$(head -n1 "$display_file")
    unset WAYLAND_DISPLAY
    # The number can come before the display takes clients (a display left
    # behind by a killed server): the console would find nothing to connect to.
    until xdpyinfo >/dev/null 2>&1; do
        kill -0 "$XVFB_PID" 2>/dev/null || fail "Xvfb on $DISPLAY ended: $(cat "$E2E_WORK/xvfb.log")"
        ((waited++ < E2E_TIMEOUT * 10)) || fail "Xvfb on $DISPLAY took no client within ${E2E_TIMEOUT} s"
        sleep 0.1
    done
}

# Activated before the console starts, so that the console finds the bus
# at once and registers its window on it.
e2e_start_accessibility_bus() {
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
        fail "could not start the accessibility bus (is at-spi2-core installed?)"
    unset NO_AT_BRIDGE
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
}

# Starts the program in a fixed locale (24-hour log times) and waits for its
# window. Its log's files go to the test's own state folder.
e2e_start_console() {
    (cd "$E2E_WORK" && exec env LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb XDG_STATE_HOME="$E2E_WORK/state" \
        "$E2E_BIN/conferencia") \
        >"$E2E_WORK/console.log" 2>&1 &
    CONSOLE_PID=$!
    drive --timeout "$E2E_TIMEOUT" wait-window >/dev/null ||
        fail "the console's window did not appear within ${E2E_TIMEOUT} s"
}

drive() {
    "$E2E_PYTHON" "$E2E_DIR/atspi_driver.py" --pid "$CONSOLE_PID" "$@"
}

press() {
    drive press "push button" "$1"
}

# Waits for a log line matching the extended regular expression (Python syntax).
expect_log() {
    drive --timeout "$E2E_TIMEOUT" wait-line text "Log de Status" "$1" >/dev/null ||
        fail "no log line matches /$1/ within ${E2E_TIMEOUT} s"
}

sim() {
    [[ -x $E2E_BIN/tarvik-sim ]] || fail "$E2E_BIN/tarvik-sim is missing: build the tarvik-sim target"
    local status=0
    "$E2E_BIN/tarvik-sim" "$@" || status=$?
    ((status == 0)) || fail "'tarvik-sim $*' failed with exit status $status"
}

# Prints the board's rooms, one a line: "HANDLE members=P,P enabled=P,P".
sim_rooms() {
    local state
    state=$(sim state)
    "$E2E_PYTHON" -c '
import json, sys
for room in json.loads(sys.argv[1])["rooms"]:
    members = ",".join(str(port) for port in room["members"])
    enabled = ",".join(str(port) for port in room["enabled"])
    print(room["handle"], f"members={members}", f"enabled={enabled}")
' "$state"
}

# Checks that call number N (from 1) of a trace file matches the regular expression.
expect_call_at() {
    local number=$1 pattern=$2 file=$3 line
    line=$(sed -n "${number}p" "$file" 2>/dev/null || true)
    [[ $line =~ $pattern ]] || problem "call $number of $(basename "$file") is '$line', expected one matching /$pattern/"
}

# Checks that exactly N calls of a trace file match the regular expression.
expect_call_count() {
    local wanted=$1 pattern=$2 file=$3 found
    found=$(grep -c -E "$pattern" "$file" || true)
    ((found == wanted)) || problem "$found calls of $(basename "$file") match /$pattern/, expected $wanted"
}

# Checks that the first log line holding FIRST comes before the first one holding SECOND.
expect_log_order() {
    local log first_line second_line
    log=$(drive text text "Log de Status") || fail "cannot read the log"
    first_line=$(grep -n -F -m1 -- "$1" <<<"$log" | cut -d: -f1 || true)
    second_line=$(grep -n -F -m1 -- "$2" <<<"$log" | cut -d: -f1 || true)
    [[ -n $first_line && -n $second_line ]] && ((first_line < second_line)) ||
        problem "'$1' (line ${first_line:-none}) should come before '$2' (line ${second_line:-none}) in the log"
}

# Waits until the console has exited by itself; fails if it is still running.
expect_console_exit() {
    local waited=0
    while kill -0 "$CONSOLE_PID" 2>/dev/null; do
        ((waited++ < E2E_TIMEOUT * 10)) || fail "the console is still running ${E2E_TIMEOUT} s after $1"
        sleep 0.1
    done
    local status=0
    wait "$CONSOLE_PID" || status=$?
    CONSOLE_PID=
    [[ $status -eq 0 ]] || fail "the console exited with status $status after $1"
}
