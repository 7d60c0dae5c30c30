/*
 * Builds the board's state report as compact JSON. stateJson takes the board's own part from
 * boardState, which gathers cards, ports and rooms under one lock so that they agree with each
 * other, and then adds the call lines' members after that lock is released. The helpers for the
 * three lists do not lock, so they must be called with the mutex held.
 */
#include "Board.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace TarvikBoard {

namespace {

// An unset option is written as null, which keeps it apart from one set to 0.
QJsonValue optionalValue(const std::optional<int> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QString lineName(LineState line)
{
    switch (line) {
    case LineState::Idle:
        return QStringLiteral("idle");
    case LineState::Ringing:
        return QStringLiteral("ringing");
    case LineState::OffHook:
        return QStringLiteral("off-hook");
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new state lacks a name.
    return QString();
}

QJsonObject sourceObject(const BoardConfig &config)
{
    // An empty sourceFile marks the built-in board, and the reason is reported in place of a file.
    if (config.sourceFile.isEmpty())
        return {{QStringLiteral("source"), QStringLiteral("built-in")},
                {QStringLiteral("reason"), config.builtInReason}};
    return {{QStringLiteral("source"), QStringLiteral("file")}, {QStringLiteral("file"), config.sourceFile}};
}

} // namespace

QByteArray Board::stateJson() const
{
    QJsonObject state = boardState();
    // Asked without the lock: the call lines answer from their own thread,
    // which may be waiting for the board.
    if (callLines != nullptr) {
        const QJsonObject lines = callLines->state();
        // insert replaces an existing member, so a key the lines share with the board's report
        // takes the lines' value.
        for (auto member = lines.begin(); member != lines.end(); ++member)
            state.insert(member.key(), member.value());
    }
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

QJsonObject Board::boardState() const
{
    const std::lock_guard lock(mutex);
    QJsonObject state{
        {QStringLiteral("driver"), running ? QStringLiteral("on") : QStringLiteral("off")},
        {QStringLiteral("configPath"), path},
        {QStringLiteral("config"), sourceObject(config)},
        {QStringLiteral("pickupDelayMs"), config.pickupDelayMs},
        {QStringLiteral("cards"), cardsState()},
        {QStringLiteral("ports"), portsState()},
        {QStringLiteral("rooms"), roomsState()},
    };
    // The member is absent, not empty, when there is no start error to report.
    if (!lastStartError.isEmpty())
        state.insert(QStringLiteral("startError"), lastStartError);
    return state;
}

QJsonArray Board::cardsState() const
{
    QJsonArray cardList;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Cards count from 1 in the report and in the configuration, but from 0 in the vector.
        // typeOfCard throws if cardTypes has fewer entries than cards.
        const int number = static_cast<int>(i) + 1;
        cardList.append(QJsonObject{
            {QStringLiteral("card"), number},
            {QStringLiteral("type"), cardTypeName(config.typeOfCard(number))},
            {QStringLiteral("optionA"), optionalValue(cards[i].optionA)},
            {QStringLiteral("optionB"), optionalValue(cards[i].optionB)},
        });
    }
    return cardList;
}

QJsonArray Board::portsState() const
{
    QJsonArray portList;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const Port &port = ports[i];
        const int number = static_cast<int>(i) + 1;
        QJsonObject parameters;
        for (const auto &[parameter, value] : port.parameters)
            parameters.insert(QString::number(parameter), value);
        portList.append(QJsonObject{
            {QStringLiteral("port"), number},
            {QStringLiteral("card"), config.cardOfPort(number)},
            {QStringLiteral("line"), lineName(port.line)},
            {QStringLiteral("outgoing"), port.outgoing},
            {QStringLiteral("answered"), port.answered},
            {QStringLiteral("e1Thread"), port.e1Thread},
            {QStringLiteral("channelNumber"), port.channelNumber ? QJsonValue(*port.channelNumber) : QJsonValue()},
            {QStringLiteral("parameters"), parameters},
        });
    }
    return portList;
}

QJsonArray Board::roomsState() const
{
    QJsonArray roomList;
    for (const auto &[handle, room] : rooms) {
        QJsonArray members;
        QJsonArray enabled;
        QJsonObject modes;
        for (const RoomMember &member : room.members) {
            members.append(member.port);
            // A disabled member still appears in members, but not in enabled or modes. JSON object
            // keys are strings, so modes uses the port number as text.
            if (member.mode != TarvikLib::EnableMode::Disabled) {
                enabled.append(member.port);
                modes.insert(QString::number(member.port), int(member.mode));
            }
        }
        roomList.append(QJsonObject{
            {QStringLiteral("handle"), handle},
            {QStringLiteral("size"), room.size},
            {QStringLiteral("members"), members},
            {QStringLiteral("enabled"), enabled},
            {QStringLiteral("modes"), modes},
        });
    }
    return roomList;
}

} // namespace TarvikBoard
