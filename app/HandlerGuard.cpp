#include "HandlerGuard.h"

#include "MessageBoxes.h"
#include "StatusLogWriter.h"
#include "fConferencia.h"

#include <QGuiApplication>
#include <QStringList>

#include <exception>

namespace {

// Control events are still delivered while an error box is open, and each
// may fail in turn: their errors wait for the open box instead of stacking
// boxes on top of it, and are shown one after another once it closes.
bool errorBoxOpen = false;
QStringList waitingErrors;

void showError(QWidget *window, const QString &message)
{
    // Lines the handler wrote before failing must show before the box does.
    if (Form1 != nullptr)
        Form1->statusLog().flush();
    if (errorBoxOpen) {
        waitingErrors.append(message);
        return;
    }
    errorBoxOpen = true;
    showMessageBox(window, QGuiApplication::applicationDisplayName(), message, QMessageBox::Critical);
    while (!waitingErrors.isEmpty())
        showMessageBox(window, QGuiApplication::applicationDisplayName(), waitingErrors.takeFirst(),
                       QMessageBox::Critical);
    errorBoxOpen = false;
}

} // namespace

void runGuarded(QWidget *window, const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        showError(window, QString::fromUtf8(error.what()));
    } catch (...) {
        showError(window, QStringLiteral("Erro desconhecido no tratamento do evento."));
    }
}
