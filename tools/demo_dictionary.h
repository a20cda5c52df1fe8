/*
 * Supplies, as one compile-time string, the TOML text that describes three tables: their files,
 * record and page sizes, fields and keys. makeInstallation writes it unchanged to the new folder,
 * loads it back as a Dictionary and creates the record files from the loaded tables, so an edit
 * here changes each installation made afterwards. That function looks the tables up by the names
 * Inventory, POSNOTES and ZPASS and fails if one is missing. In TOML a [[table.key]] belongs to
 * the [[table]] last opened above it, so a table's keys must stay beneath it.
 */
#pragma once
// The data dictionary of a demo installation (and of the tests): the suite's
// Inventory and POSNOTES tables.

namespace kx {

// In each table a field starts where the one before it ends, and the last ends at record_length:
// Notes at 224 with 146 bytes closes the 370-byte Inventory record. Resizing a field therefore
// shifts the later offsets and the length. Key 0 of Inventory takes no duplicates, so an item
// number may occur once per store; key 7 allows them because a style has many records. The raw
// string runs to the closing delimiter and keeps its line breaks as typed.
inline constexpr const char* kDemoDictionary = R"toml(# Kestrix data dictionary
[[table]]
name = "Inventory"
file = "inventory.btr"
record_length = 370
page_size = 4096
fields = [
  { name = "Item Number",      type = "string",  offset = 0,   size = 20 },
  { name = "Store Number",     type = "integer", offset = 20,  size = 2 },
  { name = "Description",      type = "string",  offset = 22,  size = 40 },
  { name = "Vendor",           type = "string",  offset = 62,  size = 10 },
  { name = "Color",            type = "string",  offset = 72,  size = 10 },
  { name = "Size",             type = "string",  offset = 82,  size = 10 },
  { name = "Width",            type = "string",  offset = 92,  size = 10 },
  { name = "Style",            type = "string",  offset = 102, size = 15 },
  { name = "Department",       type = "string",  offset = 117, size = 5 },
  { name = "Category",         type = "string",  offset = 122, size = 10 },
  { name = "Season",           type = "string",  offset = 132, size = 20 },
  { name = "Replacement Cost", type = "money",   offset = 152, size = 8, decimals = 2 },
  { name = "Current Cost",     type = "money",   offset = 160, size = 8, decimals = 2 },
  { name = "Mark Up",          type = "float",   offset = 168, size = 4, decimals = 2 },
  { name = "Resale Price",     type = "money",   offset = 172, size = 8, decimals = 2 },
  { name = "MSRP",             type = "float",   offset = 180, size = 4, decimals = 2 },
  { name = "Quantity On Hand", type = "integer", offset = 184, size = 4 },
  { name = "Reorder Point",    type = "integer", offset = 188, size = 4 },
  { name = "Last Received",    type = "date",    offset = 192, size = 4 },
  { name = "Last Sold",        type = "date",    offset = 196, size = 4 },
  { name = "UPC",              type = "string",  offset = 200, size = 14 },
  { name = "Location",         type = "string",  offset = 214, size = 10 },
  { name = "Notes",            type = "string",  offset = 224, size = 146 },
]

[[table.key]]
number = 0
duplicates = false
modifiable = false
segments = [ { field = "Item Number" }, { field = "Store Number" } ]

[[table.key]]
number = 7
duplicates = true
modifiable = true
collating = "upper"
segments = [ { field = "Style" } ]

[[table]]
name = "POSNOTES"
file = "POSNOTES.BTR"
record_length = 104
page_size = 1024
fields = [
  { name = "TypeCode", type = "string",  offset = 0,   size = 2 },
  { name = "Index",    type = "string",  offset = 2,   size = 17 },
  { name = "Counter",  type = "integer", offset = 19,  size = 2 },
  { name = "Text",     type = "string",  offset = 21,  size = 78 },
  { name = "Date",     type = "date",    offset = 99,  size = 4 },
  { name = "Spacer",   type = "string",  offset = 103, size = 1 },
]

[[table.key]]
number = 0
duplicates = true
modifiable = true
segments = [ { field = "TypeCode" }, { field = "Index" } ]

[[table.key]]
number = 1
duplicates = true
modifiable = true
segments = [ { field = "Date" } ]

[[table]]
name = "ZPASS"
file = "ZPASS.BTR"
record_length = 64
page_size = 1024
fields = [
  { name = "User",     type = "string",  offset = 0,  size = 20 },
  { name = "Level",    type = "integer", offset = 20, size = 2 },
  { name = "Reserved", type = "string",  offset = 22, size = 42 },
]

[[table.key]]
number = 0
duplicates = false
modifiable = true
segments = [ { field = "User" } ]
)toml";

}  // namespace kx
