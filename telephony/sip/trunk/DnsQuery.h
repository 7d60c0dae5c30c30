// One question to libre's DNS client, answered on the SIP thread with the
// records copied out of libre's lists. It has a deadline of its own: dnsc
// resends a UDP question for over a minute before it gives up, and a
// registration should hear much sooner that the DNS server is not answering.
#pragma once

#include "LibreHeaders.h"
#include "ServerTargets.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TarvikSip {

// An A or AAAA record: of the name asked, or of the additional section of an
// SRV answer (the targets' addresses).
struct AddressRecord
{
    std::string name;
    IpAddress address;
    uint32_t ttl = 0;
};

struct DnsAnswer
{
    enum class Kind {
        Records, // the name has records of the type asked
        NoRecords, // the name has none of that type
        NoName, // NXDOMAIN
        Failed, // no answer, or a refusal: see failure
    };
    Kind kind = Kind::Failed;
    std::string failure; // in Portuguese, for Failed
    bool refused = false; // Failed with an answer: the server refused the question (SERVFAIL, NOTIMP...)
    std::vector<NaptrRecord> naptr;
    std::vector<SrvRecord> srv;
    std::vector<AddressRecord> addresses;
    // The shortest TTL of the CNAMEs the answer went through, if any.
    uint32_t aliasTtl = UINT32_MAX;
};

class DnsQuery
{
public:
    // Resent by dnsc at 0, 0.5, 1.5 and 3.5 s before this runs out.
    static constexpr uint64_t TimeoutMs = 5000;

    using Done = std::function<void(DnsAnswer)>;

    // Asks for name's records of type (DNS_TYPE_NAPTR, _SRV, _A or _AAAA).
    // done runs once, from libre's loop and never from inside the
    // constructor, unless the query is destroyed first; it may destroy the
    // query.
    DnsQuery(struct dnsc *client, std::string name, uint16_t type, Done done);
    ~DnsQuery();

    DnsQuery(const DnsQuery &) = delete;
    DnsQuery &operator=(const DnsQuery &) = delete;

private:
    static void onAnswer(int err, const struct dnshdr *header, struct list *answers, struct list *authority,
                         struct list *additional, void *arg);
    static void onDeadline(void *arg);

    DnsAnswer read(const struct dnshdr &header, struct list *answers, struct list *additional) const;
    DnsAnswer failedWith(int err) const;
    void finish(DnsAnswer answer);

    std::string name;
    uint16_t type;
    Done done;
    int startError = 0; // why dnsc_query refused, told at the deadline's first tick
    // libre writes here, and clears it before it calls onAnswer: the query
    // is then its to free.
    struct dns_query *query = nullptr;
    struct tmr deadline;
};

} // namespace TarvikSip
