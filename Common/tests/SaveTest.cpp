// fltSave: the header and colour map it writes, the order and arguments of the host's
// callbacks, the row order, the save flags, every failure with the file closed before the end
// callback, and the refusals of requests that cannot give a valid file.
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;
using kernel_test::Service;

namespace {

// Service is an enum class, which has no | of its own. The cast gives a plain uint32_t, so a test
// can combine several services into one recording filter, as in Mask(Service::Open) |
// Mask(Service::Close).
constexpr uint32_t Mask(Service service)
{
    return static_cast<uint32_t>(service);
}

// What a test expects fltSave to add to the request's flags before it calls the begin callback: 8
// gives 0, while 16, 24 and 32 give SAVE_FLAG_DEEP.
int32_t DeepFlag(int32_t bitsPerPixel)
{
    return bitsPerPixel > 8 ? SAVE_FLAG_DEEP : 0;
}

// SaveHost's begin callback ORs this into the working flags.
constexpr int32_t kBeginChange = 0x40000;
// The saveFlags a test expects in a new request from SaveHost::Request. These bits, SAVE_FLAG_DEEP
// and kBeginChange do not overlap, so a wrong result shows which step was lost: a 24-bit save goes
// from 0x5 to 0x1005 for the begin callback and ends at 0x41005.
constexpr int32_t kHostFlags = 0x5;

// The rows are numbered upwards, so this fits only a save from a bottom-up source bitmap.
// Events(2) gives begin, row 0, row 1, end. The top-down order is spelled out in the SaveRowOrder
// cases instead.
std::vector<std::string> Events(int32_t rows)
{
    std::vector<std::string> events{"begin"};
    for (int32_t r = 0; r < rows; ++r)
        events.push_back("row " + std::to_string(r));
    events.push_back("end");
    return events;
}

// Lets one log that holds several services be checked service by service, while the log itself
// keeps the order of the calls.
size_t CountOf(const std::vector<kernel_test::Call>& log, Service service)
{
    return Only(log, service).size();
}

// ===================================================================== header and colour map

struct HeaderCase {
    int32_t bits;
    bool rle;
    Bytes header; // for width 258 (0x0102) and height 3
};

void PrintTo(const HeaderCase& c, std::ostream* out)
{
    *out << c.bits << " bits, " << (c.rle ? "RLE" : "raw");
}

class SaveHeader : public ::testing::TestWithParam<HeaderCase> {};

// Runs one save per depth and compression and looks at it from three sides: the recorded writes,
// the raw bytes of the file, and what Info reads back from it. The save must succeed before the
// rest means anything, hence the ASSERT on its status.
TEST_P(SaveHeader, HeaderBytesAndWhereThePixelsBegin)
{
    const HeaderCase& c = GetParam();
    // Width 258 is stored as the bytes 02 01, so swapped or truncated bytes would show, which a
    // width below 256 could not reveal for the high byte. The top-left view makes the filter turn
    // the rows over, and RowsInFileOrder has to agree with that.
    SaveHost host(258, 3, c.bits, VIEW_TOP_LEFT);
    const std::string path = TempPath("header.tga");
    FilterSaveRequest request = host.Request(path, c.bits, c.rle);
    kernel_test::Reset();
    kernel_test::StartRecording(Mask(Service::Write));
    ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
    const auto writes = kernel_test::StopRecording();
    const Bytes file = ReadWholeFile(path);
    // The slices below use iterator arithmetic, which is undefined past the end of the vector, so
    // the length is settled first with an ASSERT that leaves the test.
    ASSERT_GE(file.size(), PixelDataOffset(c.bits));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), c.header);

    // The header and the colour map each leave in one write.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].count, 18u);
    if (c.bits == 8) {
        // 256 entries of 3 bytes each make 768.
        EXPECT_EQ(writes[1].count, 768u);
    }
    // Three rows plus the header make 4 writes, or 5 for 8 bits, where the colour map adds one.
    // The count is the same for RLE: a compressed row is gathered in a buffer and written once,
    // not packet by packet.
    EXPECT_EQ(writes.size(), (c.bits == 8 ? 2u : 1u) + 3u) << "one write per row";

    const size_t first = PixelDataOffset(c.bits);
    const std::vector<Bytes> fileRows = RowsInFileOrder(host);
    const size_t pixelSize = static_cast<size_t>(c.bits / 8);
    // An RLE row's length depends on its content, so only the start of the pixel data is compared
    // here. For raw rows the whole rest of the file can be checked.
    if (c.rle) {
        // The first packet carries the bottom row's first pixel right after its header byte.
        ASSERT_GT(file.size(), first + pixelSize);
        // With 24 bits the pixel data begins at 18, byte 18 is the packet header and bytes 19 to
        // 21 are the pixel. This holds for a run packet and a raw packet alike, since both put
        // their first pixel right after the header byte.
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(first + 1),
                        file.begin() + static_cast<std::ptrdiff_t>(first + 1 + pixelSize)),
                  Bytes(fileRows[0].begin(), fileRows[0].begin() + static_cast<std::ptrdiff_t>(pixelSize)));
    } else {
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(first), file.end()), Concatenate(fileRows))
            << "the rows follow the header directly and nothing follows them";
    }

    FileInfo info;
    // Starts from zeros, so a field that Info leaves alone compares as 0 and not as whatever was
    // on the stack.
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(Info(path, info), STATUS_SUCCESS);
    EXPECT_EQ(info.width, 258);
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.bitsPerPixel, c.bits);
    // The source bitmap is top-down, yet the file reads as bottom-up: rows are stored bottom first
    // and the descriptor, byte 17 of the header, is 0.
    EXPECT_EQ(info.viewPerspective, VIEW_BOTTOM_LEFT);
    EXPECT_EQ(info.formatId, c.rle ? FORMAT_TGA_RLE : FORMAT_TGA);
    EXPECT_TRUE(NothingLeaked());
}

// Builds the expected 18 bytes, with multi-byte numbers low byte first. Bytes 5 and 6 are the
// colour map length, so 0 and 1 mean 256 entries, and byte 7 gives 24 bits per entry. Bytes 12 to
// 15 are fixed at width 258 and height 3, so these headers fit only a host of that size.
Bytes HeaderFor(uint8_t mapType, uint8_t imageType, bool map, uint8_t depth)
{
    return {0, mapType, imageType, 0, 0, 0, static_cast<uint8_t>(map ? 1 : 0), static_cast<uint8_t>(map ? 24 : 0),
            0, 0, 0, 0, 0x02, 0x01, 0x03, 0x00, depth, 0};
}

// The RLE image type is the raw one plus 8: 1 becomes 9 for colour-mapped pixels and 2 becomes 10
// for true colour. Only the 8-bit cases carry a map.
INSTANTIATE_TEST_SUITE_P(
    EveryDepthAndCompression, SaveHeader,
    ::testing::Values(HeaderCase{8, false, HeaderFor(1, 1, true, 8)}, HeaderCase{8, true, HeaderFor(1, 9, true, 8)},
                      HeaderCase{16, false, HeaderFor(0, 2, false, 16)},
                      HeaderCase{16, true, HeaderFor(0, 10, false, 16)},
                      HeaderCase{24, false, HeaderFor(0, 2, false, 24)},
                      HeaderCase{24, true, HeaderFor(0, 10, false, 24)},
                      HeaderCase{32, false, HeaderFor(0, 2, false, 32)},
                      HeaderCase{32, true, HeaderFor(0, 10, false, 32)}),
    [](const ::testing::TestParamInfo<HeaderCase>& param) {
        // Googletest wants names that are unique and made of letters, digits and underscores. Each
        // depth appears once with each compression, so depth and compression are enough:
        // 8bits_raw, 8bits_rle and so on.
        return std::to_string(param.param.bits) + (param.param.rle ? "bits_rle" : "bits_raw");
    });

// Saves twice with the same colours but different bytes around them. The first file is compared
// with a map built by hand, the second with the first file, so a stray fourth byte or host header
// byte would show in one or the other.
TEST(SaveColourMap, TheFirstThreeBytesOfEveryEntryAndNothingElse)
{
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "rle" : "raw");
        SaveHost host(5, 2, 8);
        for (int i = 0; i < 8; ++i)
            host.context.hostHeader[i] = static_cast<uint8_t>(0xC1 + i);
        // The three colour bytes follow different rules, so a swapped or shifted component is
        // noticed. Entry 40 is 40, 215 and 24 (280 cut to a byte), and belongs at file bytes 138
        // to 140, that is 18 + 40 x 3 onwards.
        for (int i = 0; i < 256; ++i)
            host.context.colourTable[i] =
                PaletteEntry{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7), 0xEE};
        const std::string path = TempPath("map.tga");
        FilterSaveRequest request = host.Request(path, 8, rle);
        ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
        const Bytes file = ReadWholeFile(path);
        // 786 is the 18-byte header plus the 768-byte map, and the slice below ends exactly there.
        ASSERT_GE(file.size(), 786u);
        Bytes expected;
        for (int i = 0; i < 256; ++i) {
            expected.push_back(static_cast<uint8_t>(i));
            expected.push_back(static_cast<uint8_t>(255 - i));
            expected.push_back(static_cast<uint8_t>(i * 7));
        }
        EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 786), expected);

        // Other fourth bytes and other leading bytes give the very same file.
        for (int i = 0; i < 8; ++i)
            host.context.hostHeader[i] = static_cast<uint8_t>(0x3C ^ i);
        for (int i = 0; i < 256; ++i)
            host.context.colourTable[i].reserved = static_cast<uint8_t>(i ^ 0x55);
        // The first save stored new flags in its request, so the second starts from a new one and
        // differs only in the host's bytes.
        FilterSaveRequest again = host.Request(path, 8, rle);
        ASSERT_EQ(fltSave(&again), STATUS_SUCCESS);
        EXPECT_EQ(ReadWholeFile(path), file);
        EXPECT_TRUE(NothingLeaked());
    }
}

// A plain TEST can share the SaveHeader name, because the parameterised tests are registered under
// the prefix EveryDepthAndCompression/SaveHeader.
TEST(SaveHeader, LargestDimensionsAHeaderHolds)
{
    struct Case {
        int32_t width, height;
    };
    // 65535 is the most a 16-bit field holds; SizesAHeaderCannotHold covers the step to 65536.
    // Both shapes have 65535 one-byte pixels, so a single size check serves the two of them.
    for (const Case c : {Case{65535, 1}, Case{1, 65535}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        SaveHost host(c.width, c.height, 8);
        const std::string path = TempPath("largest.tga");
        FilterSaveRequest request = host.Request(path, 8, false);
        ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
        const Bytes file = ReadWholeFile(path);
        ASSERT_EQ(file.size(), 786u + 65535u);
        // The shift binds tighter than the |, so this joins low and high byte: 0xFF | 0xFF00 is
        // 65535.
        EXPECT_EQ(file[12] | file[13] << 8, c.width);
        EXPECT_EQ(file[14] | file[15] << 8, c.height);
        EXPECT_EQ(host.endCalls, 1);
        EXPECT_TRUE(NothingLeaked());
    }
}

// ===================================================================== callbacks

// A host of its own that checks every argument it receives.
struct Witness {
    Bitmap source{};
    Bitmap prepared{};
    // One row of 4 pixels at 3 bytes, which is 12, plus one byte.
    uint8_t buffer[3 * 4 + 1]{};
    SaveContext context{};
    // A made-up address that is only compared and not followed; it shows that the second callback
    // value is handed on unchanged.
    void* value2 = reinterpret_cast<void*>(uintptr_t{0x5A5A0001});
    // This and the next three are the addresses of the save's own working variables, as the begin
    // callback received them. The end callback must get the same addresses, not copies.
    Bitmap** preparedSlot = nullptr;
    int32_t* flagsSlot = nullptr;
    uint8_t** bufferSlot = nullptr;
    SaveContext** contextSlot = nullptr;
    int32_t flagsAtBegin = 0;
    std::vector<std::string> events;
    // Its length also tells the row callback how many writes should have happened so far.
    std::vector<int32_t> rowsAsked;
};

// The end callback receives neither of the two callback values, so it finds its witness here. The
// test must set this before it calls fltSave. The begin callback checks that it is the same object
// as value1.
thread_local Witness* t_witness = nullptr;

// Checks the arguments, remembers the addresses of the working variables, then fills those
// variables the way a host would. The null checks have to come before the filling, and the flags
// have to be read before they are changed.
int32_t WitnessBegin(Bitmap* bitmap, Bitmap** prepared, int32_t bitsPerPixel, int32_t* saveFlags, uint8_t** rowBuffer,
                     int32_t rowsPerCall, void* value1, void* value2, SaveContext** context)
{
    auto* w = static_cast<Witness*>(value1);
    w->events.push_back("begin");
    EXPECT_EQ(w, t_witness);
    EXPECT_EQ(bitmap, &w->source);
    EXPECT_EQ(bitsPerPixel, 24);
    EXPECT_EQ(rowsPerCall, 1);
    EXPECT_EQ(value2, w->value2);
    // The working values start out null.
    EXPECT_EQ(*prepared, nullptr);
    EXPECT_EQ(*rowBuffer, nullptr);
    EXPECT_EQ(*context, nullptr);
    // Nothing has touched a file yet.
    EXPECT_EQ(kernel_test::ServiceCounts().opens, 0u);
    w->preparedSlot = prepared;
    w->flagsSlot = saveFlags;
    w->bufferSlot = rowBuffer;
    w->contextSlot = context;
    // Taken before the next line alters the flags, so the later callbacks can work out the
    // expected value from it.
    w->flagsAtBegin = *saveFlags;
    *saveFlags = (*saveFlags & ~1) | 0x800000; // the host clears one bit and sets another
    // Copying the source gives the prepared bitmap the same width and height; a prepared bitmap of
    // another size would end the save before a file is opened.
    w->prepared = w->source;
    w->prepared.bitsPerPixel = bitsPerPixel;
    *prepared = &w->prepared;
    *rowBuffer = w->buffer;
    *context = &w->context;
    // 1 or more lets the save go on; a result below 1 would end it.
    return 1;
}

// Checks that what the begin callback set up arrives here by value, then fills the buffer with a
// pattern that tells the rows apart.
int32_t WitnessRow(Bitmap* bitmap, Bitmap* prepared, uint8_t* rowBuffer, int32_t row, int32_t rowCount,
                   int32_t saveFlags, void* value1, void* value2, SaveContext* context)
{
    auto* w = static_cast<Witness*>(value1);
    w->events.push_back("row " + std::to_string(row));
    w->rowsAsked.push_back(row);
    EXPECT_EQ(bitmap, &w->source);
    EXPECT_EQ(prepared, &w->prepared);
    EXPECT_EQ(rowBuffer, w->buffer);
    EXPECT_EQ(rowCount, 1);
    // The request starts with 0x21, begin sees 0x1021, and after its change each row should see
    // 0x801020.
    EXPECT_EQ(saveFlags, (w->flagsAtBegin & ~1) | 0x800000);
    EXPECT_EQ(value2, w->value2);
    EXPECT_EQ(context, &w->context);
    // The file is open and its header written before the first row is asked for.
    EXPECT_EQ(kernel_test::ServiceCounts().opens, 1u);
    EXPECT_EQ(kernel_test::LiveHandleCount(), 1u);
    // The current row is already in rowsAsked but not yet written, and the header makes up for it:
    // 1 write at the first row, 3 at the third. This holds for 24 bits only, as an 8-bit save has
    // a colour map write as well.
    EXPECT_EQ(kernel_test::ServiceCounts().writes, w->rowsAsked.size());
    // Fills the 12 bytes of the row with one value, 0x30 for row 0 up to 0x32 for row 2, so the
    // test can recognise each row in the file.
    std::memset(rowBuffer, 0x30 + row, 12);
    // Only exactly 1 means success here, unlike the begin callback: the failure cases show that a
    // row result of 2 or 7 ends the save just as 0 or -5 does.
    return 1;
}

// Both the addresses and the contents are compared: the same addresses show that no copy was
// passed, the contents that the save did not alter the host's values in between.
int32_t WitnessEnd(Bitmap* bitmap, Bitmap** prepared, int32_t* saveFlags, uint8_t** rowBuffer, SaveContext** context)
{
    Witness* w = t_witness;
    w->events.push_back("end");
    EXPECT_EQ(bitmap, &w->source);
    // The same working values the begin callback filled, still holding what it put there.
    EXPECT_EQ(prepared, w->preparedSlot);
    EXPECT_EQ(saveFlags, w->flagsSlot);
    EXPECT_EQ(rowBuffer, w->bufferSlot);
    EXPECT_EQ(context, w->contextSlot);
    EXPECT_EQ(*prepared, &w->prepared);
    EXPECT_EQ(*rowBuffer, w->buffer);
    EXPECT_EQ(*context, &w->context);
    EXPECT_EQ(*saveFlags, (w->flagsAtBegin & ~1) | 0x800000);
    EXPECT_EQ(kernel_test::LiveHandleCount(), 0u) << "the file is closed before the end callback";
    *saveFlags = 0x7777; // must not reach the request
    return 0;           // ignored
}

// Fills the request by hand instead of through SaveHost, so every value handed to the callbacks is
// known to the witness and can be compared by identity.
TEST(SaveCallbacks, OrderAndArguments)
{
    Witness w;
    w.source = MakeBitmap(4, 3, 24, VIEW_BOTTOM_LEFT);
    t_witness = &w;
    const std::string path = TempPath("witness.tga");
    // A file left from an earlier run would hide a save that wrote nothing, so it goes first.
    std::filesystem::remove(path);
    FilterSaveRequest request;
    // Fields not set below are then zero, not leftovers.
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &w.source;
    request.bitsPerPixel = 24;
    request.formatId = FORMAT_TGA;
    // Bit 0 is there for the begin callback to clear and bit 5 to survive, so both a lost change
    // and an overwritten value would be seen.
    request.saveFlags = 0x21;
    request.callbackValue1 = &w;
    request.callbackValue2 = w.value2;
    request.beginCallback = WitnessBegin;
    request.endCallback = WitnessEnd;
    request.rowCallback = WitnessRow;
    // The callbacks compare open and write counts with absolute numbers, so counting has to start
    // again right before this save.
    kernel_test::Reset();
    kernel_test::StartRecording(Mask(Service::Open) | Mask(Service::Close) | Mask(Service::Write));
    EXPECT_EQ(fltSave(&request), STATUS_SUCCESS) << "the end callback's result is ignored";
    const auto log = kernel_test::StopRecording();
    // The source is bottom-up, so the rows are asked for as 0, 1, 2.
    EXPECT_EQ(w.events, Events(3));
    EXPECT_EQ(w.flagsAtBegin, 0x21 | SAVE_FLAG_DEEP);
    // Works out to 0x801020. Had the end callback's change come through, this would be 0x7777.
    EXPECT_EQ(request.saveFlags, (0x21 | SAVE_FLAG_DEEP | 0x800000) & ~1)
        << "the begin callback's flags are stored back; the end callback's are not";

    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().service, Service::Open);
    EXPECT_EQ(log.front().fileName, path);
    // Plain numbers on purpose of comparison: FileThatCannotBeCreated checks the same two fields
    // by constant name, so a constant whose value changed would pass there and fail here.
    EXPECT_EQ(log.front().flags, 258);
    EXPECT_EQ(log.front().permission, 128);
    EXPECT_EQ(log.back().service, Service::Close);
    EXPECT_EQ(CountOf(log, Service::Close), 1u);
    // One header and three rows; 24 bits has no colour map.
    EXPECT_EQ(CountOf(log, Service::Write), 4u);
    // Ties each write and the close to the handle that the open returned. The open itself is left
    // out, since that handle is its result and not its argument.
    for (const auto& call : log) {
        if (call.service != Service::Open) {
            EXPECT_EQ(call.handle, log.front().result);
        }
    }

    const Bytes file = ReadWholeFile(path);
    Bytes rows;
    for (int r = 0; r < 3; ++r)
        rows.insert(rows.end(), 12, static_cast<uint8_t>(0x30 + r));
    ASSERT_EQ(file.size(), 18u + 36u);
    EXPECT_EQ(Bytes(file.begin() + 18, file.end()), rows);
    EXPECT_TRUE(NothingLeaked());
}

struct OrderCase {
    const char* name;
    int32_t view;                       // the source bitmap's
    std::optional<int32_t> preparedView = std::nullopt; // what the begin callback leaves in the prepared one
    // Serves twice: as the expected sequence of row callbacks, and as the index of the host row
    // that should appear as file row i. With {3, 2, 1, 0}, file row 0 is host row 3.
    std::vector<int32_t> rows;          // asked for, in order, of a bitmap 4 rows high
};

void PrintTo(const OrderCase& c, std::ostream* out)
{
    *out << c.name;
}

class SaveRowOrder : public ::testing::TestWithParam<OrderCase> {};

// Checks the order by the callbacks and again by the pixels read back, so rows asked for in the
// right order but stored wrongly would still fail. In the cases below only VIEW_BOTTOM_LEFT counts
// upwards; the other views tried, including 0 and -4, go from the last row down.
TEST_P(SaveRowOrder, BottomRowOfTheImageGoesFirst)
{
    const OrderCase& c = GetParam();
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "rle" : "raw");
        SaveHost host(3, 4, 16, c.view);
        host.preparedView = c.preparedView;
        const std::string path = TempPath("order.tga");
        FilterSaveRequest request = host.Request(path, 16, rle);
        ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
        std::vector<std::string> expected{"begin"};
        for (int32_t r : c.rows)
            expected.push_back("row " + std::to_string(r));
        expected.push_back("end");
        EXPECT_EQ(host.events, expected);

        Bitmap bitmap = MakeBitmap(3, 4, 16);
        const LoadResult loaded = Load(path, bitmap);
        ASSERT_EQ(loaded.status, STATUS_SUCCESS);
        // Guards the indexing below, which would run past the end if the loader had delivered
        // fewer rows.
        ASSERT_EQ(loaded.rows.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(loaded.rows[i].bytes, host.rows[static_cast<size_t>(c.rows[i])]) << "file row " << i;
        EXPECT_TRUE(NothingLeaked());
    }
}

// The order comes from the source bitmap alone: a prepared bitmap whose view perspective the
// begin callback left at 0, or set the other way, changes nothing.
const OrderCase kOrderCases[] = {
    {.name = "bottom_up", .view = VIEW_BOTTOM_LEFT, .rows = {0, 1, 2, 3}},
    {.name = "top_down", .view = VIEW_TOP_LEFT, .rows = {3, 2, 1, 0}},
    {.name = "view_0", .view = 0, .rows = {3, 2, 1, 0}},
    {.name = "view_2", .view = 2, .rows = {3, 2, 1, 0}},
    {.name = "view_3", .view = 3, .rows = {3, 2, 1, 0}},
    {.name = "view_5", .view = 5, .rows = {3, 2, 1, 0}},
    {.name = "view_minus_4", .view = -4, .rows = {3, 2, 1, 0}},
    {.name = "bottom_up_prepared_0", .view = VIEW_BOTTOM_LEFT, .preparedView = 0, .rows = {0, 1, 2, 3}},
    {.name = "bottom_up_prepared_top_down", .view = VIEW_BOTTOM_LEFT, .preparedView = VIEW_TOP_LEFT,
     .rows = {0, 1, 2, 3}},
    {.name = "top_down_prepared_0", .view = VIEW_TOP_LEFT, .preparedView = 0, .rows = {3, 2, 1, 0}},
    {.name = "top_down_prepared_bottom_up", .view = VIEW_TOP_LEFT, .preparedView = VIEW_BOTTOM_LEFT,
     .rows = {3, 2, 1, 0}},
};

INSTANTIATE_TEST_SUITE_P(EveryViewPerspective, SaveRowOrder, ::testing::ValuesIn(kOrderCases),
                         NameOfCase<OrderCase>);

// ===================================================================== flags, begin result, format id

TEST(SaveFlags, DeepBitIsAddedAboveEightBitsAndTheBeginCallbacksFlagsAreStoredBack)
{
    // An 8-bit save should go from 0x5 to 0x40005. The deeper ones show the begin callback 0x1005
    // and finish with 0x41005, both in the row callback and in the request.
    for (int32_t bits : {8, 16, 24, 32}) {
        for (bool rle : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (rle ? " rle" : " raw"));
            SaveHost host(2, 2, bits);
            FilterSaveRequest request = host.Request(TempPath("flags.tga"), bits, rle);
            ASSERT_EQ(request.saveFlags, kHostFlags);
            ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
            EXPECT_EQ(host.flagsSeenByBegin, kHostFlags | DeepFlag(bits));
            EXPECT_EQ(host.flagsSeenByRow, kHostFlags | DeepFlag(bits) | kBeginChange);
            EXPECT_EQ(request.saveFlags, kHostFlags | DeepFlag(bits) | kBeginChange);
        }
    }
    // A host bit 0x1000 of its own stays set on an 8-bit save: the filter only ever adds it.
    SaveHost host(2, 2, 8);
    FilterSaveRequest request = host.Request(TempPath("flags.tga"), 8, false);
    request.saveFlags = SAVE_FLAG_DEEP;
    ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
    EXPECT_EQ(host.flagsSeenByBegin, SAVE_FLAG_DEEP);
    EXPECT_TRUE(NothingLeaked());
}

// The depth check comes before the begin callback, so the end callback must not run either: there
// is nothing for the host to release yet. The values include near misses of the valid depths, such
// as 7, 15, 31 and 33.
TEST(SaveFlags, BadBitsPerPixelRefusedBeforeAnything)
{
    for (int32_t bits : {0, 1, 4, 7, 15, 31, 33, 64, -8}) {
        SCOPED_TRACE(bits);
        SaveHost host(2, 2, 8);
        const std::string path = TempPath("bad-depth.tga");
        std::filesystem::remove(path);
        FilterSaveRequest request = host.Request(path, bits, true);
        // Kept to show that a refused request comes back as it was, without even the deep flag
        // added.
        const FilterSaveRequest before = request;
        kernel_test::Reset();
        kernel_test::StartRecording(kernel_test::kAllServices);
        EXPECT_EQ(fltSave(&request), STATUS_BAD_BITS_PER_PIXEL);
        EXPECT_TRUE(kernel_test::StopRecording().empty());
        EXPECT_TRUE(host.events.empty());
        EXPECT_EQ(std::memcmp(&before, &request, sizeof request), 0) << "the request is not changed";
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Begin's result is a threshold at 1, not a yes or no value. Below it the same number is returned
// to the caller; from 1 up the number is dropped and the save's own status counts. The end
// callback runs once in both cases, so whatever the host set up can be released.
TEST(SaveBegin, ResultsBelowOneEndTheSaveAndOneOrMoreGoOn)
{
    for (int32_t result : {0, -1, -27, INT32_MIN, 2, 1000, INT32_MAX}) {
        SCOPED_TRACE(result);
        SaveHost host(3, 2, 24);
        host.beginResult = result;
        const std::string path = TempPath("begin.tga");
        std::filesystem::remove(path);
        FilterSaveRequest request = host.Request(path, 24, true);
        kernel_test::Reset();
        kernel_test::StartRecording(Mask(Service::Open));
        const int32_t status = fltSave(&request);
        const auto opens = kernel_test::StopRecording();
        EXPECT_EQ(request.saveFlags, kHostFlags | SAVE_FLAG_DEEP | kBeginChange) << "stored back whatever the result";
        EXPECT_EQ(host.endCalls, 1);
        if (result < 1) {
            EXPECT_EQ(status, result);
            EXPECT_EQ(host.events, (std::vector<std::string>{"begin", "end"}));
            // The begin callback is asked before the file is created, so a refusal cannot empty or
            // replace a file of that name.
            EXPECT_TRUE(opens.empty());
            EXPECT_FALSE(std::filesystem::exists(path)) << "a save the host refused creates no file";
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(host.events, Events(2));
            EXPECT_EQ(opens.size(), 1u);
        }
        EXPECT_TRUE(NothingLeaked());
    }
}

// An unknown format id is not refused; it simply gives a raw file. The test sets the id after
// Request has chosen one, and tells the two outcomes apart by the image type and the file size.
TEST(SaveFormat, OnlyTheRleFormatIdCompresses)
{
    for (int32_t formatId : {int32_t{FORMAT_TGA}, 0, 1, 10, 261, 263, -262, int32_t{FORMAT_TGA_RLE}}) {
        SCOPED_TRACE(formatId);
        SaveHost host(6, 2, 24);
        for (Bytes& row : host.rows)
            std::fill(row.begin(), row.end(), uint8_t{0x42}); // RLE makes these rows 4 bytes each
        const std::string path = TempPath("format.tga");
        FilterSaveRequest request = host.Request(path, 24, false);
        request.formatId = formatId;
        ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
        EXPECT_EQ(request.formatId, formatId);
        const Bytes file = ReadWholeFile(path);
        ASSERT_GE(file.size(), 18u);
        const bool rle = formatId == FORMAT_TGA_RLE;
        EXPECT_EQ(file[2], rle ? 10 : 2);
        // Each row is 6 equal pixels of 3 bytes. Raw that is 18 bytes a row, so 18 + 36 = 54 in
        // all; as RLE it is one packet byte and one pixel, so 18 + 8 = 26.
        EXPECT_EQ(file.size(), 18u + (rle ? 2u * 4u : 2u * 18u));
    }
}

// The open comes after the begin callback, so its failure still has to call the end callback, but
// no row is asked for. A null name is not caught earlier among the null arguments: it gets as far
// as the open and fails there.
TEST(SaveOpen, FileThatCannotBeCreated)
{
    for (bool nullName : {false, true}) {
        SCOPED_TRACE(nullName ? "null name" : "missing folder");
        SaveHost host(3, 2, 32);
        const std::string path = TempPath("no-such-folder/out.tga");
        FilterSaveRequest request = host.Request(path, 32, false);
        if (nullName)
            request.fileName = nullptr;
        kernel_test::Reset();
        kernel_test::StartRecording(kernel_test::kCoarseServices);
        EXPECT_EQ(fltSave(&request), STATUS_CREATE_FAILED);
        const auto log = kernel_test::StopRecording();
        // Also rules out a close, which would have no valid handle to work on.
        ASSERT_EQ(log.size(), 1u) << "only the open";
        EXPECT_EQ(log[0].service, Service::Open);
        // A null name appears in the log as an empty string.
        EXPECT_EQ(log[0].fileName, nullName ? "" : path);
        EXPECT_EQ(log[0].flags, KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE);
        EXPECT_EQ(log[0].permission, KERNEL_PERMISSION_WRITE);
        EXPECT_EQ(host.events, (std::vector<std::string>{"begin", "end"}));
        EXPECT_EQ(request.saveFlags, kHostFlags | SAVE_FLAG_DEEP | kBeginChange);
        EXPECT_TRUE(NothingLeaked());
    }
}

TEST(SaveRows, RawRowsGoStraightFromTheRowBufferInOneWriteEach)
{
    for (int32_t bits : {8, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        SaveHost host(7, 5, bits, VIEW_TOP_LEFT);
        const std::string path = TempPath("raw.tga");
        FilterSaveRequest request = host.Request(path, bits, false);
        kernel_test::Reset();
        kernel_test::StartRecording(kernel_test::kCoarseServices);
        ASSERT_EQ(fltSave(&request), STATUS_SUCCESS);
        const auto log = kernel_test::StopRecording();
        EXPECT_EQ(CountOf(log, Service::Allocate), 0u) << "no buffer of the filter's own";
        // The colour map is a second write before the rows, for 8 bits only.
        const size_t headerWrites = bits == 8 ? 2 : 1;
        ASSERT_EQ(CountOf(log, Service::Write), headerWrites + 5);
        size_t seen = 0;
        for (const auto& call : log) {
            // The && stops at calls that are not writes, so seen counts writes alone, and the
            // header and colour map are passed over. Moving seen++ to the left of the && would
            // count other calls too.
            if (call.service == Service::Write && seen++ >= headerWrites) {
                // Seven pixels a row, for example 21 bytes at 24 bits.
                EXPECT_EQ(call.count, 7u * static_cast<uint64_t>(bits / 8));
            }
        }
        const Bytes file = ReadWholeFile(path);
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(PixelDataOffset(bits)), file.end()),
                  Concatenate(RowsInFileOrder(host)));
    }
}

// Height 0 is valid, unlike a negative one: begin and end run as usual with no row between them,
// and the file stops where the pixels would start, after 18 bytes or 786 with a colour map.
TEST(SaveRows, HeightZeroWritesTheHeaderOnly)
{
    for (int32_t bits : {8, 16, 24, 32}) {
        for (bool rle : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (rle ? " rle" : " raw"));
            SaveHost host(9, 0, bits);
            const std::string path = TempPath("flat.tga");
            FilterSaveRequest request = host.Request(path, bits, rle);
            EXPECT_EQ(fltSave(&request), STATUS_SUCCESS);
            EXPECT_EQ(host.events, (std::vector<std::string>{"begin", "end"}));
            const Bytes file = ReadWholeFile(path);
            ASSERT_EQ(file.size(), PixelDataOffset(bits));
            EXPECT_EQ(file[12], 9);
            EXPECT_EQ(file[14], 0);
            EXPECT_EQ(host.liveHandlesAtEnd, 0u);
            EXPECT_TRUE(NothingLeaked());
        }
    }
}

// ===================================================================== failures

enum class Fault { ShortWrite, FailAllocation, RowResult };

struct FailureCase {
    const char* name;
    int32_t bits;
    bool rle;
    Fault fault;
    // Writes and allocations count from 1, so write nth is goodWrites[nth - 1]; row callback calls
    // count from 0.
    uint64_t nth;       // write or allocation number, or row callback call (0-based)
    int64_t amount = 0; // bytes the short write stores, or the row callback's result
    int32_t status;
    // Includes the call whose row could not be compressed or written, or whose result ended the
    // save.
    size_t rowCalls;
    size_t writesKept;    // writes of the undisturbed save that the file holds in full
    uint64_t partial = 0; // bytes of the next write that it holds
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class SaveFailure : public ::testing::TestWithParam<FailureCase> {};

// Saves the same picture twice, once undisturbed and once with a fault, and expects the second
// file to be an exact beginning of the first. That relies on two SaveHosts of equal size and depth
// holding the same rows. The undisturbed save also supplies the size of each write, which for RLE
// rows depends on their content.
TEST_P(SaveFailure, FileClosedEndCalledOnceNothingLeaked)
{
    const FailureCase& c = GetParam();
    constexpr int32_t kWidth = 4, kHeight = 3;

    // The undisturbed save: its file and the size of each of its writes.
    SaveHost good(kWidth, kHeight, c.bits, VIEW_TOP_LEFT);
    const std::string goodPath = TempPath("good.tga");
    FilterSaveRequest goodRequest = good.Request(goodPath, c.bits, c.rle);
    kernel_test::Reset();
    kernel_test::StartRecording(Mask(Service::Write));
    ASSERT_EQ(fltSave(&goodRequest), STATUS_SUCCESS);
    const auto goodWrites = kernel_test::StopRecording();
    const Bytes goodFile = ReadWholeFile(goodPath);
    ASSERT_LE(c.writesKept, goodWrites.size());
    // Adds up the length the failed file should have. For raw_row_24_second that is the header's
    // 18, one full row of 12 and 11 bytes of the next: 41.
    uint64_t kept = c.partial;
    for (size_t i = 0; i < c.writesKept; ++i)
        kept += goodWrites[i].count;
    // A short write as long as the real one would not be a failure, and the case would then test
    // nothing. The at() also throws if the save makes fewer writes than the case assumes.
    if (c.fault == Fault::ShortWrite) {
        ASSERT_LT(static_cast<uint64_t>(c.amount), goodWrites.at(c.nth - 1).count) << "the fault must bite";
    }

    SaveHost host(kWidth, kHeight, c.bits, VIEW_TOP_LEFT);
    const std::string path = TempPath("failing.tga");
    FilterSaveRequest request = host.Request(path, c.bits, c.rle);
    // Must come after the undisturbed save and before the fault is set, so that nth counts the
    // writes or allocations of the second save only.
    kernel_test::Reset();
    if (c.fault == Fault::ShortWrite)
        kernel_test::ShortWrite(c.nth, c.amount);
    if (c.fault == Fault::FailAllocation)
        kernel_test::FailAllocation(c.nth);
    // This fault comes from the host and not from the kernel: the row callback itself returns the
    // given value, and fltSave is expected to return it unchanged.
    if (c.fault == Fault::RowResult) {
        host.failRowAt = static_cast<int32_t>(c.nth);
        host.rowFailResult = static_cast<int32_t>(c.amount);
    }
    kernel_test::StartRecording(Mask(Service::Open) | Mask(Service::Close));
    EXPECT_EQ(fltSave(&request), c.status);
    const auto log = kernel_test::StopRecording();

    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.size(), c.rowCalls + 2) << "begin, the rows asked for, end";
    EXPECT_EQ(host.events.back(), "end");
    EXPECT_EQ(host.endCalls, 1);
    EXPECT_EQ(host.liveHandlesAtEnd, 0u) << "the file is closed before the end callback";
    EXPECT_EQ(CountOf(log, Service::Open), 1u);
    EXPECT_EQ(CountOf(log, Service::Close), 1u);
    // The begin callback's flags reach the request even when the save fails later on.
    EXPECT_EQ(request.saveFlags, kHostFlags | DeepFlag(c.bits) | kBeginChange);
    EXPECT_TRUE(NothingLeaked());

    // What was written before the failure stays, and nothing else.
    const Bytes file = ReadWholeFile(path);
    // Keeps the slice below inside the good file.
    ASSERT_LE(kept, goodFile.size());
    EXPECT_EQ(file, Bytes(goodFile.begin(), goodFile.begin() + static_cast<std::ptrdiff_t>(kept)));
}

// Writes: 1 header, (2 colour map for 8 bits), then one per row. Allocations (RLE only), per
// row: 1 output buffer, 2 current pixel, 3 previous pixel, 4 raw stretch.
const FailureCase kFailureCases[] = {
    {.name = "header_24_raw", .bits = 24, .rle = false, .fault = Fault::ShortWrite, .nth = 1, .amount = 17,
     .status = STATUS_WRITE_FAILED, .rowCalls = 0, .writesKept = 0, .partial = 17},
    {.name = "header_8_rle", .bits = 8, .rle = true, .fault = Fault::ShortWrite, .nth = 1, .amount = 0,
     .status = STATUS_WRITE_FAILED, .rowCalls = 0, .writesKept = 0},
    {.name = "header_32_rle", .bits = 32, .rle = true, .fault = Fault::ShortWrite, .nth = 1, .amount = 5,
     .status = STATUS_WRITE_FAILED, .rowCalls = 0, .writesKept = 0, .partial = 5},
    {.name = "colour_map_8_raw", .bits = 8, .rle = false, .fault = Fault::ShortWrite, .nth = 2, .amount = 767,
     .status = STATUS_WRITE_FAILED, .rowCalls = 0, .writesKept = 1, .partial = 767},
    {.name = "colour_map_8_rle", .bits = 8, .rle = true, .fault = Fault::ShortWrite, .nth = 2, .amount = 1,
     .status = STATUS_WRITE_FAILED, .rowCalls = 0, .writesKept = 1, .partial = 1},
    {.name = "raw_row_32_first", .bits = 32, .rle = false, .fault = Fault::ShortWrite, .nth = 2, .amount = 15,
     .status = STATUS_WRITE_FAILED, .rowCalls = 1, .writesKept = 1, .partial = 15},
    {.name = "raw_row_24_second", .bits = 24, .rle = false, .fault = Fault::ShortWrite, .nth = 3, .amount = 11,
     .status = STATUS_WRITE_FAILED, .rowCalls = 2, .writesKept = 2, .partial = 11},
    {.name = "raw_row_8_second", .bits = 8, .rle = false, .fault = Fault::ShortWrite, .nth = 4, .amount = 0,
     .status = STATUS_WRITE_FAILED, .rowCalls = 2, .writesKept = 3},
    {.name = "raw_row_16_last", .bits = 16, .rle = false, .fault = Fault::ShortWrite, .nth = 4, .amount = 7,
     .status = STATUS_WRITE_FAILED, .rowCalls = 3, .writesKept = 3, .partial = 7},
    {.name = "rle_row_24_second", .bits = 24, .rle = true, .fault = Fault::ShortWrite, .nth = 3, .amount = 1,
     .status = STATUS_WRITE_FAILED, .rowCalls = 2, .writesKept = 2, .partial = 1},
    {.name = "rle_row_16_last", .bits = 16, .rle = true, .fault = Fault::ShortWrite, .nth = 4, .amount = 0,
     .status = STATUS_WRITE_FAILED, .rowCalls = 3, .writesKept = 3},
    {.name = "rle_row_8_first", .bits = 8, .rle = true, .fault = Fault::ShortWrite, .nth = 3, .amount = 2,
     .status = STATUS_WRITE_FAILED, .rowCalls = 1, .writesKept = 2, .partial = 2},
    {.name = "output_buffer_24_first", .bits = 24, .rle = true, .fault = Fault::FailAllocation, .nth = 1,
     .status = STATUS_NO_MEMORY, .rowCalls = 1, .writesKept = 1},
    {.name = "output_buffer_32_second", .bits = 32, .rle = true, .fault = Fault::FailAllocation, .nth = 5,
     .status = STATUS_NO_MEMORY, .rowCalls = 2, .writesKept = 2},
    {.name = "current_pixel_24_first", .bits = 24, .rle = true, .fault = Fault::FailAllocation, .nth = 2,
     .status = STATUS_NO_MEMORY, .rowCalls = 1, .writesKept = 1},
    {.name = "previous_pixel_16_third", .bits = 16, .rle = true, .fault = Fault::FailAllocation, .nth = 11,
     .status = STATUS_NO_MEMORY, .rowCalls = 3, .writesKept = 3},
    {.name = "raw_stretch_8_first", .bits = 8, .rle = true, .fault = Fault::FailAllocation, .nth = 4,
     .status = STATUS_NO_MEMORY, .rowCalls = 1, .writesKept = 2},
    {.name = "raw_stretch_32_second", .bits = 32, .rle = true, .fault = Fault::FailAllocation, .nth = 8,
     .status = STATUS_NO_MEMORY, .rowCalls = 2, .writesKept = 2},
    {.name = "row_callback_0_third_raw", .bits = 24, .rle = false, .fault = Fault::RowResult, .nth = 2,
     .amount = 0, .status = 0, .rowCalls = 3, .writesKept = 3},
    {.name = "row_callback_0_third_rle", .bits = 24, .rle = true, .fault = Fault::RowResult, .nth = 2,
     .amount = 0, .status = 0, .rowCalls = 3, .writesKept = 3},
    {.name = "row_callback_7_first_8", .bits = 8, .rle = true, .fault = Fault::RowResult, .nth = 0, .amount = 7,
     .status = 7, .rowCalls = 1, .writesKept = 2},
    {.name = "row_callback_2_second", .bits = 16, .rle = false, .fault = Fault::RowResult, .nth = 1,
     .amount = 2, .status = 2, .rowCalls = 2, .writesKept = 2},
    {.name = "row_callback_minus_5_first", .bits = 32, .rle = false, .fault = Fault::RowResult, .nth = 0,
     .amount = -5, .status = -5, .rowCalls = 1, .writesKept = 1},
};

// RLE cases with a failing allocation rely on four allocations a row. Number 5 is the second row's
// output buffer, number 8 its raw stretch, and number 11 is the third row's previous pixel, after
// 8 for the first two rows. A change to how the encoder allocates means new nth values here.
INSTANTIATE_TEST_SUITE_P(EveryFailure, SaveFailure, ::testing::ValuesIn(kFailureCases), NameOfCase<FailureCase>);

// ===================================================================== requests refused

TEST(SaveRefusal, SizesAHeaderCannotHold)
{
    struct Size {
        int32_t width, height;
    };
    // Just outside the range on either side, the extremes of the type, and one case with both
    // sides too large. Height 0 and 65535 are accepted in other tests, so for the height the valid
    // range is 0 to 65535.
    for (const Size s : {Size{-1, 2}, Size{2, -1}, Size{65536, 2}, Size{2, 65536}, Size{INT32_MIN, 2},
                         Size{2, INT32_MAX}, Size{70000, 70000}}) {
        for (bool rle : {false, true}) {
            SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + (rle ? " rle" : " raw"));
            // The host is built small and only the bitmap's size is changed afterwards, so no rows
            // of the huge size are needed. That is enough because the save must be refused before
            // any row is asked for.
            SaveHost host(2, 2, 24);
            host.source.width = s.width;
            host.source.height = s.height;
            const std::string path = TempPath("too-big.tga");
            std::filesystem::remove(path);
            FilterSaveRequest request = host.Request(path, 24, rle);
            const FilterSaveRequest before = request;
            kernel_test::Reset();
            kernel_test::StartRecording(kernel_test::kAllServices);
            EXPECT_EQ(fltSave(&request), STATUS_BAD_FORMAT);
            // The size check, like the depth check, runs before the first callback and the first
            // use of the file.
            EXPECT_TRUE(kernel_test::StopRecording().empty());
            EXPECT_TRUE(host.events.empty()) << "no callback";
            EXPECT_EQ(std::memcmp(&before, &request, sizeof request), 0) << "the request is not changed";
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

// The request breaks two rules at once, a null pointer and a width of 70000, so the status tells
// which check runs first. The four pointers tried are the bitmap and the three callbacks; the file
// name is not among them, since a null name only fails at the open.
TEST(SaveRefusal, NullPointersComeFirst)
{
    SaveHost host(2, 2, 24);
    host.source.width = 70000; // would be refused with -9 otherwise
    for (int missing = 0; missing < 4; ++missing) {
        SCOPED_TRACE(missing);
        // A new request each time, so just one pointer is null in each round.
        FilterSaveRequest request = host.Request(TempPath("null.tga"), 24, false);
        if (missing == 0) request.bitmap = nullptr;
        if (missing == 1) request.beginCallback = nullptr;
        if (missing == 2) request.endCallback = nullptr;
        if (missing == 3) request.rowCallback = nullptr;
        EXPECT_EQ(fltSave(&request), STATUS_NULL_ARGUMENT);
    }
    EXPECT_TRUE(host.events.empty());
}

struct PreparedCase {
    const char* name;
    int32_t bits;
    bool rle;
    // At least 1 in the cases below, so the save would go on if the prepared values were right;
    // the refusal then comes from the checks after begin.
    int32_t beginResult;
    // Changes what the host's begin callback will hand over. It is a plain function pointer, so
    // the lambdas in the cases must not capture anything.
    void (*spoil)(SaveHost&);
    int32_t status;
};

void PrintTo(const PreparedCase& c, std::ostream* out)
{
    *out << c.name;
}

class SavePrepared : public ::testing::TestWithParam<PreparedCase> {};

// The begin callback has run by the time these faults can be seen, so the end callback must still
// be called, but before the file is opened. A missing or wrongly sized value gives STATUS_FAILURE,
// a different depth STATUS_BAD_BITS_PER_PIXEL.
TEST_P(SavePrepared, BitmapThatDoesNotDescribeTheFile)
{
    const PreparedCase& c = GetParam();
    SaveHost host(5, 3, c.bits);
    host.beginResult = c.beginResult;
    c.spoil(host);
    const std::string path = TempPath("prepared.tga");
    std::filesystem::remove(path);
    FilterSaveRequest request = host.Request(path, c.bits, c.rle);
    kernel_test::Reset();
    kernel_test::StartRecording(kernel_test::kCoarseServices);
    EXPECT_EQ(fltSave(&request), c.status);
    const auto log = kernel_test::StopRecording();
    EXPECT_TRUE(log.empty()) << "no file is opened and nothing allocated";
    EXPECT_EQ(host.events, (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(host.endCalls, 1);
    EXPECT_EQ(request.saveFlags, kHostFlags | DeepFlag(c.bits) | kBeginChange) << "stored back all the same";
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(NothingLeaked());
}

// The host is 5 by 3, so 4 and 6 miss the width by one on each side, and 2 and 4 the height. The
// missing context is tried with 8 bits only, because the colour map is read from it; the next test
// shows that 24 bits can do without. Begin results of 2 and 3 show that a larger result does not
// skip the checks.
INSTANTIATE_TEST_SUITE_P(
    EveryMismatch, SavePrepared,
    ::testing::Values(
        PreparedCase{.name = "no_bitmap", .bits = 24, .rle = false, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.prepareBitmap = false; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "no_bitmap_begin_2", .bits = 16, .rle = true, .beginResult = 2,
                     .spoil = [](SaveHost& h) { h.prepareBitmap = false; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "no_row_buffer", .bits = 32, .rle = true, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.prepareRowBuffer = false; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "no_context_8", .bits = 8, .rle = false, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.prepareContext = false; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "no_context_8_rle", .bits = 8, .rle = true, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.prepareContext = false; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "narrower", .bits = 24, .rle = true, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.preparedWidth = 4; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "wider", .bits = 24, .rle = false, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.preparedWidth = 6; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "lower", .bits = 16, .rle = true, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.preparedHeight = 2; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "taller", .bits = 8, .rle = false, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.preparedHeight = 4; }, .status = STATUS_FAILURE},
        PreparedCase{.name = "shallower_32_as_24", .bits = 32, .rle = true, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.preparedBitsPerPixel = 24; },
                     .status = STATUS_BAD_BITS_PER_PIXEL},
        PreparedCase{.name = "deeper_8_as_32", .bits = 8, .rle = true, .beginResult = 1,
                     .spoil = [](SaveHost& h) { h.preparedBitsPerPixel = 32; },
                     .status = STATUS_BAD_BITS_PER_PIXEL},
        PreparedCase{.name = "deeper_24_as_32_raw", .bits = 24, .rle = false, .beginResult = 3,
                     .spoil = [](SaveHost& h) { h.preparedBitsPerPixel = 32; },
                     .status = STATUS_BAD_BITS_PER_PIXEL}),
    NameOfCase<PreparedCase>);

TEST(SavePrepared, DeepSavesNeedNoContext)
{
    for (bool rle : {false, true}) {
        SaveHost host(5, 3, 24);
        // The begin callback then leaves the context null, which must be passed on to the row
        // callback and not be treated as a failure.
        host.prepareContext = false;
        const std::string path = TempPath("no-context.tga");
        FilterSaveRequest request = host.Request(path, 24, rle);
        // A row callback that expects no context.
        request.rowCallback = [](Bitmap*, Bitmap*, uint8_t* rowBuffer, int32_t row, int32_t, int32_t, void* value1,
                                 void*, SaveContext* context) -> int32_t {
            // Request passes the host as the first callback value, so this lambda reaches the rows
            // without capturing, which it could not do as a plain function pointer.
            auto* h = static_cast<SaveHost*>(value1);
            EXPECT_EQ(context, nullptr);
            h->events.push_back("row " + std::to_string(row));
            const Bytes& source = h->rows.at(static_cast<size_t>(row));
            std::memcpy(rowBuffer, source.data(), source.size());
            // Must be exactly 1, or the save would end after this row.
            return 1;
        };
        EXPECT_EQ(fltSave(&request), STATUS_SUCCESS) << (rle ? "rle" : "raw");
        EXPECT_EQ(host.events, Events(3));
        Bitmap bitmap = MakeBitmap(5, 3, 24);
        const LoadResult loaded = Load(path, bitmap);
        ASSERT_EQ(loaded.status, STATUS_SUCCESS);
        ASSERT_EQ(loaded.rows.size(), 3u);
        // The save succeeding is not enough: the rows are read back to show that the pixels do not
        // depend on the context either.
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(loaded.rows[i].bytes, RowsInFileOrder(host)[i]);
        EXPECT_TRUE(NothingLeaked());
    }
}

} // namespace
