// The record file on a PostgreSQL server: a private cluster the tests start, a fresh
// database per test, and a second connection (another ServerFile) wherever another
// user's locks or writes are the point, as the server keeps locks per connection; the
// record file tests' helper as a second process shows that it is so across processes.

#include "engine/server_file.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "engine/run_journal.h"
#include "engine/server_location.h"
#include "engine/sqlite_file.h"
#include "tests/engine/record_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/sql_session.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

using namespace kx::testing;
using Strings = std::vector<std::string>;
using GroupStart = RecordFile::GroupStart;

TEST(ServerLocation, SplitsTheUriFromTheNameAndKeepsPasswordsOutOfMessages) {
    struct Case {
        std::string location;
        bool server, splits;
        std::string url, name;
    };
    const std::string long1001(1001, 'n');
    const std::vector<Case> cases = {
        {"postgresql:///kestrix?host=/tmp/x&port=5433#data/inventory.btr", true, true,
         "postgresql:///kestrix?host=/tmp/x&port=5433", "data/inventory.btr"},
        {"POSTGRES://u@h/db#a#b", true, true, "postgres://u@h/db", "a#b"},
        {"postgresql://h/db#", true, false},
        {"postgresql://h/db", true, false},
        {"postgresql://h/db#" + long1001, true, false},
        {"postgresql://h/db#" + long1001.substr(1), true, true, "postgresql://h/db",
         long1001.substr(1)},
        {"/data/inventory.btr", false, false},
        {"postgresq://h/db#x", false, false},
    };
    for (const Case& c : cases) {
        std::string url, name;
        EXPECT_EQ(isServerLocation(c.location), c.server) << c.location;
        ASSERT_EQ(splitServerLocation(c.location, url, name), c.splits) << c.location;
        if (!c.splits) continue;
        EXPECT_EQ(url, c.url);
        EXPECT_EQ(name, c.name);
    }

    // Passwords as typed, well formed or not: none of it is shown, and the rest is.
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"postgresql://user:secret@host/db", "postgresql://user@host/db"},
        {"postgresql://user:se:cr@et@host:5432/db?sslmode=require",
         "postgresql://user@host:5432/db?sslmode=require"},
        {"postgresql:///db?password=secret&host=/tmp", "postgresql:///db?host=/tmp"},
        {"postgresql:///db?host=/tmp&sslpassword=secret", "postgresql:///db?host=/tmp"},
        {"postgresql://host/db", "postgresql://host/db"},
        {"postgresql://u:se%zzcret@host/db#data/inventory.btr",
         "postgresql://u@host/db#data/inventory.btr"},
        {"POSTGRES://u:pa/ss@host/db", "POSTGRES://u@host/db"},
        {"postgresql://u:pa?ss@host/db?sslmode=require", "postgresql://u@host/db?sslmode=require"},
        {"postgresql:///db?host=/tmp&password=pa&ss&port=5", "postgresql:///db?host=/tmp&port=5"},
        {"postgresql://h:5432/db?sslcert=/a@b", "postgresql://h:5432/db?sslcert=/a@b"},
        {"postgresql://h/db#u:not-a-password@x", "postgresql://h/db#u:not-a-password@x"},
        {"/srv/kestrix/u:x@y", "/srv/kestrix/u:x@y"},
    };
    for (const auto& [location, without] : shown) EXPECT_EQ(shownLocation(location), without);

    // A folder's name for a file on a server: server, port, database and name, no user.
    const std::vector<std::pair<std::string, std::string>> folders = {
        {"postgresql://kestrix:pw@store-server/kestrix#data/inventory.btr",
         "store-server_kestrix_data_inventory.btr"},
        {"postgresql://u@[::1]:5433/store2?sslmode=require#data/inventory.btr",
         "___1__5433_store2_data_inventory.btr"},
        {"postgresql:///kestrix?host=/run/postgresql&port=5433#Data/x.btr",
         "_run_postgresql_5433_kestrix_Data_x.btr"},
        {"/srv/kestrix/data/inventory.btr", ""},
    };
    for (const auto& [location, folder] : folders)
        EXPECT_EQ(serverFileFolderName(location), folder) << location;

    // libpq's complaints quote the address or the token it could not read.
    const std::string typed = "postgresql://u:se%zzcret@[::1/db";
    EXPECT_EQ(withoutSecretsOf(typed + "#x", "invalid percent-encoded token: \"se%zzcret\""),
              "invalid percent-encoded token: \"***\"");
    EXPECT_EQ(withoutSecretsOf(typed, "matching \"]\" in URI: \"" + typed + "\""),
              "matching \"]\" in URI: \"postgresql://u@[::1/db\"");
    EXPECT_EQ(withoutSecretsOf("postgresql://u:a@h/db", "token: \"a\" at a place"),
              "token: \"***\" at a place");

    // A password libpq would misread is not handed to it at all.
    for (const char* url : {"postgresql://u:p@ss@h/db", "postgresql://u:pa/ss@h/db",
                            "postgresql://u:pa?ss@h/db?sslmode=require"}) {
        EXPECT_NE(passwordFault(url), "") << url;
    }
    for (const char* url : {"postgresql://u:se:cr%40t@h:5432/db?host=/tmp", "postgresql://u@h/db",
                            "postgresql:///db?host=/tmp&password=a/b", "postgresql://h/db@x"}) {
        EXPECT_EQ(passwordFault(url), "") << url;
    }
}

class ServerFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        KX_NEED_PG_CLUSTER();
        database = test::PgCluster::shared().freshDatabase();
        ASSERT_FALSE(database.empty());
        url = test::PgCluster::shared().socketUrl(database);
        location = url + "#data/items.btr";
        std::string why;
        ASSERT_EQ(ServerFile::Create(location, itemSpec(), &why), status::Success) << why;
        file.setLockWait(200);
        ASSERT_EQ(file.Open(location, OpenMode::Normal), status::Success) << file.lastError();
    }

    void insert(ServerFile& f, const Item& item) {
        ASSERT_EQ(f.Insert(makeRecord(item)), status::Success) << item.code << f.lastError();
    }
    void insert(const Item& item) { insert(file, item); }

    // A second user: another connection to the same file.
    void openOther(ServerFile& other, OpenMode mode = OpenMode::Normal) {
        other.setLockWait(200);
        ASSERT_EQ(other.Open(location, mode), status::Success) << other.lastError();
    }

    std::vector<std::string> walk(RecordBackend& f, int key, bool forward = true) {
        std::vector<std::string> codes;
        Status s = forward ? f.GetFirst(key) : f.GetLast(key);
        while (s == status::Success) {
            codes.push_back(codeOf(f.currentRecord()));
            s = forward ? f.GetNext(key) : f.GetPrevious(key);
        }
        EXPECT_EQ(s, status::EndOfFile) << f.lastError();
        return codes;
    }
    std::vector<std::string> walk(int key, bool forward = true) { return walk(file, key, forward); }

    std::int64_t count(RecordBackend& f) {
        std::int64_t n = -1;
        EXPECT_EQ(f.RecordCount(n), status::Success) << f.lastError();
        return n;
    }

    // Another program on the server: plain SQL on a connection of its own.
    using Sql = kx::test::SqlSession;
    std::string fileSchema() {
        Sql sql(url);
        return "kx_f" + sql.run("SELECT id FROM kx_catalog.files WHERE name = 'data/items.btr'");
    }

    std::string database, url, location;
    ServerFile file;
};

TEST_F(ServerFileTest, CreateOpenAndCloseGiveTheirStatuses) {
    std::string why;
    EXPECT_EQ(ServerFile::Create(location, itemSpec(), &why), status::FileExists);
    EXPECT_NE(why.find("exists"), std::string::npos) << why;

    struct Bad {
        const char* what;
        std::function<void(FileSpec&)> change;
        Status expected;
    };
    const std::vector<Bad> bad = {
        {"record length 0", [](FileSpec& s) { s.recordLength = 0; }, status::RecordBuffer},
        {"key beyond the record", [](FileSpec& s) { s.keys[0].segments[0].position = 80; },
         status::KeyDefinition},
        {"key number twice", [](FileSpec& s) { s.keys[2].number = kCodeKey; },
         status::KeyDefinition},
        {"page size", [](FileSpec& s) { s.pageSize = 1000; }, status::PageSize},
    };
    for (const Bad& b : bad) {
        FileSpec spec = itemSpec();
        b.change(spec);
        const std::string other = url + "#bad";
        EXPECT_EQ(ServerFile::Create(other, spec, &why), b.expected) << b.what;
        bool exists = true;
        ASSERT_EQ(ServerFile::Exists(other, exists, why), status::Success) << why;
        EXPECT_FALSE(exists) << b.what;
    }
    for (const std::string& badName :
         {url + "#", url, std::string("/no/server#x"), url + "#\xff"}) {
        EXPECT_EQ(ServerFile::Create(badName, itemSpec(), &why), status::InvalidFileName)
            << badName;
        ServerFile f;
        EXPECT_EQ(f.Open(badName, OpenMode::Normal), status::InvalidFileName) << badName;
    }

    ServerFile other;
    EXPECT_EQ(other.Open(url + "#data/missing.btr", OpenMode::Normal), status::FileNotFound);
    EXPECT_FALSE(other.isOpen());
    // A database without our catalog at all.
    const std::string empty = test::PgCluster::shared().freshDatabase();
    EXPECT_EQ(other.Open(test::PgCluster::shared().socketUrl(empty) + "#x", OpenMode::Normal),
              status::FileNotFound);
    bool exists = true;
    EXPECT_EQ(ServerFile::Exists(test::PgCluster::shared().socketUrl(empty) + "#x", exists, why),
              status::Success);
    EXPECT_FALSE(exists);

    insert({.code = "A1", .style = "RED"});
    ASSERT_EQ(file.Close(), status::Success);
    EXPECT_EQ(file.Close(), status::NotOpen);
    EXPECT_EQ(file.GetFirst(kCodeKey), status::NotOpen);
    ASSERT_EQ(file.Open(location, OpenMode::ReadOnly), status::Success) << file.lastError();
    const FileSpec spec = file.spec();
    EXPECT_EQ(spec.recordLength, kRecordLength);
    ASSERT_EQ(spec.keys.size(), itemSpec().keys.size());
    for (const KeyDef& k : spec.keys) {
        if (k.number == kStyleKey) {
            EXPECT_TRUE(k.duplicates);
            EXPECT_EQ(k.collating, upperCaseTable());
        }
        if (k.number == kCodeKey) {
            EXPECT_FALSE(k.modifiable);
        }
        if (k.number == kStyleStoreKey) {
            EXPECT_TRUE(k.segments[0].caseInsensitive);
            EXPECT_TRUE(k.segments[1].descending);
        }
    }
    EXPECT_EQ(count(file), 1);
    EXPECT_EQ(file.Insert(makeRecord({.code = "A2"})), status::AccessDenied);
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    EXPECT_EQ(file.Delete(), status::AccessDenied);
    EXPECT_EQ(file.CheckWritable(), status::AccessDenied);

    // Removed only when nobody has it open.
    EXPECT_EQ(ServerFile::Remove(location, why), status::FileInUse);
    ASSERT_EQ(file.Close(), status::Success);
    ASSERT_EQ(ServerFile::Exists(location, exists, why), status::Success);
    EXPECT_TRUE(exists);
    ASSERT_EQ(ServerFile::Remove(location, why), status::Success) << why;
    ASSERT_EQ(ServerFile::Exists(location, exists, why), status::Success);
    EXPECT_FALSE(exists);
    EXPECT_EQ(ServerFile::Remove(location, why), status::FileNotFound);
    EXPECT_EQ(file.Open(location, OpenMode::Normal), status::FileNotFound);
}

TEST_F(ServerFileTest, ExclusiveOpenKeepsOtherConnectionsOut) {
    ASSERT_EQ(file.Close(), status::Success);
    {
        ServerFile holder;
        openOther(holder, OpenMode::Exclusive);
        EXPECT_EQ(file.Open(location, OpenMode::Normal), status::FileInUse);
        EXPECT_EQ(file.Open(location, OpenMode::ReadOnly), status::FileInUse);
        EXPECT_FALSE(file.isOpen());
    }
    {
        ServerFile reader;
        openOther(reader, OpenMode::ReadOnly);
        EXPECT_EQ(file.Open(location, OpenMode::Exclusive), status::FileInUse);
        ASSERT_EQ(file.Open(location, OpenMode::Normal), status::Success);  // shared opens mix
        ASSERT_EQ(file.Close(), status::Success);
    }
    ASSERT_EQ(file.Open(location, OpenMode::Exclusive), status::Success);
    ServerFile late;
    EXPECT_EQ(late.Open(location, OpenMode::Normal), status::FileInUse);
    insert({.code = "A"});
}

TEST_F(ServerFileTest, EachOperationReturnsItsStatus) {
    insert({.code = "A1", .style = "RED"});
    insert({.code = "A2", .style = "RED"});
    struct Case {
        const char* what;
        std::function<Status(ServerFile&)> op;
        Status expected;
    };
    const Bytes spare = makeRecord({.code = "Z9"});
    const std::vector<Case> cases = {
        {"get equal, no such value",
         [](ServerFile& f) { return f.GetEqual(kCodeKey, makeRecord({.code = "NONE"})); }, 4},
        {"insert a duplicate on a unique key",
         [](ServerFile& f) { return f.Insert(makeRecord({.code = "A1"})); }, 5},
        {"key number not in the file", [](ServerFile& f) { return f.GetFirst(1); }, 6},
        {"key number out of range", [](ServerFile& f) { return f.GetFirst(200); }, 6},
        {"update with no current record", [&](ServerFile& f) { return f.Update(spare); }, 8},
        {"delete with no current record", [](ServerFile& f) { return f.Delete(); }, 8},
        {"get next after a failed get",
         [](ServerFile& f) {
             (void)f.GetFirst(kCodeKey);
             (void)f.GetFirst(1);
             return f.GetNext(kCodeKey);
         },
         8},
        {"get next past the last",
         [](ServerFile& f) {
             (void)f.GetLast(kCodeKey);
             return f.GetNext(kCodeKey);
         },
         9},
        {"get previous before the first",
         [](ServerFile& f) {
             (void)f.GetFirst(kStyleKey);
             return f.GetPrevious(kStyleKey);
         },
         9},
        {"get greater or equal beyond the last",
         [](ServerFile& f) { return f.GetGreaterOrEqual(kCodeKey, makeRecord({.code = "ZZ"})); },
         9},
        {"update changing a key that is not modifiable",
         [](ServerFile& f) {
             (void)f.GetFirst(kCodeKey);
             return f.Update(makeRecord({.code = "A3", .style = "RED"}));
         },
         10},
        {"update that changes nothing",
         [](ServerFile& f) {
             (void)f.GetFirst(kCodeKey);
             Bytes r(f.currentRecord().begin(), f.currentRecord().end());
             return f.Update(r);  // unchanged: fine
         },
         0},
        {"insert of the wrong length", [](ServerFile& f) { return f.Insert(Bytes(10, ' ')); }, 22},
        {"get equal with a short key buffer",
         [](ServerFile& f) { return f.GetEqual(kCodeKey, Bytes(8, ' ')); }, 22},
        {"get direct where no record is", [](ServerFile& f) { return f.GetDirect(999); }, 43},
        {"step after the last", [](ServerFile& f) { return f.StepAfter(2); }, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.op(file), c.expected) << c.what << ": " << file.lastError();
    }
    EXPECT_EQ(walk(kCodeKey), (Strings{"A1", "A2"}));
    ASSERT_EQ(file.StepAfter(0), status::Success);
    EXPECT_EQ(file.currentPosition(), 1);
    ASSERT_EQ(file.StepAfter(1), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "A2");
    ASSERT_EQ(file.GetDirect(1), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "A1");
}

TEST_F(ServerFileTest, DuplicatesComeBackInInsertionOrderBothWays) {
    insert({.code = "B1", .style = "BETA"});
    insert({.code = "A1", .style = "ALPHA"});
    insert({.code = "B2", .style = "beta"});
    insert({.code = "C1", .style = "GAMMA"});
    insert({.code = "B3", .style = "BETA"});
    insert({.code = "A2", .style = "ALPHA"});
    EXPECT_EQ(walk(kStyleKey), (Strings{"A1", "A2", "B1", "B2", "B3", "C1"}));
    EXPECT_EQ(walk(kStyleKey, false), (Strings{"C1", "B3", "B2", "B1", "A2", "A1"}));
    EXPECT_EQ(walk(kCodeKey, false), (Strings{"C1", "B3", "B2", "B1", "A2", "A1"}));

    ASSERT_EQ(file.GetEqual(kStyleKey, makeRecord({.style = "Beta"})), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B1");
    ASSERT_EQ(file.GetNext(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B2");
    ASSERT_EQ(file.GetPrevious(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B1");
    ASSERT_EQ(file.GetPrevious(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "A2");
    ASSERT_EQ(file.GetGreaterOrEqual(kStyleKey, makeRecord({.style = "B"})), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B1");

    // Along another key from the current record; a deleted record keeps its place.
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "B2"})), status::Success);
    ASSERT_EQ(file.GetNext(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B3");
    ASSERT_EQ(file.Delete(), status::Success);
    EXPECT_TRUE(file.currentRecord().empty());
    ASSERT_EQ(file.GetPrevious(kStyleKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "B2");
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "C1");
}

// The same random operations on an SQLite file and a server file, one of them in
// groups of every kind: the read-ahead, the locking reads and the groups must give
// the statuses and records the SQLite back end gives.
TEST_F(ServerFileTest, RandomOperationsMatchTheSqliteBackEnd) {
    test::TempFolder dir;
    const std::string path = dir.file("ITEMS.BTR");
    ASSERT_EQ(SqliteFile::Create(path, itemSpec(), nullptr), status::Success);
    SqliteFile local;
    ASSERT_EQ(local.Open(path, OpenMode::Normal), status::Success);
    const char* styles[] = {"RED", "red", "BLUE", "GREEN", "TAN"};
    std::mt19937 random(11);
    auto item = [&](int code) {
        return Item{.code = std::to_string(code),
                    .style = styles[random() % 5],
                    .store = static_cast<std::int16_t>(random() % 3),
                    .note = std::to_string(random() % 1000)};
    };
    for (int code = 0; code < 60; ++code) {
        const Bytes record = makeRecord(item(code));
        ASSERT_EQ(local.Insert(record), status::Success);
        ASSERT_EQ(file.Insert(record), status::Success);
    }
    const int keys[] = {kCodeKey, kStyleKey, kStyleStoreKey, 2};
    const GroupStart starts[] = {GroupStart::FirstOperation, GroupStart::FirstWrite,
                                 GroupStart::Now};
    int nextCode = 60;
    bool grouped = false;
    for (int i = 0; i < 4000; ++i) {
        if (i % 150 == 0) {
            // Between a walk's Gets, as the run's flush is: a group ends, another begins.
            if (grouped) {
                ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
            }
            grouped = (i / 150) % 4 != 3;
            if (grouped) {
                ASSERT_EQ(file.BeginGroup(starts[(i / 150) % 3]), status::Success);
            }
        }
        const int key = keys[random() % 4];
        const int op = static_cast<int>(random() % 14);
        Bytes record = makeRecord(item(static_cast<int>(random() % 65)));
        if (op == 10) record = makeRecord(item(nextCode));
        Bytes current(local.currentRecord().begin(), local.currentRecord().end());
        if ((op == 8 || op == 9) && !current.empty()) {  // change what the record holds
            std::copy(record.begin() + 8, record.end(), current.begin() + 8);
            record = current;
        }
        const std::int64_t at = static_cast<std::int64_t>(random() % 70);
        std::function<Status(RecordBackend&)> run;
        switch (op) {
            case 0:
                run = [&](RecordBackend& f) { return f.GetFirst(key); };
                break;
            case 1:
                run = [&](RecordBackend& f) { return f.GetLast(key); };
                break;
            case 2:
                run = [&](RecordBackend& f) { return f.GetEqual(key, record); };
                break;
            case 3:
                run = [&](RecordBackend& f) { return f.GetGreaterOrEqual(key, record); };
                break;
            case 4:
            case 5:
            case 12:
                run = [&](RecordBackend& f) { return f.GetNext(key); };
                break;
            case 6:
            case 7:
                run = [&](RecordBackend& f) { return f.GetPrevious(key); };
                break;
            case 8:
            case 9:
                run = [&](RecordBackend& f) { return f.Update(record); };
                break;
            case 10:
                run = [&](RecordBackend& f) { return f.Insert(record); };
                break;
            case 11:
                run = [&](RecordBackend& f) { return f.Delete(); };
                break;
            default:
                run = [&](RecordBackend& f) {
                    return random() % 2 ? f.GetDirect(at) : f.StepAfter(at);
                };
                break;
        }
        std::mt19937 saved = random;
        const Status expected = run(local);
        random = saved;
        ASSERT_EQ(run(file), expected)
            << "operation " << i << " (" << op << " on key " << key << "): " << file.lastError();
        ASSERT_EQ(codeOf(file.currentRecord()), codeOf(local.currentRecord())) << i;
        ASSERT_TRUE(std::equal(file.currentRecord().begin(), file.currentRecord().end(),
                               local.currentRecord().begin(), local.currentRecord().end()))
            << i;
        ASSERT_EQ(file.currentPosition(), local.currentPosition()) << i;
        if (op == 10 && expected == status::Success) ++nextCode;
    }
    if (grouped) {
        ASSERT_EQ(file.CommitGroup(), status::Success);
    }
    EXPECT_GT(nextCode, 70);
    for (int key : {kCodeKey, kStyleKey, kStyleStoreKey, kMoneyKey}) {
        EXPECT_EQ(walk(file, key), walk(local, key)) << key;
    }
    std::string why;
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

// The run walks one style's records with Get Next and updates each: neither the walk
// nor the updates between its steps may cost a round trip per record.
TEST_F(ServerFileTest, GetNextReadsAheadInBatchesThatStayRightAcrossWrites) {
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstWrite), status::Success);
    for (int i = 0; i < 1000; ++i) {
        insert({.code = std::to_string(100000 + i), .style = i % 10 == 0 ? "TENTH" : "OTHER"});
    }
    ASSERT_EQ(file.CommitGroup(), status::Success);

    std::int64_t before = file.roundTrips();
    EXPECT_EQ(walk(kCodeKey).size(), 1000u);
    EXPECT_LT(file.roundTrips() - before, 20);
    before = file.roundTrips();
    EXPECT_EQ(walk(kStyleKey, false).size(), 1000u);
    EXPECT_LT(file.roundTrips() - before, 20);

    // In a group that locks what it reads, along the duplicates of one value, with an
    // update of each record: the updates' round trips and a few for the reads.
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
    before = file.roundTrips();
    Status s = file.GetEqual(kStyleKey, makeRecord({.style = "TENTH"}));
    int seen = 0;
    for (; s == status::Success && codeOf(file.currentRecord()).size() == 6 &&
           textAt(file.currentRecord(), 8, 10) == "TENTH";
         s = file.GetNext(kStyleKey)) {
        Bytes r(file.currentRecord().begin(), file.currentRecord().end());
        putText(r, kNoteOffset, 10, "priced");
        ASSERT_EQ(file.Update(r), status::Success) << file.lastError();
        ++seen;
    }
    EXPECT_EQ(seen, 100);
    EXPECT_LT(file.roundTrips() - before, seen + 10);
    ASSERT_EQ(file.CommitGroup(), status::Success);

    // Our own writes in the middle of a walk: an insert ahead of us, a delete behind
    // and a record moved along the key are met as the SQLite back end meets them.
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "100500"})), status::Success);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    insert({.code = "1005015", .style = "NEW"});  // sorts right after 100501
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "100501"})), status::Success);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "1005015");
    ASSERT_EQ(file.Delete(), status::Success);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "100502");
    ASSERT_EQ(file.Update(makeRecord({.code = "100502", .style = "AAA"})), status::Success);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(codeOf(file.currentRecord()), "100503");
    ASSERT_EQ(file.GetEqual(kStyleKey, makeRecord({.style = "AAA"})), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "100502", .style = "ZZZ"})), status::Success);
    EXPECT_EQ(file.GetNext(kStyleKey), status::EndOfFile);

    // Another user's change after our read-ahead: the version check catches it.
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "100600"})), status::Success);
    ServerFile other;
    openOther(other);
    ASSERT_EQ(other.GetEqual(kCodeKey, makeRecord({.code = "100601"})), status::Success);
    ASSERT_EQ(other.Update(makeRecord({.code = "100601", .style = "OTHER", .note = "theirs"})),
              status::Success);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(file.Update(makeRecord({.code = "100601", .note = "mine"})), status::Conflict);
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "100601"})), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "theirs");
    // A walk taken up again a while later reads the file as it is then.
    ASSERT_EQ(other.GetNext(kCodeKey), status::Success);
    ASSERT_EQ(other.Update(makeRecord({.code = "100602", .style = "OTHER", .note = "later"})),
              status::Success);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "later");
    std::string why;
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

// A group walking up a key with duplicates, style after style as the run does, reads
// and locks ahead: the styles after the first cost few round trips, missing ones
// included. What it locked ahead another user waits for until its commit; what lies
// beyond, nobody does. The group's own writes are seen at once; another user's record
// put among the styles read ahead is seen from the group's next transaction.
TEST_F(ServerFileTest, AGroupWalkingUpAKeyReadsAheadAndAnswersGetEqualFromIt) {
    const auto style = [](int i) { return "S" + std::to_string(100 + i); };
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstWrite), status::Success);
    for (int i = 0; i < 100; ++i) {
        if (i % 5 == 4) continue;  // asked for, never there
        for (int d = 0; d < 3; ++d) {
            insert({.code = style(i) + "-" + std::to_string(d), .style = style(i), .note = "was"});
        }
    }
    ASSERT_EQ(file.CommitGroup(), status::Success);
    ServerFile other;
    openOther(other);
    other.setLockWait(50);
    // The codes of a style's records as the group finds them, each updated.
    const auto priceStyle = [&](int i) {
        Strings codes;
        Status s = file.GetEqual(kStyleKey, makeRecord({.style = style(i)}));
        for (; s == status::Success && textAt(file.currentRecord(), 8, 10) == style(i);
             s = file.GetNext(kStyleKey)) {
            const std::string code = codeOf(file.currentRecord());
            codes.push_back(code);
            EXPECT_EQ(file.Update(makeRecord({.code = code, .style = style(i), .note = "priced"})),
                      status::Success)
                << file.lastError();
        }
        EXPECT_TRUE(s == status::Success || s == status::KeyNotFound) << s << file.lastError();
        return codes;
    };
    const auto trySelling = [&](const std::string& code) {
        EXPECT_EQ(other.GetEqual(kCodeKey, makeRecord({.code = code})), status::Success) << code;
        const Bytes r(other.currentRecord().begin(), other.currentRecord().end());
        return other.Update(r);
    };

    ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
    const std::int64_t trips = file.roundTrips();
    for (int i = 0; i < 10; ++i) {
        const Strings codes = priceStyle(i);
        EXPECT_EQ(codes.size(), i % 5 == 4 ? 0u : 3u) << style(i);
        if (!codes.empty()) {
            EXPECT_EQ(codes.front(), style(i) + "-0");
        }
    }
    EXPECT_LT(file.roundTrips() - trips, 6);
    // The next style was read ahead, and is locked; the last one is not.
    EXPECT_EQ(trySelling(style(10) + "-0"), status::RecordInUse);
    EXPECT_EQ(trySelling(style(98) + "-0"), 0) << other.lastError();
    // Another user's new record of a style read ahead: the group answers as it read.
    insert(other, {.code = style(11) + "-9", .style = style(11), .note = "theirs"});
    EXPECT_EQ(priceStyle(10).size(), 3u);
    EXPECT_EQ(priceStyle(11).size(), 3u);
    // The group's own delete and insert among what it read ahead are seen at once.
    ASSERT_EQ(file.GetEqual(kStyleKey, makeRecord({.style = style(13)})), status::Success);
    ASSERT_EQ(file.GetNext(kStyleKey), status::Success);
    ASSERT_EQ(file.Delete(), status::Success);
    EXPECT_EQ(priceStyle(13), (Strings{style(13) + "-0", style(13) + "-2"}));
    insert({.code = style(15) + "-8", .style = style(15), .note = "ours"});
    EXPECT_EQ(priceStyle(15),
              (Strings{style(15) + "-0", style(15) + "-1", style(15) + "-2", style(15) + "-8"}));
    ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
    EXPECT_EQ(trySelling(style(10) + "-0"), 0) << other.lastError();

    ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
    EXPECT_EQ(priceStyle(11).size(), 4u);
    ASSERT_EQ(file.CommitGroup(), status::Success);
    ASSERT_EQ(other.GetEqual(kCodeKey, makeRecord({.code = style(11) + "-9"})), status::Success);
    EXPECT_EQ(textAt(other.currentRecord(), kNoteOffset, 36), "priced");
    ASSERT_EQ(other.GetEqual(kCodeKey, makeRecord({.code = style(16) + "-0"})), status::Success);
    EXPECT_EQ(textAt(other.currentRecord(), kNoteOffset, 36), "was");
    std::string why;
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

TEST_F(ServerFileTest, ARecordChangedOrDeletedByAnotherUserSinceReadGives80) {
    insert({.code = "A", .note = "mine"});
    insert({.code = "B"});
    ServerFile other;
    openOther(other);
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    ASSERT_EQ(other.GetFirst(kCodeKey), status::Success);
    ASSERT_EQ(other.Update(makeRecord({.code = "A", .note = "CHANGED"})), status::Success);
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "lost update"})), status::Conflict);
    EXPECT_EQ(file.Delete(), status::Conflict);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "mine");  // kept as read
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "CHANGED");
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "second try"})), status::Success);

    ASSERT_EQ(other.GetFirst(kCodeKey), status::Success);
    ASSERT_EQ(other.Delete(), status::Success);
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "gone"})), status::Conflict);
    EXPECT_EQ(walk(kCodeKey), (Strings{"B"}));
}

// Locks are per record: another user's group that has read A keeps A from us (84 after
// the wait) and nothing else.
TEST_F(ServerFileTest, ARecordLockedByAnotherUsersGroupGives84AfterTheWaitAndOnlyThatRecord) {
    insert({.code = "A"});
    insert({.code = "B"});
    ServerFile other;
    openOther(other);
    ASSERT_EQ(other.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(other.GetFirst(kCodeKey), status::Success);  // A, locked until its commit

    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);  // plain reads go on
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "x"})), status::RecordInUse);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_NE(file.lastError().find("lock"), std::string::npos) << file.lastError();
    file.setLockWait(0);  // not waiting at all (the server's 0 would wait for ever)
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "x"})), status::RecordInUse);
    file.setLockWait(200);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    EXPECT_EQ(file.Update(makeRecord({.code = "B", .note = "not waiting"})), status::Success);
    insert({.code = "C"});

    // In our own locking group: the read of A is refused, the group goes on and keeps
    // its write.
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(file.GetLast(kCodeKey), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "C", .note = "in group"})), status::Success);
    EXPECT_EQ(file.GetFirst(kCodeKey), status::RecordInUse);
    EXPECT_TRUE(file.currentRecord().empty());
    EXPECT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::RecordInUse);
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "B"})), status::Success);
    EXPECT_EQ(other.Update(makeRecord({.code = "A", .note = "theirs"})), status::Success);
    // Now they wait for us: B is ours until our commit.
    ASSERT_EQ(other.GetNext(kCodeKey), status::RecordInUse);
    ASSERT_EQ(file.CommitGroup(), status::Success);
    ASSERT_EQ(other.CommitGroup(), status::Success);
    ASSERT_EQ(file.GetLast(kCodeKey), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "in group");
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "theirs");
}

TEST_F(ServerFileTest, GroupsCommitTogetherRollBackWholeAndLoseOnlyAFailedWrite) {
    insert({.code = "A", .note = "as it was"});
    ServerFile reader;
    openOther(reader, OpenMode::ReadOnly);
    for (GroupStart start : {GroupStart::FirstWrite, GroupStart::FirstOperation, GroupStart::Now}) {
        ASSERT_EQ(file.BeginGroup(start), status::Success);
        insert({.code = "G1"});
        EXPECT_EQ(file.Insert(makeRecord({.code = "G1"})), status::DuplicateKey);
        insert({.code = "G2"});
        ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "G1"})), status::Success);
        EXPECT_EQ(file.Update(makeRecord({.code = "G9"})), status::NotModifiable);
        ASSERT_EQ(file.Update(makeRecord({.code = "G1", .note = "in group"})), status::Success);
        EXPECT_EQ(count(reader), 1);  // nothing of an open group is seen elsewhere
        ASSERT_EQ(file.RollbackGroup(), status::Success);
        EXPECT_TRUE(file.currentRecord().empty());
        EXPECT_EQ(file.GetNext(kCodeKey), status::NoCurrentRecord);
        EXPECT_EQ(walk(kCodeKey), (Strings{"A"}));

        ASSERT_EQ(file.BeginGroup(start), status::Success);
        insert({.code = "G1"});
        EXPECT_EQ(file.Insert(makeRecord({.code = "G1"})), status::DuplicateKey);
        insert({.code = "G2"});
        ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
        EXPECT_EQ(count(reader), 3);
        for (const char* code : {"G1", "G2"}) {
            ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = code})), status::Success);
            ASSERT_EQ(file.Delete(), status::Success);
        }
    }
    EXPECT_EQ(file.CommitGroup(), status::Success);  // none open
    EXPECT_EQ(file.RollbackGroup(), status::Success);

    ASSERT_EQ(file.BeginGroup(GroupStart::FirstWrite), status::Success);
    insert({.code = "G3"});
    ASSERT_EQ(file.Close(), status::Success);  // commits the open group
    ASSERT_EQ(file.Open(location, OpenMode::Normal), status::Success);
    EXPECT_EQ(walk(kCodeKey), (Strings{"A", "G3"}));
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "as it was");
    std::string why;
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

// In a group that holds the records it reads, an Update that keeps the record's keys
// waits to go with the others in one statement; reads in the group see it at once, other
// users only once the group is committed.
TEST_F(ServerFileTest, AGroupsHeldBackUpdatesAreSeenByItsReadsAndGoTogether) {
    for (int i = 0; i < 6; ++i) insert({.code = std::to_string(i), .style = "S", .note = "was"});
    insert({.code = "T", .style = "T", .note = "was"});
    ServerFile other;
    openOther(other, OpenMode::ReadOnly);
    const auto noteOf = [](ByteView r) { return textAt(r, kNoteOffset, 36); };
    const auto noteOfCode = [&](RecordBackend& f, const std::string& code) {
        EXPECT_EQ(f.GetEqual(kCodeKey, makeRecord({.code = code})), status::Success) << code;
        return noteOf(f.currentRecord());
    };

    ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(file.GetEqual(kStyleKey, makeRecord({.style = "S"})), status::Success)
        << file.lastError();
    // The style's records, their writes and the step past them cost no round trip more.
    const std::int64_t trips = file.roundTrips();
    std::vector<std::int64_t> positions;
    Status s = status::Success;
    for (; s == status::Success && codeOf(file.currentRecord()).substr(0, 1) != "T";
         s = file.GetNext(kStyleKey)) {
        const std::string code = codeOf(file.currentRecord()).substr(0, 1);
        positions.push_back(file.currentPosition());
        ASSERT_EQ(file.Update(makeRecord({.code = code, .style = "S", .note = "new " + code})),
                  status::Success)
            << file.lastError();
    }
    ASSERT_EQ(s, status::Success);
    EXPECT_EQ(positions.size(), 6u);
    EXPECT_EQ(file.roundTrips(), trips);

    // Read again from the server, by key and by position, the records are as written.
    ASSERT_EQ(file.GetEqual(kStyleKey, makeRecord({.style = "S"})), status::Success);
    EXPECT_EQ(noteOf(file.currentRecord()), "new 0");
    ASSERT_EQ(file.GetDirect(positions[3]), status::Success);
    EXPECT_EQ(noteOf(file.currentRecord()), "new 3");
    ASSERT_EQ(file.StepAfter(positions[3]), status::Success);
    EXPECT_EQ(noteOf(file.currentRecord()), "new 4");
    // Written twice before they are sent, then deleted and moved to another style by
    // writes that go at once: each checks the version the held-back writes left.
    EXPECT_EQ(noteOfCode(file, "1"), "new 1");
    ASSERT_EQ(file.Update(makeRecord({.code = "1", .style = "S", .note = "again"})),
              status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "1", .style = "S", .note = "and again"})),
              status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "1", .style = "U", .note = "moved"})),
              status::Success)
        << file.lastError();
    EXPECT_EQ(noteOfCode(file, "2"), "new 2");
    ASSERT_EQ(file.Update(makeRecord({.code = "2", .style = "S", .note = "gone"})),
              status::Success);
    ASSERT_EQ(file.Delete(), status::Success) << file.lastError();
    EXPECT_EQ(noteOfCode(file, "5"), "new 5");
    ASSERT_EQ(file.Update(makeRecord({.code = "5", .style = "S", .note = "last"})),
              status::Success);
    EXPECT_EQ(noteOfCode(other, "5"), "was");  // nothing of the group is seen elsewhere

    ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
    EXPECT_EQ(walk(other, kStyleKey), (Strings{"0", "3", "4", "5", "T", "1"}));
    for (const auto& [code, note] : std::vector<std::pair<std::string, std::string>>{
             {"0", "new 0"}, {"1", "moved"}, {"3", "new 3"}, {"5", "last"}, {"T", "was"}}) {
        EXPECT_EQ(noteOfCode(other, code), note) << code;
    }
    std::string why;
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

// The held-back writes are sent as one: when the server cannot make them all (one record
// is not as the group held it, or the server is gone), the group is lost whole, with its
// journal's changes and notes, as a failed commit loses it.
TEST_F(ServerFileTest, AGroupWhoseHeldBackWritesCannotAllBeMadeIsLostWhole) {
    insert({.code = "A", .style = "S", .note = "was"});
    insert({.code = "B", .style = "S", .note = "was"});
    const std::string schema = fileSchema();
    auto& pg = test::PgCluster::shared();
    struct Case {
        const char* name;
        Status status;
        std::function<void()> spoil, mend;
    };
    Sql other(url);
    const std::vector<Case> cases = {
        // Another program's trigger keeps B as it is: the record is not written as held.
        {"a record not as held", status::Conflict,
         [&] {
             ASSERT_EQ(other.run("CREATE FUNCTION " + schema +
                                 ".keep() RETURNS trigger LANGUAGE plpgsql AS"
                                 " 'BEGIN RETURN NULL; END'"),
                       "");
             ASSERT_EQ(other.run("CREATE TRIGGER keep BEFORE UPDATE ON " + schema +
                                 ".records FOR EACH ROW WHEN (substr(OLD.data, 1, 1) = 'B')"
                                 " EXECUTE FUNCTION " +
                                 schema + ".keep()"),
                       "");
         },
         [&] { ASSERT_EQ(other.run("DROP TRIGGER keep ON " + schema + ".records"), ""); }},
        {"the server gone", status::IoError,
         [&] {
             std::string why;
             ASSERT_TRUE(pg.stop(why)) << why;
         },
         [&] {
             std::string why;
             ASSERT_TRUE(pg.start(why)) << why;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t run = 0;
        ASSERT_EQ(file.BeginRun("update", 0, "", run), status::Success) << file.lastError();
        ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
        for (const char* code : {"A", "B"}) {
            ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = code})), status::Success);
            ASSERT_EQ(file.Update(makeRecord({.code = code, .style = "S", .note = "group"})),
                      status::Success);
        }
        ASSERT_EQ(file.JournalNote(1, "unmatched", "X"), status::Success);
        c.spoil();
        EXPECT_EQ(file.CommitGroup(), c.status);
        EXPECT_NE(file.lastError().find("lost"), std::string::npos) << file.lastError();
        c.mend();
        ASSERT_EQ(file.EndRun("failed", ""), status::Success) << file.lastError();
        EXPECT_EQ(walk(kCodeKey), (Strings{"A", "B"}));
        for (const char* code : {"A", "B"}) {
            ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = code})), status::Success);
            EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "was") << code;
        }
        std::vector<JournalRun> runs;
        std::string why;
        ASSERT_EQ(file.readRuns(run, runs, why), status::Success) << why;
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].changes, 0);
        EXPECT_EQ(runs[0].notes, 0);
    }
    std::string why;
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

// A file journalled before the lean form: its runs are read as they were written, and its
// next run makes the lean table and journals there, marking a record's second change.
TEST_F(ServerFileTest, AnOlderFilesRunsAreReadAndItsNextRunJournalsLean) {
    insert({.code = "A", .note = "old"});
    ASSERT_EQ(file.Close(), status::Success);
    const std::string schema = fileSchema();
    Sql older(url);
    const Bytes before = makeRecord({.code = "A", .note = "older"});
    const Bytes ranges = changedRanges(before, makeRecord({.code = "A", .note = "old"}));
    std::string hex;
    for (std::uint8_t b : ranges) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    std::string beforeHex;
    for (std::uint8_t b : before) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        beforeHex += two;
    }
    ASSERT_EQ(older.run("DROP TABLE " + schema + ".edits"), "");
    ASSERT_EQ(
        older.run("INSERT INTO " + schema +
                  ".runs (kind, started, ended, outcome, details) VALUES ('update',"
                  " '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:01.000Z', 'completed', '')"),
        "");
    ASSERT_EQ(older.run("INSERT INTO " + schema + ".changes VALUES (1, 1, 1, 4, '\\x" + beforeHex +
                        "', '\\x" + hex + "')"),
              "");
    ASSERT_EQ(file.Open(location, OpenMode::Normal), status::Success);
    std::vector<JournalRun> runs;
    std::string why;
    ASSERT_EQ(file.readRuns(0, runs, why), status::Success) << why;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].changes, 1);
    std::vector<StoredChange> changes;
    ASSERT_EQ(file.readChanges(1, false, 0, 10, changes), status::Success) << file.lastError();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].older);
    EXPECT_EQ(changes[0].before, before);
    EXPECT_EQ(changes[0].reference, 4);

    std::int64_t run = 0;
    ASSERT_EQ(file.BeginRun("update", 0, "", run), status::Success) << file.lastError();
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "A", .note = "first"})), status::Success)
        << file.lastError();
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(file.GetEqual(kCodeKey, makeRecord({.code = "A"})), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "A", .note = "second"})), status::Success);
    ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
    ASSERT_EQ(file.EndRun("completed", ""), status::Success);
    changes.clear();
    ASSERT_EQ(file.readChanges(run, false, 0, 10, changes), status::Success) << file.lastError();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[0].older);
    EXPECT_FALSE(changes[0].again);
    EXPECT_TRUE(changes[1].again);
    EXPECT_EQ(changes[1].now, makeRecord({.code = "A", .note = "second"}));
    std::vector<StoredChange> repeated;
    ASSERT_EQ(file.readRepeatedChanges(run, repeated), status::Success);
    EXPECT_EQ(repeated.size(), 2u);
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

TEST_F(ServerFileTest, ASnapshotSeesTheFileAsAtItsFirstReadAndRefusesWrites) {
    insert({.code = "A"});
    ServerFile other;
    openOther(other);
    ASSERT_EQ(file.BeginSnapshot(), status::Success);
    EXPECT_EQ(count(file), 1);
    insert(other, {.code = "B"});
    ASSERT_EQ(other.GetFirst(kCodeKey), status::Success);
    ASSERT_EQ(other.Update(makeRecord({.code = "A", .note = "later"})), status::Success);
    EXPECT_EQ(count(file), 1);
    EXPECT_EQ(walk(kCodeKey), (Strings{"A"}));
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    EXPECT_EQ(textAt(file.currentRecord(), kNoteOffset, 36), "");
    EXPECT_EQ(file.Insert(makeRecord({.code = "C"})), status::AccessDenied);
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "mine"})), status::AccessDenied);
    EXPECT_EQ(file.EndSnapshot(), status::Success);
    EXPECT_EQ(walk(kCodeKey), (Strings{"A", "B"}));
    insert({.code = "C"});
}

TEST_F(ServerFileTest, TheJournalKeepsARunsChangesAndNotesWithItsWrites) {
    insert({.code = "A", .note = "before"});
    insert({.code = "B", .note = "same"});
    insert({.code = "C"});
    std::int64_t run = 0;
    const std::string odd =
        "list=pr\xe9"
        "cios.txt\n";  // the system's code page, not UTF-8
    ASSERT_EQ(file.BeginRun("update", 0, odd, run), status::Success) << file.lastError();
    std::int64_t second = 0;
    EXPECT_EQ(file.BeginRun("update", 0, "", second), status::RecordBuffer);
    EXPECT_EQ(file.journalRun(), run);
    file.setJournalReference(7);
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "A", .note = "after"})), status::Success);
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "B", .note = "same"})),
              status::Success);  // no change
    ASSERT_EQ(file.JournalNote(3, "unmatched", "STYLE \xc7"), status::Success);
    // A failed update and a rolled-back group leave nothing in the journal.
    ASSERT_EQ(file.GetNext(kCodeKey), status::Success);
    {
        ServerFile other;
        openOther(other);
        ASSERT_EQ(other.GetLast(kCodeKey), status::Success);
        ASSERT_EQ(other.Update(makeRecord({.code = "C", .note = "theirs"})), status::Success);
    }
    EXPECT_EQ(file.Update(makeRecord({.code = "C", .note = "mine"})), status::Conflict);
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(file.GetLast(kCodeKey), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "C", .note = "rolled back"})), status::Success);
    ASSERT_EQ(file.RollbackGroup(), status::Success);
    ASSERT_EQ(file.EndRun("completed", "records=1\n"), status::Success);
    EXPECT_EQ(file.EndRun("completed", ""), status::NoCurrentRecord);

    std::vector<JournalRun> runs;
    std::string why;
    ASSERT_EQ(file.readRuns(0, runs, why), status::Success) << why;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, run);
    EXPECT_EQ(runs[0].kind, "update");
    EXPECT_EQ(runs[0].details, odd + "records=1\n");
    EXPECT_EQ(runs[0].outcome, "completed");
    EXPECT_FALSE(runs[0].ended.empty());
    EXPECT_EQ(runs[0].changes, 1);
    EXPECT_EQ(runs[0].notes, 1);
    std::vector<StoredChange> changes;
    ASSERT_EQ(file.readChanges(run, false, 0, 10, changes), status::Success);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].seq, 1);
    EXPECT_EQ(changes[0].reference, 7);
    EXPECT_FALSE(changes[0].again);
    // The lean form: the changed bytes and the digest, with the record as it is now.
    ASSERT_TRUE(changes[0].present);
    const Bytes after = makeRecord({.code = "A", .note = "after"});
    EXPECT_EQ(changes[0].now, after);
    const RecordDigest digest = recordDigest(after);
    EXPECT_EQ(changes[0].digest, Bytes(digest.begin(), digest.end()));
    Bytes before;
    ASSERT_TRUE(putEdits(changes[0].now, changes[0].edits, false, before));
    EXPECT_EQ(before, makeRecord({.code = "A", .note = "before"}));
    std::vector<std::pair<std::int64_t, JournalNoteRow>> notes;
    ASSERT_EQ(file.readNotes(run, 0, 10, notes), status::Success);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].second.line, 3);
    EXPECT_EQ(notes[0].second.text, "STYLE \xc7");
    EXPECT_EQ(file.checkJournal(why), status::Success) << why;

    // A run begun in a group ends with the group's rollback, its row gone with it.
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstWrite), status::Success);
    std::int64_t inGroup = 0;
    ASSERT_EQ(file.BeginRun("undo", run, "", inGroup), status::Success);
    ASSERT_EQ(file.RollbackGroup(), status::Success);
    EXPECT_EQ(file.journalRun(), 0);
    ASSERT_EQ(file.readRuns(0, runs, why), status::Success);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

// The run's end kept out by another program's lock on the run's row: kept pending and
// written with the next write.
TEST_F(ServerFileTest, ARunsEndKeptOutByALockIsWrittenWithTheNextWrite) {
    std::int64_t run = 0;
    ASSERT_EQ(file.BeginRun("update", 0, "", run), status::Success);
    Sql holder(url);
    ASSERT_EQ(holder.run("BEGIN"), "");
    ASSERT_EQ(holder.run("SELECT id FROM " + fileSchema() + ".runs FOR UPDATE"),
              std::to_string(run));
    EXPECT_EQ(file.EndRun("cancelled", "why=held\n"), status::Success);
    EXPECT_EQ(file.journalRun(), 0);
    std::vector<JournalRun> runs;
    std::string why;
    ASSERT_EQ(file.readRuns(run, runs, why), status::Success);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].ended, "");
    ASSERT_EQ(holder.run("COMMIT"), "");
    insert({.code = "A"});
    ASSERT_EQ(file.readRuns(run, runs, why), status::Success);
    EXPECT_EQ(runs[0].outcome, "cancelled");
    EXPECT_EQ(runs[0].details, "why=held\n");
}

TEST_F(ServerFileTest, CheckFindsDamageToTheRecordsTheDescriptionAndTheJournal) {
    for (int i = 0; i < 5; ++i) insert({.code = std::to_string(i), .style = "S"});
    std::int64_t run = 0;
    ASSERT_EQ(file.BeginRun("update", 0, "", run), status::Success);
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    ASSERT_EQ(file.Update(makeRecord({.code = "0", .style = "S", .note = "run"})), status::Success);
    ASSERT_EQ(file.EndRun("completed", ""), status::Success);
    std::string why;
    ASSERT_EQ(ServerFile::Check(location, why), status::Success) << why;
    ASSERT_EQ(file.Close(), status::Success);
    Sql tamper(url);
    const std::string schema = fileSchema();
    ASSERT_EQ(tamper.run("UPDATE " + schema + ".edits SET changes = '\\x00'"), "");
    EXPECT_EQ(ServerFile::Check(location, why), status::IoError);
    EXPECT_NE(why.find("change journal is damaged"), std::string::npos) << why;
    ASSERT_EQ(tamper.run("UPDATE " + schema + ".runs SET outcome = 'odd'"), "");
    EXPECT_EQ(ServerFile::Check(location, why), status::IoError);
    EXPECT_NE(why.find("unknown kind or outcome"), std::string::npos) << why;
    ASSERT_EQ(tamper.run("DELETE FROM " + schema + ".runs"), "");
    EXPECT_EQ(ServerFile::Check(location, why), status::IoError);
    EXPECT_NE(why.find("does not list"), std::string::npos) << why;
    ASSERT_EQ(tamper.run("DELETE FROM " + schema + ".edits"), "");
    ASSERT_EQ(ServerFile::Check(location, why), status::Success) << why;

    ASSERT_EQ(tamper.run("UPDATE " + schema + ".records SET k7 = '\\x00' WHERE pos = 3"), "");
    EXPECT_EQ(ServerFile::Check(location, why), status::IoError);
    EXPECT_NE(why.find("key 7"), std::string::npos) << why;
    ASSERT_EQ(tamper.run("UPDATE " + schema + ".records SET data = '\\x00' WHERE pos = 4"), "");
    ASSERT_EQ(file.Open(location, OpenMode::Normal), status::Success);
    Status s = file.GetFirst(kCodeKey);
    while (s == status::Success) s = file.GetNext(kCodeKey);
    EXPECT_EQ(s, status::IoError);
    EXPECT_NE(file.lastError().find("damaged"), std::string::npos) << file.lastError();
    ASSERT_EQ(tamper.run("DROP TABLE " + schema + ".segments"), "");
    EXPECT_EQ(ServerFile::Check(location, why), status::IoError);
    EXPECT_NE(why.find("not a record file"), std::string::npos) << why;
}

// A server that goes away: the operation gives 2 saying so, an open group is lost as a
// whole (CommitGroup says so too), and once the server is back the file goes on.
TEST_F(ServerFileTest, AServerStoppedMidOperationGives2AndLeavesNothingHalfWritten) {
    auto& pg = test::PgCluster::shared();
    std::string withPassword = pg.tcpUrl(database);
    withPassword.insert(withPassword.find('@'), ":sekrit");
    ASSERT_EQ(file.Close(), status::Success);
    ASSERT_EQ(file.Open(withPassword + "#data/items.btr", OpenMode::Normal), status::Success)
        << file.lastError();
    ServerFile missing;
    EXPECT_EQ(missing.Open(withPassword + "#nothing", OpenMode::Normal), status::FileNotFound);
    EXPECT_EQ(missing.lastError().find("sekrit"), std::string::npos) << missing.lastError();

    insert({.code = "A"});
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstWrite), status::Success);
    insert({.code = "G1"});
    insert({.code = "G2"});
    std::string why;
    ASSERT_TRUE(pg.stop(why)) << why;
    EXPECT_EQ(file.Insert(makeRecord({.code = "G3"})), status::IoError);
    EXPECT_NE(file.lastError().find("closed the connection"), std::string::npos)
        << file.lastError();
    EXPECT_NE(file.lastError().find("kestrix@127.0.0.1"), std::string::npos) << file.lastError();
    EXPECT_EQ(file.lastError().find("sekrit"), std::string::npos) << file.lastError();
    EXPECT_EQ(file.Insert(makeRecord({.code = "G4"})), status::IoError);
    EXPECT_EQ(file.CommitGroup(), status::IoError);
    EXPECT_NE(file.lastError().find("lost"), std::string::npos) << file.lastError();
    // While it is down, each operation says that it cannot reach it.
    EXPECT_EQ(file.GetFirst(kCodeKey), status::IoError);
    EXPECT_EQ(file.lastError().find("sekrit"), std::string::npos) << file.lastError();

    ASSERT_TRUE(pg.start(why)) << why;
    EXPECT_EQ(walk(kCodeKey), (Strings{"A"}));
    insert({.code = "B"});
    EXPECT_EQ(walk(kCodeKey), (Strings{"A", "B"}));

    // A restart while the file is idle costs it nothing: the next operation connects
    // again with the file's lock.
    ASSERT_TRUE(pg.stop(why)) << why;
    ASSERT_TRUE(pg.start(why)) << why;
    insert({.code = "C"});
    ServerFile exclusive;
    EXPECT_EQ(exclusive.Open(location, OpenMode::Exclusive), status::FileInUse);
    EXPECT_EQ(file.Close(), status::Success);
    EXPECT_EQ(ServerFile::Check(location, why), status::Success) << why;
}

// The journal's common walks (run_journal.h) through RecordFile on a server file: the
// undo of a run writes back what the run changed and leaves alone what another user
// changed or deleted since.
TEST_F(ServerFileTest, UndoRunPutsBackTheRunsChangesAndLeavesOthersChangesAlone) {
    for (int i = 0; i < 10; ++i) insert({.code = std::to_string(i), .note = "before"});
    ASSERT_EQ(file.Close(), status::Success);
    RecordFile f;
    f.setLockWait(200);
    ASSERT_EQ(f.Open(location), status::Success) << f.lastError();
    std::int64_t run = 0;
    ASSERT_EQ(f.BeginRun("update", 0, "list=a\n", run), status::Success) << f.lastError();
    ASSERT_EQ(f.BeginGroup(GroupStart::FirstOperation), status::Success);
    Status s = f.GetFirst(kCodeKey);
    for (int n = 0; s == status::Success; s = f.GetNext(kCodeKey), ++n) {
        Bytes r(f.currentRecord().begin(), f.currentRecord().end());
        putText(r, kNoteOffset, 36, "after");
        f.setJournalReference(n + 1);
        ASSERT_EQ(f.Update(r), status::Success) << f.lastError();
        if (n % 4 == 3) {
            ASSERT_EQ(f.CommitGroup(), status::Success);
            ASSERT_EQ(f.BeginGroup(GroupStart::FirstOperation), status::Success);
        }
    }
    ASSERT_EQ(s, status::EndOfFile);
    ASSERT_EQ(f.CommitGroup(), status::Success);
    ASSERT_EQ(f.EndRun("completed", ""), status::Success);

    ServerFile other;
    openOther(other);
    ASSERT_EQ(other.GetEqual(kCodeKey, makeRecord({.code = "3"})), status::Success);
    ASSERT_EQ(other.Update(makeRecord({.code = "3", .note = "theirs"})), status::Success);
    ASSERT_EQ(other.GetEqual(kCodeKey, makeRecord({.code = "5"})), status::Success);
    ASSERT_EQ(other.Delete(), status::Success);

    UndoResult dry;
    ASSERT_EQ(UndoRun(f, run, "", true, {}, dry), status::Success) << f.lastError();
    EXPECT_EQ(dry.restored, 8);
    EXPECT_EQ(dry.leftAlone, 2);
    UndoResult result;
    std::vector<std::int64_t> leftAlone;
    UndoHandlers handlers;
    handlers.leftAlone = [&](const JournalChange& c, ByteView) {
        leftAlone.push_back(c.reference);
    };
    ASSERT_EQ(UndoRun(f, run, "by=test\n", false, handlers, result, 3), status::Success)
        << f.lastError();
    EXPECT_EQ(result.restored, 8);
    EXPECT_EQ(leftAlone, (std::vector<std::int64_t>{6, 4}));  // newest first
    s = f.GetFirst(kCodeKey);
    for (; s == status::Success; s = f.GetNext(kCodeKey)) {
        const std::string code = codeOf(f.currentRecord());
        EXPECT_EQ(textAt(f.currentRecord(), kNoteOffset, 36), code == "3" ? "theirs" : "before")
            << code;
    }
    std::vector<JournalRun> runs;
    ASSERT_EQ(ListRuns(f, runs), status::Success);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].kind, "undo");
    EXPECT_EQ(runs[1].undoes, run);
    EXPECT_EQ(runs[1].outcome, "completed");
    EXPECT_EQ(runs[1].changes, 8);
    ASSERT_EQ(f.Close(), status::Success);
    std::string why;
    EXPECT_EQ(CheckRecordFile(location, why), status::Success) << why;
}

// A role the server lets only read the records (its owner's rights taken away): the
// file opens and reads, in a locking group too, and every write gives 46.
TEST_F(ServerFileTest, AFileTheServerDoesNotLetUsWriteIsReadButRefusesWrites) {
    insert({.code = "A"});
    ASSERT_EQ(file.Close(), status::Success);
    Sql owner(url);
    ASSERT_EQ(owner.run("REVOKE INSERT, UPDATE, DELETE ON " + fileSchema() +
                        ".records FROM CURRENT_USER"),
              "");
    ASSERT_EQ(file.Open(location, OpenMode::Normal), status::Success) << file.lastError();
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    EXPECT_EQ(file.Insert(makeRecord({.code = "B"})), status::AccessDenied) << file.lastError();
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "x"})), status::AccessDenied);
    EXPECT_EQ(file.CheckWritable(), status::AccessDenied);
    ASSERT_EQ(file.BeginGroup(GroupStart::Now), status::Success);
    EXPECT_EQ(file.GetFirst(kCodeKey), status::Success) << file.lastError();
    EXPECT_EQ(file.Delete(), status::AccessDenied);
    EXPECT_EQ(file.GetFirst(kCodeKey), status::Success) << file.lastError();
    EXPECT_EQ(file.CommitGroup(), status::Success);
    EXPECT_EQ(count(file), 1);
}

// Another program on another machine is another process: the record file tests'
// helper, opening the same file through RecordFile.
TEST_F(ServerFileTest, AnotherProcessMeetsOurRowLocksAndOurExclusiveOpen) {
    ::setenv("KESTRIX_LOCK_WAIT_MS", "200", 1);
    const auto helper = [&](std::vector<std::string> args) {
        return test::ChildProcess(test::commandLine(KX_RECORD_FILE_HELPER, std::move(args)));
    };
    insert({.code = "A"});
    insert({.code = "B"});
    const std::int64_t second = file.currentPosition();
    ASSERT_EQ(file.BeginGroup(GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success);
    EXPECT_EQ(helper({"change-first", location}).readLine(), "84");
    EXPECT_EQ(helper({"update-at", location, std::to_string(second), "theirs"}).readLine(), "0");
    EXPECT_EQ(helper({"count", location}).readLine(), "2");
    ASSERT_EQ(file.CommitGroup(), status::Success);
    EXPECT_EQ(helper({"change-first", location}).readLine(), "0");
    EXPECT_EQ(file.Update(makeRecord({.code = "A", .note = "mine"})), status::Conflict);

    ASSERT_EQ(file.Close(), status::Success);
    {
        auto holder = helper({"hold-exclusive", location});
        ASSERT_EQ(holder.readLine(), "ready");
        EXPECT_EQ(file.Open(location, OpenMode::ReadOnly), status::FileInUse);
    }
    ASSERT_EQ(file.Open(location, OpenMode::Exclusive), status::Success);
    EXPECT_EQ(helper({"hold-open", location}).readLine(), "open 85");
}

// The first files of a database made at the same moment by several terminals: each
// made once, the catalog made once, and one name given to one of them only.
TEST(ServerCatalog, CreatorsAtTheSameMomentEachGetTheirFileOrFileExists) {
    KX_NEED_PG_CLUSTER();
    auto& pg = test::PgCluster::shared();
    for (int round = 0; round < 3; ++round) {
        const std::string url = pg.socketUrl(pg.freshDatabase());
        const std::vector<std::string> names = {"a", "b", "c", "same", "same", "same"};
        std::vector<Status> got(names.size(), -1);
        std::vector<std::thread> creators;
        for (std::size_t i = 0; i < names.size(); ++i) {
            creators.emplace_back([&, i] {
                std::string why;
                got[i] = ServerFile::Create(url + "#" + names[i], itemSpec(), &why);
            });
        }
        for (std::thread& t : creators) t.join();
        EXPECT_EQ(std::vector<Status>(got.begin(), got.begin() + 3),
                  (std::vector<Status>{0, 0, 0}));
        EXPECT_EQ(std::count(got.begin() + 3, got.end(), status::Success), 1);
        EXPECT_EQ(std::count(got.begin() + 3, got.end(), status::FileExists), 2);
        for (const char* name : {"a", "b", "c", "same"}) {
            ServerFile f;
            EXPECT_EQ(f.Open(url + "#" + std::string(name), OpenMode::Normal), status::Success)
                << name;
        }
    }
}

// A server that wants a password, and none to give: the message says so and where
// libpq reads one from, and never shows a password given in the address.
TEST(ServerConnection, AMissingPasswordSaysWhereLibpqReadsOne) {
    KX_NEED_PG_CLUSTER();
    auto& pg = test::PgCluster::shared();
    const std::string database = pg.freshDatabase();
    ASSERT_FALSE(database.empty());
    test::TempFolder home;
    const std::string passFile = home.file("pgpass");
    struct Case {
        const char* passFileSetting;  // PGPASSFILE, or null for none
        std::string url;
        Status status;
        std::string says;
    };
    const Case cases[] = {
        {nullptr, pg.passwordSocketUrl(database), status::AccessDenied,
         "asked for a password and none was given: libpq reads it from PGPASSWORD, or from "
         "~/.pgpass (a line host:port:database:user:password, mode 0600), or from a service "
         "file"},
        {passFile.c_str(), pg.passwordSocketUrl(database), status::AccessDenied,
         "or from the file PGPASSFILE names, " + passFile + " ("},
        // A password that the server refuses is another failure, and stays unshown.
        {nullptr,
         "postgresql://kestrix_password:not-it@127.0.0.1:" + std::to_string(pg.port()) + "/" +
             database,
         status::IoError, "password authentication failed"},
    };
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);  // no ~/.pgpass of the machine's user
    ::unsetenv("PGPASSWORD");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.passFileSetting)
            ::setenv("PGPASSFILE", c.passFileSetting, 1);
        else
            ::unsetenv("PGPASSFILE");
        ServerFile file;
        EXPECT_EQ(file.Open(c.url + "#data/items.btr", OpenMode::Normal), c.status);
        EXPECT_NE(file.lastError().find(c.says), std::string::npos) << file.lastError();
        EXPECT_EQ(file.lastError().find("not-it"), std::string::npos) << file.lastError();
    }
    ::unsetenv("PGPASSFILE");
    ::setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace kx
