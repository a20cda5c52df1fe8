/*
 * Turns the bytes of a RIFF AVI clip into 32-bit ARGB frames, all held in memory. A first pass
 * walks the nested chunks and records the format, the timing and views of the movie chunks in a
 * Layout; a second decodes, in file order, the chunks that belong to the first video stream.
 * Decoding waits for the whole walk, so the headers may come after the movie data. The views point
 * into the caller's bytes, which must stay alive during the parse, while the finished clip owns
 * its pixels. Damaged lengths are cut to the bytes present.
 */
#include "platform/avi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kx {
namespace {

// All decoded frames together, with what each frame costs besides its pixels.
constexpr std::uint64_t kMaxDecodedBytes = 128ull << 20;
// Keeps tiny frames from being almost free: a 1 by 1 frame counts as 4 + 64 = 68 bytes, which
// stops a clip at just under two million frames.
constexpr std::uint64_t kFrameOverhead = 64;
constexpr std::uint64_t kMaxFileBytes = 256ull << 20;
// Bounds the recursion of readMovie; lists nested deeper are skipped.
constexpr int kMaxListDepth = 8;
constexpr int kDefaultMicrosecondsPerFrame = 66666;
constexpr int kMinMicrosecondsPerFrame = 10'000;  // faster than any screen shows
constexpr int kMaxMicrosecondsPerFrame = 10'000'000;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kOpaqueBlack = 0xFF000000;

// Little-endian reads; callers check that the bytes are there.
std::uint16_t le16(std::string_view d, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                      static_cast<unsigned char>(d[at + 1]) << 8);
}
std::uint32_t le32(std::string_view d, std::size_t at) {
    return le16(d, at) | static_cast<std::uint32_t>(le16(d, at + 2)) << 16;
}

// Calls visit(id, body, cut) for each chunk of `data` in turn until it returns
// false. A size reaching past the data is cut to what is there (cut is then
// true), and that chunk is the last.
template <typename Visit>
void forEachChunk(std::string_view data, Visit&& visit) {
    // The loop condition leaves room for the 8-byte header, so the subtraction for the available
    // bytes cannot wrap. Chunks are padded to an even length that the size does not count: a size
    // of 5 moves on by 8 + 5 + 1 = 14. A missing last pad byte just ends the loop.
    std::size_t pos = 0;
    while (pos + 8 <= data.size()) {
        const std::string_view id = data.substr(pos, 4);
        const std::uint64_t declared = le32(data, pos + 4);
        const std::size_t available = data.size() - pos - 8;
        const bool cut = declared > available;
        const std::size_t size = cut ? available : static_cast<std::size_t>(declared);
        if (!visit(id, data.substr(pos + 8, size), cut) || cut) return;
        pos += 8 + size + (size & 1);
    }
}

// A LIST chunk's type and contents; false when it is no list.
bool asList(std::string_view id, std::string_view body, std::string_view& type,
            std::string_view& contents) {
    if (id != "LIST" || body.size() < 4) return false;
    type = body.substr(0, 4);
    contents = body.substr(4);
    return true;
}

// Height is kept positive, with the sign of the stored value moved to topDown. The palette holds
// opaque ARGB values and may have fewer than 256 entries, or none.
struct VideoFormat {
    int width = 0;
    int height = 0;
    bool topDown = false;
    int bitCount = 0;
    std::uint32_t compression = 0;
    std::vector<std::uint32_t> palette;
};

std::optional<VideoFormat> parseFormat(std::string_view strf, std::string& why) {
    // Both the chunk and the size the header states for itself must cover 40 bytes, since the
    // fields below are read at fixed offsets.
    if (strf.size() < 40 || le32(strf, 0) < 40) {
        why = "the video format is incomplete";
        return std::nullopt;
    }
    VideoFormat f;
    const auto width = static_cast<std::int32_t>(le32(strf, 4));
    const auto height = static_cast<std::int32_t>(le32(strf, 8));
    f.bitCount = le16(strf, 14);
    f.compression = le32(strf, 16);
    // The order matters: INT32_MIN has no positive counterpart, so it is refused before abs sees
    // it. The product is taken in 64 bits so that large sides cannot wrap to a small area.
    if (width <= 0 || height == 0 || height == INT32_MIN ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(std::abs(height)) >
            kMaxClipPixels) {
        why = "the frame size is out of range";
        return std::nullopt;
    }
    f.width = width;
    f.height = std::abs(height);
    f.topDown = height < 0;
    const bool supported = (f.compression == kBiRgb && (f.bitCount == 8 || f.bitCount == 24)) ||
                           (f.compression == kBiRle8 && f.bitCount == 8);
    if (!supported) {
        why = "the frames are neither uncompressed 8- or 24-bit nor RLE8";
        return std::nullopt;
    }
    if (f.bitCount == 8) {
        // The palette follows the header at the header's own stated size, capped so the
        // subtraction below cannot wrap. A used count of 0 means the full 256. The entries are
        // then limited to those present: a 1064-byte chunk with a 40-byte header has room for
        // (1064 - 40) / 4 = 256.
        const std::size_t paletteAt = std::min<std::size_t>(le32(strf, 0), strf.size());
        const std::uint32_t used = le32(strf, 32);
        std::size_t entries = used == 0 ? 256 : std::min<std::uint32_t>(used, 256);
        entries = std::min(entries, (strf.size() - paletteAt) / 4);
        for (std::size_t i = 0; i < entries; ++i) {
            const std::size_t at = paletteAt + 4 * i;
            const auto b = static_cast<unsigned char>(strf[at]);
            const auto g = static_cast<unsigned char>(strf[at + 1]);
            const auto r = static_cast<unsigned char>(strf[at + 2]);
            f.palette.push_back(kOpaqueBlack | r << 16 | g << 8 | b);
        }
    }
    return f;
}

// Turns frame chunks into pixels. RLE8 frames update the previous frame's palette
// indices, so the decoder keeps them between frames.
class FrameDecoder {
public:
    explicit FrameDecoder(const VideoFormat& f)
        : f_(f), pixels_(static_cast<std::size_t>(f.width) * f.height) {}

    // The frame's pixels; empty when the chunk is too short to hold a frame.
    std::vector<std::uint32_t> decode(std::string_view body) {
        if (f_.compression == kBiRle8) {
            // Before the first frame every index is 0, so pixels that frame leaves alone show
            // palette entry 0.
            if (indices_.empty()) indices_.assign(pixels_, 0);
            decodeRle8(body);
            return fromIndices(indices_);
        }
        const std::size_t bytesPerPixel = f_.bitCount / 8;
        // Stored rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and a
        // stride of 16.
        const std::size_t stride = (f_.width * bytesPerPixel + 3) & ~std::size_t{3};
        // Each row must be there in full, its padding included. Dividing avoids the product of
        // stride and height; surplus bytes are ignored.
        if (body.size() / stride < static_cast<std::size_t>(f_.height)) return {};
        std::vector<std::uint32_t> out(pixels_);
        for (int y = 0; y < f_.height; ++y) {
            const auto* row = reinterpret_cast<const unsigned char*>(body.data()) + y * stride;
            std::uint32_t* dst = out.data() + static_cast<std::size_t>(displayRow(y)) * f_.width;
            for (int x = 0; x < f_.width; ++x) {
                if (bytesPerPixel == 1) {
                    dst[x] = colour(row[x]);
                } else {
                    const unsigned char* p = row + 3 * x;
                    dst[x] = kOpaqueBlack | p[2] << 16 | p[1] << 8 | p[0];
                }
            }
        }
        return out;
    }

private:
    // Bottom-up frames store the lowest row first, so in a frame 4 rows high stored row 0 is shown
    // as row 3.
    int displayRow(int storedRow) const {
        return f_.topDown ? storedRow : f_.height - 1 - storedRow;
    }

    // An index beyond a short palette gives black instead of reading past its end.
    std::uint32_t colour(std::uint8_t index) const {
        return index < f_.palette.size() ? f_.palette[index] : kOpaqueBlack;
    }

    std::vector<std::uint32_t> fromIndices(const std::vector<std::uint8_t>& indices) const {
        std::vector<std::uint32_t> out(indices.size());
        std::transform(indices.begin(), indices.end(), out.begin(),
                       [this](std::uint8_t i) { return colour(i); });
        return out;
    }

    // Pairs of (count, index) runs and escapes: 0 0 end of line, 0 1 end of
    // bitmap, 0 2 dx dy move, 0 n n literal indices (padded to even). Pixels
    // beyond a row's end are dropped; whatever the data leaves alone keeps the
    // previous frame's index.
    void decodeRle8(std::string_view d) {
        const auto* p = reinterpret_cast<const unsigned char*>(d.data());
        const std::size_t n = d.size();
        std::size_t pos = 0;
        int x = 0, y = 0;
        // Writes a run or a literal at the cursor, clipped to the row. With width 10, x at 8 and a
        // count of 5, two pixels are written and x stops at 10. Since x never exceeds the width,
        // the room left is never negative, and further pixels are dropped until a line end resets
        // x.
        auto put = [&](int count, const unsigned char* literal, unsigned char value) {
            const int fit = std::clamp(f_.width - x, 0, count);
            if (y < f_.height && fit > 0) {
                std::uint8_t* dst =
                    indices_.data() + static_cast<std::size_t>(displayRow(y)) * f_.width + x;
                if (literal)
                    std::memcpy(dst, literal, fit);
                else
                    std::memset(dst, value, fit);
            }
            x = std::min(x + count, f_.width);
        };
        // Runs never wrap to the next row; only the line-end and move escapes change y. A move may
        // carry y past the last row, and this condition then ends the frame before anything is
        // written there.
        while (pos + 2 <= n && y < f_.height) {
            const unsigned char count = p[pos], value = p[pos + 1];
            pos += 2;
            if (count > 0) {
                put(count, nullptr, value);
            } else if (value == 0) {
                x = 0;
                ++y;
            } else if (value == 1) {
                return;
            } else if (value == 2) {
                if (pos + 2 > n) return;
                x = std::min(x + p[pos], f_.width);
                y += p[pos + 1];
                pos += 2;
            } else {
                // A literal cut off by the end of the data still gives the indices present. The
                // position moves by the full declared length all the same, so a cut one ends the
                // loop. A whole literal of 3 indices takes 4 bytes with its padding.
                const std::size_t length = std::min<std::size_t>(value, n - pos);
                put(static_cast<int>(length), p + pos, 0);
                pos += value + (value & 1);
            }
        }
    }

    // Held by reference, so the format must outlive the decoder.
    const VideoFormat& f_;
    std::size_t pixels_;
    std::vector<std::uint8_t> indices_;
};

// What the headers and the movi list hold, before any frame is decoded.
struct Layout {
    std::uint32_t avihMicroseconds = 0;
    // 64 bits wide so that the scale times 1,000,000 cannot overflow in frameInterval.
    std::uint64_t strhScale = 0, strhRate = 0;
    std::optional<VideoFormat> video;
    // Stays -1 until a video stream is found. Once it is set, an empty video means the format was
    // refused and formatWhy says why.
    int videoStream = -1;
    int streams = 0;
    std::string formatWhy;
    std::vector<std::pair<std::string_view, std::string_view>> chunks;  // movi, in order
};

void readStreamList(std::string_view contents, Layout& layout) {
    std::string_view strh, strf;
    bool hasStrf = false;
    forEachChunk(contents, [&](std::string_view id, std::string_view body, bool) {
        if (id == "strh") strh = body;
        if (id == "strf") {
            strf = body;
            hasStrf = true;
        }
        return true;
    });
    // Streams of other kinds are counted too, because the ids of movie chunks carry the stream's
    // position among them all. The first video stream is final: if its format is refused, a later
    // one is not tried.
    const int index = layout.streams++;
    if (layout.videoStream >= 0 || strh.size() < 4 || strh.substr(0, 4) != "vids") return;
    layout.videoStream = index;
    // A shorter header is accepted; scale and rate then stay 0 and frameInterval does without
    // them.
    if (strh.size() >= 28) {
        layout.strhScale = le32(strh, 20);
        layout.strhRate = le32(strh, 24);
    }
    if (!hasStrf) {
        layout.formatWhy = "the video stream has no format";
        return;
    }
    layout.video = parseFormat(strf, layout.formatWhy);
}

void readHeaderList(std::string_view contents, Layout& layout) {
    forEachChunk(contents, [&](std::string_view id, std::string_view body, bool) {
        std::string_view type, inner;
        if (id == "avih" && body.size() >= 4) layout.avihMicroseconds = le32(body, 0);
        if (asList(id, body, type, inner) && type == "strl") readStreamList(inner, layout);
        return true;
    });
}

// Flattens "rec " groups into one sequence, keeping file order. Chunks of every stream are
// gathered here, as the number of the video stream may not be known yet.
void readMovie(std::string_view contents, Layout& layout, int depth) {
    forEachChunk(contents, [&](std::string_view id, std::string_view body, bool cut) {
        std::string_view type, inner;
        if (asList(id, body, type, inner)) {
            if (type == "rec " && depth < kMaxListDepth) readMovie(inner, layout, depth + 1);
        } else if (!(cut && body.empty())) {  // empty means "the same again" only when whole
            layout.chunks.emplace_back(id, body);
        }
        return true;
    });
}

bool isFrameOf(std::string_view id, int stream) {
    // The id has two decimal digits for the stream, so stream 3 matches "03db" and "03dc", and a
    // number above 99 cannot be written.
    if (stream > 99) return false;
    const char tens = static_cast<char>('0' + stream / 10),
               units = static_cast<char>('0' + stream % 10);
    return id[0] == tens && id[1] == units && (id.substr(2) == "db" || id.substr(2) == "dc");
}

int frameInterval(const Layout& layout) {
    // The main header's interval comes first, then the stream's scale over rate: 1 over 15 gives
    // 66666 microseconds. A quotient that rounds down to 0 takes the default, and the clamp makes
    // the result fit an int.
    std::uint64_t us = layout.avihMicroseconds;
    if (us == 0 && layout.strhScale > 0 && layout.strhRate > 0)
        us = layout.strhScale * 1'000'000 / layout.strhRate;
    if (us == 0) return kDefaultMicrosecondsPerFrame;
    return static_cast<int>(
        std::clamp<std::uint64_t>(us, kMinMicrosecondsPerFrame, kMaxMicrosecondsPerFrame));
}

std::optional<AviClip> fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return std::nullopt;
}

}  // namespace

std::optional<AviClip> parseAvi(std::string_view data, std::string* why) {
    if (data.size() < 12 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "AVI ")
        return fail(why, "not an AVI clip");
    // The RIFF size counts from byte 8 and so includes the 4-byte form type, which is taken off
    // for the chunk data. A size of 100 in a 200-byte file gives 96 bytes of chunks; what follows
    // them is not read.
    const std::size_t riffSize = std::min<std::uint64_t>(le32(data, 4), data.size() - 8);
    const std::string_view riff = data.substr(12, riffSize >= 4 ? riffSize - 4 : 0);

    Layout layout;
    bool sawMovie = false;
    forEachChunk(riff, [&](std::string_view id, std::string_view body, bool) {
        std::string_view type, contents;
        if (!asList(id, body, type, contents)) return true;
        if (type == "hdrl") readHeaderList(contents, layout);
        // Only the first movie list counts.
        if (type == "movi" && !sawMovie) {
            sawMovie = true;
            readMovie(contents, layout, 0);
        }
        return true;
    });
    if (layout.videoStream < 0) return fail(why, "the clip has no video stream");
    if (!layout.video) return fail(why, layout.formatWhy);

    const VideoFormat& format = *layout.video;
    AviClip clip;
    clip.width = format.width;
    clip.height = format.height;
    clip.microsecondsPerFrame = frameInterval(layout);
    const std::uint64_t frameCost =
        std::uint64_t(format.width) * format.height * 4 + kFrameOverhead;
    FrameDecoder decoder(format);
    for (const auto& [id, body] : layout.chunks) {
        if (!isFrameOf(id, layout.videoStream)) continue;
        // Checked before decoding, so the limit is never passed even for a moment. A clip that is
        // too long is shortened, not refused: at 320 by 240 a frame costs 307,264 bytes, and 436
        // of them fit.
        if ((clip.frames.size() + 1) * frameCost > kMaxDecodedBytes) break;
        if (body.empty()) {
            // An empty frame chunk shows the previous frame again.
            if (!clip.frames.empty()) clip.frames.push_back(clip.frames.back());
            continue;
        }
        std::vector<std::uint32_t> frame = decoder.decode(body);
        // An uncompressed frame that is too short is left out, and decoding goes on with the next
        // chunk.
        if (!frame.empty()) clip.frames.push_back(std::move(frame));
    }
    if (clip.frames.empty()) return fail(why, "the clip has no frames");
    return clip;
}

std::optional<AviClip> readAvi(const std::string& localPath, std::string* why) {
    // Opened at its end so that tellg gives the size, which is checked before memory is set aside
    // for the contents.
    std::ifstream in(localPath, std::ios::binary | std::ios::ate);
    if (!in) return fail(why, "cannot open " + localPath);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFileBytes)
        return fail(why, "the clip is too large: " + localPath);
    std::string data(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    // A read that comes up short, as when the file has shrunk since it was measured, fails here.
    if (!in.read(data.data(), size)) return fail(why, "cannot read " + localPath);
    return parseAvi(data, why);
}

}  // namespace kx
