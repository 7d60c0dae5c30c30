/*
 * Checks the status log from the LogStatus call to the lines in the window: the form of a line,
 * the time format and the cap on lines. The fixtures build a form through ConsoleTest;
 * LogStatusTest also fixes the clock and the time format, so whole lines can be compared. The
 * format has its own table of locale patterns and needs no form. WindowCapTest sets a small cap
 * and compares the messages left after single lines and after a batch.
 */
#include "ConsoleTest.h"
#include "LongTimeFormat.h"
#include "StatusLogWriter.h"

#include <QPlainTextEdit>

namespace {

class LogStatusTest : public ConsoleTest
{
protected:
    // The form must exist before its log can be given a clock, and the window is cleared last so
    // that lines written during creation do not appear in the expected lists.
    void SetUp() override
    {
        ConsoleTest::SetUp();
        createForm();
        // Single-digit hour, minute and second show the zero padding, and the 830 ms must neither
        // appear nor round up: the stamp is 09:05:07.
        form->statusLog().setClock([] { return QDateTime(QDate(2027, 1, 2), QTime(9, 5, 7, 830)); });
        form->statusLog().setTimeFormat(LongTimeFormat());
        form->memStatus->clear();
    }
};

// Zero and negative ports mean a message without a port; 1 is the first that gets the port part.
TEST_F(LogStatusTest, PortPartOnlyForPortsFromOne)
{
    LogStatus(0, QStringLiteral("zero"));
    LogStatus(-1, QStringLiteral("negativa"));
    LogStatus(1, QStringLiteral("um"));
    LogStatus(60, QStringLiteral("sessenta"));
    EXPECT_EQ(logLines(),
              QStringList({"<09:05:07> - zero", "<09:05:07> - negativa", "<09:05:07> - (Porta 1) - um",
                           "<09:05:07> - (Porta 60) - sessenta"}));
}

TEST_F(LogStatusTest, EmptyMessageKeepsTheTrailingBlank)
{
    LogStatus(0, QString());
    LogStatus(5, QString());
    EXPECT_EQ(logLines(), QStringList({"<09:05:07> - ", "<09:05:07> - (Porta 5) - "}));
}

TEST_F(LogStatusTest, MessageIsNeitherCutNorFilled)
{
    // The accented tail after 3000 characters would be the first thing lost to a cut, and would
    // show damage to the encoding.
    const QString longMessage = QString(3000, QLatin1Char('x')) + QStringLiteral(" ção");
    LogStatus(2, longMessage);
    EXPECT_EQ(logLines(), QStringList({QStringLiteral("<09:05:07> - (Porta 2) - ") + longMessage}));
}

TEST_F(LogStatusTest, TheTimeFollowsTheClockSecondBySecond)
{
    // Captured by reference, so changing it moves the clock. Both lines are read only at the end,
    // so the first keeps 58 only if its time was taken when it was logged.
    int second = 58;
    form->statusLog().setClock([&second] { return QDateTime(QDate(2027, 1, 2), QTime(23, 59, second)); });
    LogStatus(0, QStringLiteral("a"));
    second = 59;
    LogStatus(0, QStringLiteral("b"));
    EXPECT_EQ(logLines(), QStringList({"<23:59:58> - a", "<23:59:59> - b"}));
}

struct TimeCase
{
    const char *name;
    const char *pattern;
    QTime time;
    const char *expected;
};

class LongTimeFormatTest : public ::testing::TestWithParam<TimeCase>
{
};

TEST_P(LongTimeFormatTest, FormatsTheTimeAsTheLocaleAsks)
{
    const TimeCase &c = GetParam();
    // The same two marker texts serve all the rows, so "ap" and "AP" in a pattern both have to
    // give AM or PM.
    const LongTimeFormat format = LongTimeFormat::fromPattern(QString::fromUtf8(c.pattern), QStringLiteral("AM"),
                                                              QStringLiteral("PM"));
    EXPECT_EQ(format.format(c.time), QString::fromUtf8(c.expected));
}

// With a marker the hour runs from 1 to 12: 0 gives 12 AM, 12 gives 12 PM and 21 gives 9 PM. Only
// the hour can lose its leading zero; ko_KR has a single m, yet 5 minutes come out as 05. The
// separator is kept when both gaps hold the same text, quotes resolved; unequal or missing ones,
// as in fr_CA and HHmmss, fall back to a colon. A time zone or quoted text after the seconds is
// dropped, and the letter a inside quotes does not switch to 12 hours.
INSTANTIATE_TEST_SUITE_P(
    Locales, LongTimeFormatTest,
    ::testing::Values(TimeCase{"TwentyFourHourLeadingZero", "HH:mm:ss", QTime(9, 5, 7, 999), "09:05:07"},
                      TimeCase{"TwentyFourHourAfternoon", "HH:mm:ss t", QTime(21, 5, 7), "21:05:07"},
                      TimeCase{"TwelveHourNoLeadingZeroMarkerAfter", "h:mm:ss AP", QTime(9, 5, 7), "9:05:07 AM"},
                      TimeCase{"TwelveHourAfternoon", "h:mm:ss ap", QTime(21, 5, 7), "9:05:07 PM"},
                      TimeCase{"TwelveHourMidnightIsTwelve", "h:mm:ss AP", QTime(0, 0, 1), "12:00:01 AM"},
                      TimeCase{"TwelveHourNoonIsTwelvePM", "hh:mm:ss AP", QTime(12, 30, 0), "12:30:00 PM"},
                      TimeCase{"MarkerFirst", "AP h:mm:ss", QTime(14, 0, 9), "PM 2:00:09"},
                      TimeCase{"OtherSeparator", "HH.mm.ss", QTime(7, 8, 9), "07.08.09"},
                      TimeCase{"SingleDigitHourTwentyFour", "H:mm:ss", QTime(7, 8, 9), "7:08:09"},
                      // The long time patterns of these locales, as the toolkit's locale data gives them.
                      TimeCase{"fr_CA", "HH 'h' mm 'min' ss 's' t", QTime(21, 5, 7), "21:05:07"},
                      TimeCase{"ja_JP", "H時mm分ss秒 t", QTime(21, 5, 7), "21:05:07"},
                      TimeCase{"ko_KR", "AP h시 m분 s초 t", QTime(21, 5, 7), "PM 9:05:07"},
                      TimeCase{"QuotedMarkerLetterIsText", "HH:mm:ss 'da tarde'", QTime(21, 5, 7), "21:05:07"},
                      TimeCase{"QuotedSeparator", "HH'.'mm'.'ss", QTime(21, 5, 7), "21.05.07"},
                      TimeCase{"TwoQuotesAreOneQuote", "HH''mm''ss", QTime(21, 5, 7), "21'05'07"},
                      TimeCase{"UnequalSeparatorsFallBack", "HH:mm.ss", QTime(21, 5, 7), "21:05:07"},
                      TimeCase{"NoSeparatorFallsBack", "HHmmss", QTime(21, 5, 7), "21:05:07"}),
    [](const auto &info) { return std::string(info.param.name); });

// The marker is the text passed in, placed where the pattern has it: 13 h becomes 1 with the
// second text in front.
TEST(LongTimeFormatMarkers, UsesTheLocaleMarkerTexts)
{
    const LongTimeFormat format = LongTimeFormat::fromPattern(QStringLiteral("ap h:mm:ss"), QStringLiteral("午前"),
                                                              QStringLiteral("午後"));
    EXPECT_EQ(format.format(QTime(1, 2, 3)), QStringLiteral("午前 1:02:03"));
    EXPECT_EQ(format.format(QTime(13, 2, 3)), QStringLiteral("午後 1:02:03"));
}

// The window keeps its newest lines, whether they come one at a time or in a
// batch.
class WindowCapTest : public ConsoleTest
{
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        // Set before createForm(), so the form is built with this cap.
        logOptions.windowLines = 100;
        createForm();
    }

    // The range is half open: numbered(50, 150) gives 100 messages, from linha 50 to linha 149.
    static QStringList numbered(int first, int last)
    {
        QStringList messages;
        for (int line = first; line < last; ++line)
            messages.append(QStringLiteral("linha %1").arg(line));
        return messages;
    }
};

TEST_F(WindowCapTest, TheWindowKeepsExactlyTheNewestLines)
{
    // 150 lines against a cap of 100 push out the first 50, along with the version lines written
    // before them.
    for (const QString &message : numbered(0, 150))
        LogStatus(0, message);
    EXPECT_EQ(logMessages(), numbered(50, 150));

    // The batch has 270 lines, more than the whole window holds: it must displace all the earlier
    // ones and its own first 170, leaving 320 to 419.
    form->statusLog().beginBatch();
    for (const QString &message : numbered(150, 420))
        LogStatus(0, message);
    form->statusLog().endBatch();
    EXPECT_EQ(logMessages(), numbered(320, 420));
    // The counter covers every line shown since the form was created, not those still in the
    // window: 2 + 420 is 422, though only 100 remain.
    EXPECT_EQ(form->statusLog().linesShown(), 2 + 420) << "the version lines, then the test's";
}

} // namespace
