// Exist on a drive mapped to a database server, in a process that never builds a
// table control: the answer comes from the server itself.
#include "recordmgr/exist.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "engine/record_file.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "tests/support/pg_cluster.h"

namespace kx {
namespace {

using test::PgCluster;

TEST(ExistOnAServer, FindsARecordFileThereAndNothingElse) {
    KX_NEED_PG_CLUSTER();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    const std::string database = PgCluster::shared().freshDatabase();
    ASSERT_FALSE(database.empty());
    const std::string url = PgCluster::shared().socketUrl(database);
    ASSERT_TRUE(settings().save("POS", "Drives", "S", QString::fromStdString(url)));

    FileSpec spec;
    spec.recordLength = 8;
    KeyDef key;
    key.segments = {KeySegment{.position = 1, .length = 4}};
    spec.keys.push_back(key);
    std::string why;
    ASSERT_EQ(RecordFile::Create(url + "#data/inventory.btr", spec, &why), status::Success) << why;
    ASSERT_EQ(RecordFile::Create(url + "#data/zpass.btr", spec, &why), status::Success) << why;

    const struct {
        const char* suite;
        int exist;
    } cases[] = {
        {"S:\\Data\\INVENTORY.BTR", -1},
        {"s:/data/inventory.btr", -1},
        {"S:\\Data\\ZPASS.BTR", -1},
        {"S:\\Data\\none.btr", 0},
        {"S:\\Data\\", 0},         // a folder names no file
        {"S:\\inventory.btr", 0},  // the same name in another folder is another file
    };
    for (const auto& c : cases) EXPECT_EQ(Exist(c.suite), c.exist) << c.suite;

    ASSERT_EQ(RecordFile::Remove(url + "#data/zpass.btr", &why), status::Success) << why;
    EXPECT_EQ(Exist("S:\\Data\\ZPASS.BTR"), 0) << "removed since";
}

}  // namespace
}  // namespace kx
