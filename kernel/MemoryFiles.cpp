// MemoryFiles.cpp - files a host holds in memory for the kernel to open by name (ImgKernelFiles.h):
// their bytes, how read, write and seek move over them, and the table of open handles they share
// with disk files.
#include "KernelInternal.h"

#include "ImgKernelFiles.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace kernel_internal {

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

bool IsMemoryName(const char* fileName)
{
    return std::strncmp(fileName, KERNEL_MEMORY_PREFIX, sizeof KERNEL_MEMORY_PREFIX - 1) == 0;
}

// A borrowed file cannot be written; opening a sink to create it empties it, as O_TRUNC does
// on disk.
int64_t OpenMemoryFile(State& state, const char* fileName, int32_t flags)
{
    auto found = state.files.memoryFiles.find(fileName);
    if (found == state.files.memoryFiles.end())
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
    const int64_t number = state.files.nextMemoryHandle++;
    state.files.memoryHandles.emplace(number, std::move(handle));
    return number;
}

void EnterOpenHandle(State& state, int64_t handle)
{
    state.files.open.insert(handle);
}

ClosedHandle RemoveOpenHandle(State& state, int64_t handle)
{
    const bool wasOpen = state.files.open.erase(handle) != 0;
    const bool memory = state.files.memoryHandles.erase(handle) != 0;
    std::shared_ptr<StreamFile> last;
    const bool stream = !memory && CloseStreamHandle(state, handle, last);
    return ClosedHandle{.wasOpen = wasOpen, .descriptor = wasOpen && !memory && !stream, .lastOfStream = std::move(last)};
}

std::shared_ptr<MemoryHandle> FindMemoryHandle(int64_t handle)
{
    if (handle < kFirstMemoryHandle)
        return nullptr;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.files.memoryHandles.find(handle);
    return found == state.files.memoryHandles.end() ? nullptr : found->second;
}

// As read(2) and write(2) do on a file: reads stop at the end, writes past the end grow a sink
// (filling any gap with zeros) up to its limit.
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

} // namespace kernel_internal

using namespace kernel_internal;

namespace {

// Enters a new file under a fresh name, which it writes to `name`.
int32_t AddMemoryFile(std::shared_ptr<MemoryFile> file, char* name)
{
    if (name == nullptr)
        return 0;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::snprintf(name, KERNEL_MEMORY_NAME_CAPACITY, KERNEL_MEMORY_PREFIX "%" PRIu64, ++state.files.memoryFilesMade);
    state.files.memoryFiles.emplace(name, std::move(file));
    return 1;
}

std::shared_ptr<MemoryFile> FindMemoryFile(const char* name)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.files.memoryFiles.find(name);
    return found == state.files.memoryFiles.end() ? nullptr : found->second;
}

} // namespace

extern "C" {

int32_t KernelCreateMemoryFile(const void* bytes, uint64_t size, char* name)
{
    if (bytes == nullptr && size != 0)
        return 0;
    auto file = std::make_shared<MemoryFile>();
    file->borrowed = static_cast<const uint8_t*>(bytes);
    file->borrowedSize = size;
    return AddMemoryFile(std::move(file), name);
}

int32_t KernelCreateMemorySink(uint64_t limit, char* name)
{
    auto file = std::make_shared<MemoryFile>();
    file->sink = true;
    file->limit = limit;
    return AddMemoryFile(std::move(file), name);
}

int32_t KernelMemoryFileBytes(const char* name, const uint8_t** bytes, uint64_t* size)
{
    if (name == nullptr)
        return 0;
    const std::shared_ptr<MemoryFile> file = FindMemoryFile(name);
    if (file == nullptr)
        return 0;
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
    state.files.memoryFiles.erase(name);
}

} // extern "C"
