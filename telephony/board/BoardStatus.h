// The statuses the simulated board answers besides 0, and their Portuguese
// texts for GetErrorMessage.
#pragma once

#include "BoardConfig.h"
#include "TarvikContract.h"

#include <QString>

#include <cstdint>

namespace TarvikBoard {

namespace Status {
inline constexpr std::int16_t AlreadyStarted = 1101;
inline constexpr std::int16_t BadConfiguration = 1102;
inline constexpr std::int16_t BadArguments = 1103;
// The thread statuses the console reports are the board's own.
inline constexpr std::int16_t NotStarted = TarvikLib::ThreadStatus::NotStarted;
inline constexpr std::int16_t PortOutOfRange = 1105;
inline constexpr std::int16_t CardOutOfRange = 1106;
inline constexpr std::int16_t PortNotRinging = 1107;
inline constexpr std::int16_t FxoCard = TarvikLib::ThreadStatus::FxoCard;
inline constexpr std::int16_t ThreadAlreadyCreated = TarvikLib::ThreadStatus::AlreadyCreated;
inline constexpr std::int16_t NoThread = 1284;
inline constexpr std::int16_t UnknownRoom = 1301;
inline constexpr std::int16_t AlreadyMember = 1302;
inline constexpr std::int16_t NotMember = 1303;
inline constexpr std::int16_t BadEnableMode = 1304;
inline constexpr std::int16_t BadConferenceType = 1305;
inline constexpr std::int16_t RoomFull = 1306;
inline constexpr std::int16_t BadRoomSize = 1307;
inline constexpr std::int16_t NoMoreRooms = 1308;
inline constexpr std::int16_t VersionSelector = 1401;
// The lines that carry real calls could not be opened (an address in use).
inline constexpr std::int16_t LinesUnavailable = 1108;
} // namespace Status

// The text for a status, with the ranges of the configuration in force;
// startError is the detailed text of the last start that failed.
QString statusText(std::int16_t status, const BoardConfig &config, const QString &startError);

} // namespace TarvikBoard
