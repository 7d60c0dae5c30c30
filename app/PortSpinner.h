// The up-down spinner bound to the read-only port edit: it steps the number
// shown there between 1 and 60, without wrapping, and the Up and Down keys
// step it while the edit has the focus. Every step is a step of one; PageUp,
// PageDown and the mouse wheel do nothing.
#pragma once

#include <QSpinBox>

class QLineEdit;

class PortSpinner : public QSpinBox
{
    Q_OBJECT

public:
    static constexpr int FirstPort = 1;
    static constexpr int LastPort = 60;

    PortSpinner(QLineEdit *buddy, QWidget *parent);

    // One step in the direction of steps, whatever their number.
    void stepBy(int steps) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void followBuddy(const QString &text);
    void showInBuddy(int value);

    QLineEdit *buddy;
};
