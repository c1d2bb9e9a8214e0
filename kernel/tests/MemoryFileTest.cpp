// The kernel's memory files: the same answers as a disk file holding the same bytes, and the
// filter reading and writing through them unchanged.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "ImgKernelFiles.h"
#include "TestSupport.h"

using namespace tga_test;
namespace kt = kernel_test;

namespace {

// One step applied to a handle, and what it answered.
struct Step {
    // A plain enum inside the struct, so a step can be written as {Step::Read, 10}: the origin
    // left out falls back to the start of the file, and only seeks look at it.
    enum Kind { Read, Write, Seek } kind;
    int64_t count = 0;      // read, write: bytes; seek: offset
    int32_t origin = KERNEL_SEEK_START;
};

// What a run of steps leaves behind. There is one result for each step, in order, while readBytes
// joins the bytes of all reads without marking where one ended; the results supply those lengths.
struct Trace {
    std::vector<int64_t> results;
    Bytes readBytes;
};

// Replays one list of steps on any open handle. It checks nothing itself: a test runs the same
// list on a disk handle and on a memory handle and compares the two traces, so the disk decides
// what is right.
Trace RunSteps(int64_t handle, const std::vector<Step>& steps)
{
    Trace trace;
    // Each write step gets its own fill byte, 0xA0, then 0xA1 and so on, so an overwritten or
    // misplaced piece can be told apart. The count starts anew in each call, which makes both runs
    // write the same bytes.
    uint8_t value = 0xA0;
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::Read: {
            // The 0xEE filler shows up in the trace if a read claims more bytes than it stored.
            Bytes buffer(static_cast<size_t>(step.count), 0xEE);
            const int64_t got = KernelRead(handle, buffer.data(), step.count);
            trace.results.push_back(got);
            // Only the bytes the read claims are kept. An answer of 0 or below adds none, which
            // also keeps the end iterator from falling before the beginning.
            trace.readBytes.insert(trace.readBytes.end(), buffer.begin(), buffer.begin() + (got > 0 ? got : 0));
            break;
        }
        case Step::Write: {
            Bytes buffer(static_cast<size_t>(step.count), value++);
            trace.results.push_back(KernelWrite(handle, buffer.data(), step.count));
            break;
        }
        case Step::Seek: trace.results.push_back(KernelSeek(handle, step.count, step.origin)); break;
        }
    }
    return trace;
}

// Makes a readable memory file over the caller's bytes and returns its name. The file borrows
// those bytes, so the vector must outlive every use of the name and of handles opened from it.
// EXPECT stands here because ASSERT can't be used in a function that returns a value.
std::string MemoryName(const Bytes& bytes)
{
    char name[KERNEL_MEMORY_NAME_CAPACITY];
    EXPECT_EQ(KernelCreateMemoryFile(bytes.data(), bytes.size(), name), 1);
    return name;
}

// Makes a writable memory file that starts without content. Tests that don't care about a limit
// leave it at 0; a limit of 10 stops the file at ten bytes.
std::string SinkName(uint64_t limit = 0)
{
    char name[KERNEL_MEMORY_NAME_CAPACITY];
    EXPECT_EQ(KernelCreateMemorySink(limit, name), 1);
    return name;
}

// Copies the sink's content out, so the result stays valid after the file is emptied or removed.
Bytes SinkBytes(const std::string& name)
{
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(KernelMemoryFileBytes(name.c_str(), &bytes, &size), 1);
    return Bytes(bytes, bytes + size);
}

} // namespace

TEST(MemoryFiles, ReadAndSeekAnswerAsADiskFileWithTheSameBytes)
{
    const Bytes content = PatternBytes(1000, 7);
    // The steps aim at the edges of 1000 bytes. From 995 a read of 10 gets 5 and the next gets 0;
    // going back 20 from 1000 lands on 980. Position 5000 lies beyond the end, so the read there
    // finds nothing. The seek to -1 must fail and leave the position at 10, which the read of 3
    // after it shows.
    const std::vector<Step> steps = {
        {Step::Read, 10},       {Step::Read, 0},          {Step::Seek, 995},     {Step::Read, 10},
        {Step::Read, 10},       {Step::Seek, -20, KERNEL_SEEK_CURRENT},          {Step::Read, 7},
        {Step::Seek, 5000},     {Step::Read, 4},          {Step::Seek, 10},      {Step::Seek, -1},
        {Step::Read, 3},
        {Step::Seek, -10, 2},   {Step::Read, 20},         {Step::Seek, 0},       {Step::Read, 1000},
    };
    const std::string path = WriteTempFile("memory-same.bin", content);
    const int64_t disk = KernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    const std::string name = MemoryName(content);
    const int64_t memory = KernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(disk, -1);
    ASSERT_NE(memory, -1);
    const Trace want = RunSteps(disk, steps);
    const Trace got = RunSteps(memory, steps);
    EXPECT_EQ(got.results, want.results);
    EXPECT_EQ(got.readBytes, want.readBytes);
    // Tried after both traces are taken, so it can't disturb the comparison.
    EXPECT_EQ(KernelWrite(memory, content.data(), 1), 0) << "a handle opened to read does not write";
    KernelClose(disk);
    KernelClose(memory);
    KernelRemoveMemoryFile(name.c_str());
    EXPECT_TRUE(NothingLeaked());
}

TEST(MemoryFiles, SinksGrowAsADiskFileDoes)
{
    // The first two writes make 8 bytes, and the third overwrites bytes 2 and 3. Writing 4 at
    // position 20 leaves a gap from 8 to 19, which a disk file fills with zeros, and a size of 24,
    // so the read of 30 is short.
    const std::vector<Step> steps = {
        {Step::Write, 5},  {Step::Write, 3},  {Step::Seek, 2},  {Step::Write, 2},   {Step::Seek, 20},
        {Step::Write, 4},  {Step::Seek, 0},   {Step::Read, 30}, {Step::Seek, -3, 2}, {Step::Write, 6},
    };
    const std::string path = TempPath("memory-sink.bin");
    const int64_t disk = KernelOpen(path.c_str(), KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
    const std::string name = SinkName();
    const int64_t memory = KernelOpen(name.c_str(), KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(disk, -1);
    ASSERT_NE(memory, -1);
    const Trace want = RunSteps(disk, steps);
    const Trace got = RunSteps(memory, steps);
    KernelClose(disk);
    KernelClose(memory);
    EXPECT_EQ(got.results, want.results);
    EXPECT_EQ(got.readBytes, want.readBytes);
    // The last step is a write with no read after it, so the traces can't show where its bytes
    // went; only comparing the whole content does.
    EXPECT_EQ(SinkBytes(name), ReadWholeFile(path));

    // Opened again to create, it starts empty, as O_TRUNC leaves a file.
    const int64_t again = KernelOpen(name.c_str(), KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
    // Nothing is written through this handle, so opening alone must have emptied the sink.
    KernelClose(again);
    EXPECT_TRUE(SinkBytes(name).empty());
    KernelRemoveMemoryFile(name.c_str());
    EXPECT_TRUE(NothingLeaked());
}

TEST(MemoryFiles, LimitsNamesAndLifetime)
{
    // A sink stores up to its limit; the write that crosses it is short.
    const std::string limited = SinkName(10);
    const int64_t handle = KernelOpen(limited.c_str(), KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
    const Bytes eight(8, 1);
    EXPECT_EQ(KernelWrite(handle, eight.data(), 8), 8);
    // Eight of the ten bytes are taken, so two of these eight fit. The next write finds no room
    // and answers 0, not -1.
    EXPECT_EQ(KernelWrite(handle, eight.data(), 8), 2);
    EXPECT_EQ(KernelWrite(handle, eight.data(), 8), 0);
    KernelClose(handle);
    EXPECT_EQ(SinkBytes(limited).size(), 10u);
    KernelRemoveMemoryFile(limited.c_str());

    // Borrowed bytes are never written; a name nobody made opens nothing, and never a disk
    // file that happens to carry it.
    const Bytes content = {1, 2, 3};
    const std::string name = MemoryName(content);
    EXPECT_EQ(KernelOpen(name.c_str(), KERNEL_OPEN_READ_WRITE, KERNEL_PERMISSION_WRITE), -1);
    const std::string unknown = KERNEL_MEMORY_PREFIX "999999";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the open below is tried.
    std::ofstream(unknown) << "on disk";
    EXPECT_EQ(KernelOpen(unknown.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ), -1);
    // With "./" in front, the name no longer begins with the memory prefix and goes to the disk.
    // That this open succeeds proves the file was there, so the refusal above came from the prefix
    // and not from a missing file.
    const std::string explicitPath = "./" + unknown;
    const int64_t onDisk = KernelOpen(explicitPath.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    EXPECT_NE(onDisk, -1);
    KernelClose(onDisk);
    std::filesystem::remove(unknown);

    // Removed while open, the file stays readable through the handle until it is closed.
    const int64_t open = KernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    KernelRemoveMemoryFile(name.c_str());
    // The name is gone at once, even though a handle is still open.
    EXPECT_EQ(KernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ), -1);
    uint8_t buffer[3] = {};
    EXPECT_EQ(KernelRead(open, buffer, 3), 3);
    EXPECT_EQ(buffer[2], 3);
    KernelClose(open);
    // After the last handle is closed the name still leads nowhere. Only the answer matters here,
    // so no places for the bytes and size are given.
    EXPECT_EQ(KernelMemoryFileBytes(name.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(NothingLeaked());
}

TEST(MemoryFiles, FaultsAndTheCallLogReachThem)
{
    const Bytes content = PatternBytes(64, 3);
    const std::string name = MemoryName(content);
    // Done after the file is made and before recording starts, so the log below holds only the
    // open, the two reads and the close.
    kt::Reset();
    kt::StartRecording(kt::kCoarseServices);
    const int64_t handle = KernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    EXPECT_EQ(kt::LiveHandleCount(), 1u);
    uint8_t buffer[16];
    // Cuts the first read to 5 bytes. The two reads take 5 + 16 = 21 of 64 bytes, so the end of
    // the file can't be what shortens them.
    kt::ShortRead(1, 5);
    EXPECT_EQ(KernelRead(handle, buffer, 16), 5);
    EXPECT_EQ(KernelRead(handle, buffer, 16), 16);
    KernelClose(handle);
    const auto calls = kt::StopRecording();
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].service, kt::Service::Open);
    EXPECT_EQ(calls[0].fileName, name);
    EXPECT_EQ(calls[0].result, handle);
    EXPECT_EQ(calls[1].result, 5);
    EXPECT_EQ(calls[3].service, kt::Service::Close);
    kt::Reset();
    KernelRemoveMemoryFile(name.c_str());
    EXPECT_TRUE(NothingLeaked());
}

// The filter cannot tell a memory file from a disk file: the same rows come out of a load,
// the same bytes out of a save.
TEST(MemoryFiles, TheFilterLoadsAndSavesThroughThemUnchanged)
{
    TgaBuilder file = TrueColour(37, 5, 24, true);
    Bytes row;
    for (int i = 0; i < 37; ++i)
        row.insert(row.end(), {uint8_t(i / 4), 9, 200});
    // Each row of 111 bytes is cut into packets of 8, 8, 8, 8 and 5 pixels, with count bytes 7, 7,
    // 7, 7 and 4. The top bit is clear, which in TGA marks a packet of literal pixels, and none
    // runs over the end of a row.
    for (int y = 0; y < 5; ++y)
        for (size_t at = 0; at < row.size(); at += 3 * 8) {
            const size_t pixels = std::min<size_t>(8, (row.size() - at) / 3);
            file.pixels.push_back(static_cast<uint8_t>(pixels - 1));
            file.pixels.insert(file.pixels.end(), row.begin() + static_cast<long>(at),
                               row.begin() + static_cast<long>(at + 3 * pixels));
        }
    const Bytes bytes = file.Build();
    const std::string path = WriteTempFile("memory-load.tga", bytes);
    const std::string name = MemoryName(bytes);
    // Buffers of 1 and 7 bytes split packets and pixels between reads; 8192 is more than the 580
    // bytes of packets.
    for (int32_t bufferSize : {1, 7, 8192}) {
        Bitmap onDisk = MakeBitmap(37, 5, 24);
        Bitmap inMemory = MakeBitmap(37, 5, 24);
        const LoadOptions options{.readBufferSize = bufferSize, .rowBytes = 37 * 3};
        const LoadResult want = Load(path, onDisk, options);
        const LoadResult got = Load(name, inMemory, options);
        // Checked apart from the comparison, or two loads that fail alike would pass.
        EXPECT_EQ(got.status, STATUS_SUCCESS);
        EXPECT_EQ(got.status, want.status);
        ASSERT_EQ(got.rows.size(), want.rows.size());
        for (size_t i = 0; i < got.rows.size(); ++i)
            EXPECT_EQ(got.rows[i].bytes, want.rows[i].bytes) << "row " << i << ", buffer " << bufferSize;
    }
    KernelRemoveMemoryFile(name.c_str());

    // A row of 300 pixels is longer than the 128 one TGA packet can hold, so the run-length save
    // needs several for each row.
    for (bool rle : {false, true}) {
        SaveHost diskHost(300, 3, 32);
        SaveHost memoryHost(300, 3, 32);
        const std::string target = TempPath(rle ? "memory-save-rle.tga" : "memory-save.tga");
        const std::string sink = SinkName();
        FilterSaveRequest toDisk = diskHost.Request(target, 32, rle);
        ASSERT_EQ(fltSave(&toDisk), STATUS_SUCCESS);
        FilterSaveRequest toMemory = memoryHost.Request(sink, 32, rle);
        ASSERT_EQ(fltSave(&toMemory), STATUS_SUCCESS);
        EXPECT_EQ(SinkBytes(sink), ReadWholeFile(target));
        KernelRemoveMemoryFile(sink.c_str());
    }
    EXPECT_TRUE(NothingLeaked());
}
