/*
 * Invocations, property reads and property writes all go through answerFor, which records them and
 * then refuses them or picks their answer. One mutex guards the script and the record; a second
 * one is held while raise runs the sink, so a sink may call the control without deadlock. The sink
 * must not raise an event or replace itself, as that mutex is not recursive.
 */
#include "FakeControl.h"

#include <algorithm>
#include <cstring>

using TarvikLib::DispId;
using TarvikLib::Variant;
using TarvikLib::VariantList;

namespace {

void writeBuffer(const VariantList &args, const QByteArray &text)
{
    for (const Variant &arg : args) {
        if (const auto *buffer = std::get_if<TarvikLib::TextBufferRef>(&arg)) {
            TarvikLib::TextBuffer &bytes = buffer->get();
            // Cleared first, so a short text is followed by zeros, not by leftovers.
            bytes.fill('\0');
            std::memcpy(bytes.data(), text.constData(), std::min<std::size_t>(text.size(), bytes.size()));
        }
    }
}

} // namespace

FakeControl::Answer FakeControl::answerFor(DispId id, const VariantList &args, Access access)
{
    const std::lock_guard lock(mutex);
    // Recorded before the refusal, so refused calls show in calls() too.
    recorded.push_back({id, args, access});
    // refuse(id, 2) makes two calls throw and lets the third through; a negative count never runs
    // down. A refused call takes no queued answer.
    if (auto refusal = refusals.find(id); refusal != refusals.end() && refusal->second != 0) {
        if (refusal->second > 0)
            --refusal->second;
        throw TarvikLib::ControlCallError("O controle recusou a chamada " + TarvikLib::dispIdName(id).toStdString());
    }
    // One variable returned on every path: moving a local Answer out made GCC
    // see its QString as uninitialized.
    Answer answer;
    // With 1 and 2 queued and a default of 9, four calls return 1, 2, 9, 9.
    if (auto pending = queued.find(id); pending != queued.end() && !pending->second.empty()) {
        answer = std::move(pending->second.front());
        pending->second.pop_front();
    } else if (const auto fallback = defaults.find(id); fallback != defaults.end()) {
        answer = fallback->second;
    }
    return answer;
}

Variant FakeControl::invoke(DispId id, const VariantList &args)
{
    const Answer answer = answerFor(id, args, Access::Invoke);
    if (!answer.text.isNull())
        writeBuffer(args, answer.text);
    return answer.result;
}

Variant FakeControl::getProperty(DispId id)
{
    return answerFor(id, {}, Access::Get).result;
}

void FakeControl::setProperty(DispId id, const Variant &value)
{
    // The answer is dropped, but a queued one is still used up.
    answerFor(id, {value}, Access::Set);
}

void FakeControl::setEventSink(EventSink newSink)
{
    // Waits for a delivery in progress, so once this returns the old sink is no longer running.
    const std::lock_guard delivering(deliveryMutex);
    sink = std::move(newSink);
}

void FakeControl::queue(DispId id, std::vector<Answer> answers)
{
    const std::lock_guard lock(mutex);
    auto &pending = queued[id];
    pending.insert(pending.end(), answers.begin(), answers.end());
}

void FakeControl::setDefault(DispId id, Answer answer)
{
    const std::lock_guard lock(mutex);
    defaults[id] = std::move(answer);
}

void FakeControl::refuse(DispId id, int count)
{
    const std::lock_guard lock(mutex);
    refusals[id] = count;
}

void FakeControl::raise(DispId id, const VariantList &args)
{
    const std::lock_guard delivering(deliveryMutex);
    if (sink)
        sink(id, args);
}

std::vector<FakeControl::Call> FakeControl::calls() const
{
    const std::lock_guard lock(mutex);
    return recorded;
}

void FakeControl::clearCalls()
{
    const std::lock_guard lock(mutex);
    recorded.clear();
}
