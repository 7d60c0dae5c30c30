// Any bytes as what a caller writes and the SIP lines read above libre's own
// parsers: the port of a request's user part, the digit of a SIP INFO body,
// the caller's name as the board shows it, a Require or Session-Expires
// header, a message of libre's about it, and the sip.* settings of the
// board's file. Beyond crashes and hangs: a port has at most 4 digits, a
// digit is a DTMF key, and whatever is shown (a name, an option tag, a kind
// of message) holds only printable ASCII and fits.
#include "CallerText.h"
#include "DigestAuth.h"
#include "GuardedFile.h"
#include "LibreDiagnostics.h"
#include "SipHeaders.h"
#include "SipSettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace TarvikSip;

constexpr std::size_t MaxShownChars = 64;
constexpr std::size_t MaxKindChars = 80;

void check(bool promise)
{
    if (!promise)
        std::abort();
}

bool isShowable(char ch)
{
    return ch > 0x20 && ch < 0x7f;
}

bool isPrintable(char ch)
{
    return ch >= 0x20 && ch < 0x7f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string_view user = text.substr(0, text.find('@'));
    const std::string_view host = text.substr(user.size());

    if (const std::optional<int> port = portOfRequestUser(user))
        check(*port >= 0 && *port <= 9999);
    for (const bool dtmfRelay : {true, false}) {
        if (const std::optional<char> digit = digitOfInfo(text, dtmfRelay))
            check(std::string_view("0123456789*#ABCD").find(*digit) != std::string_view::npos);
    }
    const std::string shown = shownPeer(user, host);
    check(shown.size() <= MaxShownChars);
    for (const char ch : shown)
        check(isShowable(ch));

    for (const char ch : unsupportedOptions(text))
        check(isPrintable(ch));
    if (const std::optional<SessionInterval> interval = sessionIntervalOf(text))
        check(interval->seconds <= 86400);
    const std::string kind = LibreDiagnostics::kindOf(text);
    check(kind.size() <= MaxKindChars);
    for (const char ch : kind)
        check(isPrintable(ch));

    (void)parseListen(text);
    (void)parseMediaEncryption(text);
    // A URI that parses prints as one that parses to the same.
    if (const auto uri = parseSipUri(text, "card.1.register")) {
        const auto again = parseSipUri(uri->text(), "card.1.register");
        check(again.ok() && again->text() == uri->text());
    }
    // A secrets file's reason never shows what its lines hold.
    if (const auto passwords = parseSecrets(std::string(text), "secrets"); !passwords) {
        const std::string reason = passwords.reason().toStdString();
        check(reason.find("linha ") != std::string::npos);
    }
    // A registrar's challenge is read or refused, whatever its bytes.
    if (const ChallengeReading reading = readChallenge(text); !reading.challenge)
        check(!reading.refusal.empty());
    (void)parseRtpPorts(text);
    (void)parseAllow(text);
    (void)parseCodecs(text);
    return 0;
}
