// Where a SIP line's call stands.
#pragma once

namespace TarvikSip {

enum class CallState {
    Idle,
    Ringing,
    Answered, // 200 OK sent, ACK awaited; audio flows
    Up,
};

// "livre", "chamando", "atendendo", "em chamada".
const char *callStateText(CallState state);

} // namespace TarvikSip
