// Kernel.cpp - a stand-in for the host's imaging kernel: memory from the C allocator, files
// through POSIX calls, palettes copied into the Bitmap record. It keeps an account of every
// live block (with the source tag and line that took it) and every open handle, so tests can
// prove that nothing leaks, and it can inject faults on request.
#include "KernelTestControl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>
#include <unordered_map>

namespace {

struct BlockRecord {
    uint64_t bytes;
    int32_t line;
    std::wstring sourceFile;
};

struct State {
    std::mutex mutex;
    std::unordered_map<const void*, BlockRecord> blocks;
    std::set<int64_t> handles;
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;
    kernel_test::Counts counts;
    uint32_t recordMask = 0;
    std::vector<kernel_test::Call> log;
    uint64_t failAllocationAt = 0;      // absolute allocation number, 0 = none
    uint64_t failAllocationsFrom = 0;   // bytes, 0 = none
    uint64_t shortReadAt = 0;           // absolute read number
    int64_t shortReadBytes = 0;
    uint64_t shortWriteAt = 0;
    int64_t shortWriteBytes = 0;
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

void Record(kernel_test::Call call)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.recordMask & static_cast<uint32_t>(call.service))
        state.log.push_back(std::move(call));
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

// Counts one read or write and gives the bytes it may move: fewer when a short-transfer fault
// is armed for exactly this call. Counting and checking share one lock, so a fault lands on
// the call it was armed for even while other threads do I/O.
int64_t CountAndLimit(bool isRead, int64_t count)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const uint64_t number = isRead ? ++state.counts.reads : ++state.counts.writes;
    const uint64_t at = isRead ? state.shortReadAt : state.shortWriteAt;
    const int64_t deliver = isRead ? state.shortReadBytes : state.shortWriteBytes;
    if (at != 0 && number == at && deliver < count)
        return deliver < 0 ? 0 : deliver;
    return count;
}

// One read or write of up to `count` bytes, retried where the system call was interrupted or
// moved fewer bytes than asked; counted, limited by an armed fault and logged when asked.
template <typename Step>
int64_t Transfer(kernel_test::Service service, int64_t handle, int64_t count, Step step)
{
    const bool isRead = service == kernel_test::Service::Read;
    const int64_t wanted = std::max<int64_t>(CountAndLimit(isRead, count), 0);
    int64_t done = 0;
    while (done < wanted) {
        const ssize_t moved = step(done, wanted - done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            break;
        done += moved;
    }
    if (Recording(service)) {
        kernel_test::Call call;
        call.service = service;
        call.handle = handle;
        call.count = static_cast<uint64_t>(count);
        call.result = done;
        Record(std::move(call));
    }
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
        if (fits && !injected)
            block = RawAllocate(bytes);
        if (block != nullptr) {
            state.blocks[block] = BlockRecord{bytes, sourceLine, sourceFile ? sourceFile : L""};
            state.liveBytes += bytes;
            if (state.liveBytes > state.peakBytes)
                state.peakBytes = state.liveBytes;
        }
    }
    if (Recording(kernel_test::Service::Allocate)) {
        kernel_test::Call call;
        call.service = kernel_test::Service::Allocate;
        call.count = count;
        call.size = size;
        call.line = sourceLine;
        call.sourceFile = sourceFile ? sourceFile : L"";
        call.block = block;
        Record(std::move(call));
    }
    return block;
}

void KernelRelease(void* block, int32_t sourceLine, const wchar_t* sourceFile)
{
    State& state = TheState();
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto found = state.blocks.find(block);
        if (found != state.blocks.end()) {
            state.liveBytes -= found->second.bytes;
            state.blocks.erase(found);
            known = true;
        } else if (block != nullptr) {
            ++state.counts.badReleases;
        }
    }
    if (known)
        std::free(block);
    if (Recording(kernel_test::Service::Release)) {
        kernel_test::Call call;
        call.service = kernel_test::Service::Release;
        call.line = sourceLine;
        call.sourceFile = sourceFile ? sourceFile : L"";
        call.block = block;
        Record(std::move(call));
    }
}

int64_t KernelOpen(const char* fileName, int32_t flags, int32_t permission)
{
    int64_t handle = -1;
    if (fileName != nullptr) {
        int access = (flags & 3) == 2 ? O_RDWR : (flags & 3) == 1 ? O_WRONLY : O_RDONLY;
        int create = (flags & KERNEL_OPEN_CREATE) ? (O_CREAT | O_TRUNC) : 0;
        mode_t mode = (permission & KERNEL_PERMISSION_WRITE) ? 0666 : 0444;
        int fd;
        do {
            fd = ::open(fileName, access | create | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        handle = fd;
    }
    State& state = TheState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.counts.opens;
        if (handle >= 0)
            state.handles.insert(handle);
    }
    if (Recording(kernel_test::Service::Open)) {
        kernel_test::Call call;
        call.service = kernel_test::Service::Open;
        call.fileName = fileName ? fileName : "";
        call.flags = flags;
        call.permission = permission;
        call.result = handle;
        Record(std::move(call));
    }
    return handle;
}

void KernelClose(int64_t handle)
{
    State& state = TheState();
    bool known;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        known = state.handles.erase(handle) != 0;
        if (!known)
            ++state.counts.badCloses;
    }
    if (known)
        ::close(static_cast<int>(handle));
    if (Recording(kernel_test::Service::Close)) {
        kernel_test::Call call;
        call.service = kernel_test::Service::Close;
        call.handle = handle;
        Record(std::move(call));
    }
}

int64_t KernelRead(int64_t handle, void* buffer, int64_t count)
{
    return Transfer(kernel_test::Service::Read, handle, count, [&](int64_t done, int64_t left) {
        return ::read(static_cast<int>(handle), static_cast<uint8_t*>(buffer) + done, static_cast<size_t>(left));
    });
}

int64_t KernelWrite(int64_t handle, const void* buffer, int64_t count)
{
    return Transfer(kernel_test::Service::Write, handle, count, [&](int64_t done, int64_t left) {
        return ::write(static_cast<int>(handle), static_cast<const uint8_t*>(buffer) + done, static_cast<size_t>(left));
    });
}

int64_t KernelSeek(int64_t handle, int64_t offset, int32_t origin)
{
    int whence = origin == KERNEL_SEEK_START ? SEEK_SET : origin == KERNEL_SEEK_CURRENT ? SEEK_CUR : SEEK_END;
    int64_t position = ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence);
    if (Recording(kernel_test::Service::Seek)) {
        kernel_test::Call call;
        call.service = kernel_test::Service::Seek;
        call.handle = handle;
        call.offset = offset;
        call.origin = origin;
        call.result = position;
        Record(std::move(call));
    }
    return position;
}

// Fill, copy and compare sit on the filter's per-pixel paths: when nobody records, each is a
// flag test and a jump to the C library's call. The logging lives out of line.
[[gnu::cold, gnu::noinline]] void RecordBlockService(kernel_test::Service service, uint64_t count, uint8_t value,
                                                     int64_t result)
{
    kernel_test::Call call;
    call.service = service;
    call.count = count;
    call.value = value;
    call.result = result;
    Record(std::move(call));
}

void KernelFill(void* destination, uint8_t value, uint64_t count)
{
    if (Recording(kernel_test::Service::Fill)) [[unlikely]] {
        std::memset(destination, value, count);
        RecordBlockService(kernel_test::Service::Fill, count, value, 0);
        return;
    }
    std::memset(destination, value, count);
}

void KernelCopy(void* destination, const void* source, uint64_t count)
{
    if (Recording(kernel_test::Service::Copy)) [[unlikely]] {
        std::memcpy(destination, source, count);
        RecordBlockService(kernel_test::Service::Copy, count, 0, 0);
        return;
    }
    std::memcpy(destination, source, count);
}

int32_t KernelCompare(const void* a, const void* b, uint64_t count)
{
    const int32_t result = std::memcmp(a, b, count) != 0;
    if (Recording(kernel_test::Service::Compare)) [[unlikely]]
        RecordBlockService(kernel_test::Service::Compare, count, 0, result);
    return result;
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
    if (Recording(kernel_test::Service::SetPalette)) {
        kernel_test::Call call;
        call.service = kernel_test::Service::SetPalette;
        call.count = static_cast<uint64_t>(count < 0 ? 0 : count);
        call.bitmap = bitmap;
        Record(std::move(call));
    }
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

} // namespace kernel_test
