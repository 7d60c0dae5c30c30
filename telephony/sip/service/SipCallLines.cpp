/*
 * Carries a board's SIP ports over SipService: console commands go down to the service, and its
 * events come back as calls on the board and lines in the trace. A run goes through checkConfig,
 * start, driverRunning and stop: the first keeps the settings it read, the second opens the
 * service and fills the per-card tables, the third begins the registrations. Commands and events
 * share those tables under one mutex, which is released before the board or the service is called.
 * Registration results drive the link alarms and decide whether dial may send a number through a
 * card.
 */
#include "SipCallLines.h"

#include "Board.h"
#include "SipBoardConfig.h"
#include "SipLine.h"
#include "SipStateJson.h"
#include "UriRedaction.h"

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
    // Ringing alone gives a default Refusal, with no status or reason of its own. The switch has
    // no default label, so a value outside these cases falls through to the general 480 below it.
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

// E1 code 16: loss of signal.
constexpr int LinkAlarmCode = 16;

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

} // namespace

// The board is held by reference and must outlive this object. The member note is declared before
// records, whose initializer copies it, so that order of declaration has to stay.
SipCallLines::SipCallLines(TarvikBoard::Board &board, std::function<void(const QString &)> note)
    : board(board)
    , note(std::move(note))
{ }

// The service must be quiet before the members go: its events use the mutex and the tables, which
// are declared after it and so are destroyed before it.
SipCallLines::~SipCallLines()
{
    service.stop();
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
    // Kept only once the whole reading has succeeded. Since the old value was dropped at the top,
    // a failed check leaves nothing for start to pick up.
    checked = std::move(settings.value());
    return {};
}

// The settings checked just before, so that the secrets files are read once
// at a start and what was checked is what runs.
TarvikBoard::Result<SipSettings> SipCallLines::settingsToStart(const BoardConfig &config)
{
    // The exchange empties checked, so one check serves one start. A start without a check just
    // before it reads the configuration again.
    if (std::optional<SipSettings> settings = std::exchange(checked, std::nullopt))
        return std::move(*settings);
    return sipSettings(config);
}

Outcome SipCallLines::start(const BoardConfig &config)
{
    {
        // The last run's tables go first, so a start that fails or finds no SIP ports leaves no
        // card looking registered or diallable. The alarmed cards stay, for driverRunning to sort
        // out.
        const std::lock_guard lock(mutex);
        registeringCards.clear();
        registeredCards.clear();
        registrarByCard.clear();
        dialingByCard.clear();
        portsPerCard = config.portsPerCard;
    }
    // Done ahead of the early returns, so that the last run's path does not linger when this
    // configuration has no SIP ports or cannot be read.
    records.setPath({});
    const std::vector<int> ports = sipPorts(config);
    if (ports.empty())
        return {};
    const TarvikBoard::Result<SipSettings> settings = settingsToStart(config);
    if (!settings)
        return TarvikBoard::fail(settings.reason());
    // The path has to be in place before the service starts, because calls may be recorded from
    // then on.
    records.setPath(settings->cdrPath);
    const Outcome opened = service.start(*settings, ports);
    if (!opened)
        return TarvikBoard::fail(QStringLiteral("Linhas SIP indisponíveis: %1").arg(opened.reason()));
    // Reached only with the service open. The registrations themselves wait for driverRunning,
    // which looks at registeringCards.
    const std::lock_guard lock(mutex);
    listening = text(listenText(settings->listen));
    for (const CardRegistration &registration : settings->registrations) {
        registeringCards.insert(registration.card);
        registrarByCard[registration.card] = registration.registrar;
    }
    dialingByCard = settings->dialing;
    refusals.clear();
    return {};
}

// An alarm outlives a stop: the console still shows the link down, and the
// first success of the next run clears it. A card that no longer registers
// has no link to watch: its alarm is cleared now.
void SipCallLines::driverRunning()
{
    // Cards are collected under the lock and the board is called after it: the mutex is not
    // recursive, so a board that called back into state or roomsChanged would otherwise deadlock.
    // With alarms on cards 1 and 3 and only card 1 registering, 3 is cleared and 1 stays.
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
    // A failure is noted only if service.started() holds: start leaves the service alone on a
    // board without SIP ports, where such a note would be noise.
    if (const Outcome started = service.startRegistrations(); !started && service.started())
        note(QStringLiteral("SIP registrations failed (%1)").arg(started.reason()));
}

// The tables and alarms are left as they are; the next start and driverRunning deal with them.
void SipCallLines::stop()
{
    service.stop();
}

void SipCallLines::channelNumberSet(int port, const QString &number)
{
    if (const Outcome sent = service.setNumber(port, number.toStdString()); !sent)
        note(QStringLiteral("SIP number %1 failed (%2)").arg(port).arg(sent.reason()));
}

// Success means only that the service took the command. The call may end before the command runs;
// the engine then compares the id with the line's current call, and the drop is told through
// commandDropped.
Outcome SipCallLines::answer(int port, TarvikBoard::LineCallId call)
{
    return noted("answer", port, service.answer(port, call));
}

Outcome SipCallLines::release(int port, TarvikBoard::LineCallId call)
{
    return noted("release", port, service.release(port, call));
}

// Checked whole here, on the console's side, so that a destination that is
// none is refused before anything reaches the SIP thread.
TarvikBoard::Result<TarvikBoard::LineCallId> SipCallLines::dial(int port, const QString &destination)
{
    CardDialing dialing;
    std::optional<SipUri> registrar;
    bool registered = false;
    int card = 0;
    {
        // Copies are taken so that the destination is worked out without the lock. A card missing
        // from a table leaves the default dialing rules or no registrar.
        const std::lock_guard lock(mutex);
        // Ports and cards both count from 1: with 30 ports per card, port 30 gives 29 / 30 + 1 = 1
        // and port 31 gives 30 / 30 + 1 = 2.
        card = (port - 1) / portsPerCard + 1;
        if (const auto found = dialingByCard.find(card); found != dialingByCard.end())
            dialing = found->second;
        if (const auto found = registrarByCard.find(card); found != registrarByCard.end())
            registrar = found->second;
        registered = registeredCards.count(card) > 0;
    }
    const TarvikBoard::Result<DialTarget> target = dialTarget(destination.toStdString(), dialing, registrar, port);
    if (!target)
        return TarvikBoard::fail(target.reason());
    // An early answer from the copy taken above; the registration can still lapse, so SipEngine
    // checks again when it builds the request. The message reads registrar, relying on dialTarget
    // to choose the registration only when it was given one.
    if (target->throughRegistration && !registered)
        return TarvikBoard::fail(QStringLiteral("a placa %1 não está registrada em %2: um número só é discado pelo "
                                                "registro (veja o registro em tarvik-sim state)")
                                     .arg(card)
                                     .arg(text(registrar->text())));
    // The id is made here, not by the SIP thread, so it can be returned at once while the attempt
    // goes on. What happens later arrives through dialProgress, callUp or dialFailed.
    const TarvikBoard::LineCallId call = newLineCall();
    if (const Outcome posted = service.dial(port, *target, call, *this); !posted)
        return TarvikBoard::fail(posted.reason());
    // A dialled URI can carry a password, which must stay out of the trace.
    note(QStringLiteral("SIP port %1 dials %2 (call %3)")
             .arg(port)
             .arg(text(withoutPassword(target->requestUri)))
             .arg(quint64(call)));
    return call;
}

void SipCallLines::dialProgress(int port, std::int16_t e1State)
{
    (void)board.e1State(port, e1State);
}

// The console hears why, then the line hang up, as from an E1 line.
void SipCallLines::dialFailed(int port, const DialFailure &failure)
{
    note(QStringLiteral("SIP port %1 call out ended (%2)").arg(port).arg(text(failure.reason)));
    (void)board.e1State(port, failure.e1State);
    (void)board.hangUpFromLine(port);
}

// Hands the outcome back unchanged, so answer and release can note and return in one expression. A
// failed answer on port 5 reads "SIP answer 5 failed (reason)".
Outcome SipCallLines::noted(const char *command, int port, const Outcome &outcome)
{
    if (!outcome)
        note(QStringLiteral("SIP %1 %2 failed (%3)").arg(QLatin1String(command)).arg(port).arg(outcome.reason()));
    return outcome;
}

// The members are kept even if the service did not take them, so state shows the rooms the board
// asked for.
void SipCallLines::roomsChanged(const TarvikBoard::RoomMembers &members)
{
    if (const Outcome sent = service.setRooms(members); !sent)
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
    // Peer and reason go into one arg call, which replaces both in a single pass: a "%3" inside
    // the peer's text is not taken for a placeholder.
    note(QStringLiteral("SIP port %1 from %2 ended (%3)").arg(port).arg(text(peer), text(reason)));
    // The console hears it as the far end hanging up.
    (void)board.hangUpFromLine(port);
}

void SipCallLines::callRecorded(const CallRecord &record)
{
    // Card 0 marks a record that belongs to no port. Otherwise the arithmetic is that of dial, and
    // the lock covers only portsPerCard, not the writing.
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
        // A status seen for the first time starts from zero, so the first 403 makes its count 1.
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
    // A colon means IPv6, which needs brackets to keep the port apart: 2001:db8::1 with port 5060
    // becomes [2001:db8::1]:5060.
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
        // The set's answers make the alarm follow changes only: insert is true for a card not yet
        // alarmed, erase is above zero for one that was. Failure, failure, success, success gives
        // raise, nothing, clear, nothing, though each of the four is noted in the trace.
        const std::lock_guard lock(mutex);
        if (!status.registered) {
            raise = alarmedCards.insert(status.card).second;
            registeredCards.erase(status.card);
        } else {
            clear = alarmedCards.erase(status.card) > 0;
            registeredCards.insert(status.card);
        }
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

// An empty next means there is no other server to name, and the trace then says that the name is
// tried again.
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
    // Asked first, so that a thread that ended is told apart from a service that is simply not
    // running, which gives an empty object.
    if (const std::string ended = service.threadEnded(); !ended.empty())
        return sipThreadEndedJson(ended);
    if (!service.running())
        return {};
    // The service and the records are asked before the lock is taken; the fields left empty here
    // are filled by name under it.
    SipStateSources sources{service.stats(), {}, {}, {}, records.state()};
    {
        const std::lock_guard lock(mutex);
        sources.listening = listening;
        sources.rooms = rooms;
        sources.refusals = refusals;
    }
    return sipStateJson(sources);
}

// The board must outlive the returned object, which keeps a reference to it.
std::unique_ptr<TarvikBoard::CallLines> makeSipCallLines(TarvikBoard::Board &board,
                                                         std::function<void(const QString &)> note)
{
    return std::make_unique<SipCallLines>(board, std::move(note));
}

} // namespace TarvikSip
