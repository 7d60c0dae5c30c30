/*
 * Reduces each libre debug message to a kind and counts it in one process-wide tally. install
 * points libre's handler at note, which builds the kind, takes the registry's lock and prints a
 * line only when the tally says one is due. counts reads the totals under the same lock.
 */
#include "LibreDiagnostics.h"

#include "LibreHeaders.h"
#include "MinuteTally.h"

#include <re_dbg.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

namespace TarvikSip {

namespace {

constexpr std::size_t MaxKindChars = 80;
// Kinds carry a caller's text at times: past this many, the rest share one.
constexpr std::size_t MaxKinds = 64;
constexpr const char *OtherKind = "outras mensagens";

struct Registry
{
    std::mutex mutex;
    MinuteTally kinds{MaxKinds + 1, OtherKind}; // and the one the rest share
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
        // Tested before plain digits: "at 0x7f3a:5060" becomes "at #:#". Taken as plain digits,
        // the address would give "#x#f#a", and every other address a kind of its own.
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
    // A newline at the end of a message is a '?' by now, and goes here with any spaces before it.
    // A message of nothing else has the empty kind.
    while (!kind.empty() && (kind.back() == ' ' || kind.back() == '?'))
        kind.pop_back();
    return kind;
}

void LibreDiagnostics::note(std::string_view message)
{
    // Built before the lock is taken, so that threads wait only for the count and the print.
    const std::string kind = kindOf(message);
    Registry &shared = registry();
    const std::lock_guard lock(shared.mutex);
    // Read under the lock, so that no thread notes a time before the last line's.
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    if (const std::optional<MinuteTally::Line> line = shared.kinds.note(kind, uint64_t(nowMs.count())))
        std::fprintf(stderr, "tarvik: SIP: %s (%llu vez(es) desde a última linha; total em tarvik-sim state)\n",
                     line->key.c_str(), static_cast<unsigned long long>(line->count));
}

std::map<std::string, uint64_t> LibreDiagnostics::counts()
{
    Registry &shared = registry();
    const std::lock_guard lock(shared.mutex);
    return shared.kinds.totals();
}

} // namespace TarvikSip
