// The clip reader and writer: what plays, and what lying clips cannot do to it.
#include "platform/avi.h"

#include <gtest/gtest.h>

#include <set>

#include "riff_builder.h"

namespace kx {
namespace {

using namespace kx::test;

// Decoded pixels carry a full alpha byte above the 0xRRGGBB colour, while palettes leave that byte
// zero.
constexpr std::uint32_t kOpaque = 0xFF000000;
const std::vector<std::uint32_t> kPalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0x123456};

// Turns palette indices into the pixels the reader should return: with the default palette, index
// 4 becomes 0xFF123456. An index outside the palette throws from at() instead of giving a wrong
// expectation.
std::vector<std::uint32_t> colours(const std::vector<std::uint8_t>& indices,
                                   const std::vector<std::uint32_t>& palette = kPalette) {
    std::vector<std::uint32_t> out;
    for (std::uint8_t i : indices) out.push_back(kOpaque | palette.at(i));
    return out;
}

// Frames with long runs (past 255), lone pixels, pairs and stretches of literals.
std::vector<std::vector<std::uint8_t>> sampleFrames(int width, int height, int count) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (int f = 0; f < count; ++f) {
        std::vector<std::uint8_t> frame;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // The pattern depends on row plus frame number, so each row changes from one frame
                // to the next. A clip of three rows meets patterns 0, 1 and 2 in its first frame,
                // and the fourth from its second frame on.
                switch ((y + f) % 4) {
                    case 0:
                        // One colour across the whole row. At width 301 that is longer than the
                        // 255 pixels one RLE run can count, so the writer has to split it.
                        frame.push_back(1);
                        break;
                    case 1:
                        // Counts 0 1 2 3 4 and starts over, so no two neighbours are equal and
                        // runs gain nothing.
                        frame.push_back(static_cast<std::uint8_t>(x % 5));
                        break;
                    case 2:
                        // Gives pairs: 2 2 3 3 2 2 and so on.
                        frame.push_back(static_cast<std::uint8_t>((x / 2) % 2 + 2));
                        break;
                    default:
                        // Mixes lone pixels irregularly; in frame 0 the row starts 4 1 0 4 0 1 4.
                        frame.push_back(
                            static_cast<std::uint8_t>((x * 7 + f) % 3 == 0 ? 4 : x % 2));
                }
            }
        frames.push_back(frame);
    }
    return frames;
}

// One clip shape, written either uncompressed or as RLE8.
struct RoundTripCase {
    int width, height;
    bool rle;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// The writer's output goes straight into the reader, so both have to agree on row order, padding
// and run coding. The indices come back as opaque colours, hence the conversion before comparing.
TEST_P(RoundTripTest, WrittenFramesReadBackPixelForPixel) {
    const auto [width, height, rle] = GetParam();
    const auto frames = sampleFrames(width, height, 4);
    const std::string data = writeAvi8(width, height, 50'000, kPalette, frames, rle);
    ASSERT_FALSE(data.empty());

    std::string why;
    const auto clip = parseAvi(data, &why);
    ASSERT_TRUE(clip) << why;
    EXPECT_EQ(clip->width, width);
    EXPECT_EQ(clip->height, height);
    EXPECT_EQ(clip->microsecondsPerFrame, 50'000);
    ASSERT_EQ(clip->frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(clip->frames[i], colours(frames[i])) << "frame " << i;
}

// Width 7 needs one padding byte to reach a row of 8, and 301 needs three to reach 304. Width 301
// also takes runs past 255, and 1 x 1 is the smallest frame there is.
INSTANTIATE_TEST_SUITE_P(Clips, RoundTripTest,
                         ::testing::Values(RoundTripCase{7, 3, false}, RoundTripCase{7, 3, true},
                                           RoundTripCase{301, 5, false},
                                           RoundTripCase{301, 5, true}, RoundTripCase{1, 1, true}));

// An empty string is the writer's refusal. The single frame has 6 pixels, which fits 3 x 2 but not
// 3 x 3. The other refusals are a zero width, an empty palette, 257 colours where an 8-bit index
// reaches 256, and no frames at all.
TEST(WriteAvi8Test, RefusesFramesThatDoNotFit) {
    const std::vector<std::vector<std::uint8_t>> one = {std::vector<std::uint8_t>(6, 1)};
    EXPECT_FALSE(writeAvi8(3, 2, 1000, kPalette, one, false).empty());
    EXPECT_TRUE(writeAvi8(3, 3, 1000, kPalette, one, false).empty());
    EXPECT_TRUE(writeAvi8(0, 2, 1000, kPalette, one, false).empty());
    EXPECT_TRUE(writeAvi8(3, 2, 1000, {}, one, false).empty());
    EXPECT_TRUE(writeAvi8(3, 2, 1000, std::vector<std::uint32_t>(257), one, false).empty());
    EXPECT_TRUE(writeAvi8(3, 2, 1000, kPalette, {}, true).empty());
}

TEST(Avi24Test, BottomUpAndTopDownRowsWithPadding) {
    // 3 pixels of 3 bytes: each row padded from 9 to 12 bytes.
    auto bgr = [](std::uint32_t rgb) {
        // Stores blue first, as 24-bit bitmaps do: 0x010203 becomes the bytes 03 02 01.
        return bytes({int(rgb & 0xFF), int((rgb >> 8) & 0xFF), int(rgb >> 16)});
    };
    // The padding is 7f rather than zero, so a reader that took it for pixels would show a wrong
    // colour.
    const std::string firstStored = bgr(0x010203) + bgr(0x040506) + bgr(0x070809) + "\x7f\x7f\x7f";
    const std::string secondStored = bgr(0xA0B0C0) + bgr(0xD0E0F0) + bgr(0x112233) + "\x7f\x7f\x7f";
    const std::vector<std::uint32_t> firstRow = {kOpaque | 0x010203, kOpaque | 0x040506,
                                                 kOpaque | 0x070809};
    const std::vector<std::uint32_t> secondRow = {kOpaque | 0xA0B0C0, kOpaque | 0xD0E0F0,
                                                  kOpaque | 0x112233};
    auto rows = [](std::vector<std::uint32_t> top, const std::vector<std::uint32_t>& bottom) {
        top.insert(top.end(), bottom.begin(), bottom.end());
        return top;
    };
    for (const bool topDown : {false, true}) {
        // A negative height marks rows stored from the top. The bytes are the same in both rounds;
        // only the header differs, and the parsed height is 2 either way.
        const std::string data = clip(videoStream(strf(3, topDown ? -2 : 2, 24, 0)),
                                      chunk("00db", firstStored + secondStored));
        std::string why;
        const auto parsed = parseAvi(data, &why);
        ASSERT_TRUE(parsed) << why;
        EXPECT_EQ(parsed->height, 2);
        ASSERT_EQ(parsed->frames.size(), 1u);
        EXPECT_EQ(parsed->frames[0],
                  topDown ? rows(firstRow, secondRow) : rows(secondRow, firstRow))
            << (topDown ? "top-down" : "bottom-up");
    }
}

TEST(Rle8Test, EscapesAndPartialUpdatesOfThePreviousFrame) {
    // 4 x 2, stored bottom row first.
    const std::string format = strf(4, 2, 8, 1, 5, kPalette);
    // A count and an index make a run, 0 0 ends the row and 0 1 ends the bitmap, so these eight
    // bytes fill both rows of four.
    const std::string whole = bytes({4, 1, 0, 0, 4, 1, 0, 1});  // all index 1
    // Move to x 1 of the top row, two of index 2, end of bitmap: the rest stays.
    const std::string update = bytes({0, 2, 1, 1, 2, 2, 0, 1});
    // A literal of three padded to even, then one pixel; a run past the row's end
    // is cut there and does not wrap into the next row.
    const std::string literal = bytes({0, 3, 3, 4, 0, 0, 1, 2, 0, 0, 6, 4, 0, 1});
    // The three chunks build on each other: the second relies on the pixels the first one left
    // behind.
    const std::string data = clip(
        videoStream(format), chunk("00dc", whole) + chunk("00dc", update) + chunk("00dc", literal));
    std::string why;
    const auto parsed = parseAvi(data, &why);
    ASSERT_TRUE(parsed) << why;
    ASSERT_EQ(parsed->frames.size(), 3u);
    EXPECT_EQ(parsed->frames[0], colours({1, 1, 1, 1, 1, 1, 1, 1}));
    // Expected pixels are listed top row first, the reverse of the stored order. The move 0 2 1 1
    // goes one right and one up from the bottom left, so the 2s land at x 1 and 2 of the top row.
    EXPECT_EQ(parsed->frames[1], colours({1, 2, 2, 1, 1, 1, 1, 1}));
    // The bottom row comes from the literal 3 4 0 and the single 2. The run of six 4s fills the
    // four pixels of the top row and loses two.
    EXPECT_EQ(parsed->frames[2], colours({4, 4, 4, 4, 3, 4, 0, 2}));
}

TEST(AviLayoutTest, FindsTheVideoStreamAmongOthersAndInsideRecordLists) {
    // Being listed first, the audio is stream 0 and the video becomes stream 1, so the frames
    // below are named 01db and the sound chunks 00wb.
    const std::string audio = list("strl", strh("auds", 1, 8000, 0) + chunk("strf", "wave"));
    const std::string format = strf(2, 1, 8, 0, 5, kPalette);
    const std::string movi = chunk("00wb", "sound") + chunk("JUNK", "xx") +
                             list("rec ", chunk("01db", bytes({1, 2, 0, 0}))) +
                             chunk("00wb", "more") + chunk("01db", bytes({3, 4, 0, 0}));
    // The index chunk is added after the RIFF chunk has been closed, outside its declared size,
    // and must not disturb the reading.
    const std::string data = clip(audio + videoStream(format), movi) + chunk("idx1", "");
    std::string why;
    const auto parsed = parseAvi(data, &why);
    ASSERT_TRUE(parsed) << why;
    ASSERT_EQ(parsed->frames.size(), 2u);
    EXPECT_EQ(parsed->frames[0], colours({1, 2}));
    EXPECT_EQ(parsed->frames[1], colours({3, 4}));
}

TEST(AviLayoutTest, EmptyFrameChunksRepeatThePreviousFrame) {
    const std::string format = strf(2, 1, 8, 0, 5, kPalette);
    const std::string data =
        clip(videoStream(format),
             chunk("00db", "") + chunk("00db", bytes({1, 2, 0, 0})) + chunk("00db", ""));
    const auto parsed = parseAvi(data);
    ASSERT_TRUE(parsed);
    // Three chunks give two frames. The first empty one has no earlier frame to repeat and is
    // dropped; the last repeats 1 2.
    ASSERT_EQ(parsed->frames.size(), 2u);
    EXPECT_EQ(parsed->frames[1], colours({1, 2}));
}

TEST(AviLayoutTest, FrameRateFromTheMainHeaderElseTheStreamElseADefault) {
    const std::string format = strf(1, 1, 8, 0, 1, {0});
    const std::string frame = chunk("00db", bytes({0, 0, 0, 0}));
    // Scale over rate is the length of a frame in seconds: 1/25 s is 40,000 microseconds.
    const std::string rated = list("strl", strh("vids", 1, 25, 1) + format);
    const std::string unrated = list("strl", strh("vids", 0, 0, 1) + format);
    // The main header wins when it is not zero, then comes the stream's rate. With both zero the
    // default of 66,666 applies, about 15 frames a second. A header value of 1 microsecond is
    // raised to 10,000.
    EXPECT_EQ(parseAvi(clip(rated, frame, 80'000))->microsecondsPerFrame, 80'000);
    EXPECT_EQ(parseAvi(clip(rated, frame, 0))->microsecondsPerFrame, 40'000);
    EXPECT_EQ(parseAvi(clip(unrated, frame, 0))->microsecondsPerFrame, 66'666);
    EXPECT_EQ(parseAvi(clip(rated, frame, 1))->microsecondsPerFrame, 10'000);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct RefusedCase {
    const char* what;
    std::string data;
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, GivesAReasonAndNoClip) {
    std::string why;
    EXPECT_FALSE(parseAvi(GetParam().data, &why));
    EXPECT_FALSE(why.empty());
}

// One row of two 8-bit pixels, padded to four bytes.
const std::string kFrame2x1 = chunk("00db", bytes({1, 2, 0, 0}));

// Where the video format is complete, the chunk list is usually well formed and one header value
// is wrong. The size limit is pinned by 4096 x 4097, one row more than the 4096 x 4096 clip
// accepted further down. In the last case a 2 x 2 frame needs 8 bytes and the chunk has 4.
INSTANTIATE_TEST_SUITE_P(
    Clips, RefusedTest,
    ::testing::Values(
        RefusedCase{"empty", ""}, RefusedCase{"not_RIFF", "JUNK" + le32(4) + "AVI "},
        RefusedCase{"a_wave_file", "RIFF" + le32(4) + "WAVE"},
        RefusedCase{"no_video_stream",
                    clip(list("strl", strh("auds", 1, 1, 0) + chunk("strf", "")), kFrame2x1)},
        RefusedCase{"no_format", clip(list("strl", strh("vids", 1, 1, 0)), kFrame2x1)},
        RefusedCase{"short_format",
                    clip(list("strl", strh("vids", 1, 1, 0) + chunk("strf", le32(40) + le32(2))),
                         kFrame2x1)},
        RefusedCase{"huge_frames", clip(videoStream(strf(100000, 100000, 8, 0)), kFrame2x1)},
        RefusedCase{"just_too_large", clip(videoStream(strf(4096, 4097, 8, 1)), kFrame2x1)},
        RefusedCase{"no_width", clip(videoStream(strf(0, 1, 8, 0)), kFrame2x1)},
        RefusedCase{"negative_width", clip(videoStream(strf(-2, 1, 8, 0)), kFrame2x1)},
        RefusedCase{"no_height", clip(videoStream(strf(2, 0, 8, 0)), kFrame2x1)},
        RefusedCase{"16_bit", clip(videoStream(strf(2, 1, 16, 0)), kFrame2x1)},
        RefusedCase{"24_bit_RLE", clip(videoStream(strf(2, 1, 24, 1)), kFrame2x1)},
        RefusedCase{"motion_JPEG", clip(videoStream(strf(2, 1, 24, 0x47504A4D)), kFrame2x1)},
        RefusedCase{"no_frames", clip(videoStream(strf(2, 1, 8, 0)), chunk("00wb", "x"))},
        RefusedCase{"only_short_frames", clip(videoStream(strf(2, 2, 8, 0)), kFrame2x1)}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.what); });

TEST(LyingClipTest, AFrameCountLargerThanTheDataPlaysTheFramesThatExist) {
    const std::string format = strf(2, 1, 8, 0, 5, kPalette);
    // Both the main header and the stream header claim 1000 frames, but the result follows the
    // chunks found.
    const std::string data =
        clip(videoStream(format, 1000), kFrame2x1 + kFrame2x1 + kFrame2x1, 100'000, 1000);
    const auto parsed = parseAvi(data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frames.size(), 3u);
}

TEST(LyingClipTest, ChunkSizesPastTheEndKeepTheWholeFramesBeforeThem) {
    const std::string format = strf(2, 2, 8, 0, 5, kPalette);
    const std::string whole = chunk("00db", bytes({1, 2, 0, 0, 3, 4, 0, 0}));
    // The last frame says it holds a gigabyte and has two bytes; RIFF and movi lie too.
    std::string data = clip(videoStream(format), whole + whole + chunk("00db", "\1\2", 1 << 30));
    // Offset 4 holds the RIFF size. The size of the movi list sits in the four bytes just before
    // its type, hence movi - 4 below.
    data.replace(4, 4, le32(0xFFFFFFF0));
    const std::size_t movi = data.find("movi");
    data.replace(movi - 4, 4, le32(0x7FFFFFFF));
    const auto parsed = parseAvi(data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frames.size(), 2u);
}

TEST(LyingClipTest, AnOddLastChunkWithoutItsPadByteEndsTheList) {
    std::string data =
        clip(videoStream(strf(2, 1, 8, 0, 5, kPalette)), kFrame2x1 + chunk("JUNK", "abc"));
    // The movi list comes last, so this removes the pad byte after "abc" and leaves the enclosing
    // sizes one byte too large.
    data.pop_back();
    const auto parsed = parseAvi(data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frames.size(), 1u);
}

TEST(LyingClipTest, APaletteShorterThanItsCountGivesBlackForTheMissingColours) {
    // The header promises 256 colours and two are present. Index 200 lies within the promised
    // count but beyond the stored entries, so it has to come out as opaque black.
    const std::string format = strf(2, 1, 8, 0, 256, {0xFFFFFF, 0x00FF00});
    const auto parsed = parseAvi(clip(videoStream(format), chunk("00db", bytes({1, 200, 0, 0}))));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frames[0], (std::vector<std::uint32_t>{kOpaque | 0x00FF00, kOpaque}));
}

TEST(LyingClipTest, EveryTruncationGivesWholeFramesOrARefusal) {
    for (const bool rle : {false, true}) {
        const auto frames = sampleFrames(9, 4, 3);
        const std::string data = writeAvi8(9, 4, 50'000, kPalette, frames, rle);
        // Runs from no bytes at all to the complete clip, so the cut falls inside each header,
        // size field and frame once.
        for (std::size_t cut = 0; cut <= data.size(); ++cut) {
            const auto parsed = parseAvi(std::string_view(data).substr(0, cut));
            // A refusal is a valid result here, as when the headers themselves are cut.
            if (!parsed) continue;
            ASSERT_LE(parsed->frames.size(), 3u) << "cut at " << cut;
            for (const auto& frame : parsed->frames) ASSERT_EQ(frame.size(), 36u);
            if (rle) continue;
            // Uncompressed frames are whole or absent.
            for (std::size_t i = 0; i < parsed->frames.size(); ++i)
                ASSERT_EQ(parsed->frames[i], colours(frames[i])) << "cut at " << cut;
        }
        // The uncut clip must still give all three frames, or a reader that refused everything
        // would pass.
        ASSERT_EQ(parseAvi(data)->frames.size(), 3u);
    }
}

TEST(LyingClipTest, RepeatedLargeFramesStopAtTheMemoryCap) {
    // 4096 x 4096 in RLE8: a tiny chunk each, 64 MB a frame once decoded.
    std::string movi = chunk("00dc", bytes({0, 1}));
    // Each further chunk draws two pixels in four bytes of data, yet costs a full decoded frame of
    // 4096 x 4096 x 4 bytes. The cap of 256 MB holds four of those, so most of the 41 chunks must
    // be left out.
    for (int i = 0; i < 40; ++i) movi += chunk("00dc", bytes({2, 1, 0, 1}));
    const auto parsed = parseAvi(clip(videoStream(strf(4096, 4096, 8, 1, 2, {0, 0xFFFFFF})), movi));
    ASSERT_TRUE(parsed);
    EXPECT_GE(parsed->frames.size(), 1u);
    EXPECT_LE(parsed->frames.size() * 4096 * 4096 * 4, 256u << 20);
}

TEST(LyingClipTest, DeeplyNestedListsEndQuietly) {
    constexpr int kLevels = 20000;
    std::string nested;
    // Written from the outside in, with sizes worked out beforehand. The innermost list holds its
    // type and a 12-byte frame, 16 bytes in all, and each level outwards adds a 12-byte header, so
    // the outermost declares 240,004.
    for (int level = kLevels; level >= 1; --level)
        nested += "LIST" + le32(4 + kFrame2x1.size() + 12 * (level - 1)) + "rec ";
    nested += kFrame2x1;
    const auto parsed =
        parseAvi(clip(videoStream(strf(2, 1, 8, 0, 5, kPalette)), nested + kFrame2x1));
    ASSERT_TRUE(parsed);
    // The one frame is the plain one after the nest; the frame at the bottom of 20,000 levels is
    // not reached.
    EXPECT_EQ(parsed->frames.size(), 1u);
}

TEST(ReadAviTest, AMissingFileIsRefusedWithAReason) {
    std::string why;
    EXPECT_FALSE(readAvi("/nonexistent/filecopy.avi", &why));
    EXPECT_NE(why.find("/nonexistent/filecopy.avi"), std::string::npos);
}

TEST(DemoClipTest, IsAnAnimationOfOurOwn) {
    const std::string data = makeDemoClip();
    std::string why;
    const auto parsed = parseAvi(data, &why);
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(parsed->width, 272);
    EXPECT_EQ(parsed->height, 60);
    EXPECT_GE(parsed->frames.size(), 16u);
    EXPECT_LE(parsed->frames.size(), 24u);
    std::set<std::vector<std::uint32_t>> distinct(parsed->frames.begin(), parsed->frames.end());
    // A set drops equal frames, so this allows at most one repeat in the clip.
    EXPECT_GE(distinct.size(), parsed->frames.size() - 1) << "the paper moves in every frame";
    EXPECT_LT(data.size(), 272u * 60 * parsed->frames.size() / 4) << "run-length encoded";
}

}  // namespace
}  // namespace kx
