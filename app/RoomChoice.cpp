/*
 * Raises a flag when the popup shows and drops it when the index changes, so a flag still up at
 * activation means the same room was picked.
 */
#include "RoomChoice.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>

#include <utility>

RoomChoice::RoomChoice(QComboBox *rooms)
    : QObject(rooms)
{
    rooms->view()->installEventFilter(this);
    connect(rooms, &QComboBox::currentIndexChanged, this, &RoomChoice::forgetKeptRoom);
}

bool RoomChoice::takeChangedRoom()
{
    // Reading also clears the flag.
    return !std::exchange(roomKept, false);
}

bool RoomChoice::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show)
        roomKept = true;
    return QObject::eventFilter(watched, event);
}

void RoomChoice::forgetKeptRoom()
{
    roomKept = false;
}
