#include "PortSpinner.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>

PortSpinner::PortSpinner(QLineEdit *buddy, QWidget *parent)
    : QSpinBox(parent)
    , buddy(buddy)
{
    setRange(firstPort, lastPort);
    setValue(firstPort);
    setWrapping(false);
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setFrame(false);
    // Only the arrows show: the number lives in the buddy edit.
    lineEdit()->hide();
    lineEdit()->setReadOnly(true);
    setAccessibleName(QStringLiteral("UpDown1"));
    buddy->installEventFilter(this);
    connect(this, &QSpinBox::valueChanged, this, &PortSpinner::showInBuddy);
    connect(buddy, &QLineEdit::textChanged, this, &PortSpinner::followBuddy);
}

void PortSpinner::stepBy(int steps)
{
    // The handlers may have written another port, even one past the range,
    // into the edit: step from it, and never leave the range.
    bool ok = false;
    const int shown = buddy->text().toInt(&ok);
    setValue(std::clamp(ok ? shown + steps : value() + steps, firstPort, lastPort));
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
    setValue(std::clamp(shown, firstPort, lastPort));
}

void PortSpinner::showInBuddy(int value)
{
    buddy->setText(QString::number(value));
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
