// The SRTP of one call (libsrtp2): what we send is protected with our key,
// what the caller sends is checked and opened with its key. A packet changes
// nothing (its stream, index or replay window) until its tag is found good,
// so a forged one costs the call nothing. Each direction keeps its own
// replay window, so a packet is taken once.
//
// libsrtp2 stays inside SrtpSession.cpp: libre's re_srtp.h declares srtp
// names of its own, so no file includes both.
#pragma once

#include "SdesKeys.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct srtp_ctx_t_;

namespace TarvikSip {

class SrtpSession
{
public:
    // The most bytes protect may write past a packet's end.
    static constexpr std::size_t MaxTrailerBytes = 144;

    // Null when the contexts cannot be made (no memory, or no SRTP library).
    static std::unique_ptr<SrtpSession> create(SrtpSuite suite, const MasterKey &ours, const MasterKey &theirs);
    ~SrtpSession();

    SrtpSession(const SrtpSession &) = delete;
    SrtpSession &operator=(const SrtpSession &) = delete;

    SrtpSuite suite() const { return keySuite; }
    const MasterKey &ourKey() const { return ourMasterKey; }
    const MasterKey &theirKey() const { return theirMasterKey; }

    // An RTP packet of length bytes, from its header on, in a buffer with
    // room for MaxTrailerBytes more: encrypted in place with its tag
    // appended. Its new length, or nothing when it could not be.
    std::optional<std::size_t> protect(uint8_t *packet, std::size_t length);
    // An SRTP packet of length bytes, opened in place without its tag: its
    // new length, or nothing for a forged, altered or replayed one, which
    // must be dropped.
    std::optional<std::size_t> unprotect(uint8_t *packet, std::size_t length);

private:
    struct ContextFree
    {
        void operator()(srtp_ctx_t_ *context) const;
    };
    using Context = std::unique_ptr<srtp_ctx_t_, ContextFree>;

    SrtpSession(SrtpSuite suite, const MasterKey &ours, const MasterKey &theirs);

    const SrtpSuite keySuite;
    MasterKey ourMasterKey;
    MasterKey theirMasterKey;
    Context outbound;
    Context inbound;
};

} // namespace TarvikSip
