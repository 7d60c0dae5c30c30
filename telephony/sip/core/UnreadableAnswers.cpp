/*
 * Keeps a short queue of dropped datagrams, oldest first, and explains the newest one that matches
 * an address and a start time.
 */
#include "UnreadableAnswers.h"

#include "SipMessageText.h"

#include <algorithm>

namespace TarvikSip {

bool UnreadableAnswers::cut(const struct mbuf *packet)
{
    // A datagram of exactly the buffer's size looks the same as a longer one, so it counts as cut.
    return packet->end >= LibreReceiveBytes;
}

void UnreadableAnswers::note(const struct sa &source, const struct mbuf *packet, int decodeError)
{
    if (dropped.size() == Kept)
        dropped.pop_front();
    dropped.push_back({source, tmr_jiffies(), cut(packet), decodeError});
}

std::string UnreadableAnswers::fromSince(const struct sa &address, uint64_t since) const
{
    const auto last = std::find_if(dropped.rbegin(), dropped.rend(), [&](const Dropped &entry) {
        return entry.at >= since && sa_cmp(&entry.source, &address, SA_ALL);
    });
    if (last == dropped.rend())
        return {};
    // Checked before decodeError, which for a cut datagram would hide the real cause.
    if (last->cut)
        return "a resposta chegou num datagrama UDP grande demais (" + std::to_string(LibreReceiveBytes) +
            " bytes ou mais), cortado e descartado: registre por TCP ou TLS (;transport=tcp)";
    return "a resposta chegou ilegível (não é uma mensagem SIP: " + errorText(last->decodeError) + ") e foi descartada";
}

} // namespace TarvikSip
