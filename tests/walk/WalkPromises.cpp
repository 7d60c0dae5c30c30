/*
 * Judges one finished step of a walk: the board's trace lines are parsed into calls, then a table
 * of stateless checks runs over the step and those calls, and the first failure is returned.
 * Comparing the board's rooms with cboRes comes last, and it alone carries memory from step to
 * step: the scripted outcomes not yet taken and a flag for rooms that have parted. Steps must
 * therefore be checked in walk order, each exactly once. An earlier failure skips that comparison,
 * so the memory no longer follows the board afterwards.
 */
#include "WalkPromises.h"

#include "PortSpinner.h"
#include "RoomPortLists.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QRegularExpression>

#include <algorithm>

namespace {

using Calls = std::vector<TracedCall>;

// Must stay above buttonOperations, which copies it during static initialization: objects of one
// source file are initialized in the order of their definitions.
const QStringList startOperations = {
    QStringLiteral("ConfigPath"),       QStringLiteral("StartDriver"),    QStringLiteral("GetErrorMessage"),
    QStringLiteral("GetCardCount"),     QStringLiteral("GetPortCount"),   QStringLiteral("CreateE1Thread"),
    QStringLiteral("SetCardOptionA"),   QStringLiteral("SetCardOptionB"), QStringLiteral("SetChannelParameter"),
    QStringLiteral("SetChannelNumber"),
};

// What each button's handler may ask of the board; a button missing here asks nothing.
const std::map<QString, QStringList> buttonOperations = {
    {QStringLiteral("cmdInicializa"), startOperations},
    {QStringLiteral("cmdFinaliza"),
     {QStringLiteral("GetPortCount"), QStringLiteral("HangUp"), QStringLiteral("DestroyE1Thread"),
      QStringLiteral("StopDriver")}},
    {QStringLiteral("cmdCriaConf"), {QStringLiteral("GetPortCount"), QStringLiteral("CreateConference")}},
    {QStringLiteral("cmdDeleteConf"),
     {QStringLiteral("ConferenceRemovePort"), QStringLiteral("ConferenceDisablePort"), QStringLiteral("HangUp"),
      QStringLiteral("DeleteConference")}},
    {QStringLiteral("cmdInserir"), {QStringLiteral("ConferenceAddPort"), QStringLiteral("ConferenceDisablePort")}},
    {QStringLiteral("cmdRemover"), {QStringLiteral("ConferenceRemovePort")}},
    {QStringLiteral("cmdHab"), {QStringLiteral("ConferenceEnablePort")}},
    {QStringLiteral("cmdDesab"), {QStringLiteral("ConferenceDisablePort")}},
};

// The opening of the window is a step without an action, so it counts as a click on nothing.
bool isClickOn(const WalkStep &step, QStringView button)
{
    return step.action && step.action->isClickOn(button);
}

// A disabled button takes no click, and only the ring handler of the board's events calls the board.
QStringList handlerOperations(const WalkStep &step)
{
    if (!step.action)
        return {QStringLiteral("GetVersion")};
    const WalkAction &action = *step.action;
    if (action.kind == WalkAction::Kind::Board)
        return {QStringLiteral("PickUp")};
    // The state before the click decides, since the handler may have switched the buttons by the
    // time the step is read.
    const bool disabled = (action.isClickOn(u"cmdInicializa") && !step.before.startEnabled) ||
        (action.isClickOn(u"cmdFinaliza") && !step.before.stopEnabled);
    const auto found = buttonOperations.find(action.target);
    // The lookup ran for every kind of action, but its result counts for clicks alone: keys,
    // spins, list entries and configuration changes may ask nothing of the board.
    if (action.kind != WalkAction::Kind::Click || disabled || found == buttonOperations.end())
        return {};
    return found->second;
}

// Compares operation names only; the order, number and arguments of the calls are left open. An
// empty list of allowed operations makes the first call a failure.
std::optional<WalkFailure> callsBelongToTheHandler(const WalkStep &step, const Calls &calls)
{
    const QStringList allowed = handlerOperations(step);
    for (const TracedCall &call : calls) {
        if (!allowed.contains(call.operation))
            return WalkFailure{
                QStringLiteral("calls belong to the handler"),
                QStringLiteral("the board saw %1, where this action's handler may call %2")
                    .arg(call.line,
                         allowed.isEmpty() ? QStringLiteral("nothing") : allowed.join(QStringLiteral(", ")))};
    }
    return std::nullopt;
}

// The room a call names, as cboRes shows it.
std::optional<QString> roomArgument(const TracedCall &call)
{
    static const QStringList firstIsRoom = {QStringLiteral("ConferenceAddPort"), QStringLiteral("ConferenceRemovePort"),
                                            QStringLiteral("ConferenceEnablePort"),
                                            QStringLiteral("ConferenceDisablePort")};
    if (firstIsRoom.contains(call.operation) && !call.args.isEmpty())
        return call.args[0];
    // Here the room comes second: DeleteConference(1, 7) names room 7. With another number of
    // arguments no room is read and the room check passes the call by.
    if (call.operation == u"DeleteConference" && call.args.size() == 2)
        return call.args[1];
    return std::nullopt;
}

// Looks at the rooms held before the step, because a deleted room has already left cboRes when the
// step is read. Handles are compared as text.
std::optional<WalkFailure> callsNameTheWindowsRooms(const WalkStep &step, const Calls &calls)
{
    for (const TracedCall &call : calls) {
        const std::optional<QString> room = roomArgument(call);
        if (room && !step.before.rooms.contains(*room))
            return WalkFailure{QStringLiteral("calls name the window's rooms"),
                               QStringLiteral("the board saw %1, and cboRes held rooms [%2]")
                                   .arg(call.line, step.before.rooms.join(QStringLiteral(", ")))};
    }
    return std::nullopt;
}

// The icon prints as its enum number, so QMessageBox::Critical reads as 3.
QString describe(const MessageBoxRequest &box)
{
    return QStringLiteral("[%1] %2 (icon %3)").arg(box.caption, box.text).arg(int(box.icon));
}

// A plain substring test. With no operations it is false, which is how an error box in a step
// without refusals gets reported.
bool namesAny(const QString &text, const QStringList &operations)
{
    return std::any_of(operations.begin(), operations.end(),
                       [&text](const QString &operation) { return text.contains(operation); });
}

// A refused call ends its handler with one box: the error box, or the start's own box while it sets the board up.
std::optional<WalkFailure> refusalsEndWithABox(const WalkStep &step, const Calls &calls)
{
    const QString promise = QStringLiteral("a refused call ends with a box");
    // Holds one entry per refused call, repeats included, because its size is compared with the
    // number of boxes below.
    QStringList refused;
    for (const TracedCall &call : calls) {
        if (call.refused)
            refused.append(call.operation);
    }
    qsizetype errorBoxes = 0;
    for (const MessageBoxRequest &box : step.boxes) {
        if (box.icon != QMessageBox::Critical)
            continue;
        ++errorBoxes;
        if (box.caption != QGuiApplication::applicationDisplayName() || !namesAny(box.text, refused))
            return WalkFailure{promise,
                               QStringLiteral("an error box that names no refused call (refused: %1): %2")
                                   .arg(refused.join(QStringLiteral(", ")), describe(box))};
    }
    // Two bounds: no more error boxes than refusals, and no fewer boxes of all icons than
    // refusals. Two refusals answered by one error box and one box of another icon pass; two
    // refusals with a single box fail. Boxes with other icons are free to appear without a
    // refusal.
    if (errorBoxes > refused.size() || qsizetype(step.boxes.size()) < refused.size())
        return WalkFailure{promise,
                           QStringLiteral("%1 boxes, %2 of them error boxes, for %3 refused calls (%4)")
                               .arg(step.boxes.size())
                               .arg(errorBoxes)
                               .arg(refused.size())
                               .arg(refused.join(QStringLiteral(", ")))};
    return std::nullopt;
}

// A line break in a logged text must not start a line of its own.
std::optional<WalkFailure> logLinesKeepTheirPrefix(const WalkStep &step, const Calls &)
{
    // Every bad line is gathered, so the report shows the whole of a broken text. The test wants a
    // leading "<" and a "> - " somewhere after it; the time itself is not read.
    QStringList malformed;
    for (const QString &line : step.logLines) {
        if (!line.startsWith(QLatin1Char('<')) || !line.contains(QLatin1String("> - ")))
            malformed.append(line);
    }
    if (malformed.isEmpty())
        return std::nullopt;
    return WalkFailure{QStringLiteral("log lines"),
                       QStringLiteral("lines without the \"<time> - \" prefix:\n    %1")
                           .arg(malformed.join(QStringLiteral("\n    ")))};
}

// How cboRes changed: the position of a room added or removed.
struct RoomChange
{
    // Other is a change that is neither one room appended nor one room taken out, such as a
    // reordering or two rooms at once.
    enum class Kind { None, Added, Removed, Other };
    Kind kind = Kind::None;
    // For an added room this is an index into the new list, for a removed one into the old list;
    // otherwise it stays -1.
    int position = -1;
};

// Finds the position whose removal from the old list gives exactly the new one, or -1 if there is
// none. With [4, 5, 5] turned into [4, 5] and position 2 selected, both 1 and 2 would fit; trying
// the selection first gives 2, which the check on deletions needs.
int removedPosition(const QStringList &before, const QStringList &after, int selected)
{
    const auto without = [&before](int position) {
        QStringList rest = before;
        rest.removeAt(position);
        return rest;
    };
    // Of two equal handles, the selected one is the one a deletion removes.
    if (selected >= 0 && selected < before.size() && without(selected) == after)
        return selected;
    // Reached when nothing was selected or the selected room is not the one that went. The
    // position found then differs from the selection, and roomsChangeThroughTheBoard reports it.
    for (int position = 0; position < before.size(); ++position) {
        if (without(position) == after)
            return position;
    }
    return -1;
}

RoomChange roomChange(const WalkState &before, const WalkState &after)
{
    const qsizetype count = before.rooms.size();
    if (after.rooms == before.rooms)
        return {};
    // The old rooms must be an untouched prefix of the new ones: [3] to [3, 8] is an addition at
    // position 1, while [3] to [8, 3] is Other. The size is tested first because first(count)
    // needs that many entries.
    if (after.rooms.size() == count + 1 && after.rooms.first(count) == before.rooms)
        return {RoomChange::Kind::Added, int(count)};
    const int removed = after.rooms.size() == count - 1
        ? removedPosition(before.rooms, after.rooms, before.selectedRoom)
        : -1;
    if (removed >= 0)
        return {RoomChange::Kind::Removed, removed};
    return {RoomChange::Kind::Other, -1};
}

// Only a result above zero counts as a handle. A refused call has no result and so adds none.
// Handles become text to compare with the entries of cboRes.
QStringList createdRooms(const Calls &calls)
{
    QStringList handles;
    for (const TracedCall &call : calls) {
        if (call.operation == u"CreateConference" && call.result && *call.result > 0)
            handles.append(QString::number(*call.result));
    }
    return handles;
}

// Lists what the board was asked to delete, whatever it answered. A deletion whose room could not
// be read leaves an empty entry.
QStringList deletedRooms(const Calls &calls)
{
    QStringList handles;
    for (const TracedCall &call : calls) {
        if (call.operation == u"DeleteConference")
            handles.append(roomArgument(call).value_or(QString()));
    }
    return handles;
}

// cboRes gains a room the board has just made, at the end, and loses the selected room as it is deleted.
std::optional<WalkFailure> roomsChangeThroughTheBoard(const WalkStep &step, const Calls &calls)
{
    const QString promise = QStringLiteral("rooms change through the board");
    const RoomChange change = roomChange(step.before, step.after);
    const QString rooms = QStringLiteral("cboRes went from [%1] to [%2]")
                              .arg(step.before.rooms.join(QStringLiteral(", ")),
                                   step.after.rooms.join(QStringLiteral(", ")));
    switch (change.kind) {
    case RoomChange::Kind::None:
        return std::nullopt;
    case RoomChange::Kind::Added:
        // An added room sits last, so that entry must be a handle returned within this same step.
        if (isClickOn(step, u"cmdCriaConf") && createdRooms(calls).contains(step.after.rooms.last()))
            return std::nullopt;
        return WalkFailure{promise,
                           rooms +
                               QStringLiteral(", where the board made rooms [%1]")
                                   .arg(createdRooms(calls).join(QStringLiteral(", ")))};
    case RoomChange::Kind::Removed:
        // Button, selection and board call must all agree: the room that went is the one selected
        // before the click, and a DeleteConference named its handle.
        if (isClickOn(step, u"cmdDeleteConf") && change.position == step.before.selectedRoom &&
            deletedRooms(calls).contains(step.before.rooms[change.position]))
            return std::nullopt;
        return WalkFailure{promise,
                           rooms +
                               QStringLiteral(" with room %1 selected, where the board was asked to "
                                              "delete rooms [%2]")
                                   .arg(step.before.selectedRoom)
                                   .arg(deletedRooms(calls).join(QStringLiteral(", ")))};
    case RoomChange::Kind::Other:
        break;
    }
    return WalkFailure{promise, rooms};
}

QString membersText(const QStringList &members)
{
    return QLatin1Char('[') + members.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Lists are matched to rooms by position, so entries left past the last room would turn up as the
// members of the next room added. With two rooms, the lists from index 2 on must be empty.
std::optional<WalkFailure> noMemberListPastTheLastRoom(const WalkState &after)
{
    for (int position = int(after.rooms.size()); position < int(after.memberLists.size()); ++position) {
        if (!after.memberLists[std::size_t(position)].isEmpty())
            return WalkFailure{QStringLiteral("member lists follow the rooms"),
                               QStringLiteral("member list %1 lies past the last room (%2 rooms) and holds %3")
                                   .arg(position)
                                   .arg(after.rooms.size())
                                   .arg(membersText(after.memberLists[std::size_t(position)]))};
    }
    return std::nullopt;
}

// Only an insertion, a removal or a deletion changes a member list, and only the selected room's.
bool mayChangeMembers(const WalkStep &step, int position)
{
    // The position is an index from before the step, to match the selection the handler worked on.
    return position == step.before.selectedRoom &&
        (isClickOn(step, u"cmdInserir") || isClickOn(step, u"cmdRemover") || isClickOn(step, u"cmdDeleteConf"));
}

// Each room keeps its member list as rooms come and go; a new room has none.
std::optional<WalkFailure> memberListsFollowTheRooms(const WalkStep &step, const Calls &)
{
    const WalkState &before = step.before;
    const WalkState &after = step.after;
    // Ends the check before the loop below, which indexes the member lists by room position and
    // would run past them.
    if (after.rooms.size() > RoomPortTable::capacity)
        return WalkFailure{
            QStringLiteral("member lists follow the rooms"),
            QStringLiteral("cboRes holds %1 rooms, more than there are member lists").arg(after.rooms.size())};
    if (std::optional<WalkFailure> failure = noMemberListPastTheLastRoom(after))
        return failure;
    const RoomChange change = roomChange(before, after);
    // Any other change of cboRes breaks the promise on rooms, told apart.
    if (change.kind == RoomChange::Kind::Other)
        return std::nullopt;
    for (int from = 0; from < int(before.rooms.size()); ++from) {
        const bool removed = change.kind == RoomChange::Kind::Removed && from == change.position;
        // Rooms behind a removed one move up by one. With [4, 6, 9] and position 1 removed, room 9
        // is compared from old list 2 to new list 1. The removed room itself is not compared,
        // because its old index now belongs to the room that followed it.
        const int to = change.kind == RoomChange::Kind::Removed && from > change.position ? from - 1 : from;
        const QStringList &was = before.memberLists[std::size_t(from)];
        const QStringList &is = after.memberLists[std::size_t(to)];
        if (!removed && !mayChangeMembers(step, from) && was != is)
            return WalkFailure{QStringLiteral("member lists follow the rooms"),
                               QStringLiteral("room %1, at position %2 and then %3, held members %4 and now %5")
                                   .arg(before.rooms[from])
                                   .arg(from)
                                   .arg(to)
                                   .arg(membersText(was), membersText(is))};
    }
    return std::nullopt;
}

// With no room selected the index falls outside the member lists, and lstPortas must then be
// empty.
std::optional<WalkFailure> shownListIsTheSelectedRoom(const WalkStep &step, const Calls &)
{
    const WalkState &after = step.after;
    const int room = after.selectedRoom;
    const bool listed = room >= 0 && room < int(after.memberLists.size());
    return differ(QStringLiteral("lstPortas shows the selected room"),
                  listed ? QStringLiteral("lstPortas against member list %1").arg(room)
                         : QStringLiteral("lstPortas with room %1 selected").arg(room),
                  listed ? after.memberLists[std::size_t(room)] : QStringList(), after.shownPorts);
}

// lstHabilitadas keeps what it lists, and adds the ports the board has just enabled, in order.
std::optional<WalkFailure> enabledPortsOnlyGrow(const WalkStep &step, const Calls &calls)
{
    QStringList expected = step.before.enabledPorts;
    for (const TracedCall &call : calls) {
        // The second argument is the port. Before [3], the call ConferenceEnablePort(7, 5) = 0
        // makes [3, 5] the expected list, and enabling a port again lists it again. A refused call
        // has an empty result, which never equals 0.
        if (call.operation == u"ConferenceEnablePort" && call.result == 0 && call.args.size() >= 2)
            expected.append(call.args[1]);
    }
    return differ(QStringLiteral("lstHabilitadas keeps its entries"), QStringLiteral("lstHabilitadas"), expected,
                  step.after.enabledPorts);
}

std::optional<WalkFailure> controlsAgree(const WalkStep &step, const Calls &)
{
    const WalkState &after = step.after;
    // Text that is no number reads as 0 and is clamped like a number out of range, so UpDown1 has
    // one expected value whatever txtPorta holds.
    const int portShown = std::clamp(after.portText.toInt(), PortSpinner::firstPort, PortSpinner::lastPort);
    if (after.spinnerValue != portShown)
        return WalkFailure{
            QStringLiteral("UpDown1 follows txtPorta"),
            QStringLiteral("txtPorta shows %1 and UpDown1 %2").arg(after.portText).arg(after.spinnerValue)};
    // Exactly one button may be enabled. Equal flags cover both ways to break this, and either
    // flag then tells which it was.
    if (after.startEnabled == after.stopEnabled)
        return WalkFailure{QStringLiteral("one driver button"),
                           QStringLiteral("cmdInicializa and cmdFinaliza are both %1")
                               .arg(after.startEnabled ? QStringLiteral("enabled") : QStringLiteral("disabled"))};
    // The hourglass of a start must not outlive it, however the start ended.
    if (after.cursor != u"as usual")
        return WalkFailure{QStringLiteral("the cursor comes back"),
                           QStringLiteral("the cursor is overridden: %1").arg(after.cursor)};
    return std::nullopt;
}

using Promise = std::optional<WalkFailure> (*)(const WalkStep &, const Calls &);

// The order decides which promise a step with several faults reports, and shrinking keeps to that
// name. roomsChangeThroughTheBoard must stand before memberListsFollowTheRooms, which lets a
// change of kind Other pass because it has been reported by then.
const Promise stepPromises[] = {
    callsBelongToTheHandler,    callsNameTheWindowsRooms,   refusalsEndWithABox,
    logLinesKeepTheirPrefix,    roomsChangeThroughTheBoard, memberListsFollowTheRooms,
    shownListIsTheSelectedRoom, enabledPortsOnlyGrow,       controlsAgree,
};

} // namespace

// Takes the line apart from both ends: the suffix for a refusal, the name up to the first bracket
// or space, the arguments up to the last bracket, then the result. "ConferenceAddPort(7, 12) = 0"
// gives arguments 7 and 12 and result 0; "HangUp(3) raised" gives argument 3, refused and no
// result. Parts not found keep their defaults.
TracedCall TracedCall::parse(const QString &line)
{
    TracedCall call;
    call.line = line;
    QString rest = line;
    call.refused = rest.endsWith(QLatin1String(" raised"));
    // Seven is the length of " raised", space included.
    if (call.refused)
        rest.chop(7);
    static const QRegularExpression afterName(QStringLiteral("[( ]"));
    const qsizetype nameEnd = rest.indexOf(afterName);
    // Without a bracket or space nameEnd is -1, and left(-1) returns the whole line as the name.
    call.operation = rest.left(nameEnd);
    // A property read or written ("Name = value", "Name := value") has no arguments.
    if (nameEnd < 0 || rest[nameEnd] != u'(')
        return call;
    // The last bracket closes the call, so one inside an argument stays part of it.
    const qsizetype close = rest.lastIndexOf(QLatin1Char(')'));
    const QString args = rest.mid(nameEnd + 1, close - nameEnd - 1);
    // Splitting an empty string would give one empty argument, so a call with "()" skips it and
    // keeps no arguments.
    if (!args.isEmpty())
        call.args = args.split(QStringLiteral(", "));
    const QString result = rest.mid(close + 1);
    bool ok = false;
    // Skips the three characters of " = ". The prefix is tested below, so a number behind other
    // text is not taken as a result.
    const int value = result.mid(3).toInt(&ok);
    if (result.startsWith(QLatin1String(" = ")) && ok)
        call.result = value;
    return call;
}

void ScriptedOutcomes::note(const QString &command)
{
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.value(0) == u"clear") {
        pending.clear();
        return;
    }
    // "fail OPERATION STATUS [N]" and "refuse OPERATION [N]".
    const qsizetype countAt = words.value(0) == u"fail" ? 3 : words.value(0) == u"refuse" ? 2 : -1;
    // Other board commands script nothing and leave the counts alone.
    if (countAt < 0)
        return;
    // Counts add up and a missing one means 1: "fail HangUp 5 2" and then "refuse HangUp" leave
    // three outcomes pending. The status is not kept. The operation is read unchecked, so the
    // command must be one the board accepted.
    pending[words[1]] += words.size() > countAt ? words[countAt].toInt() : 1;
}

// Uses up one pending outcome, so it must be asked once for each call the board saw, or the counts
// drift from the board's.
bool ScriptedOutcomes::take(const QString &operation)
{
    const auto found = pending.find(operation);
    // An operation whose outcomes are used up stays in the map with a count of zero.
    if (found == pending.end() || found->second <= 0)
        return false;
    --found->second;
    return true;
}

std::optional<WalkFailure> WalkPromises::check(const WalkStep &step)
{
    // Counted before this step's calls are matched with the script. A command answered with
    // anything but a bare ok must not leave an outcome pending.
    if (step.action && step.action->kind == WalkAction::Kind::Board && step.boardReply == u"ok")
        scripted.note(step.action->target);
    Calls calls;
    for (const QString &line : step.calls)
        calls.push_back(TracedCall::parse(line));
    for (Promise promise : stepPromises) {
        if (std::optional<WalkFailure> failure = promise(step, calls))
            return failure;
    }
    return roomsMatchTheBoard(step, calls);
}

// A scripted room handle, a scripted deletion or a deletion the board answered with an error (as it
// does with the driver stopped) parts cboRes from the board's rooms; once they hold the same rooms
// again, they must stay so.
std::optional<WalkFailure> WalkPromises::roomsMatchTheBoard(const WalkStep &step, const Calls &calls)
{
    for (const TracedCall &call : calls) {
        // Taken for each call, also those that have nothing to do with rooms, and ahead of the
        // conditions so that none of them can skip it.
        const bool fromScript = scripted.take(call.operation);
        // A scripted handle puts a room into cboRes that the board never made. An empty result
        // compares below 0 and parts nothing.
        if (call.operation == u"CreateConference" && fromScript && call.result > 0)
            roomsParted = true;
        // A refused deletion is left out, so both sides are held to the same rooms after it. An
        // empty result differs from 0 and counts as an error answer.
        if (call.operation == u"DeleteConference" && !call.refused && (fromScript || call.result != 0))
            roomsParted = true;
    }
    // Comes after the loop, so a deletion that parts the rooms can also bring them together in the
    // same step. With board rooms [1, 2] and cboRes [1, 2, 99], deleting 99 sets the flag above
    // and clears it here. Order counts in the comparison.
    if (step.after.boardRooms == step.after.rooms)
        roomsParted = false;
    if (roomsParted)
        return std::nullopt;
    return differ(QStringLiteral("rooms match the board"), QStringLiteral("the rooms of the board and cboRes"),
                  step.after.boardRooms, step.after.rooms);
}

std::optional<WalkFailure> differ(const QString &promise, const QString &what, const QStringList &expected,
                                  const QStringList &actual)
{
    if (expected == actual)
        return std::nullopt;
    // Index of the first difference. If one list is the start of the other, this is the shorter
    // one's length: [a, b] against [a, b, c] gives 2.
    qsizetype first = 0;
    while (first < expected.size() && first < actual.size() && expected[first] == actual[first])
        ++first;
    const auto excerpt = [first](const QStringList &lines) {
        constexpr qsizetype context = 6;
        // Starts two entries early to show some context: a difference at 10 shows entries 8 to 13,
        // as far as the list goes.
        const qsizetype from = std::max<qsizetype>(0, first - 2);
        QStringList shown;
        for (qsizetype i = from; i < std::min(lines.size(), from + context); ++i)
            shown.append(QStringLiteral("      %1: %2").arg(i).arg(lines[i]));
        if (lines.size() > from + context)
            shown.append(QStringLiteral("      ... %1 in all").arg(lines.size()));
        // Happens for an empty list only, since first never lies past the end of either list.
        return shown.isEmpty() ? QStringLiteral("      (nothing)") : shown.join(QLatin1Char('\n'));
    };
    return WalkFailure{promise,
                       QStringLiteral("%1 differ from entry %2 on:\n    expected:\n%3\n    actual:\n%4")
                           .arg(what)
                           .arg(first)
                           .arg(excerpt(expected), excerpt(actual))};
}
