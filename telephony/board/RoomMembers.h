// The rooms as the board holds them and tells its call lines: each room's
// members with their ports and enable modes. No Qt, so that the SIP lines'
// mixer takes them as they are.
#pragma once

#include "EnableMode.h"

#include <map>
#include <vector>

namespace TarvikBoard {

struct RoomMember
{
    int port;
    TarvikLib::EnableMode mode;
};

// Room handle -> its members. A port listed twice in one room keeps its last mode.
using RoomMembers = std::map<int, std::vector<RoomMember>>;

} // namespace TarvikBoard
