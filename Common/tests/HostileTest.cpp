// HostileTest.cpp - headers that promise far more than their file holds.
//
// Dimensions up to 65,535 x 65,535 in files of a few hundred bytes, colour maps longer than the
// file, and every pixel depth from 0 to 255 on true-colour and grey types. Each must end with
// its status after reading the file at most once, hand over only the rows the bytes can make,
// hold nothing afterwards, and never have more live than its row buffer and read-ahead buffer.
#include <algorithm>
#include <cstring>

#include "TestSupport.h"

namespace {

using namespace tga_test;

constexpr int32_t kDefaultReadAhead = 8192;

// What a load may hold at most: one row buffer sized by the wider and deeper of file and
// bitmap, plus four pixels, and the read-ahead buffer (clamped to 2 to 8 KiB for RLE files).
uint64_t RowAndReadAhead(const TgaBuilder& file, const Bitmap& bitmap, int32_t readBufferSize)
{
    const int64_t widest = std::max<int64_t>(file.width, bitmap.width);
    const int64_t deepest = std::max<int64_t>(file.pixelDepth, bitmap.bitsPerPixel);
    const uint64_t row = static_cast<uint64_t>(widest + 4) * static_cast<uint64_t>((deepest + 7) / 8);
    const auto asked = static_cast<uint32_t>(readBufferSize);
    const uint64_t readAhead = file.imageType > 8 ? std::clamp<uint32_t>(asked, 2048, 8192)
                                                  : (readBufferSize > 0 ? asked : uint32_t{kDefaultReadAhead});
    return row + readAhead;
}

// Header, image ID and colour map take a read each; the pixel data is read once, front to
// back, in blocks of the read-ahead size, and one more read finds the end.
uint64_t ReadsForOnePass(size_t fileBytes, int32_t readBufferSize, bool rle)
{
    const auto asked = static_cast<uint32_t>(readBufferSize);
    const uint64_t block = rle ? std::clamp<uint32_t>(asked, 2048, 8192) : (readBufferSize > 0 ? asked : 8192u);
    return 3 + (fileBytes + block - 1) / block + 1;
}

struct HostileCase {
    const char* name;
    TgaBuilder file;
    int32_t infoStatus;
    int32_t loadStatus;
    size_t rows;                 // rows handed over before the load ended
    bool buffersTaken = true;    // false: the load ended before it allocated anything
    int32_t readBufferSize = kDefaultReadAhead;
    int32_t firstRow = 0;
    int32_t rowCount = -1;       // -1: the header's height
};

TgaBuilder Filled(TgaBuilder b, Bytes pixels)
{
    b.pixels = std::move(pixels);
    return b;
}

Bytes Repeated(std::initializer_list<uint8_t> unit, size_t times)
{
    Bytes bytes;
    for (size_t i = 0; i < times; ++i)
        bytes.insert(bytes.end(), unit);
    return bytes;
}

TgaBuilder MapCutShort()
{
    TgaBuilder b = ColourMapped(4, 4, 256, 32);
    b.colourMap.resize(100);
    return b;
}

TgaBuilder MapLongerThanAllowed(uint16_t entries, uint8_t entrySize)
{
    TgaBuilder b = ColourMapped(4, 4, 0, entrySize);
    b.colourMapLength = entries;
    b.colourMap = PatternBytes(10, entries);
    b.pixels = PatternBytes(16, 3);
    return b;
}

TgaBuilder SkippedMap(uint16_t entries, uint8_t entrySize)
{
    TgaBuilder b = TrueColour(4, 4, 24);
    b.colourMapType = 1;
    b.colourMapLength = entries;
    b.entrySize = entrySize;
    b.colourMap = PatternBytes(64, 5);
    return b;
}

std::vector<HostileCase> HostileCases()
{
    constexpr uint16_t kMax = 65535;
    std::vector<HostileCase> cases;
    cases.push_back({.name = "Raw24Largest",
                     .file = Filled(TrueColour(kMax, kMax, 24), PatternBytes(300, 1)),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 0});
    cases.push_back({.name = "Raw24LargestSmallBuffer",
                     .file = Filled(TrueColour(kMax, kMax, 24), PatternBytes(300, 1)),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 0,
                     .readBufferSize = 64});
    cases.push_back({.name = "Raw8TallRowsUntilTheEnd",
                     .file = Filled(TrueColour(100, kMax, 8), PatternBytes(350, 2)),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 3});
    cases.push_back({.name = "Raw255BitsLargest",
                     .file = Filled(TrueColour(kMax, kMax, 255), PatternBytes(200, 3)),
                     .infoStatus = STATUS_FAILURE, .loadStatus = STATUS_READ_FAILED, .rows = 0});
    {
        TgaBuilder b = Filled(TrueColour(10, kMax, 24), PatternBytes(300, 4));
        b.descriptor = 0x20;
        cases.push_back({.name = "RawBandNearTheBottomTopDown", .file = b, .infoStatus = STATUS_SUCCESS,
                         .loadStatus = STATUS_READ_FAILED, .rows = 0, .firstRow = 65000, .rowCount = 535});
    }
    cases.push_back({.name = "RawBandAtTheTopBottomUp",
                     .file = Filled(TrueColour(10, kMax, 24), PatternBytes(300, 5)),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 0,
                     .firstRow = 0, .rowCount = 10});
    cases.push_back({.name = "Mapped8Largest",
                     .file = Filled(ColourMapped(kMax, kMax, 256, 24), PatternBytes(300, 6)),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 0});
    cases.push_back({.name = "Rle32LargestRuns",
                     .file = Filled(TrueColour(kMax, kMax, 32, true), Repeated({0xFF, 1, 2, 3, 4}, 60)),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 0});
    cases.push_back({.name = "Rle8NarrowRunsUntilTheEnd",
                     .file = Filled(Greyscale(1, kMax, 8, true), Repeated({0xFF, 7}, 150)),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 150 * 128});
    cases.push_back({.name = "Rle0BitsLargest",
                     .file = Filled(TrueColour(kMax, kMax, 0, true), Bytes(300, 0xFF)),
                     .infoStatus = STATUS_FAILURE, .loadStatus = STATUS_READ_FAILED, .rows = 0});
    // Rows of no bytes need no data: all of them arrive, without a read after the header.
    cases.push_back({.name = "Raw24ZeroWidthTallest", .file = TrueColour(0, kMax, 24),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS, .rows = kMax});
    cases.push_back({.name = "Raw0BitsLargest", .file = TrueColour(kMax, kMax, 0),
                     .infoStatus = STATUS_FAILURE, .loadStatus = STATUS_SUCCESS, .rows = kMax});

    // Colour maps that claim more than the file holds, or more than a palette can take.
    cases.push_back({.name = "MapCutShortByTheEnd", .file = MapCutShort(), .infoStatus = STATUS_SUCCESS,
                     .loadStatus = STATUS_BAD_FORMAT, .rows = 0, .buffersTaken = false});
    cases.push_back({.name = "MapOf257Entries", .file = MapLongerThanAllowed(257, 24),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_BAD_FORMAT, .rows = 0,
                     .buffersTaken = false});
    cases.push_back({.name = "MapOf1025Bytes", .file = MapLongerThanAllowed(205, 40),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_BAD_FORMAT, .rows = 0,
                     .buffersTaken = false});
    cases.push_back({.name = "MapOfMostEntries", .file = MapLongerThanAllowed(kMax, 32),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_BAD_FORMAT, .rows = 0,
                     .buffersTaken = false});
    {
        TgaBuilder b = MapLongerThanAllowed(kMax, 24);
        b.colourMapType = 0; // repaired to 1 for a colour-mapped image, then refused
        cases.push_back({.name = "MapWithoutItsFlagOfMostEntries", .file = b, .infoStatus = STATUS_SUCCESS,
                         .loadStatus = STATUS_BAD_FORMAT, .rows = 0, .buffersTaken = false});
    }
    cases.push_back({.name = "SkippedMapPastTheEnd", .file = SkippedMap(kMax, 32),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 0});
    cases.push_back({.name = "SkippedMapOfWidestEntries", .file = SkippedMap(kMax, 255),
                     .infoStatus = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .rows = 0});
    {
        TgaBuilder b = Filled(ColourMapped(2, 2, 16, 24), PatternBytes(4, 7));
        b.firstEntryIndex = kMax;
        cases.push_back({.name = "FirstEntryBeyondTheMap", .file = b, .infoStatus = STATUS_SUCCESS,
                         .loadStatus = STATUS_SUCCESS, .rows = 2});
    }
    return cases;
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EndsWithItsStatusHoldingAtMostARow)
{
    const HostileCase& c = GetParam();
    const Bytes bytes = c.file.Build();
    ASSERT_LE(bytes.size(), 1200u) << "a hostile file is small";
    const std::string path = WriteTempFile(std::string("hostile-") + c.name + ".tga", bytes);

    FileInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(Info(path, info), c.infoStatus);
    if (c.infoStatus == STATUS_SUCCESS) {
        EXPECT_EQ(int32_t{info.width}, c.file.width); // packed fields are read by value
        EXPECT_EQ(int32_t{info.height}, c.file.height);
        const uint64_t paddedRow = (uint64_t{c.file.pixelDepth} * c.file.width + 31) / 32 * 4;
        EXPECT_EQ(uint64_t{info.imageSize}, paddedRow * c.file.height);
    }

    // A host sets its bitmap up from the header, as fltInfo would report it.
    const int32_t hostBits = c.file.pixelDepth <= 8 ? 8 : c.file.pixelDepth <= 16 ? 16 : 32;
    Bitmap bitmap = MakeBitmap(c.file.width, c.file.height, hostBits);
    const Bitmap before = bitmap;
    LoadOptions options;
    options.readBufferSize = c.readBufferSize;
    options.firstRow = c.firstRow;
    options.rowCount = c.rowCount < 0 ? c.file.height : c.rowCount;
    kernel_test::Reset();
    const LoadResult result = Load(path, bitmap, options);

    EXPECT_EQ(result.status, c.loadStatus) << TgaStatusName(result.status);
    EXPECT_EQ(result.rows.size(), c.rows);
    EXPECT_TRUE(NothingLeaked());
    const uint64_t peak = kernel_test::PeakLiveBytes();
    if (c.buffersTaken) {
        EXPECT_EQ(peak, RowAndReadAhead(c.file, bitmap, c.readBufferSize));
    } else {
        EXPECT_EQ(peak, 0u);
        EXPECT_EQ(int32_t{bitmap.colourCount}, int32_t{before.colourCount}) << "a refused colour map leaves the bitmap alone";
    }
    const kernel_test::Counts counts = kernel_test::ServiceCounts();
    EXPECT_LE(counts.reads, ReadsForOnePass(bytes.size(), c.readBufferSize, c.file.imageType > 8));
}

INSTANTIATE_TEST_SUITE_P(Headers, Hostile, ::testing::ValuesIn(HostileCases()), NameOfCase<HostileCase>);

// A map cut short is refused after one read of it, and a map too long for a palette before
// any: the length alone decides.
TEST(HostileMap, TooLongIsRefusedBeforeItIsRead)
{
    const std::string cut = WriteTempFile("hostile-map-cut.tga", MapCutShort().Build());
    const std::string tooLong = WriteTempFile("hostile-map-long.tga", MapLongerThanAllowed(257, 24).Build());
    for (const auto& [path, reads] : {std::pair{cut, 2u}, std::pair{tooLong, 1u}}) {
        Bitmap bitmap = MakeBitmap(4, 4, 8);
        kernel_test::Reset();
        EXPECT_EQ(Load(path, bitmap).status, STATUS_BAD_FORMAT);
        EXPECT_EQ(kernel_test::ServiceCounts().reads, reads) << path;
        EXPECT_EQ(kernel_test::ServiceCounts().setPalettes, 0u);
        EXPECT_TRUE(NothingLeaked());
    }
}

// ------------------------------------------------------------------ every pixel depth

// Width 3, height 2: raw rows, or a raw packet for the first row and a run for the second.
TgaBuilder SmallFileOfDepth(uint8_t imageType, uint8_t depth, std::vector<Bytes>& rows)
{
    TgaBuilder b = TrueColour(3, 2, depth, imageType > 8);
    b.imageType = imageType;
    const size_t pixelSize = (depth + 7u) / 8u;
    const Bytes first = PatternBytes(3 * pixelSize, depth);
    const Bytes run = PatternBytes(pixelSize, depth + 1000u);
    Bytes second;
    for (int i = 0; i < 3; ++i)
        second.insert(second.end(), run.begin(), run.end());
    rows = {first, second};
    if (imageType > 8) {
        b.pixels = {0x02};
        b.pixels.insert(b.pixels.end(), first.begin(), first.end());
        b.pixels.push_back(0x82);
        b.pixels.insert(b.pixels.end(), run.begin(), run.end());
    } else {
        b.pixels = first;
        b.pixels.insert(b.pixels.end(), second.begin(), second.end());
    }
    return b;
}

class EveryDepth : public ::testing::TestWithParam<uint8_t> {};

TEST_P(EveryDepth, SmallFileLoadsLargestEndsAtTheData)
{
    const uint8_t imageType = GetParam();
    const bool rle = imageType > 8;
    const bool grey = imageType == 3 || imageType == 11;
    for (int depthValue = 0; depthValue <= 255; ++depthValue) {
        const auto depth = static_cast<uint8_t>(depthValue);
        SCOPED_TRACE("pixel depth " + std::to_string(depthValue));
        const bool usual = depth == 8 || depth == 16 || depth == 24 || depth == 32;
        std::vector<Bytes> rows;
        const TgaBuilder small = SmallFileOfDepth(imageType, depth, rows);
        const std::string path = WriteTempFile("depth.tga", small.Build());

        FileInfo info;
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(Info(path, info), usual ? STATUS_SUCCESS : STATUS_FAILURE);

        // Loading takes any depth, pixels of (depth + 7) / 8 bytes, passed on as stored.
        Bitmap bitmap = MakeBitmap(3, 2, 32);
        kernel_test::Reset();
        const LoadResult loaded = Load(path, bitmap);
        EXPECT_EQ(loaded.status, STATUS_SUCCESS);
        ASSERT_EQ(loaded.rows.size(), 2u);
        EXPECT_EQ(loaded.rows[0].bytes, rows[0]);
        EXPECT_EQ(loaded.rows[1].bytes, rows[1]);
        EXPECT_EQ(int32_t{bitmap.colourCount}, grey || depth <= 8 ? 256 : 0);
        EXPECT_TRUE(NothingLeaked());
        EXPECT_EQ(kernel_test::PeakLiveBytes(), RowAndReadAhead(small, bitmap, kDefaultReadAhead));

        // The same depth claiming the largest image, with 200 bytes behind the header.
        TgaBuilder large = small;
        large.width = large.height = 65535;
        large.pixels = Bytes(200, 0x7F); // raw packets of 128 pixels, for RLE
        const std::string largePath = WriteTempFile("depth-large.tga", large.Build());
        Bitmap largeBitmap = MakeBitmap(65535, 65535, 32);
        kernel_test::Reset();
        const LoadResult ended = Load(largePath, largeBitmap);
        // Rows of no bytes need no data; any other row is more than the file holds.
        const bool emptyRows = depth == 0 && !rle;
        EXPECT_EQ(ended.status, emptyRows ? STATUS_SUCCESS : STATUS_READ_FAILED);
        EXPECT_EQ(ended.rows.size(), emptyRows ? 65535u : 0u);
        EXPECT_TRUE(NothingLeaked());
        EXPECT_EQ(kernel_test::PeakLiveBytes(), RowAndReadAhead(large, largeBitmap, kDefaultReadAhead));
        EXPECT_LE(kernel_test::ServiceCounts().reads, 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(TrueColourAndGrey, EveryDepth, ::testing::Values(2, 3, 10, 11),
                         [](const ::testing::TestParamInfo<uint8_t>& param) {
                             return "ImageType" + std::to_string(param.param);
                         });

} // namespace
