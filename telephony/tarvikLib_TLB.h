// Ttarvik: the telephony control as the window hosts it. Typed operations and
// properties go through the backend's dispatch seam by dispatch id; events
// raised on any thread are queued and delivered on the window's thread, in
// the order raised, to the handler connected to each. A handler is called
// plainly: the window wraps each connection in its own guard.
#pragma once

#include "TarvikContract.h"

#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class Ttarvik : public QWidget
{
    Q_OBJECT

public:
    // Creates the backend registered under the control's class id; throws
    // when there is none or it cannot be created.
    explicit Ttarvik(QWidget *parent);
    ~Ttarvik() override;

    short StartDriver();
    short StopDriver();
    short PickUp(short port, int value);
    short HangUp(short port);
    short CreateE1Thread(short port);
    short DestroyE1Thread(short port);
    short SetChannelNumber(short port, const QString &number);
    int CreateConference(short type, short portCount);
    short DeleteConference(short type, int handle);
    short ConferenceAddPort(int handle, short port);
    short ConferenceRemovePort(int handle, short port);
    short ConferenceEnablePort(int handle, short port, short mode);
    short ConferenceDisablePort(int handle, short port);
    short GetPortCount();
    short GetCardCount();
    short SetChannelParameter(short port, short parameter, int value);
    short SetCardOptionA(short card, short option);
    short SetCardOptionB(short card, short option);
    void GetErrorMessage(short status, TarvikLib::TextBuffer &buffer);
    short GetVersion(TarvikLib::TextBuffer &buffer, short selector);

    void setConfigPath(const QString &path);
    bool DriverEnabled();

    std::function<void(QObject *ASender, short Port)> OnAfterPickup;
    std::function<void(QObject *ASender, short Port)> OnRingDetected;
    std::function<void(QObject *ASender, short Port, short Digit)> OnDigitDetected;
    std::function<void(QObject *ASender, short Port, short State)> OnE1StateChange;
    std::function<void(QObject *ASender, short Card, short E1Id, short AlarmCode, short AlarmData)> OnE1Alarm;

signals:
    // Around each run of queued events delivered in one go.
    void deliveryStarted();
    void deliveryFinished();

private:
    struct QueuedEvent
    {
        TarvikLib::DispId id;
        TarvikLib::VariantList args;
    };

    short invokeStatus(TarvikLib::DispId id, TarvikLib::VariantList args);
    void enqueue(TarvikLib::DispId id, const TarvikLib::VariantList &args);
    void postDrainLocked();
    void drainEvents();
    bool takeNextEvent(QueuedEvent &event);
    void deliver(const QueuedEvent &event);

    std::unique_ptr<TarvikLib::ITarvikDispatch> backend;
    std::mutex queueMutex;
    std::deque<QueuedEvent> queue;
    bool drainPosted = false;
};
