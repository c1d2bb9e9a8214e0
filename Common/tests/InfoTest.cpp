// fltInfo: acceptance rules and what FileInfo receives (and keeps) for each header.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;

namespace {

// Each case pairs one header with the status expected from fltInfo and from fltLoad on the same
// bytes. The two may differ: 15-bit true colour fails for information yet loads, and 300 mapped
// colours pass for information yet are refused by the load. The fields from formatId on are
// compared only when status is STATUS_SUCCESS, so refused cases leave them at their defaults.
// Designated initialisers must follow declaration order, so members cannot be reordered without
// reordering the table.
struct InfoCase {
    const char* name;
    uint8_t colourMapType = 0;
    uint8_t imageType;
    uint16_t colourMapLength = 0;
    uint16_t width;
    uint16_t height;
    uint8_t depth;
    uint8_t descriptor = 0;
    int32_t status;          // of fltInfo
    int32_t loadStatus;      // of fltLoad on the same file with a matching bitmap
    // When accepted:
    int32_t formatId = 0;
    int32_t view = 0;
    int32_t paletteFlag = 0;
    uint64_t imageSize = 0;
};

// The value an int32_t field holds after memset with 0x7A. It has to match the fill byte used in
// StatusAndFields, so change both together.
constexpr int32_t kUnchanged = 0x7A7A7A7A;

// The expected image size counts rows padded to 4 bytes, unpacked even for RLE: 3 pixels of 24
// bits are 9 bytes, padded to 12, and two rows give 24. The view is top-left only when descriptor
// & 0x30 equals 0x20, so 0x28 qualifies and 0x30 does not. In the accepted cases the palette flag
// is 0 where the colour map length is non-zero and 1 where it is zero, whatever the image type.
// The largest image needs 17179344900 bytes, more than 32 bits can hold.
const InfoCase kInfoCases[] = {
    {.name = "colour map type 2", .colourMapType = 2, .imageType = 2, .width = 2, .height = 2, .depth = 24,
     .status = STATUS_BAD_FORMAT, .loadStatus = STATUS_BAD_FORMAT},
    {.name = "image type 0", .imageType = 0, .width = 2, .height = 2, .depth = 24, .status = STATUS_BAD_FORMAT,
     .loadStatus = STATUS_BAD_FORMAT},
    {.name = "image type 32", .imageType = 32, .width = 2, .height = 2, .depth = 24,
     .status = STATUS_BAD_FORMAT, .loadStatus = STATUS_BAD_FORMAT},
    {.name = "image type 4", .imageType = 4, .width = 2, .height = 2, .depth = 24, .status = STATUS_BAD_FORMAT,
     .loadStatus = STATUS_BAD_FORMAT},
    {.name = "mapped with 16 bits", .colourMapType = 1, .imageType = 1, .colourMapLength = 2, .width = 2,
     .height = 2, .depth = 16, .status = STATUS_BAD_FORMAT, .loadStatus = STATUS_BAD_FORMAT},
    {.name = "mapped without map or length", .imageType = 1, .width = 2, .height = 2, .depth = 8,
     .status = STATUS_BAD_FORMAT, .loadStatus = STATUS_BAD_FORMAT},
    {.name = "mapped, map type 0, length 256: repaired", .imageType = 1, .colourMapLength = 256, .width = 2,
     .height = 2, .depth = 8, .status = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA,
     .view = VIEW_BOTTOM_LEFT, .paletteFlag = 0, .imageSize = 8},
    {.name = "mapped, map type 1, length 0", .colourMapType = 1, .imageType = 1, .width = 2, .height = 2,
     .depth = 8, .status = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA,
     .view = VIEW_BOTTOM_LEFT, .paletteFlag = 1, .imageSize = 8},
    {.name = "true colour 15 bits", .imageType = 2, .width = 2, .height = 2, .depth = 15,
     .status = STATUS_FAILURE, .loadStatus = STATUS_SUCCESS},
    {.name = "true colour 0 bits", .imageType = 2, .width = 2, .height = 2, .depth = 0,
     .status = STATUS_FAILURE, .loadStatus = STATUS_SUCCESS},
    {.name = "grey 16 bits", .imageType = 3, .width = 2, .height = 2, .depth = 16, .status = STATUS_SUCCESS,
     .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA, .view = VIEW_BOTTOM_LEFT, .paletteFlag = 1,
     .imageSize = 8},
    {.name = "true colour 8 bits with a map", .colourMapType = 1, .imageType = 2, .colourMapLength = 16,
     .width = 2, .height = 2, .depth = 8, .status = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS,
     .formatId = FORMAT_TGA, .view = VIEW_BOTTOM_LEFT, .paletteFlag = 0, .imageSize = 8},
    {.name = "RLE 24 bits top-down", .imageType = 10, .width = 3, .height = 2, .depth = 24, .descriptor = 0x20,
     .status = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA_RLE, .view = VIEW_TOP_LEFT,
     .paletteFlag = 1, .imageSize = 24},
    {.name = "descriptor 0x28", .imageType = 2, .width = 1, .height = 1, .depth = 32, .descriptor = 0x28,
     .status = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA, .view = VIEW_TOP_LEFT,
     .paletteFlag = 1, .imageSize = 4},
    {.name = "descriptor 0x30", .imageType = 2, .width = 1, .height = 1, .depth = 32, .descriptor = 0x30,
     .status = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA, .view = VIEW_BOTTOM_LEFT,
     .paletteFlag = 1, .imageSize = 4},
    {.name = "descriptor 0x10", .imageType = 2, .width = 1, .height = 1, .depth = 32, .descriptor = 0x10,
     .status = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA, .view = VIEW_BOTTOM_LEFT,
     .paletteFlag = 1, .imageSize = 4},
    {.name = "width 0", .imageType = 2, .width = 0, .height = 5, .depth = 24, .status = STATUS_SUCCESS,
     .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA, .view = VIEW_BOTTOM_LEFT, .paletteFlag = 1,
     .imageSize = 0},
    {.name = "mapped RLE", .colourMapType = 1, .imageType = 9, .colourMapLength = 2, .width = 5, .height = 1,
     .depth = 8, .status = STATUS_SUCCESS, .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA_RLE,
     .view = VIEW_BOTTOM_LEFT, .paletteFlag = 0, .imageSize = 8},
    {.name = "grey RLE 8", .imageType = 11, .width = 1, .height = 1, .depth = 8, .status = STATUS_SUCCESS,
     .loadStatus = STATUS_SUCCESS, .formatId = FORMAT_TGA_RLE, .view = VIEW_BOTTOM_LEFT, .paletteFlag = 1,
     .imageSize = 4},
    {.name = "largest image", .imageType = 2, .width = 65535, .height = 65535, .depth = 32,
     .status = STATUS_SUCCESS, .loadStatus = STATUS_READ_FAILED, .formatId = FORMAT_TGA,
     .view = VIEW_BOTTOM_LEFT, .paletteFlag = 1, .imageSize = 65535ull * 65535ull * 4ull},
    {.name = "mapped, 300 colours: info accepts, load refuses", .colourMapType = 1, .imageType = 1,
     .colourMapLength = 300, .width = 2, .height = 2, .depth = 8, .status = STATUS_SUCCESS,
     .loadStatus = STATUS_BAD_FORMAT, .formatId = FORMAT_TGA, .view = VIEW_BOTTOM_LEFT, .paletteFlag = 0,
     .imageSize = 8},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as InfoCase. Without it a failing case would be printed as raw bytes.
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
    // Entries of 24 bits match the three bytes per colour assigned to the map below; with no
    // colours the entry size is 0 as well.
    b.entrySize = c.colourMapLength ? 24 : 0;
    b.width = c.width;
    b.height = c.height;
    b.pixelDepth = c.depth;
    b.descriptor = c.descriptor;
    // Enough data for the small cases to load whole: a colour map, then the rows, raw or
    // packed; the largest case is left truncated on purpose.
    b.colourMap.assign(static_cast<size_t>(c.colourMapLength) * 3u, 0x11);
    const size_t bytesPerPixel = (c.depth + 7u) / 8u;
    // The 65535 by 65535 case gets a single pixel instead of some 17 GB of rows. Its header is
    // still complete, so fltInfo accepts it while fltLoad runs out of data and reports a failed
    // read.
    const size_t pixels = c.width == 65535 ? 1 : static_cast<size_t>(c.width) * c.height;
    const Bytes rows(pixels * bytesPerPixel, 0x22);
    // Types 9, 10 and 11 are the packed ones. Type 32 takes this branch too, which does not matter
    // because its header is refused before any pixel is wanted.
    b.pixels = c.imageType > 8 ? PackRle(rows, bytesPerPixel, c.width) : rows;
    return b;
}

} // namespace

TEST_P(InfoTable, StatusAndFields)
{
    const InfoCase& c = GetParam();
    const std::string path = WriteTempFile("info.tga", BuildCase(c).Build());

    FileInfo info;
    // A recognisable fill lets the test tell a field the filter wrote from one it left alone,
    // which a zeroed structure could not show for fields set to 0.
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
        // The flag has to be ORed into whatever the host left in the field: at 16 bits the fill
        // pattern survives with the flag added, and at other depths the pattern is unchanged.
        EXPECT_EQ(info.flags, c.depth == 16 ? (kUnchanged | INFO_FLAG_16BIT) : kUnchanged);
        if (c.formatId == FORMAT_TGA_RLE) {
            const std::u16string expected = u"Run Length";
            // The length plus one takes in the terminating zero: 10 characters and the terminator
            // make 11 units of 2 bytes, 22 bytes compared.
            EXPECT_EQ(std::memcmp(info.compressionName, expected.c_str(), (expected.size() + 1) * 2), 0);
        } else {
            EXPECT_EQ(std::memcmp(info.compressionName, before.compressionName, sizeof info.compressionName), 0);
        }
        EXPECT_EQ(info.recordSize, before.recordSize);
        EXPECT_EQ(std::memcmp(info.hostReserved, before.hostReserved, sizeof info.hostReserved), 0);
    }

    // The load variant of the same rules, with a bitmap that matches the file where it can.
    const int32_t bitmapDepth = c.depth == 8 || c.depth == 16 || c.depth == 24 || c.depth == 32 ? c.depth : 24;
    // Depths with no equal among 8, 16, 24 and 32, such as 0 and 15, are loaded into a 24-bit
    // bitmap, so that the bitmap's own depth check does not decide the result.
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

// GoogleTest wants unique parameter names made of letters, digits and underscores, so two cases
// must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Headers, InfoTable, ::testing::ValuesIn(kInfoCases),
                         NameOfCase<InfoCase>);

TEST(Info, ShortFilesFailAndLeaveFileInfoAlone)
{
    // All sizes lie below the 18-byte header, 17 being the closest miss. The same short file gives
    // different codes: a general failure for information, a failed read for the load.
    for (size_t size : {0u, 1u, 10u, 17u}) {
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
    // Offset 40 lies inside the pixel data, which starts at 18 + 4 = 22. A filter that read from
    // the current position would take pattern bytes for a header and miss the 7 by 3 size.
    KernelSeek(handle, 40, KERNEL_SEEK_START);
    FileInfo info{};
    FilterInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    kernel_test::Reset();
    // Recording starts after the test's own open and seek, so the log holds only the calls fltInfo
    // makes.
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
    // A seek of 0 from the current position just reports it: 18 shows that neither the image ID
    // nor the pixels were read. It comes after recording has stopped and so does not disturb the
    // count of two calls.
    EXPECT_EQ(KernelSeek(handle, 0, KERNEL_SEEK_CURRENT), 18);
    EXPECT_EQ(kernel_test::LiveHandleCount(), 1u);
    // The handle belongs to the caller throughout; fltInfo must not close it, and the leak check
    // would fail if the test did not.
    KernelClose(handle);
    EXPECT_TRUE(NothingLeaked());
}
