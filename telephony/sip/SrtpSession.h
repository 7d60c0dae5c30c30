// The SRTP of one call: what we send is protected with our key, what the
// caller sends is checked and opened with its key. Each context keeps its
// own replay window, so a packet is taken once.
#pragma once

#include "SdesKeys.h"

#include <memory>

struct mbuf;
struct srtp;

namespace TarvikSip {

class SrtpSession
{
public:
    // Null when the contexts cannot be made (no memory).
    static std::unique_ptr<SrtpSession> create(SrtpSuite suite, const MasterKey &ours, const MasterKey &theirs);
    ~SrtpSession();

    SrtpSession(const SrtpSession &) = delete;
    SrtpSession &operator=(const SrtpSession &) = delete;

    SrtpSuite suite() const { return keySuite; }
    const MasterKey &ourKey() const { return ourMasterKey; }
    const MasterKey &theirKey() const { return theirMasterKey; }

    // An RTP packet from its header on, encrypted in place with its tag
    // appended; false when it could not be.
    bool protect(struct mbuf *packet);
    // An SRTP packet from its header on, opened in place without its tag;
    // false for a forged, altered or replayed one, which must be dropped.
    bool unprotect(struct mbuf *packet);

private:
    SrtpSession(SrtpSuite suite, const MasterKey &ours, const MasterKey &theirs);

    const SrtpSuite keySuite;
    const MasterKey ourMasterKey;
    const MasterKey theirMasterKey;
    struct srtp *outbound = nullptr;
    struct srtp *inbound = nullptr;
};

} // namespace TarvikSip
