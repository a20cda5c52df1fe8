/*
 * Builds AVI files as byte strings from the inside out, each helper wrapping the strings it is
 * given. Numbers are written low byte first, chunks add an id, a size and padding, and the
 * top-level helper joins the headers and the frame data into one RIFF file. Nothing is checked, so
 * impossible sizes, counts and formats pass through to the reader under test.
 */
#pragma once
// Clips built by hand, chunk by chunk, so that a test can say exactly what lies.

#include <cstdint>
#include <string>
#include <vector>

namespace kx::test {

// Low byte first: 0x1234 becomes 34 12.
inline std::string le16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string le32(std::uint32_t v) {
    return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
}
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A chunk whose size field says `declared` (its real size unless told otherwise).
inline std::string chunk(const std::string& id, const std::string& body,
                         std::int64_t declared = -1) {
    // The pad byte is not part of the size: a body of "abc" declares 3 and takes 12 bytes with its
    // header.
    std::string out = id + le32(static_cast<std::uint32_t>(declared < 0 ? body.size() : declared));
    out += body;
    if (body.size() & 1) out.push_back('\0');
    return out;
}
inline std::string list(const std::string& type, const std::string& contents) {
    return chunk("LIST", type + contents);
}
inline std::string riff(const std::string& contents) {
    // The extra 4 counts the "AVI " type, which lies inside the RIFF size.
    return "RIFF" + le32(static_cast<std::uint32_t>(contents.size() + 4)) + "AVI " + contents;
}

inline std::string avih(std::uint32_t microseconds, std::uint32_t totalFrames) {
    // Ten numbers and 16 reserved bytes make the usual 56. Width and height stay zero, so the
    // frame size has to come from the stream format.
    return chunk("avih", le32(microseconds) + le32(0) + le32(0) + le32(0) + le32(totalFrames) +
                             le32(0) + le32(1) + le32(0) + le32(0) + le32(0) +
                             std::string(16, '\0'));
}
inline std::string strh(const std::string& type, std::uint32_t scale, std::uint32_t rate,
                        std::uint32_t length) {
    return chunk("strh", type + "    " + le32(0) + le32(0) + le32(0) + le32(scale) + le32(rate) +
                             le32(0) + le32(length) + std::string(20, '\0'));
}
// BITMAPINFOHEADER followed by the palette's entries (0xRRGGBB).
inline std::string strf(std::int32_t width, std::int32_t height, int bitCount,
                        std::uint32_t compression, std::uint32_t colorsUsed = 0,
                        const std::vector<std::uint32_t>& palette = {}) {
    // A negative height keeps its two's complement bits, so -2 is stored as FE FF FF FF. The
    // colour count is independent of the palette passed, which lets a test promise more colours
    // than it supplies.
    std::string body = le32(40) + le32(static_cast<std::uint32_t>(width)) +
                       le32(static_cast<std::uint32_t>(height)) + le16(1) +
                       le16(static_cast<std::uint16_t>(bitCount)) + le32(compression) + le32(0) +
                       le32(0) + le32(0) + le32(colorsUsed) + le32(0);
    for (std::uint32_t rgb : palette)
        body += bytes({int(rgb & 0xFF), int((rgb >> 8) & 0xFF), int((rgb >> 16) & 0xFF), 0});
    return chunk("strf", body);
}
inline std::string videoStream(const std::string& format, std::uint32_t length = 0) {
    // Scale 1 and rate 10 mean 100,000 microseconds a frame, matching the default in the main
    // header.
    return list("strl", strh("vids", 1, 10, length) + format);
}
// A whole clip: headers with the given streams, then the movi list's contents.
inline std::string clip(const std::string& streams, const std::string& movi,
                        std::uint32_t microseconds = 100'000, std::uint32_t totalFrames = 0) {
    return riff(list("hdrl", avih(microseconds, totalFrames) + streams) + list("movi", movi));
}

}  // namespace kx::test
