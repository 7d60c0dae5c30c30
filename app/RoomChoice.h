// The operator's choice of a room in cboRes. activated fires for the
// operator's choices only, never for setCurrentIndex, but also when the
// operator picks in the popup the room already selected. Only the popup
// repeats a choice: an activation with no change of room since the popup
// opened keeps the current room.
#pragma once

#include <QObject>

class QComboBox;

class RoomChoice final : public QObject
{
public:
    explicit RoomChoice(QComboBox *rooms);

    // Whether the activation being signalled chose another room; asked once per activation.
    bool takeChangedRoom();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void forgetKeptRoom();

    bool roomKept = false;
};
