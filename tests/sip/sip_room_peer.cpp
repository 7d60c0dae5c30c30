// A board of SIP lines and nothing else, for the real-client tests: it
// answers every call, keeps the lines it is given in one room with talk and
// listen, and prints what the lines report, one event a line:
//   ready | ring PORT PEER | ringing PORT | up PORT | digit PORT D | hangup PORT | dropped COMMAND PORT | stats ...
//   (stats: forbidden=N rooms=ROOM:RATE:ENCODINGS:SHARING;... portN=STATE,codec=...,rate=...,concealed=...)
// Reads commands from stdin: "release PORT", "stats", "quit" (or end of input).
// For TLS and SRTP: a PEM with the certificate and its key, and
// sip.media_encryption; --concealment sets sip.concealment. Options go
// before the rest.
//
//   sip_room_peer [--tls-certificate PEM] [--media-encryption MODE] [--concealment on|off]
//                 LISTEN RTP_PORTS ALLOW PORT...
//   sip_room_peer 127.0.0.1:5090 20000-20099 127.0.0.0/8 1 2
#include "GuardedFile.h"
#include "SipService.h"

#include <cstdio>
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
    text << "stats forbidden=" << stats.forbiddenRequests << " rooms=";
    // ROOM:RATE:ENCODINGS:SHARING, ';' between rooms.
    for (const RoomStats &room : stats.rooms)
        text << (&room == stats.rooms.data() ? "" : ";") << room.room << ':' << room.rate << ':' << room.encodings
             << ':' << room.sharing;
    for (const LineStats &line : stats.lines)
        text << " port" << line.port << "=" << callStateText(line.state) << ",codec=" << line.codec
             << ",received=" << line.framesReceived << ",sent=" << line.framesSent << ",lost=" << line.framesLost
             << ",late=" << line.framesLate << ",discarded=" << line.framesDiscarded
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

} // namespace

int main(int argc, char *argv[])
{
    SipSettings settings;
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
        } else {
            break;
        }
    }
    if (argc < first + 4) {
        std::cerr << "usage: sip_room_peer [--tls-certificate PEM] [--media-encryption MODE] [--concealment on|off] "
                     "LISTEN RTP_PORTS ALLOW PORT..."
                  << std::endl;
        return 2;
    }
    settings.listen = valueOrExit(parseListen(argv[first]));
    settings.rtpPorts = valueOrExit(parseRtpPorts(argv[first + 1]));
    settings.allow = valueOrExit(parseAllow(argv[first + 2]));
    std::vector<int> ports;
    std::vector<TarvikBoard::RoomMember> room;
    for (int i = first + 3; i < argc; ++i) {
        ports.push_back(std::atoi(argv[i]));
        room.push_back({ports.back(), TarvikLib::EnableMode::TalkAndListen});
    }

    PrintingBoard board;
    SipService lines(board);
    board.lines = &lines;
    const TarvikBoard::Outcome started = lines.start(settings, ports);
    if (!started) {
        std::cerr << started.reason().toStdString() << std::endl;
        return 1;
    }
    (void)lines.setRooms({{1, room}});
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
