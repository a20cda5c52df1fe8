#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace kx {
namespace {

// A private home: settings under root/config, drive folders under root/data.
class TempHome : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        qputenv("HOME", (root + "/home").toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
    }
    void TearDown() override { QDir::setCurrent(startFolder); }

    void makeFile(const QString& path, const QByteArray& content = "x") {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(content);
    }
    QByteArray fileText(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::string local(const QString& path) { return (root + path).toStdString(); }

    QTemporaryDir dir;
    QString root;
    QString startFolder = QDir::currentPath();
};

using Settings = TempHome;

TEST_F(Settings, RoundTripOfAwkwardSectionsKeysAndValues) {
    struct Case {
        QString section, key, value;
    };
    const Case cases[] = {
        {"POS", "Path", "C:\\Kestrix\\Data\\"},
        {"My Section", "Key With Blanks", "a value, with a comma"},
        {"Drives", "\\\\server\\share", "/mnt/share"},
        {"back\\slash", "k\\ey", "\"quoted\" ; not a comment"},
        {"General", "Name", "in a section called General"},
        {"", "AltPath", "\\\\srv\\pos\\"},
        {"POS", "Empty", ""},
    };
    for (const Case& c : cases) EXPECT_TRUE(settings().save("POS", c.section, c.key, c.value));
    IniSettingsStore fresh;  // another store on the same file
    for (const Case& c : cases)
        EXPECT_EQ(fresh.read("POS", c.section, c.key, "missing"), c.value)
            << c.section.toStdString() << "/" << c.key.toStdString();
    EXPECT_EQ(IniSettingsStore().fileFor("POS"), root + "/config/Kestrix/POS.ini");
}

TEST_F(Settings, EmptySectionIsTheSectionlessGroup) {
    ASSERT_TRUE(settings().save("POS", "", "AltPath", "X"));
    ASSERT_TRUE(settings().save("POS", "POS", "AltPath", "Y"));
    QByteArray ini = fileText(root + "/config/Kestrix/POS.ini");
    EXPECT_TRUE(ini.contains("[General]\nAltPath=X")) << ini.toStdString();
    EXPECT_EQ(settings().read("POS", "", "AltPath", {}), "X");
    EXPECT_EQ(settings().read("POS", "POS", "AltPath", {}), "Y");

    // Keys written by hand above the first section header are sectionless too.
    makeFile(root + "/config/Kestrix/Hand.ini", "AltPath=Z\n[POS]\nPath=P\n");
    EXPECT_EQ(settings().read("Hand", "", "AltPath", {}), "Z");
    EXPECT_EQ(settings().read("Hand", "POS", "AltPath", "none"), "none");
}

TEST_F(Settings, MissingKeysGiveTheFallbackAndNamesIgnoreCase) {
    EXPECT_EQ(settings().read("POS", "POS", "Path", "C:\\"), "C:\\");  // no file yet
    makeFile(root + "/config/Kestrix/POS.ini", "[pos]\npath=C:\\\\D\\\\\nList=a,b\n");
    EXPECT_EQ(settings().read("POS", "POS", "Path", {}), "C:\\D\\");
    EXPECT_EQ(settings().read("POS", "POS", "list", {}), "a,b");
    EXPECT_EQ(settings().read("POS", "POS", "Busname", "fallback"), "fallback");
    EXPECT_EQ(settings().read("POS", "Other", "Path", "fallback"), "fallback");
}

TEST_F(Settings, DefaultFolderIsUnderHomeWithoutXdg) {
    qunsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(settings().save("POS", "POS", "Path", "v"));
    EXPECT_TRUE(QFile::exists(root + "/home/.config/Kestrix/POS.ini"));
}

TEST_F(Settings, MalformedFileReadsDefaultsAndIsNotOverwritten) {
    const QByteArray broken = "[POS\nPath=C:\\\\x\\\\\n\xff\xfe\x00garbage=\n[[]]]=\n";
    QString file = root + "/config/Kestrix/POS.ini";
    makeFile(file, broken);
    for (int again = 0; again < 2; ++again) {  // and so it stays while the file is unchanged
        EXPECT_EQ(settings().read("POS", "POS", "Path", "default"), "default");
        EXPECT_FALSE(settings().save("POS", "POS", "Path", "new"));
    }
    EXPECT_EQ(fileText(file), broken);

    makeFile(file, "[POS]\nPath=mended\n");  // once mended, it is read again
    EXPECT_EQ(settings().read("POS", "POS", "Path", "default"), "mended");
}

TEST_F(Settings, TestOverrideReplacesTheStore) {
    struct Fixed : SettingsStore {
        QString read(const QString&, const QString&, const QString&,
                     const QString&) const override {
            return "fixed";
        }
        bool save(const QString&, const QString&, const QString&, const QString&) override {
            return false;
        }
    } fixed;
    setSettingsForTesting(&fixed);
    EXPECT_EQ(settings().read("POS", "POS", "Path", {}), "fixed");
    setSettingsForTesting(nullptr);
    EXPECT_EQ(settings().read("POS", "POS", "Path", "real"), "real");
}

using Paths = TempHome;

TEST_F(Paths, DrivesMapThroughSettingsOrTheDefaultFolder) {
    settings().save("POS", "Drives", "C", root + "/cdrive");
    makeFile(root + "/cdrive/Kestrix/Data/inventory.btr");
    struct Case {
        QString suite;
        std::string local;
    };
    const Case cases[] = {
        {"C:\\Kestrix\\Data\\inventory.btr", local("/cdrive/Kestrix/Data/inventory.btr")},
        {"c:/Kestrix/Data/inventory.btr", local("/cdrive/Kestrix/Data/inventory.btr")},
        {"C:\\Kestrix/Data\\\\inventory.btr", local("/cdrive/Kestrix/Data/inventory.btr")},
        {"C:\\Kestrix\\Data\\", local("/cdrive/Kestrix/Data/")},
        {"C:\\", local("/cdrive/")},
        {"C:Kestrix", local("/cdrive/Kestrix")},
        {"C:\\..\\..\\Kestrix\\.\\Data\\..", local("/cdrive/Kestrix")},
        {"D:\\POS\\x.dat", local("/data/kestrix/drive_d/POS/x.dat")},
    };
    for (const Case& c : cases) EXPECT_EQ(localPath(c.suite), c.local) << c.suite.toStdString();

    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(localPath("e:\\a"), local("/home/.local/share/kestrix/drive_e/a"));
}

TEST_F(Paths, UncPathsNeedAMapping) {
    settings().save("POS", "Drives", "\\\\server\\share", root + "/share");
    makeFile(root + "/share/pos/data/ZPASS.BTR");
    EXPECT_EQ(localPath("\\\\server\\share\\pos\\data\\ZPASS.BTR"),
              local("/share/pos/data/ZPASS.BTR"));
    EXPECT_EQ(localPath("//server/share/pos/data/zpass.btr"), local("/share/pos/data/ZPASS.BTR"));
    EXPECT_EQ(Exist("\\\\server\\share\\pos\\data\\ZPASS.BTR"), -1);
    EXPECT_EQ(localPath("\\\\other\\share\\pos\\data\\ZPASS.BTR"), "");
    EXPECT_EQ(Exist("\\\\other\\share\\pos\\data\\ZPASS.BTR"), 0);
    EXPECT_EQ(localPath("\\\\server"), "");
}

TEST_F(Paths, EachPartIsFoundWhateverItsCase) {
    settings().save("POS", "Drives", "C", root + "/c");
    makeFile(root + "/c/Kestrix/DATA/INVENTORY.BTR");
    makeFile(root + "/c/Kestrix/DATA/Notes.txt");
    struct Case {
        QString suite;
        std::string local;
    };
    const Case cases[] = {
        {"C:\\kestrix\\data\\inventory.btr", local("/c/Kestrix/DATA/INVENTORY.BTR")},
        {"C:\\KESTRIX\\Data\\Inventory.Btr", local("/c/Kestrix/DATA/INVENTORY.BTR")},
        {"C:\\kestrix\\data\\NOTES.TXT", local("/c/Kestrix/DATA/Notes.txt")},
        // A new file: the folders that exist are found, the new name stays as written.
        {"C:\\kestrix\\data\\BtError.Log", local("/c/Kestrix/DATA/BtError.Log")},
        {"C:\\kestrix\\New\\Sub\\f.txt", local("/c/Kestrix/New/Sub/f.txt")},
    };
    for (const Case& c : cases) EXPECT_EQ(localPath(c.suite), c.local) << c.suite.toStdString();
    EXPECT_EQ(Exist("C:\\kestrix\\data\\inventory.btr"), -1);
}

TEST_F(Paths, ExactNameWinsOverOthersThatDifferInCase) {
    settings().save("POS", "Drives", "C", root + "/c");
    makeFile(root + "/c/inventory.btr", "lower");
    makeFile(root + "/c/INVENTORY.BTR", "upper");
    EXPECT_EQ(localPath("C:\\INVENTORY.BTR"), local("/c/INVENTORY.BTR"));
    EXPECT_EQ(localPath("C:\\inventory.btr"), local("/c/inventory.btr"));
    EXPECT_EQ(localPath("C:\\Inventory.btr"), local("/c/INVENTORY.BTR"));  // first by name
}

TEST_F(Paths, ExistIsTrueForFilesOnly) {
    settings().save("POS", "Drives", "C", root + "/c");
    makeFile(root + "/c/Data/inventory.btr");
    struct Case {
        QString suite;
        int exist;
    };
    const Case cases[] = {
        {"C:\\Data\\inventory.btr", -1},
        {"C:\\Data\\INVENTORY.BTR", -1},
        {"C:\\Data", 0},
        {"C:\\Data\\", 0},
        {"C:\\Data\\missing.btr", 0},
        {"C:\\Data\\inventory.btr\\", 0},
        {"", 0},
        {QString("C:\\Data\\inventory.btr") + QChar(0), 0},
        {root + "/c/data/inventory.btr", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(Exist(c.suite), c.exist) << c.suite.toStdString();
}

TEST_F(Paths, LocalAndRelativePaths) {
    makeFile(root + "/work/Price.csv");
    ASSERT_TRUE(setCurrentFolder(root + "/work"));
    EXPECT_EQ(currentFolder(), QDir(root + "/work").canonicalPath());
    const std::string cwd = currentFolder().toStdString();
    EXPECT_EQ(localPath("price.csv"), cwd + "/Price.csv");
    EXPECT_EQ(localPath(".\\sub\\x"), cwd + "/sub/x");
    EXPECT_EQ(localPath("..\\work\\Price.csv"), cwd + "/Price.csv");
    EXPECT_EQ(localPath(root + "/work\\price.csv"), local("/work/Price.csv"));
    EXPECT_EQ(localPath("/../" + root + "/work/Price.csv"), local("/work/Price.csv"));
    EXPECT_FALSE(setCurrentFolder(root + "/missing"));
    EXPECT_EQ(currentFolder().toStdString(), cwd);
}

TEST(Program, FolderAndModuleAreTheRunningExecutable) {
    QString exe = executablePath();
    ASSERT_TRUE(QFileInfo(exe).isAbsolute());
    EXPECT_EQ(executableName(), "paths_settings_test");
    EXPECT_EQ(programFolder(), QFileInfo(exe).absolutePath() + "/");
    // This library is linked statically: its module is the executable.
    EXPECT_EQ(moduleFileName(), exe);
    // A function only libc has: AddressSanitizer puts its own in front of many others.
    QString libc = moduleFileName(reinterpret_cast<const void*>(&::gnu_get_libc_version));
    EXPECT_TRUE(QFileInfo(libc).isAbsolute());
    EXPECT_TRUE(libc.contains("libc")) << libc.toStdString();
}

}  // namespace
}  // namespace kx
