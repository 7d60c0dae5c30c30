/*
 * Runs a callable and turns whatever escapes it into one error box at a time. A handler run from
 * an open box's event loop can fail too and re-enter showError, which then only queues its
 * message.
 */
#include "HandlerGuard.h"

#include "MessageBoxes.h"
#include "StatusLogWriter.h"

#include <QGuiApplication>

#include <exception>

HandlerGuard::HandlerGuard(QWidget *window, StatusLogWriter &log)
    : window(window)
    , log(log)
{ }

void HandlerGuard::run(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        showError(QString::fromUtf8(error.what()));
    } catch (...) {
        showError(QStringLiteral("Erro desconhecido no tratamento do evento."));
    }
}

void HandlerGuard::showError(const QString &message)
{
    // Lines the handler wrote before failing must show before the box does.
    log.flush();
    if (errorBoxOpen) {
        waitingErrors.append(message);
        return;
    }
    errorBoxOpen = true;
    showMessageBox(window, QGuiApplication::applicationDisplayName(), message, QMessageBox::Critical);
    // Checks the list afresh after each box, since errors may be queued while that box is open.
    while (!waitingErrors.isEmpty())
        showMessageBox(window, QGuiApplication::applicationDisplayName(), waitingErrors.takeFirst(),
                       QMessageBox::Critical);
    errorBoxOpen = false;
}
