// Settings files Windows would read otherwise than they look, or not at all, and a clip
// whose headers lie about its frames.

#include <filesystem>

#include "platform/animation.h"
#include "platform/avi.h"
#include "recordmgr/vaccess.h"
#include "tests/badinput/bad_input.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

struct SettingsCase {
    const char* name;
    std::string bytes;
    bool told;  // not text as Windows reads an INI file: told, and never written over
};

std::ostream& operator<<(std::ostream& out, const SettingsCase& c) { return out << c.name; }

// Each holds a Path that would lead elsewhere, were it read as a key of [POS].
std::vector<SettingsCase> settingsCases() {
    const std::string binary("\x01\x02\xff\xfe\0\0", 6);
    const std::string path = "Path=K:\\\\Elsewhere\\\\\n";
    return {
        // As Windows reads it: the header is passed over, Path is in no section.
        {"unclosed_section", "[POS\n" + path, false},
        {"binary_bytes_before_a_section", binary + "[POS]\n" + path, true},
        {"binary_line_inside_a_section", "[POS]\n" + path + binary + "\n", true},
    };
}

// A settings file that does not give [POS] its Path: the program starts on its default
// folders (here made to hold an installation) and works there. One that is not text is
// told at start and when a save is refused, and never written over.
class MalformedSettingsTest : public BadInputTest,
                              public ::testing::WithParamInterface<SettingsCase> {
protected:
    void SetUp() override {
        BadInputTest::SetUp();
        savedDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(root() + "/xdg"));
        defaults = root() + "/xdg/kestrix/drive_c/Kestrix";
        fs::create_directories(defaults + "/Data");
        ASSERT_TRUE(writeDemoDictionary(defaults));
        ASSERT_TRUE(createTableFile("Inventory", defaults + "/Data/inventory.btr"));
        ASSERT_TRUE(insertRows(defaults, "Inventory", defaults + "/Data/inventory.btr",
                               {item("A1", 1, "00123")}));
        writePriceList("123,5,6\n");
        iniFile = root() + "/config/Kestrix/POS.ini";
        writeFile(iniFile, GetParam().bytes);
    }
    void TearDown() override {
        BadInputTest::TearDown();
        qputenv("XDG_DATA_HOME", savedDataHome);
    }
    std::string cost() const {
        VAccess table;
        table.setDictionaryPath(QString::fromStdString(defaults));
        table.setTable("Inventory");
        table.setFilePath(QString::fromStdString(defaults + "/Data/inventory.btr"));
        if (table.Open() != status::Success || table.GetFirst() != status::Success)
            return "<unreadable>";
        return table.Field("Replacement Cost").toStdString();
    }
    QByteArray savedDataHome;
    std::string defaults;
    std::string iniFile;
};

TEST_P(MalformedSettingsTest, StartsOnTheDefaultsAndWritesOverNoFileItCouldNotRead) {
    const bool told = GetParam().told;
    if (told) dialogs.answer(Answer::Ok);
    MainWindow& w = openWindow();
    ASSERT_EQ(dialogs.shown.size(), told ? 1u : 0u) << "the defaults hold an installation";
    if (told) {
        EXPECT_EQ(message(0).title, "Settings Not Read");
        EXPECT_TRUE(message(0).text.startsWith(QString::fromStdString(iniFile) +
                                               " cannot be read as settings: it holds NUL bytes"))
            << message(0).text.toStdString();
        const auto entries = events();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].value("event_id").toInt(), 104);
        EXPECT_EQ(entries[0].value("type").toInt(), 1);
    }
    EXPECT_EQ(w.DictionaryFolder, "C:\\Kestrix\\");
    EXPECT_EQ(w.DataFolder, "C:\\Kestrix\\Data\\");
    EXPECT_TRUE(w.btrInventory.isOpen());

    dialogs.answerText("C:\\Kestrix\\Data\\");
    if (told) dialogs.answer(Answer::Ok);
    click("mnuSetDatabase");
    ASSERT_EQ(dialogs.shown.size(), told ? 3u : 1u) << "the input box, and a refused save told";
    if (told) {
        EXPECT_EQ(lastMessage().title, "Setting Not Saved");
    }
    EXPECT_TRUE(w.btrInventory.isOpen());
    if (told) {
        EXPECT_EQ(fileBytes(iniFile), GetParam().bytes);
    } else {
        // Read as Windows reads it, it is written as Windows writes it: the rest kept.
        EXPECT_EQ(fileBytes(iniFile).rfind(GetParam().bytes, 0), 0u);
        EXPECT_NE(fileBytes(iniFile).find("[COSTUPDATER]\nFOLDER=C:\\Kestrix\\Data\\\n"),
                  std::string::npos);
    }

    startAndConfirm();
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
    EXPECT_EQ(cost(), "5.00");
    if (told) {
        EXPECT_EQ(fileBytes(iniFile), GetParam().bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(SettingsFiles, MalformedSettingsTest, ::testing::ValuesIn(settingsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets a 32-bit little-endian value `offset` bytes after the first `tag` in `clip`.
void patch(std::string& clip, const char* tag, std::size_t offset, std::uint32_t value) {
    const auto at = clip.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    for (int i = 0; i < 4; ++i) clip[at + offset + i] = char((value >> (8 * i)) & 0xFF);
}

struct ClipCase {
    const char* name;
    int frames;           // frame chunks the clip holds
    std::uint32_t claim;  // what its main and stream headers say
};

std::ostream& operator<<(std::ostream& out, const ClipCase& c) { return out << c.name; }

class LyingClipRunTest : public BadInputTest, public ::testing::WithParamInterface<ClipCase> {};

// The run plays the frames the clip holds, whatever its headers claim, and completes.
TEST_P(LyingClipRunTest, RunPlaysTheFramesThereAreAndCompletes) {
    const ClipCase& c = GetParam();
    installSettings();
    addRecords({item("A1", 1, "00123")});
    writePriceList("123,5,6\n");
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < c.frames; ++i) frames.push_back(std::vector<std::uint8_t>(16 * 8, i % 3));
    std::string clip = writeAvi8(16, 8, 50000, {0x000000, 0xFF0000, 0x00FF00}, frames, true);
    ASSERT_FALSE(clip.empty());
    patch(clip, "avih", 8 + 16, c.claim);  // dwTotalFrames
    patch(clip, "strh", 8 + 32, c.claim);  // dwLength
    writeFile(dataFile().substr(0, dataFile().rfind('/')) + "/filecopy.avi", clip);

    MainWindow& w = openWindow();
    auto* animation = w.findChild<AnimationControl*>("Animation1");
    ASSERT_NE(animation, nullptr);
    int framesSeen = -1;
    bool playing = false;
    pump.onYield = [&](int) {
        framesSeen = animation->frameCount();
        playing = animation->isPlaying();
    };
    startAndConfirm();
    EXPECT_EQ(framesSeen, c.frames);
    EXPECT_TRUE(playing);
    EXPECT_EQ(lastMessage().text, "1 Records were updated in your inventory.");
    EXPECT_EQ(record("A1"), updated(item("A1", 1, "00123")));
}

INSTANTIATE_TEST_SUITE_P(Clips, LyingClipRunTest,
                         ::testing::Values(ClipCase{"claims_more_frames", 2, 1000},
                                           ClipCase{"claims_fewer_frames", 20, 2},
                                           ClipCase{"claims_none", 3, 0},
                                           ClipCase{"claims_four_billion", 2, 0xFFFFFFFF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::test
