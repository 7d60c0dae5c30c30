// The SIP thread's state: libre's SIP stack on the listen address, the lines,
// the rooms' mixer and the 20 ms clock. Built, used and destroyed on that
// thread only; SipLines hands it work through the loop's message queue.
#pragma once

#include "LibreHeaders.h"
#include "RoomMixer.h"
#include "RtpPortPool.h"
#include "SipLine.h"

#include <functional>
#include <memory>
#include <vector>

namespace TarvikSip {

class SipEngine
{
public:
    SipEngine(const SipSettings &settings, const std::vector<int> &ports, SipLineEvents &events);
    ~SipEngine();

    SipEngine(const SipEngine &) = delete;
    SipEngine &operator=(const SipEngine &) = delete;

    // Binds the SIP address and starts the clock: empty, or why not.
    std::string open();
    // Ends every call and closes the sockets; finished() runs once the
    // stack has let go (its BYEs answered, or after a grace period).
    void close(std::function<void()> finished);

    void answer(int port);
    void release(int port);
    void setRooms(const TarvikBoard::RoomMembers &rooms);
    SipStats stats() const;

private:
    static bool onRequest(const struct sip_msg *msg, void *arg);
    static void onInvite(const struct sip_msg *msg, void *arg);
    static void onStackClosed(void *arg);
    static void onCloseTimeout(void *arg);
    static void onCloseAbandoned(void *arg);
    static void onTick(void *arg);

    SipLine *lineFor(int port);
    void invite(const struct sip_msg *msg);
    void tick();
    void exchangeFrames();
    void scheduleTick();
    void finishClose();

    SipSettings settings;
    SipLineEvents &events;
    RtpPortPool rtpPorts;
    LineContext context;
    std::vector<std::unique_ptr<SipLine>> lines; // by port; null for ports that are not SIP lines
    RoomMixer mixer;
    std::vector<const AudioFrame *> heard;
    std::vector<AudioFrame> toSend;

    struct sip *stack = nullptr;
    struct sip_lsnr *gate = nullptr;
    struct tmr clock;
    struct tmr closeTimer;
    uint64_t nextTick = 0;
    uint64_t forbidden = 0;
    std::vector<uint64_t> lateness;
    std::function<void()> whenClosed;
    bool closing = false;
    bool ownsStack = false; // until close() hands our reference back
};

} // namespace TarvikSip
