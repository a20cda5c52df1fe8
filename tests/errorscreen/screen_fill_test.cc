/*
 * Drives the error screen by writing its operation, status and file boxes, then compares what it
 * fills in with literal text. Writing the file is what makes the screen fill, so the parameterised
 * cases write it last. Two more tests pin down when the fill runs and when the screen yields to
 * the event pump, and the last one reads the status tables directly, without a screen. The screen
 * tests put a ScreenEnvironment in place before they create the BtrieveError.
 */
#include <gtest/gtest.h>

#include <QLineEdit>

#include "errorscreen/btrieve_error.h"
#include "errorscreen/status_tables.h"
#include "platform/event_pump.h"
#include "screen_testing.h"

namespace kx {
namespace {

// op, status and file are typed into the screen; shownStatus, cure and disposition are expected
// back. name becomes the suffix of the test's name, so it must be unique and hold no blanks or
// punctuation.
struct FillCase {
    const char* name;
    QString op;
    QString status;
    QString file;
    QString shownStatus;
    QString cure;
    QString disposition;
};

class ScreenFill : public ::testing::TestWithParam<FillCase> {
protected:
    testing::ScreenEnvironment env;
};

TEST_P(ScreenFill, ShowsStatusCureDispositionOperationAndFile) {
    const FillCase& c = GetParam();
    BtrieveError screen;
    screen.txtOp->setText(c.op);
    screen.txtStatus->setText(c.status);
    // This write must come last: the fill reads the operation and status as they stand at that
    // moment.
    screen.txtFile->setText(c.file);
    EXPECT_EQ(screen.Status->text(), c.shownStatus);
    EXPECT_EQ(screen.txtCure->text(), c.cure);
    EXPECT_EQ(screen.Disposition->text(), c.disposition);
    EXPECT_EQ(screen.txtOperation->text(), c.op);
    EXPECT_EQ(screen.InFile->text(), c.file);
}

const QString kInventory = QStringLiteral("C:\\Kestrix\\Data\\inventory.btr");
const QString kNotes = QStringLiteral("\\\\server\\share\\pos\\data\\POSNOTES.BTR");

// The table entry is found by the status read as a number, the disposition by its exact text. "84"
// and "84abc" both lead to entry 84 and the same cure, but the second is fatal. An empty status
// counts as non-fatal. 164 and 3012 show texts of their own without " = "; 163.6 would round to
// 164 yet shows an empty entry, so rounding does not lead into the 164 case. Trailing blanks are
// part of the expected text.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ScreenFill,
    ::testing::Values(
        FillCase{"RecordInUse", "0", "84", kInventory, "84 = Record In use.          ",
                 "Press Retry.", " Non-Fatal Error"},
        FillCase{"NoOpen", "5", "3", kInventory, "3 = No Open.                ",
                 "Contact Korvel Software.", " Fatal Error"},
        FillCase{"OneFoundInside17", "0", "1", kNotes, "1 = Invalid Operation.      ",
                 "Contact Korvel Software.", " Non-Fatal Error"},
        FillCase{"Conflict", "3", "80", kInventory, "80 = Conflict.               ",
                 "Re-read record & continue ", " Fatal Error"},
        FillCase{"SessionNoLongerValid", "0", "95", kInventory,
                 "95 = The Session is no longer valid", "Restart Your Computer.", " Fatal Error"},
        FillCase{"OwnedByAnotherMicrokernel", "0", "116", kInventory,
                 "116 = The file is owned by another Microkernel. Make sure Firewall is not "
                 "blocking Traffic!",
                 "Use Gateway Locator Utility to reassign", " Fatal Error"},
        FillCase{"Status164", "0", "164", kInventory, "164", "Contact Korvel Software",
                 " Fatal Error"},
        FillCase{"Status3012", "0", "3012", kInventory,
                 "(3012) Local engine is not accessible to the MicroKernel router",
                 "Disable Firewalls or Reinstall Pervasive", " Fatal Error"},
        FillCase{"NoTableEntry", "0", "60", kInventory, "60 = ", "", " Fatal Error"},
        FillCase{"EmptyStatusText", "0", "", kInventory, " = ", "", " Non-Fatal Error"},
        FillCase{"LettersAfterDigits", "0", "84abc", kInventory, "84abc = Record In use.          ",
                 "Press Retry.", " Fatal Error"},
        // Beyond the tables: the text and " = " alone, as for an empty entry.
        FillCase{"AboveTables", "0", "200", kInventory, "200 = ", "", " Fatal Error"},
        FillCase{"Negative", "0", "-1", kInventory, "-1 = ", "", " Fatal Error"},
        // Halves go to the even neighbour: 2.5 is 2, 3.5 is 4.
        FillCase{"HalfToEvenDown", "0", "2.5", kInventory, "2.5 = I/O Error.              ",
                 "Rebuild Data File.", " Fatal Error"},
        FillCase{"HalfToEvenUp", "0", "3.5", kInventory, "3.5 = Key Not Found.          ",
                 "Contact Korvel Software.", " Fatal Error"},
        // Blanks are skipped for the number but not for the list search.
        FillCase{"BlanksInside", "0", " 8 4", kInventory, " 8 4 = Record In use.          ",
                 "Press Retry.", " Fatal Error"},
        FillCase{"FoundWithItsBlank", "0", " 84", kInventory, " 84 = Record In use.          ",
                 "Press Retry.", " Non-Fatal Error"},
        FillCase{"JustBelow164", "0", "163.6", kInventory, "163.6 = ", "", " Fatal Error"}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

TEST(ScreenFillTrigger, RunsOnEveryChangeOfTheFileAndOnlyThen) {
    testing::ScreenEnvironment env;
    BtrieveError screen;
    screen.txtOp->setText(QStringLiteral("0"));
    screen.txtStatus->setText(QStringLiteral("84"));
    EXPECT_EQ(screen.Status->text(), QString());  // not filled before the file is written
    screen.txtFile->setText(kInventory);
    EXPECT_EQ(screen.txtCure->text(), QStringLiteral("Press Retry."));

    // Status and operation now disagree with what is shown, and the old cure has to stay until the
    // file changes.
    screen.txtStatus->setText(QStringLiteral("3"));
    screen.txtOp->setText(QStringLiteral("7"));
    EXPECT_EQ(screen.txtCure->text(), QStringLiteral("Press Retry."));
    // The path differs from the one already there because a QLineEdit signals no change when it is
    // given the text it holds.
    screen.txtFile->setText(kNotes);
    EXPECT_EQ(screen.Status->text(), QStringLiteral("3 = No Open.                "));
    EXPECT_EQ(screen.txtOperation->text(), QStringLiteral("7"));
    EXPECT_EQ(screen.InFile->text(), kNotes);
}

TEST(ScreenFillTrigger, WritingTheStatusYieldsOnceAndTheOperationNever) {
    testing::ScreenEnvironment env;
    SteppedEventPump pump;
    ScopedService usePump(eventPumpService(), pump);
    {
        // The inner block destroys the screen while the stepped pump is still installed.
        BtrieveError screen;
        screen.txtOp->setText(QStringLiteral("0"));
        EXPECT_EQ(pump.count, 0);
        screen.txtStatus->setText(QStringLiteral("84"));
        EXPECT_EQ(pump.count, 1);
        screen.txtFile->setText(kInventory);
        // Still 1: filling the screen does not yield again.
        EXPECT_EQ(pump.count, 1);
    }
}

TEST(StatusTables, HoldEveryListedEntryAndNothingElse) {
    int empty = 0;
    int contactKorvel = 0;
    for (int code = 0; code < kStatusTableSize; ++code) {
        // Text and cure must be both present or both missing, so a code with one but not the other
        // fails here.
        EXPECT_EQ(StatusText(code).empty(), StatusCure(code).empty()) << code;
        empty += StatusText(code).empty() ? 1 : 0;
        // The full stop matters: the cure shown for status 164 lacks it and is not the string
        // counted here.
        contactKorvel += StatusCure(code) == "Contact Korvel Software." ? 1 : 0;
    }
    EXPECT_EQ(empty, 95);
    EXPECT_EQ(contactKorvel, 40);
    // -1 and 3012 lie outside the tables and must give empty text instead of reading past an end.
    // 164 and 3012 are empty here although the screen shows something for them, so those texts do
    // not come from StatusText.
    for (int code : {0, 55, 79, 93, 94, 96, 115, 117, 163, 164, -1, 3012}) {
        EXPECT_TRUE(StatusText(code).empty()) << code;
    }
    EXPECT_EQ(StatusText(20), "Record manager Inactive.");
    EXPECT_EQ(StatusText(38), "Transaction Control file");
    EXPECT_EQ(StatusCure(40), "Contact your Dealer. ");
    EXPECT_EQ(StatusCure(14), "Directory may be full. File May have to be rebuilt");
    EXPECT_EQ(StatusText(82), "Lost Postion.           ");
    EXPECT_EQ(StatusCure(88), "Turn MultiEngine/SingleEngine Sharing On");
}

}  // namespace
}  // namespace kx
