// Where an INVITE may ring, decided before anything is sent or any line is
// touched. The request-URI's user names ports: a registered card's, those
// answering to a number, or one port by its number; the idle ones among them
// are tried, lowest first. Or the INVITE is refused before the board hears
// of it: 480 while the driver stops, 400 without Contact, 404 when it names
// no port, 486 when every port it names is busy, 422 for a Session-Expires
// under the minimum. Plain data in and out: the request and the ports as
// they stand.
#pragma once

#include "CallState.h"
#include "LibreHeaders.h"
#include "Refusal.h"
#include "SipHeaders.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace TarvikSip {

// A port's SIP line. The views here and below are of what PortHunt and the
// registrations hold, and last while an INVITE is decided.
struct HuntLine
{
    CallState state = CallState::Idle;
    std::string_view number; // what the port answers to, or empty
};

// A registered card: calls to its contact user hunt among its ports.
struct HuntCard
{
    std::string_view contactUser;
    std::span<const int> ports;
};

struct HuntPorts
{
    std::vector<std::optional<HuntLine>> lines; // by port, 0 unused: none where the port is no SIP line
    std::vector<HuntCard> cards;
    bool stopped = false; // the driver is stopping
};

struct HuntTargets
{
    Refusal refusal; // set: the INVITE rings nowhere
    std::string extraHeaders; // of the refusal's answer
    std::vector<int> idlePorts; // otherwise: where it may ring, lowest first
    std::optional<SessionInterval> interval; // the caller's Session-Expires, long enough
};

HuntTargets huntTargets(const struct sip_msg *msg, const HuntPorts &ports);

// The SIP lines a request-URI user names, lowest first: a registered card's
// ports, those answering to it as a number, or else the port of that number.
// Empty when it names none.
std::vector<int> portsCalled(std::string_view user, const HuntPorts &ports);
// A SIP line without a call.
bool isIdle(const HuntPorts &ports, int port);

} // namespace TarvikSip
