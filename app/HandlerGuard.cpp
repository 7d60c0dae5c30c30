#include "HandlerGuard.h"

#include "MessageBoxes.h"
#include "fConferencia.h"
#include "StatusLogWriter.h"

#include <QGuiApplication>

#include <exception>

namespace {

void showError(QWidget *window, const QString &message)
{
    // Lines the handler wrote before failing must show before the box does.
    if (Form1 != nullptr)
        Form1->statusLog().flush();
    showMessageBox(window, QGuiApplication::applicationDisplayName(), message, QMessageBox::Critical);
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
