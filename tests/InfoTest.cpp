// fltInfo: acceptance rules and what FileInfo receives (and keeps) for each header.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;

namespace {

// One row of the table: the header fields BuildCase writes into a file, the statuses expected of
// the two calls, and the FileInfo values to compare. Refused rows fill the last four fields with
// zeros that the test doesn't compare.
struct InfoCase {
    const char* name;
    uint8_t colourMapType;
    uint8_t imageType;
    uint16_t colourMapLength;
    uint16_t width;
    uint16_t height;
    uint8_t depth;
    uint8_t descriptor;
    int32_t status;          // of fltInfo
    int32_t loadStatus;      // of fltLoad on the same file with a matching bitmap
    // When accepted:
    int32_t formatId;
    // Only bit 0x20 without bit 0x10 gives VIEW_TOP_LEFT in the accepted rows: descriptors 0x20
    // and 0x28 do, 0x30 and 0x10 give VIEW_BOTTOM_LEFT.
    int32_t view;
    // Among the accepted rows this is 0 where the header states a colour map length and 1 where
    // that length is 0, whatever the image type.
    int32_t paletteFlag;
    // Rows count as padded to 4 bytes. The 3 x 2 image of 24 bits has rows of 9 bytes, padded to
    // 12, so 24 in all; one 8-bit pixel gives 4.
    uint64_t imageSize;
};

// Four bytes of 0x7A, the value an int32_t field keeps when the memset in StatusAndFields is the
// last thing to touch it.
constexpr int32_t kUnchanged = 0x7A7A7A7A;

// The rows are filled by position, so a field added to InfoCase must be added at the same place in
// each row. The two statuses are separate because the calls judge differently: true colour of 15
// bits fails in fltInfo and loads in fltLoad.
const InfoCase kInfoCases[] = {
    {"colour map type 2", 2, 2, 0, 2, 2, 24, 0, STATUS_BAD_FORMAT, STATUS_BAD_FORMAT, 0, 0, 0, 0},
    {"image type 0", 0, 0, 0, 2, 2, 24, 0, STATUS_BAD_FORMAT, STATUS_BAD_FORMAT, 0, 0, 0, 0},
    {"image type 32", 0, 32, 0, 2, 2, 24, 0, STATUS_BAD_FORMAT, STATUS_BAD_FORMAT, 0, 0, 0, 0},
    {"image type 4", 0, 4, 0, 2, 2, 24, 0, STATUS_BAD_FORMAT, STATUS_BAD_FORMAT, 0, 0, 0, 0},
    {"mapped with 16 bits", 1, 1, 2, 2, 2, 16, 0, STATUS_BAD_FORMAT, STATUS_BAD_FORMAT, 0, 0, 0, 0},
    {"mapped without map or length", 0, 1, 0, 2, 2, 8, 0, STATUS_BAD_FORMAT, STATUS_BAD_FORMAT, 0, 0, 0, 0},
    {"mapped, map type 0, length 256: repaired", 0, 1, 256, 2, 2, 8, 0, STATUS_SUCCESS, STATUS_SUCCESS,
     FORMAT_TGA, VIEW_BOTTOM_LEFT, 0, 8},
    {"mapped, map type 1, length 0", 1, 1, 0, 2, 2, 8, 0, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA,
     VIEW_BOTTOM_LEFT, 1, 8},
    {"true colour 15 bits", 0, 2, 0, 2, 2, 15, 0, STATUS_FAILURE, STATUS_SUCCESS, 0, 0, 0, 0},
    {"true colour 0 bits", 0, 2, 0, 2, 2, 0, 0, STATUS_FAILURE, STATUS_SUCCESS, 0, 0, 0, 0},
    {"grey 16 bits", 0, 3, 0, 2, 2, 16, 0, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA, VIEW_BOTTOM_LEFT, 1, 8},
    {"true colour 8 bits with a map", 1, 2, 16, 2, 2, 8, 0, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA,
     VIEW_BOTTOM_LEFT, 0, 8},
    {"RLE 24 bits top-down", 0, 10, 0, 3, 2, 24, 0x20, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA_RLE,
     VIEW_TOP_LEFT, 1, 24},
    {"descriptor 0x28", 0, 2, 0, 1, 1, 32, 0x28, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA, VIEW_TOP_LEFT, 1, 4},
    {"descriptor 0x30", 0, 2, 0, 1, 1, 32, 0x30, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA, VIEW_BOTTOM_LEFT, 1, 4},
    {"descriptor 0x10", 0, 2, 0, 1, 1, 32, 0x10, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA, VIEW_BOTTOM_LEFT, 1, 4},
    {"width 0", 0, 2, 0, 0, 5, 24, 0, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA, VIEW_BOTTOM_LEFT, 1, 0},
    {"mapped RLE", 1, 9, 2, 5, 1, 8, 0, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA_RLE, VIEW_BOTTOM_LEFT, 0, 8},
    {"grey RLE 8", 0, 11, 0, 1, 1, 8, 0, STATUS_SUCCESS, STATUS_SUCCESS, FORMAT_TGA_RLE, VIEW_BOTTOM_LEFT, 1, 4},
    {"largest image", 0, 2, 0, 65535, 65535, 32, 0, STATUS_SUCCESS, STATUS_READ_FAILED, FORMAT_TGA,
     VIEW_BOTTOM_LEFT, 1, 65535ull * 65535ull * 4ull},
    {"mapped, 300 colours: info accepts, load refuses", 1, 1, 300, 2, 2, 8, 0, STATUS_SUCCESS, STATUS_BAD_FORMAT,
     FORMAT_TGA, VIEW_BOTTOM_LEFT, 0, 8},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in InfoCase's namespace.
// Without it a failing case is printed as raw bytes.
void PrintTo(const InfoCase& c, std::ostream* out)
{
    *out << c.name;
}

class InfoTable : public ::testing::TestWithParam<InfoCase> {};

TgaBuilder BuildCase(const InfoCase& c)
{
    TgaBuilder b;
    b.colourMapType = c.colourMapType;
    b.imageType = c.imageType;
    b.colourMapLength = c.colourMapLength;
    // 24 bits agrees with the three bytes per entry put into colourMap below.
    b.entrySize = c.colourMapLength ? 24 : 0;
    b.width = c.width;
    b.height = c.height;
    b.pixelDepth = c.depth;
    b.descriptor = c.descriptor;
    // Enough data for the small cases to load whole: a colour map, then raw rows or one run
    // per pixel; the largest case is left truncated on purpose.
    b.colourMap.assign(static_cast<size_t>(c.colourMapLength) * 3u, 0x11);
    // Rounds up to whole bytes: 15 bits take 2 bytes, 0 bits take none.
    const size_t bytesPerPixel = (c.depth + 7u) / 8u;
    // The 65535 x 65535 case would need some 17 GB of pixels; it gets one, which is why its load
    // expects STATUS_READ_FAILED.
    const size_t pixels = c.width == 65535 ? 1 : static_cast<size_t>(c.width) * c.height;
    // Types 9, 10 and 11 are the run-length ones. Type 32 comes here too, but its header is
    // refused, so its pixels don't matter.
    if (c.imageType > 8) {
        for (size_t i = 0; i < pixels; ++i) {
            // 0x80 is a run packet whose low seven bits hold the length less one, so a run of a
            // single pixel.
            b.pixels.push_back(0x80);
            b.pixels.insert(b.pixels.end(), bytesPerPixel, 0x22);
        }
    } else {
        b.pixels.assign(pixels * bytesPerPixel, 0x22);
    }
    return b;
}

} // namespace

TEST_P(InfoTable, StatusAndFields)
{
    const InfoCase& c = GetParam();
    const std::string path = WriteTempFile("info.tga", BuildCase(c).Build());

    FileInfo info;
    // A known pattern in each byte lets the test tell a field that was written from one that was
    // left alone.
    std::memset(&info, 0x7A, sizeof info);
    const FileInfo before = info;
    ASSERT_EQ(Info(path, info), c.status);
    if (c.status != STATUS_SUCCESS) {
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "FileInfo untouched on failure";
    } else {
        EXPECT_EQ(info.formatId, c.formatId);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.bitsPerPixel, c.depth);
        EXPECT_EQ(uint64_t{info.imageSize}, c.imageSize); // packed: read by value
        EXPECT_EQ(info.viewPerspective, c.view);
        EXPECT_EQ(info.paletteFlag, c.paletteFlag);
        // The 16-bit flag is expected to be added to the bits already there, so a filter that
        // assigned the flags afresh would fail here.
        EXPECT_EQ(info.flags, c.depth == 16 ? (kUnchanged | INFO_FLAG_16BIT) : kUnchanged);
        if (c.formatId == FORMAT_TGA_RLE) {
            const std::u16string expected = u"Run Length";
            // The terminating zero is compared as well: 11 units of 2 bytes, 22 bytes.
            EXPECT_EQ(std::memcmp(info.compressionName, expected.c_str(), (expected.size() + 1) * 2), 0);
        } else {
            EXPECT_EQ(std::memcmp(info.compressionName, before.compressionName, sizeof info.compressionName), 0);
        }
        EXPECT_EQ(info.recordSize, before.recordSize);
        EXPECT_EQ(std::memcmp(info.hostReserved, before.hostReserved, sizeof info.hostReserved), 0);
    }

    // The load variant of the same rules, with a bitmap that matches the file where it can.
    const int32_t bitmapDepth = c.depth == 8 || c.depth == 16 || c.depth == 24 || c.depth == 32 ? c.depth : 24;
    // Depths other than 8, 16, 24 and 32 are given a 24-bit bitmap, so the 15-bit and 0-bit files
    // are loaded into one of 24 bits.
    Bitmap bitmap = MakeBitmap(c.width, c.height, bitmapDepth);
    LoadOptions options;
    options.rowBytes = 0;
    const LoadResult loaded = Load(path, bitmap, options);
    EXPECT_EQ(loaded.status, c.loadStatus);
    if (c.loadStatus == STATUS_BAD_FORMAT) {
        EXPECT_EQ(bitmap.colourCount, -1) << "a refused header leaves the bitmap alone";
    }
    EXPECT_TRUE(NothingLeaked());
}

INSTANTIATE_TEST_SUITE_P(Headers, InfoTable, ::testing::ValuesIn(kInfoCases),
                         NameOfCase<InfoCase>);

TEST(Info, ShortFilesFailAndLeaveFileInfoAlone)
{
    for (size_t size : {0u, 1u, 10u, 17u}) {
        // The header is a valid one before it is cut, so its length is the only reason to refuse
        // it. 17 bytes is one short of a whole header.
        Bytes bytes = TrueColour(2, 2, 24).Header();
        bytes.resize(size);
        const std::string path = WriteTempFile("short.tga", bytes);
        FileInfo info;
        std::memset(&info, 0x33, sizeof info);
        const FileInfo before = info;
        EXPECT_EQ(Info(path, info), STATUS_FAILURE) << size << " bytes";
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
        Bitmap bitmap = MakeBitmap(2, 2, 24);
        EXPECT_EQ(Load(path, bitmap).status, STATUS_READ_FAILED) << size << " bytes";
    }
    EXPECT_TRUE(NothingLeaked());
}

TEST(Info, ReadsTheHeaderFromTheStartWhateverThePositionAndStopsAfterIt)
{
    TgaBuilder file = TrueColour(7, 3, 32);
    file.idLength = 4;
    file.id = {'a', 'b', 'c', 'd'};
    file.pixels = PatternBytes(7 * 3 * 4, 1);
    const std::string path = WriteTempFile("midway.tga", file.Build());

    const int64_t handle = KernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    // Offset 40 lies inside the 106-byte file (18 + 4 + 84), so a read from there would succeed
    // with the wrong bytes instead of failing.
    KernelSeek(handle, 40, KERNEL_SEEK_START);
    FileInfo info{};
    FilterInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    // Recording starts after the test's own open and seek, which keeps them out of the two calls
    // counted below.
    kernel_test::Reset();
    kernel_test::StartRecording();
    EXPECT_EQ(fltInfo(&request), STATUS_SUCCESS);
    const auto calls = kernel_test::StopRecording();
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 3);
    // One seek to 0, one read of 18 bytes, nothing else; the handle stays open after the header.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].service, kernel_test::Service::Seek);
    EXPECT_EQ(calls[0].offset, 0);
    EXPECT_EQ(calls[0].origin, KERNEL_SEEK_START);
    EXPECT_EQ(calls[1].service, kernel_test::Service::Read);
    EXPECT_EQ(calls[1].count, 18u);
    // Seeking by 0 from the current position reports it without moving: just past the header,
    // before the 4 ID bytes.
    EXPECT_EQ(KernelSeek(handle, 0, KERNEL_SEEK_CURRENT), 18);
    EXPECT_EQ(kernel_test::LiveHandleCount(), 1u);
    // The handle has to be closed before NothingLeaked is asked.
    KernelClose(handle);
    EXPECT_TRUE(NothingLeaked());
}
