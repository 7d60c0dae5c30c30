#include "SipCallLines.h"

#include "Board.h"
#include "SipBoardConfig.h"

#include <QJsonArray>

#include <utility>

namespace TarvikSip {

using TarvikBoard::BoardConfig;
using TarvikBoard::CallOffer;
using TarvikBoard::Outcome;

namespace {

// The SIP answer for what the board made of a call, and why.
Refusal refusalOf(CallOffer offer, int port)
{
    const std::string number = std::to_string(port);
    switch (offer) {
    case CallOffer::Ringing:
        return {};
    case CallOffer::NoSuchLine:
        return {404, "a porta " + number + " não é uma linha SIP"};
    case CallOffer::DriverStopped:
        return {480, "o driver não está em funcionamento"};
    case CallOffer::NoThread:
        return {503, "a porta " + number + " não tem thread E1 (CreateE1Thread)"};
    case CallOffer::Busy:
        return {486, "a porta " + number + " está ocupada no console"};
    }
    return {480, "a placa não aceitou a chamada"};
}

// The smallest lateness below which this share of the clock's ticks fell.
qint64 latenessPercentile(const std::vector<uint64_t> &histogram, double share)
{
    uint64_t total = 0;
    for (const uint64_t count : histogram)
        total += count;
    uint64_t seen = 0;
    for (std::size_t ms = 0; ms < histogram.size(); ++ms) {
        seen += histogram[ms];
        if (total > 0 && double(seen) >= share * double(total))
            return qint64(ms);
    }
    return 0;
}

// E1 code 16: loss of signal.
constexpr int LinkAlarmCode = 16;

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

} // namespace

SipCallLines::SipCallLines(TarvikBoard::Board &board, std::function<void(const QString &)> note)
    : board(board)
    , note(std::move(note))
{ }

SipCallLines::~SipCallLines()
{
    lines.stop();
}

QByteArray SipCallLines::settingsPrefix() const
{
    return SipKeyPrefix;
}

Outcome SipCallLines::checkConfig(const BoardConfig &config)
{
    // A board without SIP cards still refuses a sip. key it would not read.
    checked.reset();
    if (sipPorts(config).empty())
        return checkSipKeys(config);
    TarvikBoard::Result<SipSettings> settings = sipSettings(config);
    if (!settings)
        return TarvikBoard::fail(settings.reason());
    checked = std::move(settings.value());
    return {};
}

// The settings checked just before, so that the secrets files are read once
// at a start and what was checked is what runs.
TarvikBoard::Result<SipSettings> SipCallLines::settingsToStart(const BoardConfig &config)
{
    if (std::optional<SipSettings> settings = std::exchange(checked, std::nullopt))
        return std::move(*settings);
    return sipSettings(config);
}

Outcome SipCallLines::start(const BoardConfig &config)
{
    {
        const std::lock_guard lock(mutex);
        registeringCards.clear();
        portsPerCard = config.portsPerCard;
    }
    records.setPath({});
    const std::vector<int> ports = sipPorts(config);
    if (ports.empty())
        return {};
    const TarvikBoard::Result<SipSettings> settings = settingsToStart(config);
    if (!settings)
        return TarvikBoard::fail(settings.reason());
    records.setPath(settings->cdrPath);
    const Outcome opened = lines.start(*settings, ports);
    if (!opened)
        return TarvikBoard::fail(QStringLiteral("Linhas SIP indisponíveis: %1").arg(opened.reason()));
    const std::lock_guard lock(mutex);
    listening = text(listenText(settings->listen));
    for (const CardRegistration &registration : settings->registrations)
        registeringCards.insert(registration.card);
    refusals.clear();
    return {};
}

// An alarm outlives a stop: the console still shows the link down, and the
// first success of the next run clears it. A card that no longer registers
// has no link to watch: its alarm is cleared now.
void SipCallLines::driverRunning()
{
    std::vector<int> unwatched;
    {
        const std::lock_guard lock(mutex);
        for (auto card = alarmedCards.begin(); card != alarmedCards.end();) {
            if (registeringCards.count(*card)) {
                ++card;
                continue;
            }
            unwatched.push_back(*card);
            card = alarmedCards.erase(card);
        }
    }
    for (const int card : unwatched)
        (void)board.alarm(card, 0, LinkAlarmCode, 0);
    if (const Outcome started = lines.startRegistrations(); !started && lines.started())
        note(QStringLiteral("SIP registrations failed (%1)").arg(started.reason()));
}

void SipCallLines::stop()
{
    lines.stop();
}

void SipCallLines::channelNumberSet(int port, const QString &number)
{
    if (const Outcome sent = lines.setNumber(port, number.toStdString()); !sent)
        note(QStringLiteral("SIP number %1 failed (%2)").arg(port).arg(sent.reason()));
}

Outcome SipCallLines::answer(int port, TarvikBoard::LineCallId call)
{
    return noted("answer", port, lines.answer(port, call));
}

Outcome SipCallLines::release(int port, TarvikBoard::LineCallId call)
{
    return noted("release", port, lines.release(port, call));
}

Outcome SipCallLines::noted(const char *command, int port, const Outcome &outcome)
{
    if (!outcome)
        note(QStringLiteral("SIP %1 %2 failed (%3)").arg(QLatin1String(command)).arg(port).arg(outcome.reason()));
    return outcome;
}

void SipCallLines::roomsChanged(const TarvikBoard::RoomMembers &members)
{
    if (const Outcome sent = lines.setRooms(members); !sent)
        note(QStringLiteral("SIP rooms failed (%1)").arg(sent.reason()));
    const std::lock_guard lock(mutex);
    rooms = members;
}

Refusal SipCallLines::incomingCall(int port, TarvikBoard::LineCallId call, const std::string &)
{
    return refusalOf(board.offerCall(port, call), port);
}

void SipCallLines::ringing(int port)
{
    board.ringAgain(port);
}

void SipCallLines::callUp(int port)
{
    board.callUp(port);
}

void SipCallLines::digit(int port, char digit)
{
    (void)board.digits(port, QString(QLatin1Char(digit)));
}

void SipCallLines::farEndHungUp(int port)
{
    // Nothing to report when the console had already hung up.
    (void)board.hangUpFromLine(port);
}

void SipCallLines::callFailed(int port, const std::string &peer, const std::string &reason)
{
    note(QStringLiteral("SIP port %1 from %2 ended (%3)").arg(port).arg(text(peer), text(reason)));
    // The console hears it as the far end hanging up.
    (void)board.hangUpFromLine(port);
}

void SipCallLines::callRecorded(const CallRecord &record)
{
    int card = 0;
    if (record.port > 0) {
        const std::lock_guard lock(mutex);
        card = (record.port - 1) / portsPerCard + 1;
    }
    records.write(record, card);
}

void SipCallLines::refused(const std::string &request, const std::string &peer, int status, const std::string &reason)
{
    {
        const std::lock_guard lock(mutex);
        ++refusals[status];
    }
    note(QStringLiteral("SIP %1 from %2 = %3 (%4)").arg(text(request), text(peer)).arg(status).arg(text(reason)));
}

namespace {

// " through sbc1.provider.test 198.51.100.9:5060 udp, seen at 203.0.113.7:41000",
// or empty before a server has accepted the card.
QString throughText(const RegistrationStatus &status)
{
    const ServerInUse &server = status.server;
    if (server.name.empty())
        return {};
    const QString address = server.address.find(':') == std::string::npos
        ? text(server.address)
        : QStringLiteral("[%1]").arg(text(server.address));
    QString through = QStringLiteral(" through %1 %2:%3 %4")
                          .arg(text(server.name), address)
                          .arg(server.port)
                          .arg(text(server.transport));
    if (!status.publicAddress.empty())
        through += QStringLiteral(", seen at %1").arg(text(status.publicAddress));
    return through;
}

} // namespace

void SipCallLines::registrationChanged(const RegistrationStatus &status)
{
    bool raise = false;
    bool clear = false;
    {
        const std::lock_guard lock(mutex);
        if (!status.registered)
            raise = alarmedCards.insert(status.card).second;
        else
            clear = alarmedCards.erase(status.card) > 0;
    }
    if (status.registered)
        note(QStringLiteral("SIP card %1 registered as %2 at %3 (%4 s)%5")
                 .arg(status.card)
                 .arg(text(status.account), text(status.registrar))
                 .arg(status.expiresSeconds)
                 .arg(throughText(status)));
    else
        note(QStringLiteral("SIP card %1 not registered as %2 at %3 (%4)")
                 .arg(status.card)
                 .arg(text(status.account), text(status.registrar), text(status.reason)));
    // The E1 signal-loss alarm: what an operator already reads as a dead trunk.
    if (raise || clear)
        (void)board.alarm(status.card, 0, LinkAlarmCode, raise ? 1 : 0);
}

void SipCallLines::serverFailed(const RegistrationStatus &status, const std::string &server, const std::string &reason,
                                const std::string &next)
{
    note(QStringLiteral("SIP card %1 server %2 failed (%3), trying %4")
             .arg(status.card)
             .arg(text(server), text(reason), next.empty() ? QStringLiteral("the name again") : text(next)));
}

void SipCallLines::commandDropped(const char *command, int port, TarvikBoard::LineCallId call,
                                  const std::string &reason)
{
    note(QStringLiteral("SIP %1 %2 call %3 dropped (%4)")
             .arg(QLatin1String(command))
             .arg(port)
             .arg(quint64(call))
             .arg(text(reason)));
}

void SipCallLines::warning(const std::string &warning)
{
    note(QStringLiteral("SIP warning (%1)").arg(text(warning)));
}

QJsonObject SipCallLines::state() const
{
    if (const std::string ended = lines.threadEnded(); !ended.empty())
        return {{QStringLiteral("sip"), QJsonObject{{QStringLiteral("threadEnded"), text(ended)}}}};
    if (!lines.running())
        return {};
    const SipStats stats = lines.stats();
    QJsonArray lineList;
    QJsonObject diagnostics;
    for (const auto &[kind, count] : stats.diagnostics)
        diagnostics.insert(text(kind), qint64(count));
    QJsonArray registrationList;
    for (const RegistrationStatus &status : stats.registrations)
        registrationList.append(registrationState(status));
    const std::lock_guard lock(mutex);
    for (const LineStats &line : stats.lines)
        lineList.append(lineState(line));
    QJsonObject refused;
    for (const auto &[status, count] : refusals)
        refused.insert(QString::number(status), qint64(count));
    QJsonObject sip{
        {QStringLiteral("listen"), listening},
        {QStringLiteral("forbiddenRequests"), qint64(stats.forbiddenRequests)},
        {QStringLiteral("forbiddenUnanswered"), qint64(stats.forbiddenUnanswered)},
        {QStringLiteral("strangerAnswersDropped"), qint64(stats.strangerAnswersDropped)},
        {QStringLiteral("rateLimitedRequests"), qint64(stats.rateLimitedRequests)},
        {QStringLiteral("receiveBufferBytes"), stats.receiveBufferBytes},
        {QStringLiteral("refusals"), refused},
        {QStringLiteral("diagnostics"), diagnostics},
        {QStringLiteral("clockLatenessMs"),
         QJsonObject{{QStringLiteral("p50"), latenessPercentile(stats.clockLatenessMs, 0.50)},
                     {QStringLiteral("p99"), latenessPercentile(stats.clockLatenessMs, 0.99)}}},
        {QStringLiteral("lines"), lineList},
        {QStringLiteral("rooms"), roomList(stats.rooms)},
        {QStringLiteral("registrations"), registrationList},
    };
    if (const QJsonObject cdr = records.state(); !cdr.isEmpty())
        sip.insert(QStringLiteral("cdr"), cdr);
    return {{QStringLiteral("sip"), sip}};
}

QJsonArray SipCallLines::roomList(const std::vector<RoomStats> &rooms)
{
    QJsonArray list;
    for (const RoomStats &room : rooms)
        list.append(QJsonObject{{QStringLiteral("room"), room.room},
                                {QStringLiteral("rate"), room.rate},
                                {QStringLiteral("encodings"), room.encodings},
                                {QStringLiteral("sharing"), room.sharing}});
    return list;
}

QJsonObject SipCallLines::discardReasons(const LineStats &line)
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

// Under the lock.
QJsonObject SipCallLines::lineState(const LineStats &line) const
{
    QJsonArray roomsOfLine;
    for (const auto &[handle, members] : rooms) {
        for (const TarvikBoard::RoomMember &member : members) {
            if (member.port == line.port)
                roomsOfLine.append(
                    QJsonObject{{QStringLiteral("room"), handle}, {QStringLiteral("mode"), int(member.mode)}});
        }
    }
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
        {QStringLiteral("rooms"), roomsOfLine},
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

QJsonObject SipCallLines::registrationState(const RegistrationStatus &status)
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

QJsonObject SipCallLines::serverState(const ServerInUse &server)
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

std::unique_ptr<TarvikBoard::CallLines> makeSipCallLines(TarvikBoard::Board &board,
                                                         std::function<void(const QString &)> note)
{
    return std::make_unique<SipCallLines>(board, std::move(note));
}

} // namespace TarvikSip
