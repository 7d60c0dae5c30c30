// Modal message boxes go through one presenter, so that tests can answer
// them without blocking. The default presenter shows a QMessageBox.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

struct MessageBoxRequest
{
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

using MessageBoxPresenter = std::function<void(QWidget *parent, const MessageBoxRequest &request)>;

// An empty presenter restores the default one.
void setMessageBoxPresenter(MessageBoxPresenter presenter);

// A modal box with one OK button; returns when the operator has closed it.
void showMessageBox(QWidget *parent, const QString &caption, const QString &text, QMessageBox::Icon icon);

// A box captioned with the application's title, as for a missing selection.
void showMessage(QWidget *parent, const QString &text);
