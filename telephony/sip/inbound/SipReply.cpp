/*
 * Sends answers through libre, by a server transaction or statelessly, as the method decides. The
 * stateless path recomputes its To tag from the request each time instead of remembering it, so a
 * repeated request gets the same tag with nothing stored. That holds only while the process keeps
 * one key.
 */
#include "SipReply.h"

#include "SipMessageText.h"
#include "SipLineEvents.h"

#include <array>
#include <cstring>

namespace TarvikSip {

namespace {

constexpr std::size_t TagKeyBytes = 20;
constexpr std::size_t DigestBytes = 20; // SHA-1's

const std::array<uint8_t, TagKeyBytes> &tagKey()
{
    // Drawn on first use and then fixed: a new key per call would give each retransmission another
    // tag.
    static const std::array<uint8_t, TagKeyBytes> Key = [] {
        std::array<uint8_t, TagKeyBytes> drawn{};
        rand_bytes(drawn.data(), drawn.size());
        return drawn;
    }();
    return Key;
}

bool isInvite(const struct sip_msg *msg)
{
    return pl_strcmp(&msg->met, "INVITE") == 0;
}

} // namespace

uint64_t statelessTag(const struct sip_msg *msg)
{
    // Each part with its length, so that no two requests run together alike.
    std::string identity;
    for (const struct pl *part :
         {&msg->via.branch, &msg->via.sentby, &msg->callid, &msg->from.tag, &msg->cseq.met, &msg->ruri}) {
        // "ab" then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc".
        identity += std::to_string(part->l) + ':';
        // A part the request lacks may have a null pointer, which append must not get; it adds
        // just "0:".
        identity.append(part->p ? part->p : "", part->l);
    }
    identity += std::to_string(msg->cseq.num);
    uint8_t digest[DigestBytes];
    hmac_sha1(tagKey().data(), tagKey().size(), reinterpret_cast<const uint8_t *>(identity.data()), identity.size(),
              digest, sizeof digest);
    uint64_t tag = 0;
    // Keeps the first 8 of the digest's 20 bytes, as many as the tag holds.
    std::memcpy(&tag, digest, sizeof tag);
    return tag;
}

int answerStatelessly(struct sip *stack, const struct sip_msg *msg, uint16_t status, const char *reason,
                      const std::string &headers)
{
    // libre puts msg->tag, drawn at random when it read the request, on a
    // To without one; its own CANCEL handler sets it the same way.
    if (!pl_isset(&msg->to.tag))
        const_cast<struct sip_msg *>(msg)->tag = statelessTag(msg);
    // The headers go in as an argument, not as the format, so a percent sign in them is sent as it
    // is.
    return sip_replyf(stack, msg, status, reason, "%sContent-Length: 0\r\n\r\n", headers.c_str());
}

void refuseRequest(struct sip *stack, SipLineEvents &events, const struct sip_msg *msg, const std::string &peer,
                   const Refusal &refusal, const char *extraHeaders)
{
    if (isInvite(msg))
        sip_treplyf(nullptr, nullptr, stack, msg, false, refusal.status, reasonPhrase(refusal.status),
                    "%sContent-Length: 0\r\n\r\n", extraHeaders);
    else
        answerStatelessly(stack, msg, refusal.status, reasonPhrase(refusal.status), extraHeaders);
    events.refused(requestText(msg), peer, refusal.status, refusal.reason);
}

} // namespace TarvikSip
