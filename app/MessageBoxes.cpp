/*
 * Sends each box request through one replaceable function, kept for the life of the program;
 * showMessage only fills in the caption and icon.
 */
#include "MessageBoxes.h"

#include <QGuiApplication>

namespace {

void presentWithQMessageBox(QWidget *parent, const MessageBoxRequest &request)
{
    QMessageBox box(request.icon, request.caption, request.text, QMessageBox::Ok, parent);
    box.exec();
}

MessageBoxPresenter &presenter()
{
    // A function-local static is built on first use, so callers need no initialisation order.
    static MessageBoxPresenter current = presentWithQMessageBox;
    return current;
}

} // namespace

void setMessageBoxPresenter(MessageBoxPresenter newPresenter)
{
    // Calling an empty std::function would throw, so one is never stored.
    presenter() = newPresenter ? std::move(newPresenter) : MessageBoxPresenter(presentWithQMessageBox);
}

void showMessageBox(QWidget *parent, const QString &caption, const QString &text, QMessageBox::Icon icon)
{
    presenter()(parent, MessageBoxRequest{caption, text, icon});
}

void showMessage(QWidget *parent, const QString &text)
{
    showMessageBox(parent, QGuiApplication::applicationDisplayName(), text, QMessageBox::NoIcon);
}
