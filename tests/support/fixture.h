#pragma once
// Fixtures for tests on real record files: a temporary folder holding the demo
// dictionary (tools/demo_dictionary.h), record files made from its table specs,
// and records inserted through the table control.
//
//   kx::test::DemoFolder demo;                       // dictionary.toml inside
//   ASSERT_TRUE(demo.createTable("Inventory"));      // demo.file("inventory.btr")
//   ASSERT_TRUE(demo.insert("Inventory", {{{"Item Number", "A1"}, {"Style", "00123"}}}));

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/dictionary.h"
#include "tests/support/temp_folder.h"

namespace kx::test {

// One record: field name -> text in the table control's forms. Unnamed fields stay
// blank or zero.
using Row = std::map<std::string, std::string>;

// The demo dictionary, parsed (aborts the test program if it does not parse).
const Dictionary& demoDictionary();

// Writes the demo dictionary as dictionary.toml into `folder`.
::testing::AssertionResult writeDemoDictionary(const std::string& folder);

// Creates an empty record file at `path` with the record length and keys of the demo
// dictionary's `table`.
::testing::AssertionResult createTableFile(const std::string& table, const std::string& path);

// Inserts `rows` into the record file at `path` through a VAccess opened on `table`
// of the dictionary in `dictionaryFolder`, in one write group. Fails on the first
// field that cannot be set or the first status that is not 0, saying which row.
::testing::AssertionResult insertRows(const std::string& dictionaryFolder, const std::string& table,
                                      const std::string& path, const std::vector<Row>& rows);

// A new record file at `to` (a path or a server's location) with the description and
// every record of the one at `from`, in the order they were inserted: a file taken up
// to a server as kxutil copy takes it.
::testing::AssertionResult copyRecordFile(const std::string& from, const std::string& to);

// Leaves beside the record file at `path` a journal as the engine keeps one it set
// aside, "<path>-wal.stale-20260101-000000": a copy of the file's own journal after a
// commit on another state, so that it holds a committed frame of page 1 that names
// none of the file's. Its path in `journal`.
::testing::AssertionResult keepJournalBeside(const std::string& path, std::string& journal);

// A temporary folder with the demo dictionary in it, the usual place for data files.
class DemoFolder : public TempFolder {
public:
    DemoFolder();  // fails the current test when the dictionary cannot be written

    // The table's file under the name the dictionary gives it (or `fileName`).
    std::string tableFile(const std::string& table, const std::string& fileName = {}) const;
    ::testing::AssertionResult createTable(const std::string& table,
                                           const std::string& fileName = {}) const;
    ::testing::AssertionResult insert(const std::string& table, const std::vector<Row>& rows,
                                      const std::string& fileName = {}) const;
};

}  // namespace kx::test
