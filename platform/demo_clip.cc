// The demo's own "filecopy.avi": a sheet of paper flying from one folder to another.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/avi.h"

namespace kx {
namespace {

constexpr int kWidth = 272;
constexpr int kHeight = 60;
constexpr int kFrames = 20;
constexpr int kMicrosecondsPerFrame = 80'000;

enum Colour : std::uint8_t {
    kBackground,
    kFolderInside,
    kFolderFront,
    kFolderEdge,
    kPaper,
    kPaperEdge,
    kWriting,
};

const std::vector<std::uint32_t> kPalette = {
    0xF0F0F0,  // background, a window's grey
    0xF6D889,  // inside of a folder
    0xE8B84A,  // front flap
    0x9C7420,  // folder edges
    0xFFFFFF,  // paper
    0x808080,  // paper edge
    0x4060A0,  // lines of writing
};

class Canvas {
public:
    Canvas() : pixels_(std::size_t{kWidth} * kHeight, kBackground) {}

    // Fills [x0, x1) x [y0, y1), clipped to the frame.
    void fill(int x0, int y0, int x1, int y1, Colour c) {
        for (int y = std::max(y0, 0); y < std::min(y1, kHeight); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, kWidth); ++x)
                pixels_[std::size_t(y) * kWidth + x] = c;
    }
    void box(int x0, int y0, int x1, int y1, Colour inside, Colour edge) {
        fill(x0, y0, x1, y1, edge);
        fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, inside);
    }
    std::vector<std::uint8_t> take() { return std::move(pixels_); }

private:
    std::vector<std::uint8_t> pixels_;
};

constexpr int kFolderTop = 24;
constexpr int kFolderBottom = 54;
constexpr int kFolderWidth = 60;
constexpr int kFlapTop = kFolderTop + 10;
constexpr int kLeftFolder = 16;
constexpr int kRightFolder = kWidth - 16 - kFolderWidth;

void folderBack(Canvas& c, int x) {
    c.box(x + 2, kFolderTop - 6, x + 24, kFolderTop + 1, kFolderFront, kFolderEdge);  // tab
    c.box(x, kFolderTop, x + kFolderWidth, kFolderBottom, kFolderInside, kFolderEdge);
}

void folderFront(Canvas& c, int x) {
    c.box(x, kFlapTop, x + kFolderWidth, kFolderBottom, kFolderFront, kFolderEdge);
}

// The sheet at step t of its flight (0 in the left folder, 1 in the right one):
// along an arc, turning over as it goes, so its width follows a cosine.
void paper(Canvas& c, double t) {
    constexpr double pi = std::numbers::pi;
    const int fromX = kLeftFolder + kFolderWidth / 2, toX = kRightFolder + kFolderWidth / 2;
    const int cx = static_cast<int>(std::lround(fromX + (toX - fromX) * t));
    const int cy = static_cast<int>(std::lround(38 - 24 * std::sin(pi * t)));
    const int halfWidth =
        std::max(1, static_cast<int>(std::lround(10 * std::abs(std::cos(pi * t)))));
    const int top = cy - 12, bottom = cy + 12;
    c.box(cx - halfWidth, top, cx + halfWidth, bottom, kPaper, kPaperEdge);
    for (int line = top + 4; line < bottom - 3 && halfWidth > 4; line += 4)
        c.fill(cx - halfWidth + 3, line, cx + halfWidth - 3, line + 1, kWriting);
}

}  // namespace

std::string makeDemoClip() {
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < kFrames; ++i) {
        Canvas c;
        folderBack(c, kLeftFolder);
        folderBack(c, kRightFolder);
        paper(c, static_cast<double>(i) / (kFrames - 1));
        folderFront(c, kLeftFolder);
        folderFront(c, kRightFolder);
        frames.push_back(c.take());
    }
    return writeAvi8(kWidth, kHeight, kMicrosecondsPerFrame, kPalette, frames, true);
}

}  // namespace kx
