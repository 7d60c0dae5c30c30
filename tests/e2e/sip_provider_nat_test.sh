#!/bin/bash
# A card of SIP lines behind a NAT that reaches its provider by domain name:
# NAPTR and SRV, keep-alives that hold the router's mappings, failover
# between the provider's servers, a public port that changes, and a static
# forward. The network is provider_network.py's: this script starts it, then
# runs again inside its LAN namespace, where the console, its X server and
# D-Bus session run. The walk is in sip_provider_nat.py.
source "$(dirname "$0")/lib.sh"
if [[ -z ${PROVIDER_NETWORK:-} ]]; then
    [[ $(id -u) -eq 0 ]] ||
        fail "this test builds network namespaces, a NAT router and a provider: run it as root, as CI does"
    ip netns list >/dev/null 2>&1 || fail "ip netns is unavailable here: $(ip netns list 2>&1)"
    [[ $# -ge 1 && -x $1/conferencia ]] ||
        fail "usage: $0 DIR, where DIR holds the built conferencia (got '${1:-}')"
    status=0
    "$E2E_PYTHON" "$E2E_DIR/provider_network.py" run -- bash "$E2E_DIR/$(basename "$0")" "$@" || status=$?
    ((status == 0)) || fail "the provider network test failed (status $status)"
    exit 0
fi
e2e_setup "$@"
e2e_start_console

# The provider's and the callers' folders go into the test's own, removed with it.
TMPDIR=$E2E_WORK "$E2E_PYTHON" "$E2E_DIR/sip_provider_nat.py" "$CONSOLE_PID" "$E2E_BIN" "$E2E_WORK" ||
    fail "the provider walk failed"
e2e_finish
