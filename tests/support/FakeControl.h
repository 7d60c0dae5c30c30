// A control for handler tests: records every invocation and property access
// in order, answers from a per-operation script (a queue of results, then a
// default), refuses calls on request, and raises events from any thread.
#pragma once

#include "TarvikContract.h"

#include <QByteArray>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

class FakeControl final : public TarvikLib::ITarvikDispatch
{
public:
    // A property read or write is recorded apart from an invocation, as the board's trace shows it.
    enum class Access { Invoke, Get, Set };

    struct Call
    {
        TarvikLib::DispId id;
        TarvikLib::VariantList args;
        Access access = Access::Invoke;
    };

    // A scripted result; for GetVersion and GetErrorMessage, text is written
    // into the caller's buffer (up to 256 bytes, no terminator added at 256).
    struct Answer
    {
        TarvikLib::Variant result = std::int16_t(0);
        QByteArray text;
    };

    TarvikLib::Variant invoke(TarvikLib::DispId id, const TarvikLib::VariantList &args) override;
    TarvikLib::Variant getProperty(TarvikLib::DispId id) override;
    void setProperty(TarvikLib::DispId id, const TarvikLib::Variant &value) override;
    void setEventSink(EventSink sink) override;

    // Results for the next calls of id, in order.
    void queue(TarvikLib::DispId id, std::vector<Answer> answers);
    // The result once the queue of id is empty; 0 unless set.
    void setDefault(TarvikLib::DispId id, Answer answer);
    // The next `count` calls of id throw ControlCallError (count < 0: all of them).
    void refuse(TarvikLib::DispId id, int count = 1);

    // Raises an event on the calling thread, as a board's thread would.
    void raise(TarvikLib::DispId id, const TarvikLib::VariantList &args);

    std::vector<Call> calls() const;
    void clearCalls();

private:
    Answer answerFor(TarvikLib::DispId id, const TarvikLib::VariantList &args, Access access);

    mutable std::mutex mutex;
    std::vector<Call> recorded;
    std::map<TarvikLib::DispId, std::deque<Answer>> queued;
    std::map<TarvikLib::DispId, Answer> defaults;
    std::map<TarvikLib::DispId, int> refusals;
    // Held while an event is handed to the sink, so that a replaced sink is never called again.
    std::mutex deliveryMutex;
    EventSink sink;
};
