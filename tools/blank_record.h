#pragma once
// An empty record of a table, as a new record starts out.

#include "engine/dictionary.h"

namespace kx {

// A record of the table with every field blank (strings) or zero (numbers; an
// empty date). Bytes outside any field are zero.
Bytes blankRecord(const TableDef& table);

}  // namespace kx
