// The control socket's lines for calls out: dial takes the destination as a
// word for the lines to check, wait the outcome and a bounded number of
// seconds.
#include "SimCommands.h"

#include <gtest/gtest.h>

using namespace TarvikSim;

namespace {

TEST(SimDialCommands, ParseIntoTheirCommands)
{
    // The destination is kept as written, whether it is a URI with parameters or "+55*21#". A
    // carriage return at the end of the line is dropped, and 3600 seconds, the upper limit, is
    // still accepted.
    const std::pair<QByteArray, Command> cases[] = {
        {"dial 3 sip:sala@10.0.0.9;transport=tcp",
         Commands::Dial{3, QStringLiteral("sip:sala@10.0.0.9;transport=tcp")}},
        {"dial 1 +55*21#", Commands::Dial{1, QStringLiteral("+55*21#")}},
        {"wait 2 answered 20", Commands::Wait{2, Commands::CallOutcome::Answered, 20}},
        {"wait 2 ended 3600\r", Commands::Wait{2, Commands::CallOutcome::Ended, 3600}},
    };
    for (const auto &[line, expected] : cases) {
        const TarvikBoard::Result<Command> parsed = parseCommand(line);
        // Stops at a refused line, since the next check reads the command out of the result.
        ASSERT_TRUE(parsed.ok()) << line.toStdString() << ": " << parsed.reason().toStdString();
        EXPECT_TRUE(*parsed == expected) << line.toStdString();
    }
}

TEST(SimDialCommands, RefuseWithTheirUsage)
{
    // Blanks separate the arguments, so a second destination counts as a third argument instead of
    // joining the first. 0 and 3601 lie just outside the range of 1 to 3600 seconds. Each text is
    // the part of the reason that must appear; some rows include the usage.
    const std::pair<QByteArray, const char *> cases[] = {
        {"dial 3", "dial espera 2 argumentos, recebeu 1; uso: dial PORTA DESTINO"},
        {"dial 3 sip:a@b sip:c@d", "dial espera 2 argumentos, recebeu 3"},
        {"wait 3 up 5", "wait espera answered ou ended, não 'up'; uso: wait PORTA answered|ended SEGUNDOS"},
        {"wait 3 ended 0", "SEGUNDOS deve estar entre 1 e 3600, não '0'"},
        {"wait 3 ended 3601", "SEGUNDOS deve estar entre 1 e 3600"},
        {"wait x ended 5", "PORTA deve ser um número decimal"},
    };
    for (const auto &[line, reason] : cases) {
        const TarvikBoard::Result<Command> parsed = parseCommand(line);
        ASSERT_FALSE(parsed.ok()) << line.toStdString();
        EXPECT_TRUE(parsed.reason().contains(QString::fromUtf8(reason)))
            << line.toStdString() << ": " << parsed.reason().toStdString();
    }
}

} // namespace
