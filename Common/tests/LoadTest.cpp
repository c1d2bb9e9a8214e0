// fltLoad: the order of its steps, the band of an uncompressed file, row flags and indices,
// the row buffer, the read buffer, and what is given back on every way out.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;

namespace {

// Rows of an uncompressed file, each its own reproducible pattern.
std::vector<Bytes> MakeRows(size_t width, size_t height, size_t bytesPerPixel, uint32_t seed = 1)
{
    // Seeds are spaced by 1000 so that rows made from different seeds do not share a pattern seed
    // while the height stays at 1000 or less: seed 1 gives 1000, 1001, 1002 and so on.
    std::vector<Bytes> rows;
    for (size_t r = 0; r < height; ++r)
        rows.push_back(PatternBytes(width * bytesPerPixel, seed * 1000u + static_cast<uint32_t>(r)));
    return rows;
}

// One run packet per row (rows of the same pixel), so that every row of an RLE file is told
// apart from the others.
Bytes RunPerRow(size_t width, size_t height, size_t bytesPerPixel, std::vector<Bytes>& rows)
{
    // The rows are handed back unpacked as the expected result, replacing what the vector held.
    // Row 0 is filled with 0x40, row 2 with 0x42, so values stay distinct for up to 256 rows. A
    // run packet covers at most 128 pixels, so wider images would need more than one per row.
    rows.clear();
    for (size_t r = 0; r < height; ++r)
        rows.emplace_back(width * bytesPerPixel, static_cast<uint8_t>(0x40 + r));
    return PackRle(Concatenate(rows), bytesPerPixel, width);
}

// The call log boiled down to what a clean-up check needs: opens, allocations (named by the
// order the blocks were handed out: the row buffer first, then the input buffer), releases
// named after the block they give back, and closes.
std::vector<std::string> Lifecycle(const std::vector<kernel_test::Call>& calls)
{
    std::vector<std::string> events;
    // Position in this list decides a block's name, and only successful allocations enter it. A
    // refused attempt is logged as +null and uses up no name, so the next block granted still gets
    // the next one.
    std::vector<const void*> blocks;
    const char* names[] = {"row", "input", "third"};
    auto nameOf = [&](const void* block) -> std::string {
        // The first matching address wins. The names are therefore clear only while no block is
        // released before the last allocation, because the allocator may hand out a released
        // address again. The expected sequences all release after allocating.
        for (size_t i = 0; i < blocks.size(); ++i)
            if (blocks[i] == block)
                return i < 3 ? names[i] : "other";
        // A release of an address that was never handed out shows up as -unknown, which matches no
        // expected sequence.
        return "unknown";
    };
    for (const auto& call : calls) {
        switch (call.service) {
        case kernel_test::Service::Open:
            events.push_back(call.result == -1 ? "open failed" : "open");
            break;
        case kernel_test::Service::Close:
            events.push_back("close");
            break;
        case kernel_test::Service::Allocate:
            if (call.block == nullptr) {
                events.push_back("+null");
            } else {
                blocks.push_back(call.block);
                events.push_back(std::string("+") + nameOf(call.block));
            }
            break;
        case kernel_test::Service::Release:
            events.push_back(std::string("-") + nameOf(call.block));
            break;
        // Reads and seeks are dropped, so the same expected text holds whatever the read buffer
        // size and however many refills it causes.
        default:
            break;
        }
    }
    return events;
}

// Events are separated by single spaces, with none at the ends, because the result is compared
// with literals as a whole. An empty log gives an empty string, which is what the cases refused
// before opening expect.
std::string Join(const std::vector<std::string>& events)
{
    std::string text;
    for (const auto& e : events)
        text += (text.empty() ? "" : " ") + e;
    return text;
}

::testing::AssertionResult EveryBlockCarriesTheSourceTag(const std::vector<kernel_test::Call>& calls)
{
    // Both allocations and releases must carry the tag and a positive line. With no blocks in the
    // log the check passes, as it does for the exits that come before the first allocation.
    for (const auto& call : calls) {
        if (call.service != kernel_test::Service::Allocate && call.service != kernel_test::Service::Release)
            continue;
        if (call.sourceFile != kSourceTag || call.line <= 0)
            return ::testing::AssertionFailure() << "a block passed line " << call.line << " and another tag";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- every way out

enum class Fault { None, FailNthAllocation, FailFromBytes, ShortNthRead };

// The defaults describe an uncompressed 4 by 3 file of 24 bits that loads whole, so a case names
// only what differs from that. The order of members is also the order the designated initialisers
// in the table must keep.
struct ExitCase {
    const char* name;
    int32_t status;
    const char* lifecycle;    // the call log's opens, allocations, releases and closes
    size_t rowsDelivered = 0; // before the way out
    int32_t bitmapDepth = 24;
    bool nullName = false;
    bool missingFile = false;
    Fault fault = Fault::None;
    // Its meaning follows the fault: the number of the allocation or read to hit, counted from 1,
    // or the smallest block size in bytes that is refused. Read 1 is the header.
    uint64_t faultAt = 0;
    int64_t deliver = 0;
    int32_t stopResult = 1;   // the callback's answer on its second row; 1 never stops
    int32_t rowCount = 3;
    bool rle = false;
    // The default is larger than any file, so the comparison with the built size leaves the file
    // whole.
    size_t cutTo = SIZE_MAX;  // the file is cut to this many bytes
    uint8_t colourMapType = 0;
    uint16_t colourMapLength = 0;
    uint8_t imageType = 0;    // 0: true colour (2, or 10 for RLE)
    uint8_t fileDepth = 24;
    uint8_t idLength = 0;
};

void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

// A 4x3 image; RLE as one run per row.
TgaBuilder ExitFile(const ExitCase& c, std::vector<Bytes>& rows)
{
    // Fills rows with the unpacked rows the callback should see, in file order, whichever encoding
    // goes into the file.
    TgaBuilder b = TrueColour(4, 3, c.fileDepth, c.rle);
    const size_t bytesPerPixel = (c.fileDepth + 7u) / 8u;
    // Because 0 stands for the type TrueColour chose, this table cannot ask for a file whose image
    // type is 0; InfoTest has that case.
    if (c.imageType != 0)
        b.imageType = c.imageType;
    // Set even when there are no entries, since the case with map type 2 depends on the type alone
    // being refused.
    b.colourMapType = c.colourMapType;
    b.colourMapLength = c.colourMapLength;
    if (c.colourMapLength != 0) {
        // Three bytes per entry: a map of 16 colours takes 48 bytes, so the case that delivers 47
        // is one byte short.
        b.entrySize = 24;
        b.colourMap = PatternBytes(c.colourMapLength * 3u, 5);
    }
    b.idLength = c.idLength;
    b.id = PatternBytes(c.idLength, 6);
    if (c.rle) {
        b.pixels = RunPerRow(4, 3, bytesPerPixel, rows);
    } else {
        rows = MakeRows(4, 3, bytesPerPixel);
        b.pixels = Concatenate(rows);
    }
    return b;
}

// Once both buffers exist, the input buffer goes back first, then the row buffer, and the file is
// closed last. When setting up the input buffer fails the order differs: the file is closed before
// the row buffer is released.
const char* const kHeld = "open +row +input -input -row close";

// Cases run in the order of the load's steps, and several hold two faults or a near miss to pin
// that order. A short image ID gives a failed read while a short colour map gives a bad format. In
// the RLE reader case the limit of 40 bytes lets the 24-byte row buffer through and refuses eight
// reader sizes, 8192 halved down to 64. The RLE cut of 18 + 4 + 2 keeps one packet, a count byte
// and a 3-byte pixel, and breaks the second, so one row arrives.
const ExitCase kExitCases[] = {
    {.name = "bits per pixel 2, no file name", .status = STATUS_BAD_BITS_PER_PIXEL, .lifecycle = "",
     .bitmapDepth = 2, .nullName = true},
    {.name = "bits per pixel 0", .status = STATUS_BAD_BITS_PER_PIXEL, .lifecycle = "", .bitmapDepth = 0},
    {.name = "bits per pixel 12", .status = STATUS_BAD_BITS_PER_PIXEL, .lifecycle = "", .bitmapDepth = 12},
    {.name = "null file name", .status = STATUS_NO_FILE_NAME, .lifecycle = "", .bitmapDepth = 8, .nullName = true},
    {.name = "open failed", .status = STATUS_OPEN_FAILED, .lifecycle = "open failed", .missingFile = true},
    {.name = "header of 10 bytes", .status = STATUS_READ_FAILED, .lifecycle = "open close", .cutTo = 10},
    {.name = "header read delivers 17 bytes", .status = STATUS_READ_FAILED, .lifecycle = "open close",
     .fault = Fault::ShortNthRead, .faultAt = 1, .deliver = 17},
    {.name = "colour map type 2", .status = STATUS_BAD_FORMAT, .lifecycle = "open close", .colourMapType = 2},
    {.name = "image type 4", .status = STATUS_BAD_FORMAT, .lifecycle = "open close", .imageType = 4},
    {.name = "image ID cut short by the end of the file", .status = STATUS_READ_FAILED, .lifecycle = "open close",
     .cutTo = 18 + 20, .idLength = 40},
    {.name = "image ID read delivers less", .status = STATUS_READ_FAILED, .lifecycle = "open close",
     .fault = Fault::ShortNthRead, .faultAt = 2, .deliver = 39, .idLength = 40},
    {.name = "colour map of 300 entries for 8-bit pixels", .status = STATUS_BAD_FORMAT, .lifecycle = "open close",
     .bitmapDepth = 8, .colourMapType = 1, .colourMapLength = 300, .imageType = 1, .fileDepth = 8},
    {.name = "colour map cut short", .status = STATUS_BAD_FORMAT, .lifecycle = "open close", .bitmapDepth = 8,
     .cutTo = 18 + 10, .colourMapType = 1, .colourMapLength = 16, .imageType = 1, .fileDepth = 8},
    {.name = "colour map read delivers less", .status = STATUS_BAD_FORMAT, .lifecycle = "open close",
     .bitmapDepth = 8, .fault = Fault::ShortNthRead, .faultAt = 2, .deliver = 47, .colourMapType = 1,
     .colourMapLength = 16, .imageType = 1, .fileDepth = 8},
    {.name = "row buffer not allocated", .status = STATUS_NO_MEMORY, .lifecycle = "open +null close",
     .fault = Fault::FailNthAllocation, .faultAt = 1},
    {.name = "intermediate buffer not allocated", .status = STATUS_FAILURE, .lifecycle = "open +row +null close -row",
     .fault = Fault::FailNthAllocation, .faultAt = 2},
    // The row buffer is 24 bytes; every reader size from 8192 down to 64 is refused.
    {.name = "RLE reader not set up", .status = STATUS_FAILURE,
     .lifecycle = "open +row +null +null +null +null +null +null +null +null close -row",
     .fault = Fault::FailFromBytes, .faultAt = 40, .rle = true},
    {.name = "uncompressed row incomplete", .status = STATUS_READ_FAILED, .lifecycle = kHeld, .rowsDelivered = 1,
     .cutTo = 18 + 12 + 5},
    {.name = "uncompressed row read delivers nothing", .status = STATUS_READ_FAILED, .lifecycle = kHeld,
     .fault = Fault::ShortNthRead, .faultAt = 2, .deliver = 0},
    {.name = "RLE file ends inside its packets", .status = STATUS_READ_FAILED, .lifecycle = kHeld,
     .rowsDelivered = 1, .rle = true, .cutTo = 18 + 4 + 2},
    {.name = "callback answers 0", .status = 0, .lifecycle = kHeld, .rowsDelivered = 2, .stopResult = 0},
    {.name = "callback answers 2", .status = 2, .lifecycle = kHeld, .rowsDelivered = 2, .stopResult = 2},
    {.name = "callback answers -7 on an RLE file", .status = -7, .lifecycle = kHeld, .rowsDelivered = 2,
     .stopResult = -7, .rle = true},
    {.name = "all rows delivered", .status = STATUS_SUCCESS, .lifecycle = kHeld, .rowsDelivered = 3},
    {.name = "all RLE rows delivered", .status = STATUS_SUCCESS, .lifecycle = kHeld, .rowsDelivered = 3,
     .rle = true},
    {.name = "empty band", .status = STATUS_SUCCESS, .lifecycle = kHeld, .rowCount = 0},
};

class LoadExits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(LoadExits, StatusAndWhatIsGivenBackInOrder)
{
    const ExitCase& c = GetParam();
    std::vector<Bytes> rows;
    Bytes bytes = ExitFile(c, rows).Build();
    if (c.cutTo < bytes.size())
        bytes.resize(c.cutTo);
    const std::string path = c.missingFile ? TempPath("no-such-file.tga") : WriteTempFile("exit.tga", bytes);

    Bitmap bitmap = MakeBitmap(4, 3, c.bitmapDepth);
    // The copy is taken before the load so that a refusal can be checked byte for byte, including
    // fields the test does not know by name.
    const Bitmap before = bitmap;

    kernel_test::Reset();
    // Faults are armed after the test file has been written and the counters reset, so the first
    // read or allocation counted is the load's own.
    switch (c.fault) {
    case Fault::None: break;
    case Fault::FailNthAllocation: kernel_test::FailAllocation(c.faultAt); break;
    case Fault::FailFromBytes: kernel_test::FailAllocationsOfAtLeast(c.faultAt); break;
    case Fault::ShortNthRead: kernel_test::ShortRead(c.faultAt, c.deliver); break;
    }
    kernel_test::StartRecording(kernel_test::kAllServices);
    // The callback is told to stop at index 1, its second row, unless the answer is 1, which means
    // carry on; index -1 then never matches. The stopping row has already been handed over, so
    // such cases expect two rows.
    const LoadResult loaded = Load(path, bitmap,
                                   {.readBufferSize = 8192,
                                    .rowCount = c.rowCount,
                                    .stopAtIndex = c.stopResult == 1 ? -1 : 1,
                                    .stopResult = c.stopResult,
                                    .rowBytes = 12,
                                    .nullFileName = c.nullName});
    const int32_t status = loaded.status;
    const auto calls = kernel_test::StopRecording();
    kernel_test::Reset();

    EXPECT_EQ(status, c.status) << TgaStatusName(status);
    EXPECT_EQ(Join(Lifecycle(calls)), c.lifecycle);
    EXPECT_TRUE(EveryBlockCarriesTheSourceTag(calls));
    EXPECT_EQ(kernel_test::ServiceCounts().badReleases, 0u);
    EXPECT_EQ(kernel_test::ServiceCounts().badCloses, 0u);
    EXPECT_TRUE(NothingLeaked());

    // Width, height and bits per pixel are the host's, whatever happened.
    EXPECT_EQ(bitmap.width, before.width);
    EXPECT_EQ(bitmap.height, before.height);
    EXPECT_EQ(bitmap.bitsPerPixel, before.bitsPerPixel);
    // Before the row buffer is asked for, a failure leaves the bitmap untouched.
    const bool rowBufferAsked = Join(Lifecycle(calls)).find('+') != std::string::npos;
    // A refused request counts as asked, since +null contains the plus sign. The bitmap's view
    // must therefore be set before the row buffer is requested, and stays set when that allocation
    // fails.
    if (!rowBufferAsked)
        EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);
    else
        EXPECT_EQ(bitmap.viewPerspective, VIEW_BOTTOM_LEFT);

    // The rows handed over before the way out are the file's own; the failing row never is.
    ASSERT_EQ(loaded.rows.size(), c.rowsDelivered);
    for (size_t i = 0; i < loaded.rows.size(); ++i)
        EXPECT_EQ(loaded.rows[i].bytes, rows[i]) << "row " << i;
}

INSTANTIATE_TEST_SUITE_P(EveryExit, LoadExits, ::testing::ValuesIn(kExitCases),
                         NameOfCase<ExitCase>);

TEST(Load, NullBitmapOrCallbackComesBeforeEveryOtherTest)
{
    // The request is made by hand: these are the requests the shared runner never makes.
    Bitmap bitmap = MakeBitmap(4, 4, 2); // bad depth, and no file name either
    int32_t rowsSeen = 0;
    kernel_test::Reset();
    kernel_test::StartRecording(kernel_test::kAllServices);
    FilterLoadRequest request;
    // Zeroing leaves the callback and the file name null, so the request starts with every fault
    // at once. Each call below mends one of them, and the status moves on to the next test in
    // line.
    std::memset(&request, 0, sizeof request);
    request.bitmap = &bitmap;
    request.userData = &rowsSeen;
    EXPECT_EQ(fltLoad(&request), STATUS_NULL_ARGUMENT) << "null callback";
    // The counter proves that no row reaches the host on any of these refusals.
    request.rowCallback = [](void* userData, Bitmap*, uint8_t*, int32_t, int32_t, int32_t, void*) -> int32_t {
        ++*static_cast<int32_t*>(userData);
        return 1;
    };
    request.bitmap = nullptr;
    EXPECT_EQ(fltLoad(&request), STATUS_NULL_ARGUMENT) << "null bitmap";
    request.bitmap = &bitmap;
    EXPECT_EQ(fltLoad(&request), STATUS_BAD_BITS_PER_PIXEL) << "then the depth";
    // With a depth the filter accepts, the missing name is the only fault left.
    bitmap.bitsPerPixel = 8;
    EXPECT_EQ(fltLoad(&request), STATUS_NO_FILE_NAME) << "then the name";
    EXPECT_TRUE(kernel_test::StopRecording().empty()) << "nothing opened, allocated or read";
    EXPECT_EQ(rowsSeen, 0);
}

TEST(Load, OpensForReadingAndReadsTheWholeImageIdBeforeTheColourMap)
{
    TgaBuilder file = ColourMapped(3, 2, 4, 24);
    // 255 is the largest length the one-byte field can hold, and the ID must still be read in a
    // single call.
    file.idLength = 255;
    file.id = PatternBytes(255, 9);
    // The pixel bytes are indices into the four-colour map, so they stay within 0 to 3 and are
    // expected in the callback unchanged.
    const std::vector<Bytes> rows = {{0, 1, 2}, {3, 2, 1}};
    file.pixels = Concatenate(rows);
    const std::string path = WriteTempFile("id.tga", file.Build());

    Bitmap bitmap = MakeBitmap(3, 2, 8);
    kernel_test::Reset();
    kernel_test::StartRecording(kernel_test::kCoarseServices);
    const LoadResult loaded = Load(path, bitmap);
    const auto calls = kernel_test::StopRecording();
    ASSERT_EQ(loaded.status, STATUS_SUCCESS);
    ASSERT_EQ(loaded.rows.size(), 2u);
    EXPECT_EQ(loaded.rows[0].bytes, rows[0]);
    EXPECT_EQ(loaded.rows[1].bytes, rows[1]);

    const auto opens = Only(calls, kernel_test::Service::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].flags, KERNEL_OPEN_READ);
    EXPECT_EQ(opens[0].permission, KERNEL_PERMISSION_READ);
    EXPECT_EQ(opens[0].fileName, path);
    // Header, whole ID, colour map, then the pixel data through the read buffer.
    const auto reads = Only(calls, kernel_test::Service::Read);
    // More reads may follow for the pixels, so only the first three are fixed: 18 bytes of header,
    // 255 of ID, and 4 colours of 3 bytes, 12 in all.
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].count, 18u);
    EXPECT_EQ(reads[1].count, 255u);
    EXPECT_EQ(reads[2].count, 12u);
    // Then one seek to the pixel data, from the start of the file.
    const auto seeks = Only(calls, kernel_test::Service::Seek);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].origin, KERNEL_SEEK_START);
    // Header, ID and map add up to 285, an absolute offset that does not rely on where the reads
    // before it ended.
    EXPECT_EQ(seeks[0].offset, 18 + 255 + 12);
    EXPECT_TRUE(NothingLeaked());
}

// ---------------------------------------------------------------- the band

struct BandCase {
    // The band is given in the host's terms, firstRow counting from the top of the picture, while
    // fileRows counts rows as stored in the file. The two agree only for top-down files.
    const char* name;
    uint8_t descriptor;
    int32_t firstRow;
    int32_t rowCount;
    std::vector<int> fileRows; // delivered, in this order
    std::vector<int32_t> flags;
};

void PrintTo(const BandCase& c, std::ostream* out)
{
    *out << c.name;
}


// In a bottom-up file of 10 rows, a band of rows 2 to 4 starts at file row 10 - (2 + 3) = 5, so
// rows 5, 6 and 7 come in file order, lowest picture row first. Clipping comes before this turn:
// first row -2 with 5 rows leaves 0 to 2, hence file rows 7 to 9. In the flags 0x04 marks the
// first delivered row and 0x08 the last, so a single row has both: 0x2F. The cases with INT32_MAX
// would overflow a 32-bit sum of first row and count.
const BandCase kBandCases[] = {
    {"top-down rows 2 to 4", 0x20, 2, 3, {2, 3, 4}, {0x27, 0x23, 0x2B}},
    {"bottom-up rows 2 to 4", 0x00, 2, 3, {5, 6, 7}, {0x27, 0x23, 0x2B}},
    {"bottom-up, descriptor 0x30", 0x30, 2, 3, {5, 6, 7}, {0x27, 0x23, 0x2B}},
    {"top-down with attribute bits 0x28", 0x28, 2, 3, {2, 3, 4}, {0x27, 0x23, 0x2B}},
    {"top-down whole image", 0x20, 0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     {0x27, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x2B}},
    {"bottom-up whole image", 0x00, 0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     {0x27, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x2B}},
    {"top-down one row", 0x20, 9, 1, {9}, {0x2F}},
    {"bottom-up one row, the top one", 0x00, 0, 1, {9}, {0x2F}},
    {"bottom-up one row, the bottom one", 0x00, 9, 1, {0}, {0x2F}},
    {"row count 0", 0x20, 3, 0, {}, {}},
    {"bottom-up row count 0", 0x00, 3, 0, {}, {}},
    // Bands reaching outside the image are clipped to it.
    {"top-down, negative first row", 0x20, -2, 5, {0, 1, 2}, {0x27, 0x23, 0x2B}},
    {"bottom-up, negative first row", 0x00, -2, 5, {7, 8, 9}, {0x27, 0x23, 0x2B}},
    {"top-down, past the last row", 0x20, 8, 5, {8, 9}, {0x27, 0x2B}},
    {"bottom-up, past the last row", 0x00, 8, 5, {0, 1}, {0x27, 0x2B}},
    {"top-down, wider than the image both ways", 0x20, -3, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     {0x27, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x2B}},
    {"bottom-up, wider than the image both ways", 0x00, -3, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     {0x27, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x2B}},
    {"below the image", 0x20, 10, 3, {}, {}},
    {"bottom-up below the image", 0x00, 10, 3, {}, {}},
    {"above the image", 0x20, -5, 5, {}, {}},
    {"bottom-up above the image", 0x00, -5, 3, {}, {}},
    {"negative row count", 0x20, 2, -3, {}, {}},
    {"bottom-up negative row count", 0x00, 2, -3, {}, {}},
    {"largest first row and count", 0x20, INT32_MAX, INT32_MAX, {}, {}},
    {"bottom-up largest first row and count", 0x00, INT32_MAX, INT32_MAX, {}, {}},
    {"smallest first row, largest count", 0x20, INT32_MIN, INT32_MAX, {}, {}},
    {"bottom-up first row 1, largest count", 0x00, 1, INT32_MAX, {0, 1, 2, 3, 4, 5, 6, 7, 8},
     {0x27, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x2B}},
};

class LoadBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(LoadBands, RowsIndicesFlagsAndSeeks)
{
    const BandCase& c = GetParam();
    TgaBuilder file = TrueColour(5, 10, 24);
    file.descriptor = c.descriptor;
    const std::vector<Bytes> rows = MakeRows(5, 10, 3);
    file.pixels = Concatenate(rows);
    const std::string path = WriteTempFile("band.tga", file.Build());

    // Rows are 15 bytes long, so a buffer of 7 makes each row span several refills that do not
    // line up with its ends, and a buffer of 1 refills for every byte.
    for (int32_t readBufferSize : {8192, 7, 1}) {
        SCOPED_TRACE("read buffer " + std::to_string(readBufferSize));
        Bitmap bitmap = MakeBitmap(5, 10, 24);
        std::memset(bitmap.palette, 0x5A, sizeof bitmap.palette);
        kernel_test::Reset();
        kernel_test::StartRecording(kernel_test::kCoarseServices);
        const LoadResult loaded = Load(
            path, bitmap,
            {.readBufferSize = readBufferSize, .firstRow = c.firstRow, .rowCount = c.rowCount, .rowBytes = 15});
        const int32_t status = loaded.status;
        const auto calls = kernel_test::StopRecording();
        EXPECT_EQ(status, STATUS_SUCCESS);
        // Stops here on a mismatch, since the loop uses the delivery number to index the case's
        // rows and flags.
        ASSERT_EQ(loaded.rows.size(), c.fileRows.size());
        for (size_t i = 0; i < loaded.rows.size(); ++i) {
            EXPECT_EQ(loaded.rows[i].bytes, rows[static_cast<size_t>(c.fileRows[i])]) << "delivery " << i;
            // The index counts deliveries from 0; it is neither the row in the file nor the row in
            // the picture.
            EXPECT_EQ(loaded.rows[i].index, static_cast<int32_t>(i));
            EXPECT_EQ(loaded.rows[i].flags, c.flags[i]) << "delivery " << i;
            EXPECT_EQ(loaded.rows[i].lineCount, 1);
        }
        // The bitmap is set up even when nothing is delivered.
        EXPECT_EQ(bitmap.viewPerspective, (c.descriptor & 0x30) == 0x20 ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT);
        EXPECT_EQ(bitmap.paletteFlag, 1);
        EXPECT_EQ(bitmap.colourCount, 0);
        // One seek to the pixel data and, when the band does not start at the first file row, one
        // more from there; rows are read front to back.
        const auto seeks = Only(calls, kernel_test::Service::Seek);
        // An empty band has no first row and must not seek at all beyond the pixel data, so
        // emptiness is tested before the first element is touched.
        const bool skips = !c.fileRows.empty() && c.fileRows[0] != 0;
        ASSERT_EQ(seeks.size(), skips ? 2u : 1u);
        EXPECT_EQ(seeks[0].offset, 18);
        EXPECT_EQ(seeks[0].origin, KERNEL_SEEK_START);
        if (skips) {
            EXPECT_EQ(seeks[1].origin, KERNEL_SEEK_CURRENT);
            // The second seek is relative and counted in whole rows: a band starting at file row 5
            // skips 5 * 15 = 75 bytes.
            EXPECT_EQ(seeks[1].offset, c.fileRows[0] * 15);
        }
        EXPECT_TRUE(NothingLeaked());
    }
}

INSTANTIATE_TEST_SUITE_P(Bands, LoadBands, ::testing::ValuesIn(kBandCases),
                         NameOfCase<BandCase>);

TEST(Load, RleFilesDeliverEveryRowWhateverTheBand)
{
    // The band members vary freely while the expected flags depend on the height alone, because
    // packed rows have no fixed offset to skip to and the host gets the whole image.
    struct Case {
        uint16_t height;
        int32_t firstRow;
        int32_t rowCount;
        std::vector<int32_t> flags;
    };
    // Compared with uncompressed files the flags lack 0x20: 0x07, 0x03 and 0x0B in place of 0x27,
    // 0x23 and 0x2B. A height of 0 succeeds with no delivery, even though the band asks for a row.
    const Case cases[] = {
        {4, 2, 1, {0x07, 0x03, 0x03, 0x0B}},
        {4, -9, 0, {0x07, 0x03, 0x03, 0x0B}},
        {4, 50, -4, {0x07, 0x03, 0x03, 0x0B}},
        {1, 0, 1, {0x0F}},
        {1, 3, 7, {0x0F}},
        {0, 0, 1, {}},
    };
    for (const Case& c : cases) {
        for (uint8_t descriptor : {uint8_t{0x00}, uint8_t{0x20}}) {
            SCOPED_TRACE("height " + std::to_string(c.height) + ", band " + std::to_string(c.firstRow) + "+" +
                         std::to_string(c.rowCount) + ", descriptor " + std::to_string(descriptor));
            TgaBuilder file = TrueColour(6, c.height, 16, true);
            file.descriptor = descriptor;
            std::vector<Bytes> rows;
            file.pixels = RunPerRow(6, c.height, 2, rows);
            const std::string path = WriteTempFile("rle-band.tga", file.Build());
            Bitmap bitmap = MakeBitmap(6, c.height, 16);
            kernel_test::Reset();
            const LoadResult loaded = Load(path, bitmap, {.firstRow = c.firstRow, .rowCount = c.rowCount, .rowBytes = 12});
            EXPECT_EQ(loaded.status, STATUS_SUCCESS);
            ASSERT_EQ(loaded.rows.size(), c.flags.size());
            for (size_t i = 0; i < loaded.rows.size(); ++i) {
                // Both descriptors expect the same order, that of the file; only the view reported
                // in the bitmap changes.
                EXPECT_EQ(loaded.rows[i].bytes, rows[i]) << "row " << i;
                EXPECT_EQ(loaded.rows[i].index, static_cast<int32_t>(i));
                EXPECT_EQ(loaded.rows[i].flags, c.flags[i]);
                EXPECT_EQ(loaded.rows[i].lineCount, 1);
            }
            EXPECT_EQ(bitmap.viewPerspective, descriptor == 0x20 ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT);
            EXPECT_TRUE(NothingLeaked());
        }
    }
}

// ---------------------------------------------------------------- the callback stops the load

TEST(Load, TheCallbackStopsTheLoadWithItsOwnValue)
{
    // Both files have six rows with known contents, so every delivery before the stop can be
    // checked for either encoding. They are written once and reused by all combinations.
    std::vector<Bytes> rleRows;
    TgaBuilder rle = TrueColour(3, 6, 24, true);
    rle.pixels = RunPerRow(3, 6, 3, rleRows);
    TgaBuilder raw = TrueColour(3, 6, 24);
    const std::vector<Bytes> rawRows = MakeRows(3, 6, 3);
    raw.pixels = Concatenate(rawRows);
    const std::string rlePath = WriteTempFile("stop-rle.tga", rle.Build());
    const std::string rawPath = WriteTempFile("stop-raw.tga", raw.Build());

    // Anything other than 1 stops the load and comes back unchanged, whether zero, positive,
    // negative or the smallest integer.
    for (int32_t result : {0, 2, 5, -1, INT32_MIN}) {
        // First, middle and last of six rows. At index 5 every row has been delivered, and the
        // callback's value must still win over the normal success status.
        for (int32_t at : {0, 2, 5}) {
            for (bool isRle : {false, true}) {
                SCOPED_TRACE("result " + std::to_string(result) + " at row " + std::to_string(at) +
                             (isRle ? ", RLE" : ", raw"));
                Bitmap bitmap = MakeBitmap(3, 6, 24);
                LoadOptions options;
                options.stopAtIndex = at;
                options.stopResult = result;
                kernel_test::Reset();
                kernel_test::StartRecording(kernel_test::kCoarseServices);
                const LoadResult loaded = Load(isRle ? rlePath : rawPath, bitmap, options);
                const auto calls = kernel_test::StopRecording();
                EXPECT_EQ(loaded.status, result);
                ASSERT_EQ(loaded.rows.size(), static_cast<size_t>(at) + 1) << "exactly the rows up to the stop";
                for (size_t i = 0; i < loaded.rows.size(); ++i)
                    EXPECT_EQ(loaded.rows[i].bytes, isRle ? rleRows[i] : rawRows[i]);
                const auto life = Lifecycle(calls);
                ASSERT_GE(life.size(), 3u);
                // Only the last three events are compared, so the clean-up is checked apart from
                // how the buffers were obtained. The size assertion above keeps the iterator
                // arithmetic within the vector.
                EXPECT_EQ(Join(std::vector<std::string>(life.end() - 3, life.end())), "-input -row close");
                EXPECT_TRUE(NothingLeaked());
            }
        }
    }
}

// ---------------------------------------------------------------- the read buffer

TEST(Load, SameRowsWhateverTheReadBufferSize)
{
    // Rows of 21 bytes, 9 of them: 189 bytes of pixel data after an ID and a skipped colour map.
    TgaBuilder file = TrueColour(7, 9, 24);
    // With the first stored row at the top, firstRow is also the file row, which keeps the
    // comparisons below simple.
    file.descriptor = 0x20;
    file.idLength = 3;
    file.id = {1, 2, 3};
    file.colourMapType = 1;
    file.colourMapLength = 5;
    // Five entries of 16 bits take 10 bytes, so the pixels begin at 18 + 3 + 10 = 31. A load that
    // forgot to skip the map would deliver map bytes as pixels.
    file.entrySize = 16;
    file.colourMap = PatternBytes(10, 3);
    const std::vector<Bytes> rows = MakeRows(7, 9, 3);
    file.pixels = Concatenate(rows);
    file.pixels.push_back(0xEE); // a byte after the pixel data is never part of a row
    const std::string path = WriteTempFile("buffers.tga", file.Build());
    const size_t pixelBytes = 189;

    struct Case {
        int32_t readBufferSize;
        uint64_t allocated; // the intermediate buffer's size
    };
    // A positive size is used exactly as given, even 1 or one larger than the data; zero and
    // negative sizes fall back to 8192. The sizes 20, 21 and 22 lie around the row length, 189 and
    // 190 around the end of the pixel data.
    const Case cases[] = {{1, 1},       {2, 2},       {20, 20},     {21, 21},       {22, 22},     {64, 64},
                          {189, 189},   {190, 190},   {100000, 100000}, {0, 8192}, {-1, 8192}, {-4096, 8192},
                          {INT32_MIN, 8192}};
    for (const Case& c : cases) {
        for (int32_t first : {0, 3}) {
            SCOPED_TRACE("read buffer " + std::to_string(c.readBufferSize) + ", first row " + std::to_string(first));
            Bitmap bitmap = MakeBitmap(7, 9, 24);
            kernel_test::Reset();
            kernel_test::StartRecording(kernel_test::kCoarseServices);
            const LoadResult loaded = Load(
                path, bitmap,
                {.readBufferSize = c.readBufferSize, .firstRow = first, .rowCount = 9 - first, .rowBytes = 21});
            EXPECT_EQ(loaded.status, STATUS_SUCCESS);
            const auto calls = kernel_test::StopRecording();
            ASSERT_EQ(loaded.rows.size(), static_cast<size_t>(9 - first));
            for (size_t i = 0; i < loaded.rows.size(); ++i)
                EXPECT_EQ(loaded.rows[i].bytes, rows[i + static_cast<size_t>(first)]) << "row " << i;

            // The intermediate buffer is the second block; every refill asks for all of it.
            const auto allocations = Only(calls, kernel_test::Service::Allocate);
            ASSERT_EQ(allocations.size(), 2u);
            // The product is compared because a request may state its size as one large item or as
            // many single bytes.
            EXPECT_EQ(allocations[1].count * allocations[1].size, c.allocated);
            const auto reads = Only(calls, kernel_test::Service::Read);
            ASSERT_GE(reads.size(), 3u); // the header, the ID, then pixels; the colour map is skipped
            uint64_t pixelReads = 0;
            for (size_t i = 2; i < reads.size(); ++i) {
                // The filter asks for a full buffer even when fewer bytes are left in the file, so
                // the last refill may come back short.
                EXPECT_EQ(reads[i].count, c.allocated);
                ++pixelReads;
            }
            // Refills happen only when rows still want bytes: never one more than needed.
            const uint64_t wanted = pixelBytes - static_cast<uint64_t>(first) * 21;
            // Rounds the wanted bytes up to whole buffers. With a buffer of 20 and first row 0,
            // 189 bytes need (189 + 19) / 20 = 10 refills; from row 3 only 126 are wanted, which
            // takes 7.
            EXPECT_EQ(pixelReads, (wanted + c.allocated - 1) / c.allocated);
            EXPECT_TRUE(NothingLeaked());
        }
    }
}

TEST(Load, ShortReadsInsideTheFileLoseNoBytes)
{
    TgaBuilder file = TrueColour(10, 6, 32);
    const std::vector<Bytes> rows = MakeRows(10, 6, 4);
    file.pixels = Concatenate(rows);
    const std::string path = WriteTempFile("short-reads.tga", file.Build());
    // Read 1 is the header; from read 2 on the read buffer of 64 bytes is refilled.
    for (uint64_t nth : {2u, 3u, 5u}) {
        // Each count is less than the 64 bytes asked for, so a refill must use what arrived and
        // ask again instead of treating a short read as the end of the file. The pixels are 240
        // bytes, which full refills cover in reads 2 to 5.
        for (int64_t deliver : {1, 17, 63}) {
            SCOPED_TRACE("read " + std::to_string(nth) + " delivers " + std::to_string(deliver));
            Bitmap bitmap = MakeBitmap(10, 6, 32);
            LoadOptions options;
            options.readBufferSize = 64;
            kernel_test::Reset();
            kernel_test::ShortRead(nth, deliver);
            const LoadResult loaded = Load(path, bitmap, options);
            kernel_test::Reset();
            EXPECT_EQ(loaded.status, STATUS_SUCCESS);
            ASSERT_EQ(loaded.rows.size(), 6u);
            for (size_t i = 0; i < 6; ++i)
                EXPECT_EQ(loaded.rows[i].bytes, rows[i]);
            EXPECT_TRUE(NothingLeaked());
        }
    }
}

TEST(Load, UncompressedFileEndingInsideARowDeliversTheRowsBeforeIt)
{
    TgaBuilder file = TrueColour(4, 10, 24);
    file.descriptor = 0x20; // top-down: the band's first row is the first file row delivered
    const std::vector<Bytes> rows = MakeRows(4, 10, 3);
    file.pixels = Concatenate(rows);
    const Bytes whole = file.Build();
    // Offsets are 18 bytes of header plus rows of 12. Cutting 5 bytes into row 7 leaves rows 0 to
    // 6, so a band from row 5 still delivers two. In the last case the file ends after row 2:
    // seeking past the end is no error in itself, and the failure appears with the first read.
    struct Case {
        size_t cutTo;
        int32_t firstRow;
        int32_t rowCount;
        size_t delivered; // rows handed over before -7
        size_t firstFileRow;
    };
    const Case cases[] = {
        {18 + 12 * 7 + 5, 0, 10, 7, 0},  // the middle of row 7
        {18 + 12 * 7 + 11, 0, 10, 7, 0}, // one byte short of row 7
        {18, 0, 10, 0, 0},               // no pixel data at all
        {18 + 12 * 7 + 5, 5, 4, 2, 5},   // a band from row 5: rows 5 and 6, then -7
        {18 + 12 * 3, 5, 4, 0, 5},       // the band starts beyond the end
    };
    for (const Case& c : cases) {
        // Buffers of 5 and 1 make the data run out at a refill in the middle of a row, while 8192
        // takes in the whole file at once. The rows delivered must be the same.
        for (int32_t readBufferSize : {8192, 5, 1}) {
            SCOPED_TRACE("cut to " + std::to_string(c.cutTo) + ", band " + std::to_string(c.firstRow) + ", buffer " +
                         std::to_string(readBufferSize));
            const std::string path = WriteTempFile("cut.tga", Bytes(whole.begin(), whole.begin() + static_cast<long>(c.cutTo)));
            Bitmap bitmap = MakeBitmap(4, 10, 24);
            kernel_test::Reset();
            kernel_test::StartRecording(kernel_test::kCoarseServices);
            const LoadResult loaded = Load(
                path, bitmap,
                {.readBufferSize = readBufferSize, .firstRow = c.firstRow, .rowCount = c.rowCount, .rowBytes = 12});
            const int32_t status = loaded.status;
            const auto calls = kernel_test::StopRecording();
            EXPECT_EQ(status, STATUS_READ_FAILED);
            ASSERT_EQ(loaded.rows.size(), c.delivered);
            for (size_t i = 0; i < loaded.rows.size(); ++i) {
                EXPECT_EQ(loaded.rows[i].bytes, rows[c.firstFileRow + i]);
                EXPECT_EQ(loaded.rows[i].flags & ROW_FLAG_LAST, 0) << "the band's last row never came";
            }
            // A failed read releases the same things in the same order as a complete load,
            // including when no row was delivered.
            EXPECT_EQ(Join(Lifecycle(calls)), "open +row +input -input -row close");
            EXPECT_TRUE(NothingLeaked());
        }
    }
}

// ---------------------------------------------------------------- the row buffer

struct RowBufferCase {
    const char* name;
    uint16_t fileWidth;
    uint8_t fileDepth;
    int32_t bitmapWidth;
    int32_t bitmapDepth;
    uint64_t bufferSize; // (larger width + 4) x ((larger depth + 7) / 8)
};

// Width and depth take the larger value separately: a 3-pixel, 8-bit file into a 7-pixel, 32-bit
// bitmap needs (7 + 4) * 4 = 44 bytes. A negative bitmap width must be compared as signed, so -100
// loses to the file's 5 and gives 9 * 3. Depth 255 rounds up to 32 bytes a pixel, and width 0
// still leaves the 4 spare pixels.
const RowBufferCase kRowBufferCases[] = {
    {"same size", 5, 24, 5, 24, 9 * 3},
    {"bitmap wider", 5, 24, 10, 24, 14 * 3},
    {"bitmap narrower", 5, 24, 2, 24, 9 * 3},
    {"bitmap width negative", 5, 24, -100, 24, 9 * 3},
    {"bitmap deeper", 5, 24, 5, 32, 9 * 4},
    {"bitmap wider and deeper than an 8-bit file", 3, 8, 7, 32, 11 * 4},
    {"32-bit file into a 24-bit bitmap", 5, 32, 5, 24, 9 * 4},
    {"15-bit file into a 16-bit bitmap", 5, 15, 5, 16, 9 * 2},
    {"8-bit file into a 1-bit bitmap", 5, 8, 5, 1, 9 * 1},
    {"8-bit file into a 4-bit bitmap", 5, 8, 9, 4, 13 * 1},
    {"depth 255: 32 bytes a pixel", 3, 255, 3, 8, 7 * 32},
    {"depth 1", 6, 1, 6, 1, 10 * 1},
    {"width 0", 0, 24, 0, 24, 4 * 3},
};

void PrintTo(const RowBufferCase& c, std::ostream* out)
{
    *out << c.name;
}

// State shared with RewriteInPlace through userData. bufferSize must not exceed the block the
// filter allocated, because the callback writes that many bytes; rowBytes is the part the filter
// refills for each row.
struct RewritingHost {
    size_t bufferSize;
    size_t rowBytes;
    std::vector<Bytes> rows;
    bool tailKept = true;
};

// Rewrites the whole row buffer, as a host converting rows in place may; the filter must
// rewrite only the next row's own bytes and leave the rest as the host left it.
int32_t RewriteInPlace(void* userData, Bitmap*, uint8_t* row, int32_t, int32_t, int32_t, void*)
{
    auto* host = static_cast<RewritingHost*>(userData);
    // On the first call the callback has not yet written its fill, so there is no tail to compare.
    // Later a single changed byte turns tailKept false for good.
    if (!host->rows.empty())
        for (size_t i = host->rowBytes; i < host->bufferSize; ++i)
            host->tailKept = host->tailKept && row[i] == 0xEE;
    // The row is copied before the fill destroys it; swapping these two steps would record 0xEE in
    // place of pixels.
    host->rows.emplace_back(row, row + host->rowBytes);
    std::memset(row, 0xEE, host->bufferSize);
    // The value 1 asks for the next row; any other would end the load and become its status.
    return 1;
}

class LoadRowBuffer : public ::testing::TestWithParam<RowBufferCase> {};

TEST_P(LoadRowBuffer, SizedForEitherPixelSizeAndRewrittenOnlyWhereARowLies)
{
    const RowBufferCase& c = GetParam();
    // Taken from the file's depth alone: the bitmap's depth affects the size of the buffer, not
    // how many bytes a row fills.
    const size_t bytesPerPixel = (c.fileDepth + 7u) / 8u;
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "RLE" : "raw");
        TgaBuilder file = TrueColour(c.fileWidth, 3, c.fileDepth, rle);
        std::vector<Bytes> rows;
        if (rle) {
            file.pixels = RunPerRow(c.fileWidth, 3, bytesPerPixel, rows);
        } else {
            rows = MakeRows(c.fileWidth, 3, bytesPerPixel);
            file.pixels = Concatenate(rows);
        }
        const std::string path = WriteTempFile("row-buffer.tga", file.Build());

        Bitmap bitmap = MakeBitmap(c.bitmapWidth, 3, c.bitmapDepth);
        // rowBytes can be smaller than bufferSize by more than the spare pixels: for a 3-pixel,
        // 8-bit file into the wide 32-bit bitmap it is 3 of 44, and the other 41 bytes are checked
        // as the tail.
        RewritingHost host{c.bufferSize, c.fileWidth * bytesPerPixel, {}};
        kernel_test::Reset();
        kernel_test::StartRecording(kernel_test::kCoarseServices);
        const LoadResult loaded =
            Load(path, bitmap, {.readBufferSize = 4096, .rowCount = 3, .rowCallback = RewriteInPlace, .userData = &host});
        EXPECT_EQ(loaded.status, STATUS_SUCCESS);
        const auto calls = kernel_test::StopRecording();

        const auto allocations = Only(calls, kernel_test::Service::Allocate);
        ASSERT_GE(allocations.size(), 1u);
        EXPECT_EQ(allocations[0].count * allocations[0].size, c.bufferSize) << "the row buffer comes first";
        // One factor must be 1, so the request is plainly a number of bytes.
        EXPECT_TRUE(allocations[0].count == 1 || allocations[0].size == 1);
        EXPECT_EQ(host.rows, rows) << "each row carries the file's width of pixels";
        EXPECT_TRUE(host.tailKept);
        // The larger sizes are used for the buffer only; even a negative bitmap width is left as
        // the host set it.
        EXPECT_EQ(bitmap.width, c.bitmapWidth);
        EXPECT_EQ(bitmap.bitsPerPixel, c.bitmapDepth);
        EXPECT_TRUE(NothingLeaked());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoadRowBuffer, ::testing::ValuesIn(kRowBufferCases),
                         NameOfCase<RowBufferCase>);

TEST(Load, FifteenBitFileLoadsWithTwoBytesAPixel)
{
    TgaBuilder file = TrueColour(3, 2, 15);
    file.descriptor = 0x20;
    // Fifteen bits round up to (15 + 7) / 8 = 2 bytes, so a row of 3 pixels is 6 bytes and the
    // rows are delivered as stored.
    const std::vector<Bytes> rows = MakeRows(3, 2, 2);
    file.pixels = Concatenate(rows);
    const std::string path = WriteTempFile("fifteen.tga", file.Build());
    FileInfo info{};
    EXPECT_EQ(Info(path, info), STATUS_FAILURE) << "information refuses what loading takes";
    Bitmap bitmap = MakeBitmap(3, 2, 16);
    kernel_test::Reset();
    const LoadResult loaded = Load(path, bitmap);
    EXPECT_EQ(loaded.status, STATUS_SUCCESS);
    ASSERT_EQ(loaded.rows.size(), 2u);
    EXPECT_EQ(loaded.rows[0].bytes, rows[0]);
    EXPECT_EQ(loaded.rows[1].bytes, rows[1]);
    EXPECT_EQ(bitmap.viewPerspective, VIEW_TOP_LEFT);
    EXPECT_EQ(bitmap.paletteFlag, 1);
    EXPECT_TRUE(NothingLeaked());
}

} // namespace
