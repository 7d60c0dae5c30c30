// One SIP call as the call records (sip.cdr) keep it: which way it went, who
// called which number, through which server, when it came, was answered and
// ended, with what media, and how it ended; or an INVITE's refusal. Filled on
// the SIP thread from the INVITE and the line, the caller's text already made safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace TarvikSip {

// How a call ended, and on whose part.
enum class CallEnd {
    Refused, // it never rang: the INVITE was refused
    Caller, // BYE, or CANCEL while ringing
    Console, // the console hung up, or stopped the driver
    Failure, // the lines ended it: no ACK, a dead transport, a session not refreshed...
};

// Which way the call went: the lines answered it, or placed it.
enum class CallDirection {
    Incoming,
    Outgoing,
};

struct CallRecord
{
    using Time = std::chrono::system_clock::time_point;

    Time started; // the INVITE arrived
    std::optional<Time> answered; // our 200 OK went out
    Time ended;
    int port = 0; // 0: the call reached no line
    std::string number; // the port's channel number
    std::string callerUri; // From's
    std::string callerName; // From's display name, unquoted
    std::string called; // To's user, or the Request-URI's
    // The server of a card's registration the INVITE came from, as
    // "NAME ADDRESS:PORT TRANSPORT"; empty for a direct call.
    std::string server;
    // The media as the call ended, once answered: the codec's name as SDP
    // gives it ("opus", "G722", "PCMA", "PCMU"), and the SRTP suite, empty
    // in the clear.
    std::string codec;
    std::string srtpSuite;
    uint16_t status = 0; // our final answer to the INVITE; 0 when we gave none
    std::string reason; // in Portuguese
    CallEnd end = CallEnd::Refused;
    // The call's audio, for a call that rang.
    uint64_t framesReceived = 0;
    uint64_t framesLost = 0;
    uint64_t framesDiscarded = 0;
    // Incoming unless the lines placed the call: a refused INVITE came in too.
    CallDirection direction = CallDirection::Incoming;
};

} // namespace TarvikSip
