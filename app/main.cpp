#include "CommandLine.h"
#include "SimRegistration.h"
#include "SipCallLines.h"
#include "StatusLogLock.h"
#include "fConferencia.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QSessionManager>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <memory>

namespace {

// The arguments after the program's name, decoded as QCoreApplication::arguments() does.
QStringList argumentsOf(int argc, char *argv[])
{
    QStringList arguments;
    for (int index = 1; index < argc; ++index)
        arguments.append(QString::fromLocal8Bit(argv[index]));
    return arguments;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before QApplication, which needs a display: the help is read over ssh too.
    if (std::find(argv + 1, argv + argc, std::string_view("--help")) != argv + argc) {
        std::fputs(CommandLine::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    // Also before QApplication: a bad argument ends the program without a display.
    const CommandLine commandLine = CommandLine::parse(argumentsOf(argc, argv),
                                                       QProcessEnvironment::systemEnvironment());
    if (!commandLine.error.isEmpty()) {
        std::fprintf(stderr, "conferencia: %s\nVeja as opções em conferencia --help.\n",
                     commandLine.error.toLocal8Bit().constData());
        return 2;
    }
    QApplication app(argc, argv);
    // The title of the program's own boxes. Not set as the display name, which
    // the window system would append to the window's caption.
    QApplication::setApplicationName(QStringLiteral("Conferência"));
    // The simulated board; its SIP cards, if the configuration has any, take real calls.
    TarvikSim::registerSimulatedBoard(TarvikSip::makeSipCallLines);

    const StatusLogLock logLock(commandLine.log.folder);
    if (!logLock.refusal().isEmpty()) {
        std::fprintf(stderr, "conferencia: %s\n", logLock.refusal().toLocal8Bit().constData());
        QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), logLock.refusal());
        return 1;
    }
    std::unique_ptr<TForm1> window;
    try {
        window = std::make_unique<TForm1>(commandLine.log);
    } catch (const std::exception &error) {
        QMessageBox::critical(
            nullptr, QApplication::applicationDisplayName(),
            QStringLiteral("Não foi possível criar o controle de telefonia: %1").arg(QString::fromUtf8(error.what())));
        return 1;
    }
#if QT_CONFIG(sessionmanager)
    QObject::connect(&app, &QGuiApplication::commitDataRequest, window.get(), &TForm1::commitSession);
#endif
    if (!commandLine.configPath.isNull())
        window->txtFirmware->setText(commandLine.configPath);
    window->show();
    return app.exec();
}
