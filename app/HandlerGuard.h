// Every handler, button or control event, runs inside the window's guard: an
// error escaping a handler ends it there and is shown in the error box (its
// message, a stop icon, one OK button, the application's title), and the
// program carries on.
#pragma once

#include <QStringList>

#include <functional>

class QWidget;
class StatusLogWriter;

class HandlerGuard
{
public:
    // Boxes open over window; lines still waiting in log are shown first.
    HandlerGuard(QWidget *window, StatusLogWriter &log);

    void run(const std::function<void()> &handler);

private:
    void showError(const QString &message);

    QWidget *window;
    StatusLogWriter &log;
    // Control events are still delivered while an error box is open, and each
    // may fail in turn: their errors wait for the open box instead of stacking
    // boxes on top of it, and are shown one after another once it closes.
    bool errorBoxOpen = false;
    QStringList waitingErrors;
};
