// FaultSweepTest.cpp - every allocation, read and write of a load or a save made to fail in turn.
//
// For each representative file the undisturbed run is recorded first: its rows, its bitmap, how
// many allocations, reads and writes it makes and where each row falls among them. Then one
// fault at a time: the nth allocation fails, the nth read delivers fewer bytes than asked (at
// several cut points), the nth write stores fewer. Each faulted run must end with the status
// its step gives, hold no block and no handle afterwards, and leave exactly the rows (or the
// file bytes) that came before the fault, as the undisturbed run made them.
#include <algorithm>
#include <cstring>
#include <set>

#include "TestSupport.h"

namespace {

using namespace tga_test;
using kernel_test::Service;

// ------------------------------------------------------------------ fixtures

struct LoadCase {
    const char* name;
    TgaBuilder file;
    Bytes stored;          // every row as the file stores it, unpacked, in file order
    int32_t bitmapBits;
    int32_t readBufferSize;
    int32_t firstRow;
    int32_t rowCount;      // -1: the whole image
};

// A file of the given form with mixed content, packed when it is RLE (packets run on from row
// to row).
LoadCase Make(const char* name, TgaBuilder b, uint32_t seed, int32_t bitmapBits, int32_t readBufferSize,
              int32_t firstRow = 0, int32_t rowCount = -1)
{
    const size_t pixelSize = (b.pixelDepth + 7u) / 8u;
    const Bytes pixels = MixedPixels(static_cast<size_t>(b.width) * b.height, pixelSize, seed);
    b.pixels = b.imageType > 8 ? PackRle(pixels, pixelSize) : pixels;
    return LoadCase{name, b, pixels, bitmapBits, readBufferSize, firstRow, rowCount};
}

std::vector<LoadCase> LoadCases()
{
    std::vector<LoadCase> cases;
    cases.push_back(Make("Mapped8Map24Raw", ColourMapped(7, 5, 200, 24), 1, 8, 16));
    {
        TgaBuilder b = ColourMapped(9, 6, 64, 16, true);
        b.idLength = 3;
        b.id = {1, 2, 3};
        cases.push_back(Make("Mapped8Map16WithIdRle", b, 2, 8, 0));
    }
    {
        TgaBuilder b = ColourMapped(6, 4, 40, 15);
        b.firstEntryIndex = 4;
        cases.push_back(Make("Mapped8Map15FirstIndexRaw", b, 3, 8, 50));
    }
    cases.push_back(Make("Mapped8Map32Rle", ColourMapped(12, 4, 256, 32, true), 4, 8, 3000));
    cases.push_back(Make("True15Raw", TrueColour(6, 4, 15), 5, 16, 10));
    {
        TgaBuilder b = TrueColour(10, 5, 16, true);
        b.descriptor = 0x20;
        cases.push_back(Make("True16RleTopDown", b, 6, 16, 2048));
    }
    {
        TgaBuilder b = TrueColour(5, 4, 24);
        b.colourMapType = 1;
        b.colourMapLength = 10;
        b.entrySize = 24;
        b.colourMap = PatternBytes(30, 7);
        cases.push_back(Make("True24SkippedMapRaw", b, 8, 24, 64));
    }
    cases.push_back(Make("True24RleSeveralRefills", TrueColour(64, 48, 24, true), 9, 24, 2048));
    {
        TgaBuilder b = TrueColour(3, 10, 32);
        b.descriptor = 0x20;
        cases.push_back(Make("True32RawTopDownBand", b, 10, 32, 24, 2, 5));
    }
    cases.push_back(Make("True24RawBottomUpBand", TrueColour(4, 9, 24), 11, 24, 7, 3, 4));
    cases.push_back(Make("True32Rle", TrueColour(8, 5, 32, true), 12, 32, 8192));
    cases.push_back(Make("Grey8Raw", Greyscale(11, 3), 13, 8, 13));
    cases.push_back(Make("Grey16Rle", Greyscale(7, 6, 16, true), 14, 16, 100000));
    cases.push_back(Make("True8RleGreyRamp", TrueColour(9, 3, 8, true), 15, 8, 2048));
    return cases;
}

// ------------------------------------------------------------------ loading with a record

struct LoadRecord {
    int32_t status = 0;
    std::vector<Bytes> rows;
    std::vector<uint64_t> readsBeforeRow; // the kernel's read count when each row arrived
    Bitmap bitmap{};
};

Bitmap FreshBitmap(const LoadCase& c)
{
    Bitmap bitmap = MakeBitmap(c.file.width, c.file.height, c.bitmapBits);
    std::memset(bitmap.palette, 0x5A, sizeof bitmap.palette);
    return bitmap;
}

// Loads the case's file; the caller arms a fault first (after kernel_test::Reset()).
LoadRecord LoadCaseFile(const LoadCase& c, const std::string& path)
{
    LoadRecord record;
    record.bitmap = FreshBitmap(c);
    LoadOptions options{.readBufferSize = c.readBufferSize, .firstRow = c.firstRow};
    if (c.rowCount >= 0)
        options.rowCount = c.rowCount;
    const LoadResult loaded = Load(path, record.bitmap, options);
    record.status = loaded.status;
    for (const DeliveredRow& row : loaded.rows) {
        record.rows.push_back(row.bytes);
        record.readsBeforeRow.push_back(row.readsBefore);
    }
    return record;
}

::testing::AssertionResult SameBitmap(const Bitmap& a, const Bitmap& b)
{
    if (a.width != b.width || a.height != b.height || a.bitsPerPixel != b.bitsPerPixel ||
        a.colourCount != b.colourCount || a.viewPerspective != b.viewPerspective || a.paletteFlag != b.paletteFlag)
        return ::testing::AssertionFailure() << "bitmap fields differ (colour count " << a.colourCount << " vs "
                                             << b.colourCount << ", view " << a.viewPerspective << " vs "
                                             << b.viewPerspective << ")";
    if (std::memcmp(a.palette, b.palette, sizeof a.palette) != 0)
        return ::testing::AssertionFailure() << "palettes differ";
    return ::testing::AssertionSuccess();
}

class LoadFaultSweep : public ::testing::TestWithParam<LoadCase> {
protected:
    void SetUp() override
    {
        const LoadCase& c = GetParam();
        path_ = WriteTempFile(std::string("sweep-") + c.name + ".tga", c.file.Build());
        kernel_test::Reset();
        kernel_test::StartRecording(static_cast<uint32_t>(Service::Allocate) | static_cast<uint32_t>(Service::Read));
        baseline_ = LoadCaseFile(c, path_);
        log_ = kernel_test::StopRecording();
        ASSERT_EQ(baseline_.status, STATUS_SUCCESS);
        ASSERT_TRUE(NothingLeaked());
        for (const auto& call : log_)
            (call.service == Service::Read ? reads_ : allocations_).push_back(call);

        // The undisturbed rows are the file's own: the band's rows (every row for RLE) in file order.
        const size_t rowBytes = static_cast<size_t>(c.file.width) * ((c.file.pixelDepth + 7u) / 8u);
        const int32_t height = c.file.height;
        const int32_t count = c.rowCount < 0 ? height : c.rowCount;
        const int32_t start = c.file.imageType > 8 ? 0
                              : (c.file.descriptor & 0x30) == 0x20 ? c.firstRow
                                                                   : height - count - c.firstRow;
        const int32_t end = c.file.imageType > 8 ? height : start + count;
        ASSERT_EQ(baseline_.rows.size(), static_cast<size_t>(end - start));
        for (int32_t r = start; r < end; ++r) {
            const auto from = c.stored.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(r) * rowBytes);
            ASSERT_EQ(baseline_.rows[static_cast<size_t>(r - start)], Bytes(from, from + static_cast<std::ptrdiff_t>(rowBytes)))
                << "file row " << r;
        }
    }

    // What a fault before the colour map was taken leaves: the bitmap as the host set it.
    Bitmap Untouched() const { return FreshBitmap(GetParam()); }

    // Reads in the order the loader makes them: header, image ID, colour map, then pixel data.
    enum class ReadKind { Header, Id, ColourMap, Pixels };
    ReadKind KindOf(size_t readIndex) const
    {
        const TgaBuilder& f = GetParam().file;
        std::vector<ReadKind> leading = {ReadKind::Header};
        if (f.idLength != 0)
            leading.push_back(ReadKind::Id);
        const bool mapRead = (f.colourMapType == 1 || f.imageType == 1 || f.imageType == 9) &&
                             f.colourMapLength != 0 && f.pixelDepth <= 8;
        if (mapRead)
            leading.push_back(ReadKind::ColourMap);
        return readIndex < leading.size() ? leading[readIndex] : ReadKind::Pixels;
    }

    std::string path_;
    LoadRecord baseline_;
    std::vector<kernel_test::Call> log_, reads_, allocations_;
};

TEST_P(LoadFaultSweep, EachAllocationFailingInTurn)
{
    const LoadCase& c = GetParam();
    const bool rle = c.file.imageType > 8;
    // One row buffer and one read-ahead buffer, nothing else.
    ASSERT_EQ(allocations_.size(), 2u);
    for (uint64_t n = 1; n <= allocations_.size(); ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        kernel_test::Reset();
        kernel_test::FailAllocation(n);
        const LoadRecord run = LoadCaseFile(c, path_);
        EXPECT_TRUE(NothingLeaked());
        if (n == 1) {
            EXPECT_EQ(run.status, STATUS_NO_MEMORY);
            EXPECT_TRUE(run.rows.empty());
        } else if (!rle) {
            EXPECT_EQ(run.status, STATUS_FAILURE);
            EXPECT_TRUE(run.rows.empty());
        } else {
            // The RLE reader asks again for half as much and loads the same rows.
            EXPECT_EQ(run.status, STATUS_SUCCESS);
            EXPECT_EQ(run.rows, baseline_.rows);
        }
        // Both buffers come after the colour map: the bitmap is set up as in the undisturbed run.
        EXPECT_TRUE(SameBitmap(run.bitmap, baseline_.bitmap));
    }
}

// The RLE files only: their reader takes less read-ahead when memory is short.
class RleLoadFaultSweep : public LoadFaultSweep {};

TEST_P(RleLoadFaultSweep, ReaderSettlesForWhatMemoryAllows)
{
    const LoadCase& c = GetParam();
    const uint64_t rowBuffer = allocations_[0].count * allocations_[0].size;
    const uint64_t asked = allocations_[1].count * allocations_[1].size;
    for (uint64_t limit = asked; limit >= 32; limit /= 2) {
        if (limit <= rowBuffer)
            break; // the row buffer itself would fail
        SCOPED_TRACE("allocations of " + std::to_string(limit) + " bytes or more fail");
        kernel_test::Reset();
        kernel_test::FailAllocationsOfAtLeast(limit);
        kernel_test::StartRecording(static_cast<uint32_t>(Service::Allocate));
        const LoadRecord run = LoadCaseFile(c, path_);
        const auto log = kernel_test::StopRecording();
        EXPECT_TRUE(NothingLeaked());
        // The reader halves its request until it gets a block; one below 128 bytes is not kept.
        uint64_t kept = asked;
        while (kept >= limit && kept >= 128)
            kept /= 2;
        if (kept >= 128) {
            EXPECT_EQ(run.status, STATUS_SUCCESS);
            EXPECT_EQ(run.rows, baseline_.rows);
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back().count * log.back().size, kept);
            EXPECT_NE(log.back().block, nullptr);
        } else {
            EXPECT_EQ(run.status, STATUS_FAILURE);
            EXPECT_TRUE(run.rows.empty());
        }
    }
}

TEST_P(LoadFaultSweep, EachReadDeliveringLessInTurn)
{
    const LoadCase& c = GetParam();
    for (size_t m = 0; m < reads_.size(); ++m) {
        const auto asked = static_cast<int64_t>(reads_[m].count);
        const int64_t delivered = reads_[m].result;
        std::set<int64_t> cuts = {0, 1, asked / 2, delivered - 1};
        for (int64_t deliver : cuts) {
            if (deliver < 0 || deliver >= delivered)
                continue;
            SCOPED_TRACE("read " + std::to_string(m + 1) + " of " + std::to_string(asked) + " bytes delivers " +
                         std::to_string(deliver));
            kernel_test::Reset();
            kernel_test::ShortRead(m + 1, deliver);
            const LoadRecord run = LoadCaseFile(c, path_);
            EXPECT_TRUE(NothingLeaked());
            switch (KindOf(m)) {
            case ReadKind::Header:
            case ReadKind::Id:
                EXPECT_EQ(run.status, STATUS_READ_FAILED);
                EXPECT_TRUE(run.rows.empty());
                EXPECT_TRUE(SameBitmap(run.bitmap, Untouched()));
                break;
            case ReadKind::ColourMap:
                EXPECT_EQ(run.status, STATUS_BAD_FORMAT);
                EXPECT_TRUE(run.rows.empty());
                EXPECT_TRUE(SameBitmap(run.bitmap, Untouched()));
                break;
            case ReadKind::Pixels: {
                EXPECT_TRUE(SameBitmap(run.bitmap, baseline_.bitmap));
                if (deliver > 0) {
                    // Fewer bytes this time: the next refill goes on where this one stopped.
                    EXPECT_EQ(run.status, STATUS_SUCCESS);
                    EXPECT_EQ(run.rows, baseline_.rows);
                    break;
                }
                // A refill that delivers nothing ends the file: the rows before it stand.
                const auto before = static_cast<size_t>(
                    std::count_if(baseline_.readsBeforeRow.begin(), baseline_.readsBeforeRow.end(),
                                  [&](uint64_t reads) { return reads < m + 1; }));
                EXPECT_EQ(run.status, STATUS_READ_FAILED);
                ASSERT_EQ(run.rows.size(), before);
                EXPECT_TRUE(std::equal(run.rows.begin(), run.rows.end(), baseline_.rows.begin()));
                break;
            }
            }
        }
    }
}

std::string CaseName(const ::testing::TestParamInfo<LoadCase>& param)
{
    return param.param.name;
}

std::vector<LoadCase> RleLoadCases()
{
    std::vector<LoadCase> cases = LoadCases();
    cases.erase(std::remove_if(cases.begin(), cases.end(), [](const LoadCase& c) { return c.file.imageType <= 8; }),
                cases.end());
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, LoadFaultSweep, ::testing::ValuesIn(LoadCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Files, RleLoadFaultSweep, ::testing::ValuesIn(RleLoadCases()), CaseName);

// ------------------------------------------------------------------ saving

struct SaveCase {
    const char* name;
    int32_t bitsPerPixel;
    bool rle;
    int32_t view;
    int32_t width;
    int32_t height;
};

// A host whose rows hold runs and noise; the same rows every time it is made.
SaveHost MakeHost(const SaveCase& c)
{
    SaveHost host(c.width, c.height, c.bitsPerPixel, c.view);
    for (size_t r = 0; r < host.rows.size(); ++r) {
        const size_t pixelSize = static_cast<size_t>(c.bitsPerPixel / 8);
        host.rows[r] = MixedPixels(static_cast<size_t>(c.width), pixelSize, 100u + static_cast<uint32_t>(r));
    }
    return host;
}

struct SaveRecord {
    int32_t status = 0;
    Bytes file;
    int32_t rowCalls = 0;
    int32_t endCalls = 0;
    size_t handlesAtEnd = 0;
    bool endLast = false;
};

SaveRecord SaveCaseFile(const SaveCase& c, const std::string& path)
{
    SaveHost host = MakeHost(c);
    FilterSaveRequest request = host.Request(path, c.bitsPerPixel, c.rle);
    SaveRecord record;
    record.status = fltSave(&request);
    record.file = ReadWholeFile(path);
    record.rowCalls = static_cast<int32_t>(
        std::count_if(host.events.begin(), host.events.end(), [](const std::string& e) { return e.rfind("row", 0) == 0; }));
    record.endCalls = host.endCalls;
    record.handlesAtEnd = host.liveHandlesAtEnd;
    record.endLast = !host.events.empty() && host.events.back() == "end";
    return record;
}

class SaveFaultSweep : public ::testing::TestWithParam<SaveCase> {
protected:
    void SetUp() override
    {
        const SaveCase& c = GetParam();
        path_ = TempPath(std::string("sweep-save-") + c.name + ".tga");
        kernel_test::Reset();
        kernel_test::StartRecording(static_cast<uint32_t>(Service::Allocate) | static_cast<uint32_t>(Service::Write));
        baseline_ = SaveCaseFile(c, path_);
        const auto log = kernel_test::StopRecording();
        ASSERT_EQ(baseline_.status, STATUS_SUCCESS);
        ASSERT_TRUE(NothingLeaked());
        for (const auto& call : log)
            (call.service == Service::Write ? writes_ : allocations_).push_back(call);
        headerWrites_ = c.bitsPerPixel == 8 ? 2 : 1;
        ASSERT_EQ(writes_.size(), headerWrites_ + static_cast<size_t>(c.height));
        uint64_t total = 0;
        for (const auto& w : writes_) {
            ASSERT_EQ(w.result, static_cast<int64_t>(w.count));
            writtenBefore_.push_back(total);
            total += w.count;
        }
        ASSERT_EQ(baseline_.file.size(), total);

        // The undisturbed file is right: it loads back to the host's rows, bottom row first.
        Bitmap bitmap = MakeBitmap(c.width, c.height, c.bitsPerPixel);
        const LoadResult loaded = Load(path_, bitmap);
        ASSERT_EQ(loaded.status, STATUS_SUCCESS);
        const std::vector<Bytes> expected = RowsInFileOrder(MakeHost(c));
        ASSERT_EQ(loaded.rows.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(loaded.rows[i].bytes, expected[i]) << "file row " << i;
    }

    // Every save that began ends with the file closed and the end callback called once, last.
    void ExpectEndedCleanly(const SaveRecord& run)
    {
        EXPECT_TRUE(NothingLeaked());
        EXPECT_EQ(run.endCalls, 1);
        EXPECT_TRUE(run.endLast);
        EXPECT_EQ(run.handlesAtEnd, 0u);
    }

    Bytes FirstBytes(uint64_t count) const
    {
        return Bytes(baseline_.file.begin(), baseline_.file.begin() + static_cast<std::ptrdiff_t>(count));
    }

    std::string path_;
    SaveRecord baseline_;
    std::vector<kernel_test::Call> writes_, allocations_;
    size_t headerWrites_ = 1;
    std::vector<uint64_t> writtenBefore_; // file bytes written before each write call
};

TEST_P(SaveFaultSweep, EachAllocationFailingInTurn)
{
    const SaveCase& c = GetParam();
    if (!c.rle) {
        // Raw rows go from the host's buffer to the file: nothing to allocate, nothing to fail.
        EXPECT_TRUE(allocations_.empty());
        return;
    }
    // Per row: the output buffer, then the encoder's current pixel, previous pixel and raw stretch.
    ASSERT_EQ(allocations_.size(), 4u * static_cast<size_t>(c.height));
    for (uint64_t n = 1; n <= allocations_.size(); ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        const size_t row = static_cast<size_t>((n - 1) / 4);
        kernel_test::Reset();
        kernel_test::FailAllocation(n);
        const SaveRecord run = SaveCaseFile(c, path_);
        EXPECT_EQ(run.status, STATUS_NO_MEMORY);
        ExpectEndedCleanly(run);
        EXPECT_EQ(run.rowCalls, static_cast<int32_t>(row) + 1);
        // Nothing of the failing row reaches the file.
        EXPECT_EQ(run.file, FirstBytes(writtenBefore_[headerWrites_ + row]));
    }
}

TEST_P(SaveFaultSweep, EachWriteStoringLessInTurn)
{
    const SaveCase& c = GetParam();
    for (size_t m = 0; m < writes_.size(); ++m) {
        const auto asked = static_cast<int64_t>(writes_[m].count);
        for (int64_t deliver : std::set<int64_t>{0, 1, asked / 2, asked - 1}) {
            if (deliver < 0 || deliver >= asked)
                continue;
            SCOPED_TRACE("write " + std::to_string(m + 1) + " of " + std::to_string(asked) + " bytes stores " +
                         std::to_string(deliver));
            kernel_test::Reset();
            kernel_test::ShortWrite(m + 1, deliver);
            const SaveRecord run = SaveCaseFile(c, path_);
            EXPECT_EQ(run.status, STATUS_WRITE_FAILED);
            ExpectEndedCleanly(run);
            const int32_t rowsAsked = m < headerWrites_ ? 0 : static_cast<int32_t>(m - headerWrites_) + 1;
            EXPECT_EQ(run.rowCalls, rowsAsked);
            // What was stored stays in the file; nothing after the failing write.
            EXPECT_EQ(run.file, FirstBytes(writtenBefore_[m] + static_cast<uint64_t>(deliver)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, SaveFaultSweep,
                         ::testing::Values(SaveCase{"Bits8RawBottomUp", 8, false, VIEW_BOTTOM_LEFT, 9, 4},
                                           SaveCase{"Bits8RleTopDown", 8, true, VIEW_TOP_LEFT, 9, 4},
                                           SaveCase{"Bits16RawTopDown", 16, false, VIEW_TOP_LEFT, 7, 3},
                                           SaveCase{"Bits16RleBottomUp", 16, true, VIEW_BOTTOM_LEFT, 7, 3},
                                           SaveCase{"Bits24RawBottomUp", 24, false, VIEW_BOTTOM_LEFT, 5, 3},
                                           SaveCase{"Bits24RleLongRows", 24, true, VIEW_TOP_LEFT, 300, 3},
                                           SaveCase{"Bits32RawTopDown", 32, false, VIEW_TOP_LEFT, 4, 3},
                                           SaveCase{"Bits32RleBottomUp", 32, true, VIEW_BOTTOM_LEFT, 6, 4}),
                         NameOfCase<SaveCase>);

} // namespace
