/*
 * Checks the settings files and the mapping of Windows-style paths to local ones, on real files in
 * a temporary folder. The shared fixture points the home, config and data variables into that
 * folder, so settings and drive folders land there and each test starts with none. The settings
 * tests save and read through the store and then look at the bytes on disk, covering encodings,
 * links, read-only files and two processes at once. The path tests first save drive or share
 * mappings as settings and then ask for the local path, so a mapping has to be saved before the
 * path is looked up. The last test needs no fixture and asks about the running executable.
 */
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "recordmgr/exist.h"

namespace kx {
namespace {

// A private home: settings under root/config, drive folders under root/data.
class TempHome : public testing::Test {
protected:
    // Runs before each test body, so the variables are in place before the first settings or path
    // call. HOME is moved as well, because it is the fallback when the XDG variables are unset.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        qputenv("HOME", (root + "/home").toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time that folder is deleted. A test that changes the current folder would otherwise leave
    // later ones in a folder that no longer exists.
    void TearDown() override { QDir::setCurrent(startFolder); }

    // Makes missing parent folders and replaces what the file held. The QFile closes at the end of
    // the function, so the content is on disk on return. The ASSERT leaves this helper and not the
    // calling test, though the failure is still recorded.
    void makeFile(const QString& path, const QByteArray& content = "x") {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(content);
    }
    // A file that cannot be opened reads as empty, so a missing file and an empty one look the
    // same here; tests that care about the difference check for existence separately.
    QByteArray fileText(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Joins root and path without looking at the disk, so an expected path may name something that
    // does not exist.
    std::string local(const QString& path) { return (root + path).toStdString(); }

    // Deleted with everything in it when the fixture goes; gtest makes a new fixture for each
    // test, so no files carry over.
    QTemporaryDir dir;
    QString root;
    // Taken when the fixture is constructed, before a test body can change the folder.
    QString startFolder = QDir::currentPath();
};

using Settings = TempHome;

TEST_F(Settings, RoundTripOfAwkwardSectionsKeysAndValues) {
    struct Case {
        QString section, key, value;
    };
    // These are texts that an escaping or quoting format tends to alter: backslashes at the end of
    // a value or inside a name, a comma, a semicolon, a percent sign, blanks at both ends, an
    // empty value, and a section called General.
    const Case cases[] = {
        {"POS", "Path", "C:\\Kestrix\\Data\\"},
        {"My Section", "Key With Blanks", "a value, with a comma"},
        {"Drives", "\\\\server\\share", "/mnt/share"},
        {"back\\slash", "k\\ey", "\"quoted\" ; not a comment"},
        {"General", "Name", "in a section called General"},
        {"", "AltPath", "\\\\srv\\pos\\"},
        {"POS", "Empty", ""},
        {"POS", "Busname", "  Müller & Söhne 100% "},
    };
    // All are saved before any is read, so a later save that damaged an earlier entry would show.
    for (const Case& c : cases) EXPECT_TRUE(settings().save("POS", c.section, c.key, c.value));
    IniSettingsStore fresh;  // another store on the same file
    for (const Case& c : cases)
        EXPECT_EQ(fresh.read("POS", c.section, c.key, "missing"), c.value)
            << c.section.toStdString() << "/" << c.key.toStdString();
    // The first argument of save() and read() picks the file: "POS" becomes POS.ini in the Kestrix
    // folder under the config home.
    EXPECT_EQ(IniSettingsStore().fileFor("POS"), root + "/config/Kestrix/POS.ini");
    // As a person would write them: nothing escaped.
    const QByteArray ini = fileText(root + "/config/Kestrix/POS.ini");
    // The line breaks on both sides make this match whole lines. Busname appears in quotes because
    // its value begins and ends with blanks, which reading would otherwise strip.
    for (const char* line : {"\nPath=C:\\Kestrix\\Data\\\n", "\n\\\\server\\share=/mnt/share\n",
                             "\nBusname=\"  M\xC3\xBCller & S\xC3\xB6hne 100% \"\n"})
        EXPECT_TRUE(ini.contains(line)) << line << "\nin\n" << ini.toStdString();
}

TEST_F(Settings, EmptySectionIsTheSectionlessGroup) {
    ASSERT_TRUE(settings().save("POS", "", "AltPath", "X"));
    ASSERT_TRUE(settings().save("POS", "POS", "AltPath", "Y"));
    // The sectionless key has to stand above the first header, since below it the key would belong
    // to [POS]. The two keys share a name and must not overwrite each other.
    EXPECT_EQ(fileText(root + "/config/Kestrix/POS.ini"), "AltPath=X\n\n[POS]\nAltPath=Y\n");
    EXPECT_EQ(settings().read("POS", "", "AltPath", {}), "X");
    EXPECT_EQ(settings().read("POS", "POS", "AltPath", {}), "Y");

    // Keys written by hand above the first section header are sectionless too.
    makeFile(root + "/config/Kestrix/Hand.ini", "AltPath=Z\n[POS]\nPath=P\n");
    EXPECT_EQ(settings().read("Hand", "", "AltPath", {}), "Z");
    // A key above the first header is not handed to the section that follows, so the fallback
    // comes back.
    EXPECT_EQ(settings().read("Hand", "POS", "AltPath", "none"), "none");
}

// What the suite's people write by hand, with a text editor on Windows.
TEST_F(Settings, HandWrittenFileReadsAsWritten) {
    makeFile(root + "/config/Kestrix/POS.ini",
             "; Kestrix\r\n[pos]\r\nDDFPath=C:\\Kestrix\\\r\nPath=C:\\Kestrix\\Data\\\r\n"
             "Busname=M\xFC"
             "ller\r\n[Drives]\r\n\\\\STORE-SERVER\\KESTRIX=/srv/k\r\n");
    EXPECT_EQ(settings().read("POS", "POS", "DDFPath", {}), "C:\\Kestrix\\");
    EXPECT_EQ(settings().read("POS", "POS", "Path", {}), "C:\\Kestrix\\Data\\");
    // A byte that is not UTF-8 reads as the replacement character.
    EXPECT_EQ(settings().read("POS", "POS", "Busname", {}), QString("M") + QChar(0xFFFD) + "ller");
    // Share names match in any case, here lower case against the capitals in the file.
    EXPECT_EQ(settings().read("POS", "Drives", "\\\\store-server\\kestrix", {}), "/srv/k");
}

TEST_F(Settings, MissingKeysGiveTheFallbackAndNamesIgnoreCase) {
    EXPECT_EQ(settings().read("POS", "POS", "Path", "C:\\"), "C:\\");  // no file yet
    // The section and key are in lower case here and are asked for in other cases below.
    makeFile(root + "/config/Kestrix/POS.ini", "[pos]\npath=C:\\D\\\nList=a,b\n");
    EXPECT_EQ(settings().read("POS", "POS", "Path", {}), "C:\\D\\");
    EXPECT_EQ(settings().read("POS", "POS", "list", {}), "a,b");
    EXPECT_EQ(settings().read("POS", "POS", "Busname", "fallback"), "fallback");
    EXPECT_EQ(settings().read("POS", "Other", "Path", "fallback"), "fallback");
}

TEST_F(Settings, DefaultFolderIsUnderHomeWithoutXdg) {
    // Unset after SetUp has run, so this also needs the folder to be worked out from the
    // environment as it is now. HOME still points into the temporary folder.
    qunsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(settings().save("POS", "POS", "Path", "v"));
    EXPECT_TRUE(QFile::exists(root + "/home/.config/Kestrix/POS.ini"));
}

TEST_F(Settings, SaveIntoAMissingFileMakesIt) {
    // Neither the file nor its folder exists at this point, so the save has to make both. A
    // section that starts the file gets no blank line above it.
    ASSERT_TRUE(settings().save("POS", "COSTUPDATER", "FOLDER", "C:\\Kestrix\\Data\\"));
    EXPECT_EQ(fileText(root + "/config/Kestrix/POS.ini"),
              "[COSTUPDATER]\nFOLDER=C:\\Kestrix\\Data\\\n");
}

// A save leaves every other byte as it was, and the file where it was: the target of
// a link stays the target, its permissions stay, and no temporary file is left.
TEST_F(Settings, SaveKeepsTheRestOfTheFile) {
    // CR LF endings, blanks round a value, an unknown key and no final line break: each is
    // something a careless rewrite would change.
    const QByteArray before =
        "; kept\r\n[POS]\r\n  Path = C:\\Old\\  \r\nUnknown=%5C\\x\r\n\r\n[Drives]\r\nC=/c";
    makeFile(root + "/elsewhere/POS.ini", before);
    QDir().mkpath(root + "/config/Kestrix");
    ASSERT_TRUE(QFile::link(root + "/elsewhere/POS.ini", root + "/config/Kestrix/POS.ini"));
    // A mode unlikely to be the default for new files, so that a file made afresh in place of the
    // old one would be noticed.
    ASSERT_EQ(chmod((root + "/elsewhere/POS.ini").toUtf8().constData(), 0640), 0);

    ASSERT_TRUE(settings().save("POS", "POS", "Path", "C:\\New\\"));
    // A new key after a last line that has no line break: the CR LF goes between the two lines,
    // and the file still ends without one.
    ASSERT_TRUE(settings().save("POS", "Drives", "D", "/d"));
    EXPECT_EQ(
        fileText(root + "/elsewhere/POS.ini"),
        "; kept\r\n[POS]\r\n  Path = C:\\New\\  \r\nUnknown=%5C\\x\r\n\r\n[Drives]\r\nC=/c\r\n"
        "D=/d");
    EXPECT_TRUE(QFileInfo(root + "/config/Kestrix/POS.ini").isSymLink());
    struct stat st {};
    ASSERT_EQ(stat((root + "/elsewhere/POS.ini").toUtf8().constData(), &st), 0);
    // The mask drops the file type from st_mode and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Hidden files are listed too, so a leftover temporary file would show. The lock file stays,
    // and it sits beside the link's target, so programs that reach the file by different links
    // share one lock.
    EXPECT_EQ(QDir(root + "/elsewhere").entryList(QDir::Files | QDir::Hidden),
              QStringList({"POS.ini", "POS.ini.lock"}));
}

TEST_F(Settings, MalformedFileReadsDefaultsAndIsNotOverwritten) {
    const char bytes[] = "[POS\nPath=C:\\x\\\n\xff\xfe\x00garbage=\n[[]]]=\n";
    // The size is given because the text holds a NUL in the middle; the - 1 leaves out the
    // terminator that the compiler adds.
    const QByteArray broken(bytes, sizeof bytes - 1);
    QString file = root + "/config/Kestrix/POS.ini";
    makeFile(file, broken);
    EXPECT_EQ(settings().read("POS", "POS", "Path", "default"), "default");
    EXPECT_FALSE(settings().save("POS", "POS", "Path", "new"));
    // A save that cannot understand the file must not replace it, or the user would lose whatever
    // could still be mended by hand.
    EXPECT_EQ(fileText(file), broken);

    makeFile(file, "[POS]\nPath=mended\n");  // once mended, it is read again
    EXPECT_EQ(settings().read("POS", "POS", "Path", "default"), "mended");
    // Nor does a value that could not be read back change the file.
    EXPECT_FALSE(settings().save("POS", "POS", "Path", "two\nlines"));
    // The refused two-line value left the mended file exactly as it was.
    EXPECT_EQ(fileText(file), "[POS]\nPath=mended\n");

    // A file that cannot be read at all is not written over either.
    QFile::remove(file);
    // A folder in the file's place cannot be read as a file whoever runs the test, which
    // permission bits would not ensure for root.
    QDir().mkpath(file);
    EXPECT_EQ(settings().read("POS", "POS", "Path", "default"), "default");
    EXPECT_FALSE(settings().save("POS", "POS", "Path", "new"));
    EXPECT_TRUE(QFileInfo(file).isDir());
}

// A file that exists but does not read is told, naming it, where every value would
// otherwise quietly read as its default; one that reads, or none at all, tells nothing.
TEST_F(Settings, AFileThatCannotBeReadIsToldAndNamed) {
    const QString file = root + "/config/Kestrix/POS.ini";
    IniSettingsStore store;
    EXPECT_EQ(store.unreadableReason("POS"), "") << "no file at all";
    // A line without = is passed over and does not make the file unreadable, so there is no reason
    // to give and Path is still found.
    makeFile(file, "[POS]\nnot a setting\nPath=p\n");
    EXPECT_EQ(store.unreadableReason("POS"), "");
    EXPECT_EQ(store.read("POS", "POS", "Path", "default"), "p");

    makeFile(file, QByteArray("[\0P\0O\0S\0]\0\n\0", 12));  // UTF-16 without its mark
    EXPECT_EQ(store.unreadableReason("POS"),
              file +
                  " cannot be read as settings: it holds NUL bytes (a file saved as Unicode "
                  "needs its byte-order mark)");
    // read() gives the fallback just as it would for a missing key, so a caller that wants to warn
    // the user has to ask for the reason separately.
    EXPECT_EQ(store.read("POS", "POS", "Path", "default"), "default");

    QFile::remove(file);
    QDir().mkpath(file);
    // A folder gets its own wording, so the message tells the user what is actually in the way.
    EXPECT_EQ(store.unreadableReason("POS"), file + " cannot be read: it is a folder");
}

// Notepad's "Unicode": read, and saved back in UTF-16 behind its mark.
TEST_F(Settings, AUtf16FileIsReadAndSavedInKind) {
    const QString file = root + "/config/Kestrix/POS.ini";
    const QString text = QStringLiteral("[POS]\r\nPath=S:\\Store1\\Data\\\r\n");
    QByteArray utf16("\xFF\xFE");
    // Appends each 16-bit character as it lies in memory, which matches the FF FE mark on a
    // little-endian machine.
    for (const QChar c : text) utf16 += QByteArray(reinterpret_cast<const char*>(&c), 2);
    makeFile(file, utf16);
    EXPECT_EQ(settings().read("POS", "POS", "Path", "default"), "S:\\Store1\\Data\\");
    ASSERT_TRUE(settings().save("POS", "POS", "Busname", "Müller"));
    const QByteArray saved = fileText(file);
    // The old text must follow the mark unchanged, with the new key added behind it.
    ASSERT_TRUE(saved.startsWith("\xFF\xFE" + utf16.mid(2)));
    // Skips the two bytes of the mark and counts 16-bit units, not bytes. The new line takes the
    // CR LF ending of the others, and its "ü" is stored as UTF-16 as well.
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(saved.constData() + 2),
                                 (saved.size() - 2) / 2),
              text + "Busname=Müller\r\n");
}

// A read-only file is refused, as Windows refuses it, and never replaced by a rename:
// the refusal names it, for the caller to tell.
TEST_F(Settings, AReadOnlyFileIsRefusedAndLeftAsItIs) {
    const QString file = root + "/config/Kestrix/POS.ini";
    makeFile(file, "[POS]\nPath=p\n");
    // Taking away write permission does not by itself stop a replacement by rename, since that
    // needs write permission on the folder and not on the file. The save has to look at the file's
    // mode itself.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &before), 0);
    EXPECT_EQ(settings().saveRefusal("POS"), file + " is read-only");
    EXPECT_FALSE(settings().save("POS", "COSTUPDATER", "FOLDER", "K:\\Data\\"));
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &after), 0);
    // The same inode number means it is still the same file; one renamed into its place would have
    // another.
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by another file";
    EXPECT_EQ(fileText(file), "[POS]\nPath=p\n");
    EXPECT_EQ(settings().read("POS", "POS", "Path", "default"), "p");

    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    // An empty text means nothing stands in the way, so the refusal follows the file's present
    // mode and is not remembered from before.
    EXPECT_EQ(settings().saveRefusal("POS"), "");
    EXPECT_TRUE(settings().save("POS", "COSTUPDATER", "FOLDER", "K:\\Data\\"));
}

// Two programs saving at once both keep their values.
TEST_F(Settings, ConcurrentSavesFromTwoProcessesAreAllKept) {
    constexpr int kEach = 40;
    // The child is a copy of this process with the same environment, so both save to the same
    // file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Each process writes to its own section, so neither can overwrite the other's keys by intent.
    // A key can be lost just when one process writes back a file it read before the other's save.
    const QString mine = child == 0 ? "Child" : "Parent";
    bool saved = true;
    // save() stands before the && so that it runs in each round, even after one has failed.
    for (int i = 0; i < kEach; ++i)
        saved = settings().save("POS", mine, QString("K%1").arg(i), QString::number(i)) && saved;
    // Leaves without running destructors or the rest of the tests. A normal return would have the
    // child delete the temporary folder the parent still uses and report results a second time.
    if (child == 0) _exit(saved ? 0 : 1);
    int status = 0;
    // Waits for the child before anything is read, so that its last saves are in the file.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* section : {"Child", "Parent"})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(settings().read("POS", section, QString("K%1").arg(i), {}),
                      QString::number(i))
                << section << i;
}

TEST_F(Settings, TestOverrideReplacesTheStore) {
    // Answers each read with the same text, whatever is asked and whatever fallback is given, so a
    // value from the real store cannot be mistaken for it.
    struct Fixed : SettingsStore {
        QString read(const QString&, const QString&, const QString&,
                     const QString&) const override {
            return "fixed";
        }
        bool save(const QString&, const QString&, const QString&, const QString&) override {
            return false;
        }
    } fixed;
    {
        ScopedService useFixed(settingsService(), fixed);
        EXPECT_EQ(settings().read("POS", "POS", "Path", {}), "fixed");
    }
    // The block has ended, so the real store answers again; it finds no file and returns the
    // fallback.
    EXPECT_EQ(settings().read("POS", "POS", "Path", "real"), "real");
}

using Paths = TempHome;

TEST_F(Paths, DrivesMapThroughSettingsOrTheDefaultFolder) {
    // Drive mappings are ordinary settings: section Drives, with the letter as the key and the
    // local folder as the value.
    settings().save("POS", "Drives", "C", root + "/cdrive");
    makeFile(root + "/cdrive/Kestrix/Data/inventory.btr");
    struct Case {
        QString suite;
        std::string local;
    };
    // Slashes of either kind separate parts and doubled ones count once. A .. cannot climb above
    // the drive: "C:\..\..\Kestrix\.\Data\.." stays at the drive's folder, enters Kestrix, enters
    // Data and leaves it again. "C:Kestrix" is taken from the drive's root. Drive D has no mapping
    // and falls to drive_d under the data home.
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
    // Without XDG_DATA_HOME the default is .local/share under HOME, and the drive letter is put in
    // lower case.
    EXPECT_EQ(localPath("e:\\a"), local("/home/.local/share/kestrix/drive_e/a"));
}

TEST_F(Paths, UncPathsNeedAMapping) {
    settings().save("POS", "Drives", "\\\\server\\share", root + "/share");
    makeFile(root + "/share/pos/data/ZPASS.BTR");
    EXPECT_EQ(localPath("\\\\server\\share\\pos\\data\\ZPASS.BTR"),
              local("/share/pos/data/ZPASS.BTR"));
    // Forward slashes work for shares too, and the file is found under its real name on disk, in
    // capitals.
    EXPECT_EQ(localPath("//server/share/pos/data/zpass.btr"), local("/share/pos/data/ZPASS.BTR"));
    EXPECT_EQ(Exist("\\\\server\\share\\pos\\data\\ZPASS.BTR"), -1);
    // Unlike a drive letter, an unmapped share has no default folder, so the path is empty and
    // Exist gives 0.
    EXPECT_EQ(localPath("\\\\other\\share\\pos\\data\\ZPASS.BTR"), "");
    EXPECT_EQ(Exist("\\\\other\\share\\pos\\data\\ZPASS.BTR"), 0);
    // A server without a share names no place that could be mapped.
    EXPECT_EQ(localPath("\\\\server"), "");
}

TEST_F(Paths, ADriveOrShareMappedToAServerNamesItsFilesThereFolded) {
    settings().save("POS", "Drives", "S", "postgresql://kestrix@store-server/kestrix");
    settings().save("POS", "Drives", "\\\\STORE-SERVER\\KESTRIX",
                    "postgresql:///kestrix?host=/run/kx&port=5433");
    // The location is the mapped address, a #, and the rest of the path in lower case with forward
    // slashes. "s:/data/./x/../inventory.btr" loses its . and x/.. and so names the same file as
    // the first case. A folder keeps its final slash.
    const struct {
        QString suite;
        std::string local;
    } cases[] = {
        {"S:\\Data\\INVENTORY.BTR", "postgresql://kestrix@store-server/kestrix#data/inventory.btr"},
        {"s:/data/./x/../inventory.btr",
         "postgresql://kestrix@store-server/kestrix#data/inventory.btr"},
        {"S:\\Data\\", "postgresql://kestrix@store-server/kestrix#data/"},
        {"\\\\store-server\\kestrix\\Store2\\Data\\Inventory.btr",
         "postgresql:///kestrix?host=/run/kx&port=5433#store2/data/inventory.btr"},
    };
    for (const auto& c : cases) EXPECT_EQ(localPath(c.suite), c.local) << c.suite.toStdString();
    EXPECT_TRUE(isServerLocation(localPath("S:\\Data\\INVENTORY.BTR")));
    // Drive C has no mapping here and falls to a local folder, which must not be taken for a
    // server.
    EXPECT_FALSE(isServerLocation(localPath("C:\\Data\\INVENTORY.BTR")));
}

TEST_F(Paths, EachPartIsFoundWhateverItsCase) {
    settings().save("POS", "Drives", "C", root + "/c");
    makeFile(root + "/c/Kestrix/DATA/INVENTORY.BTR");
    makeFile(root + "/c/Kestrix/DATA/Notes.txt");
    struct Case {
        QString suite;
        std::string local;
    };
    // Each part of the path is matched on its own, so wrong case in a folder does not keep the
    // file below it from being found.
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
    // Needs a file system that tells case apart; on another, the second makeFile would overwrite
    // the first file.
    makeFile(root + "/c/inventory.btr", "lower");
    makeFile(root + "/c/INVENTORY.BTR", "upper");
    // An exact match is taken before other spellings are considered. "Inventory.btr" matches
    // neither file exactly, and INVENTORY.BTR comes first because capitals sort before small
    // letters.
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
    // The results are -1 for true and 0 for false. Folders do not count, and neither does a file
    // name followed by a backslash, since that asks for a folder. A NUL at the end must not be cut
    // off, which would make the name match the file. The last case is a local path, and its parts
    // are matched in any case as well.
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
    // The canonical path is compared because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(currentFolder(), QDir(root + "/work").canonicalPath());
    // Relative paths are resolved against the current folder, so the expectations are built from
    // it and not from root.
    const std::string cwd = currentFolder().toStdString();
    EXPECT_EQ(localPath("price.csv"), cwd + "/Price.csv");
    EXPECT_EQ(localPath(".\\sub\\x"), cwd + "/sub/x");
    EXPECT_EQ(localPath("..\\work\\Price.csv"), cwd + "/Price.csv");
    EXPECT_EQ(localPath(root + "/work\\price.csv"), local("/work/Price.csv"));
    // The .. at the top of the file system goes nowhere, and the double slash before root counts
    // as one.
    EXPECT_EQ(localPath("/../" + root + "/work/Price.csv"), local("/work/Price.csv"));
    EXPECT_FALSE(setCurrentFolder(root + "/missing"));
    // The failed change must leave the earlier folder in force.
    EXPECT_EQ(currentFolder().toStdString(), cwd);
}

TEST(Program, FolderAndModuleAreTheRunningExecutable) {
    QString exe = executablePath();
    ASSERT_TRUE(QFileInfo(exe).isAbsolute());
    // This is the name the test program is built under, so renaming the program means changing it
    // here too.
    EXPECT_EQ(executableName(), "paths_settings_test");
    // programFolder() ends in a slash, so a file name can be added to it directly.
    EXPECT_EQ(programFolder(), QFileInfo(exe).absolutePath() + "/");
    // This library is linked statically: its module is the executable.
    EXPECT_EQ(moduleFileName(), exe);
    // A function only libc has: AddressSanitizer puts its own in front of many others.
    QString libc = moduleFileName(reinterpret_cast<const void*>(&::gnu_get_libc_version));
    // An address inside a shared library must give that library's file, and not the executable as
    // in the call without an argument.
    EXPECT_TRUE(QFileInfo(libc).isAbsolute());
    EXPECT_TRUE(libc.contains("libc")) << libc.toStdString();
}

}  // namespace
}  // namespace kx
