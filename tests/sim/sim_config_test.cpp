// The board's configuration file: what it accepts, how it names what is wrong,
// and where a ConfigPath leads.
#include "BoardConfig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <tuple>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

using TarvikBoard::BoardConfig;
using TarvikBoard::CardType;
using ConfigOutcome = TarvikBoard::Result<TarvikBoard::BoardConfig>;

namespace {

// Only a label here: parseConfig gets the text itself, so no such file has to exist. The tests
// look for this name in sourceFile and in error reasons.
const QString ConfName = QStringLiteral("/etc/tarvik/tarvik.conf");

// A text that must parse, with the whole configuration expected from it. A key the text leaves out
// is expected at its default: 2 cards, 30 ports per card, E1 cards and a delay of 50 ms.
struct GoodCase
{
    const char *name;
    QByteArray text;
    int cards;
    int portsPerCard;
    // One entry per card, with card 1 at index 0, so "card.2.type = fxo" on a board of three gives
    // E1, Fxo, E1.
    std::vector<CardType> types;
    int pickupDelayMs;
};

class GoodConfig : public ::testing::TestWithParam<GoodCase>
{
};

TEST_P(GoodConfig, Parses)
{
    const GoodCase &c = GetParam();
    const ConfigOutcome outcome = TarvikBoard::parseConfig(c.text, ConfName);
    // Stops the test on a failed parse, because the lines below read the configuration through the
    // outcome.
    ASSERT_TRUE(outcome.ok()) << outcome.reason().toStdString();
    EXPECT_EQ(outcome->cards, c.cards);
    EXPECT_EQ(outcome->portsPerCard, c.portsPerCard);
    EXPECT_EQ(outcome->cardTypes, c.types);
    EXPECT_EQ(outcome->pickupDelayMs, c.pickupDelayMs);
    EXPECT_EQ(outcome->sourceFile, ConfName);
}

constexpr CardType E1 = CardType::E1;
constexpr CardType Fxo = CardType::Fxo;

// Besides plain values, the rows fix the looser rules: keys may come in any order, so card 3 may
// be given a type before "cards = 3" is read; blanks, tabs and a carriage return around a value
// are dropped; the last line needs no line break; a card type may be in upper case. The limits 1
// and 16 for cards, and 0 and 10000 for the delay, are themselves accepted. GoogleTest needs the
// names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, GoodConfig,
    ::testing::Values(GoodCase{"Empty", "", 2, 30, {E1, E1}, 50},
                      GoodCase{"CommentsAndBlankLines", "# a board\n\n   \n\t# more\n", 2, 30, {E1, E1}, 50},
                      GoodCase{"Cards", "cards = 4\n", 4, 30, {E1, E1, E1, E1}, 50},
                      GoodCase{"OneCard", "cards = 1", 1, 30, {E1}, 50},
                      GoodCase{"SixteenCards", "cards = 16", 16, 30, std::vector<CardType>(16, E1), 50},
                      GoodCase{"PortsPerCard", "ports_per_card = 8\n", 2, 8, {E1, E1}, 50},
                      GoodCase{"PortsPerCardLimits", "ports_per_card = 1\n", 2, 1, {E1, E1}, 50},
                      GoodCase{
                          "CardType", "cards = 3\ncard.2.type = fxo\ncard.3.type = e1\n", 3, 30, {E1, Fxo, E1}, 50},
                      GoodCase{"CardTypeBeforeCards", "card.3.type = fxo\ncards = 3\n", 3, 30, {E1, E1, Fxo}, 50},
                      GoodCase{"CardTypeAnyCase", "card.1.type = FXO\n", 2, 30, {Fxo, E1}, 50},
                      GoodCase{"PickupDelayZero", "pickup_delay_ms = 0", 2, 30, {E1, E1}, 0},
                      GoodCase{"PickupDelayMax", "pickup_delay_ms = 10000", 2, 30, {E1, E1}, 10000},
                      GoodCase{"Whitespace", "  \tcards\t=\t3   \r\n ports_per_card=2\r\n", 3, 2, {E1, E1, E1}, 50},
                      GoodCase{"TrailingComment", "cards = 3 # three cards\n", 3, 30, {E1, E1, E1}, 50},
                      GoodCase{"LeadingZeros", "cards = 03\nports_per_card = 05\n", 3, 5, {E1, E1, E1}, 50},
                      GoodCase{"Everything",
                               "# lab board\ncards = 2\nports_per_card = 4\n"
                               "card.1.type = e1\ncard.2.type = fxo\npickup_delay_ms = 5\n",
                               2,
                               4,
                               {E1, Fxo},
                               5}),
    [](const auto &info) { return std::string(info.param.name); });

// A text that must be refused, with the line to blame and a part of the reason.
struct BadCase
{
    const char *name;
    QByteArray text;
    int line;
    // UTF-8 text searched for inside the reason, so a row may quote just the part that matters to
    // it.
    const char *what;
    // The call lines' prefix the board passes, if any.
    QByteArray linePrefix = QByteArray();
};

class BadConfig : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(BadConfig, NamesFileLineAndProblem)
{
    const BadCase &c = GetParam();
    const ConfigOutcome outcome = TarvikBoard::parseConfig(c.text, ConfName, c.linePrefix);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.reason().contains(ConfName)) << outcome.reason().toStdString();
    EXPECT_TRUE(outcome.reason().contains(QStringLiteral("linha %1:").arg(c.line))) << outcome.reason().toStdString();
    EXPECT_TRUE(outcome.reason().contains(QString::fromUtf8(c.what))) << outcome.reason().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadConfig,
    ::testing::Values(
        BadCase{"MissingEquals", "cards 3\n", 1, "falta o \"=\" depois de \"cards\""},
        // What follows the key may be a secret: a URI with a password.
        BadCase{"MissingEqualsShowsTheKeyOnly", "card.1.register\tsip:u:s3cr3t@pbx\n", 1,
                "falta o \"=\" depois de \"card.1.register\" (escreva chave = valor)", "sip."},
        BadCase{"MissingKey", "# x\n = 3\n", 2, "falta a chave"},
        BadCase{"MissingValue", "cards =\n", 1, "falta o valor de cards"},
        BadCase{"UnknownKey", "cards = 2\ncolour = red\n", 2,
                "chave desconhecida \"colour\" (use cards, ports_per_card, card.N.type ou pickup_delay_ms)"},
        BadCase{"UnknownKeyWithCallLines", "colour = red\n", 1,
                "chave desconhecida \"colour\" (use cards, ports_per_card, card.N.type, pickup_delay_ms ou sip.*)",
                "sip."},
        BadCase{"LineKeyWithoutCallLines", "cards = 2\nsip.listen = 127.0.0.1:5060\n", 2,
                "chave desconhecida \"sip.listen\""},
        BadCase{"OtherLinesKey", "fxo.gain = 3\n", 1, "chave desconhecida \"fxo.gain\"", "sip."},
        BadCase{"UnknownCardKey", "card.1.gain = 3\n", 1, "chave desconhecida \"card.1.gain\""},
        BadCase{"RepeatedLineKey", "sip.a = 1\nsip.a = 2\n", 2, "sip.a repetida (já definida na linha 1)", "sip."},
        BadCase{"LineKeyWithoutValue", "sip.listen =\n", 1, "falta o valor de sip.listen", "sip."},
        BadCase{"KeysAreCaseSensitive", "Cards = 2\n", 1, "chave desconhecida \"Cards\""},
        BadCase{"NotANumber", "cards = two\n", 1, "\"two\" de cards não é um número inteiro"},
        BadCase{"NumberWithJunk", "ports_per_card = 3x\n", 1, "não é um número inteiro"},
        BadCase{"PlusSign", "ports_per_card = +5\n", 1, "\"+5\" de ports_per_card não é um número inteiro"},
        BadCase{"NoCards", "cards = 0\n", 1, "cards = 0 está fora do intervalo de 1 a 16"},
        BadCase{"TooManyCards", "cards = 17\n", 1, "fora do intervalo de 1 a 16"},
        BadCase{"TooManyPorts", "ports_per_card = 31\n", 1, "fora do intervalo de 1 a 30"},
        BadCase{"NoPorts", "ports_per_card = 0\n", 1, "fora do intervalo de 1 a 30"},
        BadCase{"NegativeDelay", "pickup_delay_ms = -1\n", 1, "fora do intervalo de 0 a 10000"},
        BadCase{"LongDelay", "pickup_delay_ms = 10001\n", 1, "fora do intervalo de 0 a 10000"},
        BadCase{"HugeNumber", "\n\ncards = 99999999999999999999999999999\n", 3, "fora do intervalo"},
        BadCase{"UnknownCardType", "card.1.type = t1\n", 1, "tipo de placa \"t1\""},
        BadCase{"CardNumberOutOfRange", "card.17.type = e1\n", 1, "a placa 17 está fora do intervalo de 1 a 16"},
        BadCase{"CardZero", "card.0.type = e1\n", 1, "fora do intervalo de 1 a 16"},
        BadCase{"CardNotANumber", "card.x.type = e1\n", 1, "chave desconhecida \"card.x.type\""},
        BadCase{"CardBeyondCards", "cards = 2\n# spare\ncard.3.type = fxo\n", 3, "a placa 3 não existe, cards = 2"},
        BadCase{"CardBeyondLaterCards", "card.2.type = fxo\ncards = 1\n", 1, "a placa 2 não existe, cards = 1"},
        BadCase{"RepeatedKey", "cards = 2\n\ncards = 3\n", 3, "cards repetida (já definida na linha 1)"},
        BadCase{"RepeatedCardType", "card.1.type = e1\ncard.01.type = fxo\n", 2, "repetida (já definida na linha 1)"},
        BadCase{"ErrorAfterGoodLines", "cards = 2\r\nports_per_card = 4\r\nbogus\r\n", 3, "falta o \"=\""},
        BadCase{"BinaryJunk", QByteArray("\x00\xff\xfe\x01=\x02", 6), 1, "chave desconhecida"}),
    [](const auto &info) { return std::string(info.param.name); });

// The call lines' keys are theirs to judge: kept as written, with their lines.
TEST(ConfigParser, KeepsTheCallLinesKeysForThem)
{
    const ConfigOutcome outcome = TarvikBoard::parseConfig(
        "cards = 1\nsip.listen = 10.0.0.1:5060 # office\n\nsip.anything = a  b\n", ConfName, "sip.");
    ASSERT_TRUE(outcome.ok()) << outcome.reason().toStdString();
    std::vector<std::tuple<QByteArray, QByteArray, qsizetype>> kept;
    for (const auto &[key, setting] : outcome->lineSettings)
        kept.emplace_back(key, setting.value, setting.line);
    EXPECT_EQ(kept,
              (std::vector<std::tuple<QByteArray, QByteArray, qsizetype>>{{"sip.anything", "a  b", 4},
                                                                          {"sip.listen", "10.0.0.1:5060", 2}}));
}

TEST(ConfigParser, QuotesOnlyABoundedPieceOfALongLine)
{
    // The key has a million and three characters and is unknown, so the reason wants to quote it.
    // The bound of 300 covers the whole reason, file name included.
    const QByteArray line = "key" + QByteArray(1000000, 'a') + " = 1";
    const ConfigOutcome outcome = TarvikBoard::parseConfig(line, ConfName);
    ASSERT_FALSE(outcome.ok());
    EXPECT_LT(outcome.reason().size(), 300);
}

TEST(ConfigParser, KeepsTheEndOfALongFileName)
{
    // The name has 412 characters, 200 times "/x" plus the 12 of "/tarvik.conf". A reason below
    // 256 cannot hold it all, and the check asks that the end survive, since that is what tells
    // one file from another.
    const QString longName = QStringLiteral("/x").repeated(200) + QStringLiteral("/tarvik.conf");
    const ConfigOutcome outcome = TarvikBoard::parseConfig("cards = 0", longName);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.reason().contains(QStringLiteral("/x/tarvik.conf\", linha 1:")))
        << outcome.reason().toStdString();
    EXPECT_LT(outcome.reason().size(), 256);
}

// Arbitrary bytes never crash the parser; they are a configuration or an error.
TEST(ConfigParser, SurvivesRandomBytes)
{
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    const QByteArray alphabet("cards=ports_per_card.type#\n\r \t0123456789-+e1fxo\x00\xff", 46);
    for (int round = 0; round < 2000; ++round) {
        // From 0 to 199 bytes, so the empty text can come up as well.
        QByteArray bytes(static_cast<qsizetype>(random() % 200), '\0');
        // About half the bytes are drawn from characters that occur in keys and values, to get
        // past the first checks more often than pure noise would. The others can be any byte.
        for (char &byte : bytes)
            byte = random() % 2 ? alphabet.at(random() % alphabet.size()) : static_cast<char>(random());
        const ConfigOutcome outcome = TarvikBoard::parseConfig(bytes, ConfName);
        if (outcome.ok()) {
            // Whatever parses has to be consistent: one type for each card, and a last port,
            // numbered portCount, that exists.
            EXPECT_EQ(outcome->cardTypes.size(), static_cast<std::size_t>(outcome->cards));
            EXPECT_TRUE(outcome->hasPort(outcome->portCount()));
        } else {
            EXPECT_TRUE(outcome.reason().contains(ConfName));
        }
    }
}

// Where a ConfigPath leads, laid out in a scratch folder.
struct LoadCase
{
    const char *name;
    // A file to create under the scratch folder, with its text; none when empty.
    const char *file;
    // Written only when a file is named; the rows without a file leave it empty.
    QByteArray text;
    // The path handed over: "<dir>" stands for the scratch folder.
    const char *path;
    // BuiltIn is a success with no file read, File a success with the file's values, and Error a
    // file that was found but cannot be used.
    enum Outcome { BuiltIn, File, Error } outcome;
    // The file read, the built-in reason or the error, in part.
    const char *detail;
};

class LoadConfig : public ::testing::TestWithParam<LoadCase>
{
protected:
    // Each row runs on a fixture of its own and so starts with an empty folder, removed with its
    // contents when the row ends.
    QTemporaryDir scratch;
};

TEST_P(LoadConfig, FollowsThePath)
{
    const LoadCase &c = GetParam();
    ASSERT_TRUE(scratch.isValid());
    const QString root = scratch.path();
    // The braces matter: the QFile goes out of scope here, which flushes and closes it before
    // loadConfig reads the path.
    if (*c.file != '\0') {
        // Creates the folders above the file. The row "tarvik.conf/x" relies on this to make
        // tarvik.conf itself a folder.
        QDir(root).mkpath(QFileInfo(root + u'/' + QString::fromUtf8(c.file)).path());
        QFile file(root + u'/' + QString::fromUtf8(c.file));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.text);
    }
    const QString path = QString::fromUtf8(c.path).replace(QStringLiteral("<dir>"), root);
    // The expected text may mention the scratch folder too, whose name is known only at run time.
    const QString detail = QString::fromUtf8(c.detail).replace(QStringLiteral("<dir>"), root);

    const ConfigOutcome outcome = TarvikBoard::loadConfig(path);

    switch (c.outcome) {
    case LoadCase::BuiltIn:
        ASSERT_TRUE(outcome.ok()) << outcome.reason().toStdString();
        // The built-in board has 2 cards of 30 ports each.
        EXPECT_EQ(outcome->portCount(), 60);
        EXPECT_EQ(outcome->cardTypes, (std::vector<CardType>{E1, E1}));
        EXPECT_TRUE(outcome->sourceFile.isEmpty());
        EXPECT_TRUE(outcome->builtInReason.contains(detail)) << outcome->builtInReason.toStdString();
        break;
    case LoadCase::File:
        ASSERT_TRUE(outcome.ok()) << outcome.reason().toStdString();
        // The files of these rows say "cards = 1" where the built-in board has 2, so this shows
        // that the file was really read.
        EXPECT_EQ(outcome->cards, 1);
        // Comparing as QFileInfo looks at which file is meant and not at the spelling, so a
        // doubled slash after "<dir>/" makes no difference.
        EXPECT_EQ(QFileInfo(outcome->sourceFile), QFileInfo(detail));
        break;
    case LoadCase::Error:
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(outcome.reason().contains(detail)) << outcome.reason().toStdString();
        break;
    }
}

// What is absent leads to the built-in board: an empty path, a path that does not exist, a folder
// without tarvik.conf. What is present but unusable is an error, so a mistake in a file does not
// quietly turn into the default board. The huge file is one long comment, so its size alone is
// what gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, LoadConfig,
    ::testing::Values(
        LoadCase{"EmptyPath", "", "", "", LoadCase::BuiltIn, "vazio"},
        LoadCase{"MissingPath", "", "", "<dir>/nowhere", LoadCase::BuiltIn, "<dir>/nowhere\" não existe"},
        LoadCase{"WindowsDefault", "", "", "c:\\Arquivos de programas\\Tarvik4", LoadCase::BuiltIn, "não existe"},
        LoadCase{"FolderWithoutConf", "other.conf", "cards = 1", "<dir>", LoadCase::BuiltIn, "não tem tarvik.conf"},
        LoadCase{"FolderWithConf", "tarvik.conf", "cards = 1", "<dir>", LoadCase::File, "<dir>/tarvik.conf"},
        LoadCase{"FolderWithSlash", "tarvik.conf", "cards = 1", "<dir>/", LoadCase::File, "<dir>/tarvik.conf"},
        LoadCase{"FileByName", "board/lab.cfg", "cards = 1", "<dir>/board/lab.cfg", LoadCase::File,
                 "<dir>/board/lab.cfg"},
        LoadCase{"BadFileInFolder", "tarvik.conf", "cards = 1\nspeed = 9\n", "<dir>", LoadCase::Error,
                 "<dir>/tarvik.conf\", linha 2: chave desconhecida \"speed\""},
        LoadCase{"ConfIsAFolder", "tarvik.conf/x", "", "<dir>", LoadCase::Error, "não é um arquivo comum"},
        LoadCase{"HugeFile", "big.conf", QByteArray(2 * 1024 * 1024, '#'), "<dir>/big.conf", LoadCase::Error,
                 "grande demais"}),
    [](const auto &info) { return std::string(info.param.name); });

// The user and group a root test process gives its child.
constexpr uid_t Nobody = 65534;

// How a child that loads a configuration ends.
enum ChildExit { Refused = 0, Loaded = 1, CannotLeaveRoot = 2, Unreported = 3 };

// What the parent learned about its child: how it ended and the text it sent.
struct ChildOutcome
{
    // Matches none of the ChildExit values. It remains when the child was killed by a signal or
    // could not be waited for, and the test then fails instead of skipping.
    int exitCode = -1;
    QString error;
};

// Loads the configuration in a forked child that is not root, since root
// reads any file whatever its mode: a root parent's child becomes nobody.
// The child's exit status says what happened, a pipe carries its error text.
std::optional<ChildOutcome> loadConfigAsNonRoot(const QString &configPath)
{
    // Index 0 is the reading end and index 1 the writing end. Both processes hold both ends after
    // the fork, and each closes the one it does not use.
    int channel[2];
    if (::pipe(channel) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        // No value means that no child ran, which the test treats as a reason to skip.
        return std::nullopt;
    }
    // The child leaves through _exit on each path. A normal return would carry on with the test
    // run in a second process and run the destructors there, which would delete the parent's
    // scratch folder.
    if (child == 0) {
        ::close(channel[0]);
        // The order counts: groups first, the user last, because a process that has given up root
        // may no longer change its groups. A parent that is not root skips all three calls.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            ::_exit(CannotLeaveRoot);
        const ConfigOutcome outcome = TarvikBoard::loadConfig(configPath);
        const QByteArray error = outcome.reason().toUtf8();
        // Far shorter than a pipe's buffer: written whole before anyone reads.
        if (::write(channel[1], error.constData(), std::size_t(error.size())) != error.size())
            ::_exit(Unreported);
        ::_exit(outcome.ok() ? Loaded : Refused);
    }
    ::close(channel[1]);
    QByteArray error;
    char buffer[512];
    ssize_t received = 0;
    // Reading ends only when no writing end is open any more. That is why the parent closes its
    // own copy before this loop; the child's copy closes when it exits.
    while ((received = ::read(channel[0], buffer, sizeof buffer)) > 0)
        error.append(buffer, received);
    ::close(channel[0]);
    int status = 0;
    // Collects the child so that it does not stay behind as a zombie. The exit code has a meaning
    // only after a normal exit, hence WIFEXITED.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return ChildOutcome{};
    return ChildOutcome{WEXITSTATUS(status), QString::fromUtf8(error)};
}

// A file that exists but cannot be read has to be reported and not treated as missing, which would
// give the built-in board.
TEST(LoadConfigFile, UnreadableFileIsAnError)
{
    QTemporaryDir scratch;
    // Others may pass through the directory, not read the file.
    ASSERT_TRUE(QFile::setPermissions(scratch.path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ExeGroup | QFileDevice::ExeOther));
    const QString path = scratch.filePath(QStringLiteral("tarvik.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("cards = 1\n");
    file.close();
    // No permission for anybody, the owner included, so a child running as the same ordinary user
    // is turned away as well. The file was written and closed first.
    ASSERT_TRUE(file.setPermissions(QFileDevice::Permissions()));

    // The folder is handed over, not the file, so tarvik.conf has to be found inside it before
    // reading it can fail.
    const std::optional<ChildOutcome> outcome = loadConfigAsNonRoot(scratch.path());

    if (!outcome)
        GTEST_SKIP() << "no child process: " << std::strerror(errno);
    if (outcome->exitCode == CannotLeaveRoot)
        GTEST_SKIP() << "the child could not become uid and gid " << Nobody;
    // Checked apart from the next line so that a child that did read the file gets a message of
    // its own; what remains is a child that broke off or could not report.
    ASSERT_NE(outcome->exitCode, Loaded) << "the child read a file it may not read";
    ASSERT_EQ(outcome->exitCode, Refused) << "the child did not report its outcome";
    EXPECT_TRUE(outcome->error.contains(path)) << outcome->error.toStdString();
    EXPECT_TRUE(outcome->error.contains(QStringLiteral("permissão de leitura"))) << outcome->error.toStdString();
}

} // namespace
