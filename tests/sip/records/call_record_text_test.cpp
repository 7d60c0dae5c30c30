// What a call record's fields are made of: a caller's text made safe as
// text (shownName), then a CSV field a spreadsheet shows as text
// (csvField); its times in local time with the offset; and the line they
// make under the header, which way the call went last.
#include "CallerText.h"
#include "CdrLine.h"
#include "CsvField.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

using namespace TarvikSip;

namespace {

struct TextCase
{
    std::string_view given;
    std::string_view expected;
};

TEST(CallRecordText, CsvFieldsQuoteWhatRfc4180NeedsAndNeverStartAFormula)
{
    const TextCase cases[] = {
        {"", ""},
        {"PCMA", "PCMA"},
        {"sip:alice@192.0.2.2", "sip:alice@192.0.2.2"},
        {"2027-01-02T15:04:05.123-03:00", "2027-01-02T15:04:05.123-03:00"},
        {"Silva, João", "\"Silva, João\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"lf\nonly", "\"lf\nonly\""},
        {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        {"+5511912345678", "'+5511912345678"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTAB", "'\tTAB"},
        {"\rCR", "\"'\rCR\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        // Opened where ';' separates the columns (a Brazilian Excel).
        {"a;=1+1", "\"a;'=1+1\""},
        // There a cell may also begin past a quote or blanks.
        {"a;\"=1+1;b", "\"a;\"\"'=1+1;b\""},
        {"a; =1+1", "\"a; '=1+1\""},
        {" -1", " '-1"},
        {"sip:a@h;transport=tcp", "\"sip:a@h;transport=tcp\""},
        {"1+1=2", "1+1=2"},
        {"'=quoted already", "'=quoted already"},
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(csvField(c.given), c.expected) << '"' << c.given << '"';
}

TEST(CallRecordText, CallerTextKeepsPrintableUtf8AndTabOnly)
{
    const TextCase cases[] = {
        {"Maria José", "Maria José"},
        {"Silva, \"Zé\"", "Silva, \"Zé\""},
        {"\tTAB", "\tTAB"},
        {"line\r\n next", "line?? next"},
        {std::string_view("nul\0here", 8), "nul?here"},
        {"bell\x07\x1b[31m", "bell??[31m"},
        {"del\x7f", "del?"},
        {"c1 \xc2\x85", "c1 ?"},
        {"bidi \xe2\x80\xae" "evil", "bidi ?evil"},
        {"line sep \xe2\x80\xa8", "line sep ?"},
        {"stray \xff\xfe", "stray ??"},
        {"cut \xc3", "cut ?"},
        {"overlong \xc0\xaf", "overlong ??"},
        {"surrogate \xed\xa0\x80", "surrogate ???"},
        {"emoji \xf0\x9f\x93\x9e", "emoji \xf0\x9f\x93\x9e"},
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(shownName(c.given), c.expected) << '"' << c.given << '"';
}

TEST(CallRecordText, LongCallerTextIsCutAtACharacter)
{
    std::string accents;
    for (int i = 0; i < 200; ++i)
        accents += "é";
    const std::string shown = shownName(accents);
    std::string expected;
    for (int i = 0; i < 128; ++i)
        expected += "é";
    EXPECT_EQ(shown, expected + "...");
    EXPECT_EQ(shownName(std::string(128, 'x')), std::string(128, 'x'));
}

// TZ as the test sets it, and as it was again once the test ends.
class TimeZone
{
public:
    TimeZone()
        : before(std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt)
    { }
    ~TimeZone()
    {
        if (before)
            setenv("TZ", before->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone &) = delete;
    TimeZone &operator=(const TimeZone &) = delete;

    void set(const char *zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    const std::optional<std::string> before;
};

// 2027-01-02 18:04:05.007 UTC.
const CallRecord::Time Instant{std::chrono::milliseconds(1'798'913'045'007)};

// The same instant in time zones west and east of UTC.
TEST(CallRecordText, TimesAreLocalWithTheirOffset)
{
    const std::pair<const char *, const char *> zones[] = {
        {"<-03>3", "2027-01-02T15:04:05.007-03:00"},
        {"UTC0", "2027-01-02T18:04:05.007+00:00"},
        {"<+0530>-5:30", "2027-01-02T23:34:05.007+05:30"},
        {"<-0930>9:30", "2027-01-02T08:34:05.007-09:30"},
    };
    TimeZone timeZone;
    for (const auto &[zone, expected] : zones) {
        timeZone.set(zone);
        EXPECT_EQ(localTimeText(Instant), expected) << zone;
    }
}

// The columns of every file begun before "direcao" keep their places, and
// it comes after them.
TEST(CallRecordText, TheHeaderNamesTheDirectionLast)
{
    EXPECT_EQ(cdrHeader(),
              "inicio,atendimento,fim,placa,porta,canal,uri_chamador,nome_chamador,numero_chamado,servidor,codec,"
              "criptografia,status,motivo,encerrada_por,quadros_recebidos,quadros_perdidos,quadros_descartados,"
              "direcao\r\n");
}

CallRecord answeredCall()
{
    using std::chrono::milliseconds;
    CallRecord record;
    record.started = Instant;
    record.answered = Instant + milliseconds(2'473);
    record.ended = Instant + milliseconds(306'995);
    record.port = 3;
    record.number = "1140041234";
    record.callerUri = "sip:4830001000@pbx.example.com";
    record.callerName = "Silva, João";
    record.called = "4830001000";
    record.server = "sbc1.provider.test 198.51.100.9:5060 udp";
    record.codec = "G722";
    record.srtpSuite = "AES_CM_128_HMAC_SHA1_80";
    record.status = 200;
    record.reason = "o chamador desligou";
    record.end = CallEnd::Caller;
    record.framesReceived = 14'990;
    record.framesLost = 2;
    return record;
}

CallRecord placedCall()
{
    CallRecord record = answeredCall();
    record.direction = CallDirection::Outgoing;
    record.reason = "o console desligou";
    record.end = CallEnd::Console;
    return record;
}

CallRecord refusedInvite()
{
    CallRecord record;
    record.started = Instant;
    record.ended = Instant;
    record.callerUri = "sip:caller@198.51.100.7";
    record.called = "1";
    record.status = 403;
    record.reason = "198.51.100.7 fora de sip.allow";
    return record;
}

struct LineCase
{
    const char *name;
    CallRecord record;
    int card;
    std::string_view expected;
};

// One field a column, in the header's order.
TEST(CallRecordText, ALineEndsInWhichWayTheCallWent)
{
    const LineCase cases[] = {
        {"answered", answeredCall(), 1,
         "2027-01-02T18:04:05.007+00:00,2027-01-02T18:04:07.480+00:00,2027-01-02T18:09:12.002+00:00,1,3,1140041234,"
         "sip:4830001000@pbx.example.com,\"Silva, João\",4830001000,sbc1.provider.test 198.51.100.9:5060 udp,G722,"
         "SRTP AES_CM_128_HMAC_SHA1_80,200,o chamador desligou,chamador,14990,2,0,entrada\r\n"},
        {"placed", placedCall(), 1,
         "2027-01-02T18:04:05.007+00:00,2027-01-02T18:04:07.480+00:00,2027-01-02T18:09:12.002+00:00,1,3,1140041234,"
         "sip:4830001000@pbx.example.com,\"Silva, João\",4830001000,sbc1.provider.test 198.51.100.9:5060 udp,G722,"
         "SRTP AES_CM_128_HMAC_SHA1_80,200,o console desligou,console,14990,2,0,saida\r\n"},
        {"refused", refusedInvite(), 0,
         "2027-01-02T18:04:05.007+00:00,,2027-01-02T18:04:05.007+00:00,,,,sip:caller@198.51.100.7,,1,,,,403,"
         "198.51.100.7 fora de sip.allow,,,,,entrada\r\n"},
    };
    TimeZone timeZone;
    timeZone.set("UTC0");
    for (const LineCase &c : cases)
        EXPECT_EQ(cdrLine(c.record, c.card), c.expected) << c.name;
}

} // namespace
