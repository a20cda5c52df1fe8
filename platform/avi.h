#pragma once
// A small reader for the clips an animation control plays: RIFF AVI with one
// video stream of uncompressed 8-bit (palette) or 24-bit frames, or RLE8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// The largest frame (width * height) a clip may have.
inline constexpr std::uint64_t kMaxClipPixels = 4096ull * 4096;

struct AviClip {
    int width = 0;
    int height = 0;
    int microsecondsPerFrame = 66666;
    // Each frame as 32-bit 0xAARRGGBB pixels, top row first.
    std::vector<std::vector<std::uint32_t>> frames;
};

// Parses a clip; empty with `why` set when the data is not a clip we can play.
// Never trusts the header's counts or sizes beyond the data there is.
std::optional<AviClip> parseAvi(std::string_view data, std::string* why = nullptr);
std::optional<AviClip> readAvi(const std::string& localPath, std::string* why = nullptr);

// Writes an uncompressed 8-bit or RLE8 clip (for the demo's own clip and tests).
// Palette entries are 0xRRGGBB (at most 256); frames are palette indices, top row
// first, width * height each. Empty when any of that does not hold, or when there
// is no frame.
std::string writeAvi8(int width, int height, int microsecondsPerFrame,
                      const std::vector<std::uint32_t>& palette,
                      const std::vector<std::vector<std::uint8_t>>& frames, bool rle);

// The demo's clip "filecopy.avi", drawn here: a sheet of paper flying from one
// folder to another, 272 x 60, 20 frames, RLE8.
std::string makeDemoClip();

}  // namespace kx
