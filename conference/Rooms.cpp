#include "fConferencia.h"

#include "MessageBoxes.h"
#include "RoomPortLists.h"
#include "StrToInt.h"
#include "tarvikLib_TLB.h"

#include <QComboBox>
#include <QListWidget>

namespace {

// The kind of room every creation and deletion asks the board for.
constexpr short ConferenceType = 1;

} // namespace

void TForm1::cmdCriaConfClick(QObject *)
{
    // Each room needs a member list of its own, and there are only so many.
    if (cboRes->count() >= RoomPortTable::Capacity) {
        LogStatus(0, QStringLiteral("Erro ao criar recurso: limite de %1 salas atingido").arg(RoomPortTable::Capacity));
        return;
    }
    const short portCount = tarvik1->GetPortCount();
    const int handle = tarvik1->CreateConference(ConferenceType, portCount);
    if (handle <= 0) {
        LogStatus(0, QStringLiteral("Erro ao criar recurso %1").arg(handle));
        return;
    }
    LogStatus(0, QStringLiteral("Criou sala com handle %1").arg(handle));
    cboRes->addItem(QString::number(handle));
    if (cboRes->count() == 1) {
        cboRes->setCurrentIndex(0);
        RefreshPortList();
    }
}

void TForm1::cmdDeleteConfClick(QObject *)
{
    const int room = cboRes->currentIndex();
    if (room < 0) {
        showMessage(this, QStringLiteral("Selecione um Recurso de Chat na Lista!"));
        return;
    }
    const int handle = StrToInt(cboRes->itemText(room));
    const QStringList members = RoomPortLists[room];
    for (const QString &member : members) {
        const int port = StrToInt(member);
        tarvik1->ConferenceRemovePort(handle, static_cast<short>(port));
        DisableAndHangUpPort(port);
    }
    RoomPortLists[room].clear();
    // Shown emptied at once: should the deletion below fail, the list still
    // matches the room's members, and no entry points past their end.
    RefreshPortList();
    tarvik1->DeleteConference(ConferenceType, handle);
    cboRes->removeItem(room);
    RoomPortLists.removeAt(room);
    if (cboRes->count() > 0) {
        cboRes->setCurrentIndex(0);
        RefreshPortList();
    } else {
        // No room is left whose members the list could show.
        lstPortas->clear();
    }
    LogStatus(0, QStringLiteral("Excluiu sala com handle %1").arg(handle));
}

void TForm1::cboResClick(QObject *)
{
    RefreshPortList();
}
