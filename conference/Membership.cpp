/*
 * Puts ports into the room chosen in cboRes, takes them out, and enables or disables them there
 * through tarvik1. A room's position in cboRes picks its list in RoomPortLists, while its text is
 * the handle tarvik1 expects. Rows of lstPortas mirror that list entry for entry, so a row found
 * by selectedRow names both the port and its place in the list. A status of 0 counts as success.
 */
#include "fConferencia.h"

#include "EnableMode.h"
#include "MessageBoxes.h"
#include "RoomPortLists.h"
#include "StrToInt.h"
#include "tarvikLib_TLB.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>

namespace {

// How an enabled member takes part in its room.
constexpr short MemberMode = short(TarvikLib::EnableMode::TalkAndListen);

int selectedRow(const QListWidget *list)
{
    // With several rows selected only the first one returned counts; -1 stands for no selection.
    const QList<QListWidgetItem *> selected = list->selectedItems();
    return selected.isEmpty() ? -1 : list->row(selected.first());
}

} // namespace

void TForm1::cmdInserirClick(QObject *)
{
    const int room = cboRes->currentIndex();
    if (room < 0) {
        showMessage(this, QStringLiteral("Selecione um recurso."));
        return;
    }
    const int handle = StrToInt(cboRes->currentText());
    const QString portText = txtPorta->text();
    const int port = StrToInt(portText);
    lstPortas->addItem(portText);
    // Appended in step with lstPortas, because cmdRemoverClick uses a row number as the index into
    // this list.
    RoomPortLists[room].append(portText);
    const short status = tarvik1->ConferenceAddPort(handle, static_cast<short>(port));
    if (status == 0)
        LogStatus(0, QStringLiteral("Adicionou porta %1 no recurso %2").arg(portText, QString::number(handle)));
    else
        LogStatus(0, QStringLiteral("Erro ao adicionar porta no recurso %1 código %2").arg(handle).arg(status));
    // A new member starts out disabled; cmdHabClick enables it with MemberMode.
    tarvik1->ConferenceDisablePort(handle, static_cast<short>(port));
    // Ready for the next port: after adding 5 the field shows 6.
    txtPorta->setText(QString::number(port + 1));
}

void TForm1::cmdRemoverClick(QObject *)
{
    if (lstPortas->count() == 0)
        return;
    // Without a selection the first row is taken, so row below is valid, and repeated clicks empty
    // the list from the top.
    if (selectedRow(lstPortas) < 0)
        lstPortas->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    const int row = selectedRow(lstPortas);
    const int handle = StrToInt(cboRes->currentText());
    const int port = StrToInt(lstPortas->item(row)->text());
    const short status = tarvik1->ConferenceRemovePort(handle, static_cast<short>(port));
    // On failure both lists keep the port, still matching each other.
    if (status != 0) {
        LogStatus(0, QStringLiteral("Erro ao tentar remover porta. Cod: %1").arg(status));
        return;
    }
    // Drops one port from this room's list, unlike RoomPortTable::removeAt, which drops a whole
    // room.
    RoomPortLists[cboRes->currentIndex()].removeAt(row);
    RefreshPortList();
}

void TForm1::cmdHabClick(QObject *)
{
    const int row = selectedRow(lstPortas);
    if (row < 0) {
        showMessage(this, QStringLiteral("Seleciona a porta a ser habilitada"));
        return;
    }
    const int handle = StrToInt(cboRes->currentText());
    const QString portText = lstPortas->item(row)->text();
    const int port = StrToInt(portText);
    const short status = tarvik1->ConferenceEnablePort(handle, static_cast<short>(port), MemberMode);
    if (status != 0) {
        LogStatus(0, QStringLiteral("Não foi possivel habilitar o canal! - cod %1").arg(status));
        return;
    }
    LogStatus(0, QStringLiteral("Porta %1 Habilitada").arg(portText));
    lstHabilitadas->addItem(portText);
}

void TForm1::cmdDesabClick(QObject *)
{
    const int row = selectedRow(lstPortas);
    if (row < 0) {
        showMessage(this, QStringLiteral("Seleciona a porta a ser habilitada"));
        return;
    }
    const int handle = StrToInt(cboRes->currentText());
    const QString portText = lstPortas->item(row)->text();
    const int port = StrToInt(portText);
    const short status = tarvik1->ConferenceDisablePort(handle, static_cast<short>(port));
    if (status != 0)
        LogStatus(0, QStringLiteral("Não foi possivel desabilitar o canal! - cod %1").arg(status));
    else
        LogStatus(0, QStringLiteral("Porta %1 desabilitada").arg(portText));
}
