// The up-down spinner bound to the read-only port edit: it steps the number
// shown there between 1 and 60, without wrapping, and the Up and Down keys
// step it while the edit has the focus.
#pragma once

#include <QSpinBox>

class QLineEdit;

class PortSpinner : public QSpinBox
{
    Q_OBJECT

public:
    static constexpr int firstPort = 1;
    static constexpr int lastPort = 60;

    PortSpinner(QLineEdit *buddy, QWidget *parent);

    void stepBy(int steps) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void followBuddy(const QString &text);
    void showInBuddy(int value);

    QLineEdit *buddy;
};
