// Whether a message's SDP travels only over TLS. An SRTP key is as private as
// the clearest hop it crosses: each hop's Via says how it was sent, and the
// transport it reached us on says how the last one was. Our own requests in
// a dialog go where libre's route for it says.
#pragma once

#include "SipSettings.h"

#include <string>

struct pl;
struct sip_msg;

namespace TarvikSip {

// The hop of msg nearest us that was not TLS, for a reason ("UDP de
// HOST:PORT", made safe to show); empty when every hop was TLS.
std::string firstClearHop(const struct sip_msg *msg);

// Whether libre sends a dialog's requests over TLS to target, the
// name-address of its Record-Route or Contact: its transport parameter says
// tls, or it names none and TLS is the only transport the lines listen on.
bool sendsOverTls(const struct pl &target, const SipSettings &settings);

} // namespace TarvikSip
