// The change list: rows kept and read back by pages, sorted and filtered in its
// database, written as CSV; the counts in words.

#include "app/change_list.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <string>
#include <vector>

#include "tests/support/file_attributes.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

// Note, warning and flag come last and have defaults, so a case that doesn't care about them
// leaves them out and gets an empty note, no warning and an empty flag.
ChangeEntry entry(EntryKind kind, std::int64_t line, QString item, QString store, QString style,
                  QString field, QString oldValue, QString newValue, QString note = {},
                  bool warning = false, QString flag = {}) {
    ChangeEntry e;
    e.kind = kind;
    e.line = line;
    e.item = item;
    e.store = store;
    e.style = style;
    e.field = field;
    e.oldValue = oldValue;
    e.newValue = newValue;
    e.note = note;
    e.warning = warning;
    e.flag = flag;
    return e;
}

// The checks are EXPECTs, so one call reports each field that differs instead of stopping at the
// first. A failure is reported at a place inside this helper, which is why loops that call it set
// a SCOPED_TRACE with the row's index.
void expectSame(const ChangeEntry& a, const ChangeEntry& b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.line, b.line);
    EXPECT_EQ(a.item, b.item);
    EXPECT_EQ(a.store, b.store);
    EXPECT_EQ(a.style, b.style);
    EXPECT_EQ(a.field, b.field);
    EXPECT_EQ(a.oldValue, b.oldValue);
    EXPECT_EQ(a.newValue, b.newValue);
    EXPECT_EQ(a.note, b.note);
    EXPECT_EQ(a.warning, b.warning);
    EXPECT_EQ(a.flag, b.flag);
}

// A file that can't be opened gives the text "<missing>" rather than empty bytes, so a comparison
// tells a file that isn't there from one that was written empty.
QByteArray readAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Builds the expected bytes of one row on its own, without CsvWriter, so the two can be compared.
// The texts must not start like a formula either, since the apostrophe the writer puts before such
// a cell isn't added here.
QByteArray csvLine(const ChangeEntry& e) {
    // Only for rows whose texts need no quotes.
    QStringList fields;
    for (int c = 0; c < kColumnCount; ++c) fields << columnText(e, c);
    return fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

class ChangeListTest : public ::testing::Test {
protected:
    void SetUp() override {
        QString why;
        // A fatal failure in SetUp() keeps the test's body from running, so the tests can count on
        // an open list.
        ASSERT_TRUE(list.open(&why)) << why.toStdString();
    }

    // Adds the rows and then calls finish(), without which they wouldn't be counted or readable.
    // An ASSERT that fails here leaves this helper alone, not the test that called it: the test
    // goes on with the rows that got in.
    void addAll(const std::vector<ChangeEntry>& rows) {
        for (const ChangeEntry& e : rows) ASSERT_TRUE(list.add(e));
        QString why;
        ASSERT_TRUE(list.finish(&why)) << why.toStdString();
    }

    // The Old Value of every shown row: the fixture's rows are named by it.
    std::vector<std::string> shown() {
        std::vector<std::string> names;
        // Reads through rowCount() and row(), so the names follow the sort and filter now in
        // force. The check inside is an EXPECT because an ASSERT can't be used in a function that
        // returns a value.
        for (std::int64_t i = 0; i < list.rowCount(); ++i) {
            ChangeEntry e;
            EXPECT_TRUE(list.row(i, e)) << i;
            names.push_back(e.oldValue.toStdString());
        }
        return names;
    }

    // GoogleTest makes a new fixture object for each test, so rows and view settings don't carry
    // over from one test to the next.
    ChangeList list;
};

TEST_F(ChangeListTest, RowsComeBackAsAddedAcrossPagesAndBatches) {
    // More rows than one insert batch and many pages; every kind and every field.
    std::vector<ChangeEntry> rows;
    for (int i = 0; i < 12345; ++i) {
        rows.push_back(entry(
            static_cast<EntryKind>(i % 4), i % 7 == 0 ? 0 : i, QStringLiteral("item %1").arg(i),
            QString::number(i % 9), QStringLiteral("Crème-%1").arg(i), QStringLiteral("MSRP"),
            QString::number(i), QStringLiteral("%1.50").arg(i),
            i % 5 == 0 ? QStringLiteral("the new price is 0") : QString(), i % 5 == 0));
    }
    addAll(rows);
    ASSERT_EQ(list.rowCount(), 12345);
    // Warnings are on the rows 0, 5, 10 up to 12340, which is 12340 / 5 + 1 = 2469.
    EXPECT_EQ(list.warningCount(), 2469);

    // Forwards, backwards and jumping: the pages kept must never serve another's rows.
    for (std::int64_t i : {0, 199, 200, 201, 12344, 5000, 199, 7777, 0, 12000, 400, 12344}) {
        ChangeEntry got;
        ASSERT_TRUE(list.row(i, got)) << i;
        // No sort or filter has been set, so the shown index is the index in the order of adding.
        expectSame(got, rows[static_cast<std::size_t>(i)]);
    }
    ChangeEntry out;
    // One step outside either end: with 12345 rows the valid indexes are 0 to 12344.
    EXPECT_FALSE(list.row(-1, out));
    EXPECT_FALSE(list.row(12345, out));

    // Rows added later are shown only after the next finish().
    ASSERT_TRUE(list.add(rows[0]));
    EXPECT_EQ(list.rowCount(), 12345);
    QString why;
    ASSERT_TRUE(list.finish(&why)) << why.toStdString();
    // finish() doesn't end the list. Rows can still be added after it, and the next call adds them
    // to those already there: 12345 + 1.
    EXPECT_EQ(list.rowCount(), 12346);

    // Opening again starts over.
    ASSERT_TRUE(list.open(&why));
    // The list was open and held rows, so this also shows that open() may be called again without
    // closing first, and that the warnings are reset along with the rows.
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_EQ(list.warningCount(), 0);
}

TEST_F(ChangeListTest, ChangeRowsAndEntriesMixedKeepTheirOrderAndTexts) {
    // Rows go in many at a time: entries among the change rows, at every place of such a
    // group, and rows left over at the end, must come back as added.
    std::vector<ChangeEntry> expected;
    std::vector<std::string> texts;  // the change rows' texts, held until added
    for (int i = 0; i < 1000; ++i) {
        // Two patterns: a single entry at each i with i % 7 == 3, which falls at shifting places
        // in a group of any size not divisible by 7, and an unbroken run of entries from 501 to
        // 539. The last entry is 997 (997 = 142 * 7 + 3), so 998 and 999 are change rows still
        // waiting when finish() is called.
        const bool asEntry = i % 7 == 3 || (i > 500 && i < 540);
        const QString item = QStringLiteral("Crème %1").arg(i);
        const QString note = i % 5 == 0 ? QStringLiteral("the new price is 0") : QString();
        // A ChangeRow has no kind and must come back as Change, so other kinds are given just to
        // rows that go in as a ChangeEntry.
        const EntryKind kind = asEntry ? static_cast<EntryKind>(i % 4) : EntryKind::Change;
        expected.push_back(entry(kind, i, item, QString::number(i % 9),
                                 QStringLiteral("S%1").arg(i), QStringLiteral("MSRP"),
                                 QString::number(i), QStringLiteral("%1.50").arg(i), note,
                                 !note.isEmpty(), note.isEmpty() ? QString() : "zero-price"));
        if (asEntry) {
            ASSERT_TRUE(list.add(expected.back()));
            continue;
        }
        // The reference stays good for the rest of this pass, since the vector grows again only in
        // the next one.
        const ChangeEntry& e = expected.back();
        // This destroys the strings the previous ChangeRow pointed into. The list must therefore
        // be done with a row's views by the time add() returns, even when it holds the row back to
        // insert it with others.
        texts.clear();
        for (const QString* t :
             {&e.item, &e.store, &e.style, &e.field, &e.oldValue, &e.newValue, &e.note, &e.flag}) {
            texts.push_back(t->toStdString());
        }
        // The views are made after all eight strings are in place: a growing vector may move its
        // strings and leave earlier views dangling. The warning stands between note and flag, so
        // texts[7] comes after it.
        ASSERT_TRUE(list.add(ChangeRow{e.line, texts[0], texts[1], texts[2], texts[3], texts[4],
                                       texts[5], texts[6], e.warning, texts[7]}));
    }
    QString why;
    ASSERT_TRUE(list.finish(&why)) << why.toStdString();
    ASSERT_EQ(list.rowCount(), 1000);
    // A note, a warning and a flag go together at i = 0, 5 up to 995, which makes 200 rows, some
    // added as entries and some as change rows. Both ways must be counted.
    EXPECT_EQ(list.warningCount(), 200);
    for (std::int64_t i = 0; i < list.rowCount(); ++i) {
        ChangeEntry got;
        ASSERT_TRUE(list.row(i, got)) << i;
        SCOPED_TRACE(i);
        expectSame(got, expected[static_cast<std::size_t>(i)]);
    }
}

TEST(ChangeListClosed, RefusesRowsUntilOpened) {
    ChangeList list;
    // Without open() there is nowhere to keep a row: add() refuses it, finish() fails and gives a
    // reason, and the count stays 0 instead of being an error.
    EXPECT_FALSE(list.add(ChangeEntry{}));
    QString why;
    EXPECT_FALSE(list.finish(&why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(list.rowCount(), 0);
}

// Five rows named r1..r5 by their Old Value, made to tell numbers from text, ties from
// their order and the unmatched style's own note from an empty one.
class ChangeListViewTest : public ChangeListTest {
protected:
    void SetUp() override {
        // The base must run first, because it opens the list that addAll() writes to.
        ChangeListTest::SetUp();
        addAll({
            entry(EntryKind::Change, 10, "b", "10", "x", "Cost", "r1", "5", "the new price is 0",
                  true),
            entry(EntryKind::Change, 9, "A", "9", "X", "cost", "r2", "Crème"),
            entry(EntryKind::Change, 100, "a", "2", "y", "MSRP", "r3", "12.5%"),
            entry(EntryKind::Unmatched, 0, "C", "10", "w", "", "r4", ""),
            entry(EntryKind::LeftAlone, 9, "B", "", "O'Neil_1", "MSRP", "r5", "7"),
        });
    }
};

// expected holds the Old Values from the top row down, as shown() returns them.
struct SortCase {
    int column;
    Qt::SortOrder order;
    std::vector<std::string> expected;
};

TEST_F(ChangeListViewTest, SortsNumbersAsNumbersTextIgnoringCaseTiesAsAdded) {
    const auto asc = Qt::AscendingOrder;
    const auto desc = Qt::DescendingOrder;
    // Line ascending reads 0, 9, 9, 10, 100, so r4, r2, r5, r1, r3. Descending isn't that list
    // reversed: r2 still comes before r5, because ties keep the order of adding in both
    // directions. An empty store sorts before 2. By note, the three empty ones come first, then
    // r4's "no inventory record has this style", then r1's "the new price is 0". Column -1 means
    // no sorting.
    const std::vector<SortCase> cases = {
        {kColumnLine, asc, {"r4", "r2", "r5", "r1", "r3"}},
        {kColumnLine, desc, {"r3", "r1", "r2", "r5", "r4"}},
        {kColumnStore, asc, {"r5", "r3", "r2", "r1", "r4"}},
        {kColumnStore, desc, {"r1", "r4", "r2", "r3", "r5"}},
        {kColumnItem, asc, {"r2", "r3", "r1", "r5", "r4"}},
        {kColumnItem, desc, {"r4", "r1", "r5", "r2", "r3"}},
        {kColumnField, asc, {"r4", "r1", "r2", "r3", "r5"}},
        // The unmatched style's note is sorted as shown, not as the empty text kept.
        {kColumnNote, asc, {"r2", "r3", "r5", "r4", "r1"}},
        {-1, asc, {"r1", "r2", "r3", "r4", "r5"}},
    };
    for (const SortCase& c : cases) {
        QString why;
        // The same list is used for all cases, so each call must fully replace the view set by the
        // one before.
        ASSERT_TRUE(list.setView(c.column, c.order, QString(), &why)) << why.toStdString();
        EXPECT_EQ(shown(), c.expected) << "column " << c.column << " order " << c.order;
        // The column is read back as given, including -1 for the order of adding.
        EXPECT_EQ(list.sortColumn(), c.column);
    }
}

struct FilterCase {
    const char* filter;
    std::vector<std::string> expected;
};

TEST_F(ChangeListViewTest, FiltersBySubstringOfAnyShownColumnIgnoringCase) {
    // The rows are chosen so that a wrong reading shows at once: % or _ taken as a wildcard would
    // match all five rows, not one, and an unescaped quote would break the statement. The last
    // case expects an empty list with setView() still succeeding, so no match isn't an error.
    const std::vector<FilterCase> cases = {
        {"", {"r1", "r2", "r3", "r4", "r5"}},
        {"COST", {"r1", "r2"}},  // Field, either case
        {"100", {"r3"}},         // Line as shown
        {"inventory", {"r4"}},   // the unmatched style's note as shown
        {"PRICE IS", {"r1"}},    // Note
        {"o'neil", {"r5"}},      // a quote is text, not SQL
        {"%", {"r3"}},           // not LIKE's wildcard
        {"_", {"r5"}},           // nor its one-character wildcard
        {"CRÈME", {"r2"}},       // letter case beyond ASCII
        {"r3", {"r3"}},          // Old Value
        {"nothing like it", {}},
    };
    for (const FilterCase& c : cases) {
        QString why;
        // The cases are UTF-8 bytes, and "CRÈME" has to be decoded as such for È to be compared
        // with è.
        const QString filter = QString::fromUtf8(c.filter);
        ASSERT_TRUE(list.setView(-1, Qt::AscendingOrder, filter, &why)) << why.toStdString();
        EXPECT_EQ(shown(), c.expected) << "filter \"" << c.filter << "\"";
        // rowCount() counts the rows that pass the filter, not those kept, so it is also the limit
        // for indexes given to row().
        EXPECT_EQ(list.rowCount(), static_cast<std::int64_t>(c.expected.size()));
        EXPECT_EQ(list.filter(), filter);
    }
}

TEST_F(ChangeListViewTest, SortsTheFilteredRowsAndKeepsTheViewWhenRefused) {
    QString why;
    // "cost" matches r1 and r2 by their Field. Their lines are 10 and 9, so the sort turns them
    // round.
    ASSERT_TRUE(list.setView(kColumnLine, Qt::AscendingOrder, "cost", &why));
    EXPECT_EQ(shown(), (std::vector<std::string>{"r2", "r1"}));

    // Columns run from 0 to kColumnCount - 1, so this is the first one out of range. The empty
    // filter passed with it would be valid by itself, but the call is refused as a whole: column,
    // filter and rows all stay as they were.
    EXPECT_FALSE(list.setView(kColumnCount, Qt::AscendingOrder, "", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(list.sortColumn(), kColumnLine);
    EXPECT_EQ(list.filter(), "cost");
    EXPECT_EQ(shown(), (std::vector<std::string>{"r2", "r1"}));
}

TEST_F(ChangeListViewTest, WritesTheShownRowsInTheShownOrder) {
    const test::TempFolder folder;
    const std::string path = folder.file("shown.csv");
    QString why;
    // MSRP keeps r3 with item "a" and r5 with item "B". Descending and ignoring case, B comes
    // before a.
    ASSERT_TRUE(list.setView(kColumnItem, Qt::DescendingOrder, "MSRP", &why));
    ASSERT_TRUE(list.writeCsv(QString::fromStdString(path), &why)) << why.toStdString();
    QByteArray expected = csvHeader().toUtf8() + "\r\n";
    for (std::int64_t i = 0; i < list.rowCount(); ++i) {
        ChangeEntry e;
        ASSERT_TRUE(list.row(i, e));
        expected += csvLine(e);
    }
    // The expected file is built from row(), so by itself it would agree with a wrong order too.
    // This check pins the order to fixed names.
    EXPECT_EQ(shown(), (std::vector<std::string>{"r5", "r3"}));
    EXPECT_EQ(readAll(path), expected);
}

TEST_F(ChangeListTest, WritesAListLargerThanItsWriteBuffer) {
    std::vector<ChangeEntry> rows;
    for (int i = 1; i <= 5000; ++i) {
        rows.push_back(entry(EntryKind::Change, i, QStringLiteral("item-%1").arg(i), "1", "STYLE",
                             "Replacement Cost", "1.00", "2.00"));
    }
    addAll(rows);
    const test::TempFolder folder;
    const std::string path = folder.file("big.csv");
    QString why;
    ASSERT_TRUE(list.writeCsv(QString::fromStdString(path), &why)) << why.toStdString();
    QByteArray expected = csvHeader().toUtf8() + "\r\n";
    // The expected text comes from the rows as added, not as read back, so a row lost or changed
    // anywhere between add() and the file shows up.
    for (const ChangeEntry& e : rows) expected += csvLine(e);
    // Guards the test itself: if the rows were made shorter, the file might no longer outgrow the
    // buffer. A row with a four-digit line takes 53 bytes, and the 4001 rows from 1000 to 5000
    // alone give 212,053 bytes, above the limit of 196,608.
    ASSERT_GT(expected.size(), 64 * 1024 * 3);
    EXPECT_EQ(readAll(path), expected);
}

TEST(CsvWriterTest, QuotesWhatNeedsQuotesWithCrLfAndNoByteOrderMark) {
    const test::TempFolder folder;
    const std::string path = folder.file("quoted.csv");
    CsvWriter csv;
    QString why;
    ASSERT_TRUE(csv.open(QString::fromStdString(path), &why)) << why.toStdString();
    ASSERT_TRUE(csv.write(entry(EntryKind::Change, 0, "a,b", "say \"hi\"", "cr\rhere", "lf\nhere",
                                "Crème brûlée", "plain", "")));
    // No note is given here, yet the file must have the sentence for an unmatched style, as the
    // list shows it.
    ASSERT_TRUE(csv.write(entry(EntryKind::Unmatched, 7, "", "", "S1", "", "", "")));
    ASSERT_TRUE(csv.close(&why)) << why.toStdString();
    // Comparing the whole file also proves there are no bytes before the header. A quote inside a
    // cell is doubled and the cell wrapped, so say "hi" becomes "say ""hi""".
    EXPECT_EQ(readAll(path),
              "Line,Item Number,Store Number,Style,Field,Old Value,New Value,Note,Flag\r\n"
              ",\"a,b\",\"say \"\"hi\"\"\",\"cr\rhere\",\"lf\nhere\",Crème brûlée,plain,,\r\n"
              "7,,,S1,,,,no inventory record has this style,\r\n");
}

// A cell a spreadsheet would run as a formula goes out behind an apostrophe, quoted
// where RFC 4180 wants it; a number, negative or signed, stays a number.
TEST(CsvWriterTest, FormulaLikeCellsAreMarkedAsTextAndNumbersStayNumbers) {
    // Each pair is the text given and the cell expected. The mark goes on before quoting, so the
    // apostrophe ends up inside the quotes. A leading sign is left alone when digits, with or
    // without a decimal point, make up the rest; a bare "-" and "-1e3" don't count as such numbers
    // and are marked. A text that already starts with an apostrophe gets a second one, so the two
    // stay distinct. Just the first character matters: "a=1" and " =1" go out unchanged.
    const std::pair<const char*, const char*> cells[] = {
        {"=1+2", "'=1+2"},
        {"-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"},
        {"+1-1", "'+1-1"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\tx", "'\tx"},
        {"\r=1", "\"'\r=1\""},
        {"=A1,B1", "\"'=A1,B1\""},
        {"=\"x\"", "\"'=\"\"x\"\"\""},
        {"'kept", "''kept"},
        {"-2.50", "-2.50"},
        {"+3", "+3"},
        {"-.50", "-.50"},
        {"-", "'-"},
        {"-1e3", "'-1e3"},
        {"a=1", "a=1"},
        {" =1", " =1"},
    };
    for (const auto& [text, written] : cells) {
        SCOPED_TRACE(text);
        const test::TempFolder folder;
        const std::string path = folder.file("cells.csv");
        CsvWriter csv;
        QString why;
        ASSERT_TRUE(csv.open(QString::fromStdString(path), &why)) << why.toStdString();
        // The text goes in as the style, the fourth of nine columns, hence three commas before it
        // and five after it in the expected row.
        ASSERT_TRUE(
            csv.write(entry(EntryKind::Change, 0, "", "", QString::fromUtf8(text), "", "", "")));
        ASSERT_TRUE(csv.close(&why)) << why.toStdString();
        EXPECT_EQ(readAll(path), csvHeader().toUtf8() + "\r\n,,," + written + ",,,,,\r\n");
    }
}

// A run's report and its lists take change rows as UTF-8 views: each must come out as
// the same row given as a ChangeEntry, in the file and in the list.
TEST(ChangeRowTest, IsWrittenAndKeptAsTheSameChangeEntry) {
    // Owns the strings that the ChangeRows view. The cases outlive the loop, so the views stay
    // valid through each write and add.
    struct Texts {
        std::int64_t line;
        std::string item, store, style, field, oldValue, newValue, note;
        bool warning;
        std::string flag;
    };
    // The cases cover a row with nothing in it, the largest 64-bit line, texts that are nothing
    // but quotes or a comma, accented text, two flags in one text, and cells that look like
    // formulas beside signed numbers.
    const std::vector<Texts> cases = {
        {1, "A1", "1", "00123", "Replacement Cost", "1.00", "5.00", "", false, ""},
        {0, "", "", "", "", "", "", "", false, ""},
        {9223372036854775807, "a,b", "say \"hi\"", "cr\rhere", "lf\nhere", "\"", "\"\"", ",", true,
         "a\"b"},
        {42, "Crème brûlée", "-3", "ÄÖÜ", "MSRP", "0", "12.5",
         "the new price is below the new cost (13.00)", true, "below-cost big-change"},
        // Formula-like texts and the numbers that stay numbers, both ways alike.
        {7, "=1+2", "+3", "-2+3+cmd|' /C calc'!A0", "@SUM(A1)", "-2.50", "\t9", "'quoted", false,
         "\rx"},
    };
    const test::TempFolder folder;
    CsvWriter asRows, asEntries;
    QString why;
    ASSERT_TRUE(asRows.open(QString::fromStdString(folder.file("rows.csv")), &why));
    ASSERT_TRUE(asEntries.open(QString::fromStdString(folder.file("entries.csv")), &why));
    ChangeList list;
    ASSERT_TRUE(list.open(&why)) << why.toStdString();
    std::vector<ChangeEntry> entries;
    for (const Texts& t : cases) {
        const ChangeRow row{t.line,     t.item,     t.store, t.style,   t.field,
                            t.oldValue, t.newValue, t.note,  t.warning, t.flag};
        const auto q = [](const std::string& text) { return QString::fromStdString(text); };
        entries.push_back(entry(EntryKind::Change, t.line, q(t.item), q(t.store), q(t.style),
                                q(t.field), q(t.oldValue), q(t.newValue), q(t.note), t.warning,
                                q(t.flag)));
        EXPECT_TRUE(asRows.write(row));
        EXPECT_TRUE(asEntries.write(entries.back()));
        EXPECT_TRUE(list.add(row));
    }
    ASSERT_TRUE(asRows.close(&why)) << why.toStdString();
    ASSERT_TRUE(asEntries.close(&why)) << why.toStdString();
    // The files are compared with each other, not with fixed text: what a cell should look like is
    // checked in the CsvWriter tests, and here it is enough that both ways agree.
    EXPECT_EQ(readAll(folder.file("rows.csv")), readAll(folder.file("entries.csv")));

    ASSERT_TRUE(list.finish(&why)) << why.toStdString();
    ASSERT_EQ(list.rowCount(), static_cast<std::int64_t>(entries.size()));
    // The third and fourth cases carry a warning.
    EXPECT_EQ(list.warningCount(), 2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ChangeEntry kept;
        ASSERT_TRUE(list.row(static_cast<std::int64_t>(i), kept));
        SCOPED_TRACE(i);
        // The list must give back the texts as they were, such as "=1+2" without an apostrophe:
        // the mark belongs to the CSV file alone.
        expectSame(kept, entries[i]);
    }

    // An empty text is kept as '', as a ChangeEntry's is, not as NULL (which would sort
    // first): the entry added first stays first.
    ChangeList mixed;
    ASSERT_TRUE(mixed.open(&why));
    ASSERT_TRUE(mixed.add(entry(EntryKind::Change, 1, "E", "1", "S", "MSRP", "1", "2")));
    // Note and flag are given as {}, a view of nothing, where the cases above passed views of
    // empty strings.
    ASSERT_TRUE(mixed.add(ChangeRow{2, "R", "1", "S", "MSRP", "1", "2", {}, false, {}}));
    ASSERT_TRUE(mixed.finish(&why));
    ASSERT_TRUE(mixed.setView(kColumnNote, Qt::AscendingOrder, QString(), &why));
    ChangeEntry first;
    ASSERT_TRUE(mixed.row(0, first));
    EXPECT_EQ(first.line, 1);
}

// path is a function because the place must be set up inside a temporary folder that exists only
// once the case runs.
struct UnwritableCase {
    const char* name;
    std::string (*path)(const test::TempFolder& folder);
};

TEST(CsvWriterTest, AnUnwritablePlaceLeavesNothingAndSaysWhy) {
    const std::vector<UnwritableCase> cases = {
        {"a folder that does not exist",
         [](const test::TempFolder& f) { return f.file("missing/report.csv"); }},
        {"a file where the folder should be",
         [](const test::TempFolder& f) {
             // Opening for writing creates the file, and the destructor closes it on return.
             // "plain" is then a file, so no path can lead through it.
             QFile file(QString::fromStdString(f.file("plain")));
             EXPECT_TRUE(file.open(QIODevice::WriteOnly));
             return f.file("plain/report.csv");
         }},
    };
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder folder;
        const QString path = QString::fromStdString(c.path(folder));
        CsvWriter csv;
        QString why;
        // The chain stops at the first step that fails, so the test doesn't prescribe whether the
        // writer notices on opening or later, as long as it fails and why is filled.
        const bool written = csv.open(path, &why) && csv.write(ChangeEntry{}) && csv.close(&why);
        EXPECT_FALSE(written);
        EXPECT_FALSE(why.isEmpty());
        EXPECT_FALSE(QFile::exists(path));
    }
}

TEST(CsvWriterTest, AFolderNoOneMayWriteKeepsTheFileThatWasThere) {
    const test::TempFolder folder;
    const std::string locked = folder.file("locked");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(locked)));
    const std::string path = locked + "/report.csv";
    // An earlier report, which a report may replace.
    const std::string earlier = csvHeader().toStdString() + "\r\n1,OLD,1,00001,MSRP,1,2,\r\n";
    {
        // The inner block closes the file, and so flushes it, before the folder is locked.
        QFile before(QString::fromStdString(path));
        ASSERT_TRUE(before.open(QIODevice::WriteOnly));
        before.write(earlier.c_str());
    }
    // Immutable stops root too, as a read-only share would.
    if (const auto error = test::setImmutable(locked, true)) {
        // A set result is the error text. Some systems or users can't set the attribute, and then
        // there is nothing to test, so the test is skipped rather than failed.
        GTEST_SKIP() << "cannot make the folder immutable: " << *error;
    }
    ChangeList list;
    QString why;
    ASSERT_TRUE(list.open(&why));
    ASSERT_TRUE(list.add(ChangeEntry{}));
    ASSERT_TRUE(list.finish(&why));
    const bool written = list.writeCsv(QString::fromStdString(path), &why);
    // The lock is lifted before the outcome is checked, since files in an immutable folder can't
    // be removed. The result is empty on success; *cleared is evaluated only when the check fails,
    // which is when it holds an error.
    const auto cleared = test::setImmutable(locked, false);
    EXPECT_FALSE(cleared) << *cleared;
    EXPECT_FALSE(written);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(readAll(path).toStdString(), earlier);
    // Hidden files are listed too, so a temporary file left beside the report would be found.
    EXPECT_EQ(QDir(QString::fromStdString(locked)).entryList(QDir::Files | QDir::Hidden),
              QStringList{"report.csv"});
}

// flagged comes last and has a default, so cases without flags can leave it out.
struct CountsCase {
    std::int64_t toChange, unchanged, leftAlone, matched, unmatched, unread;
    std::vector<std::int64_t> lines;
    const char* text;
    FlagCounts flagged = {};
};

TEST(CountsTextTest, SaysTheCountsInOneSentence) {
    // 25 lines from 10 to 250, more than the sentence lists: the first 20 are named and the rest
    // become "and 5 more".
    std::vector<std::int64_t> every10th;
    for (int i = 1; i <= 25; ++i) every10th.push_back(i * 10);
    // Records to change are stated even at 0, while other counts of 0 are left out. Numbers get
    // thousands separators, and 1 takes the singular. "More" is counted from the number unread,
    // not from the lines kept: 1500 unread with one line known gives 1500 - 1 = 1,499 more. With
    // no line known the brackets go altogether. Among the flags, "records" is said once, with the
    // first one named, and the 12.5 is the limit quoted in the text; the 50 doesn't appear because
    // no record has that flag.
    const std::vector<CountsCase> cases = {
        {0, 0, 0, 0, 0, 0, {}, "0 records to change."},
        {1, 0, 0, 0, 0, 0, {}, "1 record to change."},
        {1234567, 1000, 0, 0, 0, 0, {}, "1,234,567 records to change, 1,000 unchanged."},
        {2570,
         21,
         0,
         640,
         12,
         2,
         {17, 204},
         "2,570 records to change, 21 unchanged; 640 styles matched, 12 styles on the list "
         "have no inventory record; 2 lines could not be read (lines 17, 204)."},
        {0,
         0,
         0,
         1,
         1,
         1,
         {5},
         "0 records to change; 1 style matched, 1 style on the list has no inventory record; "
         "1 line could not be read (line 5)."},
        {3, 0, 2, 0, 0, 0, {}, "3 records to change, 2 left alone."},
        {0, 0, 0, 0, 0, 25, every10th,
         "0 records to change; 25 lines could not be read (lines 10, 20, 30, 40, 50, 60, 70, "
         "80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200 and 5 more)."},
        // More lines than were kept: the count says how many, the numbers what is known.
        {0,
         0,
         0,
         0,
         0,
         1500,
         {3},
         "0 records to change; 1,500 lines could not be read (line 3 and 1,499 more)."},
        {0, 0, 0, 0, 0, 2, {}, "0 records to change; 2 lines could not be read."},
        // Flagged records, each under every flag it has; flags none has are left out.
        {10,
         0,
         0,
         2,
         0,
         0,
         {},
         "10 records to change; 2 styles matched; flagged: 3 records with a price of 0, 2 "
         "with a change of more than 12.5%.",
         {4, 3, 0, 2, 12.5}},
        {1,
         0,
         0,
         1,
         0,
         0,
         {},
         "1 record to change; 1 style matched; flagged: 1 record with a "
         "price below the new cost.",
         {1, 0, 1, 0, 50}},
    };
    for (const CountsCase& c : cases) {
        // New for each case, so no count is carried over from the one before.
        ChangeCounts counts;
        counts.recordsToChange = c.toChange;
        counts.recordsUnchanged = c.unchanged;
        counts.recordsLeftAlone = c.leftAlone;
        counts.stylesMatched = c.matched;
        counts.stylesUnmatched = c.unmatched;
        counts.linesUnread = c.unread;
        counts.unreadLines = c.lines;
        counts.flagged = c.flagged;
        EXPECT_EQ(countsText(counts).toStdString(), c.text);
    }
}

}  // namespace
}  // namespace kx
