/*
 * Wraps two libre SRTP contexts, one for each direction, made together in create() and released
 * together. A libre error code of any kind becomes false or null here.
 */
#include "SrtpSession.h"

#include "LibreHeaders.h"

namespace TarvikSip {

namespace {

enum srtp_suite libreSuite(SrtpSuite suite)
{
    return suite == SrtpSuite::AesCm128Sha1Tag80 ? SRTP_AES_CM_128_HMAC_SHA1_80 : SRTP_AES_CM_128_HMAC_SHA1_32;
}

} // namespace

SrtpSession::SrtpSession(SrtpSuite suite, const MasterKey &ours, const MasterKey &theirs)
    : keySuite(suite)
    , ourMasterKey(ours)
    , theirMasterKey(theirs)
{ }

SrtpSession::~SrtpSession()
{
    // mem_deref accepts null, so this also serves a session that create() gave up halfway.
    mem_deref(outbound);
    mem_deref(inbound);
}

std::unique_ptr<SrtpSession> SrtpSession::create(SrtpSuite suite, const MasterKey &ours, const MasterKey &theirs)
{
    // The constructor is private, out of make_unique's reach. On failure the unique_ptr releases
    // whichever context was already made.
    std::unique_ptr<SrtpSession> session(new SrtpSession(suite, ours, theirs));
    if (srtp_alloc(&session->outbound, libreSuite(suite), ours.data(), ours.size(), 0) != 0 ||
        srtp_alloc(&session->inbound, libreSuite(suite), theirs.data(), theirs.size(), 0) != 0)
        return nullptr;
    return session;
}

bool SrtpSession::protect(struct mbuf *packet)
{
    return srtp_encrypt(outbound, packet) == 0;
}

bool SrtpSession::unprotect(struct mbuf *packet)
{
    return srtp_decrypt(inbound, packet) == 0;
}

} // namespace TarvikSip
