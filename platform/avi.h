#pragma once
// A small reader for the clips an animation control plays: RIFF AVI with one
// video stream of uncompressed 8-bit (palette) or 24-bit frames, or RLE8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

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
// Frames are palette indices, top row first.
std::string writeAvi8(int width, int height, int microsecondsPerFrame,
                      const std::vector<std::uint32_t>& palette,
                      const std::vector<std::vector<std::uint8_t>>& frames, bool rle);

}  // namespace kx
