#pragma once
// The suite's shared reaction to the status of a table-control operation.

#include <cstdint>

#include "recordmgr/table_control.h"

namespace kx {

// Result of CheckStatus.
inline constexpr std::int16_t kNothingToRepeat = 0;
inline constexpr std::int16_t kGiveUp = 1;
inline constexpr std::int16_t kRepeat = 2;

// Reads the table's StatusCode and FilePath and reacts: nothing for 0, a quiet retry
// of 84 (yielding once), a fixed message (9, 11, 80, 84, 85), the data folder prompt
// (35, and 2 with the file missing) or the error screen, shown modally. Returns 0, 1
// or 2; the caller repeats the operation while it returns 2. `operationCode` is the
// record manager's code of the failed operation (0 Open).
std::int16_t CheckStatus(std::int16_t operationCode, TableControl& table);

// Consecutive quiet retries of 84, one counter for the whole program.
std::int16_t& LockRetryCount();

}  // namespace kx
