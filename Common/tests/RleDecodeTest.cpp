// RLE files through fltLoad: packets that run on across rows and across refills of the input
// buffer, the buffer sizes the reader settles on when memory is short, and files that end
// inside their packets.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;

namespace {

// Packets built one by one, together with the pixels they stand for, so that every expected
// row is known from how the file was made.
class PacketStream {
public:
    explicit PacketStream(size_t pixelSize) : pixelSize_(pixelSize) {}

    // A run costs 1 + pixelSize bytes however many pixels it stands for: its header has the top
    // bit set and holds count - 1, so three pixels give 0x82. ASSERT_TRUE returns from this helper
    // alone, so a caller that must not go on with a broken stream has to test HasFatalFailure
    // itself.
    void Run(size_t count, const Bytes& pixel)
    {
        ASSERT_TRUE(count >= 1 && count <= 128 && pixel.size() == pixelSize_);
        // The entry is made before the header is appended, so bytes_.size() is still the header's
        // own position; PacketOffsets and PixelsWithin depend on that.
        packets_.push_back({bytes_.size(), count, true});
        bytes_.push_back(static_cast<uint8_t>(0x80 | (count - 1)));
        bytes_.insert(bytes_.end(), pixel.begin(), pixel.end());
        for (size_t i = 0; i < count; ++i)
            pixels_.insert(pixels_.end(), pixel.begin(), pixel.end());
        pixelCount_ += count;
    }
    // Takes the run's pixel from a seeded pattern, for runs whose exact bytes do not matter.
    void Run(size_t count, uint32_t seed) { Run(count, PatternBytes(pixelSize_, seed)); }

    // A raw packet costs 1 + count * pixelSize bytes. Its header is count - 1 with the top bit
    // clear, so two pixels give 0x01, followed by both pixels in full.
    void Raw(size_t count, uint32_t seed)
    {
        ASSERT_TRUE(count >= 1 && count <= 128);
        const Bytes pixels = PatternBytes(count * pixelSize_, seed);
        // As in Run, the offset must be taken before the header byte goes in.
        packets_.push_back({bytes_.size(), count, false});
        bytes_.push_back(static_cast<uint8_t>(count - 1));
        bytes_.insert(bytes_.end(), pixels.begin(), pixels.end());
        pixels_.insert(pixels_.end(), pixels.begin(), pixels.end());
        pixelCount_ += count;
    }

    // Raw packets until the stream is exactly `length` bytes long.
    void PadTo(size_t length, uint32_t seed)
    {
        // The stream can only grow, so a length already passed is an error; the check also keeps
        // the unsigned subtraction below from wrapping.
        ASSERT_GE(length, bytes_.size());
        const size_t room = length - bytes_.size();
        if (room == 0)
            return;
        // Looks for the smallest number of packets whose headers and whole pixels fill the room
        // exactly. With 1948 bytes of room and 3-byte pixels, one packet leaves 649 pixels and
        // four leave 648, both too many; seven headers leave 1941 bytes, which is 647 pixels, and
        // that fits.
        for (size_t packets = 1; packets <= room; ++packets) {
            // The test for a zero pixel size comes first to avoid a division by zero. Such a
            // stream never finds a fit here and ends in FAIL unless the room was already zero.
            if (pixelSize_ == 0 || (room - packets) % pixelSize_ != 0)
                continue;
            const size_t pixels = (room - packets) / pixelSize_;
            // Every packet must have between 1 and 128 pixels, so a total outside packets to 128 *
            // packets cannot be shared out.
            if (pixels < packets || pixels > 128 * packets)
                continue;
            size_t left = pixels;
            for (size_t p = 0; p < packets; ++p) {
                // Fills packets up to 128 but holds back one pixel for each packet still to come,
                // since a packet of no pixels cannot be written. 647 pixels in seven packets
                // become five of 128, then 6, then 1.
                const size_t share = std::min<size_t>(128, left - (packets - p - 1));
                Raw(share, seed + static_cast<uint32_t>(p));
                left -= share;
            }
            ASSERT_EQ(bytes_.size(), length);
            return;
        }
        // Reached when no packet count fits, for example a room of 2 bytes with 3-byte pixels.
        FAIL() << "no raw packets fill " << room << " bytes";
    }

    // Pixels until their count is a whole number of rows.
    void FinishRows(size_t width, uint32_t seed)
    {
        // The outer remainder turns a full width into 0, so a stream that already ends on a row
        // gets nothing added. With 80 pixels and a width of 37, 6 are left over and 31 are added.
        // The width must not be zero.
        const size_t short_ = (width - pixelCount_ % width) % width;
        for (size_t left = short_; left > 0;) {
            const size_t count = std::min<size_t>(left, 128);
            Raw(count, seed++);
            left -= count;
        }
    }

    const Bytes& Bytes_() const { return bytes_; }
    size_t Length() const { return bytes_.size(); }
    size_t PixelCount() const { return pixelCount_; }
    // Positions of the packet headers in the stream, in order, counted from the first packet byte
    // and not from the start of the file.
    std::vector<size_t> PacketOffsets() const
    {
        std::vector<size_t> offsets;
        for (const auto& p : packets_)
            offsets.push_back(p.offset);
        return offsets;
    }

    // Pixels that the first `cut` bytes of the stream give in full.
    size_t PixelsWithin(size_t cut) const
    {
        // The packets are walked in stream order, so the total is what a decoder could hand out
        // before it needs a byte beyond the cut.
        size_t total = 0;
        for (const auto& p : packets_) {
            // A run stores one pixel whatever its count, a raw packet stores all of its pixels.
            const size_t size = 1 + (p.run ? 1 : p.count) * pixelSize_;
            if (p.offset + size <= cut) {
                total += p.count;
                continue;
            }
            // A run that is cut gives nothing, because its only pixel is incomplete. A raw packet
            // gives the pixels that arrived whole: at offset 10 with 3-byte pixels, a cut at 18
            // leaves 7 bytes after the header and so 2 pixels. Requiring the cut to lie past the
            // header also keeps the subtraction from wrapping.
            if (!p.run && cut > p.offset + 1 && pixelSize_ > 0)
                total += std::min(p.count, (cut - p.offset - 1) / pixelSize_);
            // Later packets start beyond the cut and cannot add anything.
            break;
        }
        return total;
    }

    // The first `height` rows of `width` pixels.
    std::vector<Bytes> Rows(size_t width, size_t height) const
    {
        // The stream must hold at least width * height pixels, as the slices are not checked
        // against its end. Pixels beyond the last row are left out.
        std::vector<Bytes> rows;
        const size_t rowBytes = width * pixelSize_;
        for (size_t r = 0; r < height; ++r)
            rows.emplace_back(pixels_.begin() + static_cast<long>(r * rowBytes),
                              pixels_.begin() + static_cast<long>((r + 1) * rowBytes));
        return rows;
    }

private:
    // One entry for each packet written: where its header lies in bytes_, how many pixels it
    // stands for, and whether it is a run.
    struct Packet {
        size_t offset;
        size_t count;
        bool run;
    };
    size_t pixelSize_;
    Bytes bytes_;
    // The decoded pixels, kept in step with bytes_ by Run and Raw; this is the expected output
    // that Rows cuts up.
    Bytes pixels_;
    size_t pixelCount_ = 0;
    std::vector<Packet> packets_;
};

// One bit less than whole bytes, so the expected rows come out right only if the depth is rounded
// up: 23 bits have to count as 3 bytes a pixel. The largest size that fits the return type is 32
// bytes, which gives 255.
uint8_t DepthOf(size_t pixelSize)
{
    return static_cast<uint8_t>(pixelSize == 0 ? 0 : pixelSize * 8 - 1); // 7, 15, 23, 31: odd on purpose
}

// Depth for the target bitmap, which needs an ordinary value even where the file's depth is odd.
// Pixels of no bytes share 8 with one-byte pixels, and sizes above 3 bytes use 32.
int32_t BitmapDepthOf(size_t pixelSize)
{
    switch (pixelSize) {
    case 0: case 1: return 8;
    case 2: return 16;
    case 3: return 24;
    default: return 32;
    }
}

std::string WriteRle(const std::string& name, uint16_t width, uint16_t height, size_t pixelSize, const Bytes& packets,
                     uint8_t descriptor = 0)
{
    // The dimensions are not checked against the packets, so a caller can write an image that
    // needs fewer pixels than the packets hold.
    TgaBuilder file = TrueColour(width, height, DepthOf(pixelSize), true);
    file.descriptor = descriptor;
    file.pixels = packets;
    return WriteTempFile(name, file.Build());
}

::testing::AssertionResult RowsAre(const LoadResult& loaded, const std::vector<Bytes>& rows)
{
    // The count is compared first, which makes the indexing below valid and gives a cut file its
    // own clear message.
    if (loaded.rows.size() != rows.size())
        return ::testing::AssertionFailure() << loaded.rows.size() << " rows instead of " << rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (loaded.rows[i].bytes != rows[i])
            return ::testing::AssertionFailure() << "row " << i << " differs";
        // Rows are expected in order from 0, with the index matching the position in which they
        // were delivered.
        if (loaded.rows[i].index != static_cast<int32_t>(i))
            return ::testing::AssertionFailure() << "row " << i << " has index " << loaded.rows[i].index;
        // The first-row flag must be on row 0 and on no other. The last-row flag is masked out
        // here, so the same check serves loads that stop early; tests that care about it look at
        // the final row themselves.
        const int32_t flags = ROW_FLAGS_BASE | (i == 0 ? ROW_FLAG_FIRST : 0);
        if ((loaded.rows[i].flags & ~ROW_FLAG_LAST) != flags)
            return ::testing::AssertionFailure() << "row " << i << " has flags " << loaded.rows[i].flags;
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- packets written out by hand

struct HandCase {
    const char* name;
    size_t pixelSize;
    uint16_t width;
    uint16_t height;
    Bytes packets;
    Bytes rows; // all rows one after another
};

// GoogleTest finds this overload through the type's namespace and uses it to print the parameter,
// instead of dumping the raw bytes of the struct.
void PrintTo(const HandCase& c, std::ostream* out)
{
    *out << c.name;
}

// Each case lists the packet bytes and the decoded result. In "the last packet runs past the
// image", 0x82 5 gives three fives and 0x85 6 stands for six pixels, of which the 2x2 image takes
// one; the load must still succeed. In "bytes after the last packet", 0x81 4 already fills the
// image, so the rest must be ignored.
const HandCase kHandCases[] = {
    {"run of three, 3 bytes a pixel", 3, 3, 1, {0x82, 0x01, 0x02, 0x03}, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
    {"raw of two, 3 bytes a pixel", 3, 2, 1, {0x01, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    {"raw of one and run of one", 2, 2, 1, {0x00, 9, 8, 0x80, 7, 6}, {9, 8, 7, 6}},
    {"a run running on into the next row", 1, 2, 2, {0x83, 0xAA}, {0xAA, 0xAA, 0xAA, 0xAA}},
    {"a raw packet running on into the next row", 1, 3, 2, {0x05, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    {"a run across three rows, then a raw one", 1, 2, 3, {0x84, 0x11, 0x00, 0x22}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x22}},
    {"raw then run inside one row", 1, 5, 1, {0x01, 1, 2, 0x82, 3}, {1, 2, 3, 3, 3}},
    {"the last packet runs past the image", 1, 2, 2, {0x82, 5, 0x85, 6}, {5, 5, 5, 6}},
    {"bytes after the last packet", 1, 2, 1, {0x81, 4, 0xFF, 0xFF, 0x00}, {4, 4}},
    {"1x1", 1, 1, 1, {0x00, 0x42}, {0x42}},
};

class RleByHand : public ::testing::TestWithParam<HandCase> {};

TEST_P(RleByHand, Decodes)
{
    const HandCase& c = GetParam();
    const std::string path = WriteRle("hand.tga", c.width, c.height, c.pixelSize, c.packets);
    // The two hints lead to the smallest and the largest starting buffer, 2048 and 8192 bytes; the
    // result must not depend on which is used.
    for (int32_t hint : {1, 8192}) {
        Bitmap bitmap = MakeBitmap(c.width, c.height, BitmapDepthOf(c.pixelSize));
        kernel_test::Reset();
        LoadOptions options;
        options.readBufferSize = hint;
        const LoadResult loaded = Load(path, bitmap, options);
        EXPECT_EQ(loaded.status, STATUS_SUCCESS);
        std::vector<Bytes> rows;
        // Cuts the flat expected bytes into rows, so every case has to supply exactly width *
        // height * pixelSize of them.
        const size_t rowBytes = c.width * c.pixelSize;
        for (size_t r = 0; r < c.height; ++r)
            rows.emplace_back(c.rows.begin() + static_cast<long>(r * rowBytes),
                              c.rows.begin() + static_cast<long>((r + 1) * rowBytes));
        EXPECT_TRUE(RowsAre(loaded, rows));
        EXPECT_EQ(loaded.rows.back().flags & ROW_FLAG_LAST, ROW_FLAG_LAST);
        EXPECT_TRUE(NothingLeaked());
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, RleByHand, ::testing::ValuesIn(kHandCases), NameOfCase<HandCase>);

TEST(RleDecode, RunOf128InARowOf100GoesOnInTheNextRow)
{
    PacketStream stream(1);
    // The run fills row 0 with 100 pixels and has 28 left for row 1. The raw packet's 72 complete
    // that row, and the last run fills row 2.
    stream.Run(128, Bytes{0x07});
    stream.Raw(72, 3);
    stream.Run(100, Bytes{0x09});
    const std::vector<Bytes> rows = stream.Rows(100, 3);
    // These two lines check the expected rows themselves, so that a mistake in PacketStream is not
    // mistaken for one in the reader.
    EXPECT_EQ(rows[0], Bytes(100, 0x07));
    EXPECT_EQ(Bytes(rows[1].begin(), rows[1].begin() + 28), Bytes(28, 0x07));
    const std::string path = WriteRle("run128.tga", 100, 3, 1, stream.Bytes_());
    Bitmap bitmap = MakeBitmap(100, 3, 8);
    kernel_test::Reset();
    const LoadResult loaded = Load(path, bitmap);
    EXPECT_EQ(loaded.status, STATUS_SUCCESS);
    EXPECT_TRUE(RowsAre(loaded, rows));
    EXPECT_TRUE(NothingLeaked());
}

TEST(RleDecode, UnusualPixelSizes)
{
    // 32 bytes a pixel (depth 255): runs and raw pixels of the largest size a header allows.
    {
        PacketStream stream(32);
        // 3 + 2 + 1 pixels fill the 3x2 image exactly, and the raw packet crosses no row boundary:
        // it starts row 1.
        stream.Run(3, 1);
        stream.Raw(2, 2);
        stream.Run(1, 3);
        TgaBuilder file = TrueColour(3, 2, 255, true);
        file.pixels = stream.Bytes_();
        const std::string path = WriteTempFile("wide-pixels.tga", file.Build());
        Bitmap bitmap = MakeBitmap(3, 2, 32);
        kernel_test::Reset();
        const LoadResult loaded = Load(path, bitmap);
        EXPECT_EQ(loaded.status, STATUS_SUCCESS);
        EXPECT_TRUE(RowsAre(loaded, stream.Rows(3, 2)));
        EXPECT_TRUE(NothingLeaked());
    }
    // No bytes a pixel (depth 0): each packet header still stands for its pixels.
    {
        TgaBuilder file = TrueColour(4, 2, 0, true);
        // 0x83 is a run of four and 0x03 four raw pixels, with no pixel bytes after either. They
        // fill the 4x2 image, so the third header is surplus.
        file.pixels = {0x83, 0x03, 0x80};
        const std::string path = WriteTempFile("no-bytes.tga", file.Build());
        Bitmap bitmap = MakeBitmap(4, 2, 8);
        kernel_test::Reset();
        const LoadResult loaded = Load(path, bitmap);
        EXPECT_EQ(loaded.status, STATUS_SUCCESS);
        EXPECT_TRUE(RowsAre(loaded, {Bytes{}, Bytes{}}));
        // Now the second header stands for three pixels only. Row 0 is complete and row 1 is one
        // pixel short, so one row is delivered before the read fails.
        file.pixels = {0x83, 0x02};
        const std::string cut = WriteTempFile("no-bytes-cut.tga", file.Build());
        const LoadResult short_ = Load(cut, bitmap);
        EXPECT_EQ(short_.status, STATUS_READ_FAILED) << "headers for 7 of 8 pixels";
        EXPECT_EQ(short_.rows.size(), 1u);
        EXPECT_TRUE(NothingLeaked());
    }
    // Width 0: rows of no pixels, and no packet is read at all.
    {
        TgaBuilder file = TrueColour(0, 3, 24, true);
        const std::string path = WriteTempFile("width-0.tga", file.Build());
        Bitmap bitmap = MakeBitmap(0, 3, 24);
        kernel_test::Reset();
        // Recording makes the reads countable: a reader that filled its buffer before it needed a
        // packet would show a second one.
        kernel_test::StartRecording(kernel_test::kCoarseServices);
        const LoadResult loaded = Load(path, bitmap);
        const auto calls = kernel_test::StopRecording();
        EXPECT_EQ(loaded.status, STATUS_SUCCESS);
        EXPECT_TRUE(RowsAre(loaded, {Bytes{}, Bytes{}, Bytes{}}));
        EXPECT_EQ(Only(calls, kernel_test::Service::Read).size(), 1u) << "the header only";
        EXPECT_TRUE(NothingLeaked());
    }
}

// ---------------------------------------------------------------- refills inside packets

struct RefillCase {
    size_t pixelSize;
    int32_t hint;        // the request's read-buffer size
    size_t bufferSize;   // what the reader makes of it
};

void PrintTo(const RefillCase& c, std::ostream* out)
{
    *out << c.pixelSize << " bytes a pixel, hint " << c.hint;
}

class RleRefills : public ::testing::TestWithParam<RefillCase> {};

// The buffer boundary is moved across every byte of a run of short and long packets: run and
// raw headers as the last byte of a fill, pixels split between two fills, packets that end
// exactly where a fill ends. A second boundary falls on a run header's last byte.
TEST_P(RleRefills, EveryByteOfAPacketMayEndAFill)
{
    const RefillCase& c = GetParam();
    const size_t ps = c.pixelSize;
    const size_t probeLength = 7 + 137 * ps;
    constexpr uint16_t width = 37;
    for (size_t d = 1; d <= probeLength + 1; ++d) {
        SCOPED_TRACE("the fill ends " + std::to_string(d) + " bytes into the probe");
        PacketStream stream(ps);
        const auto seed = static_cast<uint32_t>(d * 16);
        // The padding stops d bytes before the end of the first fill, which puts the fill's end d
        // bytes into the packets that follow. With a 2048-byte buffer and d = 1 the padding is
        // 2047 bytes, and the header 0x82 of the first run is the last byte of the fill.
        stream.PadTo(c.bufferSize - d, seed);
        stream.Run(3, seed + 1);
        stream.Raw(5, seed + 2);
        stream.Run(128, seed + 3);
        stream.Raw(128, seed + 4);
        stream.Run(1, seed + 5);
        stream.Raw(1, seed + 6);
        stream.Run(2, seed + 7);
        stream.PadTo(2 * c.bufferSize - 1, seed + 8);
        stream.Run(100, seed + 9); // its header is the last byte of the second fill
        stream.Raw(60, seed + 10);
        // Without whole rows the division that gives the height would drop pixels from the end of
        // the stream.
        stream.FinishRows(width, seed + 11);
        // A fatal assertion inside PadTo, Run or Raw leaves only that helper. This stops the test
        // before a half-built stream is loaded.
        if (::testing::Test::HasFatalFailure())
            return;
        const auto height = static_cast<uint16_t>(stream.PixelCount() / width);
        const std::string path = WriteRle("refills.tga", width, height, ps, stream.Bytes_());

        Bitmap bitmap = MakeBitmap(width, height, BitmapDepthOf(ps));
        LoadOptions options;
        options.readBufferSize = c.hint;
        kernel_test::Reset();
        kernel_test::StartRecording(kernel_test::kCoarseServices);
        const LoadResult loaded = Load(path, bitmap, options);
        const auto calls = kernel_test::StopRecording();
        ASSERT_EQ(loaded.status, STATUS_SUCCESS);
        ASSERT_TRUE(RowsAre(loaded, stream.Rows(width, height)));
        // The comparison is exact because there are many rows here, so the last one cannot also
        // carry the first-row flag.
        EXPECT_EQ(loaded.rows.back().flags, ROW_FLAGS_BASE | ROW_FLAG_LAST);

        // Blocks of the buffer size, front to back, no more of them than the packets need.
        const auto allocations = Only(calls, kernel_test::Service::Allocate);
        // The row buffer is allocated first and the reader's input buffer second. A third
        // allocation would mean the reader had to retry or uses extra memory.
        ASSERT_EQ(allocations.size(), 2u);
        EXPECT_EQ(allocations[1].count, c.bufferSize);
        EXPECT_EQ(allocations[1].size, 1u);
        const auto reads = Only(calls, kernel_test::Service::Read);
        // One read for the header plus the stream length divided by the buffer size, rounded up. A
        // stream of 4500 bytes and a 2048-byte buffer need three fills, so four reads; one more
        // would be a read past what the packets need.
        ASSERT_EQ(reads.size(), 1 + (stream.Length() + c.bufferSize - 1) / c.bufferSize);
        for (size_t i = 1; i < reads.size(); ++i)
            EXPECT_EQ(reads[i].count, c.bufferSize);
        ASSERT_TRUE(NothingLeaked());
    }
}

// Hints 0, 1 and 1000 all become 2048, 5000 is taken as it is, and -1 becomes 8192. The 5000-byte
// buffer also gives a boundary that is not a power of two.
INSTANTIATE_TEST_SUITE_P(Sizes, RleRefills,
                         ::testing::Values(RefillCase{1, 1, 2048}, RefillCase{2, 0, 2048}, RefillCase{3, 1000, 2048},
                                           RefillCase{4, 1, 2048}, RefillCase{3, 5000, 5000},
                                           RefillCase{4, -1, 8192}));

TEST(RleDecode, RawPacketsAreMovedWithBlockCopies)
{
    // One row holds everything. The first raw packet of 128 three-byte pixels starts 99 bytes
    // before the end of the first fill; the second lies inside the second fill.
    PacketStream stream(3);
    // The padding ends at 1948, so the next packet's header is byte 1948 and its pixels start at
    // 1949, leaving 99 of their 384 bytes in the first fill.
    stream.PadTo(2048 - 100, 1);
    stream.Raw(128, 2);
    stream.Raw(128, 3);
    // Making the width equal to the pixel count keeps row ends from splitting the copies, so only
    // the refill can.
    const auto width = static_cast<uint16_t>(stream.PixelCount());
    const std::string path = WriteRle("copies.tga", width, 1, 3, stream.Bytes_());
    Bitmap bitmap = MakeBitmap(width, 1, 24);
    LoadOptions options;
    options.readBufferSize = 2048;
    kernel_test::Reset();
    kernel_test::StartRecording(static_cast<uint32_t>(kernel_test::Service::Copy) |
                                static_cast<uint32_t>(kernel_test::Service::Read));
    const LoadResult loaded = Load(path, bitmap, options);
    const auto calls = kernel_test::StopRecording();
    ASSERT_EQ(loaded.status, STATUS_SUCCESS);
    ASSERT_TRUE(RowsAre(loaded, stream.Rows(width, 1)));

    // From the last copy out of the first fill on; packet headers may be taken without a copy.
    size_t secondFill = 0;
    // Finds the third read. The counter moves only on reads, because the service is tested first,
    // and copies recorded in between do not disturb it.
    for (size_t i = 0, reads = 0; i < calls.size(); ++i)
        if (calls[i].service == kernel_test::Service::Read && ++reads == 3)
            secondFill = i;
    // Zero means the third read was not found; the check also makes secondFill - 1 a valid index
    // below.
    ASSERT_GT(secondFill, 0u) << "header, first fill, second fill";
    std::vector<std::string> tail;
    // Starting one call earlier takes in the last copy out of the first fill. Copies of a single
    // byte are dropped, since a packet header may or may not be fetched that way.
    for (size_t i = secondFill - 1; i < calls.size(); ++i)
        if (calls[i].service == kernel_test::Service::Read || calls[i].count > 1)
            tail.push_back((calls[i].service == kernel_test::Service::Read ? "read " : "copy ") +
                           std::to_string(calls[i].count));
    // The first packet's 384 pixel bytes arrive as 99 + 285 around the refill, and the second
    // packet's 384 in one piece. Copying pixel by pixel would show many copies of 3 instead.
    EXPECT_EQ(tail, (std::vector<std::string>{"copy 99", "read 2048", "copy 285", "copy 384"}))
        << "one copy a piece of a packet between refills";
    EXPECT_TRUE(NothingLeaked());
}

TEST(RleDecode, ShortReadsInsideTheFileLoseNoBytes)
{
    PacketStream stream(3);
    for (uint32_t i = 0; i < 40; ++i) {
        // The remainders keep the counts between 1 and 128. Both multipliers are odd, so the 40
        // raw packets all differ in length, and so do the 40 runs.
        stream.Raw(1 + (i * 37) % 128, 100 + i);
        stream.Run(1 + (i * 53) % 128, 200 + i);
    }
    stream.FinishRows(45, 999);
    const auto height = static_cast<uint16_t>(stream.PixelCount() / 45);
    const std::string path = WriteRle("short-reads.tga", 45, height, 3, stream.Bytes_());
    // More than three full buffers, so that reads 2, 3 and 4 would all be full ones if they were
    // not cut short.
    ASSERT_GT(stream.Length(), 3 * 2048u);
    const std::vector<Bytes> rows = stream.Rows(45, height);

    // Read 1 is the header; reads 2, 3, ... refill the 2048-byte buffer.
    for (uint64_t nth : {2u, 3u, 4u}) {
        for (int64_t deliver : {1, 2, 100, 2047, 0}) {
            SCOPED_TRACE("read " + std::to_string(nth) + " delivers " + std::to_string(deliver));
            Bitmap bitmap = MakeBitmap(45, height, 24);
            LoadOptions options;
            options.readBufferSize = 1;
            kernel_test::Reset();
            kernel_test::ShortRead(nth, deliver);
            const LoadResult loaded = Load(path, bitmap, options);
            kernel_test::Reset();
            // A read that returns fewer bytes than asked is not the end of the file. The reader
            // has to use what it got and go on from there, and later fills then start at other
            // offsets than usual.
            if (deliver > 0) {
                EXPECT_EQ(loaded.status, STATUS_SUCCESS);
                EXPECT_TRUE(RowsAre(loaded, rows));
            } else {
                // Nothing delivered is the end of the file: the rows the earlier fills hold, then -7.
                EXPECT_EQ(loaded.status, STATUS_READ_FAILED);
                // Read nth comes after nth - 2 full fills: for the fourth read the packets had 2 *
                // 2048 = 4096 bytes. For the second read this is 0, and no row is expected.
                const size_t whole = stream.PixelsWithin((nth - 2) * 2048) / 45;
                EXPECT_TRUE(RowsAre(loaded, std::vector<Bytes>(rows.begin(), rows.begin() + static_cast<long>(whole))));
            }
            EXPECT_TRUE(NothingLeaked());
        }
    }
}

// ---------------------------------------------------------------- files that end too early

TEST(RleDecode, AFileEndingInsideItsPacketsDeliversTheWholeRowsBeforeTheCut)
{
    const size_t width = 10;
    PacketStream stream(3);
    // The lengths vary from 1 up to 40 for runs and 60 for raw packets, so that with rows of 10
    // the packets start and end at many different places in a row.
    for (uint32_t i = 0; i < 30; ++i) {
        stream.Run(1 + (i * 29) % 40, 300 + i);  // runs of up to 40 pixels cross rows
        stream.Raw(1 + (i * 17) % 60, 400 + i);  // raw packets of up to 60 pixels too
    }
    stream.FinishRows(width, 777);
    const auto height = static_cast<uint16_t>(stream.PixelCount() / width);
    const std::vector<Bytes> rows = stream.Rows(width, height);
    TgaBuilder file = TrueColour(static_cast<uint16_t>(width), height, 24, true);
    file.pixels = stream.Bytes_();
    const Bytes whole = file.Build();
    ASSERT_GT(stream.Length(), 2048u) << "some cuts fall after the first refill";

    std::vector<size_t> cuts;
    // A cut at extra 0 removes the packet whole, and at 1 leaves its bare header. At 2 or 3 it
    // falls inside or at the end of the first 3-byte pixel's bytes, and 5 goes beyond a complete
    // 4-byte run, just past the next packet's header.
    for (size_t offset : stream.PacketOffsets())
        for (size_t extra : {0u, 1u, 2u, 3u, 5u})
            if (offset + extra < stream.Length())
                cuts.push_back(offset + extra);
    cuts.push_back(stream.Length() - 1);
    // One byte before, exactly at, and one byte after the end of the first 2048-byte fill.
    for (size_t cut : {2047u, 2048u, 2049u})
        cuts.push_back(cut);

    for (size_t cut : cuts) {
        // With the small buffer the stream needs refills; with 8192 bytes it fits in one fill, so
        // the end of the file is met in a different place.
        for (int32_t hint : {1, 8192}) {
            SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(stream.Length()) +
                         " bytes, hint " + std::to_string(hint));
            // The header takes 18 bytes, so the cut, counted in packet bytes, is shifted by that
            // much.
            const std::string path =
                WriteTempFile("cut.tga", Bytes(whole.begin(), whole.begin() + static_cast<long>(18 + cut)));
            Bitmap bitmap = MakeBitmap(static_cast<int32_t>(width), height, 24);
            LoadOptions options;
            options.readBufferSize = hint;
            kernel_test::Reset();
            const LoadResult loaded = Load(path, bitmap, options);
            // Only whole rows count: 47 complete pixels before the cut mean 4 rows of 10, and the
            // other 7 pixels are not delivered.
            const size_t delivered = std::min<size_t>(height, stream.PixelsWithin(cut) / width);
            ASSERT_LT(delivered, height) << "the case itself: the cut must cost a row";
            EXPECT_EQ(loaded.status, STATUS_READ_FAILED);
            EXPECT_TRUE(RowsAre(loaded, std::vector<Bytes>(rows.begin(), rows.begin() + static_cast<long>(delivered))));
            ASSERT_TRUE(NothingLeaked());
        }
    }

    // The whole stream loads, also with bytes after it.
    for (const Bytes& tail : {Bytes{}, Bytes(26, 0x00), Bytes{0x80}}) {
        Bytes longer = whole;
        longer.insert(longer.end(), tail.begin(), tail.end());
        const std::string path = WriteTempFile("whole.tga", longer);
        Bitmap bitmap = MakeBitmap(static_cast<int32_t>(width), height, 24);
        kernel_test::Reset();
        const LoadResult loaded = Load(path, bitmap);
        EXPECT_EQ(loaded.status, STATUS_SUCCESS) << tail.size() << " bytes after the packets";
        EXPECT_TRUE(RowsAre(loaded, rows));
        EXPECT_TRUE(NothingLeaked());
    }
}

TEST(RleDecode, PacketsEndingExactlyAtAFillThatIsTheEndOfTheFile)
{
    // The last packet is a run of 32 one-pixel rows whose two bytes end the first fill and the
    // file: the rows after its header need no more bytes, so nothing is missing.
    for (size_t extra : {0u, 1u}) {
        PacketStream stream(1);
        // The 2046 bytes become 16 raw packets holding 2030 pixels. With the run of 32 that makes
        // 2062 rows of one pixel.
        stream.PadTo(2048 - 2, 5);
        stream.Run(32, Bytes{0x3C});
        ASSERT_EQ(stream.Length(), 2048u);
        const auto height = static_cast<uint16_t>(stream.PixelCount());
        Bytes packets = stream.Bytes_();
        // With no extra byte the file ends together with the fill; with one, the file goes on and
        // a needless refill would still find data. The outcome must be the same.
        packets.insert(packets.end(), extra, 0x00);
        const std::string path = WriteRle("exact.tga", 1, height, 1, packets);
        Bitmap bitmap = MakeBitmap(1, height, 8);
        LoadOptions options;
        options.readBufferSize = 2048;
        kernel_test::Reset();
        const LoadResult loaded = Load(path, bitmap, options);
        EXPECT_EQ(loaded.status, STATUS_SUCCESS) << extra << " bytes after the packets";
        EXPECT_TRUE(RowsAre(loaded, stream.Rows(1, height)));
        EXPECT_TRUE(NothingLeaked());
    }
}

// ---------------------------------------------------------------- the reader's buffer size

struct LadderCase {
    const char* name;
    int32_t hint;
    uint64_t failFrom;       // every allocation of at least this many bytes fails; 0: none
    uint64_t failNth;        // this allocation fails (the row buffer is the first); 0: none
    // Buffer sizes in the order the reader must ask for them, without the row buffer that is
    // allocated before them.
    std::vector<uint64_t> tried;
    bool ready;              // the last size tried was kept
};

void PrintTo(const LadderCase& c, std::ostream* out)
{
    *out << c.name;
}

// The hint is brought into 2048 to 8192 first, with negative values taken as 8192. After a refusal
// the size is halved and rounded down: 3000, 1500, 750, 375, 187. A size below 128 is still tried,
// but it ends the ladder without a usable reader, even if the memory was granted, as with 93 and
// 64.
const LadderCase kLadderCases[] = {
    {"hint 0", 0, 0, 0, {2048}, true},
    {"hint 1", 1, 0, 0, {2048}, true},
    {"hint 1000", 1000, 0, 0, {2048}, true},
    {"hint 2048", 2048, 0, 0, {2048}, true},
    {"hint 5000", 5000, 0, 0, {5000}, true},
    {"hint 8192", 8192, 0, 0, {8192}, true},
    {"hint 100000", 100000, 0, 0, {8192}, true},
    {"hint -1", -1, 0, 0, {8192}, true},
    {"hint smallest int", INT32_MIN, 0, 0, {8192}, true},
    {"2048 refused, 1024 kept", 2048, 2048, 0, {2048, 1024}, true},
    {"only the first try refused", 2048, 0, 2, {2048, 1024}, true},
    {"3000 down to 187", 3000, 188, 0, {3000, 1500, 750, 375, 187}, true},
    {"8192 down to 128", 8192, 129, 0, {8192, 4096, 2048, 1024, 512, 256, 128}, true},
    {"2048 down to 64, which is given back", 2048, 128, 0, {2048, 1024, 512, 256, 128, 64}, false},
    {"8192 down to 64, eight tries", 8192, 128, 0, {8192, 4096, 2048, 1024, 512, 256, 128, 64}, false},
    {"3000 down to 93, which is given back", 3000, 94, 0, {3000, 1500, 750, 375, 187, 93}, false},
    {"nothing at all", 2048, 20, 0, {2048, 1024, 512, 256, 128, 64}, false},
};

class RleReaderSizes : public ::testing::TestWithParam<LadderCase> {};

TEST_P(RleReaderSizes, HalvingLadder)
{
    const LadderCase& c = GetParam();
    PacketStream stream(1);
    // Each round is 128 pixels in 91 + 2 bytes, so the stream has 3840 pixels in 2790 bytes. That
    // is more than 2048 bytes and needs many refills once the buffer has shrunk to 128.
    for (uint32_t i = 0; i < 30; ++i) {
        stream.Raw(90, i);
        stream.Run(38, 50 + i);
    }
    const std::string path = WriteRle("ladder.tga", 2, static_cast<uint16_t>(stream.PixelCount() / 2), 1, stream.Bytes_());
    const auto height = static_cast<int32_t>(stream.PixelCount() / 2);
    Bitmap bitmap = MakeBitmap(2, height, 8); // a row buffer of (2 + 4) x 1 bytes
    LoadOptions options;
    options.readBufferSize = c.hint;
    kernel_test::Reset();
    // Zero stands for no failure in the table, so the limit is set only when there is one. Every
    // limit used lies above the 6-byte row buffer, which therefore still succeeds and leaves the
    // failures to the reader.
    if (c.failFrom != 0)
        kernel_test::FailAllocationsOfAtLeast(c.failFrom);
    if (c.failNth != 0)
        kernel_test::FailAllocation(c.failNth);
    kernel_test::StartRecording(kernel_test::kCoarseServices);
    const LoadResult loaded = Load(path, bitmap, options);
    const auto calls = kernel_test::StopRecording();
    kernel_test::Reset();

    const auto allocations = Only(calls, kernel_test::Service::Allocate);
    // The row buffer plus one allocation for each size tried; more would mean that the ladder went
    // on after it should have stopped.
    ASSERT_EQ(allocations.size(), 1 + c.tried.size());
    EXPECT_EQ(allocations[0].count * allocations[0].size, 6u) << "the row buffer";
    for (size_t i = 0; i < c.tried.size(); ++i) {
        const auto& a = allocations[1 + i];
        EXPECT_EQ(a.count, c.tried[i]) << "try " << i;
        EXPECT_EQ(a.size, 1u);
        const bool last = i + 1 == c.tried.size();
        // Tries before the last must have been refused, or there would have been no next one. The
        // last has a block if the reader kept it or if its size is under the limit: with a limit
        // of 94 the 93 bytes are granted, while with a limit of 20 even 64 are refused.
        EXPECT_EQ(a.block != nullptr, last && (c.ready || c.tried[i] < c.failFrom || c.failFrom == 0))
            << "try " << i;
    }
    const void* lastBlock = allocations.back().block;
    if (c.ready) {
        EXPECT_EQ(loaded.status, STATUS_SUCCESS);
        EXPECT_TRUE(RowsAre(loaded, stream.Rows(2, static_cast<size_t>(height))));
        // Every refill asks for the size the reader kept.
        const auto reads = Only(calls, kernel_test::Service::Read);
        ASSERT_GE(reads.size(), 2u);
        // The request stays at the full buffer size even for the final fill, where fewer bytes may
        // be left in the file.
        for (size_t i = 1; i < reads.size(); ++i)
            EXPECT_EQ(reads[i].count, c.tried.back());
    } else {
        // Running out of memory gives the general failure, not the read failure of a cut file, and
        // no row may have been delivered before it.
        EXPECT_EQ(loaded.status, STATUS_FAILURE);
        EXPECT_TRUE(loaded.rows.empty());
        // A block below 128 bytes is given back at once, before the file is closed; the row
        // buffer goes after the close.
        std::vector<std::string> tail;
        for (const auto& call : calls) {
            // Blocks are told apart by address, and "-?" marks a release that belongs to neither,
            // which makes the comparison below fail.
            if (call.service == kernel_test::Service::Release)
                tail.push_back(call.block == allocations[0].block ? "-row" : call.block == lastBlock ? "-small" : "-?");
            if (call.service == kernel_test::Service::Close)
                tail.push_back("close");
        }
        // When the last try was refused too, there is no small block to give back, and the
        // sequence is just the close and the row buffer.
        const std::vector<std::string> expected = lastBlock != nullptr
                                                      ? std::vector<std::string>{"-small", "close", "-row"}
                                                      : std::vector<std::string>{"close", "-row"};
        EXPECT_EQ(tail, expected);
    }
    EXPECT_TRUE(NothingLeaked());
}

INSTANTIATE_TEST_SUITE_P(Ladder, RleReaderSizes, ::testing::ValuesIn(kLadderCases),
                         NameOfCase<LadderCase>);

} // namespace
