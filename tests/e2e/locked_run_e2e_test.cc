// The update run beside another program that writes the Inventory file with SQLite
// directly and keeps its write lock longer than the run waits (LockWaitSeconds=1):
// the run waits its whole wait, retries quietly eleven times, then asks with the real
// "Record Locked" box. No style is passed over; what was written stays written, and
// M5 counts every record written.

#include <QAbstractButton>
#include <QMessageBox>
#include <map>
#include <memory>

#include "platform/settings.h"
#include "program.h"
#include "recordmgr/vaccess.h"

namespace kx::test {
namespace {

const QString kLockedText = QStringLiteral(
    "The Record Manager has reported that this record is in use on another process!  Please "
    "check the other work stations or processes and unlock the record.");

// Three styles on the list; the other program takes the lock as the run comes to the
// second, after the first style's records are written and committed.
const char* const kPriceList = "101,12.5,25\n202,7,14.99\n303,3.25,6.5\n";
constexpr int kHoldFromYield = 2;  // the run yields once before each price record
constexpr int kQuietRetries = 11;
constexpr qint64 kRunWaitMs = 1000;   // LockWaitSeconds
constexpr qint64 kShortWaitMs = 100;  // the engine's own wait, at each quiet retry

Row item(const std::string& number, int store, const std::string& style) {
    return {{"Item Number", number},  {"Store Number", std::to_string(store)},
            {"Style", style},         {"Replacement Cost", "1.00"},
            {"Current Cost", "0.00"}, {"Resale Price", "9.99"},
            {"MSRP", "8.88"}};
}

const std::vector<Row> kRecords = {
    item("A1", 1, "00101"), item("A2", 2, "00101"), item("B1", 1, "00202"),
    item("B2", 2, "00202"), item("C1", 3, "00303"), item("X1", 1, "00404"),
};

// A record as the run leaves it: the list's cost and retail price (Update Retail Price
// on, and confirmed), as the fields read back (MSRP is a float).
Row updated(Row row, const char* cost, const char* resale, const char* msrp) {
    row["Replacement Cost"] = row["Current Cost"] = cost;
    row["Resale Price"] = resale;
    row["MSRP"] = msrp;
    return row;
}

struct Stored {
    Row fields;
    QByteArray bytes;
};

// Every Inventory record by item number: the fields item() names, and its bytes.
std::map<std::string, Stored> inventory(const std::string& dictionaryFolder,
                                        const std::string& path) {
    VAccess table;
    table.setDictionaryPath(QString::fromStdString(dictionaryFolder));
    table.setTable(QStringLiteral("Inventory"));
    table.setFilePath(QString::fromStdString(path));
    std::map<std::string, Stored> all;
    if (table.Open() != status::Success) {
        ADD_FAILURE() << path << ": " << table.lastError().toStdString();
        return all;
    }
    table.setKeyIndex(0);
    for (std::int16_t s = table.GetFirst(); s == 0; s = table.GetNext()) {
        Stored record{{}, table.recordBytes()};
        for (const auto& [name, value] : kRecords.front()) {
            record.fields[name] = table.Field(QString::fromStdString(name)).toStdString();
        }
        all[record.fields["Item Number"]] = record;
    }
    return all;
}

// The operator's answer to one "Record Locked" box; before it the other program may be
// let go.
struct LockedAnswer {
    int button;
    bool letGoFirst;
};

struct WriterCase {
    const char* name;
    const char* writerEnd;  // how the other program ends its write when it is let go
    // It is let go at this quiet retry of the first series (0: at a box, or after the run).
    int letGoAtRetry;
    std::vector<LockedAnswer> answers;  // to each "Record Locked" box, in order
    bool completes;  // the run completes (else it ends as cancelled after the first style)
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

const WriterCase kCases[] = {
    // Retry while it still holds: the run waits its whole wait again and asks again;
    // Retry once it has committed: the run goes on with the style it stopped at.
    {"RetryWhileHeldThenRetryOnceCommitted",
     "commit",
     0,
     {{QMessageBox::Retry, false}, {QMessageBox::Retry, true}},
     true},
    {"CancelWhileHeld", "rollback", 0, {{QMessageBox::Cancel, false}}, false},
    // A hold that ends during the quiet retries brings no box.
    {"LetGoDuringTheQuietRetries", "rollback", 6, {}, true},
};

class RunBesideWriter : public ProgramTest, public ::testing::WithParamInterface<WriterCase> {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(insertRows(root(), "Inventory", inventoryFile(), kRecords));
        writePriceList(kPriceList);
        ASSERT_TRUE(settings().save("POS", "POS", "LockWaitSeconds", "1"));
    }
    std::string inventoryFile() const { return localFile("Data", "inventory.btr"); }
    QString letGoTheWriter() {
        return writer ? QString::fromStdString(writer->letGo())
                      : QStringLiteral("the other program never held the file");
    }

    std::unique_ptr<Holder> writer;
    qint64 heldFromMs = 0;
};

TEST_P(RunBesideWriter, RunWaitsAsksAndPassesNoStyleOver) {
    const WriterCase& c = GetParam();
    const auto before = inventory(root(), inventoryFile());
    const QString expectedEnd = QString::fromLatin1(
        std::string_view(c.writerEnd) == "commit" ? "committed" : "rolled back");
    pump.onYield = [&](int y) {
        if (y == kHoldFromYield) {
            writer = std::make_unique<Holder>(
                std::vector<std::string>{"sqlwriting", inventoryFile(), c.writerEnd});
            heldFromMs = msSinceStart();
        } else if (c.letGoAtRetry > 0 && y == kHoldFromYield + c.letGoAtRetry) {
            EXPECT_EQ(letGoTheWriter(), expectedEnd);
        }
    };

    thenMessage("Continue?", QMessageBox::Yes);
    thenMessage("Warning this operation is not reversible!", QMessageBox::Yes);
    for (const LockedAnswer& a : c.answers) {
        thenModal("QMessageBox", [this, a, &expectedEnd](QWidget* w) {
            if (a.letGoFirst) {
                EXPECT_EQ(letGoTheWriter(), expectedEnd);
            }
            static_cast<QMessageBox*>(w)
                ->button(static_cast<QMessageBox::StandardButton>(a.button))
                ->click();
        });
    }
    if (c.completes) thenMessage("Operation Complete", QMessageBox::Ok);
    const bool ended = runProgram([&](MainWindow& w) { click(w, "cmdStart"); }, 30);
    EXPECT_TRUE(ended) << "the run closes the window";
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->state(), "ready");
    if (!c.completes) {
        EXPECT_EQ(letGoTheWriter(), expectedEnd);
    }

    const std::size_t boxes = c.answers.size();
    ASSERT_EQ(seen.size(), 2 + boxes + (c.completes ? 1 : 0));
    for (std::size_t i = 0; i < boxes; ++i) {
        SCOPED_TRACE(::testing::Message() << "Record Locked " << i + 1);
        const Seen& box = seen[2 + i];
        EXPECT_EQ(box.title, "Record Locked");
        EXPECT_EQ(box.text, kLockedText);
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.buttons, QMessageBox::Retry | QMessageBox::Cancel);
        EXPECT_EQ(box.yieldsBefore, kHoldFromYield + kQuietRetries * static_cast<int>(i + 1))
            << "eleven quiet retries before each box";
        // The whole LockWaitSeconds and the short waits, first and again after Retry
        // (the short waits alone would be over in about 1.1 s).
        EXPECT_GE(box.msAt - (i == 0 ? heldFromMs : seen[1 + i].msAt),
                  kRunWaitMs + kQuietRetries * kShortWaitMs * 9 / 10);
    }
    // Besides the quiet retries, one yield before each price record the run came to.
    const int priceYields = c.completes ? 3 : kHoldFromYield;
    EXPECT_EQ(pump.count, priceYields + kQuietRetries * static_cast<int>(boxes) + c.letGoAtRetry);

    // The first style was written before the hold; the others only by a run that went on.
    std::map<std::string, Row> expected;
    for (const auto& [number, record] : before) expected[number] = record.fields;
    for (const char* a : {"A1", "A2"}) expected[a] = updated(expected[a], "12.50", "25.00", "25");
    if (c.completes) {
        for (const char* b : {"B1", "B2"}) {
            expected[b] = updated(expected[b], "7.00", "14.99", "14.99");
        }
        expected["C1"] = updated(expected["C1"], "3.25", "6.50", "6.5");
        EXPECT_EQ(seen.back().text, "5 Records were updated in your inventory.");
    }
    const auto after = inventory(root(), inventoryFile());
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [number, record] : after) {
        SCOPED_TRACE(number);
        EXPECT_EQ(record.fields, expected[number]);
        if (expected[number] == before.at(number).fields) {
            EXPECT_EQ(record.bytes, before.at(number).bytes) << "not written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, RunBesideWriter, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kx::test
