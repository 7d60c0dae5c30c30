#include "ConsoleTest.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QListWidget>
#include <QPlainTextEdit>

using TarvikLib::DispId;

namespace {

QString formatArg(const TarvikLib::Variant &arg)
{
    if (const auto *text = std::get_if<QString>(&arg))
        return QLatin1Char('"') + *text + QLatin1Char('"');
    if (std::holds_alternative<TarvikLib::TextBufferRef>(arg))
        return QStringLiteral("buffer");
    if (const auto *flag = std::get_if<bool>(&arg))
        return *flag ? QStringLiteral("true") : QStringLiteral("false");
    return QString::number(TarvikLib::toInt32(arg));
}

} // namespace

QString formatCall(const FakeControl::Call &call)
{
    const QString name = TarvikLib::dispIdName(call.id);
    if (call.id == DispId::ConfigPath)
        return name + QStringLiteral(" := ") + formatArg(call.args.at(0));
    if (call.id == DispId::DriverEnabled)
        return name;
    QStringList args;
    for (const auto &arg : call.args)
        args.append(formatArg(arg));
    return name + QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')');
}

void ConsoleTest::SetUp()
{
    setMessageBoxPresenter([this](QWidget *, const MessageBoxRequest &request) {
        boxes.push_back(request);
        if (whileBoxOpen)
            whileBoxOpen(request);
    });
}

void ConsoleTest::TearDown()
{
    form.reset();
    setMessageBoxPresenter({});
}

void ConsoleTest::createForm(const std::function<void(FakeControl &)> &prepare)
{
    TarvikLib::ControlRegistry::instance().registerClass(QString::fromLatin1(TarvikLib::CLASS_Ttarvik),
                                                         [this, prepare] {
                                                             auto fake = std::make_unique<FakeControl>();
                                                             if (prepare)
                                                                 prepare(*fake);
                                                             control = fake.get();
                                                             return fake;
                                                         });
    form = std::make_unique<TForm1>();
}

QStringList ConsoleTest::logLines() const
{
    const QString text = form->memStatus->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QStringList ConsoleTest::logMessages() const
{
    QStringList messages;
    for (const QString &line : logLines()) {
        const qsizetype end = line.indexOf(QLatin1String("> - "));
        messages.append(end < 0 ? line : line.mid(end + 4));
    }
    return messages;
}

QStringList ConsoleTest::callTrace() const
{
    QStringList trace;
    for (const auto &call : control->calls())
        trace.append(formatCall(call));
    return trace;
}

void ConsoleTest::forgetCallsAndLog()
{
    control->clearCalls();
    logBefore = logMessages().size();
}

QStringList ConsoleTest::newLogMessages() const
{
    return logMessages().mid(logBefore);
}

FakeControl::Answer status(int value)
{
    return {std::int16_t(value), {}};
}

FakeControl::Answer roomHandle(int value)
{
    return {std::int32_t(value), {}};
}

QStringList items(const QListWidget *list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts.append(list->item(row)->text());
    return texts;
}

QStringList items(const QComboBox *combo)
{
    QStringList texts;
    for (int index = 0; index < combo->count(); ++index)
        texts.append(combo->itemText(index));
    return texts;
}

void ConsoleTest::processEvents()
{
    // Delivery works in slices and posts itself again while events wait.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5000);
}

void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
