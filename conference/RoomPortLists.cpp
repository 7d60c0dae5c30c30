/*
 * Keeps the rooms' member lists aligned with cboRes, shows the current one, and silences a port in
 * whichever rooms hold it.
 */
#include "RoomPortLists.h"

#include "StrToInt.h"
#include "fConferencia.h"
#include "tarvikLib_TLB.h"

#include <QComboBox>
#include <QListWidget>

#include <algorithm>

RoomPortTable RoomPortLists;

void RoomPortTable::reset()
{
    for (QStringList &list : lists)
        list.clear();
}

void RoomPortTable::removeAt(int position)
{
    auto removed = lists.begin() + position;
    // Moves the dropped list to the end, where it is cleared: A, B, C without position 1 becomes
    // A, C, empty.
    std::rotate(removed, removed + 1, lists.end());
    lists.back().clear();
}

void TForm1::RefreshPortList()
{
    lstPortas->clear();
    const int room = cboRes->currentIndex();
    // With no room the index is -1, which the table's at() would reject by throwing.
    if (room >= 0)
        lstPortas->addItems(RoomPortLists[room]);
}

void TForm1::DisableAndHangUpPort(int port)
{
    const QString portText = QString::number(port);
    // Lists past the last room are empty, so no handle is read for them.
    for (int room = 0; room < RoomPortTable::Capacity; ++room) {
        const QStringList members = RoomPortLists[room];
        for (const QString &member : members) {
            if (member != portText)
                continue;
            const int handle = StrToInt(cboRes->itemText(room));
            tarvik1->ConferenceDisablePort(handle, static_cast<short>(port));
            tarvik1->HangUp(static_cast<short>(port));
            LogStatus(port, QStringLiteral("Desabilita e desliga porta ") + portText);
        }
    }
}
