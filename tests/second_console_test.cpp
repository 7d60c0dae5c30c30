// Two built consoles on one status-log folder: the second says on standard
// error that the first writes it, naming the first's process and --log-dir.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class Console : public QProcess
{
public:
    explicit Console(const QString &folder)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        setProcessEnvironment(environment);
        start(QStringLiteral(CONFERENCIA_BINARY), {QStringLiteral("--log-dir"), folder});
    }
    ~Console() override
    {
        kill();
        waitForFinished();
    }
};

TEST(SecondConsole, IsRefusedNamingTheFirstAndLogDir)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("log"));
    Console first(folder);
    ASSERT_TRUE(first.waitForStarted());
    // Held once it names the first console's process.
    QFile lock(QDir(folder).filePath(QStringLiteral(".conferencia.lock")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const bool named = lock.open(QIODevice::ReadOnly) &&
                lock.readLine().trimmed() == QByteArray::number(first.processId());
            lock.close();
            return named;
        },
        60000));
    Console second(folder);
    QString error;
    // The second shows its box and waits for the operator: its standard error is read as it comes.
    const bool refused = QTest::qWaitFor(
        [&] {
            second.waitForReadyRead(100);
            error += QString::fromUtf8(second.readAllStandardError());
            return error.contains(QLatin1String("--log-dir PASTA"));
        },
        60000);
    ASSERT_TRUE(refused) << qPrintable(error);
    EXPECT_TRUE(error.contains(QStringLiteral("Outro console (processo %1)").arg(first.processId())))
        << qPrintable(error);
    EXPECT_TRUE(error.contains(folder)) << qPrintable(error);
    EXPECT_TRUE(error.contains(QLatin1String("conferencia --log-dir PASTA"))) << qPrintable(error);
    EXPECT_EQ(first.state(), QProcess::Running) << "the first console goes on";
}

} // namespace
