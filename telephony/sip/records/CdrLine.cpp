/*
 * Builds the CSV text of the call records: the header from Columns, and a line from a CallRecord.
 * Both pass through joined, which escapes the fields and ends the line, so the values in cdrLine
 * must stand in the same order as Columns, and a column added to one must be added to the other. A
 * value that does not apply becomes an empty field, not a missing one, so that the columns after
 * it keep their places.
 */
#include "CdrLine.h"

#include "CsvField.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace TarvikSip {

namespace {

// Plain names, so that a script or a spreadsheet's import takes them as they are.
// A new column goes last: a header is written only into a new or empty file,
// and under an older one the columns must stay where its header names them.
constexpr const char *Columns[] = {
    "inicio",
    "atendimento",
    "fim",
    "placa",
    "porta",
    "canal",
    "uri_chamador",
    "nome_chamador",
    "numero_chamado",
    "servidor",
    "codec",
    "criptografia",
    "status",
    "motivo",
    "encerrada_por",
    "quadros_recebidos",
    "quadros_perdidos",
    "quadros_descartados",
    "direcao",
};

// The comma goes in only once line holds some text, so the first field must not be empty; both
// callers begin with one that never is, a column name or the start time.
std::string joined(const std::vector<std::string> &fields)
{
    std::string line;
    for (const std::string &field : fields)
        line += (line.empty() ? "" : ",") + csvField(field);
    return line + "\r\n";
}

std::string numberOrEmpty(uint64_t value, bool shown)
{
    return shown ? std::to_string(value) : std::string();
}

const char *endText(CallEnd end)
{
    switch (end) {
    case CallEnd::Refused:
        return "";
    case CallEnd::Caller:
        return "chamador";
    case CallEnd::Console:
        return "console";
    case CallEnd::Failure:
        return "falha";
    }
    return "";
}

const char *directionText(CallDirection direction)
{
    return direction == CallDirection::Outgoing ? "saida" : "entrada";
}

// What the media was, once the call was answered: "nenhuma" in the clear.
std::string encryptionText(const CallRecord &record)
{
    if (!record.answered)
        return {};
    return record.srtpSuite.empty() ? "nenhuma" : "SRTP " + record.srtpSuite;
}

} // namespace

std::string cdrHeader()
{
    return joined(std::vector<std::string>(std::begin(Columns), std::end(Columns)));
}

std::string cdrLine(const CallRecord &record, int card)
{
    // A refused call had no audio: its frame counts are left blank, so that a 0 in the file means
    // a call that rang and counted none.
    const bool rang = record.end != CallEnd::Refused;
    return joined({
        localTimeText(record.started),
        record.answered ? localTimeText(*record.answered) : std::string(),
        localTimeText(record.ended),
        numberOrEmpty(uint64_t(card), card > 0),
        numberOrEmpty(uint64_t(record.port), record.port > 0),
        record.number,
        record.callerUri,
        record.callerName,
        record.called,
        record.server,
        record.codec,
        encryptionText(record),
        numberOrEmpty(record.status, record.status != 0),
        record.reason,
        endText(record.end),
        numberOrEmpty(record.framesReceived, rang),
        numberOrEmpty(record.framesLost, rang),
        numberOrEmpty(record.framesDiscarded, rang),
        directionText(record.direction),
    });
}

std::string localTimeText(CallRecord::Time time)
{
    // floor rounds towards the past, so the difference printed below stays within 0 to 999 even
    // before 1970: 1 ms before the epoch is second -1 plus 999 ms.
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(milliseconds);
    const std::time_t since = std::time_t(seconds.time_since_epoch().count());
    std::tm local{};
    localtime_r(&since, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff is in seconds east of UTC: -10800 gives -180 minutes, printed as -03:00. The sign
    // is written apart from the hours, since an offset of -30 minutes has 0 hours and would lose
    // it.
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long offset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, int((milliseconds - seconds).count()),
                  offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

} // namespace TarvikSip
