// What `tarvik-sim state` shows of the SIP lines under "sip": each line and
// its call's audio, the rooms, the registrations, the refusals and the
// counters of the stack. Plain data in, JSON out: the call lines gather
// what they hold, the thread's statistics among it, and this shapes it.
#pragma once

#include "RoomMembers.h"
#include "SipStats.h"

#include <QJsonObject>
#include <QString>

#include <map>
#include <string>

namespace TarvikSip {

struct SipStateSources
{
    SipStats stats;
    QString listening; // the addresses listened on, as sip.listen reads
    TarvikBoard::RoomMembers rooms; // what the board put the lines in
    std::map<int, quint64> refusals; // SIP status -> how many requests got it
    QJsonObject cdr; // the call records' file, or empty without sip.cdr
};

// {"sip": ...} while the lines run.
QJsonObject sipStateJson(const SipStateSources &sources);
// {"sip": {"threadEnded": why}} once the SIP thread has ended on a failure.
QJsonObject sipThreadEndedJson(const std::string &why);

} // namespace TarvikSip
