/*
 * Turns a status code into its description and its cure by direct array lookup. The list of
 * entries, which has gaps, is spread at compile time over two arrays indexed by code, so a lookup
 * at run time is a range check and an index. Compile-time checks stop the build when a description
 * has the wrong width or the number of filled slots is off. The views handed out point at string
 * literals, so they stay valid for the whole run.
 */
#include "errorscreen/status_tables.h"

#include <array>

namespace kx {
namespace {

// One listed status. The code doubles as the array index, so it must lie within 0 to 163.
struct Entry {
    int code;
    std::string_view text;
    std::string_view cure;
};

// Codes not listed (0, 55 to 79, 93, 94, 96 to 115, 117 to 163) have empty entries.
constexpr Entry kEntries[] = {
    {1, "Invalid Operation.      ", "Contact Korvel Software."},
    {2, "I/O Error.              ", "Rebuild Data File."},
    {3, "No Open.                ", "Contact Korvel Software."},
    {4, "Key Not Found.          ", "Contact Korvel Software."},
    {5, "Duplicates Error.       ", "No duplicates allowed."},
    {6, "Invalid Key Number      ", "Contact Korvel Software."},
    {7, "Different Key No.       ", "Contact Korvel Software."},
    {8, "Invalid Positioning.    ", "Contact Korvel Software."},
    {9, "End of File.            ", "Add Data to file."},
    {10, "Modifiable Error.       ", "Contact Korvel Software."},
    {11, "Invalid File Name.      ", "Contact Korvel Software."},
    {12, "File Not Found.         ", "Make sure setup was run."},
    {13, "Extension Error.        ", "Contact Korvel Software."},
    {14, "Pre-Open Error.         ", "Directory may be full. File May have to be rebuilt"},
    {15, "Pre-Image Error.        ", "Rebuild File"},
    {16, "Expansion Error.        ", "Contact Korvel Software."},
    {17, "Close Error.            ", "Contact Korvel Software."},
    {18, "Disk Full.              ", "Erase any un-needed files."},
    {19, "Unrecoverable Error.    ", "Rebuild File."},
    {20, "Record manager Inactive.", "Restart Computer."},
    {21, "Key Buffer error.       ", "Contact Korvel Software."},
    {22, "Record Buffer.          ", "Contact Korvel Software."},
    {23, "Position Block.         ", "Contact Korvel Software."},
    {24, "Page Size.              ", "Contact Korvel Software."},
    {25, "Create I/O Error.       ", "Possible full Directory."},
    {26, "Number of Keys.         ", "Contact Korvel Software."},
    {27, "Key Position.           ", "Contact Korvel Software."},
    {28, "Record Length.          ", "Contact Korvel Software."},
    {29, "Key Length.             ", "Contact Korvel Software."},
    {30, "Btrieve File Name       ", "Contact Korvel Software."},
    {31, "Extend Error.           ", "Contact Korvel Software."},
    {32, "Extend I/O Error.       ", "Disk May be write Protected."},
    {33, "Extend Name.            ", "Contact Korvel Software."},
    {34, "No Error Defined.       ", "Contact Korvel Software."},
    {35, "Directory Error.        ", "Directory is invalid."},
    {36, "Transaction Error.      ", "Specify /t when loading record manager"},
    {37, "Begin Transaction.      ", "Contact Korvel Software."},
    {38, "Transaction Control file", "Disk May be full or write protected."},
    {39, "End/Abort Error.        ", "Contact Korvel Software."},
    {40, "Transaction Max Files.  ", "Contact your Dealer. "},
    {41, "Transaction Open/Close  ", "Contact Korvel Software."},
    {42, "Incomplete accl access  ", "Contact Korvel Software."},
    {43, "Invalid Data Record Add.", "Contact Korvel Software."},
    {44, "Null key Path.          ", "Contact Korvel Software."},
    {45, "Inconsistent Key Flags. ", "Contact Korvel Software."},
    {46, "Access Denied.          ", "Contact Korvel Software."},
    {47, "Maximum open files      ", "Increase /M: Option & Restart record manager"},
    {48, "Invalid alt sequence.   ", "Contact Korvel Software."},
    {49, "Key Type Error.         ", "Contact Korvel Software."},
    {50, "Owner already set.      ", "Contact Korvel Software."},
    {51, "Invalid Owner.          ", "Contact Korvel Software."},
    {52, "Error Writing Cache.    ", "O/S Error.  Try Again."},
    {53, "Invalid Interface.      ", "Contact Korvel Software."},
    {54, "Variable Page Unreadable", "Continue."},
    {80, "Conflict.               ", "Re-read record & continue "},
    {81, "Lock Full.              ", "Re-load Program."},
    {82, "Lost Postion.           ", "Re-load Program."},
    {83, "Read Outside transaction", "Contact Korvel Software."},
    {84, "Record In use.          ", "Press Retry."},
    {85, "File in Use.            ", "Press Retry."},
    {86, "File full.              ", "Increase /F: Option & Restart record manager"},
    {87, "Handle full.            ", "Increase files in Config.Sys"},
    {88, "Mode Error.             ", "Turn MultiEngine/SingleEngine Sharing On"},
    {89, "Name Error.             ", "Contact Korvel Software."},
    {90, "Device Full.            ", "Contact Korvel Software."},
    {91, "Server Error.           ", "Contact Hardware Dealer."},
    {92, "Transaction full.       ", "Contact Korvel Software."},
    {95, "The Session is no longer valid", "Restart Your Computer."},
    {116, "The file is owned by another Microkernel. Make sure Firewall is not blocking Traffic!",
     "Use Gateway Locator Utility to reassign"},
};

// The braces start every slot as an empty view, which is how a code without an entry ends up with
// empty text and cure.
struct Tables {
    std::array<std::string_view, kStatusTableSize> text{};
    std::array<std::string_view, kStatusTableSize> cure{};
};

constexpr Tables makeTables() {
    Tables t;
    // The entry for 84 fills slot 84 of both arrays. A code of 164 would index past their end,
    // which a constant expression may not do, so the build would fail. A repeated code would
    // silently replace the earlier entry here; the count further down catches that.
    for (const Entry& e : kEntries) {
        t.text[e.code] = e.text;
        t.cure[e.code] = e.cure;
    }
    return t;
}

// Being constexpr, this makes the compiler run makeTables, and lets the checks below read the
// result.
constexpr Tables kTables = makeTables();

// The screen lines the descriptions up, so each must fill exactly 24 characters.
constexpr bool textsAreAligned() {
    for (const Entry& e : kEntries) {
        // "I/O Error." has 10 characters, so its entry carries 14 trailing blanks; trimming them
        // breaks the build. Codes 95 and 116 hold whole sentences and are exempt.
        if (e.code != 95 && e.code != 116 && e.text.size() != 24) return false;
    }
    return true;
}
static_assert(textsAreAligned(), "a status text is not 24 characters");

// Counts slots by their description alone, so an entry with an empty description would count as
// missing, while an empty cure would go unnoticed.
constexpr int filledEntries() {
    int n = 0;
    for (const std::string_view& text : kTables.text) n += text.empty() ? 0 : 1;
    return n;
}
// 95 is the number of codes without an entry: 164 - 95 = 69 filled slots. If the entry for 6 were
// mistyped as 5, slot 6 would stay empty and the count would drop to 68. Giving an unlisted code
// an entry means lowering 95 by one.
static_assert(filledEntries() == kStatusTableSize - 95, "a code listed twice or missing");

// The code is signed, so the lower bound matters too: -1 would turn into a huge unsigned array
// index.
constexpr bool inTable(int code) { return code >= 0 && code < kStatusTableSize; }

}  // namespace

// For a code without an entry or out of range the view has a null data pointer, so callers should
// go by its size and not treat it as a C string.
std::string_view StatusText(int code) {
    return inTable(code) ? kTables.text[code] : std::string_view{};
}

// 84 gives "Press Retry.", while 0 (no entry) and 200 (out of range) both give an empty view, so
// the caller can't tell these two apart.
std::string_view StatusCure(int code) {
    return inTable(code) ? kTables.cure[code] : std::string_view{};
}

}  // namespace kx
