// Every handler, button or control event, runs inside this guard.
#pragma once

#include <functional>

class QWidget;

// Runs the handler; an error escaping it ends it there and is shown in the
// error box (its message, a stop icon, one OK button, the application's title).
void runGuarded(QWidget *window, const std::function<void()> &handler);
