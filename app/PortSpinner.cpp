#include "PortSpinner.h"

#include <QKeyEvent>
#include <QLineEdit>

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
}

void PortSpinner::stepBy(int steps)
{
    // The handlers may have written another port into the edit: step from it.
    bool ok = false;
    const int shown = buddy->text().toInt(&ok);
    if (ok)
        setValue(std::clamp(shown, firstPort, lastPort));
    QSpinBox::stepBy(steps);
    showInBuddy(value());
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
