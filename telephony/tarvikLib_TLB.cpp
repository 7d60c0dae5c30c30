/*
 * Passes the control's calls to a backend and brings the backend's events to the window's thread.
 * A call runs at once on its caller's thread, with its arguments packed as variants and the answer
 * converted back. An event is stored under queueMutex and a drain is posted; the drain takes
 * events one at a time and calls their handlers with the lock released. drainPosted is true while
 * a posted drain has not begun, so one at most waits in the event loop.
 */
#include "tarvikLib_TLB.h"

#include <QElapsedTimer>

using TarvikLib::DispId;
using TarvikLib::Variant;
using TarvikLib::VariantList;

namespace {

// Checked between events only, so one slow handler can overrun it.
constexpr qint64 DrainSliceMs = 10;

} // namespace

Ttarvik::Ttarvik(QWidget *parent)
    : QWidget(parent)
    , backend(TarvikLib::ControlRegistry::instance().create(QString::fromLatin1(TarvikLib::CLASS_Ttarvik)))
{
    // The control draws nothing while the program runs.
    hide();
    backend->setEventSink([this](DispId id, const VariantList &args) { enqueue(id, args); });
}

Ttarvik::~Ttarvik()
{
    // Members are destroyed in reverse order, the queue and its mutex before the backend. Without
    // this, an event raised in between would reach members already gone.
    backend->setEventSink({});
}

short Ttarvik::invokeStatus(DispId id, VariantList args)
{
    return TarvikLib::toInt16(backend->invoke(id, args));
}

short Ttarvik::StartDriver()
{
    return invokeStatus(DispId::StartDriver, {});
}

short Ttarvik::StopDriver()
{
    return invokeStatus(DispId::StopDriver, {});
}

short Ttarvik::PickUp(short port, int value)
{
    // The casts fix the type each argument has in the variant: 16 bits for a port, 32 for the
    // value.
    return invokeStatus(DispId::PickUp, {std::int16_t(port), std::int32_t(value)});
}

short Ttarvik::HangUp(short port)
{
    return invokeStatus(DispId::HangUp, {std::int16_t(port)});
}

short Ttarvik::CreateE1Thread(short port)
{
    return invokeStatus(DispId::CreateE1Thread, {std::int16_t(port)});
}

short Ttarvik::DestroyE1Thread(short port)
{
    return invokeStatus(DispId::DestroyE1Thread, {std::int16_t(port)});
}

short Ttarvik::SetChannelNumber(short port, const QString &number)
{
    return invokeStatus(DispId::SetChannelNumber, {std::int16_t(port), number});
}

int Ttarvik::CreateConference(short type, short portCount)
{
    // Skips invokeStatus, which would cut the 32-bit conference handle to 16 bits.
    return TarvikLib::toInt32(backend->invoke(DispId::CreateConference, {std::int16_t(type), std::int16_t(portCount)}));
}

short Ttarvik::DeleteConference(short type, int handle)
{
    return invokeStatus(DispId::DeleteConference, {std::int16_t(type), std::int32_t(handle)});
}

short Ttarvik::ConferenceAddPort(int handle, short port)
{
    return invokeStatus(DispId::ConferenceAddPort, {std::int32_t(handle), std::int16_t(port)});
}

short Ttarvik::ConferenceRemovePort(int handle, short port)
{
    return invokeStatus(DispId::ConferenceRemovePort, {std::int32_t(handle), std::int16_t(port)});
}

short Ttarvik::ConferenceEnablePort(int handle, short port, short mode)
{
    return invokeStatus(DispId::ConferenceEnablePort, {std::int32_t(handle), std::int16_t(port), std::int16_t(mode)});
}

short Ttarvik::ConferenceDisablePort(int handle, short port)
{
    return invokeStatus(DispId::ConferenceDisablePort, {std::int32_t(handle), std::int16_t(port)});
}

short Ttarvik::GetPortCount()
{
    return invokeStatus(DispId::GetPortCount, {});
}

short Ttarvik::GetCardCount()
{
    return invokeStatus(DispId::GetCardCount, {});
}

short Ttarvik::SetChannelParameter(short port, short parameter, int value)
{
    return invokeStatus(DispId::SetChannelParameter,
                        {std::int16_t(port), std::int16_t(parameter), std::int32_t(value)});
}

short Ttarvik::SetCardOptionA(short card, short option)
{
    return invokeStatus(DispId::SetCardOptionA, {std::int16_t(card), std::int16_t(option)});
}

short Ttarvik::SetCardOptionB(short card, short option)
{
    return invokeStatus(DispId::SetCardOptionB, {std::int16_t(card), std::int16_t(option)});
}

void Ttarvik::GetErrorMessage(short status, TarvikLib::TextBuffer &buffer)
{
    // std::ref hands over the caller's own buffer, not a copy, for the text to be written into.
    backend->invoke(DispId::GetErrorMessage, {std::int16_t(status), std::ref(buffer)});
}

short Ttarvik::GetVersion(TarvikLib::TextBuffer &buffer, short selector)
{
    return invokeStatus(DispId::GetVersion, {std::ref(buffer), std::int16_t(selector)});
}

void Ttarvik::setConfigPath(const QString &path)
{
    backend->setProperty(DispId::ConfigPath, path);
}

bool Ttarvik::DriverEnabled()
{
    return TarvikLib::toInt16(backend->getProperty(DispId::DriverEnabled)) != 0;
}

void Ttarvik::enqueue(DispId id, const VariantList &args)
{
    const std::lock_guard lock(queueMutex);
    queue.push_back({id, args});
    postDrainLocked();
}

// The caller holds queueMutex, which guards drainPosted as well as the queue.
void Ttarvik::postDrainLocked()
{
    if (drainPosted)
        return;
    drainPosted = true;
    // Queued even when already on the window's thread, so a handler does not run inside the
    // backend call that raised its event.
    QMetaObject::invokeMethod(this, &Ttarvik::drainEvents, Qt::QueuedConnection);
}

bool Ttarvik::takeNextEvent(QueuedEvent &event)
{
    // Held only while taking the event: a handler that makes the backend raise another would
    // otherwise block in enqueue.
    const std::lock_guard lock(queueMutex);
    if (queue.empty())
        return false;
    event = std::move(queue.front());
    queue.pop_front();
    // Keep a drain posted while events wait, so that a handler's modal box,
    // which runs a nested event loop, lets the next events through in order.
    if (!queue.empty())
        postDrainLocked();
    return true;
}

void Ttarvik::drainEvents()
{
    {
        const std::lock_guard lock(queueMutex);
        // Cleared before any event is taken, so one raised from here on posts a new drain. Cleared
        // at the end, it could leave an event that came after the last take with no drain to
        // deliver it.
        drainPosted = false;
    }
    // A board that raises events faster than they are handled must not starve
    // the window: after a slice of work the rest waits for the next turn.
    QElapsedTimer slice;
    slice.start();
    // A handler's nested event loop can run another drain inside this one, so these two signals
    // may come nested.
    emit deliveryStarted();
    QueuedEvent event;
    // The time is tested before an event is taken, so none is popped and then left undelivered.
    while (slice.elapsed() < DrainSliceMs && takeNextEvent(event))
        deliver(event);
    emit deliveryFinished();
}

void Ttarvik::deliver(const QueuedEvent &event)
{
    const VariantList &args = event.args;
    // Does not check the index: each case tests the argument count first.
    const auto arg = [&args](std::size_t index) { return short(TarvikLib::toInt16(args[index])); };
    switch (event.id) {
    case DispId::OnAfterPickup:
        // An event with no handler or too few arguments is dropped without notice; here and below,
        // extra arguments are ignored.
        if (OnAfterPickup && args.size() >= 1)
            OnAfterPickup(this, arg(0));
        break;
    case DispId::OnRingDetected:
        if (OnRingDetected && args.size() >= 1)
            OnRingDetected(this, arg(0));
        break;
    case DispId::OnDigitDetected:
        if (OnDigitDetected && args.size() >= 2)
            OnDigitDetected(this, arg(0), arg(1));
        break;
    case DispId::OnE1StateChange:
        if (OnE1StateChange && args.size() >= 2)
            OnE1StateChange(this, arg(0), arg(1));
        break;
    case DispId::OnE1Alarm:
        if (OnE1Alarm && args.size() >= 4)
            OnE1Alarm(this, arg(0), arg(1), arg(2), arg(3));
        break;
    default:
        break;
    }
}
