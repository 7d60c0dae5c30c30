#include "SrtpSession.h"

#include "SrtpCrypto.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <climits>

namespace TarvikSip {

namespace {

static_assert(SrtpSession::MaxTrailerBytes == SRTP_MAX_TRAILER_LEN);

// Once per process, whichever thread gets here first; libsrtp2 is never
// shut down, as a call may be starting on another thread.
bool srtpLibraryReady()
{
    static const bool Ready = srtp_init() == srtp_err_status_ok && useOpenSslForSrtp();
    return Ready;
}

void setSuite(SrtpSuite suite, srtp_crypto_policy_t &policy)
{
    if (suite == SrtpSuite::AesCm128Sha1Tag80)
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy);
    else
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy);
}

// One context for every stream of a direction: the caller may change its
// SSRC, and a stream is made for a new one only once its first packet
// passes its check.
srtp_t contextFor(SrtpSuite suite, const MasterKey &key, srtp_ssrc_type_t direction)
{
    if (!srtpLibraryReady())
        return nullptr;
    MasterKey copy = key; // libsrtp2 takes a key it may write to
    srtp_policy_t policy{};
    setSuite(suite, policy.rtp);
    // The lines neither send nor read RTCP; the policy wants one all the same.
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = direction;
    policy.key = copy.data();
    srtp_t context = nullptr;
    if (srtp_create(&context, &policy) != srtp_err_status_ok)
        context = nullptr;
    OPENSSL_cleanse(copy.data(), copy.size());
    return context;
}

} // namespace

void SrtpSession::ContextFree::operator()(srtp_ctx_t_ *context) const
{
    srtp_dealloc(context);
}

SrtpSession::SrtpSession(SrtpSuite suite, const MasterKey &ours, const MasterKey &theirs)
    : keySuite(suite)
    , ourMasterKey(ours)
    , theirMasterKey(theirs)
{ }

SrtpSession::~SrtpSession()
{
    OPENSSL_cleanse(ourMasterKey.data(), ourMasterKey.size());
    OPENSSL_cleanse(theirMasterKey.data(), theirMasterKey.size());
}

std::unique_ptr<SrtpSession> SrtpSession::create(SrtpSuite suite, const MasterKey &ours, const MasterKey &theirs)
{
    std::unique_ptr<SrtpSession> session(new SrtpSession(suite, ours, theirs));
    session->outbound.reset(contextFor(suite, ours, ssrc_any_outbound));
    session->inbound.reset(contextFor(suite, theirs, ssrc_any_inbound));
    if (!session->outbound || !session->inbound)
        return nullptr;
    return session;
}

std::optional<std::size_t> SrtpSession::protect(uint8_t *packet, std::size_t length)
{
    int bytes = static_cast<int>(length);
    if (length > INT_MAX - MaxTrailerBytes || srtp_protect(outbound.get(), packet, &bytes) != srtp_err_status_ok)
        return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

std::optional<std::size_t> SrtpSession::unprotect(uint8_t *packet, std::size_t length)
{
    int bytes = static_cast<int>(length);
    if (length > INT_MAX || srtp_unprotect(inbound.get(), packet, &bytes) != srtp_err_status_ok)
        return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

} // namespace TarvikSip
