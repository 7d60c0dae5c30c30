// The control's Windows-1252 text, both ways: what the console reads from the
// control and what the simulated board writes for it.
#include "ControlText.h"

#include <gtest/gtest.h>

namespace {

struct Mapping
{
    const char *name;
    unsigned char byte;
    char16_t character;
};

class ControlCharTest : public testing::TestWithParam<Mapping>
{
};

TEST_P(ControlCharTest, DecodesAndEncodesBothWays)
{
    const Mapping &mapping = GetParam();
    EXPECT_EQ(decodeControlChar(mapping.byte), QChar(mapping.character));
    EXPECT_EQ(encodeControlText(QString(QChar(mapping.character))), QByteArray(1, char(mapping.byte)));
}

INSTANTIATE_TEST_SUITE_P(Characters, ControlCharTest,
                         testing::Values(Mapping{"Ascii", '7', u'7'}, Mapping{"Euro", 0x80, u'€'},
                                         Mapping{"LowQuote", 0x82, u'‚'}, Mapping{"LeftQuote", 0x93, u'“'},
                                         Mapping{"YDiaeresis", 0x9F, u'Ÿ'}, Mapping{"Unused", 0x81, 0x81},
                                         Mapping{"NoBreakSpace", 0xA0, 0xA0}, Mapping{"Latin1", 0xE3, u'ã'},
                                         Mapping{"Last", 0xFF, u'ÿ'}),
                         [](const testing::TestParamInfo<Mapping> &info) { return std::string(info.param.name); });

TEST(ControlText, EveryByteSurvivesTheRoundTrip)
{
    QByteArray everyByte;
    for (int byte = 0; byte <= 0xFF; ++byte)
        everyByte.append(char(byte));
    const QString text = decodeControlText(everyByte);
    ASSERT_EQ(text.size(), everyByte.size());
    EXPECT_EQ(encodeControlText(text), everyByte);
}

// Characters with no byte of their own, among them the C1 controls whose
// bytes Windows-1252 gives to printable characters.
TEST(ControlText, CharactersItCannotHoldBecomeQuestionMarks)
{
    EXPECT_EQ(encodeControlText(QStringLiteral("a\u0080b\u009Ec✓\u0100")), QByteArray("a?b?c??"));
}

} // namespace
