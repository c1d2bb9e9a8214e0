// The kernel's stream files: what is written arrives in order, in blocks of the size asked
// for, the first failure sticks, and a failure of the last block shows when the file is closed.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImgKernelFiles.h"
#include "KernelSystem.h"
#include "TestSupport.h"

using namespace tga_test;
namespace kt = kernel_test;

namespace {

// A target that keeps every block it is handed, where it came from, and can refuse one.
struct Blocks {
    Bytes bytes;
    std::vector<uint64_t> sizes;
    std::vector<const uint8_t*> from;
    // Counted against the calls recorded in from, refused ones included. The count is at least 1
    // when Take compares it, so 0 never matches.
    size_t refuseAt = 0; // 1-based; 0: never
    int32_t refuseWith = ENOSPC;

    // The creator passes its Blocks as context, and the kernel hands the same pointer back with
    // every block. Returning 0 accepts the block; anything else refuses it.
    static int32_t Take(void* context, const uint8_t* bytes, uint64_t count)
    {
        auto& self = *static_cast<Blocks*>(context);
        // Noted before the refusal check, so from grows with each call while sizes and bytes hold
        // accepted blocks only. The pointers are kept for comparing addresses and are not read
        // through later.
        self.from.push_back(bytes);
        if (self.from.size() == self.refuseAt)
            return self.refuseWith;
        self.sizes.push_back(count);
        self.bytes.insert(self.bytes.end(), bytes, bytes + count);
        return 0;
    }
};

// Owns one stream file by name and removes it at the end of the scope. Where a test has a target,
// it is declared first, so the file goes before the object its callback points to.
struct StreamFile {
    char name[KERNEL_STREAM_NAME_CAPACITY] = {};
    ~StreamFile() { KernelRemoveStreamFile(name); }
    int32_t SystemError() const
    {
        // Starts at -1, so a result the kernel failed to fill in cannot pass for 0, which means no
        // error. EXPECT is used because ASSERT needs a function returning void.
        int32_t error = -1;
        EXPECT_EQ(KernelStreamFileResult(name, &error, nullptr), 1);
        return error;
    }
    uint64_t Delivered() const
    {
        uint64_t delivered = 0;
        EXPECT_EQ(KernelStreamFileResult(name, nullptr, &delivered), 1);
        return delivered;
    }
};

int64_t OpenToWrite(const char* name)
{
    return KernelOpen(name, KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
}

// Writes of these sizes, one after another, of bytes from PatternBytes.
Bytes WriteAll(int64_t handle, const std::vector<int64_t>& sizes, std::vector<int64_t>* results = nullptr)
{
    Bytes written;
    uint32_t seed = 1;
    for (const int64_t size : sizes) {
        // Each write takes the next seed, an empty one too, so that pieces arriving in the wrong
        // order can be told apart.
        const Bytes piece = PatternBytes(static_cast<size_t>(size), seed++);
        const int64_t result = KernelWrite(handle, piece.data(), size);
        if (results != nullptr)
            results->push_back(result);
        written.insert(written.end(), piece.begin(), piece.end());
    }
    return written;
}

// 82333 bytes in nine writes: an empty one, some far below a block of 4096, one of exactly that
// size, and some that span several. The tables in the tests below depend on these numbers and on
// their order.
const std::vector<int64_t> kSizes = {1, 17, 0, 4096, 3, 70000, 1, 2 * 4096 + 5, 18};

TEST(StreamFiles, HandBlocksOfTheirSizeInOrderToADescriptor)
{
    for (const uint64_t blockSize : {uint64_t{1}, uint64_t{3}, uint64_t{4096}, uint64_t{0}}) {
        const std::string path = TempPath("stream-to-descriptor.bin");
        const int descriptor = kernel_system::OpenFile(path.c_str(), false, true, true, true);
        ASSERT_GE(descriptor, 0);
        StreamFile file;
        ASSERT_EQ(KernelCreateStreamFile(descriptor, blockSize, file.name), 1);
        EXPECT_EQ(std::strncmp(file.name, KERNEL_STREAM_PREFIX, std::strlen(KERNEL_STREAM_PREFIX)), 0);
        // Sets the service counts back to zero for each block size; otherwise the exact counts
        // checked below would include earlier rounds.
        kt::Reset();
        const int64_t handle = OpenToWrite(file.name);
        ASSERT_NE(handle, -1);
        std::vector<int64_t> results;
        const Bytes written = WriteAll(handle, kSizes, &results);
        EXPECT_EQ(results, kSizes);
        // Must come before the descriptor is closed, because bytes still gathered are written
        // during this call. Closing the handle leaves the descriptor to the test.
        KernelClose(handle);
        kernel_system::Close(descriptor);
        EXPECT_EQ(ReadWholeFile(path), written) << "blocks of " << blockSize;
        EXPECT_EQ(file.SystemError(), 0);
        EXPECT_EQ(file.Delivered(), written.size());
        // A block size of 0 asks for the kernel's default, so the expected count has to use that
        // value.
        const uint64_t size = blockSize != 0 ? blockSize : uint64_t{KERNEL_STREAM_BLOCK_SIZE};
        // Rounded up, as the last block may be partly full: 82333 bytes in blocks of 4096 give 20
        // whole ones and one of 413, so 21.
        EXPECT_EQ(kt::ServiceCounts().streamBlocks, (written.size() + size - 1) / size) << "blocks of " << blockSize;
        EXPECT_EQ(kt::ServiceCounts().streamWrites, kSizes.size());
    }
    EXPECT_TRUE(NothingLeaked());
}

TEST(StreamFiles, AWholeBlockGoesOnFromTheWritersBufferAndTheRestAtClose)
{
    constexpr uint64_t kBlock = 64;
    Blocks target;
    StreamFile file;
    ASSERT_EQ(KernelCreateTargetStreamFile(Blocks::Take, &target, kBlock, file.name), 1);
    const int64_t handle = OpenToWrite(file.name);
    const Bytes small = PatternBytes(10, 3);
    ASSERT_EQ(KernelWrite(handle, small.data(), 10), 10);
    EXPECT_TRUE(target.from.empty()); // gathered, not yet handed on
    // 197 bytes after the 10 gathered: 54 complete the first block, two whole blocks follow from
    // offsets 54 and 118, and 15 are left for the close.
    const Bytes large = PatternBytes(3 * kBlock + 5, 4);
    ASSERT_EQ(KernelWrite(handle, large.data(), static_cast<int64_t>(large.size())), static_cast<int64_t>(large.size()));
    // The first block fills the gathered one; once empty, whole blocks come from the writer's buffer.
    ASSERT_EQ(target.from.size(), 3u);
    EXPECT_EQ(target.from[1], large.data() + (kBlock - 10));
    EXPECT_EQ(target.from[2], large.data() + (2 * kBlock - 10));
    KernelClose(handle);
    EXPECT_EQ(target.sizes, (std::vector<uint64_t>{kBlock, kBlock, kBlock, 15}));
    Bytes all = small;
    all.insert(all.end(), large.begin(), large.end());
    EXPECT_EQ(target.bytes, all);
    EXPECT_TRUE(NothingLeaked());
}

TEST(StreamFiles, TheFirstFailureSticks)
{
    struct Case {
        std::string name;
        uint64_t blockSize;
        // Counts calls to KernelWrite from 1, empty ones included, so 9 means the last entry of
        // kSizes.
        uint64_t failWrite;  // FailStreamWrite's count, or 0
        uint64_t failBlock;  // FailStreamBlock's count, or 0
        std::vector<int64_t> results; // of writing kSizes
        uint64_t delivered;
    };
    // With blocks of 4096, the first three writes gather 18 bytes and the fourth completes block
    // one, so a failure there shows as its 0. If block one passes, 18 bytes stay, 3 more join
    // them, and the write of 70000 reaches block three after two blocks, or 8192 bytes, were
    // delivered. The default block is larger than the 82315 bytes before the last write, so that
    // case delivers nothing.
    const Case cases[] = {
        {.name = "second write", .blockSize = 0, .failWrite = 2, .failBlock = 0,
         .results = {1, 0, 0, 0, 0, 0, 0, 0, 0}, .delivered = 0},
        {.name = "first block of 4096", .blockSize = 4096, .failWrite = 0, .failBlock = 1,
         .results = {1, 17, 0, 0, 0, 0, 0, 0, 0}, .delivered = 0},
        {.name = "third block of 4096", .blockSize = 4096, .failWrite = 0, .failBlock = 3,
         .results = {1, 17, 0, 4096, 3, 0, 0, 0, 0}, .delivered = 2 * 4096},
        {.name = "last write", .blockSize = 0, .failWrite = 9, .failBlock = 0,
         .results = {1, 17, 0, 4096, 3, 70000, 1, 2 * 4096 + 5, 0}, .delivered = 0},
    };
    for (const Case& c : cases) {
        Blocks target;
        StreamFile file;
        ASSERT_EQ(KernelCreateTargetStreamFile(Blocks::Take, &target, c.blockSize, file.name), 1);
        kt::Reset();
        // Armed after the reset, so both counts run from this case's first write and first block.
        kt::FailStreamWrite(c.failWrite, ENOSPC);
        kt::FailStreamBlock(c.failBlock, ENOSPC);
        const int64_t handle = OpenToWrite(file.name);
        std::vector<int64_t> results;
        WriteAll(handle, kSizes, &results);
        EXPECT_EQ(results, c.results) << c.name;
        // Checked here and again after the close: the reason is readable while the handle is still
        // open, and closing must not replace it.
        EXPECT_EQ(file.SystemError(), ENOSPC) << c.name;
        KernelClose(handle);
        // Nothing after the failure goes on, not even at close.
        EXPECT_EQ(file.Delivered(), c.delivered) << c.name;
        EXPECT_EQ(target.bytes.size(), c.delivered) << c.name;
        EXPECT_EQ(file.SystemError(), ENOSPC) << c.name;
    }
    kt::Reset();
    EXPECT_TRUE(NothingLeaked());
}

TEST(StreamFiles, AFailureOfTheLastBlockShowsOnlyOnceClosed)
{
    for (const int32_t answer : {int32_t{EIO}, int32_t{-1}}) {
        Blocks target;
        // The three writes make 18 bytes, less than a default block, so the target's first call
        // comes from KernelClose. Every write has reported success by then.
        target.refuseAt = 1;
        target.refuseWith = answer;
        StreamFile file;
        ASSERT_EQ(KernelCreateTargetStreamFile(Blocks::Take, &target, 0, file.name), 1);
        const int64_t handle = OpenToWrite(file.name);
        std::vector<int64_t> results;
        WriteAll(handle, {5, 6, 7}, &results);
        EXPECT_EQ(results, (std::vector<int64_t>{5, 6, 7}));
        EXPECT_EQ(file.SystemError(), 0);
        KernelClose(handle);
        EXPECT_EQ(file.SystemError(), EIO); // a target with no reason of its own: EIO
        EXPECT_EQ(file.Delivered(), 0u);
    }
#ifndef _WIN32 // Windows has no device that is always full
    // /dev/full takes nothing: the last block fails at close.
    const int descriptor = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    StreamFile full;
    ASSERT_EQ(KernelCreateStreamFile(descriptor, 0, full.name), 1);
    const int64_t handle = OpenToWrite(full.name);
    // Three bytes are only gathered, so the full device is not touched yet and the write reports
    // them all.
    EXPECT_EQ(KernelWrite(handle, "abc", 3), 3);
    KernelClose(handle);
    close(descriptor);
    EXPECT_EQ(full.SystemError(), ENOSPC);
#endif
    EXPECT_TRUE(NothingLeaked());
}

TEST(StreamFiles, AreWriteOnlyAndGatherForEveryHandleUntilTheLastCloses)
{
    Blocks target;
    StreamFile file;
    ASSERT_EQ(KernelCreateTargetStreamFile(Blocks::Take, &target, 0, file.name), 1);
    EXPECT_EQ(KernelOpen(file.name, KERNEL_OPEN_READ, 0), -1);
    const int64_t first = OpenToWrite(file.name);
    const int64_t second = OpenToWrite(file.name);
    ASSERT_NE(first, -1);
    ASSERT_NE(second, -1);
    EXPECT_EQ(kt::LiveHandleCount(), 2u);
    uint8_t buffer[4] = {9, 9, 9, 9};
    // A handle opened for both reading and writing still reads nothing and cannot seek; the write
    // that follows shows that neither refusal counts as a failure of the file.
    EXPECT_EQ(KernelRead(first, buffer, 4), 0);
    EXPECT_EQ(KernelSeek(first, 0, KERNEL_SEEK_START), -1);
    EXPECT_EQ(KernelWrite(first, "ab", 2), 2);
    EXPECT_EQ(KernelWrite(second, "cd", 2), 2);
    // Both handles feed the same gathered bytes, so closing one hands nothing on while the other
    // is open. The four bytes arrive in the order of the writes.
    KernelClose(first);
    EXPECT_TRUE(target.bytes.empty());
    KernelClose(second);
    EXPECT_EQ(target.bytes, (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(kt::LiveHandleCount(), 0u);

    // Names no file has, and files that cannot be made.
    char name[KERNEL_STREAM_NAME_CAPACITY];
    EXPECT_EQ(KernelOpen(KERNEL_STREAM_PREFIX "999999", KERNEL_OPEN_READ_WRITE, 0), -1);
    EXPECT_EQ(KernelStreamFileResult(KERNEL_STREAM_PREFIX "999999", nullptr, nullptr), 0);
    // Each of these calls has one bad argument: no descriptor, no callback, and a block size of
    // 2147483648, one more than a signed 32-bit number holds.
    EXPECT_EQ(KernelCreateStreamFile(-1, 0, name), 0);
    EXPECT_EQ(KernelCreateTargetStreamFile(nullptr, nullptr, 0, name), 0);
    EXPECT_EQ(KernelCreateTargetStreamFile(Blocks::Take, &target, uint64_t{1} << 31, name), 0);
    EXPECT_TRUE(NothingLeaked());
}

// A target may call the kernel itself, as the host library's does when it writes into a memory
// file: the last block goes out after the kernel has let go of its own lock.
TEST(StreamFiles, ATargetMayCallTheKernel)
{
    struct IntoMemory {
        int64_t handle;
        static int32_t Take(void* context, const uint8_t* bytes, uint64_t count)
        {
            const int64_t handle = static_cast<IntoMemory*>(context)->handle;
            // A short write into the memory file becomes EIO, which the stream file would then
            // keep as its error.
            return KernelWrite(handle, bytes, static_cast<int64_t>(count)) == static_cast<int64_t>(count) ? 0 : EIO;
        }
    };
    char sink[KERNEL_MEMORY_NAME_CAPACITY];
    ASSERT_EQ(KernelCreateMemorySink(0, sink), 1);
    IntoMemory target{OpenToWrite(sink)};
    StreamFile file;
    // Blocks of 8 make the 24 bytes written below arrive as three blocks, so the target calls
    // KernelWrite more than once.
    ASSERT_EQ(KernelCreateTargetStreamFile(IntoMemory::Take, &target, 8, file.name), 1);
    const int64_t handle = OpenToWrite(file.name);
    const Bytes written = WriteAll(handle, {3, 20, 1});
    // The stream file closes first, since its close may still hand bytes to the target, which
    // needs the memory file's handle open.
    KernelClose(handle);
    KernelClose(target.handle);
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(KernelMemoryFileBytes(sink, &bytes, &size), 1);
    // Copied and compared before the memory file is removed, while the pointer is still good.
    EXPECT_EQ(Bytes(bytes, bytes + size), written);
    KernelRemoveMemoryFile(sink);
    EXPECT_TRUE(NothingLeaked());
}

} // namespace
