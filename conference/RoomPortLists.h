// The member ports of every room: list i belongs to the room at position i
// of cboRes, and the lists past the last room are empty.
#pragma once

#include <QStringList>

#include <array>

class RoomPortTable
{
public:
    static constexpr int Capacity = 30;

    void reset();
    QStringList &operator[](int position) { return lists.at(static_cast<std::size_t>(position)); }
    const QStringList &operator[](int position) const { return lists.at(static_cast<std::size_t>(position)); }
    // Drops the list at position; the lists behind it move up, the last one is left empty.
    void removeAt(int position);

private:
    std::array<QStringList, Capacity> lists;
};

extern RoomPortTable RoomPortLists;
