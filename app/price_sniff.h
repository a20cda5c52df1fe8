#pragma once
// A layout proposed for a price list from its first lines: the encoding, the separator,
// the decimal and thousands marks, a header, and which columns look like the style, the
// cost and the retail price. Only ever a proposal for the operator to look at and save:
// no run applies it. No Qt here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/price_layout.h"

namespace kx {

// How much of a list is looked at.
inline constexpr std::size_t kSniffBytes = 64 * 1024;
inline constexpr int kSniffLines = 200;

struct SniffResult {
    bool found = false;  // false: no layout fits (`why` says what is missing)
    std::string why;
    PriceLayout layout;
    // What the proposal rests on, one line each ("a header on line 1: ..."), and how
    // the lines looked at read by it.
    std::vector<std::string> notes;
    int linesLooked = 0;
    std::int64_t misfits = 0;  // of those lines, the ones the proposal does not read
};

// Proposes a layout for the list whose first bytes are `head` (at most kSniffBytes are
// looked at; a line cut by the end of `head` is left out unless `whole`, `head` being the
// whole list). The layout is named "proposed".
SniffResult sniffLayout(std::string_view head, bool whole);

}  // namespace kx
