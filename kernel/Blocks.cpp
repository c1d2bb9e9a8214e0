// Blocks.cpp - the kernel's allocate and release: memory from the C allocator, with an account of
// every live block (the source tag and line that took it) and a few large blocks kept for reuse.
#include "KernelInternal.h"
#include "KernelSystem.h"

#if defined(__SANITIZE_ADDRESS__)
#define TGA_KERNEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TGA_KERNEL_ASAN 1
#endif
#endif
#ifdef TGA_KERNEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace kernel_internal;

namespace {

// Large blocks given back, kept for the next allocation that fits one. The C allocator hands
// out blocks of this size fresh from mmap, and every page of a fresh block faults on first
// touch: a load that takes its read buffer again on every call would pay that every time.
// Bounded in count (kReusableBlocks) and in the size of each; a kept block is not live and is
// not counted.
constexpr uint64_t kReuseFrom = 128 * 1024;
constexpr uint64_t kReuseUpTo = 16 * 1024 * 1024;

// Large blocks start on a page boundary: reads into them run markedly faster.
constexpr uint64_t kPageAlignFrom = 4096;

void* RawAllocate(uint64_t bytes)
{
    return kernel_system::AllocateAligned(bytes, bytes >= kPageAlignFrom ? 4096 : alignof(std::max_align_t));
}

bool Reusable(uint64_t bytes)
{
    return bytes >= kReuseFrom && bytes <= kReuseUpTo;
}

// While kept, a block is poisoned for the address sanitizer, so a use after release is still
// reported.
void Poison([[maybe_unused]] void* block, [[maybe_unused]] uint64_t bytes)
{
#ifdef TGA_KERNEL_ASAN
    ASAN_POISON_MEMORY_REGION(block, bytes);
#endif
}

void Unpoison([[maybe_unused]] void* block, [[maybe_unused]] uint64_t bytes)
{
#ifdef TGA_KERNEL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
}

// The smallest kept block that holds `bytes` without wasting more than as much again; the
// caller holds the lock.
void* TakeKeptBlock(BlockTable& blocks, uint64_t bytes, uint64_t& capacity)
{
    size_t best = blocks.keptCount;
    for (size_t i = 0; i < blocks.keptCount; ++i) {
        const uint64_t c = blocks.kept[i].capacity;
        if (c >= bytes && c / 2 <= bytes && (best == blocks.keptCount || c < blocks.kept[best].capacity))
            best = i;
    }
    if (best == blocks.keptCount)
        return nullptr;
    void* block = blocks.kept[best].block;
    capacity = blocks.kept[best].capacity;
    for (size_t i = best + 1; i < blocks.keptCount; ++i)
        blocks.kept[i - 1] = blocks.kept[i];
    --blocks.keptCount;
    Unpoison(block, capacity);
    return block;
}

// Keeps a released block; gives back the block to free (the oldest kept one when all places
// are taken, or this one when it is not worth keeping). The caller holds the lock.
void* KeepBlock(BlockTable& blocks, void* block, uint64_t capacity)
{
    if (!Reusable(capacity))
        return block;
    void* evicted = nullptr;
    if (blocks.keptCount == kReusableBlocks) {
        evicted = blocks.kept[0].block;
        Unpoison(evicted, blocks.kept[0].capacity);
        for (size_t i = 1; i < blocks.keptCount; ++i)
            blocks.kept[i - 1] = blocks.kept[i];
        --blocks.keptCount;
    }
    Poison(block, capacity);
    blocks.kept[blocks.keptCount++] = KeptBlock{block, capacity};
    return evicted;
}

// Enters a block just given out in the account; the caller holds the lock.
void AddLiveBlock(BlockTable& blocks, void* block, BlockRecord record)
{
    const uint64_t bytes = record.bytes;
    blocks.live[block] = std::move(record);
    blocks.liveBytes += bytes;
    if (blocks.liveBytes > blocks.peakBytes)
        blocks.peakBytes = blocks.liveBytes;
}

} // namespace

extern "C" {

void* KernelAllocate(uint64_t count, uint64_t size, int32_t sourceLine, const wchar_t* sourceFile)
{
    State& state = TheState();
    void* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        uint64_t bytes = 0;
        const bool fits = !__builtin_mul_overflow(count, size, &bytes);
        const bool injected = CountAllocation(state, bytes);
        uint64_t capacity = bytes;
        if (fits && !injected) {
            if (Reusable(bytes))
                block = TakeKeptBlock(state.blocks, bytes, capacity);
            if (block == nullptr)
                block = RawAllocate(bytes);
        }
        if (block != nullptr)
            AddLiveBlock(state.blocks, block, BlockRecord{bytes, capacity, sourceLine, sourceFile ? sourceFile : L""});
    }
    Record(kernel_test::Service::Allocate, [&](kernel_test::Call& call) {
        call.count = count;
        call.size = size;
        call.line = sourceLine;
        call.sourceFile = sourceFile ? sourceFile : L"";
        call.block = block;
    });
    return block;
}

void KernelRelease(void* block, int32_t sourceLine, const wchar_t* sourceFile)
{
    State& state = TheState();
    void* toFree = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto found = state.blocks.live.find(block);
        if (found != state.blocks.live.end()) {
            state.blocks.liveBytes -= found->second.bytes;
            const uint64_t capacity = found->second.capacity;
            state.blocks.live.erase(found);
            toFree = KeepBlock(state.blocks, block, capacity);
        } else if (block != nullptr) {
            ++state.counts.badReleases;
        }
    }
    kernel_system::FreeAligned(toFree);
    Record(kernel_test::Service::Release, [&](kernel_test::Call& call) {
        call.line = sourceLine;
        call.sourceFile = sourceFile ? sourceFile : L"";
        call.block = block;
    });
}

} // extern "C"
