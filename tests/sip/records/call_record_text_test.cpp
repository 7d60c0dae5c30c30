// What a call record's fields are made of: a caller's text made safe as
// text (shownName), then a CSV field a spreadsheet shows as text
// (csvField); its times in local time with the offset.
#include "CallerText.h"
#include "CdrLine.h"
#include "CsvField.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

// 2027-01-02 18:04:05.007 UTC, in time zones west and east of it.
TEST(CallRecordText, TimesAreLocalWithTheirOffset)
{
    const CallRecord::Time time{std::chrono::milliseconds(1'798'913'045'007)};
    const std::pair<const char *, const char *> zones[] = {
        {"<-03>3", "2027-01-02T15:04:05.007-03:00"},
        {"UTC0", "2027-01-02T18:04:05.007+00:00"},
        {"<+0530>-5:30", "2027-01-02T23:34:05.007+05:30"},
        {"<-0930>9:30", "2027-01-02T08:34:05.007-09:30"},
    };
    const char *before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    for (const auto &[zone, expected] : zones) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(localTimeText(time), expected) << zone;
    }
    if (before)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
