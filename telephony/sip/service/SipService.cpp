/*
 * Carries calls from other threads over to the one thread that owns the SIP stack. A shared
 * pointer, guarded by the mutex, is both the link to that thread and the record of having been
 * started: start() fills it, stop() empties it, and the commands copy it under the lock, then post
 * a closure through the copy. A command's outcome therefore says whether it could be handed over,
 * not what the engine made of it; among the posted calls, only stats() waits for a result.
 */
#include "SipService.h"

#include "SipEngine.h"
#include "SipThread.h"

namespace TarvikSip {

SipService::SipService(SipLineEvents &events)
    : events(events)
{ }

SipService::~SipService()
{
    stop();
}

TarvikBoard::Outcome SipService::start(const SipSettings &settings, const std::vector<int> &ports)
{
    std::lock_guard lock(mutex);
    if (thread)
        return TarvikBoard::fail(QStringLiteral("as linhas SIP já estão em funcionamento"));
    const std::string rangeError = checkRtpPortsFor(settings.rtpPorts, static_cast<int>(ports.size()));
    if (!rangeError.empty())
        return TarvikBoard::fail(QString::fromStdString(rangeError));
    auto started = std::make_shared<SipThread>();
    const std::string error = started->start(settings, ports, events);
    if (!error.empty())
        return TarvikBoard::fail(QString::fromStdString(error));
    // Stored only after a start without error: a failed one leaves the pointer null, so start()
    // may be tried again.
    thread = std::move(started);
    return {};
}

void SipService::stop()
{
    std::shared_ptr<SipThread> stopping;
    {
        std::lock_guard lock(mutex);
        // Moved out under the lock but joined outside it, so that a method called on the SIP
        // thread meanwhile can still take the mutex. Of two stops at once, the later finds null
        // and returns without waiting.
        stopping = std::move(thread);
    }
    if (!stopping)
        return;
    // Every command posted before runs first; later ones find no thread.
    stopping->requestStop();
    stopping->join();
}

bool SipService::started() const
{
    std::lock_guard lock(mutex);
    return thread != nullptr;
}

bool SipService::running() const
{
    std::lock_guard lock(mutex);
    // The pointer outlives a thread that ended by itself, until stop(); only the empty reason
    // tells a running one.
    return thread && thread->endedOnItsOwn().empty();
}

std::string SipService::threadEnded() const
{
    std::lock_guard lock(mutex);
    return thread ? thread->endedOnItsOwn() : std::string();
}

TarvikBoard::Outcome SipService::post(std::function<void(SipEngine &)> work) const
{
    std::shared_ptr<SipThread> target;
    {
        std::lock_guard lock(mutex);
        // The copy keeps the SipThread object alive while posting, even if stop() lets go of the
        // service's own pointer meanwhile.
        target = thread;
    }
    if (!target)
        return TarvikBoard::fail(QStringLiteral("as linhas SIP não estão em funcionamento"));
    return target->post(std::move(work));
}

TarvikBoard::Outcome SipService::startRegistrations()
{
    return post([](SipEngine &engine) { engine.startRegistrations(); });
}

TarvikBoard::Outcome SipService::setNumber(int port, const std::string &number)
{
    return post([port, number](SipEngine &engine) { engine.setNumber(port, number); });
}

TarvikBoard::Outcome SipService::answer(int port, TarvikBoard::LineCallId call)
{
    return post([port, call](SipEngine &engine) { engine.answer(port, call); });
}

TarvikBoard::Outcome SipService::release(int port, TarvikBoard::LineCallId call)
{
    return post([port, call](SipEngine &engine) { engine.release(port, call); });
}

TarvikBoard::Outcome SipService::dial(int port, const DialTarget &target, TarvikBoard::LineCallId call,
                                      DialEvents &events)
{
    // The closure may run after the caller has returned, so target is captured by copy; events
    // stays a reference.
    return post([port, target, call, &events](SipEngine &engine) { engine.dial(port, target, call, events); });
}

TarvikBoard::Outcome SipService::setRooms(const TarvikBoard::RoomMembers &rooms)
{
    // Lines not started have no audio to mix; the next start is given the rooms.
    if (!started())
        return {};
    return post([rooms](SipEngine &engine) { engine.setRooms(rooms); });
}

SipStats SipService::stats() const
{
    std::shared_ptr<SipThread> target;
    {
        std::lock_guard lock(mutex);
        target = thread;
    }
    if (!target)
        return {};
    // On the SIP thread itself, waiting for a posted question would block the very thread that has
    // to answer it.
    if (target->isCurrent())
        return target->engine()->stats();
    auto answer = std::make_shared<std::promise<SipStats>>();
    std::future<SipStats> result = answer->get_future();
    if (!target->post([answer](SipEngine &engine) { answer->set_value(engine.stats()); }))
        return {};
    try {
        return result.get();
    } catch (const std::future_error &) {
        // The thread ended before it got to the question.
        return {};
    }
}

} // namespace TarvikSip
