#pragma once
// The suite's file test, Exist, for every file a suite path can name: a file on this
// machine's disks, or a record file on a database server that a drive maps to. It sits
// above the path layer, beside the record manager, because only the record engine can
// tell whether a file is on a server; it needs nothing set up first.

#include <QString>
#include <cstdint>

namespace kx {

// -1 when a file (not a folder) of that name exists, else 0 (also when the path
// cannot exist, or the server cannot be asked).
std::int16_t Exist(const QString& suitePath);

}  // namespace kx
