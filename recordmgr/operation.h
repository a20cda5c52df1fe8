#pragma once
// The record manager's operation codes for what the table control does. The numbers
// are the record manager's own: the error screen shows them and BTERROR.LOG and the
// POSNOTES table keep them, so they never change.

#include <cstdint>

namespace kx {

enum class Operation : std::int16_t {
    Open = 0,
    Close = 1,
    Insert = 2,
    Update = 3,
    Delete = 4,
    GetEqual = 5,
    GetNext = 6,
    GetPrevious = 7,
    GetGreaterOrEqual = 9,
    GetFirst = 12,
    GetLast = 13,
    GetDirect = 23,
};

// The code as the operator sees it and the logs keep it.
constexpr std::int16_t operationCode(Operation operation) {
    return static_cast<std::int16_t>(operation);
}

}  // namespace kx
