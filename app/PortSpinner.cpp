#include "PortSpinner.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QWheelEvent>

#include <algorithm>

PortSpinner::PortSpinner(QLineEdit *buddy, QWidget *parent)
    : QSpinBox(parent)
    , buddy(buddy)
{
    setRange(FirstPort, LastPort);
    setValue(FirstPort);
    setWrapping(false);
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setFrame(false);
    // Only the arrows show: the number lives in the buddy edit.
    lineEdit()->hide();
    lineEdit()->setReadOnly(true);
    buddy->installEventFilter(this);
    connect(this, &QSpinBox::valueChanged, this, &PortSpinner::showInBuddy);
    connect(buddy, &QLineEdit::textChanged, this, &PortSpinner::followBuddy);
}

void PortSpinner::stepBy(int steps)
{
    // The toolkit asks for ten steps with Ctrl held; a port is picked one at a time.
    const int step = std::clamp(steps, -1, 1);
    // The handlers may have written another port, even one past the range,
    // into the edit: step from it, and never leave the range.
    bool ok = false;
    const int shown = buddy->text().toInt(&ok);
    setValue(std::clamp(ok ? shown + step : value() + step, FirstPort, LastPort));
    showInBuddy(value());
}

void PortSpinner::followBuddy(const QString &text)
{
    // Keeps the arrows' enabled state true to the port the edit shows.
    bool ok = false;
    const int shown = text.toInt(&ok);
    if (!ok)
        return;
    const QSignalBlocker quiet(this);
    setValue(std::clamp(shown, FirstPort, LastPort));
}

void PortSpinner::showInBuddy(int value)
{
    buddy->setText(QString::number(value));
}

void PortSpinner::keyPressEvent(QKeyEvent *event)
{
    // Only the arrows and the Up and Down keys step the port.
    if (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) {
        event->ignore();
        return;
    }
    QSpinBox::keyPressEvent(event);
}

void PortSpinner::wheelEvent(QWheelEvent *event)
{
    // A wheel turned while passing over the arrows would change the port unseen.
    event->ignore();
}

bool PortSpinner::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == buddy && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            stepBy(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QSpinBox::eventFilter(watched, event);
}
