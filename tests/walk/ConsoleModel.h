// What the console's window must do for each operator action and each board
// event: its handlers as specified, run against the board model. It keeps the
// window's own record (rooms, member lists, the two lists, the port edit, the
// buttons) and collects the calls, log lines and message boxes each action
// must produce.
#pragma once

#include "BoardModel.h"
#include "WalkAction.h"

#include <QChar>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// Equality covers the icon too, so the right text under a wrong icon is a mismatch.
struct ExpectedBox
{
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;

    bool operator==(const ExpectedBox &) const = default;
};

// Filled while one action runs and handed over whole by perform(), which leaves an empty one for
// the next.
struct ActionOutcome
{
    QStringList calls;
    // Each line as it follows the "<time> - " prefix.
    QStringList log;
    std::vector<ExpectedBox> boxes;
    bool logCleared = false;
    // A pickup the board completes after the handler has returned.
    bool awaitsPickup = false;
    // For a board command: whether the board must carry it out.
    std::optional<bool> boardAccepts;
};

// perform() runs one action: a click goes through guarded() to its handler, a board command to the
// model's line side and then to the event handlers. `rooms` and `lists` run in parallel: lists[i]
// holds the members of rooms[i], and lists past the last room stay empty. `shown` is the window's
// copy of the selected room's list, and `selected` is an index into it.
class ConsoleModel
{
public:
    // The window's own limit, well below the board's; it also fixes the length of `lists`.
    static constexpr int roomCapacity = 30;
    static constexpr int firstPort = 1;
    static constexpr int lastPort = 60;
    // The number every channel identifies itself with.
    static inline const QString channelNumber = QStringLiteral("1140041234");

    // Inside the initialisers `configs` names the parameter, so `board`, though declared first,
    // does not read an unset reference. The configurations must outlive this object.
    ConsoleModel(const WalkConfigs &configs, const QString &applicationTitle)
        : board(configs)
        , configs(configs)
        , title(applicationTitle)
    { }

    ActionOutcome perform(const WalkAction &action)
    {
        switch (action.kind) {
        case WalkAction::Kind::Click:
            click(action.target);
            break;
        case WalkAction::Kind::Key:
            // Keys on the room box choose a room. On any other target they step the port edit, up
            // for "Up" and down for any other key.
            if (action.target == u"cboRes")
                chooseRoom(action.keyName);
            else
                step(action.keyName == u"Up" ? 1 : -1);
            break;
        case WalkAction::Kind::Spin:
            step(action.steps);
            break;
        case WalkAction::Kind::Entry:
            clickEntry(action.row, action.toggle);
            break;
        case WalkAction::Kind::Config:
            // byName() is used without a null check, so the action must name a known
            // configuration. The board gets the path at the next start().
            configPath = configs.byName(action.target)->path;
            break;
        case WalkAction::Kind::Board:
            outcome.boardAccepts = boardCommand(action.target.split(QLatin1Char(' '), Qt::SkipEmptyParts));
            // Handlers run first because they may answer a call, and only an answered call leaves
            // a pickup to complete. "ring 3" logs the ring, picks up, and then needs the second
            // delivery to log "(Porta 3) - Atendeu". The first delivery runs even for a command
            // the board rejects.
            deliverEvents();
            if (board.completePickups()) {
                outcome.awaitsPickup = true;
                deliverEvents();
            }
            break;
        }
        // Taken last, so that calls made by the event handlers are included.
        outcome.calls = board.takeTrace();
        return std::exchange(outcome, {});
    }

    // The configuration path the window starts from.
    void typeConfigPath(const QString &path) { configPath = path; }

    const BoardModel &boardModel() const { return board; }
    const QStringList &roomHandles() const { return rooms; }
    const QStringList &memberList(int position) const { return lists.at(static_cast<std::size_t>(position)); }
    int selectedRoom() const { return current; }
    const QStringList &shownPorts() const { return shown; }
    int selectedEntry() const { return selected; }
    const QStringList &enabledPorts() const { return enabled; }
    const QString &portText() const { return port; }
    bool driverStarted() const { return started; }

private:
    // Raised like the console's own StrToInt.
    static int toInt(const QString &text)
    {
        // Spaces around the number are accepted, but the message quotes the text untrimmed. Empty
        // text throws too, and guarded() turns that into a box.
        bool ok = false;
        const int value = text.trimmed().toInt(&ok, 10);
        if (!ok)
            throw HandlerError{QStringLiteral("'%1' is not a valid integer value").arg(text)};
        return value;
    }

    // The control's 16-bit integers.
    static int int16(int value) { return static_cast<short>(value); }

    // Without a selected room the text is empty, which toInt() would reject.
    QString roomText() const { return current >= 0 ? rooms[current] : QString(); }

    void log(int portNumber, const QString &message)
    {
        QString line = message;
        // Line breaks become their visible symbols, so one message stays one log line. Port 0
        // stands for no port and gets no prefix: log(7, "Ring") gives "(Porta 7) - Ring", log(0,
        // "Ring") just "Ring".
        line.replace(QLatin1Char('\n'), QChar(0x240A)).replace(QLatin1Char('\r'), QChar(0x240D));
        if (portNumber > 0)
            line = QStringLiteral("(Porta %1) - ").arg(portNumber) + line;
        outcome.log.append(line);
    }

    void box(const QString &caption, const QString &text, QMessageBox::Icon icon = QMessageBox::NoIcon)
    {
        outcome.boxes.push_back({caption, text, icon});
    }

    void guarded(const std::function<void()> &handler)
    {
        // Nothing is rolled back on an error: calls, log lines and list changes made before it
        // remain, and the rest of the handler is skipped.
        try {
            handler();
        } catch (const HandlerError &error) {
            box(title, error.message, QMessageBox::Critical);
        }
    }

    void click(const QString &button)
    {
        // A disabled button takes no click.
        if (button == u"cmdInicializa" && !started)
            guarded([this] { start(); });
        else if (button == u"cmdFinaliza" && started)
            guarded([this] { stop(); });
        else if (button == u"cmdCriaConf")
            guarded([this] { createRoom(); });
        else if (button == u"cmdDeleteConf")
            guarded([this] { deleteRoom(); });
        else if (button == u"cmdInserir")
            guarded([this] { insertPort(); });
        else if (button == u"cmdRemover")
            guarded([this] { removePort(); });
        else if (button == u"cmdHab")
            guarded([this] { enablePort(); });
        else if (button == u"cmdDesab")
            guarded([this] { disablePort(); });
        else if (button == u"cmdLimpaLog")
            outcome.logCleared = true;
    }

    void start()
    {
        // The path goes first because the board resolves it while starting. If it is refused, the
        // handler ends with `started` unchanged.
        board.setConfigPath(configPath);
        const int status = board.startDriver();
        // From a start that returned 0 on, the driver may run however the handler ends.
        started = status == 0;
        // Asked for after a successful start as well, so this call is part of both traces.
        const QString errorText = board.getErrorMessage(status);
        if (status != 0) {
            log(0, QStringLiteral("Erro de inicialização . cód: %1 (%2) ").arg(status).arg(errorText));
            return;
        }
        log(0, QStringLiteral("Inicialização da Tarvik OK. "));
        log(0, QStringLiteral("Placas Detectadas: %1").arg(board.getCardCount()));
        log(0, QStringLiteral("Canais disponiveis: %1").arg(board.getPortCount()));
        // Covers just the threads and the channel setup; a refusal in the count calls above goes
        // to guarded() instead. A refusal in createThreads() also skips configureBoard(), and
        // `started` stays true in either case.
        try {
            createThreads();
            configureBoard();
        } catch (const HandlerError &) {
            box(QStringLiteral("Except"), QStringLiteral("Erro na Criação das Threads E1"));
        }
    }

    void createThreads()
    {
        const int ports = board.getPortCount();
        for (int portNumber = 1; portNumber <= ports; ++portNumber) {
            // Statuses without a text of their own, 0 among them, give an empty message and no log
            // line. The loop goes on whatever the status.
            const QString message = threadMessage(board.createE1Thread(portNumber));
            if (!message.isEmpty())
                log(portNumber, message);
        }
    }

    void configureBoard()
    {
        // The order of calls is the order of the expected trace. Two cards and 60 ports make 306
        // lines: the two counts, 4 card options and 300 channel settings. Statuses are ignored, so
        // a scripted failure changes a traced result and nothing else, while a refusal ends the
        // setup.
        const int cards = board.getCardCount();
        for (int card = 1; card <= cards; ++card) {
            board.setCardOptionA(card, 1);
            board.setCardOptionB(card, 2);
        }
        const int ports = board.getPortCount();
        for (int portNumber = 1; portNumber <= ports; ++portNumber) {
            board.setChannelParameter(portNumber, 10, 1);
            board.setChannelNumber(portNumber, channelNumber);
            board.setChannelParameter(portNumber, 7, 4);
            board.setChannelParameter(portNumber, 9, 1);
            board.setChannelParameter(portNumber, 8, 2);
        }
    }

    // Of these, 1280 and 1282 are not produced by the board model itself; they arrive as scripted
    // statuses.
    static QString threadMessage(int status)
    {
        switch (status) {
        case 1104:
            return QStringLiteral("O driver não foi iniciado");
        case 1110:
            return QStringLiteral("Comando enviado para uma placa FXO e não E1");
        case 1280:
            return QStringLiteral("Falha na inicialização da thread");
        case 1282:
            return QStringLiteral("Erro na criação da estrutura de comunicação da thread");
        case 1283:
            return QStringLiteral("A thread já havia sido iniciada anteriormente");
        default:
            return {};
        }
    }

    void stop()
    {
        // Hangup results are ignored, and a thread error is logged without ending the loop. A port
        // on a card that is not E1 answers 1110, so each such port logs one error at an ordinary
        // stop. With the driver stopped underneath, the count is 0 and the loop does nothing.
        const int ports = board.getPortCount();
        for (int portNumber = 1; portNumber <= ports; ++portNumber) {
            board.hangUp(portNumber);
            if (board.destroyE1Thread(portNumber) != 0)
                log(portNumber, QStringLiteral("Erro ao destruir Thread E1"));
        }
        // Only a stop that succeeds ends the driver; a refused one ends the handler before this.
        const bool stopped = board.stopDriver() == 0;
        log(0, stopped ? QStringLiteral("Placa Finalizada") : QStringLiteral("Erro ao finalizar placa"));
        started = !stopped;
    }

    void createRoom()
    {
        // Checked before any call, so a full window leaves no trace line.
        if (rooms.size() >= roomCapacity) {
            log(0, QStringLiteral("Erro ao criar recurso: limite de %1 salas atingido").arg(roomCapacity));
            return;
        }
        const int count = board.getPortCount();
        // The room is made as large as the board's port count. When the driver is not running the
        // count is 0 and the result -1104, which is logged as it stands.
        const int handle = board.createConference(1, count);
        if (handle <= 0) {
            log(0, QStringLiteral("Erro ao criar recurso %1").arg(handle));
            return;
        }
        log(0, QStringLiteral("Criou sala com handle %1").arg(handle));
        rooms.append(QString::number(handle));
        // The first room selects itself; later ones leave the selection and the shown ports alone.
        if (rooms.size() == 1) {
            current = 0;
            refreshPortList();
        }
    }

    void deleteRoom()
    {
        if (current < 0) {
            // Reached before any call, so the box is the whole outcome.
            box(title, QStringLiteral("Selecione um Recurso de Chat na Lista!"));
            return;
        }
        const int position = current;
        const int handle = toInt(rooms[position]);
        const QStringList members = memberList(position);
        for (const QString &member : members) {
            const int portNumber = toInt(member);
            // The port leaves this room first, and is then disabled and hung up wherever the
            // window lists it. This room's list is still filled at that point, so it matches as
            // well, and the board answers that disable with 1303. The status is ignored.
            board.conferenceRemovePort(handle, int16(portNumber));
            disableAndHangUpPort(portNumber);
        }
        // Members are cleared before the room is deleted: if the board refuses the deletion, the
        // room stays in the window with an empty list.
        list(position).clear();
        refreshPortList();
        board.deleteConference(1, handle);
        rooms.removeAt(position);
        // Moves later lists down one place to stay level with `rooms`. With three rooms, deleting
        // position 1 brings list 2 to position 1 and sends the cleared list to the back.
        std::rotate(lists.begin() + position, lists.begin() + position + 1, lists.end());
        lists.back().clear();
        if (!rooms.isEmpty()) {
            // The first room becomes the selection, wherever the deleted one stood.
            current = 0;
            refreshPortList();
        } else {
            current = -1;
            shown.clear();
            selected = -1;
        }
        log(0, QStringLiteral("Excluiu sala com handle %1").arg(handle));
    }

    void disableAndHangUpPort(int portNumber)
    {
        const QString text = QString::number(portNumber);
        // Goes through all rooms, and through repeated entries within a room. If port 5 is listed
        // twice in one room and nowhere else, deleting that room calls this twice with two matches
        // each: four disables, four hangups and four log lines.
        for (int position = 0; position < roomCapacity; ++position) {
            const QStringList members = memberList(position);
            for (const QString &member : members) {
                if (member != text)
                    continue;
                // A list past the last room would give an empty text and throw, but those lists
                // are empty and do not get here.
                const int handle = toInt(position < rooms.size() ? rooms[position] : QString());
                board.conferenceDisablePort(handle, int16(portNumber));
                board.hangUp(int16(portNumber));
                log(portNumber, QStringLiteral("Desabilita e desliga porta ") + text);
            }
        }
    }

    void refreshPortList()
    {
        // Takes a copy, so handlers that change a list must refresh `shown` or change it too. The
        // selected entry is always lost.
        shown = current >= 0 ? memberList(current) : QStringList();
        selected = -1;
    }

    void chooseRoom(const QString &key)
    {
        int target = current;
        if (key == u"Up")
            target = current - 1;
        else if (key == u"Down")
            target = current + 1;
        else if (key == u"Home")
            target = 0;
        else if (key == u"End")
            target = int(rooms.size()) - 1;
        // There is no wrapping at the ends. "End" without rooms gives -1 and is dropped here.
        // Choosing the room already selected does not refresh, so the selected port entry
        // survives.
        if (target < 0 || target >= rooms.size() || target == current)
            return;
        current = target;
        refreshPortList();
    }

    void step(int steps)
    {
        const int shownPort = port.toInt();
        // The result is held to 1 to 60: from 58, five steps up give 60. insertPort() may leave 61
        // in the edit, from which one step either way gives 60.
        port = QString::number(std::clamp(shownPort + steps, firstPort, lastPort));
    }

    void clickEntry(int row, bool toggle)
    {
        // A click below the last entry changes nothing.
        if (row >= shown.size())
            return;
        // A toggling click on the selected row clears the selection; a plain click keeps it.
        selected = toggle && selected == row ? -1 : row;
    }

    void insertPort()
    {
        if (current < 0) {
            box(title, QStringLiteral("Selecione um recurso."));
            return;
        }
        const int handle = toInt(roomText());
        const QString text = port;
        const int portNumber = toInt(text);
        // Both lists take the port before the board is asked, so the entry stays when the call
        // fails or is refused. They are extended separately because refreshPortList() would lose
        // the selected entry.
        shown.append(text);
        list(current).append(text);
        const int status = board.conferenceAddPort(handle, int16(portNumber));
        if (status == 0)
            log(0, QStringLiteral("Adicionou porta %1 no recurso %2").arg(text).arg(handle));
        else
            log(0, QStringLiteral("Erro ao adicionar porta no recurso %1 código %2").arg(handle).arg(status));
        // Sent whatever the add returned; its own status is ignored.
        board.conferenceDisablePort(handle, int16(portNumber));
        // Reached when neither call was refused, so a refusal leaves the same number in the edit.
        // No clamp applies here: inserting port 60 leaves "61".
        port = QString::number(portNumber + 1);
    }

    void removePort()
    {
        if (shown.isEmpty())
            return;
        // With nothing selected the first entry is taken, and it stays selected if the board
        // returns an error.
        if (selected < 0)
            selected = 0;
        const int handle = toInt(roomText());
        const int portNumber = toInt(shown[selected]);
        const int status = board.conferenceRemovePort(handle, int16(portNumber));
        if (status != 0) {
            log(0, QStringLiteral("Erro ao tentar remover porta. Cod: %1").arg(status));
            return;
        }
        // Past the end of the member list the window itself goes astray; the
        // check that lstPortas shows that list has failed before.
        if (selected < list(current).size())
            list(current).removeAt(selected);
        refreshPortList();
    }

    void enablePort()
    {
        if (selected < 0) {
            box(title, QStringLiteral("Seleciona a porta a ser habilitada"));
            return;
        }
        const int handle = toInt(roomText());
        const QString text = shown[selected];
        // 2 lies within the 1 to 3 that the board model accepts.
        const int status = board.conferenceEnablePort(handle, int16(toInt(text)), 2);
        if (status != 0) {
            log(0, QStringLiteral("Não foi possivel habilitar o canal! - cod %1").arg(status));
            return;
        }
        log(0, QStringLiteral("Porta %1 Habilitada").arg(text));
        // Appended at each success, so enabling the same port twice lists it twice.
        enabled.append(text);
    }

    void disablePort()
    {
        if (selected < 0) {
            box(title, QStringLiteral("Seleciona a porta a ser habilitada"));
            return;
        }
        const int handle = toInt(roomText());
        const QString text = shown[selected];
        // `enabled` is left as it is, whether or not the call succeeds.
        const int status = board.conferenceDisablePort(handle, int16(toInt(text)));
        if (status != 0)
            log(0, QStringLiteral("Não foi possivel desabilitar o canal! - cod %1").arg(status));
        else
            log(0, QStringLiteral("Porta %1 desabilitada").arg(text));
    }

    // Returns whether the board must carry the command out.
    bool boardCommand(const QStringList &words)
    {
        if (words.isEmpty())
            return false;
        const QString &name = words[0];
        QList<int> numbers;
        // numbers[i] belongs to words[i + 1], and a word that is no number counts as 0. An
        // operation's name therefore still takes up numbers[0].
        for (qsizetype i = 1; i < words.size(); ++i)
            numbers.append(words[i].toInt());
        if (name == u"ring" && numbers.size() == 1)
            return board.ring(numbers[0]);
        if (name == u"hangup" && numbers.size() == 1)
            return board.hangUpLine(numbers[0]);
        // The digits are read from the word itself, since a conversion would lose leading zeros
        // and signs such as "*".
        if (name == u"digits" && words.size() == 3)
            return board.digits(numbers[0], words[2]);
        if (name == u"e1state" && numbers.size() == 2)
            return board.e1State(numbers[0], numbers[1]);
        if (name == u"alarm" && numbers.size() == 4)
            return board.alarm(numbers[0], numbers[1], numbers[2], numbers[3]);
        if (name == u"raise" && words.size() >= 2) {
            TarvikLib::DispId event{};
            // An unknown name is read as a numeric id. mid(1) then skips the slot that word takes
            // in `numbers`.
            if (!TarvikLib::dispIdFromName(words[1], &event))
                event = static_cast<TarvikLib::DispId>(words[1].toInt());
            board.raise(event, numbers.mid(1));
            return true;
        }
        if (name == u"clear" && words.size() == 1) {
            board.clearPending();
            return true;
        }
        TarvikLib::DispId operation{};
        // The remaining commands need a known operation name, so an unknown one is reported as not
        // accepted.
        if (words.size() < 2 || !TarvikLib::dispIdFromName(words[1], &operation))
            return false;
        if (name == u"fail" && (words.size() == 3 || words.size() == 4)) {
            // "fail NAME 1107 3" gives the numbers 0, 1107 and 3: status 1107 for the next three
            // calls. Without the last word the count is 1.
            board.fail(operation, numbers[1], words.size() == 4 ? numbers[2] : 1);
            return true;
        }
        if (name == u"refuse" && (words.size() == 2 || words.size() == 3)) {
            board.refuse(operation, words.size() == 3 ? numbers[1] : 1);
            return true;
        }
        return false;
    }

    void deliverEvents()
    {
        // Each event is guarded on its own, so an error in one handler shows its box and the
        // following events are still handled.
        while (const std::optional<BoardEvent> event = board.takeEvent())
            guarded([this, &event] { handle(*event); });
    }

    void handle(const BoardEvent &event)
    {
        const QList<int> &args = event.args;
        // Does not check the index, so each case tests the argument count first. Events with too
        // few arguments are ignored, and extra arguments do no harm.
        const auto arg = [&args](qsizetype index) { return int16(args[index]); };
        switch (event.id) {
        case TarvikLib::DispId::OnRingDetected:
            if (args.size() >= 1) {
                log(arg(0), QStringLiteral("Ring"));
                // The ring is logged before the pickup, so a refused pickup leaves the log line
                // followed by an error box.
                if (board.pickUp(arg(0), 100) != 0)
                    log(arg(0), QStringLiteral("Erro ao atender"));
            }
            break;
        case TarvikLib::DispId::OnAfterPickup:
            if (args.size() >= 1)
                log(arg(0), QStringLiteral("Atendeu"));
            break;
        case TarvikLib::DispId::OnDigitDetected:
            // Just the low byte counts: 53 and 309 both give "5".
            if (args.size() >= 2)
                log(arg(0), QStringLiteral("Digito ") + windows1252(arg(1) & 0xFF));
            break;
        case TarvikLib::DispId::OnE1StateChange:
            if (args.size() >= 2 && !e1StateMessage(arg(1)).isEmpty())
                log(arg(0), e1StateMessage(arg(1)));
            break;
        case TarvikLib::DispId::OnE1Alarm:
            // The E1 id, argument 1, is not shown. Card 2 with code 16 and data 1 logs "Placa 2
            // ->Perda de sinal ON".
            if (args.size() >= 4 && !alarmSuffix(arg(2), arg(3)).isEmpty())
                log(0, QStringLiteral("Placa %1").arg(arg(0)) + alarmSuffix(arg(2), arg(3)));
            break;
        default:
            break;
        }
    }

    static QChar windows1252(int byte)
    {
        // 0x80 to 0x9F; the five unused codes stand for their C1 controls.
        static constexpr char16_t high[32] = {
            0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
            0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
            0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
        };
        // Outside the table's range a byte is its own code point, so 0x41 stays "A". The argument
        // must be 0 to 255, which the caller's mask ensures.
        return byte >= 0x80 && byte <= 0x9F ? QChar(high[byte - 0x80]) : QChar(char16_t(byte));
    }

    static QString e1StateMessage(int state)
    {
        switch (state) {
        case 4107:
            return QStringLiteral("E1 Ocupação");
        case 4109:
            return QStringLiteral("E1 Número Recebido");
        case 4113:
            return QStringLiteral("E1 Não disponível");
        case 4115:
            return QStringLiteral("E1 Congestionamento");
        case 4116:
            return QStringLiteral("E1 Fim da Chamada");
        case 4117:
            return QStringLiteral("E1 Não completada");
        case 4119:
            return QStringLiteral("E1 Categoria");
        // An empty text tells the caller to log nothing.
        default:
            return {};
        }
    }

    static QString alarmSuffix(int code, int data)
    {
        const bool on = data == 1;
        // The one code that is silent when its alarm is off; the others report both ON and OFF.
        if (code == 1)
            return on ? QStringLiteral(" ->Escorregamento (problema de sincronismo) - 1") : QString();
        const char *name = nullptr;
        // Codes are compared whole, not as bits, so 6 matches neither 2 nor 4 and gives no line.
        switch (code) {
        case 2:
            name = "Alarme remoto";
            break;
        case 4:
            name = "Indicação de alarme";
            break;
        case 8:
            name = "Indicação de alarme canal 16";
            break;
        case 16:
            name = "Perda de sinal";
            break;
        case 32:
            name = "Reservado";
            break;
        case 64:
            name = "Sincronismo de multiquadro";
            break;
        case 128:
            name = "Sincronismo de quadro";
            break;
        default:
            return {};
        }
        // Any data other than 1 counts as OFF. The accented names are narrow strings and need
        // decoding as UTF-8.
        return QStringLiteral(" ->") + QString::fromUtf8(name) + (on ? QStringLiteral(" ON") : QStringLiteral(" OFF"));
    }

    // at() throws for -1 too, since the cast makes it a huge index; callers need a selected room.
    QStringList &list(int position) { return lists.at(static_cast<std::size_t>(position)); }

    BoardModel board;
    const WalkConfigs &configs;
    QString title;
    QString configPath;
    ActionOutcome outcome;

    QStringList rooms;
    std::array<QStringList, roomCapacity> lists;
    int current = -1;
    // Empty while no room is selected.
    QStringList shown;
    int selected = -1;
    QStringList enabled;
    QString port = QStringLiteral("1");
    // The window's own belief, which can differ from the board's: a scripted start status of 0
    // sets it although the modelled driver is not running.
    bool started = false;
};
