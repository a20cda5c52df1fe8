// The benchmark's plain programs and its shuffled layout, checked on a small
// installation: a reference that drifted from the run's rules, or a layout that lost or
// changed a record, would make every figure measured against them meaningless.
#include "bench/sqlite_reference.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/record_layout.h"
#include "engine/dictionary.h"
#include "tests/support/temp_folder.h"
#include "tools/demo_data.h"

namespace kx::bench {
namespace {

namespace fs = std::filesystem;

// Every record's position and bytes, in position order.
std::vector<std::pair<std::int64_t, std::string>> records(const std::string& path) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, "SELECT pos, data FROM kx_records ORDER BY pos", -1, &read, nullptr);
    while (read && sqlite3_step(read) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(read, 0),
                          std::string(static_cast<const char*>(sqlite3_column_blob(read, 1)),
                                      std::size_t(sqlite3_column_bytes(read, 1))));
    }
    sqlite3_finalize(read);
    sqlite3_close(db);
    return rows;
}

std::vector<std::string> bytesOnly(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    std::vector<std::string> bytes;
    for (const auto& row : rows) bytes.push_back(row.second);
    return bytes;
}

class PlainPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        BenchDataOptions options;
        options.inventoryRecords = 2000;  // every tenth with a current cost of zero
        options.priceLines = 500;
        std::string error;
        ASSERT_TRUE(makeBenchData(dir(), options, error)) << error;
        ASSERT_TRUE(writeShuffled(made(), shuffled(), 7, error)) << error;
    }

    std::string dir() const { return folder_.file("bench"); }
    std::string made() const { return dir() + "/Data/inventory.btr"; }
    std::string shuffled() const { return folder_.file("shuffled.btr"); }

    // The result of `form` on a copy of `layout`.
    std::string applied(ReferenceForm form, const std::string& layout, long long& updated) {
        const std::string copy = folder_.file("copy-" + std::to_string(copies_++) + ".btr");
        fs::copy_file(layout, copy);
        const ReferenceResult r = runSqliteReference(form, dir() + "/" + kDictionaryFileName,
                                                     dir() + "/" + kPriceListFileName, copy);
        EXPECT_TRUE(r.ok);
        updated = r.updated;
        return copy;
    }

private:
    test::TempFolder folder_;
    int copies_ = 0;
};

TEST_F(PlainPrograms, ShuffledLayoutHoldsTheSameRecordsInAnotherOrder) {
    // Whole at once: its WAL folded in (a reader below would leave one of its own).
    EXPECT_FALSE(fs::exists(shuffled() + "-wal"));
    const auto ordered = records(made());
    const auto shuffledRows = records(shuffled());
    ASSERT_EQ(ordered.size(), 2000u);
    EXPECT_NE(bytesOnly(ordered), bytesOnly(shuffledRows));
    auto a = bytesOnly(ordered), b = bytesOnly(shuffledRows);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

TEST_F(PlainPrograms, LoopAndScanLeaveTheRecordsOfUpdateFromOnBothLayouts) {
    for (const std::string& layout : {made(), shuffled()}) {
        SCOPED_TRACE(layout);
        long long expected = 0;
        const auto reference = records(applied(ReferenceForm::UpdateFrom, layout, expected));
        // 400 of the 500 styles are in the inventory (every fifth is missing), four
        // records each.
        EXPECT_EQ(expected, 1600);
        EXPECT_NE(reference, records(layout));
        for (const ReferenceForm form : {ReferenceForm::KeyLoop, ReferenceForm::PositionScan}) {
            long long updated = 0;
            EXPECT_EQ(records(applied(form, layout, updated)), reference);
            EXPECT_EQ(updated, expected);
        }
    }
}

}  // namespace
}  // namespace kx::bench
