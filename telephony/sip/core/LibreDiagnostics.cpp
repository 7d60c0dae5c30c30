#include "LibreDiagnostics.h"

#include "LibreHeaders.h"

#include <re_dbg.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

namespace TarvikSip {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MaxKindChars = 80;
// Kinds carry a caller's text at times: past this many, the rest share one.
constexpr std::size_t MaxKinds = 64;
constexpr const char *OtherKind = "outras mensagens";
constexpr auto PrintInterval = std::chrono::minutes(1);

struct Kind
{
    uint64_t total = 0;
    uint64_t sincePrinted = 0;
    std::optional<Clock::time_point> printed;
};

struct Registry
{
    std::mutex mutex;
    std::map<std::string, Kind> kinds;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

bool isDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

bool isHexDigit(char ch)
{
    return isDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

void onLibreMessage(int, const char *text, size_t length, void *)
{
    LibreDiagnostics::note(std::string_view(text, length));
}

} // namespace

void LibreDiagnostics::install()
{
    dbg_init(DBG_NOTICE, DBG_NONE);
    dbg_handler_set(onLibreMessage, nullptr);
}

std::string LibreDiagnostics::kindOf(std::string_view message)
{
    std::string kind;
    for (std::size_t i = 0; i < message.size() && kind.size() < MaxKindChars;) {
        const char ch = message[i];
        if (ch == '0' && i + 1 < message.size() && (message[i + 1] == 'x' || message[i + 1] == 'X')) {
            i += 2;
            while (i < message.size() && isHexDigit(message[i]))
                ++i;
            kind += '#';
        } else if (isDigit(ch)) {
            while (i < message.size() && isDigit(message[i]))
                ++i;
            kind += '#';
        } else {
            kind += ch >= ' ' && ch <= '~' ? ch : '?';
            ++i;
        }
    }
    while (!kind.empty() && (kind.back() == ' ' || kind.back() == '?'))
        kind.pop_back();
    return kind;
}

void LibreDiagnostics::note(std::string_view message)
{
    std::string kindName = kindOf(message);
    Registry &shared = registry();
    const std::lock_guard lock(shared.mutex);
    if (!shared.kinds.contains(kindName) && shared.kinds.size() >= MaxKinds)
        kindName = OtherKind;
    Kind &kind = shared.kinds[kindName];
    ++kind.total;
    ++kind.sincePrinted;
    const Clock::time_point now = Clock::now();
    if (kind.printed && now - *kind.printed < PrintInterval)
        return;
    std::fprintf(stderr, "tarvik: SIP: %s (%llu vez(es) desde a última linha; total em tarvik-sim state)\n",
                 kindName.c_str(), static_cast<unsigned long long>(kind.sincePrinted));
    kind.printed = now;
    kind.sincePrinted = 0;
}

std::map<std::string, uint64_t> LibreDiagnostics::counts()
{
    Registry &shared = registry();
    const std::lock_guard lock(shared.mutex);
    std::map<std::string, uint64_t> result;
    for (const auto &[name, kind] : shared.kinds)
        result.emplace(name, kind.total);
    return result;
}

} // namespace TarvikSip
