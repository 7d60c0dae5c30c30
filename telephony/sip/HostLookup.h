// A registrar's or proxy's host name looked up off the SIP thread: the
// system's resolver (hosts file included) may block for seconds, and the
// SIP thread carries the audio. The lookup's thread touches only the
// shared answer, so it may outlive whoever asked.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace TarvikSip {

struct LookupAnswer
{
    std::string address; // the first address found, as text; empty on failure
    std::string failure; // why not, in Portuguese
};

class HostLookup
{
public:
    // Starts looking up host; an IP address is answered at once.
    explicit HostLookup(const std::string &host);

    // The answer, once there is one.
    std::optional<LookupAnswer> answer() const;

private:
    struct Shared
    {
        std::mutex mutex;
        std::optional<LookupAnswer> answer;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

} // namespace TarvikSip
