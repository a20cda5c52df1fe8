// The system's event log through the file that KESTRIX_EVENTLOG_FILE names.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <optional>

#include "eventlog/cls_event_log.h"
#include "eventlog/event_log.h"
#include "platform/environment.h"

namespace kx {
namespace {

// Replaces the environment service for the length of a test, so that systemEventLog writes to a
// file in a temporary folder. Nothing creates that file beforehand; a test that needs earlier
// content writes it itself.
class FileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("events.jsonl");
        // Installed here and not as a plain member because the path is known only once dir is seen
        // to be valid.
        useFile.emplace(environmentService(), loggingTo(path));
    }
    void TearDown() override { useFile.reset(); }

    // The program's environment with KESTRIX_EVENTLOG_FILE naming `file`.
    static Environment loggingTo(const QString& file) {
        // Starts from the real environment, so settings other than the log file stay as they are.
        Environment e = Environment::read();
        e.eventLogFile = file.toLocal8Bit().toStdString();
        return e;
    }

    // Splitting "a\nb\n" gives "a", "b" and an empty piece, which is checked and dropped, leaving
    // two lines. A last line cut off before its line feed fails the check. A missing file gives an
    // empty list.
    QList<QByteArray> lines() const {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return {};
        QList<QByteArray> all = f.readAll().split('\n');
        EXPECT_TRUE(all.last().isEmpty()) << "the last line ends with a line feed";
        all.removeLast();
        return all;
    }

    QTemporaryDir dir;
    QString path;
    std::optional<ScopedService<const Environment>> useFile;
};

TEST_F(FileSinkTest, EachEntryIsOneJsonLineReadBackIntact) {
    QString error = QString::fromUtf8("Status 2 \"inventory.btr\" C:\\Data caf\u00e9 \u2192\ttab");
    QString warning = "second";
    LogErrorEvent(error);
    LogWarningEvent(warning);

    const QList<QByteArray> read = lines();
    ASSERT_EQ(read.size(), 2);
    EXPECT_FALSE(read[0].contains('\r')) << "a carriage return is escaped, not written raw";
    // Looks for the four characters backslash, r, backslash, n, which is how JSON writes the
    // header's line breaks. A raw line feed would split the entry over two lines.
    EXPECT_TRUE(read[0].contains("\\r\\n"));

    QJsonParseError parseError;
    const QJsonObject first = QJsonDocument::fromJson(read[0], &parseError).object();
    // Checked first, since a failed parse gives an empty object whose values read as "" and 0,
    // which would hide the real cause.
    ASSERT_EQ(parseError.error, QJsonParseError::NoError) << read[0].toStdString();
    EXPECT_EQ(first.value("source").toString(), "KESTRIX");
    EXPECT_EQ(first.value("type").toInt(), 1);
    EXPECT_EQ(first.value("category").toInt(), 0);
    EXPECT_EQ(first.value("event_id").toInt(), 1);
    // The text as the code page carried it: é survives, the arrow became "?".
    EXPECT_EQ(first.value("text").toString(),
              terminalHeader() +
                  QString::fromUtf8("Status 2 \"inventory.btr\" C:\\Data caf\u00e9 ?\ttab"));

    const QJsonObject second = QJsonDocument::fromJson(read[1]).object();
    EXPECT_EQ(second.value("type").toInt(), 2);
    EXPECT_EQ(second.value("text").toString(), terminalHeader() + "second");
}

TEST_F(FileSinkTest, AppendsToWhatTheFileAlreadyHolds) {
    {
        // The inner block closes the file, so the earlier line is on disk before the log appends
        // to it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"earlier\":true}\n");
    }
    QString message = "later";
    LogWarningEvent(message);
    const QList<QByteArray> read = lines();
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0], "{\"earlier\":true}");
    EXPECT_EQ(QJsonDocument::fromJson(read[1]).object().value("text").toString(),
              terminalHeader() + "later");
}

// Releasing b must end b alone: a still reports afterwards. Four reports are attempted and two are
// accepted, so the file holds two lines; a refused report leaves nothing behind.
TEST_F(FileSinkTest, HandlesAreDistinctAndLiveOnlyUntilReleased) {
    EventLogApi& api = systemEventLog();
    const EventSourceHandle a = api.RegisterEventSource("", "KESTRIX");
    const EventSourceHandle b = api.RegisterEventSource("", "OTHER");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);

    EXPECT_TRUE(api.ReportEvent(b, 2, 0, 1, "under b"));
    EXPECT_TRUE(api.DeregisterEventSource(b));
    EXPECT_FALSE(api.ReportEvent(b, 2, 0, 1, "after release"));
    EXPECT_FALSE(api.DeregisterEventSource(b));
    EXPECT_FALSE(api.ReportEvent(0, 1, 0, 1, "no handle"));
    EXPECT_TRUE(api.ReportEvent(a, 1, 0, 1, "under a"));
    EXPECT_TRUE(api.DeregisterEventSource(a));

    const QList<QByteArray> read = lines();
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(read[0]).object().value("source").toString(), "OTHER");
    EXPECT_EQ(QJsonDocument::fromJson(read[1]).object().value("text").toString(), "under a");
}

// An entry's fields are keys of its line, texts as texts and numbers as numbers; a
// field the journal could not name is refused with the entry.
TEST_F(FileSinkTest, FieldsAreKeysOfTheLineAndABadNameRefusesTheEntry) {
    // A field holds a name, a text and an optional number. Names are given in capitals and become
    // lower-case keys, so DATA_FOLDER is read back as data_folder.
    const EventFields fields = {
        {"DATA_FOLDER", "K:\\Store1\\Data\\", {}}, {"RUN", {}, 12}, {"REASON", "two\nlines", {}}};
    EXPECT_TRUE(reportEntry("KESTRIX", 2, 101, "stopped", fields));
    // Refused are an empty name, lower case, a leading digit and a hyphen. TEXT and EVENT_ID are
    // well formed, but in lower case they would collide with the entry's own text and event_id
    // keys.
    for (const char* bad : {"", "run", "1RUN", "RUN-2", "TEXT", "EVENT_ID"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(reportEntry("KESTRIX", 2, 101, "refused", {{bad, "x", {}}}));
    }
    const QList<QByteArray> read = lines();
    // One line for seven attempts: a bad field refuses the whole entry instead of being left out
    // of it.
    ASSERT_EQ(read.size(), 1);
    const QJsonObject entry = QJsonDocument::fromJson(read[0]).object();
    EXPECT_EQ(entry.value("event_id").toInt(), 101);
    EXPECT_EQ(entry.value("text").toString(), "stopped");
    EXPECT_EQ(entry.value("data_folder").toString(), "K:\\Store1\\Data\\");
    // QJsonValue calls a number of either kind a double; this tells 12 from the text "12".
    EXPECT_TRUE(entry.value("run").isDouble());
    EXPECT_EQ(entry.value("run").toInt(), 12);
    EXPECT_EQ(entry.value("reason").toString(), "two\nlines");
}

TEST_F(FileSinkTest, AFileThatCannotBeOpenedRefusesRegistrationAndTheEntry) {
    const QString unreachable = dir.filePath("no-such-folder/events.jsonl");
    // Covers the fixture's setting until the test body ends, then gives it back before TearDown
    // removes that one.
    ScopedService useUnreachable(environmentService(), loggingTo(unreachable));
    EXPECT_EQ(systemEventLog().RegisterEventSource("", "KESTRIX"), 0);

    clsEventLog writer;
    QString title, message = "lost";
    std::int32_t type = 1;
    // Registration gives handle 0, the report on it is refused, and Log turns that into 0 without
    // throwing.
    EXPECT_EQ(writer.Log(title, message, type), 0);
    EXPECT_FALSE(QFile::exists(unreachable));
}

// An empty server name means this machine; a named one is refused with handle 0, even though the
// file could be written.
TEST_F(FileSinkTest, ARemoteServerCannotBeRegistered) {
    EXPECT_EQ(systemEventLog().RegisterEventSource("\\\\elsewhere", "KESTRIX"), 0);
}

}  // namespace
}  // namespace kx
