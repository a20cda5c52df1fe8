// Writes clips in the form the reader plays: one video stream of 8-bit frames,
// uncompressed or RLE8, with an index.
#include <algorithm>
#include <cstring>

#include "platform/avi.h"

namespace kx {
namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;

// Builds nested RIFF chunks in one string, all numbers little-endian. A chunk's size is unknown
// when it starts, so begin() writes zero and returns the offset of the body, and end() patches the
// four bytes just before that offset. Inner chunks must be ended before the one around them, or
// the outer size would miss their bytes.
class RiffWriter {
public:
    void fourcc(const char* id) { out_.append(id, 4); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<char>(v & 0xFF));
        out_.push_back(static_cast<char>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v & 0xFFFF));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void bytes(std::string_view b) { out_.append(b); }
    // Starts a chunk; end() fills in its size.
    std::size_t begin(const char* id) {
        fourcc(id);
        u32(0);
        return out_.size();
    }
    std::size_t beginList(const char* listId, const char* type) {
        // The offset is taken before the type is written, so the list's size includes those four
        // type bytes.
        const std::size_t at = begin(listId);
        fourcc(type);
        return at;
    }
    void end(std::size_t bodyAt) {
        const auto size = static_cast<std::uint32_t>(out_.size() - bodyAt);
        for (int i = 0; i < 4; ++i) out_[bodyAt - 4 + i] = static_cast<char>(size >> (8 * i));
        // RIFF chunks start at even offsets. The pad byte comes after the size is taken, so a
        // 5-byte body records 5 but occupies 6; an enclosing chunk, ended later, does count the
        // pad.
        if (size & 1) out_.push_back('\0');
    }
    std::size_t size() const { return out_.size(); }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Stored bottom row first, each row padded to four bytes.
std::string storeUncompressed(const std::vector<std::uint8_t>& frame, int width, int height) {
    // Rounds the width up to a multiple of four: 5 becomes 8, 272 stays 272. The padding bytes
    // stay zero from the string's initial fill.
    const std::size_t stride = (static_cast<std::size_t>(width) + 3) & ~std::size_t{3};
    std::string out(stride * height, '\0');
    for (int y = 0; y < height; ++y)
        std::memcpy(out.data() + (height - 1 - y) * stride, frame.data() + std::size_t(y) * width,
                    width);
    return out;
}

// Every frame whole (a key frame), bottom row first: runs of two or more equal
// indices as runs, other stretches of three or more as literals.
std::string encodeRle8(const std::vector<std::uint8_t>& frame, int width, int height) {
    std::string out;
    // RLE8 is a stream of byte pairs. A non-zero first byte repeats the second that many times; a
    // zero first byte makes the second a code: 0 ends the row, 1 ends the frame, 3 or more
    // announces that many literal indices.
    auto pair = [&](int a, int b) {
        out.push_back(static_cast<char>(a));
        out.push_back(static_cast<char>(b));
    };
    for (int y = height - 1; y >= 0; --y) {
        const std::uint8_t* row = frame.data() + static_cast<std::size_t>(y) * width;
        int x = 0;
        while (x < width) {
            int run = 1;
            while (x + run < width && run < 255 && row[x + run] == row[x]) ++run;
            if (run >= 2) {
                pair(run, row[x]);
                x += run;
                continue;
            }
            int literal = 1;
            // Extends the stretch until the next two indices are equal, leaving that pair to start
            // a run. In the row 1 2 3 3 it stops at two, and 3 3 becomes a run. The bounds test
            // inside keeps the comparison within the row and lets the row's last index join the
            // stretch.
            while (x + literal < width && literal < 255 &&
                   !(x + literal + 1 < width && row[x + literal] == row[x + literal + 1]))
                ++literal;
            // Counts of 1 and 2 after a zero byte already have other meanings, so one or two lone
            // indices go out as runs of length one instead.
            if (literal >= 3) {
                pair(0, literal);
                out.append(reinterpret_cast<const char*>(row + x), literal);
                // Literal data is padded to an even length, which the count leaves out.
                if (literal & 1) out.push_back('\0');
            } else {
                for (int i = 0; i < literal; ++i) pair(1, row[x + i]);
            }
            x += literal;
        }
        // Row 0 is the last one stored, so it gets the end-of-frame code in place of the
        // end-of-row code.
        pair(0, y == 0 ? 1 : 0);
    }
    return out;
}

}  // namespace

std::string writeAvi8(int width, int height, int microsecondsPerFrame,
                      const std::vector<std::uint32_t>& palette,
                      const std::vector<std::vector<std::uint8_t>>& frames, bool rle) {
    // The signs are tested first, so the conversions to 64 bits cannot wrap, and the product is
    // formed in 64 bits, where two ints cannot overflow it.
    if (width <= 0 || height <= 0 ||
        std::uint64_t(width) * std::uint64_t(height) > kMaxClipPixels ||
        microsecondsPerFrame <= 0 || palette.empty() || palette.size() > 256 || frames.empty())
        return {};
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    // Frames are encoded before anything is written because the headers, which come first, need
    // the size of the largest one.
    std::vector<std::string> stored;
    std::size_t largest = 0;
    for (const auto& frame : frames) {
        // One frame of the wrong size rejects the whole clip. Both encoders index by width and
        // height without checking, so this test keeps them inside the data.
        if (frame.size() != pixels) return {};
        stored.push_back(rle ? encodeRle8(frame, width, height)
                             : storeUncompressed(frame, width, height));
        largest = std::max(largest, stored.back().size());
    }
    const auto count = static_cast<std::uint32_t>(frames.size());
    const auto bufferSize = static_cast<std::uint32_t>(largest);
    // The digits are the stream number, 0; "dc" marks compressed frames and "db" uncompressed
    // ones.
    const char* frameId = rle ? "00dc" : "00db";

    RiffWriter w;
    const std::size_t riff = w.beginList("RIFF", "AVI ");
    const std::size_t hdrl = w.beginList("LIST", "hdrl");
    const std::size_t avih = w.begin("avih");
    w.u32(static_cast<std::uint32_t>(microsecondsPerFrame));
    w.u32(0);     // max bytes per second
    w.u32(0);     // padding granularity
    w.u32(0x10);  // has an index
    w.u32(count);
    w.u32(0);  // initial frames
    w.u32(1);  // streams
    w.u32(bufferSize);
    w.u32(static_cast<std::uint32_t>(width));
    w.u32(static_cast<std::uint32_t>(height));
    for (int i = 0; i < 4; ++i) w.u32(0);
    w.end(avih);

    const std::size_t strl = w.beginList("LIST", "strl");
    const std::size_t strh = w.begin("strh");
    w.fourcc("vids");
    w.fourcc(rle ? "mrle" : "DIB ");
    w.u32(0);                                                 // flags
    w.u16(0);                                                 // priority
    w.u16(0);                                                 // language
    w.u32(0);                                                 // initial frames
    // Keeping the period as the scale makes the rate an exact fraction: 80,000 microseconds gives
    // 1,000,000 / 80,000 = 12.5 frames per second.
    w.u32(static_cast<std::uint32_t>(microsecondsPerFrame));  // scale: frames per second
    w.u32(1'000'000);                                         // is rate / scale
    w.u32(0);                                                 // start
    w.u32(count);
    w.u32(bufferSize);
    w.u32(0xFFFFFFFF);  // quality: default
    w.u32(0);           // sample size: varies
    w.u16(0);
    w.u16(0);
    w.u16(static_cast<std::uint16_t>(width));
    w.u16(static_cast<std::uint16_t>(height));
    w.end(strh);

    const std::size_t strf = w.begin("strf");
    w.u32(40);
    w.u32(static_cast<std::uint32_t>(width));
    // A positive height declares rows stored bottom first, the order both encoders produce.
    w.u32(static_cast<std::uint32_t>(height));
    w.u16(1);  // planes
    w.u16(8);  // bits per pixel
    w.u32(rle ? kBiRle8 : kBiRgb);
    w.u32(rle ? 0 : static_cast<std::uint32_t>(storeUncompressed(frames[0], width, height).size()));
    w.u32(0);  // pixels per metre, x and y
    w.u32(0);
    w.u32(static_cast<std::uint32_t>(palette.size()));
    w.u32(0);  // all colours important
    for (std::uint32_t rgb : palette) {
        // Palette entries are stored blue, green, red, zero, so 0xE8B84A becomes 4A B8 E8 00. The
        // braces build the string from four characters, so zero bytes are kept.
        w.bytes(std::string{static_cast<char>(rgb & 0xFF), static_cast<char>((rgb >> 8) & 0xFF),
                            static_cast<char>((rgb >> 16) & 0xFF), '\0'});
    }
    w.end(strf);
    w.end(strl);
    w.end(hdrl);

    const std::size_t movi = w.beginList("LIST", "movi");
    const std::size_t moviType = movi;  // index offsets count from the list's type
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index;  // offset, size
    for (const std::string& frame : stored) {
        // The offset is noted before the chunk header is written, so it points at the frame's id.
        // The first is 4, just past the list type; after a 10-byte frame the next is 4 + 8 + 10 =
        // 22. The size excludes any pad byte.
        index.emplace_back(static_cast<std::uint32_t>(w.size() - moviType),
                           static_cast<std::uint32_t>(frame.size()));
        const std::size_t chunk = w.begin(frameId);
        w.bytes(frame);
        w.end(chunk);
    }
    w.end(movi);

    const std::size_t idx1 = w.begin("idx1");
    for (const auto& [offset, size] : index) {
        w.fourcc(frameId);
        w.u32(0x10);  // key frame
        w.u32(offset);
        w.u32(size);
    }
    w.end(idx1);
    w.end(riff);
    return w.take();
}

}  // namespace kx
