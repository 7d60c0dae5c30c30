// A board of SIP lines and nothing else, for the real-client tests: it
// answers every call, keeps the lines it is given in one room with talk and
// listen, and prints what the lines report, one event a line:
//   ready | ring PORT PEER | ringing PORT | up PORT | digit PORT D | hangup PORT | dropped COMMAND PORT | stats ...
//   | record PORT END STATUS REASON (with --records on: a call's record as it ended, END being refused,
//     caller, console or failure)
//   (stats: forbidden=N unanswered=N strangerAnswersDropped=N rateLimited=N receiveBuffer=BYTES
//    rooms=ROOM:RATE:ENCODINGS:SHARING;... portN=STATE,codec=...,discarded=...,
//    each reason for a discard, dropped=...,delay=MS,...,rate=...,concealed=...)
// Reads commands from stdin: "release PORT", "stats", "quit" (or end of input).
// For TLS and SRTP: a PEM with the certificate and its key, and
// sip.media_encryption; --concealment sets sip.concealment;
// --media-timeout and --hold-timeout set sip.media_timeout and
// sip.hold_timeout, below the key's least too, for tests; --room PORT:ROOM
// puts a port in another room than 1 (0: in none), --mode PORT:MODE gives it
// another mode than talk-listen (listen, talk, disabled);
// --max-requests-per-address sets sip.max_requests_per_address. Options go
// before the rest.
//
//   sip_room_peer [--tls-certificate PEM] [--media-encryption MODE] [--concealment on|off]
//                 [--media-timeout SECONDS] [--hold-timeout SECONDS] [--room PORT:ROOM]... [--mode PORT:MODE]...
//                 [--records on|off] [--max-requests-per-address N]
//                 LISTEN RTP_PORTS ALLOW PORT...
//   sip_room_peer 127.0.0.1:5090 20000-20099 127.0.0.0/8 1 2
#include "CallRecord.h"
#include "GuardedFile.h"
#include "SipService.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

using namespace TarvikSip;

namespace {

class PrintingBoard : public SipLineEvents
{
public:
    SipService *lines = nullptr;
    bool printsRecords = false;

    Refusal incomingCall(int port, TarvikBoard::LineCallId call, const std::string &peer) override
    {
        {
            std::lock_guard lock(mutex);
            calls[port] = call;
        }
        print("ring " + std::to_string(port) + " " + peer);
        (void)lines->answer(port, call);
        return {};
    }
    void ringing(int port) override { print("ringing " + std::to_string(port)); }
    void callUp(int port) override { print("up " + std::to_string(port)); }
    void digit(int port, char digit) override { print("digit " + std::to_string(port) + " " + digit); }
    void farEndHungUp(int port) override { print("hangup " + std::to_string(port)); }
    void callFailed(int port, const std::string &, const std::string &reason) override
    {
        print("failed " + std::to_string(port) + " " + reason);
    }
    void refused(const std::string &request, const std::string &peer, int status, const std::string &) override
    {
        print("refused " + std::to_string(status) + " " + request + " " + peer);
    }
    void registrationChanged(const RegistrationStatus &) override { }
    void serverFailed(const RegistrationStatus &, const std::string &, const std::string &, const std::string &) override { }
    void commandDropped(const char *command, int port, TarvikBoard::LineCallId, const std::string &) override
    {
        print(std::string("dropped ") + command + " " + std::to_string(port));
    }
    void callRecorded(const CallRecord &record) override
    {
        if (!printsRecords)
            return;
        static const std::map<CallEnd, const char *> Ends{{CallEnd::Refused, "refused"},
                                                          {CallEnd::Caller, "caller"},
                                                          {CallEnd::Console, "console"},
                                                          {CallEnd::Failure, "failure"}};
        print("record " + std::to_string(record.port) + " " + Ends.at(record.end) + " " +
              std::to_string(record.status) + " " + record.reason);
    }

    // The port's latest call: the one a release from stdin is for.
    void release(int port)
    {
        TarvikBoard::LineCallId call = TarvikBoard::LineCallId::None;
        {
            std::lock_guard lock(mutex);
            call = calls[port];
        }
        (void)lines->release(port, call);
    }

    void print(const std::string &line)
    {
        std::lock_guard lock(mutex);
        std::cout << line << std::endl;
    }

private:
    std::mutex mutex;
    std::map<int, TarvikBoard::LineCallId> calls;
};

std::string statsLine(const SipStats &stats)
{
    std::ostringstream text;
    text << "stats forbidden=" << stats.forbiddenRequests << " unanswered=" << stats.forbiddenUnanswered
         << " strangerAnswersDropped=" << stats.strangerAnswersDropped << " rateLimited=" << stats.rateLimitedRequests
         << " receiveBuffer=" << stats.receiveBufferBytes << " rooms=";
    // ROOM:RATE:ENCODINGS:SHARING, ';' between rooms.
    for (const RoomStats &room : stats.rooms)
        text << (&room == stats.rooms.data() ? "" : ";") << room.room << ':' << room.rate << ':' << room.encodings
             << ':' << room.sharing;
    for (const LineStats &line : stats.lines)
        text << " port" << line.port << "=" << callStateText(line.state) << ",codec=" << line.codec
             << ",received=" << line.framesReceived << ",sent=" << line.framesSent << ",lost=" << line.framesLost
             << ",late=" << line.framesLate << ",discarded=" << line.framesDiscarded
             << ",duplicate=" << line.discardedDuplicate << ",early=" << line.discardedEarly
             << ",payload=" << line.discardedPayload << ",stray=" << line.discardedStray
             << ",stranger=" << line.discardedStranger << ",held=" << line.discardedHeld
             << ",dropped=" << line.framesDropped << ",delay=" << line.playoutDelayMs
             << ",events=" << line.telephoneEvents << ",underruns=" << line.underruns
             << ",encryption=" << line.encryption << ",srtpRejected=" << line.srtpRejected
             << ",stun=" << line.stunRequests << ",rate=" << line.sampleRate << ",concealed=" << line.framesConcealed;
    return text.str();
}

template<typename T>
T valueOrExit(const TarvikBoard::Result<T> &parsed)
{
    if (!parsed.ok()) {
        std::cerr << parsed.reason().toStdString() << std::endl;
        std::exit(2);
    }
    return parsed.value();
}

uint32_t secondsOrExit(const char *option, const char *value)
{
    char *end = nullptr;
    const unsigned long seconds = std::strtoul(value, &end, 10);
    if (*value < '0' || *value > '9' || *end != '\0' || seconds > UINT32_MAX) {
        std::cerr << option << ": " << value << " is no number of seconds" << std::endl;
        std::exit(2);
    }
    return uint32_t(seconds);
}

// PORT:VALUE, as --room and --mode take it.
std::pair<int, std::string> portValueOrExit(const char *option, const std::string &text)
{
    const std::size_t colon = text.find(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(text.substr(0, colon).c_str());
    if (port < 1) {
        std::cerr << option << ": " << text << " is not PORT:VALUE" << std::endl;
        std::exit(2);
    }
    return {port, text.substr(colon + 1)};
}

TarvikLib::EnableMode modeOrExit(const std::string &name)
{
    static const std::map<std::string, TarvikLib::EnableMode> Modes{
        {"talk-listen", TarvikLib::EnableMode::TalkAndListen},
        {"listen", TarvikLib::EnableMode::ListenOnly},
        {"talk", TarvikLib::EnableMode::TalkOnly},
        {"disabled", TarvikLib::EnableMode::Disabled}};
    const auto found = Modes.find(name);
    if (found == Modes.end()) {
        std::cerr << "--mode: " << name << " is none of talk-listen, listen, talk, disabled" << std::endl;
        std::exit(2);
    }
    return found->second;
}

} // namespace

int main(int argc, char *argv[])
{
    SipSettings settings;
    std::map<int, int> roomOf; // by port, when not room 1; 0: in no room
    std::map<int, TarvikLib::EnableMode> modeOf; // by port, when not talk and listen
    bool printsRecords = false;
    int first = 1;
    for (; first + 1 < argc && std::string(argv[first]).rfind("--", 0) == 0; first += 2) {
        const std::string option = argv[first];
        const char *value = argv[first + 1];
        if (option == "--tls-certificate") {
            TarvikBoard::Result<SecretBytes> pem = readGuardedFile(value, "--tls-certificate");
            if (!pem.ok()) {
                std::cerr << pem.reason().toStdString() << std::endl;
                std::exit(2);
            }
            settings.tlsIdentity = std::make_shared<const TlsIdentity>(TlsIdentity{value, std::move(pem.value())});
        } else if (option == "--media-encryption") {
            settings.mediaEncryption = valueOrExit(parseMediaEncryption(value));
        } else if (option == "--concealment") {
            settings.concealment = valueOrExit(parseConcealment(value));
        } else if (option == "--media-timeout") {
            settings.mediaTimeoutSeconds = secondsOrExit(argv[first], value);
        } else if (option == "--hold-timeout") {
            settings.holdTimeoutSeconds = secondsOrExit(argv[first], value);
        } else if (option == "--room") {
            const auto [port, room] = portValueOrExit(argv[first], value);
            roomOf[port] = std::atoi(room.c_str());
        } else if (option == "--mode") {
            const auto [port, mode] = portValueOrExit(argv[first], value);
            modeOf[port] = modeOrExit(mode);
        } else if (option == "--max-requests-per-address") {
            settings.maxRequestsPerAddress = valueOrExit(parseRequestsPerAddress(value));
        } else if (option == "--records") {
            printsRecords = std::string(value) == "on";
        } else {
            break;
        }
    }
    if (argc < first + 4) {
        std::cerr << "usage: sip_room_peer [--tls-certificate PEM] [--media-encryption MODE] [--concealment on|off] "
                     "[--media-timeout SECONDS] [--hold-timeout SECONDS] [--room PORT:ROOM]... [--mode PORT:MODE]... "
                     "[--records on|off] [--max-requests-per-address N] LISTEN RTP_PORTS ALLOW PORT..."
                  << std::endl;
        return 2;
    }
    settings.listen = valueOrExit(parseListen(argv[first]));
    settings.rtpPorts = valueOrExit(parseRtpPorts(argv[first + 1]));
    settings.allow = valueOrExit(parseAllow(argv[first + 2]));
    std::vector<int> ports;
    TarvikBoard::RoomMembers rooms;
    for (int i = first + 3; i < argc; ++i) {
        const int port = ports.emplace_back(std::atoi(argv[i]));
        const int room = roomOf.count(port) ? roomOf[port] : 1;
        if (room != 0)
            rooms[room].push_back({port, modeOf.count(port) ? modeOf[port] : TarvikLib::EnableMode::TalkAndListen});
    }

    PrintingBoard board;
    board.printsRecords = printsRecords;
    SipService lines(board);
    board.lines = &lines;
    const TarvikBoard::Outcome started = lines.start(settings, ports);
    if (!started) {
        std::cerr << started.reason().toStdString() << std::endl;
        return 1;
    }
    (void)lines.setRooms(rooms);
    board.print("ready");

    std::string command;
    while (std::getline(std::cin, command) && command != "quit") {
        if (command == "stats")
            board.print(statsLine(lines.stats()));
        else if (command.rfind("release ", 0) == 0)
            board.release(std::atoi(command.c_str() + 8));
    }
    lines.stop();
    board.print("stopped");
    return 0;
}
