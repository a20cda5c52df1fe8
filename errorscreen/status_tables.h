#pragma once
// The record manager's status codes as the error screen explains them.

#include <string_view>

namespace kx {

inline constexpr int kStatusTableSize = 164;  // codes 0 to 163

// What the status means: 24 characters, trailing blanks included (95 and 116 are
// longer). Empty for a code without an entry and for every code outside 0 to 163.
std::string_view StatusText(int code);
// What to do about it; empty where StatusText is.
std::string_view StatusCure(int code);

// The statuses the operator may go on after. Searched as plain text, so a status text
// found anywhere in it ("1" inside "17") counts as non-fatal.
inline constexpr std::string_view kNonFatalList = " 04 09 17 18 84 85 82 94";

}  // namespace kx
