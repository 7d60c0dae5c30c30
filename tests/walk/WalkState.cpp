/*
 * Copies the console window and the board's state reply into one WalkState of plain values, which
 * stays as it was while the window moves on. readState starts from a default state and hands it to
 * readWindow, which reads the widgets and the global RoomPortLists, then to readBoard, which reads
 * the JSON; the two fill separate fields.
 */
#include "WalkState.h"

#include "PortSpinner.h"
#include "RoomPortLists.h"
#include "fConferencia.h"

#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

namespace {

QStringList comboItems(const QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items.append(combo->itemText(i));
    return items;
}

QStringList listItems(const QListWidget *list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items.append(list->item(i)->text());
    return items;
}

int selectedRow(const QListWidget *list)
{
    // The selection is asked for, not the current row, because in Qt an item can be current
    // without being selected.
    const QList<QListWidgetItem *> selection = list->selectedItems();
    return selection.isEmpty() ? -1 : list->row(selection.first());
}

QString cursorText()
{
    const QCursor *cursor = QGuiApplication::overrideCursor();
    return cursor == nullptr ? QStringLiteral("as usual") : QStringLiteral("shape %1").arg(cursor->shape());
}

void readWindow(const TForm1 &form, WalkState *state)
{
    state->rooms = comboItems(form.cboRes);
    state->selectedRoom = form.cboRes->currentIndex();
    // Takes all positions up to the capacity, so members held where cboRes shows no room are seen
    // too.
    for (int position = 0; position < RoomPortTable::capacity; ++position)
        state->memberLists.push_back(RoomPortLists[position]);
    state->shownPorts = listItems(form.lstPortas);
    state->selectedEntry = selectedRow(form.lstPortas);
    state->enabledPorts = listItems(form.lstHabilitadas);
    state->portText = form.txtPorta->text();
    state->spinnerValue = form.UpDown1->value();
    state->startEnabled = form.cmdInicializa->isEnabled();
    state->stopEnabled = form.cmdFinaliza->isEnabled();
    state->cursor = cursorText();
}

void readBoard(const QJsonObject &board, WalkState *state)
{
    // Qt's JSON types give an empty string, an empty array or 0 for a missing key, so an
    // incomplete reply reads as a stopped board without cards.
    state->boardRunning = board[u"driver"].toString() == u"on";
    state->cardCount = int(board[u"cards"].toArray().size());
    for (const QJsonValue &port : board[u"ports"].toArray())
        state->portLines.append(port[u"line"].toString());
    for (const QJsonValue &room : board[u"rooms"].toArray())
        state->boardRooms.append(QString::number(room[u"handle"].toInt()));
}

} // namespace

WalkState readState(const TForm1 &form, const QJsonObject &board)
{
    WalkState state;
    readWindow(form, &state);
    readBoard(board, &state);
    return state;
}
