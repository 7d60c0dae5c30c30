/*
 * Turns a set of SIP counters and states into the JSON object that describes them. sipStateJson()
 * is the root: it hands the parts of its sources to small builders, which nest further ones for
 * the details of lines and registrations. The functions keep no state and only read what they are
 * given, so the result is no newer than the sources. sipThreadEndedJson() puts a bare reason under
 * the same top key instead.
 */
#include "SipStateJson.h"

#include "CallState.h"

#include <QJsonArray>

namespace TarvikSip {

namespace {

// Takes the bytes as UTF-8, as fromStdString() does; bytes that are not valid UTF-8 come out as
// replacement characters.
QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

// The smallest lateness below which this share of the clock's ticks fell.
qint64 latenessPercentile(const std::vector<uint64_t> &histogram, double share)
{
    // The total is needed first, because the share is measured against all ticks counted. The
    // index of a histogram entry is its lateness in milliseconds.
    uint64_t total = 0;
    for (const uint64_t count : histogram)
        total += count;
    // Adds up entries from the lowest until they cover the share. With counts 60, 30 and 10, the
    // total is 100: a share of 0.50 is reached at once, giving 0, while 0.99 needs 99 ticks and
    // passes 60 and 90 before 100 reaches it, giving 2.
    uint64_t seen = 0;
    for (std::size_t ms = 0; ms < histogram.size(); ++ms) {
        seen += histogram[ms];
        if (total > 0 && double(seen) >= share * double(total))
            return qint64(ms);
    }
    // Reached when the histogram is empty or holds no ticks; a share above 1 would end here too. A
    // 0 can thus also mean that nothing was measured.
    return 0;
}

// The srtp entry is the same counter that lineState() reports beside this object as srtpRejected,
// so a reader adding up both would count it twice.
QJsonObject discardReasons(const LineStats &line)
{
    return {
        {QStringLiteral("late"), qint64(line.framesLate)},
        {QStringLiteral("duplicate"), qint64(line.discardedDuplicate)},
        {QStringLiteral("early"), qint64(line.discardedEarly)},
        {QStringLiteral("payload"), qint64(line.discardedPayload)},
        {QStringLiteral("stray"), qint64(line.discardedStray)},
        {QStringLiteral("stranger"), qint64(line.discardedStranger)},
        {QStringLiteral("held"), qint64(line.discardedHeld)},
        {QStringLiteral("srtp"), qint64(line.srtpRejected)},
    };
}

// Searches every room for the port, since the membership is kept by room and not by line. A port
// in two rooms gets two entries, one in none an empty list. The mode goes out as the enum's
// number, so renumbering the enum changes what readers see.
QJsonArray roomsOfLine(int port, const TarvikBoard::RoomMembers &rooms)
{
    QJsonArray list;
    for (const auto &[handle, members] : rooms) {
        for (const TarvikBoard::RoomMember &member : members) {
            if (member.port == port)
                list.append(QJsonObject{{QStringLiteral("room"), handle}, {QStringLiteral("mode"), int(member.mode)}});
        }
    }
    return list;
}

// The counters come from the line's own statistics, but its rooms come from the separate
// membership map, joined by port number.
QJsonObject lineState(const LineStats &line, const TarvikBoard::RoomMembers &rooms)
{
    return {
        {QStringLiteral("port"), line.port},
        {QStringLiteral("number"), text(line.number)},
        {QStringLiteral("call"), QString::fromLatin1(callStateText(line.state))},
        {QStringLiteral("lineCall"), qint64(line.call)},
        {QStringLiteral("peer"), text(line.peer)},
        {QStringLiteral("codec"), text(line.codec)},
        {QStringLiteral("sampleRate"), line.sampleRate},
        {QStringLiteral("media"), text(line.media)},
        {QStringLiteral("direction"), text(line.direction)},
        {QStringLiteral("encryption"), text(line.encryption)},
        {QStringLiteral("rooms"), roomsOfLine(line.port, rooms)},
        {QStringLiteral("frames"),
         QJsonObject{{QStringLiteral("received"), qint64(line.framesReceived)},
                     {QStringLiteral("sent"), qint64(line.framesSent)},
                     {QStringLiteral("lost"), qint64(line.framesLost)},
                     {QStringLiteral("concealed"), qint64(line.framesConcealed)},
                     {QStringLiteral("discarded"), qint64(line.framesDiscarded)},
                     {QStringLiteral("discardedBecause"), discardReasons(line)},
                     {QStringLiteral("dropped"), qint64(line.framesDropped)},
                     {QStringLiteral("srtpRejected"), qint64(line.srtpRejected)},
                     {QStringLiteral("stunRequests"), qint64(line.stunRequests)},
                     {QStringLiteral("underruns"), qint64(line.underruns)},
                     {QStringLiteral("telephoneEvents"), qint64(line.telephoneEvents)},
                     {QStringLiteral("comfortNoise"), qint64(line.comfortNoise)}}},
        {QStringLiteral("delayMs"), line.playoutDelayMs},
    };
}

// Follows the order of the statistics; a port in the membership map without a line there gets no
// entry.
QJsonArray lineList(const SipStateSources &sources)
{
    QJsonArray list;
    for (const LineStats &line : sources.stats.lines)
        list.append(lineState(line, sources.rooms));
    return list;
}

// Each room of SIP lines: its rate, its encodings a tick, how many share its mix.
QJsonArray roomList(const std::vector<RoomStats> &rooms)
{
    QJsonArray list;
    for (const RoomStats &room : rooms)
        list.append(QJsonObject{{QStringLiteral("room"), room.room},
                                {QStringLiteral("rate"), room.rate},
                                {QStringLiteral("encodings"), room.encodings},
                                {QStringLiteral("sharing"), room.sharing}});
    return list;
}

// The name alone decides whether a server is in use: without one the object is empty, even if an
// address or port is set. The key stays present in the registration, so readers must test for an
// empty object.
QJsonObject serverState(const ServerInUse &server)
{
    if (server.name.empty())
        return {};
    return {
        {QStringLiteral("name"), text(server.name)},
        {QStringLiteral("address"), text(server.address)},
        {QStringLiteral("port"), server.port},
        {QStringLiteral("transport"), text(server.transport)},
    };
}

QJsonObject registrationState(const RegistrationStatus &status)
{
    return {
        {QStringLiteral("card"), status.card},
        {QStringLiteral("account"), text(status.account)},
        {QStringLiteral("registrar"), text(status.registrar)},
        {QStringLiteral("registered"), status.registered},
        {QStringLiteral("reason"), text(status.reason)},
        {QStringLiteral("expires"), qint64(status.expiresSeconds)},
        {QStringLiteral("failures"), qint64(status.failures)},
        {QStringLiteral("server"), serverState(status.server)},
        {QStringLiteral("publicAddress"), text(status.publicAddress)},
    };
}

QJsonArray registrationList(const std::vector<RegistrationStatus> &registrations)
{
    QJsonArray list;
    for (const RegistrationStatus &status : registrations)
        list.append(registrationState(status));
    return list;
}

// JSON keys must be strings, so the status number becomes text: two refusals with 486 give "486":
// 2. A status that is not in the map is left out, not reported as 0. The cast is needed because
// QJsonValue has no unsigned 64-bit constructor.
QJsonObject refusalCounts(const std::map<int, quint64> &refusals)
{
    QJsonObject counts;
    for (const auto &[status, count] : refusals)
        counts.insert(QString::number(status), qint64(count));
    return counts;
}

QJsonObject diagnosticCounts(const std::map<std::string, uint64_t> &diagnostics)
{
    QJsonObject counts;
    for (const auto &[kind, count] : diagnostics)
        counts.insert(text(kind), qint64(count));
    return counts;
}

} // namespace

// Draws on two kinds of source: the statistics, and the listening, refusals, rooms and cdr values
// that are passed in beside them.
QJsonObject sipStateJson(const SipStateSources &sources)
{
    const SipStats &stats = sources.stats;
    QJsonObject sip{
        {QStringLiteral("listen"), sources.listening},
        {QStringLiteral("forbiddenRequests"), qint64(stats.forbiddenRequests)},
        {QStringLiteral("forbiddenUnanswered"), qint64(stats.forbiddenUnanswered)},
        {QStringLiteral("strangerAnswersDropped"), qint64(stats.strangerAnswersDropped)},
        {QStringLiteral("rateLimitedRequests"), qint64(stats.rateLimitedRequests)},
        {QStringLiteral("receiveBufferBytes"), stats.receiveBufferBytes},
        {QStringLiteral("refusals"), refusalCounts(sources.refusals)},
        {QStringLiteral("diagnostics"), diagnosticCounts(stats.diagnostics)},
        {QStringLiteral("clockLatenessMs"),
         QJsonObject{{QStringLiteral("p50"), latenessPercentile(stats.clockLatenessMs, 0.50)},
                     {QStringLiteral("p99"), latenessPercentile(stats.clockLatenessMs, 0.99)}}},
        {QStringLiteral("lines"), lineList(sources)},
        {QStringLiteral("rooms"), roomList(stats.rooms)},
        {QStringLiteral("registrations"), registrationList(stats.registrations)},
    };
    // Left out when empty, so readers must allow for the key being absent, unlike those above,
    // which are present even with empty lists or zero counts.
    if (!sources.cdr.isEmpty())
        sip.insert(QStringLiteral("cdr"), sources.cdr);
    return {{QStringLiteral("sip"), sip}};
}

// Holds none of the usual keys, so a reader should look for threadEnded before expecting lines,
// rooms or counters under sip.
QJsonObject sipThreadEndedJson(const std::string &why)
{
    return {{QStringLiteral("sip"), QJsonObject{{QStringLiteral("threadEnded"), text(why)}}}};
}

} // namespace TarvikSip
