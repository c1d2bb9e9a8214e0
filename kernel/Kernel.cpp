// Kernel.cpp - a stand-in for the host's imaging kernel: memory from the C allocator, files
// through POSIX calls or held in memory for a host, palettes copied into the Bitmap record. It
// keeps an account of every live block (with the source tag and line that took it) and every
// open handle, so tests can prove that nothing leaks, and it can inject faults on request.
#include "KernelTestControl.h"

#include "ImgKernelFiles.h"
#include "TgaFilter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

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

namespace {

struct BlockRecord {
    uint64_t bytes;    // as asked for: what the accounting counts
    uint64_t capacity; // as allocated: a reused block may be larger than asked for
    int32_t line;
    std::wstring sourceFile;
};

// Large blocks given back, kept for the next allocation that fits one. The C allocator hands
// out blocks of this size fresh from mmap, and every page of a fresh block faults on first
// touch: a load that takes its read buffer again on every call would pay that every time.
// Bounded in count and in the size of each; a kept block is not live and is not counted.
constexpr uint64_t kReuseFrom = 128 * 1024;
constexpr uint64_t kReuseUpTo = 16 * 1024 * 1024;
constexpr size_t kReusableBlocks = 4;

struct KeptBlock {
    void* block = nullptr;
    uint64_t capacity = 0;
};

// A memory file's bytes: borrowed from the host (read only) or owned and growing (a sink).
struct MemoryFile {
    std::mutex mutex;
    const uint8_t* borrowed = nullptr;
    uint64_t borrowedSize = 0;
    bool sink = false;
    uint64_t limit = 0; // sinks: 0 means none
    std::vector<uint8_t> bytes;

    uint64_t Size() const { return sink ? bytes.size() : borrowedSize; }
    const uint8_t* Data() const { return sink ? bytes.data() : borrowed; }
};

struct MemoryHandle {
    std::shared_ptr<MemoryFile> file;
    bool writable = false;
    uint64_t position = 0;
};

// Memory handles sit far above any file descriptor, so the two kinds never meet.
constexpr int64_t kFirstMemoryHandle = int64_t{1} << 40;

struct State {
    std::mutex mutex;
    std::unordered_map<const void*, BlockRecord> blocks;
    std::set<int64_t> handles;
    std::unordered_map<std::string, std::shared_ptr<MemoryFile>> memoryFiles;
    std::unordered_map<int64_t, std::shared_ptr<MemoryHandle>> memoryHandles;
    uint64_t memoryFilesMade = 0;
    int64_t nextMemoryHandle = kFirstMemoryHandle;
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;
    KeptBlock kept[kReusableBlocks];
    size_t keptCount = 0; // kept[0] is the oldest
    kernel_test::Counts counts;
    uint32_t recordMask = 0;
    std::vector<kernel_test::Call> log;
    uint64_t failAllocationAt = 0;      // absolute allocation number, 0 = none
    uint64_t failAllocationsFrom = 0;   // bytes, 0 = none
    uint64_t shortReadAt = 0;           // absolute read number
    int64_t shortReadBytes = 0;
    uint64_t shortWriteAt = 0;
    int64_t shortWriteBytes = 0;
    uint64_t afterReadAt = 0;
    std::function<void()> afterRead;
};

State& TheState()
{
    static State state;
    return state;
}

// Checked without the lock so that copy and compare cost nothing extra when nobody records.
std::atomic<uint32_t> g_recordMask{0};

bool Recording(kernel_test::Service service)
{
    return (g_recordMask.load(std::memory_order_relaxed) & static_cast<uint32_t>(service)) != 0;
}

// Logs one call of `service` when it is being recorded; `describe` fills in its arguments.
template <typename Describe>
void Record(kernel_test::Service service, Describe describe)
{
    if (!Recording(service))
        return;
    kernel_test::Call call;
    call.service = service;
    describe(call);
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.recordMask & static_cast<uint32_t>(service))
        state.log.push_back(std::move(call));
}

std::shared_ptr<MemoryHandle> FindMemoryHandle(int64_t handle)
{
    if (handle < kFirstMemoryHandle)
        return nullptr;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.memoryHandles.find(handle);
    return found == state.memoryHandles.end() ? nullptr : found->second;
}

bool IsMemoryName(const char* fileName)
{
    return std::strncmp(fileName, KERNEL_MEMORY_PREFIX, sizeof KERNEL_MEMORY_PREFIX - 1) == 0;
}

// A handle on a memory file, or -1. A borrowed file cannot be written; opening a sink to
// create it empties it, as O_TRUNC does on disk.
int64_t OpenMemoryFile(State& state, const char* fileName, int32_t flags)
{
    auto found = state.memoryFiles.find(fileName);
    if (found == state.memoryFiles.end())
        return -1;
    const bool writable = (flags & 3) != 0;
    MemoryFile& file = *found->second;
    if (writable && !file.sink)
        return -1;
    if (flags & KERNEL_OPEN_CREATE) {
        std::lock_guard<std::mutex> lock(file.mutex);
        file.bytes.clear();
    }
    auto handle = std::make_shared<MemoryHandle>();
    handle->file = found->second;
    handle->writable = writable;
    const int64_t number = state.nextMemoryHandle++;
    state.memoryHandles.emplace(number, std::move(handle));
    return number;
}

// Moves up to `count` bytes at the handle's position, as read(2) and write(2) do on a file:
// reads stop at the end, writes past the end grow a sink (filling any gap with zeros) up to
// its limit. Returns the bytes moved, or -1 for a handle that may not write.
int64_t MemoryTransfer(MemoryHandle& handle, bool isRead, void* buffer, int64_t count)
{
    MemoryFile& file = *handle.file;
    std::lock_guard<std::mutex> lock(file.mutex);
    const auto wanted = static_cast<uint64_t>(count);
    if (isRead) {
        const uint64_t size = file.Size();
        const uint64_t moved = handle.position >= size ? 0 : std::min(wanted, size - handle.position);
        if (moved != 0)
            std::memcpy(buffer, file.Data() + handle.position, moved);
        handle.position += moved;
        return static_cast<int64_t>(moved);
    }
    if (!handle.writable)
        return -1;
    uint64_t moved = wanted;
    if (file.limit != 0)
        moved = handle.position >= file.limit ? 0 : std::min(wanted, file.limit - handle.position);
    if (moved == 0)
        return 0;
    try {
        if (file.bytes.size() < handle.position + moved)
            file.bytes.resize(handle.position + moved);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::memcpy(file.bytes.data() + handle.position, buffer, moved);
    handle.position += moved;
    return static_cast<int64_t>(moved);
}

int32_t MakeMemoryFile(std::shared_ptr<MemoryFile> file, char* name)
{
    if (name == nullptr)
        return 0;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::snprintf(name, KERNEL_MEMORY_NAME_CAPACITY, KERNEL_MEMORY_PREFIX "%" PRIu64, ++state.memoryFilesMade);
    state.memoryFiles.emplace(name, std::move(file));
    return 1;
}

// Large blocks start on a page boundary: reads into them run markedly faster.
constexpr uint64_t kPageAlignFrom = 4096;

void* RawAllocate(uint64_t bytes)
{
    if (bytes >= kPageAlignFrom) {
        void* block = nullptr;
        return posix_memalign(&block, 4096, bytes) == 0 ? block : nullptr;
    }
    return std::malloc(bytes == 0 ? 1 : bytes);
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
void* TakeKeptBlock(State& state, uint64_t bytes, uint64_t& capacity)
{
    size_t best = state.keptCount;
    for (size_t i = 0; i < state.keptCount; ++i) {
        const uint64_t c = state.kept[i].capacity;
        if (c >= bytes && c / 2 <= bytes && (best == state.keptCount || c < state.kept[best].capacity))
            best = i;
    }
    if (best == state.keptCount)
        return nullptr;
    void* block = state.kept[best].block;
    capacity = state.kept[best].capacity;
    for (size_t i = best + 1; i < state.keptCount; ++i)
        state.kept[i - 1] = state.kept[i];
    --state.keptCount;
    Unpoison(block, capacity);
    return block;
}

// Keeps a released block; gives back the block to free (the oldest kept one when all places
// are taken, or this one when it is not worth keeping). The caller holds the lock.
void* KeepBlock(State& state, void* block, uint64_t capacity)
{
    if (!Reusable(capacity))
        return block;
    void* evicted = nullptr;
    if (state.keptCount == kReusableBlocks) {
        evicted = state.kept[0].block;
        Unpoison(evicted, state.kept[0].capacity);
        for (size_t i = 1; i < state.keptCount; ++i)
            state.kept[i - 1] = state.kept[i];
        --state.keptCount;
    }
    Poison(block, capacity);
    state.kept[state.keptCount++] = KeptBlock{block, capacity};
    return evicted;
}

// Counts one read or write and gives the bytes it may move: fewer when a short-transfer fault
// is armed for exactly this call; hands over the action armed to follow it. Counting and
// checking share one lock, so a fault lands on the call it was armed for even while other
// threads do I/O.
int64_t CountAndLimit(bool isRead, int64_t count, std::function<void()>& after)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const uint64_t number = isRead ? ++state.counts.reads : ++state.counts.writes;
    if (isRead && state.afterReadAt != 0 && number == state.afterReadAt) {
        after = std::move(state.afterRead);
        state.afterReadAt = 0;
    }
    const uint64_t at = isRead ? state.shortReadAt : state.shortWriteAt;
    const int64_t deliver = isRead ? state.shortReadBytes : state.shortWriteBytes;
    if (at != 0 && number == at && deliver < count)
        return deliver < 0 ? 0 : deliver;
    return count;
}

// One read or write of up to `count` bytes, retried where the system call was interrupted or
// moved fewer bytes than asked; counted, limited by an armed fault and logged when asked.
// Memory files go through the same steps, so faults and the log reach them too.
int64_t Transfer(kernel_test::Service service, int64_t handle, void* buffer, int64_t count)
{
    const bool isRead = service == kernel_test::Service::Read;
    std::function<void()> after;
    const int64_t wanted = std::max<int64_t>(CountAndLimit(isRead, count, after), 0);
    const std::shared_ptr<MemoryHandle> memory = FindMemoryHandle(handle);
    int64_t done = 0;
    while (done < wanted) {
        uint8_t* at = static_cast<uint8_t*>(buffer) + done;
        const auto left = static_cast<size_t>(wanted - done);
        const int64_t moved = memory != nullptr ? MemoryTransfer(*memory, isRead, at, wanted - done)
                              : isRead          ? ::read(static_cast<int>(handle), at, left)
                                                : ::write(static_cast<int>(handle), at, left);
        if (moved < 0 && errno == EINTR && memory == nullptr)
            continue;
        if (moved <= 0)
            break;
        done += moved;
    }
    Record(service, [&](kernel_test::Call& call) {
        call.handle = handle;
        call.count = static_cast<uint64_t>(count);
        call.result = done;
    });
    if (after)
        after();
    return done;
}

} // namespace

extern "C" {

void* KernelAllocate(uint64_t count, uint64_t size, int32_t sourceLine, const wchar_t* sourceFile)
{
    State& state = TheState();
    void* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        uint64_t number = ++state.counts.allocations;
        uint64_t bytes = 0;
        bool fits = !__builtin_mul_overflow(count, size, &bytes);
        bool injected = number == state.failAllocationAt ||
                        (state.failAllocationsFrom != 0 && bytes >= state.failAllocationsFrom);
        uint64_t capacity = bytes;
        if (fits && !injected) {
            if (Reusable(bytes))
                block = TakeKeptBlock(state, bytes, capacity);
            if (block == nullptr)
                block = RawAllocate(bytes);
        }
        if (block != nullptr) {
            state.blocks[block] = BlockRecord{bytes, capacity, sourceLine, sourceFile ? sourceFile : L""};
            state.liveBytes += bytes;
            if (state.liveBytes > state.peakBytes)
                state.peakBytes = state.liveBytes;
        }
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
        auto found = state.blocks.find(block);
        if (found != state.blocks.end()) {
            state.liveBytes -= found->second.bytes;
            const uint64_t capacity = found->second.capacity;
            state.blocks.erase(found);
            toFree = KeepBlock(state, block, capacity);
        } else if (block != nullptr) {
            ++state.counts.badReleases;
        }
    }
    std::free(toFree);
    Record(kernel_test::Service::Release, [&](kernel_test::Call& call) {
        call.line = sourceLine;
        call.sourceFile = sourceFile ? sourceFile : L"";
        call.block = block;
    });
}

int64_t KernelOpen(const char* fileName, int32_t flags, int32_t permission)
{
    State& state = TheState();
    int64_t handle = -1;
    if (fileName != nullptr && IsMemoryName(fileName)) {
        std::lock_guard<std::mutex> lock(state.mutex);
        handle = OpenMemoryFile(state, fileName, flags);
    } else if (fileName != nullptr) {
        int access = (flags & 3) == 2 ? O_RDWR : (flags & 3) == 1 ? O_WRONLY : O_RDONLY;
        int create = (flags & KERNEL_OPEN_CREATE) ? (O_CREAT | O_TRUNC) : 0;
        mode_t mode = (permission & KERNEL_PERMISSION_WRITE) ? 0666 : 0444;
        int fd;
        do {
            fd = ::open(fileName, access | create | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        handle = fd;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.counts.opens;
        if (handle >= 0)
            state.handles.insert(handle);
    }
    Record(kernel_test::Service::Open, [&](kernel_test::Call& call) {
        call.fileName = fileName ? fileName : "";
        call.flags = flags;
        call.permission = permission;
        call.result = handle;
    });
    return handle;
}

void KernelClose(int64_t handle)
{
    State& state = TheState();
    bool closeDescriptor = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const bool known = state.handles.erase(handle) != 0;
        if (!known)
            ++state.counts.badCloses;
        const bool memory = state.memoryHandles.erase(handle) != 0;
        closeDescriptor = known && !memory;
    }
    if (closeDescriptor)
        ::close(static_cast<int>(handle));
    Record(kernel_test::Service::Close, [&](kernel_test::Call& call) { call.handle = handle; });
}

int64_t KernelRead(int64_t handle, void* buffer, int64_t count)
{
    return Transfer(kernel_test::Service::Read, handle, buffer, count);
}

int64_t KernelWrite(int64_t handle, const void* buffer, int64_t count)
{
    // The transfer only reads from the buffer when it writes.
    return Transfer(kernel_test::Service::Write, handle, const_cast<void*>(buffer), count);
}

// As lseek(2): a position before the start is refused and leaves the position alone; one
// past the end is allowed.
int64_t SeekMemory(MemoryHandle& handle, int64_t offset, int32_t origin)
{
    MemoryFile& file = *handle.file;
    std::lock_guard<std::mutex> lock(file.mutex);
    const int64_t base = origin == KERNEL_SEEK_START     ? 0
                         : origin == KERNEL_SEEK_CURRENT ? static_cast<int64_t>(handle.position)
                                                         : static_cast<int64_t>(file.Size());
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        return -1;
    handle.position = static_cast<uint64_t>(target);
    return target;
}

int64_t KernelSeek(int64_t handle, int64_t offset, int32_t origin)
{
    int64_t position = -1;
    if (const std::shared_ptr<MemoryHandle> memory = FindMemoryHandle(handle)) {
        position = SeekMemory(*memory, offset, origin);
    } else {
        int whence = origin == KERNEL_SEEK_START ? SEEK_SET : origin == KERNEL_SEEK_CURRENT ? SEEK_CUR : SEEK_END;
        position = ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence);
    }
    Record(kernel_test::Service::Seek, [&](kernel_test::Call& call) {
        call.handle = handle;
        call.offset = offset;
        call.origin = origin;
        call.result = position;
    });
    return position;
}

// Fill, copy and compare sit on the filter's per-pixel paths: when nobody records, each is a
// flag test and, for up to 16 bytes (a pixel, a short packet), two loads and two stores of a
// fixed width that overlap in the middle; longer counts jump to the C library's call. The
// logging lives out of line.
[[gnu::cold, gnu::noinline]] void RecordBlockService(kernel_test::Service service, uint64_t count, uint8_t value,
                                                     int64_t result)
{
    Record(service, [&](kernel_test::Call& call) {
        call.count = count;
        call.value = value;
        call.result = result;
    });
}

} // extern "C"

namespace {

template <typename Word>
Word Load(const uint8_t* at)
{
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

template <typename Word>
void Store(uint8_t* at, Word word)
{
    std::memcpy(at, &word, sizeof word);
}

// Both ends of 2 to 16 bytes as two words of the widest size that fits; the caller handles 0
// and 1. Loads come before stores, so even overlapping ranges would be moved whole.
template <typename Word>
void CopyEnds(uint8_t* d, const uint8_t* s, uint64_t count)
{
    const Word head = Load<Word>(s);
    const Word tail = Load<Word>(s + count - sizeof(Word));
    Store(d, head);
    Store(d + count - sizeof(Word), tail);
}

inline void CopySmall(uint8_t* d, const uint8_t* s, uint64_t count)
{
    if (count >= 8)
        CopyEnds<uint64_t>(d, s, count);
    else if (count >= 4)
        CopyEnds<uint32_t>(d, s, count);
    else if (count >= 2)
        CopyEnds<uint16_t>(d, s, count);
    else if (count == 1)
        d[0] = s[0];
}

inline void FillSmall(uint8_t* d, uint8_t value, uint64_t count)
{
    const uint64_t word = value * 0x0101010101010101ull;
    if (count >= 8) {
        Store(d, word);
        Store(d + count - 8, word);
    } else if (count >= 4) {
        Store(d, static_cast<uint32_t>(word));
        Store(d + count - 4, static_cast<uint32_t>(word));
    } else if (count >= 2) {
        Store(d, static_cast<uint16_t>(word));
        Store(d + count - 2, static_cast<uint16_t>(word));
    } else if (count == 1) {
        d[0] = value;
    }
}

template <typename Word>
bool EndsDiffer(const uint8_t* a, const uint8_t* b, uint64_t count)
{
    const Word head = Load<Word>(a) ^ Load<Word>(b);
    const Word tail = Load<Word>(a + count - sizeof(Word)) ^ Load<Word>(b + count - sizeof(Word));
    return (head | tail) != 0;
}

inline bool DiffersSmall(const uint8_t* a, const uint8_t* b, uint64_t count)
{
    if (count >= 8)
        return EndsDiffer<uint64_t>(a, b, count);
    if (count >= 4)
        return EndsDiffer<uint32_t>(a, b, count);
    if (count >= 2)
        return EndsDiffer<uint16_t>(a, b, count);
    return count == 1 && a[0] != b[0];
}

constexpr uint64_t kSmallFrom = 17; // counts below this never reach the C library

void MoveBytes(void* destination, const void* source, uint64_t count)
{
    if (count < kSmallFrom)
        CopySmall(static_cast<uint8_t*>(destination), static_cast<const uint8_t*>(source), count);
    else
        std::memcpy(destination, source, count);
}

void SetBytes(void* destination, uint8_t value, uint64_t count)
{
    if (count < kSmallFrom)
        FillSmall(static_cast<uint8_t*>(destination), value, count);
    else
        std::memset(destination, value, count);
}

int32_t CompareBytes(const void* a, const void* b, uint64_t count)
{
    if (count < kSmallFrom)
        return DiffersSmall(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), count) ? 1 : 0;
    return std::memcmp(a, b, count) != 0;
}

// The recorded forms, out of line, so that the unrecorded path keeps no register for them.
[[gnu::cold, gnu::noinline]] void FillRecorded(void* destination, uint8_t value, uint64_t count)
{
    SetBytes(destination, value, count);
    RecordBlockService(kernel_test::Service::Fill, count, value, 0);
}

[[gnu::cold, gnu::noinline]] void CopyRecorded(void* destination, const void* source, uint64_t count)
{
    MoveBytes(destination, source, count);
    RecordBlockService(kernel_test::Service::Copy, count, 0, 0);
}

[[gnu::cold, gnu::noinline]] int32_t CompareRecorded(const void* a, const void* b, uint64_t count)
{
    const int32_t result = CompareBytes(a, b, count);
    RecordBlockService(kernel_test::Service::Compare, count, 0, result);
    return result;
}

} // namespace

extern "C" {

void KernelFill(void* destination, uint8_t value, uint64_t count)
{
    if (Recording(kernel_test::Service::Fill)) [[unlikely]]
        return FillRecorded(destination, value, count);
    SetBytes(destination, value, count);
}

void KernelCopy(void* destination, const void* source, uint64_t count)
{
    if (Recording(kernel_test::Service::Copy)) [[unlikely]]
        return CopyRecorded(destination, source, count);
    MoveBytes(destination, source, count);
}

int32_t KernelCompare(const void* a, const void* b, uint64_t count)
{
    if (Recording(kernel_test::Service::Compare)) [[unlikely]]
        return CompareRecorded(a, b, count);
    return CompareBytes(a, b, count);
}

void KernelSetPalette(Bitmap* bitmap, const PaletteEntry* palette, int32_t count)
{
    if (count > 256)
        count = 256;
    if (bitmap != nullptr && palette != nullptr && count > 0)
        std::memcpy(bitmap->palette, palette, static_cast<size_t>(count) * sizeof(PaletteEntry));
    {
        State& state = TheState();
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.counts.setPalettes;
    }
    Record(kernel_test::Service::SetPalette, [&](kernel_test::Call& call) {
        call.count = static_cast<uint64_t>(count < 0 ? 0 : count);
        call.bitmap = bitmap;
    });
}

int32_t KernelCreateMemoryFile(const void* bytes, uint64_t size, char* name)
{
    if (bytes == nullptr && size != 0)
        return 0;
    auto file = std::make_shared<MemoryFile>();
    file->borrowed = static_cast<const uint8_t*>(bytes);
    file->borrowedSize = size;
    return MakeMemoryFile(std::move(file), name);
}

int32_t KernelCreateMemorySink(uint64_t limit, char* name)
{
    auto file = std::make_shared<MemoryFile>();
    file->sink = true;
    file->limit = limit;
    return MakeMemoryFile(std::move(file), name);
}

int32_t KernelMemoryFileBytes(const char* name, const uint8_t** bytes, uint64_t* size)
{
    if (name == nullptr)
        return 0;
    std::shared_ptr<MemoryFile> file;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto found = state.memoryFiles.find(name);
        if (found == state.memoryFiles.end())
            return 0;
        file = found->second;
    }
    std::lock_guard<std::mutex> lock(file->mutex);
    if (bytes != nullptr)
        *bytes = file->Data();
    if (size != nullptr)
        *size = file->Size();
    return 1;
}

void KernelRemoveMemoryFile(const char* name)
{
    if (name == nullptr)
        return;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.memoryFiles.erase(name);
}

} // extern "C"

namespace kernel_test {

void Reset()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.counts = Counts{};
    state.recordMask = 0;
    g_recordMask.store(0);
    state.log.clear();
    state.peakBytes = state.liveBytes;
    state.failAllocationAt = 0;
    state.failAllocationsFrom = 0;
    state.shortReadAt = state.shortWriteAt = 0;
    state.afterReadAt = 0;
    state.afterRead = nullptr;
}

size_t LiveBlockCount()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.blocks.size();
}

std::vector<LiveBlock> LiveBlocks()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::vector<LiveBlock> blocks;
    for (const auto& [block, record] : state.blocks)
        blocks.push_back(LiveBlock{block, record.bytes, record.line, record.sourceFile});
    return blocks;
}

size_t LiveHandleCount()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.handles.size();
}

uint64_t LiveBytes()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.liveBytes;
}

uint64_t PeakLiveBytes()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.peakBytes;
}

void ResetPeak()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.peakBytes = state.liveBytes;
}

size_t KeptBlockCount()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.keptCount;
}

Counts ServiceCounts()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.counts;
}

void StartRecording(uint32_t serviceMask)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.log.clear();
    state.recordMask = serviceMask;
    g_recordMask.store(serviceMask);
}

std::vector<Call> StopRecording()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.recordMask = 0;
    g_recordMask.store(0);
    std::vector<Call> log;
    log.swap(state.log);
    return log;
}

void FailAllocation(uint64_t nth)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failAllocationAt = nth == 0 ? 0 : state.counts.allocations + nth;
}

void FailAllocationsOfAtLeast(uint64_t bytes)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failAllocationsFrom = bytes;
}

void ShortRead(uint64_t nth, int64_t deliver)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.shortReadAt = nth == 0 ? 0 : state.counts.reads + nth;
    state.shortReadBytes = deliver;
}

void ShortWrite(uint64_t nth, int64_t deliver)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.shortWriteAt = nth == 0 ? 0 : state.counts.writes + nth;
    state.shortWriteBytes = deliver;
}

void AfterRead(uint64_t nth, std::function<void()> action)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.afterReadAt = nth == 0 ? 0 : state.counts.reads + nth;
    state.afterRead = std::move(action);
}

} // namespace kernel_test
