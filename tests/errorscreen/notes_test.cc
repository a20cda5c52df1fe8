/*
 * Checks the notes that WriteNote files in the POSNOTES table when an error concerns the inventory
 * file. SetUp lays out a data folder with the demo dictionary and an empty table, the tests call
 * WriteNote or an answer handler on a filled screen, and notes() reads everything back in key
 * order through a VAccess of its own. The cases cover the numbering per type and key, the stored
 * bytes, which files count as inventory, and what happens when the table is missing.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>

#include "engine/dictionary.h"
#include "engine/record_file.h"
#include "errorscreen/btrieve_error.h"
#include "recordmgr/vaccess.h"
#include "screen_testing.h"
#include "tools/demo_dictionary.h"

namespace kx {
namespace {

struct Note {
    QString typeCode;
    QString index;
    int counter = 0;
    QString text;
    QString date;
    // Compares all five fields, so an expected note must give the date too, here as an empty
    // string.
    bool operator==(const Note&) const = default;
};

// GoogleTest prints notes with this when two lists differ.
std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << n.typeCode.toStdString() << "|" << n.index.toStdString() << "|" << n.counter << "|"
              << n.text.toStdString() << "|" << n.date.toStdString();
}

// As handed to the table; the Text field reads back without its trailing blanks.
const QString kFailureNote =
    QStringLiteral("Record Manger Error Occurred 12-21-2021/14:03:59 in Module ");

// A data folder of the suite in the current folder: the dictionary and an empty
// POSNOTES table.
class Notes : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running. The dictionary is needed twice: as
    // a file for VAccess to open the table by, and parsed, for the layout the empty table is
    // created with.
    void SetUp() override {
        QFile dictionary(env.folder() + QLatin1String(kDictionaryFileName));
        ASSERT_TRUE(dictionary.open(QIODevice::WriteOnly));
        dictionary.write(kDemoDictionary);
        // Closed before any table is opened, so that the whole text is on disk by then.
        dictionary.close();
        Dictionary parsed;
        ASSERT_FALSE(parseDictionary(kDemoDictionary, kDictionaryFileName, parsed));
        const TableDef* notes = parsed.findTable("POSNOTES");
        ASSERT_NE(notes, nullptr);
        ASSERT_EQ(RecordFile::Create((env.folder() + QStringLiteral("POSNOTES.BTR")).toStdString(),
                                     notes->spec),
                  Status{0});
    }

    void open(VAccess& table) {
        table.setDictionaryPath(env.folder());
        table.setTable(QStringLiteral("POSNOTES"));
        table.setFilePath(env.folder() + QStringLiteral("POSNOTES.BTR"));
        // A failure leaves only this helper, not the test that called it, which goes on with a
        // closed table.
        ASSERT_EQ(table.Open(), status::Success) << table.lastError().toStdString();
    }

    void store(const Note& n) {
        VAccess table;
        open(table);
        // Starts from an empty record, so the fields not set here hold nothing left over. The
        // note's date is not stored.
        table.clearBuffer();
        table.setField(QStringLiteral("TypeCode"), n.typeCode);
        table.setField(QStringLiteral("Index"), n.index);
        table.setField(QStringLiteral("Counter"), QString::number(n.counter));
        table.setField(QStringLiteral("Text"), n.text);
        ASSERT_EQ(table.Insert(), status::Success) << table.lastError().toStdString();
    }

    // Every note in key order (duplicates in the order they were written).
    std::vector<Note> notes() {
        VAccess table;
        open(table);
        table.setKeyIndex(0);
        std::vector<Note> all;
        // Any status other than zero ends the walk, the end of the table included.
        for (std::int16_t s = table.GetFirst(); s == 0; s = table.GetNext()) {
            all.push_back(
                {table.Field(QStringLiteral("TypeCode")), table.Field(QStringLiteral("Index")),
                 table.Field(QStringLiteral("Counter")).toInt(),
                 table.Field(QStringLiteral("Text")), table.Field(QStringLiteral("Date"))});
        }
        return all;
    }

    std::unique_ptr<BtrieveError> screenFor(const QString& key, const QString& status,
                                            const QString& file) {
        auto screen = std::make_unique<BtrieveError>();
        screen->setKeyVal(key);
        screen->txtOp->setText(QStringLiteral("0"));
        screen->txtStatus->setText(status);
        screen->txtFile->setText(file);
        return screen;
    }

    testing::ScreenEnvironment env;
    const QString inventory = QStringLiteral("C:\\Kestrix\\Data\\inventory.btr");
};

TEST_F(Notes, ANewKeyGetsCountersTwoAndThree) {
    // The first note of a key gets counter 2, and the second note of the same answer gets 3.
    screenFor(QStringLiteral("CV-1001"), QStringLiteral("84"), inventory)
        ->WriteNote(QStringLiteral("Retry"));
    const std::vector<Note> expected = {
        {"IN", "CV-1001", 2, kFailureNote.trimmed(), ""},
        {"IN", "CV-1001", 3, " Status was 84 User Chose Retry", ""},
    };
    EXPECT_EQ(notes(), expected);
    // 29 characters up to the time stamp, 19 for the stamp and 11 after it, the last one a blank
    // that the comparison above cannot show.
    EXPECT_EQ(kFailureNote.size(), 59);

    // The stored bytes: the record's layout, blank-padded, the date empty.
    VAccess table;
    open(table);
    table.setKeyIndex(0);
    ASSERT_EQ(table.GetFirst(), status::Success);
    const QByteArray record = table.recordBytes();
    ASSERT_EQ(record.size(), 104);
    // The type takes 2 bytes and the key 17: CV-1001 has 7 characters, followed by 10 blanks.
    EXPECT_EQ(record.mid(0, 19), QByteArray("INCV-1001          "));
    // The counter is stored low byte first. The length is given because the literal holds a zero
    // byte, where a plain C string would end.
    EXPECT_EQ(record.mid(19, 2), QByteArray("\x02\x00", 2));
    // The text fills bytes 21 to 98: 59 characters and 19 blanks.
    EXPECT_EQ(record.mid(21, 78), kFailureNote.toLatin1().leftJustified(78, ' '));
    EXPECT_EQ(record.mid(99, 4), QByteArray(4, '\0'));
}

TEST_F(Notes, ADescriptionAddsAThirdNote) {
    auto screen = screenFor(QStringLiteral("CV-1001"), QStringLiteral("2"), inventory);
    screen->lblAdditionalDescription->setText(QStringLiteral("Disk was removed"));
    screen->WriteNote(QStringLiteral("Ignore"));
    const std::vector<Note> expected = {
        {"IN", "CV-1001", 2, kFailureNote.trimmed(), ""},
        {"IN", "CV-1001", 3, " Status was 2 User Chose Ignore", ""},
        {"IN", "CV-1001", 4, "Disk was removed", ""},
    };
    EXPECT_EQ(notes(), expected);
}

TEST_F(Notes, CountsOnlyTheEarlierNotesOfTheSameTypeAndKey) {
    // Notes that differ from the wanted ones in one thing each: a key sorting just before, a
    // longer key with the same start, another type, and another case. None of them may raise the
    // counter.
    store({"IN", "CV-1000", 2, "neighbour before", ""});
    for (int c : {2, 3, 4}) store({"IN", "CV-1001", c, "earlier", ""});
    store({"IN", "CV-1001A", 2, "neighbour after", ""});
    store({"IO", "CV-1001", 2, "other type", ""});
    store({"IN", "cv-1001", 2, "other case", ""});

    screenFor(QStringLiteral("CV-1001"), QStringLiteral("5"), inventory)
        ->WriteNote(QStringLiteral("Retry"));
    std::vector<int> counters;
    for (const Note& n : notes()) {
        // The earlier notes are told apart by their text, which leaves only the two just written.
        if (n.typeCode == "IN" && n.index == "CV-1001" && n.text != "earlier") {
            counters.push_back(n.counter);
            if (n.counter == 6) {
                EXPECT_EQ(n.text, QStringLiteral(" Status was 5 User Chose Retry"));
                EXPECT_EQ(n.text.size(), 30);
            }
        }
    }
    // Three earlier notes hold 2, 3 and 4, so the new ones go on at 5 and 6.
    EXPECT_EQ(counters, (std::vector<int>{5, 6}));
    EXPECT_EQ(notes().size(), 9u);  // seven stored, two new
}

TEST_F(Notes, AnInventoryFileNamedInCapitalsCounts) {
    // Neither capitals, a network path nor a further ending after .BTR keeps the file from
    // counting as inventory.
    screenFor(QStringLiteral("CV-1001"), QStringLiteral("84"),
              QStringLiteral("\\\\SERVER\\POS\\DATA\\INVENTORY.BTR.OLD"))
        ->WriteNote(QStringLiteral("Cancel"));
    EXPECT_EQ(notes().size(), 2u);
}

TEST_F(Notes, AKeyLongerThanTheFieldIsCountedAsStored) {
    const QString longKey = QStringLiteral("ABCDEFGHIJKLMNOPQRSTU");  // 21 characters
    screenFor(longKey, QStringLiteral("84"), inventory)->WriteNote(QStringLiteral("Retry"));
    // The stored key is cut to 17 characters, up to Q. The second screen must look for the cut
    // key: searching for all 21 characters would find nothing and number from 2 again.
    screenFor(longKey, QStringLiteral("84"), inventory)->WriteNote(QStringLiteral("Retry"));
    std::vector<int> counters;
    for (const Note& n : notes()) {
        EXPECT_EQ(n.index, longKey.left(17));
        counters.push_back(n.counter);
    }
    EXPECT_EQ(counters, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(Notes, AnyOtherFileWritesAndOpensNothing) {
    // With neither table nor dictionary there is nothing to open; the empty names checked below
    // show that the screen did not even set the table up.
    QFile::remove(env.folder() + QStringLiteral("POSNOTES.BTR"));
    QFile::remove(env.folder() + QLatin1String(kDictionaryFileName));
    auto screen = screenFor(QStringLiteral("CV-1001"), QStringLiteral("84"),
                            QStringLiteral("C:\\Kestrix\\Data\\vendor.btr"));
    screen->WriteNote(QStringLiteral("Retry"));
    EXPECT_TRUE(screen->btErrorNotes.Table().isEmpty());
    EXPECT_TRUE(screen->btErrorNotes.FilePath().isEmpty());
    EXPECT_FALSE(QFile::exists(env.folder() + QStringLiteral("POSNOTES.BTR")));
}

TEST_F(Notes, AMissingTableIsPassedOverQuietly) {
    // The dictionary stays, so only the table file is missing. WriteNote has to return without
    // opening anything.
    QFile::remove(env.folder() + QStringLiteral("POSNOTES.BTR"));
    auto screen = screenFor(QStringLiteral("CV-1001"), QStringLiteral("84"), inventory);
    screen->WriteNote(QStringLiteral("Retry"));
    EXPECT_FALSE(screen->btErrorNotes.isOpen());
}

TEST_F(Notes, EachAnswerFilesItsNotes) {
    auto screen = screenFor(QStringLiteral("CV-1001"), QStringLiteral("84"), inventory);
    // The button handler files the notes itself, without a separate call to WriteNote.
    screen->btnRetry_Click();
    const std::vector<Note> all = notes();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].text, QStringLiteral(" Status was 84 User Chose Retry"));
}

}  // namespace
}  // namespace kx
