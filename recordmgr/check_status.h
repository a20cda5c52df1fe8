#pragma once
// The suite's shared reaction to the status of a table-control operation.

#include <QString>
#include <cstdint>

#include "engine/status.h"
#include "recordmgr/operation.h"
#include "recordmgr/table_control.h"

namespace kx {

// Result of CheckStatus.
inline constexpr std::int16_t kNothingToRepeat = 0;
inline constexpr std::int16_t kGiveUp = 1;
inline constexpr std::int16_t kRepeat = 2;

// Reads the table's StatusCode and FilePath and reacts: nothing for 0, a quiet retry
// of 84 (yielding once), a fixed message (9, 11, 80, 84, 85), the data folder prompt
// (35, and 2 with the file missing) or the error screen (every other status). Returns
// 0, 1 or 2; the caller repeats the operation while it returns 2. `operation` is the
// failed operation, whose code the error screen shows. After the error screen it
// returns 2 when the operator chose Retry, otherwise 0.
std::int16_t CheckStatus(Operation operation, TableControl& table);

// Consecutive quiet retries of 84, one counter for the whole program.
std::int16_t& LockRetryCount();

// What CheckStatus hands the error screen about a failed operation.
struct ErrorScreenRequest {
    Operation operation = Operation::Open;
    Status status = status::Success;
    QString filePath;          // the table's FilePath
    QString pPath;             // filePath up to and including its last "\"; empty without one
    QString pDDFPathLocation;  // the dictionary folder, "C:\KESTRIX"
    QString KeyVal;            // the table's Field(0)
};

// The error screen as the status handler sees it. The windows above this folder
// provide it, so the handler never depends on them.
class ErrorScreen {
public:
    virtual ~ErrorScreen() = default;
    // Shows the screen modally for `request` until the operator answers. True when the
    // answer was Retry; false for Ignore, Cancel or the close box.
    virtual bool askRetry(const ErrorScreenRequest& request) = 0;
};

// Installs the screen CheckStatus shows; nullptr removes it. Not owned: it must stay
// alive while installed. The program installs the real screen where it starts.
//
// With none installed, a status meant for the screen is treated as not retried:
// CheckStatus logs a warning and returns 0, so nothing waits on a window nobody can
// answer and no operation repeats on its own.
void setErrorScreen(ErrorScreen* screen);

}  // namespace kx
