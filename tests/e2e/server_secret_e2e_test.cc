// The error screen for an inventory on a PostgreSQL server whose address, in [Drives],
// holds a password: the screen, BTERROR.LOG and the event log name the file as the
// suite does, and none of them the password. The role of the address may find the file
// but not open it (46), which the status handler answers with the screen.

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "errorscreen/btrieve_error.h"
#include "platform/settings.h"
#include "program.h"
#include "tests/support/pg_cluster.h"

namespace kx::test {
namespace {

TEST_F(ProgramTest, TheErrorScreenForAFileOnAServerShowsNoPasswordOfItsAddress) {
    KX_NEED_PG_CLUSTER();
    PgCluster& pg = PgCluster::shared();
    const std::string database = pg.freshDatabase();
    ASSERT_FALSE(database.empty());
    ASSERT_TRUE(copyRecordFile(localFile("Data", "inventory.btr"),
                               pg.socketUrl(database) + "#data/inventory.btr"));
    std::string why;
    ASSERT_TRUE(pg.asSuperuser(
        database,
        "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kx_finder') THEN"
        " CREATE ROLE kx_finder LOGIN; END IF; END$$;"
        "GRANT USAGE ON SCHEMA kx_catalog TO kx_finder;"
        "GRANT SELECT ON kx_catalog.files TO kx_finder",
        why))
        << why;
    const std::string secret = "Sw0rdfish42";
    const std::string address = "postgresql://kx_finder:" + secret + "@/" + database +
                                "?host=" + pg.socketDir() + "&port=" + std::to_string(pg.port());
    ASSERT_TRUE(settings().save("POS", "Drives", "S", QString::fromStdString(address)));

    thenInput("Database Location", "S:\\Data");
    thenScreen([&](BtrieveError& screen) {
        EXPECT_EQ(screen.InFile->text(), "S:\\Data\\inventory.btr");
        QTest::mouseClick(screen.btnContinue, Qt::LeftButton);
    });
    EXPECT_TRUE(runProgram([&](MainWindow& w) {
        choose(w, "mnuSetDatabase");
        EXPECT_EQ(w.btrInventory.StatusCode(), status::AccessDenied)
            << w.btrInventory.lastError().toStdString();
        EXPECT_FALSE(w.btrInventory.lastError().contains(QString::fromStdString(secret)));
        w.close();
    }));

    const QByteArray log = errorLog();
    EXPECT_TRUE(log.contains("Btrieve Status 46 in File S:\\Data\\inventory.btr"))
        << log.toStdString();
    EXPECT_FALSE(log.contains(secret.c_str())) << log.toStdString();
    const std::vector<QJsonObject> events = eventEntries();
    ASSERT_EQ(events.size(), 1u);
    const QString text = events[0].value("text").toString();
    EXPECT_TRUE(text.contains("in File S:\\Data\\inventory.btr")) << text.toStdString();
    EXPECT_FALSE(text.contains(QString::fromStdString(secret))) << text.toStdString();
}

}  // namespace
}  // namespace kx::test
