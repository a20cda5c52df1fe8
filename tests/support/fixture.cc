/*
 * Builds the files that tests work on, all from the one built-in demo dictionary. The dictionary
 * is parsed once per process to look up table definitions, and its text is written into a folder,
 * where the record control reads it. A table is then created from its definition and filled
 * through that control, so the dictionary file and the table file must both exist before rows are
 * inserted. Two further helpers work on existing record files: one copies the records into a new
 * file, the other makes a leftover SQLite journal. Failures come back as assertion results that
 * name the path or row.
 */
#include "tests/support/fixture.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/record_file.h"
#include "recordmgr/vaccess.h"
#include "tools/demo_dictionary.h"

namespace kx::test {

const Dictionary& demoDictionary() {
    // Initialised on the first call, once even if threads race, and shared by reference
    // afterwards. A dictionary that does not parse ends the whole process, so callers never get a
    // partly filled one.
    static const Dictionary dictionary = [] {
        Dictionary parsed;
        if (auto fault = parseDictionary(kDemoDictionary, kDictionaryFileName, parsed)) {
            std::fprintf(stderr, "demo dictionary: %s\n", fault->message().c_str());
            std::abort();
        }
        return parsed;
    }();
    return dictionary;
}

::testing::AssertionResult writeDemoDictionary(const std::string& folder) {
    const std::string path = folder + "/" + kDictionaryFileName;
    std::ofstream out(path, std::ios::binary);
    out << kDemoDictionary;
    // Closed before the check because a buffered write may fail only when it is flushed; close
    // records that failure in the stream's state.
    out.close();
    if (!out) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult createTableFile(const std::string& table, const std::string& path) {
    const TableDef* def = demoDictionary().findTable(table);
    if (!def) return ::testing::AssertionFailure() << "no table " << table << " in the demo";
    // The file's layout comes from the parsed definition, so no dictionary needs to be in the
    // folder for this step.
    const Status s = RecordFile::Create(path, def->spec);
    if (s != status::Success) {
        return ::testing::AssertionFailure() << "Create " << path << ": status " << s;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult insertRows(const std::string& dictionaryFolder, const std::string& table,
                                      const std::string& path, const std::vector<Row>& rows) {
    VAccess control;
    control.setDictionaryPath(QString::fromStdString(dictionaryFolder));
    control.setTable(QString::fromStdString(table));
    control.setFilePath(QString::fromStdString(path));
    if (const Status s = control.Open(); s != status::Success) {
        return ::testing::AssertionFailure()
               << "Open " << path << ": status " << s << ": " << control.lastError().toStdString();
    }
    // A write in a group stays uncommitted until the group is committed, so the rows need not each
    // be a transaction of their own.
    control.setWriteGrouping(true);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Without this, a field that this row leaves out could keep the value of the row before.
        control.clearBuffer();
        for (const auto& [name, value] : rows[i]) {
            if (!control.setField(QString::fromStdString(name), QString::fromStdString(value))) {
                return ::testing::AssertionFailure()
                       << "row " << i << ": " << control.lastError().toStdString();
            }
        }
        if (const Status s = control.Insert(); s != status::Success) {
            return ::testing::AssertionFailure() << "row " << i << ": Insert status " << s << ": "
                                                 << control.lastError().toStdString();
        }
    }
    // The result counts as much as that of Insert, since success is reported only after the file
    // has closed properly.
    if (const Status s = control.Close(); s != status::Success) {
        return ::testing::AssertionFailure()
               << "Close " << path << ": status " << s << ": " << control.lastError().toStdString();
    }
    return ::testing::AssertionSuccess();
}

// A constructor cannot return the assertion result, and ASSERT_TRUE does not compile in one, so a
// failed write is recorded as a test failure and the object still comes into being.
DemoFolder::DemoFolder() { EXPECT_TRUE(writeDemoDictionary(path())); }

std::string DemoFolder::tableFile(const std::string& table, const std::string& fileName) const {
    // A name given by the caller wins over the dictionary's. Creating and inserting both resolve
    // it here, so a test that passes its own name must pass it to both.
    if (!fileName.empty()) return file(fileName);
    const TableDef* def = demoDictionary().findTable(table);
    // An unknown table falls back to its own name as the file name; createTable then still fails
    // with "no table", because createTableFile looks the table up again.
    return file(def ? def->file : table);
}

::testing::AssertionResult DemoFolder::createTable(const std::string& table,
                                                   const std::string& fileName) const {
    return createTableFile(table, tableFile(table, fileName));
}

::testing::AssertionResult DemoFolder::insert(const std::string& table,
                                              const std::vector<Row>& rows,
                                              const std::string& fileName) const {
    return insertRows(path(), table, tableFile(table, fileName), rows);
}

::testing::AssertionResult copyRecordFile(const std::string& from, const std::string& to) {
    RecordFile source, dest;
    if (Status s = source.Open(from, OpenMode::ReadOnly); s != status::Success) {
        return ::testing::AssertionFailure() << from << ": " << s << " " << source.lastError();
    }
    std::string why;
    // The layout is taken from the open source, so this works for a file whose table is not in the
    // demo dictionary.
    if (Status s = RecordFile::Create(to, source.spec(), &why); s != status::Success) {
        return ::testing::AssertionFailure() << to << ": " << s << " " << why;
    }
    if (Status s = dest.Open(to); s != status::Success) {
        return ::testing::AssertionFailure() << to << ": " << s << " " << dest.lastError();
    }
    // Each step starts from the source position of the record just copied. With records at 3 and
    // 7, say, the walk goes from 0 to 3, then to 7, and ends when no step succeeds.
    for (std::int64_t at = 0; source.StepAfter(at) == status::Success;
         at = source.currentPosition()) {
        if (Status s = dest.Insert(source.currentRecord()); s != status::Success) {
            return ::testing::AssertionFailure() << to << ": " << s << " " << dest.lastError();
        }
    }
    if (Status s = dest.Close(); s != status::Success) {
        return ::testing::AssertionFailure() << to << ": " << s << " " << dest.lastError();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult keepJournalBeside(const std::string& path, std::string& journal) {
    // The commit is made in a copy, so `path` itself stays unchanged and only gains a journal that
    // does not match its state.
    const std::string other = path + ".kept-from";
    std::error_code error;
    std::filesystem::copy_file(path, other, error);
    if (error) return ::testing::AssertionFailure() << other << ": " << error.message();
    sqlite3* db = nullptr;
    // Left in the journal by a close that does not checkpoint, as a kill leaves it.
    const bool written =
        sqlite3_open(other.c_str(), &db) == SQLITE_OK &&
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "PRAGMA user_version = 7; UPDATE kx_records SET ver = ver + 1", nullptr,
                     nullptr, nullptr) == SQLITE_OK;
    // Runs after a failure as well, because sqlite3_open usually leaves a handle to release even
    // when it fails. It must come before the rename, while the journal is still in use by the
    // connection.
    sqlite3_close(db);
    if (!written) return ::testing::AssertionFailure() << other << ": the commit failed";
    // The suffix after "-wal" keeps SQLite from taking the file for the live journal of `path`.
    journal = path + "-wal.stale-20260101-000000";
    std::filesystem::rename(other + "-wal", journal, error);
    // The empty suffix removes the copied database itself. These calls do not touch `error`, so
    // the check below still sees the outcome of the rename.
    for (const char* side : {"", "-shm"}) std::filesystem::remove(other + side);
    if (error) return ::testing::AssertionFailure() << journal << ": " << error.message();
    return ::testing::AssertionSuccess();
}

}  // namespace kx::test
