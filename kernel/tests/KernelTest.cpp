// The stand-in kernel: real files and memory, with the accounting and faults tests rely on.
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace tga_test;
namespace kt = kernel_test;

TEST(Kernel, OpenForWritingCreatesAndCutsAnOlderLongerFile)
{
    const std::string path = WriteTempFile("kernel-cut.bin", Bytes(100, 0x55));
    const int64_t handle = KernelOpen(path.c_str(), KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(handle, -1);
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(KernelWrite(handle, bytes, 3), 3);
    KernelClose(handle);
    EXPECT_EQ(ReadWholeFile(path), (Bytes{1, 2, 3}));

    const std::string fresh = TempPath("kernel-new.bin");
    const int64_t created = KernelOpen(fresh.c_str(), KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(created, -1);
    KernelClose(created);
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(NothingLeaked());
}

TEST(Kernel, ReadOnlyHandlesReadSeekAndRefuseWrites)
{
    const std::string path = WriteTempFile("kernel-read.bin", Bytes{10, 11, 12, 13, 14});
    EXPECT_EQ(KernelOpen(TempPath("missing.bin").c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ), -1);
    EXPECT_EQ(KernelOpen(nullptr, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ), -1);
    const int64_t handle = KernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    uint8_t buffer[8] = {};
    EXPECT_EQ(KernelSeek(handle, 3, KERNEL_SEEK_START), 3);
    EXPECT_EQ(KernelRead(handle, buffer, 8), 2) << "fewer than asked at the end";
    EXPECT_EQ(buffer[0], 13);
    EXPECT_EQ(KernelRead(handle, buffer, 8), 0);
    EXPECT_EQ(KernelSeek(handle, -4, KERNEL_SEEK_CURRENT), 1);
    EXPECT_EQ(KernelWrite(handle, buffer, 1), 0);
    KernelClose(handle);
    EXPECT_TRUE(NothingLeaked());
}

#ifndef _WIN32 // a named pipe of the file system: POSIX only
// A pipe hands over what its writer has sent so far, so one system call may move fewer bytes
// than asked although more are on their way: a read must go on until it has them all.
TEST(Kernel, ReadsGoOnWhenTheSystemDeliversLessThanAsked)
{
    using namespace std::chrono_literals;
    const std::string path = TempPath("kernel-fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    std::thread writer([&path] {
        // Opened without blocking, so that a reader that never comes cannot hang the test.
        int fd = -1;
        for (auto give_up = std::chrono::steady_clock::now() + 5s; fd < 0 && std::chrono::steady_clock::now() < give_up;) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(1ms);
        }
        if (fd < 0)
            return;
        const uint8_t first[4] = {1, 2, 3, 4};
        const uint8_t second[4] = {5, 6, 7, 8};
        if (::write(fd, first, 4) == 4) {
            // The second half goes only once the reader has taken the first: its first system
            // call cannot have had both.
            int unread = 4;
            for (auto give_up = std::chrono::steady_clock::now() + 5s;
                 unread > 0 && std::chrono::steady_clock::now() < give_up;) {
                if (::ioctl(fd, FIONREAD, &unread) != 0)
                    break;
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(::write(fd, second, 4), 4);
        }
        ::close(fd);
    });
    const int64_t handle = KernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    uint8_t buffer[8] = {};
    const int64_t got = handle == -1 ? -1 : KernelRead(handle, buffer, 8);
    writer.join(); // before the close, so the writer never writes into a pipe nobody reads
    if (handle != -1)
        KernelClose(handle);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(NothingLeaked());
}
#endif

TEST(Kernel, AccountsEveryBlockWithItsSourceAndAlignsLargeOnes)
{
    kt::Reset();
    const uint64_t before = kt::LiveBytes();
    void* small = KernelAllocate(10, 1, 41, L"here");
    void* large = KernelAllocate(1, 65536, 42, L"there");
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4096, 0u);
    EXPECT_EQ(kt::LiveBytes() - before, 65546u);
    auto blocks = kt::LiveBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    for (const auto& block : blocks) {
        if (block.block == small) {
            EXPECT_EQ(block.line, 41);
            EXPECT_EQ(block.sourceFile, L"here");
        } else {
            EXPECT_EQ(block.line, 42);
            EXPECT_EQ(block.bytes, 65536u);
        }
    }
    KernelRelease(large, 43, L"there");
    KernelRelease(small, 44, L"here");
    EXPECT_EQ(kt::PeakLiveBytes() - before, 65546u);
    int stranger = 0;
    KernelRelease(&stranger, 45, L"elsewhere");
    KernelClose(987654);
    EXPECT_EQ(kt::ServiceCounts().badReleases, 1u);
    EXPECT_EQ(kt::ServiceCounts().badCloses, 1u);
    EXPECT_TRUE(NothingLeaked());
}

TEST(Kernel, InjectsAllocationAndTransferFaults)
{
    kt::Reset();
    kt::FailAllocation(2);
    void* first = KernelAllocate(1, 8, 1, L"t");
    void* second = KernelAllocate(1, 8, 2, L"t");
    void* third = KernelAllocate(1, 8, 3, L"t");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    kt::FailAllocationsOfAtLeast(100);
    EXPECT_EQ(KernelAllocate(100, 1, 4, L"t"), nullptr);
    void* under = KernelAllocate(99, 1, 5, L"t");
    EXPECT_NE(under, nullptr);
    EXPECT_EQ(KernelAllocate(UINT64_MAX, 2, 6, L"t"), nullptr) << "a size that overflows is refused";
    for (void* block : {first, third, under})
        KernelRelease(block, 7, L"t");

    const std::string path = WriteTempFile("kernel-faults.bin", Bytes(64, 9));
    const int64_t handle = KernelOpen(path.c_str(), KERNEL_OPEN_READ_WRITE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(handle, -1);
    uint8_t buffer[64];
    kt::ShortRead(2, 5);
    EXPECT_EQ(KernelRead(handle, buffer, 10), 10);
    EXPECT_EQ(KernelRead(handle, buffer, 10), 5);
    EXPECT_EQ(KernelRead(handle, buffer, 10), 10);
    kt::ShortWrite(1, 0);
    EXPECT_EQ(KernelWrite(handle, buffer, 4), 0);
    EXPECT_EQ(KernelWrite(handle, buffer, 4), 4);
    KernelClose(handle);
    kt::Reset();
    EXPECT_TRUE(NothingLeaked());
}

TEST(Kernel, LogsCallsOnlyWhileRecordingAndSetsPalettes)
{
    kt::Reset();
    Bitmap bitmap = MakeBitmap(1, 1, 8);
    PaletteEntry palette[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    KernelSetPalette(&bitmap, palette, 2);
    kt::StartRecording(kt::kAllServices);
    uint8_t a[4] = {1, 2, 3, 4};
    uint8_t b[4] = {};
    KernelCopy(b, a, 4);
    EXPECT_EQ(KernelCompare(a, b, 4), 0);
    b[3] = 0;
    EXPECT_NE(KernelCompare(a, b, 4), 0);
    KernelFill(b, 7, 4);
    const auto calls = kt::StopRecording();
    KernelCopy(b, a, 4);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].service, kt::Service::Copy);
    EXPECT_EQ(calls[2].result, 1);
    EXPECT_EQ(calls[3].value, 7);
    EXPECT_EQ(bitmap.palette[1].red, 7);
    EXPECT_EQ(bitmap.palette[1].reserved, 8);
    EXPECT_EQ(kt::ServiceCounts().setPalettes, 1u);
}

// Short counts take a path of their own inside the kernel (overlapping words, no C library
// call): every count up to past that path, at every offset of a difference, against memcmp,
// memcpy and memset, with guard bytes on both sides that must stay as they were.
TEST(Kernel, CopyFillAndCompareAgreeWithTheCLibraryAtEveryShortCount)
{
    constexpr size_t kGuard = 16;
    for (uint64_t count = 0; count <= 40; ++count) {
        SCOPED_TRACE(count);
        const Bytes source = PatternBytes(count + 2 * kGuard, static_cast<uint8_t>(count));
        Bytes copied(count + 2 * kGuard, 0xEE);
        KernelCopy(copied.data() + kGuard, source.data() + kGuard, count);
        for (size_t i = 0; i < copied.size(); ++i) {
            const bool inside = i >= kGuard && i < kGuard + count;
            ASSERT_EQ(copied[i], inside ? source[i] : 0xEE) << "copy, byte " << i;
        }
        Bytes filled(count + 2 * kGuard, 0xEE);
        KernelFill(filled.data() + kGuard, 0x5A, count);
        for (size_t i = 0; i < filled.size(); ++i) {
            const bool inside = i >= kGuard && i < kGuard + count;
            ASSERT_EQ(filled[i], inside ? 0x5A : 0xEE) << "fill, byte " << i;
        }
        EXPECT_EQ(KernelCompare(source.data() + kGuard, copied.data() + kGuard, count), 0);
        for (uint64_t at = 0; at < count; ++at) {
            Bytes other(source);
            other[kGuard + at] ^= static_cast<uint8_t>(1u << (at % 8));
            EXPECT_EQ(KernelCompare(source.data() + kGuard, other.data() + kGuard, count), 1) << "differs at " << at;
            EXPECT_EQ(KernelCompare(other.data() + kGuard, source.data() + kGuard, count), 1) << "differs at " << at;
        }
        // Differences just outside the range are not looked at.
        Bytes outside(source);
        outside[kGuard - 1] ^= 1;
        outside[kGuard + count] ^= 1;
        EXPECT_EQ(KernelCompare(source.data() + kGuard, outside.data() + kGuard, count), 0);
    }
}

// Large blocks given back are kept for the next allocation they fit; the accounting still
// sees every allocation and release as it happens, faults still land, and the kept ones are
// bounded.
TEST(Kernel, ReusesLargeBlocksWithExactAccounting)
{
    kt::Reset();
    const uint64_t before = kt::LiveBytes();
    void* first = KernelAllocate(1, 256 * 1024, 10, L"reuse");
    ASSERT_NE(first, nullptr);
    static_cast<uint8_t*>(first)[256 * 1024 - 1] = 7;
    KernelRelease(first, 11, L"reuse");
    EXPECT_EQ(kt::LiveBytes(), before);
    EXPECT_EQ(kt::LiveBlockCount(), 0u);

    kt::ResetPeak();
    void* second = KernelAllocate(200 * 1024, 1, 12, L"again");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second, first) << "a kept block that holds the request is reused";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 4096, 0u);
    EXPECT_EQ(kt::LiveBytes() - before, 200u * 1024) << "counted as asked for, not as kept";
    EXPECT_EQ(kt::PeakLiveBytes() - before, 200u * 1024);
    const auto blocks = kt::LiveBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].bytes, 200u * 1024);
    EXPECT_EQ(blocks[0].line, 12);
    EXPECT_EQ(blocks[0].sourceFile, L"again");
    std::memset(second, 1, 200 * 1024); // the whole block is the caller's
    KernelRelease(second, 13, L"again");
    KernelRelease(second, 14, L"again");
    EXPECT_EQ(kt::ServiceCounts().badReleases, 1u) << "a second release is still refused";
    EXPECT_EQ(kt::LiveBytes(), before);

    // Kept blocks are not reused for much smaller requests, nor for larger ones.
    void* larger = KernelAllocate(1, 300 * 1024, 15, L"larger");
    void* smaller = KernelAllocate(1, 128 * 1024 - 1, 16, L"smaller");
    ASSERT_NE(larger, nullptr);
    ASSERT_NE(smaller, nullptr);
    EXPECT_NE(larger, first);
    EXPECT_NE(smaller, first);
    KernelRelease(larger, 17, L"larger");
    KernelRelease(smaller, 18, L"smaller");

    // An armed fault fails the allocation although a kept block would fit it.
    kt::FailAllocation(1);
    EXPECT_EQ(KernelAllocate(1, 256 * 1024, 19, L"fault"), nullptr);
    kt::FailAllocationsOfAtLeast(128 * 1024);
    EXPECT_EQ(KernelAllocate(1, 256 * 1024, 20, L"fault"), nullptr);
    kt::Reset();
    EXPECT_EQ(kt::LiveBytes(), before);

    // However many are given back, only a few are kept.
    std::vector<void*> many;
    for (int i = 0; i < 12; ++i) {
        many.push_back(KernelAllocate(1, (128 + 64 * static_cast<uint64_t>(i)) * 1024, 21, L"many"));
        ASSERT_NE(many.back(), nullptr);
    }
    EXPECT_EQ(std::set<void*>(many.begin(), many.end()).size(), many.size()) << "live blocks are distinct";
    for (void* block : many)
        KernelRelease(block, 22, L"many");
    EXPECT_EQ(kt::KeptBlockCount(), 4u);
    EXPECT_EQ(kt::LiveBytes(), before);
    EXPECT_TRUE(NothingLeaked());
}
