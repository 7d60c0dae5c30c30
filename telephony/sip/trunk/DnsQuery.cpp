/*
 * Puts one question to libre's dnsc client and copies the reply into a DnsAnswer that no longer
 * depends on libre's lists. The constructor sends the question and arms a timer; the reply or the
 * timer, whichever comes first, ends the query through finish, which hands the answer to the
 * callback. A reply is sorted by response code in read, which has collect pick out the wanted
 * records, while errors become text in failedWith.
 */
#include "DnsQuery.h"

#include "SipMessageText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

namespace TarvikSip {

namespace {

uint32_t ttlOf(const struct dnsrr &record)
{
    // Clamped before narrowing: a TTL of -1 gives 0, where a plain cast would give 4294967295.
    return uint32_t(std::clamp<int64_t>(record.ttl, 0, std::numeric_limits<uint32_t>::max()));
}

std::string textOf(const char *text)
{
    return text ? text : "";
}

// A name another record leads to: letters, digits, '-', '_' and dots, or
// the root ("no such service"). Any other byte (a newline, an escape) would
// reach the trace and the state as it came.
bool isDnsName(const char *text)
{
    const std::string_view name = text ? text : "";
    // Null and empty text both pass, since all_of is true for no characters. The unsigned char
    // parameter matters: isalnum is undefined for negative values.
    return std::all_of(name.begin(), name.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.';
    });
}

std::optional<AddressRecord> addressOf(const struct dnsrr &record)
{
    IpAddress address;
    if (record.type == DNS_TYPE_A) {
        // The address is a number with its first octet on top: 0xC0000201 shifted by 24, 16, 8 and
        // 0 gives 192, 0, 2, 1.
        for (int i = 0; i < 4; ++i)
            address.bytes[i] = uint8_t(record.rdata.a.addr >> (24 - 8 * i));
    } else if (record.type == DNS_TYPE_AAAA) {
        address.v6 = true;
        std::memcpy(address.bytes.data(), record.rdata.aaaa.addr, 16);
    } else {
        return std::nullopt;
    }
    return AddressRecord{textOf(record.name), address, ttlOf(record)};
}

struct Collected
{
    uint16_t type;
    DnsAnswer &answer;
};

// Called with the records of the type asked and, following a CNAME, with the
// CNAME too.
bool collect(struct dnsrr *record, void *arg)
{
    auto &into = *static_cast<Collected *>(arg);
    // The smallest wins: aliases of 300 and 60 seconds leave 60.
    if (record->type == DNS_TYPE_CNAME)
        into.answer.aliasTtl = std::min(into.answer.aliasTtl, ttlOf(*record));
    if (record->type != into.type)
        return false;
    switch (record->type) {
    case DNS_TYPE_NAPTR:
        // A record with a bad name is skipped alone; if none is left, read reports NoRecords.
        if (!isDnsName(record->rdata.naptr.replace))
            break;
        into.answer.naptr.push_back({record->rdata.naptr.order, record->rdata.naptr.pref,
                                     textOf(record->rdata.naptr.flags), textOf(record->rdata.naptr.services),
                                     textOf(record->rdata.naptr.replace), ttlOf(*record)});
        break;
    case DNS_TYPE_SRV:
        if (!isDnsName(record->rdata.srv.target))
            break;
        into.answer.srv.push_back({record->rdata.srv.pri, record->rdata.srv.weight, record->rdata.srv.port,
                                   textOf(record->rdata.srv.target), ttlOf(*record)});
        break;
    default:
        if (std::optional<AddressRecord> address = addressOf(*record))
            into.answer.addresses.push_back(std::move(*address));
        break;
    }
    // False keeps dns_rrlist_apply walking; true would stop it at the first match.
    return false;
}

std::string rcodeText(uint8_t rcode)
{
    switch (rcode) {
    case DNS_RCODE_FMT_ERR:
        return "FORMERR";
    case DNS_RCODE_SRV_FAIL:
        return "SERVFAIL";
    case DNS_RCODE_NOT_IMPL:
        return "NOTIMP";
    case DNS_RCODE_REFUSED:
        return "REFUSED";
    default:
        return "código " + std::to_string(rcode);
    }
}

} // namespace

DnsQuery::DnsQuery(struct dnsc *client, std::string name, uint16_t type, Done done)
    : name(std::move(name))
    , type(type)
    , done(std::move(done))
{
    tmr_init(&deadline);
    // A null client counts as a refusal with EINVAL, so the caller hears of it through done like
    // any other failure.
    startError = client ? dnsc_query(&query, client, this->name.c_str(), type, DNS_CLASS_IN, true, onAnswer, this)
                        : EINVAL;
    // A refusal is told from the loop too, as an answer would be.
    tmr_start(&deadline, startError ? 0 : TimeoutMs, onDeadline, this);
}

// The timer and the pending question both hold a pointer to this object, so both must go before it
// does.
DnsQuery::~DnsQuery()
{
    tmr_cancel(&deadline);
    mem_deref(query);
}

void DnsQuery::onAnswer(int err, const struct dnshdr *header, struct list *answers, struct list *,
                        struct list *additional, void *arg)
{
    auto *self = static_cast<DnsQuery *>(arg);
    tmr_cancel(&self->deadline);
    // No error but no header either is reported as EBADMSG.
    self->finish(err || !header ? self->failedWith(err ? err : EBADMSG) : self->read(*header, answers, additional));
}

void DnsQuery::onDeadline(void *arg)
{
    auto *self = static_cast<DnsQuery *>(arg);
    // Withdrawn: dnsc will not call onAnswer.
    self->query = static_cast<struct dns_query *>(mem_deref(self->query));
    // With startError set this is the immediate tick armed by the constructor, not a real timeout.
    self->finish(self->failedWith(self->startError ? self->startError : ETIMEDOUT));
}

DnsAnswer DnsQuery::read(const struct dnshdr &header, struct list *answers, struct list *additional) const
{
    DnsAnswer answer;
    if (header.rcode == DNS_RCODE_NAME_ERR) {
        answer.kind = DnsAnswer::Kind::NoName;
        return answer;
    }
    if (header.rcode != DNS_RCODE_OK) {
        // The kind stays Failed, its default; refused tells this case from a server that never
        // answered.
        answer.refused = true;
        answer.failure = std::string("o servidor DNS recusou a consulta ") + dns_rr_typename(type) + " de " + name +
            " (" + rcodeText(header.rcode) + ")";
        return answer;
    }
    Collected into{type, answer};
    dns_rrlist_apply(answers, name.c_str(), type, DNS_CLASS_IN, true, collect, &into);
    // The SRV targets' addresses, when the server sent them along.
    if (type == DNS_TYPE_SRV) {
        for (const uint16_t addressType : {uint16_t(DNS_TYPE_A), uint16_t(DNS_TYPE_AAAA)}) {
            Collected addresses{addressType, answer};
            // No name filter here: the targets' names differ from the one asked. Each address
            // keeps its owner's name so that it can be matched to its target.
            dns_rrlist_apply(additional, nullptr, addressType, DNS_CLASS_IN, false, collect, &addresses);
        }
    }
    // Only the type asked counts: an SRV reply with additional addresses but no usable SRV record
    // is NoRecords.
    const bool found = type == DNS_TYPE_NAPTR ? !answer.naptr.empty()
        : type == DNS_TYPE_SRV                ? !answer.srv.empty()
                                              : !answer.addresses.empty();
    answer.kind = found ? DnsAnswer::Kind::Records : DnsAnswer::Kind::NoRecords;
    return answer;
}

DnsAnswer DnsQuery::failedWith(int err) const
{
    DnsAnswer answer;
    answer.failure = err == ETIMEDOUT
        ? std::string("o servidor DNS não respondeu à consulta ") + dns_rr_typename(type) + " de " + name
        : std::string("a consulta DNS ") + dns_rr_typename(type) + " de " + name + " falhou (" + errorText(err) + ")";
    return answer;
}

void DnsQuery::finish(DnsAnswer answer)
{
    // Moved out first: the callback may destroy this query.
    Done callback = std::move(done);
    // A moved-from std::function has an unspecified state; cleared, it cannot run a second time.
    done = nullptr;
    if (callback)
        callback(std::move(answer));
}

} // namespace TarvikSip
