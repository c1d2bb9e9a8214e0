// The RLE row encoder, seen through fltSave: the exact packets of every row shape, one write
// per row, no packet across rows, and the scratch blocks taken and given back on every path.
#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;

namespace {

// Saves `rows` (each in the file's pixel layout, bottom row of the image first) as an RLE file
// and returns the file's bytes after the header and colour map; also checks that each row went
// out in exactly one write.
Bytes EncodeRows(const std::vector<Bytes>& rows, int32_t bitsPerPixel, const std::string& name)
{
    // The width comes from the first row alone, so the rows must be non-empty as a list and all of
    // the same length. An empty list throws at `at(0)` before anything is saved.
    const size_t pixelSize = static_cast<size_t>(bitsPerPixel / 8);
    const auto width = static_cast<int32_t>(rows.at(0).size() / pixelSize);
    SaveHost host(width, static_cast<int32_t>(rows.size()), bitsPerPixel, VIEW_BOTTOM_LEFT);
    host.rows = rows;
    FilterSaveRequest request = host.Request(TempPath(name), bitsPerPixel, true);
    kernel_test::Reset();
    kernel_test::StartRecording(static_cast<uint32_t>(kernel_test::Service::Write));
    const int32_t status = fltSave(&request);
    const auto writes = kernel_test::StopRecording();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(NothingLeaked());
    // The writes ahead of the rows must be skipped by count, since the log doesn't tell them
    // apart: 8-bit files send the header and the colour map as two writes, the other depths the
    // header alone.
    const size_t headerWrites = bitsPerPixel == 8 ? 2 : 1;
    EXPECT_EQ(writes.size(), headerWrites + rows.size()) << "one write per row";
    const Bytes file = ReadWholeFile(TempPath(name));
    // Without this early return a truncated file would make the unsigned subtraction below wrap to
    // a huge number and put the start of the copied range past the end of the file.
    if (file.size() < PixelDataOffset(bitsPerPixel)) {
        ADD_FAILURE() << "file of " << file.size() << " bytes";
        return {};
    }
    uint64_t rowWrites = 0;
    // Together with the count above this pins the row data from both sides: the number of writes
    // matches the number of rows, and their sizes add up to exactly what stands in the file after
    // the offset.
    for (size_t i = headerWrites; i < writes.size(); ++i)
        rowWrites += writes[i].count;
    EXPECT_EQ(rowWrites, file.size() - PixelDataOffset(bitsPerPixel));
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(PixelDataOffset(bitsPerPixel)), file.end());
}

// ---- Rows written as pixel ids, so that one table serves every pixel size.

using Ids = std::vector<uint32_t>;

// One expected packet. The top bit of the header marks a run, the low seven bits hold the pixel
// count minus one. A run lists its pixel once, so 0x82 with {P} stands for three pixels, while
// 0x01 needs two ids in `pixels`.
struct Packet {
    uint8_t header;
    Ids pixels;
};

// A row and the packets it must give, in output order. Both sides are ids, and the test turns them
// into bytes with the same function, so one entry holds for each layout.
struct ShapeCase {
    const char* name;
    Ids row;
    std::vector<Packet> packets;
};

Ids Same(uint32_t id, size_t count)
{
    return Ids(count, id);
}

// Consecutive ids first..last: neighbours always differ, also in their low byte.
Ids Series(uint32_t first, uint32_t last)
{
    Ids ids;
    // Both ends are included, so Series(1, 128) fills one raw packet exactly. `last` must stay
    // below the largest uint32_t, or the condition would hold forever.
    for (uint32_t id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

Ids Join(std::initializer_list<Ids> parts)
{
    Ids ids;
    for (const Ids& part : parts)
        ids.insert(ids.end(), part.begin(), part.end());
    return ids;
}

// A pixel of `size` bytes that carries its id's low byte at position `varying` and a constant
// elsewhere: neighbours then differ in that one byte only, so the encoder must compare whole
// pixels to tell them apart.
Bytes PixelBytes(uint32_t id, size_t size, size_t varying)
{
    // `varying` must be below `size`. Only the low byte of the id survives, so ids 1 and 257 give
    // the same pixel; the rows in the table never put two such ids side by side.
    Bytes pixel(size, 0x5C);
    pixel[varying] = static_cast<uint8_t>(id & 0xFF);
    return pixel;
}

// The joints in the table rely on these values. E is 0xE0, which differs from the low bytes of the
// ids it meets there: 130 (0x82), 260 (0x04), 200 (0xC8) and 1. An equal neighbour would lengthen
// the run by a pixel and shift the packets after it.
constexpr uint32_t A = 0x0A, B = 0x0B, C = 0x0C, D = 0x0D, E = 0xE0, P = 0x07;

// The table is built on the first call and then shared by reference between the layouts, so
// callers must not depend on changing it.
const std::vector<ShapeCase>& ShapeCases()
{
    // Pieces are cut at 128 pixels from the left. 300 equal pixels are 128 + 128 + 44, and the
    // last header is 0x80 | 43 = 0xAB. A single pixel left over from a run stays a run packet,
    // 0x80. 300 different pixels are 128 + 128 + 43 + 1: the row's last pixel differs from its
    // neighbour and so gets its own 0x00 packet. A stretch that ends at a run has no such split,
    // as "A B C C" shows with 0x01 for A and B.
    static const std::vector<ShapeCase> cases = {
        {"one pixel", {P}, {{0x00, {P}}}},
        {"2 equal", Same(P, 2), {{0x81, {P}}}},
        {"3 equal", Same(P, 3), {{0x82, {P}}}},
        {"127 equal", Same(P, 127), {{0xFE, {P}}}},
        {"128 equal", Same(P, 128), {{0xFF, {P}}}},
        {"129 equal", Same(P, 129), {{0xFF, {P}}, {0x80, {P}}}},
        {"130 equal", Same(P, 130), {{0xFF, {P}}, {0x81, {P}}}},
        {"256 equal", Same(P, 256), {{0xFF, {P}}, {0xFF, {P}}}},
        {"257 equal", Same(P, 257), {{0xFF, {P}}, {0xFF, {P}}, {0x80, {P}}}},
        {"300 equal", Same(P, 300), {{0xFF, {P}}, {0xFF, {P}}, {0xAB, {P}}}},
        {"385 equal", Same(P, 385), {{0xFF, {P}}, {0xFF, {P}}, {0xFF, {P}}, {0x80, {P}}}},
        {"2 different", Series(1, 2), {{0x00, {1}}, {0x00, {2}}}},
        {"3 different", Series(1, 3), {{0x01, {1, 2}}, {0x00, {3}}}},
        {"127 different", Series(1, 127), {{0x7D, Series(1, 126)}, {0x00, {127}}}},
        {"128 different", Series(1, 128), {{0x7E, Series(1, 127)}, {0x00, {128}}}},
        {"129 different", Series(1, 129), {{0x7F, Series(1, 128)}, {0x00, {129}}}},
        {"130 different", Series(1, 130), {{0x7F, Series(1, 128)}, {0x00, {129}}, {0x00, {130}}}},
        {"256 different", Series(1, 256), {{0x7F, Series(1, 128)}, {0x7E, Series(129, 255)}, {0x00, {256}}}},
        {"257 different", Series(1, 257), {{0x7F, Series(1, 128)}, {0x7F, Series(129, 256)}, {0x00, {257}}}},
        {"300 different", Series(1, 300),
         {{0x7F, Series(1, 128)}, {0x7F, Series(129, 256)}, {0x2A, Series(257, 299)}, {0x00, {300}}}},
        {"A A B C C C D", {A, A, B, C, C, C, D}, {{0x81, {A}}, {0x00, {B}}, {0x82, {C}}, {0x00, {D}}}},
        {"A B B", {A, B, B}, {{0x00, {A}}, {0x81, {B}}}},
        {"A B", {A, B}, {{0x00, {A}}, {0x00, {B}}}},
        {"A A B", {A, A, B}, {{0x81, {A}}, {0x00, {B}}}},
        {"A A B B", {A, A, B, B}, {{0x81, {A}}, {0x81, {B}}}},
        {"A B C C", {A, B, C, C}, {{0x01, {A, B}}, {0x81, {C}}}},
        {"A B B C", {A, B, B, C}, {{0x00, {A}}, {0x81, {B}}, {0x00, {C}}}},
        {"A B C D", {A, B, C, D}, {{0x02, {A, B, C}}, {0x00, {D}}}},
        {"A B A B A B", {A, B, A, B, A, B}, {{0x04, {A, B, A, B, A}}, {0x00, {B}}}},
        {"130 different then 5 E", Join({Series(1, 130), Same(E, 5)}),
         {{0x7F, Series(1, 128)}, {0x01, {129, 130}}, {0x84, {E}}}},
        {"130 E then 5 different", Join({Same(E, 130), Series(1, 5)}),
         {{0xFF, {E}}, {0x81, {E}}, {0x03, {1, 2, 3, 4}}, {0x00, {5}}}},
        {"A then 129 E", Join({{A}, Same(E, 129)}), {{0x00, {A}}, {0xFF, {E}}, {0x80, {E}}}},
        {"128 E then A", Join({Same(E, 128), {A}}), {{0xFF, {E}}, {0x00, {A}}}},
        {"128 A then 128 B", Join({Same(A, 128), Same(B, 128)}), {{0xFF, {A}}, {0xFF, {B}}}},
        {"129 A then B", Join({Same(A, 129), {B}}), {{0xFF, {A}}, {0x80, {A}}, {0x00, {B}}}},
        {"260 different then 2 E", Join({Series(1, 260), Same(E, 2)}),
         {{0x7F, Series(1, 128)}, {0x7F, Series(129, 256)}, {0x03, Series(257, 260)}, {0x81, {E}}}},
        {"200 different, 300 E, 3 different", Join({Series(1, 200), Same(E, 300), Series(1, 3)}),
         {{0x7F, Series(1, 128)},
          {0x47, Series(129, 200)},
          {0xFF, {E}},
          {0xFF, {E}},
          {0xAB, {E}},
          {0x01, {1, 2}},
          {0x00, {3}}}},
    };
    return cases;
}

struct Layout {
    int32_t bitsPerPixel;
    // Counted from 0 and below bitsPerPixel / 8, because PixelBytes uses it as an index.
    size_t varying; // the byte in which neighbouring pixels differ
};

void PrintTo(const Layout& layout, std::ostream* out)
{
    *out << layout.bitsPerPixel << " bits, pixels differing in byte " << layout.varying;
}

std::string LayoutName(const ::testing::TestParamInfo<Layout>& info)
{
    // GoogleTest accepts only letters, digits and underscores in these names and wants them
    // unique. The depth alone would repeat, so the byte position is added, as in "24bits_byte2".
    return std::to_string(info.param.bitsPerPixel) + "bits_byte" + std::to_string(info.param.varying);
}

class RleShapes : public ::testing::TestWithParam<Layout> {};

TEST_P(RleShapes, EveryShapeGivesExactlyItsPackets)
{
    const Layout layout = GetParam();
    const size_t size = static_cast<size_t>(layout.bitsPerPixel / 8);
    for (const ShapeCase& shape : ShapeCases()) {
        SCOPED_TRACE(shape.name);
        Bytes row;
        for (uint32_t id : shape.row) {
            const Bytes pixel = PixelBytes(id, size, layout.varying);
            row.insert(row.end(), pixel.begin(), pixel.end());
        }
        // The expected bytes are built packet by packet and compared as one block, so a wrong
        // header, a missing pixel and surplus output at the end all show up in the same check.
        Bytes expected;
        for (const Packet& packet : shape.packets) {
            expected.push_back(packet.header);
            for (uint32_t id : packet.pixels) {
                const Bytes pixel = PixelBytes(id, size, layout.varying);
                expected.insert(expected.end(), pixel.begin(), pixel.end());
            }
        }
        EXPECT_EQ(EncodeRows({row}, layout.bitsPerPixel, "shape.tga"), expected);
    }
}

// Each pixel size appears with each of its byte positions, 1 + 2 + 3 + 4 = 10 layouts. A
// comparison that overlooks one byte of a pixel would see a row of different pixels as one run in
// the layout for that byte.
INSTANTIATE_TEST_SUITE_P(AllPixelSizes, RleShapes,
                         ::testing::Values(Layout{8, 0}, Layout{16, 0}, Layout{16, 1}, Layout{24, 0},
                                           Layout{24, 1}, Layout{24, 2}, Layout{32, 0}, Layout{32, 1},
                                           Layout{32, 2}, Layout{32, 3}),
                         LayoutName);

// ---- Rows given byte for byte.

struct ByteCase {
    const char* name;
    int32_t bitsPerPixel;
    // The length must be a multiple of the pixel size: EncodeRows finds the width by integer
    // division, which would silently drop a remainder.
    Bytes row;
    Bytes packets;
};

Bytes Repeat(const Bytes& pixel, size_t count)
{
    Bytes bytes;
    for (size_t i = 0; i < count; ++i)
        bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return bytes;
}

// These cases fix the byte order within a pixel and the pixel borders, which the id table can't
// show with its constant filler. In "16-bit pairs" the pixels are 01 02 twice and 01 77 twice: the
// shared first byte must not join them, so two packets of 0x81 come out rather than one of 0x83.
TEST(RleEncode, RowsGivenAsBytes)
{
    const std::vector<ByteCase> cases = {
        {"one 24-bit pixel", 24, {0x01, 0x02, 0x03}, {0x00, 0x01, 0x02, 0x03}},
        {"129 equal 24-bit pixels", 24, Repeat({0x07, 0x00, 0x00}, 129),
         {0xFF, 0x07, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00}},
        {"24-bit pixels differing in their last byte", 24,
         {0x01, 0x02, 0x03, 0x01, 0x02, 0x03, 0x01, 0x02, 0x04, 0x09, 0x09, 0x09},
         {0x81, 0x01, 0x02, 0x03, 0x00, 0x01, 0x02, 0x04, 0x00, 0x09, 0x09, 0x09}},
        {"16-bit pairs", 16, {0x01, 0x02, 0x01, 0x02, 0x01, 0x77, 0x01, 0x77}, {0x81, 0x01, 0x02, 0x81, 0x01, 0x77}},
        {"16-bit pixels differing in their first byte", 16, {0x01, 0x05, 0x02, 0x05},
         {0x00, 0x01, 0x05, 0x00, 0x02, 0x05}},
        {"32-bit pixels differing in the fourth byte", 32,
         {0x10, 0x20, 0x30, 0x40, 0x10, 0x20, 0x30, 0x41, 0x10, 0x20, 0x30, 0x41},
         {0x00, 0x10, 0x20, 0x30, 0x40, 0x81, 0x10, 0x20, 0x30, 0x41}},
        // The largest output a row can need: pixel count + row bytes.
        {"two different 24-bit pixels", 24, {1, 2, 3, 4, 5, 6}, {0x00, 1, 2, 3, 0x00, 4, 5, 6}},
        {"one 32-bit pixel", 32, {9, 8, 7, 6}, {0x00, 9, 8, 7, 6}},
        {"8-bit index 0 and 255", 8, {0x00, 0xFF, 0xFF}, {0x00, 0x00, 0x81, 0xFF}},
    };
    for (const ByteCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeRows({c.row}, c.bitsPerPixel, "bytes.tga"), c.packets);
    }
}

TEST(RleEncode, NoPacketRunsFromOneRowIntoTheNext)
{
    for (int32_t bits : {8, 24}) {
        SCOPED_TRACE(bits);
        const size_t size = static_cast<size_t>(bits / 8);
        // The difference sits in the pixel's last byte, so at 24 bits the first two bytes match
        // across the row ends as well.
        auto px = [&](uint32_t id) { return PixelBytes(id, size, size - 1); };
        auto row = [&](std::initializer_list<uint32_t> ids) {
            Bytes bytes;
            for (uint32_t id : ids) {
                const Bytes p = px(id);
                bytes.insert(bytes.end(), p.begin(), p.end());
            }
            return bytes;
        };
        // Rows in file order: a run could continue over both row ends, a raw stretch over the second.
        const std::vector<Bytes> rows = {row({A, A, A}), row({A, A, A}), row({B, C, D}), row({E, A, A})};
        Bytes expected;
        auto put = [&](uint8_t header, std::initializer_list<uint32_t> ids) {
            expected.push_back(header);
            for (uint32_t id : ids) {
                const Bytes p = px(id);
                expected.insert(expected.end(), p.begin(), p.end());
            }
        };
        // Six equal pixels lie in a row here, but the row end splits them into two packets of
        // three, 0x82 twice, where a continued run would give a single 0x85.
        put(0x82, {A});
        put(0x82, {A});
        // D ends its row and stands alone although E, the first pixel of the next row, differs
        // from it too. Without the row end, B, C, D and E would make one raw packet with header
        // 0x03.
        put(0x01, {B, C});
        put(0x00, {D});
        put(0x00, {E});
        put(0x81, {A});
        EXPECT_EQ(EncodeRows(rows, bits, "rows.tga"), expected);
    }
}

TEST(RleEncode, RowsOfNoPixelsWriteNothing)
{
    // Width 0 and height 2: the row loop still has two turns to make, each with an empty row.
    SaveHost host(0, 2, 24);
    FilterSaveRequest request = host.Request(TempPath("empty-rows.tga"), 24, true);
    // Rows of no bytes: nothing to copy into the row buffer.
    request.rowCallback = [](Bitmap*, Bitmap*, uint8_t*, int32_t row, int32_t, int32_t, void* value1, void*,
                             SaveContext*) -> int32_t {
        // `value1` carries the host. The row goes into the same event list as "begin" and "end",
        // which lets the check below cover the order of the callbacks as well as their number.
        static_cast<SaveHost*>(value1)->events.push_back("row " + std::to_string(row));
        return 1;
    };
    kernel_test::Reset();
    kernel_test::StartRecording(static_cast<uint32_t>(kernel_test::Service::Write));
    EXPECT_EQ(fltSave(&request), STATUS_SUCCESS);
    const auto writes = kernel_test::StopRecording();
    // An assertion that stops the test, since the next lines index into the log. The three writes
    // are the 18-byte header and one write of zero bytes for each row; at 24 bits no colour map
    // comes between them.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].count, 18u);
    EXPECT_EQ(writes[1].count, 0u);
    EXPECT_EQ(writes[2].count, 0u);
    EXPECT_EQ(ReadWholeFile(TempPath("empty-rows.tga")).size(), 18u);
    EXPECT_EQ(host.events, (std::vector<std::string>{"begin", "row 0", "row 1", "end"}));
    EXPECT_TRUE(NothingLeaked());
}

// ---- Scratch blocks: what is taken, and in which order it goes back.

enum class Role { Output, Current, Previous, Stretch };

const char* RoleName(Role role)
{
    switch (role) {
    case Role::Output: return "output";
    case Role::Current: return "current";
    case Role::Previous: return "previous";
    case Role::Stretch: return "stretch";
    }
    return "?";
}

struct ScratchCase {
    const char* name;
    // Counted from 1 in the order the blocks are taken: 2 makes the second allocation of the save
    // fail.
    uint64_t failAllocation; // 0: none
    bool shortRowWrite;
    int32_t status;
    // The expected releases in exact order. Blocks that were not obtained must not appear, so a
    // failed first allocation leaves the list empty.
    std::vector<Role> releases;
    bool rowInFile;
};

void PrintTo(const ScratchCase& c, std::ostream* out)
{
    *out << c.name;
}

class RleScratch : public ::testing::TestWithParam<ScratchCase> {};

// The log holds only addresses, so the test names blocks by the order in which they are taken,
// remembers the role of each address, and translates the releases back into roles. The order can
// then be compared with the one the case expects.
TEST_P(RleScratch, BlocksAreTakenAndGivenBackInOrder)
{
    const ScratchCase& c = GetParam();
    for (int32_t bits : {8, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        const uint64_t pixelSize = static_cast<uint64_t>(bits / 8);
        constexpr int32_t kWidth = 5;
        const uint64_t rowBytes = kWidth * pixelSize;
        // The single row makes the log hold the allocations of one encoding, at most four.
        SaveHost host(kWidth, 1, bits);
        for (size_t i = 0; i < host.rows[0].size(); ++i) // all pixels different: 2 + row bytes of packets
            host.rows[0][i] = static_cast<uint8_t>(i + 1);
        const std::string path = TempPath("scratch.tga");
        FilterSaveRequest request = host.Request(path, bits, true);
        kernel_test::Reset();
        if (c.failAllocation != 0)
            kernel_test::FailAllocation(c.failAllocation);
        // The row is the third write at 8 bits, after the header and the colour map, and the
        // second at other depths. Five bytes are short of the row at each size: the smallest, at 8
        // bits, encodes to 2 + 5 = 7 bytes.
        if (c.shortRowWrite)
            kernel_test::ShortWrite(bits == 8 ? 3 : 2, 5);
        kernel_test::StartRecording(static_cast<uint32_t>(kernel_test::Service::Allocate) |
                                    static_cast<uint32_t>(kernel_test::Service::Release));
        EXPECT_EQ(fltSave(&request), c.status);
        const auto log = kernel_test::StopRecording();

        std::map<const void*, Role> roles;
        std::vector<Role> released;
        // Roles follow from position alone. If the encoder takes its blocks in another order, this
        // array has to change with it, or the size checks below test the wrong block.
        const Role order[] = {Role::Output, Role::Current, Role::Previous, Role::Stretch};
        size_t allocations = 0;
        for (const auto& call : log) {
            EXPECT_EQ(call.sourceFile, kSourceTag);
            EXPECT_GT(call.line, 0);
            if (call.service == kernel_test::Service::Allocate) {
                // Guards the index into `order`, which has four entries; a fifth allocation ends
                // the test here.
                ASSERT_LT(allocations, 4u);
                const Role role = order[allocations++];
                SCOPED_TRACE(RoleName(role));
                if (role == Role::Output) {
                    // Room for the worst case of one header byte per pixel plus the pixels
                    // themselves: at 24 bits 5 + 15 = 20 bytes, of which this row uses 17.
                    EXPECT_EQ(call.count, kWidth + rowBytes);
                    EXPECT_EQ(call.size, 1u);
                } else if (role == Role::Stretch) {
                    EXPECT_EQ(call.count, rowBytes);
                    EXPECT_EQ(call.size, 1u);
                } else {
                    // The current and previous blocks hold one pixel each, asked for as a single
                    // item of the pixel's size, while the output and stretch blocks are asked for
                    // as a count of single bytes.
                    EXPECT_EQ(call.count, 1u);
                    EXPECT_EQ(call.size, pixelSize);
                }
                // A failed allocation is counted but has no block. Leaving null out of the map
                // makes a release of it fail the lookup below.
                if (call.block != nullptr)
                    roles[call.block] = role;
            } else {
                ASSERT_TRUE(roles.count(call.block)) << "release of a block not taken here";
                released.push_back(roles[call.block]);
            }
        }
        // A failure must end the taking of blocks: when the second allocation fails, the log holds
        // exactly two, with no attempt at a third.
        EXPECT_EQ(allocations, c.failAllocation != 0 ? c.failAllocation : 4u);
        // Compared as names so that a mismatch prints "current" or "stretch"; GoogleTest has no
        // readable form for the bare enum values.
        std::vector<std::string> got, want;
        for (Role r : released)
            got.push_back(RoleName(r));
        for (Role r : c.releases)
            want.push_back(RoleName(r));
        EXPECT_EQ(got, want);

        const size_t headerBytes = PixelDataOffset(bits);
        const size_t fileBytes = ReadWholeFile(path).size();
        // The size is enough here, as other tests compare the packets byte for byte. A short write
        // leaves its five bytes behind the header data, and a failed allocation leaves the header
        // data alone, since it comes before the row's write.
        if (c.rowInFile) {
            EXPECT_GT(fileBytes, headerBytes);
        } else if (c.shortRowWrite) {
            EXPECT_EQ(fileBytes, headerBytes + 5);
        } else {
            EXPECT_EQ(fileBytes, headerBytes) << "nothing written after a failed allocation";
        }
        // Holds for the failing cases too: the end callback must come exactly once whatever the
        // status.
        EXPECT_EQ(host.endCalls, 1);
        EXPECT_EQ(host.liveHandlesAtEnd, 0u) << "file closed before the end callback";
        EXPECT_TRUE(NothingLeaked());
    }
}

// The release order depends on the path. A written row gives its blocks back in the reverse of the
// order they were taken; a short write gives back previous, current, stretch and then output; a
// failed allocation gives back the pixel blocks it already has, current first. Output goes last
// wherever it was taken. A change to the encoder's cleanup has to be matched here.
INSTANTIATE_TEST_SUITE_P(
    EveryPath, RleScratch,
    ::testing::Values(
        ScratchCase{.name = "written", .failAllocation = 0, .shortRowWrite = false, .status = STATUS_SUCCESS,
                    .releases = {Role::Stretch, Role::Previous, Role::Current, Role::Output},
                    .rowInFile = true},
        ScratchCase{.name = "short_write", .failAllocation = 0, .shortRowWrite = true,
                    .status = STATUS_WRITE_FAILED,
                    .releases = {Role::Previous, Role::Current, Role::Stretch, Role::Output},
                    .rowInFile = false},
        ScratchCase{.name = "no_output_buffer", .failAllocation = 1, .shortRowWrite = false,
                    .status = STATUS_NO_MEMORY, .releases = {}, .rowInFile = false},
        ScratchCase{.name = "no_current_pixel", .failAllocation = 2, .shortRowWrite = false,
                    .status = STATUS_NO_MEMORY, .releases = {Role::Output}, .rowInFile = false},
        ScratchCase{.name = "no_previous_pixel", .failAllocation = 3, .shortRowWrite = false,
                    .status = STATUS_NO_MEMORY, .releases = {Role::Current, Role::Output},
                    .rowInFile = false},
        ScratchCase{.name = "no_stretch", .failAllocation = 4, .shortRowWrite = false,
                    .status = STATUS_NO_MEMORY, .releases = {Role::Current, Role::Previous, Role::Output},
                    .rowInFile = false}),
    NameOfCase<ScratchCase>);

// ---- Rows of every length against a reference written the plain way.

// The packets the encoder is to give, pixel by pixel: pixels unlike their successors form raw
// packets, each run of two or more equal pixels run packets, at most 128 pixels a packet, and a
// last pixel unlike the one before stands alone.
Bytes ReferencePackets(const Bytes& row, size_t size)
{
    // A row without bytes gives a count of 0, the loop below is not entered and the result is
    // empty.
    const size_t count = row.size() / size;
    const auto same = [&](size_t a, size_t b) { return std::equal(&row[a * size], &row[a * size] + size, &row[b * size]); };
    Bytes out;
    // Writes `pixels` pixels from index `first` as packets of at most 128. A count of 0 writes
    // nothing, which the main loop relies on when a run starts right at `start`. A run of 130
    // gives 0xFF and 0x81, each with the same pixel.
    const auto place = [&](bool run, size_t first, size_t pixels) {
        while (pixels > 0) {
            const size_t piece = std::min<size_t>(pixels, 128);
            // `piece` is 1 to 128, so `piece - 1` fits in seven bits and can't touch the run bit.
            out.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (piece - 1)));
            const size_t bytes = run ? size : piece * size;
            out.insert(out.end(), &row[first * size], &row[first * size] + bytes);
            // A run repeats one pixel, so its later pieces read the same place; a raw stretch
            // moves on past the pixels it has copied.
            first += run ? 0 : piece;
            pixels -= piece;
        }
    };
    // Each turn handles one raw stretch, possibly empty, and the run or last pixel behind it. For
    // A A B the first turn finds no stretch and a run of two, 0x81 A; the second starts at B,
    // finds it is the last pixel and gives 0x00 B.
    for (size_t start = 0; start < count;) {
        size_t next = start;
        while (next + 1 < count && !same(next, next + 1))
            ++next;
        // The pixel at `next` is left out, because it either opens a run or is the last of the
        // row. For A B C C `next` stops at 2, so A and B go out with header 0x01.
        place(false, start, next - start);
        if (next + 1 == count) {
            place(false, next, 1);
            break;
        }
        // The search stopped short of the last pixel, so `next` and `next + 1` are known to be
        // equal and the run has at least two pixels.
        size_t end = next + 2;
        while (end < count && same(end, end - 1))
            ++end;
        place(true, next, end - next);
        start = end;
    }
    return out;
}

// Stretches and runs of random lengths, their pixels differing in one random byte, at every row
// length up to well past the encoder's 16-byte blocks, so that every block boundary and the row's
// end fall at every offset of a run and of a stretch.
TEST(RleEncode, RowsOfEveryLengthGiveTheReferencePackets)
{
    // A fixed start value gives the same rows on each run, so a failure can be repeated.
    uint32_t state = 12345;
    const auto random = [&](uint32_t below) {
        // The unsigned arithmetic wraps by design. The low bits of such a generator repeat after
        // short periods, so they are shifted out before the remainder is taken; `below` must not
        // be 0.
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % below;
    };
    for (const int32_t bits : {8, 16, 24, 32}) {
        const auto size = static_cast<size_t>(bits / 8);
        for (size_t width = 1; width <= 160; ++width) {
            // The variant sets how long the short pieces get: 1 to 2 pixels for variant 0, up to 1
            // to 7 for variant 5.
            for (int variant = 0; variant < 6; ++variant) {
                Bytes row;
                // The pixel lives across the pieces, so each new piece differs from the end of the
                // last one in a single byte rather than starting from unrelated data.
                Bytes pixel(size, 0x5A);
                while (row.size() < width * size) {
                    // Mostly short pieces, sometimes a long run past a packet's 128 pixels.
                    const uint32_t length = random(8) == 0 ? 1 + random(200) : 1 + random(static_cast<uint32_t>(variant) + 2);
                    const bool run = random(2) == 0;
                    // The second condition cuts the piece at the row's end, so the row is exactly
                    // `width` pixels long and may end in the middle of a run.
                    for (uint32_t k = 0; k < length && row.size() < width * size; ++k) {
                        // The value XORed in is 1 to 255, never 0, so the changed pixel is sure to
                        // differ from the one before. Changing it at `k == 0` in a run as well
                        // keeps a run from merging with the piece ahead of it.
                        if (!run || k == 0)
                            pixel[random(static_cast<uint32_t>(size))] ^= static_cast<uint8_t>(1 + random(255));
                        row.insert(row.end(), pixel.begin(), pixel.end());
                    }
                }
                // Stops at the first mismatch instead of reporting up to 4 * 160 * 6 = 3840 rows.
                // Because the sequence is fixed, the depth, width and variant in the message are
                // enough to find the row again.
                ASSERT_EQ(EncodeRows({row}, bits, "every-length.tga"), ReferencePackets(row, size))
                    << bits << " bits, " << width << " pixels, variant " << variant;
            }
        }
    }
}

} // namespace
