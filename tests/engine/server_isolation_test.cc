// Stores kept apart on one server: another store's role, and a role that may only read,
// against this store's files. Roles are made on the private cluster by its superuser;
// "another program" is plain SQL on a connection of its own, as an attacker would use.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/record_file.h"
#include "engine/server_file.h"
#include "engine/server_staging.h"
#include "tests/engine/record_layout.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/sql_session.h"

namespace kx {
namespace {

using namespace kx::testing;

using Sql = kx::test::SqlSession;

class StoresApart : public ::testing::Test {
protected:
    void SetUp() override {
        KX_NEED_PG_CLUSTER();
        database = pg().freshDatabase();
        ASSERT_FALSE(database.empty());
        location = pg().socketUrl(database) + "#data/items.btr";
        std::string why;
        ASSERT_EQ(ServerFile::Create(location, itemSpec(), &why), status::Success) << why;
        RecordFile file;
        ASSERT_EQ(file.Open(location), status::Success) << file.lastError();
        ASSERT_EQ(file.Insert(makeRecord({.code = "A", .style = "RED"})), status::Success);
        ASSERT_EQ(file.Close(), status::Success);
        Sql owner(pg().socketUrl(database));
        schema =
            "kx_f" + owner.run("SELECT id FROM kx_catalog.files WHERE name = 'data/items.btr'");
    }

    static test::PgCluster& pg() { return test::PgCluster::shared(); }

    // A login role of the cluster (roles are the cluster's, not a database's), made once.
    static void makeRole(const std::string& role) {
        std::string why;
        ASSERT_TRUE(pg().asSuperuser("postgres",
                                     "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname"
                                     " = '" +
                                         role + "') THEN CREATE ROLE " + role +
                                         " LOGIN; END IF; END$$",
                                     why))
            << why;
    }
    void grant(const std::string& sql) {
        std::string why;
        ASSERT_TRUE(pg().asSuperuser(database, sql, why)) << sql << ": " << why;
    }
    std::string as(const std::string& role) const {
        return pg().socketUrl(database, role) + "#data/items.btr";
    }
    std::string urlAs(const std::string& role) const { return pg().socketUrl(database, role); }

    std::string database, location, schema;
};

bool refused(const std::string& answer, const std::string& reason = "permission denied") {
    return answer.rfind("error: ", 0) == 0 && answer.find(reason) != std::string::npos;
}

// The README's layout: a database per store, closed to every role not let in.
TEST_F(StoresApart, AnotherStoresRoleCannotEvenConnectToThisStoresDatabase) {
    makeRole("kx_store2");
    grant("REVOKE CONNECT ON DATABASE " + database + " FROM PUBLIC");
    Sql other(urlAs("kx_store2"));
    EXPECT_FALSE(other.connected());
    EXPECT_NE(other.refusal().find("permission denied for database"), std::string::npos)
        << other.refusal();
    ServerFile theirs;
    EXPECT_NE(theirs.Open(as("kx_store2"), OpenMode::ReadOnly), status::Success);
    RecordFile ours;
    EXPECT_EQ(ours.Open(location, OpenMode::Exclusive), status::Success) << ours.lastError();
}

// Even let in by mistake, another store's role can neither read nor change this store's
// files, nor keep them from being opened, alone or not, made, or put back from a
// backup: every advisory lock it may take (the file ids are small numbers) and the lock
// it may take on any table by its number are none of the marks.
TEST_F(StoresApart, AnotherStoresRoleLetInCanNeitherReadChangeNorKeepThisStoresFilesOut) {
    makeRole("kx_store2");
    grant("GRANT CONNECT ON DATABASE " + database + " TO kx_store2");
    Sql other(urlAs("kx_store2"));
    ASSERT_TRUE(other.connected()) << other.refusal();
    EXPECT_TRUE(refused(other.run("SELECT count(*) FROM " + schema + ".records")));
    EXPECT_TRUE(refused(other.run("UPDATE " + schema + ".records SET ver = ver + 1")));
    EXPECT_TRUE(refused(other.run("DELETE FROM kx_catalog.files")));
    ServerFile theirs;
    EXPECT_EQ(theirs.Open(as("kx_store2"), OpenMode::Normal), status::AccessDenied)
        << theirs.lastError();

    ASSERT_EQ(other.run("BEGIN"), "");
    EXPECT_TRUE(refused(other.run("LOCK TABLE " + schema + ".open_lock IN ROW SHARE MODE")));
    ASSERT_EQ(other.run("ROLLBACK; BEGIN"), "");
    // Held until its transaction ends: every small advisory key, exclusively, and the
    // weak lock on every table of this store's.
    for (int key = -1; key <= 64; ++key) {
        ASSERT_EQ(other.run("SELECT pg_advisory_lock(" + std::to_string(key) + ")"), "");
    }
    ASSERT_EQ(other.run("SELECT pg_advisory_lock(" + std::to_string(-0x4B58436174616CLL) + ")"),
              "");
    ASSERT_NE(other.run("SELECT count(pg_relation_size(c.oid)) FROM pg_class c JOIN pg_namespace n"
                        " ON n.oid = c.relnamespace WHERE n.nspname IN ('" +
                        schema + "', 'kx_catalog')"),
              "0");
    ASSERT_TRUE(refused(other.run("SELECT count(*) FROM " + schema + ".records")));

    // A run, journalled, its writes in a group.
    RecordFile file;
    ASSERT_EQ(file.Open(location), status::Success) << file.lastError();
    std::int64_t run = 0;
    ASSERT_EQ(file.BeginRun("update", 0, "program=test\n", run), status::Success)
        << file.lastError();
    ASSERT_EQ(file.BeginGroup(RecordFile::GroupStart::FirstOperation), status::Success);
    ASSERT_EQ(file.GetFirst(kCodeKey), status::Success) << file.lastError();
    ASSERT_EQ(file.Update(makeRecord({.code = "A", .style = "RED", .note = "sold"})),
              status::Success)
        << file.lastError();
    ASSERT_EQ(file.Insert(makeRecord({.code = "B", .style = "RED"})), status::Success);
    ASSERT_EQ(file.CommitGroup(), status::Success) << file.lastError();
    ASSERT_EQ(file.EndRun("completed", ""), status::Success) << file.lastError();
    ASSERT_EQ(file.Close(), status::Success);

    RecordFile alone, beside;
    ASSERT_EQ(alone.Open(location, OpenMode::Exclusive), status::Success) << alone.lastError();
    EXPECT_EQ(beside.Open(location, OpenMode::ReadOnly), status::FileInUse);  // marks as ever
    ASSERT_EQ(alone.Close(), status::Success);

    std::string why;
    const std::string made = pg().socketUrl(database) + "#data/new.btr";
    EXPECT_EQ(RecordFile::Create(made, itemSpec(), &why), status::Success) << why;
    EXPECT_EQ(RecordFile::Remove(made, &why), status::Success) << why;

    // A restore over the file: put in place while the old tables are still read there.
    ServerStaging staging;
    ASSERT_EQ(staging.connect(location, why), status::Success) << why;
    ASSERT_EQ(staging.holdReplaced(why), status::Success) << why;
    std::vector<std::string> swept;
    ASSERT_EQ(staging.make(itemSpec(), swept, why), status::Success) << why;
    {
        RecordFile fill;
        ASSERT_EQ(fill.Open(staging.temporary()), status::Success) << fill.lastError();
        ASSERT_EQ(fill.Insert(makeRecord({.code = "R", .style = "RED"})), status::Success);
        ASSERT_EQ(fill.Close(), status::Success);
    }
    ASSERT_EQ(staging.put(why), status::Success) << why;
    std::int64_t records = 0;
    ASSERT_EQ(file.Open(location, OpenMode::ReadOnly), status::Success) << file.lastError();
    ASSERT_EQ(file.RecordCount(records), status::Success);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(other.run("ROLLBACK"), "");
}

// A role that may only read opens the file, read-only and unmarked: it cannot keep an
// exclusive opener out, and only an exclusive mark keeps it out. Granted the mark's
// table, it is marked as any other.
TEST_F(StoresApart, ARoleThatMayOnlyReadReadsUnmarkedUnlessGrantedTheMark) {
    makeRole("kx_reader");
    grant("GRANT USAGE ON SCHEMA kx_catalog, " + schema + " TO kx_reader;" +
          "GRANT SELECT ON ALL TABLES IN SCHEMA kx_catalog, " + schema + " TO kx_reader");
    RecordFile reader;
    ASSERT_EQ(reader.Open(as("kx_reader"), OpenMode::Normal), status::Success)
        << reader.lastError();
    ASSERT_EQ(reader.GetFirst(kCodeKey), status::Success) << reader.lastError();
    EXPECT_EQ(reader.Insert(makeRecord({.code = "B"})), status::AccessDenied);
    EXPECT_NE(reader.lastError().find("open_lock"), std::string::npos) << reader.lastError();
    {
        RecordFile alone;
        EXPECT_EQ(alone.Open(location, OpenMode::Exclusive), status::Success) << alone.lastError();
        RecordFile late;
        EXPECT_EQ(late.Open(as("kx_reader"), OpenMode::ReadOnly), status::FileInUse);
    }
    EXPECT_EQ(reader.Close(), status::Success);
    EXPECT_EQ(reader.Open(as("kx_reader"), OpenMode::Exclusive), status::AccessDenied);

    grant("GRANT UPDATE ON " + schema + ".open_lock TO kx_reader");
    ASSERT_EQ(reader.Open(as("kx_reader"), OpenMode::ReadOnly), status::Success)
        << reader.lastError();
    RecordFile alone;
    EXPECT_EQ(alone.Open(location, OpenMode::Exclusive), status::FileInUse);
}

// The marks' transactions take no transaction id and keep no snapshot, so a file held
// open all day holds back no VACUUM, whatever the other sessions write meanwhile.
TEST_F(StoresApart, TheMarksHoldBackNoVacuum) {
    RecordFile normal, reader;
    ASSERT_EQ(normal.Open(location), status::Success) << normal.lastError();
    ASSERT_EQ(reader.Open(location, OpenMode::ReadOnly), status::Success);
    ASSERT_EQ(normal.Insert(makeRecord({.code = "B"})), status::Success);
    Sql owner(pg().socketUrl(database));
    EXPECT_EQ(owner.run("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                        " AND state = 'idle in transaction'"),
              "2");
    EXPECT_EQ(owner.run("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                        " AND (backend_xid IS NOT NULL OR backend_xmin IS NOT NULL)"
                        " AND pid <> pg_backend_pid()"),
              "0");
}

// A mark's session ended alone (by the server's administrator): the file is marked
// again before its next operation, which meets an exclusive opener that came in between.
TEST_F(StoresApart, AMarkWhoseSessionWasEndedIsTakenAgainBeforeTheNextOperation) {
    RecordFile file;
    ASSERT_EQ(file.Open(location), status::Success) << file.lastError();
    Sql owner(pg().socketUrl(database));
    const std::string marks =
        "FROM pg_stat_activity WHERE datname = current_database() AND state = 'idle in "
        "transaction'";
    ASSERT_EQ(owner.run("SELECT count(pg_terminate_backend(pid)) " + marks), "1");
    // Gone once the server no longer lists it; its last word to us is sent by then.
    for (int i = 0; owner.run("SELECT count(*) " + marks) != "0"; ++i) {
        ASSERT_LT(i, 10'000) << "the session did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        RecordFile alone;
        ASSERT_EQ(alone.Open(location, OpenMode::Exclusive), status::Success) << alone.lastError();
        EXPECT_EQ(file.GetFirst(kCodeKey), status::FileInUse) << file.lastError();
    }
    EXPECT_EQ(file.GetFirst(kCodeKey), status::Success) << file.lastError();
    RecordFile late;
    EXPECT_EQ(late.Open(location, OpenMode::Exclusive), status::FileInUse);
}

}  // namespace
}  // namespace kx
