/*
 * Checks the look and the window behaviour of BtrieveError: size, control layout, fonts, colours,
 * visibility, properties, loading, centring and mouse clicks. Each test first builds a
 * ScreenEnvironment and then the screen, so the screen is destroyed while the replaced clock and
 * log still exist. Layout is held as a table in twips and converted with the screen's own
 * resolution, so the expectations hold at any dpi.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "errorscreen/btrieve_error.h"
#include "platform/windows.h"
#include "screen_testing.h"

namespace kx {
namespace {

// There are 1440 twips to the inch. At 96 dpi a pixel is 15 twips, so the window's 6135 by 5175
// becomes 409 by 345. Dividing by 1440.0 keeps the fraction for qRound: at 120 dpi, 255 twips is
// 21.25 and gives 21.
int px(int twips, int dpi) { return qRound(twips * dpi / 1440.0); }

// One expected control. The name is the Qt object name used to find it, and the geometry is in
// twips relative to the screen.
struct Control {
    const char* name;
    const char* text;  // nullptr: no text to check (display fields)
    const char* accessibleName;
    int left, top, width, height;
};

// Accessible names leave out the padding, colons and "&" mnemonics of the visible text. A display
// field shares its accessible name with the label beside it.
const Control kControls[] = {
    {"Label1", "  The Record Manager Has Reported The Following Error",
     "The Record Manager Has Reported The Following Error", 195, 255, 5655, 390},
    {"lblStatus", "Status: ", "Status", 225, 855, 690, 315},
    {"Status", nullptr, "Status", 2550, 795, 3270, 285},
    {"lblAdditionalDescription", "", "Additional Description", 2550, 1200, 3255, 1110},
    {"lblInFile", "In File: ", "In File", 240, 2505, 735, 315},
    {"InFile", nullptr, "In File", 2550, 2505, 3270, 270},
    {"lblOperation", "Performing Operation : ", "Performing Operation", 270, 3030, 2295, 315},
    {"txtOperation", nullptr, "Performing Operation", 2550, 3015, 3270, 270},
    {"lblCure", "Cure: ", "Cure", 240, 3525, 585, 315},
    {"txtCure", nullptr, "Cure", 2550, 3510, 3270, 270},
    {"lblDisposition", "Disposition: ", "Disposition", 255, 4050, 1170, 315},
    {"Disposition", nullptr, "Disposition", 2550, 4020, 3270, 270},
    {"btnCancel", "&Cancel", "Cancel", 150, 4500, 1155, 570},
    {"btnRetry", "&Retry", "Retry", 3465, 4500, 1155, 570},
    {"btnContinue", "&Ignore", "Ignore", 4740, 4500, 1155, 570},
    {"txtStatus", "Text1", "Status code", 1860, 4530, 255, 300},
    {"txtOp", "Text1", "Operation code", 2175, 4545, 255, 300},
    {"txtFile", "Text1", "File path", 2475, 4545, 255, 300},
};

// QWidget has no text accessor of its own, so each kind is tried in turn. Any other widget gives
// an empty string, which fails a row that expects visible text.
QString textOf(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
    return {};
}

TEST(ScreenWindow, HasItsCaptionBorderAndSize) {
    testing::ScreenEnvironment env;
    BtrieveError screen;
    EXPECT_EQ(screen.objectName(), QStringLiteral("BtrieveError"));
    EXPECT_EQ(screen.windowTitle(), QStringLiteral("BTRIEVE ERROR STATUS SCREEN"));
    const QSize size(px(6135, screen.logicalDpiX()), px(5175, screen.logicalDpiY()));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(screen.minimumSize(), size);
    EXPECT_EQ(screen.maximumSize(), size);
    EXPECT_FALSE(screen.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(screen.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(screen.windowFlags() & Qt::WindowCloseButtonHint);
}

TEST(ScreenWindow, PlacesEveryControlWithItsTextAndName) {
    testing::ScreenEnvironment env;
    BtrieveError screen;
    const int dx = screen.logicalDpiX();
    const int dy = screen.logicalDpiY();
    for (const Control& c : kControls) {
        auto* w = screen.findChild<QWidget*>(QLatin1String(c.name));
        // ASSERT leaves the test here, because the lines below dereference the pointer.
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w->geometry(),
                  QRect(px(c.left, dx), px(c.top, dy), px(c.width, dx), px(c.height, dy)))
            << c.name;
        // Catches a table or window size that would clip a control. In twips the rightmost edge is
        // 4740 + 1155 = 5895 of 6135, and the lowest is 4500 + 570 = 5070 of 5175.
        EXPECT_TRUE(screen.rect().contains(w->geometry())) << c.name;
        // Only nullptr skips the check; an empty string, as for lblAdditionalDescription, still
        // demands an empty text.
        if (c.text) {
            EXPECT_EQ(textOf(w), QLatin1String(c.text)) << c.name;
        }
        EXPECT_EQ(w->accessibleName(), QLatin1String(c.accessibleName)) << c.name;
    }
}

TEST(ScreenWindow, LabelsAreBlackArialBold) {
    testing::ScreenEnvironment env;
    BtrieveError screen;
    for (QLabel* l : screen.findChildren<QLabel*>()) {
        // font() returns what was requested, so this holds even where Arial is not installed.
        // QFontInfo below tells which family is really drawn.
        EXPECT_EQ(l->font().family(), QStringLiteral("Arial")) << l->objectName().toStdString();
        EXPECT_DOUBLE_EQ(l->font().pointSizeF(), 9.75);
        EXPECT_TRUE(l->font().bold());
        // Arial itself or its metric-compatible stand-in.
        const QString shown = QFontInfo(l->font()).family();
        EXPECT_TRUE(shown == QLatin1String("Arial") || shown == QLatin1String("Liberation Sans"))
            << shown.toStdString();
        // This label takes its text colour from the application palette instead, which the next
        // test checks.
        if (l != screen.lblAdditionalDescription) {
            EXPECT_EQ(l->palette().color(QPalette::WindowText), QColor(Qt::black));
        }
    }
}

TEST(ScreenWindow, AdditionalDescriptionIsAPaleBlueBorderedWrappingBox) {
    testing::ScreenEnvironment env;
    BtrieveError screen;
    QLabel* d = screen.lblAdditionalDescription;
    EXPECT_TRUE(d->text().isEmpty());
    EXPECT_TRUE(d->wordWrap());
    EXPECT_EQ(d->frameShape(), QFrame::Box);
    EXPECT_EQ(d->lineWidth(), 1);
    // Without this flag the label would not paint the palette's Window colour checked below.
    EXPECT_TRUE(d->autoFillBackground());
    EXPECT_EQ(d->palette().color(QPalette::Window), QColor(236, 241, 255));
    EXPECT_EQ(d->palette().color(QPalette::WindowText),
              QApplication::palette().color(QPalette::WindowText));
}

TEST(ScreenWindow, ShowsNeitherTheInputsNorCancelOutsideAProgram) {
    testing::ScreenEnvironment env;
    BtrieveError screen;
    screen.show();
    EXPECT_FALSE(screen.txtStatus->isVisible());
    EXPECT_FALSE(screen.txtOp->isVisible());
    EXPECT_FALSE(screen.txtFile->isVisible());
    // A child counts as visible only once its window is shown. This line proves that it is, so the
    // three results above come from the fields being hidden themselves.
    EXPECT_TRUE(screen.Status->isVisible());
    // The test program links the screen in, so it runs as part of the executable.
    EXPECT_EQ(BtrieveError::RunningAsEXE(), -1);
    EXPECT_TRUE(screen.btnCancel->isEnabled());
    screen.done(0);
}

TEST(ScreenWindow, PropertiesKeepWhatTheyAreGiven) {
    testing::ScreenEnvironment env;
    BtrieveError screen;
    screen.setKeyVal(QStringLiteral("CV-1001"));
    screen.setpPath(QStringLiteral("C:\\Kestrix\\Data\\"));
    screen.setpDDFPathLocation(QStringLiteral("C:\\KESTRIX"));
    EXPECT_EQ(screen.KeyVal(), QStringLiteral("CV-1001"));
    EXPECT_EQ(screen.pPath(), QStringLiteral("C:\\Kestrix\\Data\\"));
    EXPECT_EQ(screen.pDDFPathLocation(), QStringLiteral("C:\\KESTRIX"));
    // Reads the value by name through Qt's property system, which has to agree with the plain
    // getter.
    EXPECT_EQ(screen.property("KeyVal").toString(), QStringLiteral("CV-1001"));
}

TEST(ScreenWindow, IsALoadedWindowUntilUnloaded) {
    testing::ScreenEnvironment env;
    auto isLoaded = [](QWidget* w) {
        // Kept in a local so that begin and end belong to the same list.
        const auto all = LoadedWindows::instance().all();
        return std::find(all.begin(), all.end(), w) != all.end();
    };
    BtrieveError screen;
    // Construction alone registers the screen; it has not been shown yet.
    EXPECT_TRUE(isLoaded(&screen));
    screen.show();
    screen.close();  // the close box unloads it without an answer
    EXPECT_FALSE(isLoaded(&screen));
    EXPECT_EQ(screen.choice(), BtrieveError::Choice::None);
}

TEST(ScreenWindow, StartUpPutsTheDefaultPointerBack) {
    testing::ScreenEnvironment env;
    setHourglass();
    // Makes sure there is an hourglass to remove, or the last check would pass without proving
    // anything.
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    BtrieveError screen;
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(ScreenWindow, OpensCentredOnItsOwner) {
    testing::ScreenEnvironment env;
    QWidget owner;
    owner.setGeometry(100, 80, 900, 700);
    owner.show();
    BtrieveError screen(&owner);
    screen.show();
    // manhattanLength adds the horizontal and vertical offsets, so 2 allows one pixel each way for
    // the rounding of halved sizes.
    EXPECT_LE((screen.frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(),
              2);
    screen.done(0);
}

TEST(ScreenWindow, RightButtonReleaseTakesTheFocusAndShowsNoMenu) {
    testing::ScreenEnvironment env;
    BtrieveError screen;
    screen.show();
    // Keyboard focus exists only in the active window, so focusWidget() depends on this call.
    QApplication::setActiveWindow(&screen);
    // Starts the focus on another control, so that finding it on the screen afterwards shows that
    // the right click moved it.
    screen.btnRetry->setFocus();
    // At 96 dpi the nearest control starts 10 pixels from the left and 17 from the top, so this
    // point is bare window.
    QTest::mouseClick(&screen, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), &screen);
    QTest::mouseClick(&screen, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_TRUE(screen.isVisible());
    screen.done(0);
}

}  // namespace
}  // namespace kx
