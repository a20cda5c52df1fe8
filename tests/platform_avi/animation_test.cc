// The animation control on the real widget (offscreen): it plays a clip of ours in
// a loop and stays empty for a clip it cannot read.
#include "platform/animation.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "platform/avi.h"

namespace kx {
namespace {

class AnimationControlTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Three 4 x 2 frames, each one colour, at 100 frames a second.
    QString writeClip(const QString& name = "filecopy.avi") {
        std::vector<std::vector<std::uint8_t>> frames;
        for (std::uint8_t i = 0; i < 3; ++i) frames.emplace_back(8, i);
        const std::string data = writeAvi8(4, 2, 10'000, kColours, frames, true);
        return writeFile(name, QByteArray::fromStdString(data));
    }
    QString writeFile(const QString& name, const QByteArray& data) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return f.fileName();
    }

    const std::vector<std::uint32_t> kColours = {0xFF0000, 0x00FF00, 0x0000FF};
    QTemporaryDir dir;
};

TEST_F(AnimationControlTest, PlaysInALoopUntilStopped) {
    AnimationControl control;
    ASSERT_TRUE(control.open(writeClip()));
    EXPECT_EQ(control.frameCount(), 3);
    EXPECT_EQ(control.currentFrame(), 0);

    control.play();
    EXPECT_TRUE(control.isPlaying());
    ASSERT_TRUE(QTest::qWaitFor([&] { return control.currentFrame() == 2; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return control.currentFrame() == 0; }, 5000))
        << "after the last frame comes the first";

    control.stop();
    EXPECT_FALSE(control.isPlaying());
    const int stoppedAt = control.currentFrame();
    QTest::qWait(60);
    EXPECT_EQ(control.currentFrame(), stoppedAt);
}

TEST_F(AnimationControlTest, FindsTheClipThroughTheSuitesPathRules) {
    writeClip("filecopy.avi");
    AnimationControl control;
    // Backslashes for folders, and the name in other letters than on disk.
    EXPECT_TRUE(control.open(dir.path().replace('/', '\\') + "\\FILECOPY.AVI"));
    EXPECT_EQ(control.frameCount(), 3);
}

TEST_F(AnimationControlTest, PaintsTheCurrentFrameCentred) {
    AnimationControl control;
    ASSERT_TRUE(control.open(writeClip()));
    control.resize(20, 10);
    const QImage shown = control.grab().toImage();
    // The 4 x 2 frame sits at (8, 4); around it the control's own background.
    EXPECT_EQ(shown.pixel(8, 4), 0xFFFF0000u);
    EXPECT_EQ(shown.pixel(11, 5), 0xFFFF0000u);
    EXPECT_NE(shown.pixel(7, 4), 0xFFFF0000u);
    EXPECT_NE(shown.pixel(12, 5), 0xFFFF0000u);
}

TEST_F(AnimationControlTest, AClipItCannotReadLeavesItEmpty) {
    AnimationControl control;
    control.resize(20, 10);
    EXPECT_FALSE(control.open(dir.filePath("missing.avi")));
    EXPECT_FALSE(control.open(writeFile("garbage.avi", "this is no clip")));
    EXPECT_FALSE(control.open(dir.path()));  // a folder
    EXPECT_EQ(control.frameCount(), 0);
    control.play();
    EXPECT_FALSE(control.isPlaying());
    control.grab();  // paints nothing, and does not fail
}

TEST_F(AnimationControlTest, OpeningAnUnreadableClipEmptiesAPlayingControl) {
    AnimationControl control;
    ASSERT_TRUE(control.open(writeClip()));
    control.play();
    EXPECT_FALSE(control.open(dir.filePath("missing.avi")));
    EXPECT_EQ(control.frameCount(), 0);
    EXPECT_FALSE(control.isPlaying());
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
