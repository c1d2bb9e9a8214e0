// The colour map as fltLoad consumes it: entry layouts, the first entry index, the size limits
// of maps that are read and the skip of maps that are not, grey ramps, the colour count, and
// what reaches the kernel's set palette.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;

namespace {

// Differs from black and from every grey ramp entry: a ramp entry of level 0x5A has 0 as its
// fourth byte, an untouched one has 0x5A there too.
constexpr uint8_t kUntouched = 0x5A; // palette bytes the kernel was not asked to set

// One load as seen from outside: its status, the rows delivered, the kernel calls recorded, and
// the bitmap before and after. With both bitmaps at hand, a failed load can be checked byte for
// byte.
struct Observed {
    int32_t status = 0;
    std::vector<DeliveredRow> rows;
    std::vector<kernel_test::Call> calls;
    Bitmap before{};
    Bitmap bitmap{};

    // The tests index into the result by order of call. In the list of reads, number 0 is the
    // header and number 1 is the map when one is read.
    std::vector<kernel_test::Call> Of(kernel_test::Service service) const { return Only(calls, service); }
};

// Writes the file, loads it into a bitmap of the file's own size and gathers what happened. The
// depth is the caller's choice, because it need not equal the file's: a 9-bit file goes into a
// 16-bit bitmap.
Observed LoadObserved(const TgaBuilder& file, int32_t bitmapDepth, const std::string& name = "map.tga")
{
    const std::string path = WriteTempFile(name, file.Build());
    Observed seen;
    seen.bitmap = MakeBitmap(file.width, file.height, bitmapDepth);
    std::memset(seen.bitmap.palette, kUntouched, sizeof seen.bitmap.palette);
    // The copy has to follow the palette fill. Taken earlier, it would differ from the bitmap even
    // when the load changed nothing.
    seen.before = seen.bitmap;
    kernel_test::Reset();
    // Recording starts after the file has been written and stops straight after the load, so the
    // lists hold the load's calls and the tests can count them exactly.
    kernel_test::StartRecording(kernel_test::kCoarseServices);
    LoadResult loaded = Load(path, seen.bitmap);
    seen.calls = kernel_test::StopRecording();
    seen.status = loaded.status;
    seen.rows = std::move(loaded.rows);
    return seen;
}

// The fourth byte counts as well: some cases expect it kept from the map and others expect it to
// be 0.
bool SameEntry(const PaletteEntry& a, const PaletteEntry& b)
{
    return a.blue == b.blue && a.green == b.green && a.red == b.red && a.reserved == b.reserved;
}

// Prints the bytes in the order they are stored, blue first, so a failure message can be held
// against the case tables. The text is 13 characters long and fits the buffer with room to spare.
std::string Describe(const PaletteEntry& e)
{
    char text[40];
    std::snprintf(text, sizeof text, "(%02X %02X %02X %02X)", e.blue, e.green, e.red, e.reserved);
    return text;
}

constexpr PaletteEntry kBlack{0, 0, 0, 0};
// What an entry looks like when no palette call reached it. The tests look for it just past the
// last entry set, to catch a count that is too high.
constexpr PaletteEntry kUntouchedEntry{kUntouched, kUntouched, kUntouched, kUntouched};

// Picks the smallest bitmap depth that holds a file pixel: 0 gives 1, 4 gives 4, 9 gives 16 and 24
// gives 24. The list must stay in rising order, because the first match is returned.
int32_t DepthFor(uint8_t fileDepth)
{
    for (int32_t depth : {1, 4, 8, 16, 24, 32})
        if (depth >= fileDepth)
            return depth;
    return 32;
}

// ---------------------------------------------------------------- entry layouts

struct EntryCase {
    const char* name;
    // Bits in one entry as the header states them. The file stores entries in whole bytes, so 15
    // bits take two bytes and 33 take five.
    uint8_t entrySize;
    // The entry's bytes in file order, low byte first. There must be as many as entrySize rounded
    // up to bytes; the test checks this before it loads anything.
    Bytes entry;
    PaletteEntry expected; // blue, green, red, fourth
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes when
// a test fails.
void PrintTo(const EntryCase& c, std::ostream* out)
{
    *out << c.name;
}

// Blue sits in the lowest bits, then green, then red. 0x1234 gives 20, 17 and 4, and times 8 that
// is 0xA0, 0x88 and 0x20. For 20 bits n is 6: the value 0x0FF56A gives 42, 21 and 63, and times 4
// that is 0xA8, 0x54 and 0xFC. For 7 bits n is 2: 0x39 gives 1, 2 and 3, and times 64 that is
// 0x40, 0x80 and 0xC0. Bits above the three fields must have no effect, which is why several cases
// set them.
const EntryCase kEntryCases[] = {
    // 16-bit values: five bits each of blue, green and red, widened by v x 8; bit 15 unused.
    {"16 bits 0x7FFF", 16, {0xFF, 0x7F}, {0xF8, 0xF8, 0xF8, 0}},
    {"16 bits 0x001F", 16, {0x1F, 0x00}, {0xF8, 0, 0, 0}},
    {"16 bits 0x03E0", 16, {0xE0, 0x03}, {0, 0xF8, 0, 0}},
    {"16 bits 0x7C00", 16, {0x00, 0x7C}, {0, 0, 0xF8, 0}},
    {"16 bits 0x0421", 16, {0x21, 0x04}, {8, 8, 8, 0}},
    {"16 bits 0x8000", 16, {0x00, 0x80}, {0, 0, 0, 0}},
    {"16 bits 0xFFFF", 16, {0xFF, 0xFF}, {0xF8, 0xF8, 0xF8, 0}},
    {"16 bits 0x1234", 16, {0x34, 0x12}, {0xA0, 0x88, 0x20, 0}},
    // One bit at a time: each lands in its own place of the widened byte.
    {"16 bits bit 0", 16, {0x01, 0x00}, {0x08, 0, 0, 0}},
    {"16 bits bit 1", 16, {0x02, 0x00}, {0x10, 0, 0, 0}},
    {"16 bits bit 2", 16, {0x04, 0x00}, {0x20, 0, 0, 0}},
    {"16 bits bit 3", 16, {0x08, 0x00}, {0x40, 0, 0, 0}},
    {"16 bits bit 4", 16, {0x10, 0x00}, {0x80, 0, 0, 0}},
    {"16 bits bit 5", 16, {0x20, 0x00}, {0, 0x08, 0, 0}},
    {"16 bits bit 9", 16, {0x00, 0x02}, {0, 0x80, 0, 0}},
    {"16 bits bit 10", 16, {0x00, 0x04}, {0, 0, 0x08, 0}},
    {"16 bits bit 14", 16, {0x00, 0x40}, {0, 0, 0x80, 0}},
    // 15-bit entries are read the same way.
    {"15 bits 0x7FFF", 15, {0xFF, 0x7F}, {0xF8, 0xF8, 0xF8, 0}},
    {"15 bits 0x001F", 15, {0x1F, 0x00}, {0xF8, 0, 0, 0}},
    {"15 bits 0x03E0", 15, {0xE0, 0x03}, {0, 0xF8, 0, 0}},
    {"15 bits 0x7C00", 15, {0x00, 0x7C}, {0, 0, 0xF8, 0}},
    {"15 bits 0x0421", 15, {0x21, 0x04}, {8, 8, 8, 0}},
    {"15 bits 0x8000", 15, {0x00, 0x80}, {0, 0, 0, 0}},
    {"15 bits 0x8421", 15, {0x21, 0x84}, {8, 8, 8, 0}},
    {"15 bits 0x1234", 15, {0x34, 0x12}, {0xA0, 0x88, 0x20, 0}},
    // Whole bytes from 24 bits up.
    {"24 bits", 24, {0x10, 0x20, 0x30}, {0x10, 0x20, 0x30, 0}},
    {"32 bits", 32, {0x10, 0x20, 0x30, 0x40}, {0x10, 0x20, 0x30, 0x40}},
    {"25 bits: four bytes, the fourth kept", 25, {0x10, 0x20, 0x30, 0x40}, {0x10, 0x20, 0x30, 0x40}},
    {"31 bits", 31, {0xFE, 0xDC, 0xBA, 0x98}, {0xFE, 0xDC, 0xBA, 0x98}},
    {"33 bits: five bytes, only three used", 33, {0x10, 0x20, 0x30, 0x40, 0x50}, {0x10, 0x20, 0x30, 0}},
    {"40 bits", 40, {0x10, 0x20, 0x30, 0x40, 0x50}, {0x10, 0x20, 0x30, 0}},
    {"64 bits", 64, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 0}},
    // 8 bits: a grey level, blue = green = red = the byte (not three 2-bit fields).
    {"8 bits 0x2B: grey 43", 8, {0x2B}, {0x2B, 0x2B, 0x2B, 0}},
    {"8 bits 0x39", 8, {0x39}, {0x39, 0x39, 0x39, 0}},
    {"8 bits 0xFF", 8, {0xFF}, {0xFF, 0xFF, 0xFF, 0}},
    {"8 bits 0x01", 8, {0x01}, {0x01, 0x01, 0x01, 0}},
    // Other sizes below 24: n = size / 3 bits a colour, widened by v x 2^(8 - n).
    {"7 bits, two a colour", 7, {0x39}, {0x40, 0x80, 0xC0, 0}},
    {"7 bits, the top bit unused", 7, {0xB9}, {0x40, 0x80, 0xC0, 0}},
    {"6 bits", 6, {0x39}, {0x40, 0x80, 0xC0, 0}},
    {"3 bits, one a colour", 3, {0x05}, {0x80, 0, 0x80, 0}},
    {"3 bits, higher bits unused", 3, {0xFD}, {0x80, 0, 0x80, 0}},
    {"2 bits: no bit a colour", 2, {0xFF}, {0, 0, 0, 0}},
    {"1 bit", 1, {0xFF}, {0, 0, 0, 0}},
    {"0 bits: no bytes at all", 0, {}, {0, 0, 0, 0}},
    {"9 bits, three a colour", 9, {0xC5, 0x01}, {0xA0, 0, 0xE0, 0}},
    {"12 bits, four a colour", 12, {0x5F, 0x0A}, {0xF0, 0x50, 0xA0, 0}},
    {"14 bits, top two unused", 14, {0x5F, 0x3A}, {0xF0, 0x50, 0xA0, 0}},
    {"17 bits: three bytes, five a colour", 17, {0xFF, 0xFF, 0x01}, {0xF8, 0xF8, 0xF8, 0}},
    {"18 bits, six a colour", 18, {0xFF, 0xFF, 0x03}, {0xFC, 0xFC, 0xFC, 0}},
    {"20 bits, top two unused", 20, {0x6A, 0xF5, 0x0F}, {0xA8, 0x54, 0xFC, 0}},
    {"23 bits, seven a colour", 23, {0x55, 0xD5, 0x1F}, {0xAA, 0x54, 0xFE, 0}},
};

class ColourMapEntries : public ::testing::TestWithParam<EntryCase> {};

// Checks the decoding and the number of bytes taken at once. The pixels come right after a map of
// two entries, so if the map were read with a wrong entry size, the row would no longer be 1, 0.
TEST_P(ColourMapEntries, BecomeThePaletteEntry)
{
    const EntryCase& c = GetParam();
    // Rounds up to whole bytes: 0 bits take 0 bytes, 1 to 8 take one, 17 take three and 25 take
    // four.
    const size_t entryBytes = (c.entrySize + 7u) / 8u;
    ASSERT_EQ(c.entry.size(), entryBytes) << "the case itself";
    // The palette must come out the same whether the pixels are packed or not, since the map
    // itself is stored plainly in both kinds of file.
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "RLE" : "raw");
        // Entry 0 is the one under test, entry 1 is all zero bytes; pixels 1 and 0.
        TgaBuilder file = ColourMapped(2, 1, 2, c.entrySize, rle);
        file.colourMap = c.entry;
        // Adds the zero bytes of entry 1 behind the entry under test. With 0-bit entries the map
        // stays empty, and the pixels start where the header ends.
        file.colourMap.resize(2 * entryBytes, 0);
        // The packed form is one raw packet: the high bit of 0x01 is clear, so 1 + 1 = 2 literal
        // pixels follow, the same 1 and 0 as in the plain file.
        file.pixels = rle ? Bytes{0x01, 0x01, 0x00} : Bytes{0x01, 0x00};
        const Observed seen = LoadObserved(file, 8);

        ASSERT_EQ(seen.status, STATUS_SUCCESS);
        ASSERT_EQ(seen.rows.size(), 1u);
        EXPECT_EQ(seen.rows[0].bytes, (Bytes{0x01, 0x00})) << "the map took exactly 2 x " << entryBytes << " bytes";
        EXPECT_TRUE(SameEntry(seen.bitmap.palette[0], c.expected))
            << Describe(seen.bitmap.palette[0]) << " instead of " << Describe(c.expected);
        // Zero bytes must decode to black at every entry size, so any other value here means that
        // bytes of entry 0 or of the pixels leaked into entry 1.
        EXPECT_TRUE(SameEntry(seen.bitmap.palette[1], kBlack)) << Describe(seen.bitmap.palette[1]);
        EXPECT_TRUE(SameEntry(seen.bitmap.palette[2], kUntouchedEntry)) << "only two entries are set";
        EXPECT_EQ(seen.bitmap.colourCount, 2);
        // The flag is 0 because a map was read, not because a palette was set. A grey ramp without
        // a map also sets the palette, yet leaves the flag at 1, as kCountCases shows.
        EXPECT_EQ(seen.bitmap.paletteFlag, 0);
        const auto palettes = seen.Of(kernel_test::Service::SetPalette);
        // Both entries must go to the kernel in a single call.
        ASSERT_EQ(palettes.size(), 1u);
        EXPECT_EQ(palettes[0].count, 2u);
        EXPECT_EQ(palettes[0].bitmap, &seen.bitmap) << "the request's own bitmap";
        EXPECT_TRUE(NothingLeaked());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ColourMapEntries, ::testing::ValuesIn(kEntryCases),
                         NameOfCase<EntryCase>);

// ---------------------------------------------------------------- the first entry index

TEST(ColourMap, EntriesBelowTheFirstIndexStayBlackButCount)
{
    struct Case {
        uint16_t first;
        uint16_t length;
    };
    // Walks the first index across the length: 19 of 20 leaves one entry with a colour, 20 and
    // above leave none, and 65535 is the largest value the field can hold. The last case fills the
    // whole palette and blackens its first five entries.
    for (const Case c : {Case{10, 20}, Case{0, 20}, Case{19, 20}, Case{20, 20}, Case{21, 20}, Case{300, 20},
                         Case{65535, 20}, Case{5, 256}}) {
        // One size for each way of decoding: whole bytes, packed five-bit fields, and a grey
        // level.
        for (uint8_t entrySize : {uint8_t{24}, uint8_t{16}, uint8_t{8}}) {
            SCOPED_TRACE("first " + std::to_string(c.first) + ", length " + std::to_string(c.length) + ", " +
                         std::to_string(entrySize) + "-bit entries");
            const size_t entryBytes = entrySize / 8u;
            TgaBuilder file = ColourMapped(4, 2, c.length, entrySize);
            file.firstEntryIndex = c.first;
            // The file holds all the entries, including those below the first index. The seed
            // changes with the first index, so the cases do not share one map.
            file.colourMap = PatternBytes(c.length * entryBytes, 40u + c.first);
            // Index 19 is the last entry of a 20-entry map. The pixels also use indices below the
            // first entry, and those must be delivered as stored, not shifted by the first index.
            file.pixels = {0, 1, 2, 3, 19, 18, 17, 16};
            const Observed seen = LoadObserved(file, 8);

            ASSERT_EQ(seen.status, STATUS_SUCCESS);
            ASSERT_EQ(seen.rows.size(), 2u);
            EXPECT_EQ(seen.rows[0].bytes, (Bytes{0, 1, 2, 3})) << "the whole map was read, first index or not";
            EXPECT_EQ(seen.rows[1].bytes, (Bytes{19, 18, 17, 16}));
            const auto reads = seen.Of(kernel_test::Service::Read);
            // Read 0 is the header, so read 1 exists only if the map was read as well. For 20
            // entries of 24 bits it must ask for 60 bytes.
            ASSERT_GE(reads.size(), 2u);
            EXPECT_EQ(reads[1].count, c.length * entryBytes) << "one read for the whole map";
            for (size_t i = 0; i < c.length; ++i) {
                const uint8_t* entry = file.colourMap.data() + i * entryBytes;
                PaletteEntry expected = kBlack;
                // An entry keeps its position: with a first index of 10, palette entry 10 comes
                // from the file's entry 10, not from its entry 0. The bytes of entries 0 to 9 are
                // read but come out black.
                if (i >= c.first) {
                    if (entrySize == 24) {
                        expected = {entry[0], entry[1], entry[2], 0};
                    } else if (entrySize == 8) {
                        expected = {entry[0], entry[0], entry[0], 0};
                    } else {
                        // The two bytes form a little-endian value. A shift left by 3 is the times
                        // 8 of the entry table, so a full field of 31 becomes 248.
                        const auto v = static_cast<unsigned>(entry[0] | (entry[1] << 8));
                        expected = {static_cast<uint8_t>((v & 31) << 3), static_cast<uint8_t>(((v >> 5) & 31) << 3),
                                    static_cast<uint8_t>(((v >> 10) & 31) << 3), 0};
                    }
                }
                EXPECT_TRUE(SameEntry(seen.bitmap.palette[i], expected))
                    << "entry " << i << ": " << Describe(seen.bitmap.palette[i]) << " instead of " << Describe(expected);
            }
            // With 256 entries the last index is 255, and there is no later entry to look at.
            if (c.length < 256) {
                EXPECT_TRUE(SameEntry(seen.bitmap.palette[c.length], kUntouchedEntry));
            }
            EXPECT_EQ(seen.bitmap.colourCount, c.length) << "the length, not the length less the first index";
            const auto palettes = seen.Of(kernel_test::Service::SetPalette);
            ASSERT_EQ(palettes.size(), 1u);
            // The kernel is given the full length even when the first index lies beyond the map
            // and every entry is black.
            EXPECT_EQ(palettes[0].count, c.length);
            EXPECT_TRUE(NothingLeaked());
        }
    }
}

// ---------------------------------------------------------------- maps read and maps skipped

struct LimitCase {
    const char* name;
    uint8_t imageType;
    uint8_t depth;
    // Number of entries the header states. The map's size in bytes is this times the entry size
    // rounded up to whole bytes, and the limits apply to both numbers.
    uint16_t length;
    uint8_t entrySize;
    int32_t status;
    int32_t colourCount;      // when loaded
    int32_t paletteEntries;   // given to set palette; -1: not called
};

void PrintTo(const LimitCase& c, std::ostream* out)
{
    *out << c.name;
}

// A map that is read may have at most 256 entries and at most 1024 bytes, and the cases break one
// limit at a time. 257 entries of 1 bit are only 257 bytes but too many entries; 205 entries of 40
// bits are few enough but take 205 x 5 = 1025 bytes. For a skipped map in a true-colour file the
// colour count is the length capped at 256, so 205 stays 205 and 300 becomes 256. Grey files
// report 256 even with 40 entries.
const LimitCase kLimitCases[] = {
    {.name = "mapped, 256 entries of 32 bits: exactly 1024 bytes", .imageType = 1, .depth = 8, .length = 256,
     .entrySize = 32, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = 256},
    {.name = "mapped, 256 entries of 24 bits", .imageType = 1, .depth = 8, .length = 256, .entrySize = 24,
     .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = 256},
    {.name = "mapped, 1 entry of 64 bits", .imageType = 1, .depth = 8, .length = 1, .entrySize = 64,
     .status = STATUS_SUCCESS, .colourCount = 1, .paletteEntries = 1},
    {.name = "mapped, 128 entries of 64 bits: 1024 bytes", .imageType = 1, .depth = 8, .length = 128,
     .entrySize = 64, .status = STATUS_SUCCESS, .colourCount = 128, .paletteEntries = 128},
    {.name = "mapped, 257 entries of 8 bits", .imageType = 1, .depth = 8, .length = 257, .entrySize = 8,
     .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    {.name = "mapped, 257 entries of 1 bit", .imageType = 1, .depth = 8, .length = 257, .entrySize = 1,
     .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    {.name = "mapped, 205 entries of 40 bits: 1025 bytes", .imageType = 1, .depth = 8, .length = 205,
     .entrySize = 40, .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    {.name = "mapped, 129 entries of 64 bits", .imageType = 1, .depth = 8, .length = 129, .entrySize = 64,
     .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    {.name = "mapped, 300 entries of 24 bits", .imageType = 1, .depth = 8, .length = 300, .entrySize = 24,
     .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    {.name = "mapped RLE, 257 entries", .imageType = 9, .depth = 8, .length = 257, .entrySize = 16,
     .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    {.name = "mapped RLE, 256 entries of 32 bits", .imageType = 9, .depth = 8, .length = 256,
     .entrySize = 32, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = 256},
    {.name = "grey 8 bits, 257 entries", .imageType = 3, .depth = 8, .length = 257, .entrySize = 8,
     .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    {.name = "true colour 8 bits, 205 entries of 40 bits", .imageType = 2, .depth = 8, .length = 205,
     .entrySize = 40, .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    {.name = "true colour 4 bits, 257 entries", .imageType = 2, .depth = 4, .length = 257, .entrySize = 24,
     .status = STATUS_BAD_FORMAT, .colourCount = 0, .paletteEntries = -1},
    // Deeper pixels do not use the map: it is skipped whatever its size.
    {.name = "true colour 24 bits, 257 entries of 8 bits skipped", .imageType = 2, .depth = 24,
     .length = 257, .entrySize = 8, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = -1},
    {.name = "true colour 24 bits, 205 entries of 40 bits skipped", .imageType = 2, .depth = 24,
     .length = 205, .entrySize = 40, .status = STATUS_SUCCESS, .colourCount = 205, .paletteEntries = -1},
    {.name = "true colour 24 bits, 300 entries of 24 bits skipped", .imageType = 2, .depth = 24,
     .length = 300, .entrySize = 24, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = -1},
    {.name = "true colour 32 bits, 256 entries of 32 bits skipped", .imageType = 2, .depth = 32,
     .length = 256, .entrySize = 32, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = -1},
    {.name = "true colour 9 bits, 1000 entries of 64 bits skipped", .imageType = 2, .depth = 9,
     .length = 1000, .entrySize = 64, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = -1},
    {.name = "true colour RLE 16 bits, 300 entries skipped", .imageType = 10, .depth = 16, .length = 300,
     .entrySize = 24, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = -1},
    {.name = "grey 16 bits, 300 entries skipped", .imageType = 3, .depth = 16, .length = 300,
     .entrySize = 24, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = -1},
    {.name = "grey RLE 16 bits, 40 entries skipped", .imageType = 11, .depth = 16, .length = 40,
     .entrySize = 32, .status = STATUS_SUCCESS, .colourCount = 256, .paletteEntries = -1},
};

class ColourMapLimits : public ::testing::TestWithParam<LimitCase> {};

// Builds a 3 x 2 file for each case and follows the file position through the recorded seeks and
// reads. They show whether the map was read, skipped or refused, which the status alone cannot
// tell.
TEST_P(ColourMapLimits, ReadWithinLimitsOrSkipped)
{
    const LimitCase& c = GetParam();
    const size_t entryBytes = (c.entrySize + 7u) / 8u;
    const size_t mapBytes = c.length * entryBytes;
    // A 4-bit pixel still takes one byte in the file and a 9-bit pixel takes two.
    const size_t bytesPerPixel = (c.depth + 7u) / 8u;
    // Image types above 8 are the packed ones. The builder starts as plain true colour, and the
    // lines below replace the type and add the map.
    TgaBuilder file = TrueColour(3, 2, c.depth, c.imageType > 8);
    file.imageType = c.imageType;
    file.colourMapType = 1;
    file.colourMapLength = c.length;
    file.entrySize = c.entrySize;
    file.colourMap = PatternBytes(mapBytes, 77);
    // Kept unpacked, because the rows must come out as these bytes whether or not the file stores
    // them packed.
    const Bytes pixels = PatternBytes(6 * bytesPerPixel, 78);
    file.pixels = c.imageType > 8 ? PackRle(pixels, bytesPerPixel, 3) : pixels;
    const Observed seen = LoadObserved(file, DepthFor(c.depth));
    ASSERT_EQ(seen.status, c.status) << TgaStatusName(seen.status);
    const auto palettes = seen.Of(kernel_test::Service::SetPalette);
    const auto seeks = seen.Of(kernel_test::Service::Seek);
    const auto reads = seen.Of(kernel_test::Service::Read);
    EXPECT_TRUE(NothingLeaked());

    if (c.status != STATUS_SUCCESS) {
        // Even the colour count and the palette flag must not have been written when the size
        // check fails.
        EXPECT_EQ(std::memcmp(&seen.bitmap, &seen.before, sizeof(Bitmap)), 0) << "the bitmap is left as it was";
        EXPECT_TRUE(palettes.empty());
        ASSERT_EQ(reads.size(), 1u) << "refused before anything of the map is read";
        EXPECT_TRUE(seen.rows.empty());
        // A refused file delivers no rows and seeks to no pixels, so the checks below do not
        // apply.
        return;
    }
    ASSERT_EQ(seen.rows.size(), 2u);
    // A row holds 3 x bytesPerPixel bytes without padding, and the rows arrive in file order.
    EXPECT_EQ(seen.rows[0].bytes, Bytes(pixels.begin(), pixels.begin() + static_cast<long>(3 * bytesPerPixel)));
    EXPECT_EQ(seen.rows[1].bytes, Bytes(pixels.begin() + static_cast<long>(3 * bytesPerPixel), pixels.end()));
    EXPECT_EQ(seen.bitmap.colourCount, c.colourCount);
    if (c.paletteEntries < 0) {
        EXPECT_TRUE(palettes.empty());
    } else {
        ASSERT_EQ(palettes.size(), 1u);
        EXPECT_EQ(palettes[0].count, static_cast<uint64_t>(c.paletteEntries));
    }
    ASSERT_FALSE(seeks.empty());
    EXPECT_EQ(seeks.back().origin, KERNEL_SEEK_START);
    // The TGA header is 18 bytes and the pixels start behind it and the map: 300 entries of 24
    // bits take 900 bytes, so the seek must go to 918. This holds for maps that were read and for
    // maps that were skipped.
    EXPECT_EQ(seeks.back().offset, static_cast<int64_t>(18 + mapBytes)) << "the pixel data follows the whole map";
    if (c.depth > 8) {
        // One seek over the map from where the header left the file, and no read of it.
        ASSERT_EQ(seeks.size(), 2u);
        EXPECT_EQ(seeks[0].origin, KERNEL_SEEK_CURRENT);
        // The skip must use the full size from the header. With the capped count, 300 entries of
        // 24 bits would be skipped as 768 bytes instead of 900.
        EXPECT_EQ(seeks[0].offset, static_cast<int64_t>(mapBytes));
        EXPECT_EQ(reads[1].count, 8192u) << "the second read is already the pixels'";
    } else {
        // A map that is read moves the file on by itself, so the seek to the pixels is the only
        // one.
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_EQ(reads[1].count, mapBytes) << "the map in one read";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ColourMapLimits, ::testing::ValuesIn(kLimitCases),
                         NameOfCase<LimitCase>);

// The header promises 16 entries of 3 bytes, 48 in all, and the file holds none, one, or all but
// the last byte of them. Even one missing byte must fail the load.
TEST(ColourMap, AMapCutShortFailsAndLeavesTheBitmapAlone)
{
    for (size_t keep : {0u, 1u, 47u}) {
        for (bool rle : {false, true}) {
            SCOPED_TRACE(std::to_string(keep) + " of 48 bytes" + (rle ? ", RLE" : ""));
            TgaBuilder file = ColourMapped(2, 2, 16, 24, rle);
            // Cuts only the map's bytes; the entry count given to ColourMapped stays at 16.
            file.colourMap.resize(keep);
            const Observed seen = LoadObserved(file, 8);
            EXPECT_EQ(seen.status, STATUS_BAD_FORMAT) << "not the colour map's own status";
            EXPECT_EQ(std::memcmp(&seen.bitmap, &seen.before, sizeof(Bitmap)), 0);
            EXPECT_TRUE(seen.Of(kernel_test::Service::SetPalette).empty());
            // The map is read before any memory is requested, so a failure here leaves no buffer
            // to give back.
            EXPECT_TRUE(seen.Of(kernel_test::Service::Allocate).empty());
            EXPECT_TRUE(seen.rows.empty());
            EXPECT_TRUE(NothingLeaked());
        }
    }
}

// ---------------------------------------------------------------- colour count, ramp, palette flag

struct CountCase {
    const char* name;
    uint8_t imageType;
    uint8_t depth;
    // The header's own statement on whether there is a map. The cases show that it does not decide
    // alone: colour-mapped files have their map read even when this is 0, as long as the length is
    // not.
    uint8_t colourMapType;
    uint16_t length;
    bool mapInFile;       // whether the file holds the map's bytes
    // What the bitmap must report, which can differ from the length in the file: an 8-bit grey
    // file with a 3-entry map reports 256.
    int32_t colourCount;
    int32_t paletteEntries; // -1: set palette not called
    // Whether all 256 palette entries must be the grey levels 0 to 255 after the load.
    bool greyRamp;
    // 0 in the cases where a map was read, 1 in those where none was, including the ones whose map
    // was skipped.
    int32_t paletteFlag;
};

void PrintTo(const CountCase& c, std::ostream* out)
{
    *out << c.name;
}

// The count depends on the kind of image. Grey files and true-colour files of up to 8 bits report
// 256, colour-mapped files report the length, and deeper true-colour files report the length
// capped at 256. The last rule holds even when the map type is 0 and no map is stored: length 40
// gives 40 and length 300 gives 256.
const CountCase kCountCases[] = {
    {.name = "grey 8 bits", .imageType = 3, .depth = 8, .colourMapType = 0, .length = 0, .mapInFile = false,
     .colourCount = 256, .paletteEntries = 256, .greyRamp = true, .paletteFlag = 1},
    {.name = "grey RLE 8 bits", .imageType = 11, .depth = 8, .colourMapType = 0, .length = 0,
     .mapInFile = false, .colourCount = 256, .paletteEntries = 256, .greyRamp = true, .paletteFlag = 1},
    {.name = "grey 16 bits: count, no palette", .imageType = 3, .depth = 16, .colourMapType = 0, .length = 0,
     .mapInFile = false, .colourCount = 256, .paletteEntries = -1, .greyRamp = false, .paletteFlag = 1},
    {.name = "grey RLE 16 bits", .imageType = 11, .depth = 16, .colourMapType = 0, .length = 0,
     .mapInFile = false, .colourCount = 256, .paletteEntries = -1, .greyRamp = false, .paletteFlag = 1},
    {.name = "grey 8 bits with a map: the ramp wins", .imageType = 3, .depth = 8, .colourMapType = 1,
     .length = 3, .mapInFile = true, .colourCount = 256, .paletteEntries = 256, .greyRamp = true,
     .paletteFlag = 0},
    {.name = "true colour 8 bits: a ramp like grey", .imageType = 2, .depth = 8, .colourMapType = 0,
     .length = 0, .mapInFile = false, .colourCount = 256, .paletteEntries = 256, .greyRamp = true,
     .paletteFlag = 1},
    {.name = "true colour RLE 8 bits", .imageType = 10, .depth = 8, .colourMapType = 0, .length = 0,
     .mapInFile = false, .colourCount = 256, .paletteEntries = 256, .greyRamp = true, .paletteFlag = 1},
    {.name = "true colour 1 bit", .imageType = 2, .depth = 1, .colourMapType = 0, .length = 0,
     .mapInFile = false, .colourCount = 256, .paletteEntries = 256, .greyRamp = true, .paletteFlag = 1},
    {.name = "true colour 24 bits, no map", .imageType = 2, .depth = 24, .colourMapType = 0, .length = 0,
     .mapInFile = false, .colourCount = 0, .paletteEntries = -1, .greyRamp = false, .paletteFlag = 1},
    {.name = "true colour 32 bits, no map", .imageType = 10, .depth = 32, .colourMapType = 0, .length = 0,
     .mapInFile = false, .colourCount = 0, .paletteEntries = -1, .greyRamp = false, .paletteFlag = 1},
    {.name = "true colour 24 bits, map skipped", .imageType = 2, .depth = 24, .colourMapType = 1,
     .length = 40, .mapInFile = true, .colourCount = 40, .paletteEntries = -1, .greyRamp = false,
     .paletteFlag = 1},
    {.name = "true colour 24 bits, map type 0 with a length", .imageType = 2, .depth = 24,
     .colourMapType = 0, .length = 40, .mapInFile = false, .colourCount = 40, .paletteEntries = -1,
     .greyRamp = false, .paletteFlag = 1},
    {.name = "true colour 24 bits, map type 0 with length 300", .imageType = 2, .depth = 24,
     .colourMapType = 0, .length = 300, .mapInFile = false, .colourCount = 256, .paletteEntries = -1,
     .greyRamp = false, .paletteFlag = 1},
    {.name = "true colour 0 bits", .imageType = 2, .depth = 0, .colourMapType = 0, .length = 0,
     .mapInFile = false, .colourCount = 256, .paletteEntries = 256, .greyRamp = true, .paletteFlag = 1},
    {.name = "mapped, map type 1, length 0", .imageType = 1, .depth = 8, .colourMapType = 1, .length = 0,
     .mapInFile = false, .colourCount = 0, .paletteEntries = -1, .greyRamp = false, .paletteFlag = 1},
    {.name = "mapped RLE, map type 1, length 0", .imageType = 9, .depth = 8, .colourMapType = 1, .length = 0,
     .mapInFile = false, .colourCount = 0, .paletteEntries = -1, .greyRamp = false, .paletteFlag = 1},
    {.name = "mapped, map type 0 with a length: read all the same", .imageType = 1, .depth = 8,
     .colourMapType = 0, .length = 4, .mapInFile = true, .colourCount = 4, .paletteEntries = 4,
     .greyRamp = false, .paletteFlag = 0},
    {.name = "mapped, 256 colours", .imageType = 1, .depth = 8, .colourMapType = 1, .length = 256,
     .mapInFile = true, .colourCount = 256, .paletteEntries = 256, .greyRamp = false, .paletteFlag = 0},
};

class ColourCounts : public ::testing::TestWithParam<CountCase> {};

// Every case must load, so what differs is the colour count, the palette and the flag. The pixel
// rows are checked too, because a wrong guess about the map's presence would shift them.
TEST_P(ColourCounts, CountPaletteAndFlag)
{
    const CountCase& c = GetParam();
    // A depth of 0 gives 0 bytes, so that case has no pixel data and expects two empty rows.
    const size_t bytesPerPixel = (c.depth + 7u) / 8u;
    TgaBuilder file = TrueColour(2, 2, c.depth, c.imageType > 8);
    file.imageType = c.imageType;
    file.colourMapType = c.colourMapType;
    file.colourMapLength = c.length;
    file.entrySize = 24;
    // Some headers state a length although no map follows. With map type 0 and length 40 the
    // pixels start right behind the header, and a loader that skipped 40 x 3 = 120 bytes would
    // miss them.
    if (c.mapInFile)
        file.colourMap = PatternBytes(c.length * 3u, 91);
    const Bytes pixels = PatternBytes(4 * bytesPerPixel, 92);
    file.pixels = c.imageType > 8 ? PackRle(pixels, bytesPerPixel, 2) : pixels;
    const Observed seen = LoadObserved(file, DepthFor(c.depth));
    ASSERT_EQ(seen.status, STATUS_SUCCESS) << TgaStatusName(seen.status);
    ASSERT_EQ(seen.rows.size(), 2u);
    EXPECT_EQ(seen.rows[0].bytes, Bytes(pixels.begin(), pixels.begin() + static_cast<long>(2 * bytesPerPixel)))
        << "the pixel data starts right after what the header says the map takes";
    EXPECT_EQ(seen.bitmap.colourCount, c.colourCount);
    EXPECT_EQ(seen.bitmap.paletteFlag, c.paletteFlag);
    const auto palettes = seen.Of(kernel_test::Service::SetPalette);
    if (c.paletteEntries < 0) {
        EXPECT_TRUE(palettes.empty());
        // Without a palette call the old entries must survive, so a palette cleared or written
        // directly would be noticed here.
        EXPECT_TRUE(SameEntry(seen.bitmap.palette[0], kUntouchedEntry));
    } else {
        ASSERT_EQ(palettes.size(), 1u);
        EXPECT_EQ(palettes[0].count, static_cast<uint64_t>(c.paletteEntries));
    }
    // All 256 entries are checked, also for the grey file that brings its own 3-entry map: there
    // the ramp must have replaced the map's colours. The fourth byte is 0 because 24-bit entries
    // have none to keep.
    if (c.greyRamp) {
        for (int i = 0; i < 256; ++i) {
            const auto level = static_cast<uint8_t>(i);
            EXPECT_TRUE(SameEntry(seen.bitmap.palette[i], PaletteEntry{level, level, level, 0}))
                << "entry " << i << ": " << Describe(seen.bitmap.palette[i]);
        }
    } else if (c.paletteEntries > 0) {
        for (int i = 0; i < c.paletteEntries; ++i) {
            // Every file in this table has 24-bit entries, hence the step of 3 bytes.
            const uint8_t* entry = file.colourMap.data() + 3 * i;
            EXPECT_TRUE(SameEntry(seen.bitmap.palette[i], PaletteEntry{entry[0], entry[1], entry[2], 0}));
        }
    }
    // A map that is neither read nor skipped leaves the file where the header ended.
    if (c.colourMapType == 0) {
        // A skip would show up as a seek from the current position, as in ColourMapLimits. With
        // map type 0 the seeks must all count from the start of the file, also when the map is
        // read.
        for (const auto& seek : seen.Of(kernel_test::Service::Seek))
            EXPECT_EQ(seek.origin, KERNEL_SEEK_START);
    }
    EXPECT_TRUE(NothingLeaked());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ColourCounts, ::testing::ValuesIn(kCountCases),
                         NameOfCase<CountCase>);

TEST(ColourMap, GreyRampKeepsTheFourthBytesOfAFourByteMap)
{
    // An 8-bit true-colour file that carries a map of 32-bit entries: the ramp sets blue, green
    // and red of every entry, the fourth bytes stay what the map gave.
    TgaBuilder file = TrueColour(2, 1, 8);
    file.colourMapType = 1;
    file.colourMapLength = 2;
    file.entrySize = 32;
    // Two entries of four bytes each; 0x44 and 0x88 are the fourth bytes that must come through
    // the ramp.
    file.colourMap = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    file.pixels = {7, 9};
    const Observed seen = LoadObserved(file, 8);
    ASSERT_EQ(seen.status, STATUS_SUCCESS);
    // The map gave 11 22 33 44 for this entry. The ramp replaces the first three bytes with level
    // 0 and leaves 0x44.
    EXPECT_TRUE(SameEntry(seen.bitmap.palette[0], PaletteEntry{0, 0, 0, 0x44})) << Describe(seen.bitmap.palette[0]);
    EXPECT_TRUE(SameEntry(seen.bitmap.palette[1], PaletteEntry{1, 1, 1, 0x88})) << Describe(seen.bitmap.palette[1]);
    // Entries past the end of the map have no fourth byte to keep, so theirs is 0.
    EXPECT_TRUE(SameEntry(seen.bitmap.palette[2], PaletteEntry{2, 2, 2, 0}));
    EXPECT_TRUE(SameEntry(seen.bitmap.palette[255], PaletteEntry{255, 255, 255, 0}));
    // The ramp sets the count to 256 although the map has only two entries, while the flag below
    // still reports that a map was read.
    EXPECT_EQ(seen.bitmap.colourCount, 256);
    EXPECT_EQ(seen.bitmap.paletteFlag, 0);
    ASSERT_EQ(seen.rows.size(), 1u);
    EXPECT_EQ(seen.rows[0].bytes, (Bytes{7, 9}));
    EXPECT_TRUE(NothingLeaked());
}

TEST(ColourMap, ImageTypesOutsideTheSixLeaveTheColourCountAlone)
{
    // The six accepted types are 1, 2, 3, 9, 10 and 11. The list takes the values right beside
    // them, 0, 4, 8 and 12, and some further away up to the largest a byte can hold.
    for (uint8_t type : {uint8_t{0}, uint8_t{4}, uint8_t{5}, uint8_t{8}, uint8_t{12}, uint8_t{32}, uint8_t{255}}) {
        SCOPED_TRACE("image type " + std::to_string(type));
        TgaBuilder file = ColourMapped(2, 1, 4, 24);
        // The file is otherwise a complete colour-mapped one, so the image type is the one thing
        // that can cause the refusal.
        file.imageType = type;
        file.pixels = {0, 1};
        const Observed seen = LoadObserved(file, 8);
        EXPECT_EQ(seen.status, STATUS_BAD_FORMAT);
        // The map is small enough to be read, yet nothing of it may show in the bitmap: neither
        // the count nor the flag nor a palette entry.
        EXPECT_EQ(std::memcmp(&seen.bitmap, &seen.before, sizeof(Bitmap)), 0);
        EXPECT_TRUE(seen.Of(kernel_test::Service::SetPalette).empty());
        EXPECT_TRUE(NothingLeaked());
    }
}

} // namespace
