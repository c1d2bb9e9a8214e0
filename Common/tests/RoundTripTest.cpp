// Files we save come back through fltLoad byte for byte, and an independent decoder
// (stb_image) reads them to the same colours.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "TestSupport.h"

using namespace tga_test;

namespace {

struct TripCase {
    int32_t bits;
    bool rle;
    int32_t width;
    int32_t view;
};

void PrintTo(const TripCase& c, std::ostream* out)
{
    *out << c.bits << " bits, " << (c.rle ? "RLE" : "raw") << ", width " << c.width << ", view " << c.view;
}

std::string TripName(const ::testing::TestParamInfo<TripCase>& param)
{
    const TripCase& c = param.param;
    return std::to_string(c.bits) + (c.rle ? "rle_w" : "raw_w") + std::to_string(c.width) +
           (c.view == VIEW_TOP_LEFT ? "_top" : "_bottom");
}

// The host's rows: mixed rows, plus one all-equal row and one of nothing but noise.
void FillRows(SaveHost& host, size_t width, size_t pixelSize)
{
    for (size_t r = 0; r < host.rows.size(); ++r)
        host.rows[r] = MixedPixels(width, pixelSize, 1000u * static_cast<uint32_t>(width) + static_cast<uint32_t>(r));
    Bytes same;
    for (size_t i = 0; i < width; ++i)
        for (size_t b = 0; b < pixelSize; ++b)
            same.push_back(static_cast<uint8_t>(0x10 + b));
    host.rows[1] = same;
    host.rows[2] = PatternBytes(width * pixelSize, 4242u);
}

// The colour stb_image should give for one of our pixels (blue first), as R, G, B (and A).
Bytes ExpectedColour(const uint8_t* pixel, int32_t bits, const SaveContext& context)
{
    switch (bits) {
    case 8: {
        const PaletteEntry& e = context.colourTable[pixel[0]];
        return {e.red, e.green, e.blue};
    }
    case 16: {
        // stb_image widens each 5-bit field as field x 255 / 31 and drops the top bit.
        const unsigned v = static_cast<unsigned>(pixel[0] | pixel[1] << 8);
        auto widen = [](unsigned field) { return static_cast<uint8_t>(field * 255u / 31u); };
        return {widen((v >> 10) & 31u), widen((v >> 5) & 31u), widen(v & 31u)};
    }
    case 24: return {pixel[2], pixel[1], pixel[0]};
    default: return {pixel[2], pixel[1], pixel[0], pixel[3]};
    }
}

class RoundTrip : public ::testing::TestWithParam<TripCase> {};

TEST_P(RoundTrip, SavedRowsLoadBackAndDecodeElsewhereToTheSameColours)
{
    const TripCase& c = GetParam();
    constexpr int32_t kHeight = 5;
    const size_t pixelSize = static_cast<size_t>(c.bits / 8);
    const size_t width = static_cast<size_t>(c.width);
    SaveHost host(c.width, kHeight, c.bits, c.view);
    FillRows(host, width, pixelSize);
    const std::string path = TempPath("trip.tga");
    FilterSaveRequest request = host.Request(path, c.bits, c.rle);
    ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
    ASSERT_TRUE(NothingLeaked());
    const std::vector<Bytes> fileRows = RowsInFileOrder(host);

    // Through our own loader.
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(Info(path, info), STATUS_SUCCESS);
    EXPECT_EQ(info.formatId, c.rle ? FORMAT_TGA_RLE : FORMAT_TGA);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_EQ(info.bitsPerPixel, c.bits);
    Bitmap bitmap = MakeBitmap(c.width, kHeight, c.bits);
    const LoadResult loaded = Load(path, bitmap);
    ASSERT_EQ(loaded.status, STATUS_SUCCESS);
    ASSERT_EQ(loaded.rows.size(), static_cast<size_t>(kHeight));
    for (size_t r = 0; r < fileRows.size(); ++r)
        EXPECT_EQ(loaded.rows[r].bytes, fileRows[r]) << "file row " << r;
    EXPECT_EQ(bitmap.viewPerspective, VIEW_BOTTOM_LEFT);
    if (c.bits == 8) {
        EXPECT_EQ(bitmap.colourCount, 256);
        for (int i = 0; i < 256; ++i) {
            const PaletteEntry& saved = host.context.colourTable[i];
            const PaletteEntry& got = bitmap.palette[i];
            ASSERT_TRUE(got.blue == saved.blue && got.green == saved.green && got.red == saved.red) << "entry " << i;
        }
    }
    EXPECT_TRUE(NothingLeaked());

    // Through stb_image, which hands the image over top row first, as R, G, B (, A).
    const Bytes file = ReadWholeFile(path);
    int w = 0, h = 0, components = 0;
    stbi_uc* image = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &components, 0);
    ASSERT_NE(image, nullptr) << stbi_failure_reason();
    const Bytes decoded(image, image + static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(components));
    stbi_image_free(image);
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, kHeight);
    ASSERT_EQ(components, c.bits == 32 ? 4 : 3);
    Bytes expected;
    for (size_t y = 0; y < static_cast<size_t>(kHeight); ++y) {
        const Bytes& row = fileRows[static_cast<size_t>(kHeight) - 1 - y];
        for (size_t x = 0; x < width; ++x) {
            const Bytes colour = ExpectedColour(row.data() + x * pixelSize, c.bits, host.context);
            expected.insert(expected.end(), colour.begin(), colour.end());
        }
    }
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const size_t pixel = i / static_cast<size_t>(components);
        ASSERT_EQ(decoded[i], expected[i]) << "row " << pixel / width << " (from the top), pixel " << pixel % width
                                           << ", component " << i % static_cast<size_t>(components);
    }
}

std::vector<TripCase> AllTrips()
{
    std::vector<TripCase> cases;
    for (int32_t bits : {8, 16, 24, 32})
        for (bool rle : {false, true})
            for (int32_t width : {1, 2, 127, 128, 129, 256, 300, 1000})
                for (int32_t view : {VIEW_BOTTOM_LEFT, VIEW_TOP_LEFT})
                    cases.push_back(TripCase{bits, rle, width, view});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryDepthAndWidth, RoundTrip, ::testing::ValuesIn(AllTrips()), TripName);

// The 16-bit comparison above rests on how stb_image widens 5-bit fields; this pins that
// down from its behaviour on a file of every field value, so a different decoder version
// shows up here rather than as a puzzling round-trip failure.
TEST(RoundTripDecoder, SixteenBitFieldsWidenAsFieldTimes255Over31)
{
    TgaBuilder file = TrueColour(32, 1, 16);
    for (unsigned v = 0; v < 32; ++v) {
        const unsigned pixel = (v << 10) | ((31u - v) << 5) | v | ((v & 1u) << 15);
        file.pixels.push_back(static_cast<uint8_t>(pixel & 0xFF));
        file.pixels.push_back(static_cast<uint8_t>(pixel >> 8));
    }
    const Bytes bytes = file.Build();
    int w = 0, h = 0, components = 0;
    stbi_uc* image = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &components, 0);
    ASSERT_NE(image, nullptr) << stbi_failure_reason();
    ASSERT_EQ(components, 3);
    for (unsigned v = 0; v < 32; ++v) {
        EXPECT_EQ(image[3 * v], v * 255u / 31u) << v;
        EXPECT_EQ(image[3 * v + 1], (31u - v) * 255u / 31u) << v;
        EXPECT_EQ(image[3 * v + 2], v * 255u / 31u) << v;
    }
    stbi_image_free(image);
}

} // namespace
