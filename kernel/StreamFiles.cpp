// StreamFiles.cpp - write-only files that gather what is written into large blocks and hand
// each on to a descriptor or a host's function (ImgKernelFiles.h), keeping the first failure.
#include "KernelInternal.h"
#include "KernelSystem.h"

#include "ImgKernelFiles.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace kernel_internal {

struct StreamFile {
    std::mutex mutex; // one write or hand-on at a time
    int descriptor = -1;                 // the target: a descriptor,
    KernelStreamTarget target = nullptr; // or a host's function with its context
    void* context = nullptr;
    uint64_t blockSize = uint64_t{KERNEL_STREAM_BLOCK_SIZE};
    std::unique_ptr<uint8_t[]> block; // taken by the first write that must wait in it
    uint64_t held = 0;
    int error = 0; // the first failure's errno, kept
    uint64_t delivered = 0;
    int handles = 0; // guarded by the state's lock
};

bool IsStreamName(const char* fileName)
{
    return std::strncmp(fileName, KERNEL_STREAM_PREFIX, sizeof KERNEL_STREAM_PREFIX - 1) == 0;
}

int64_t OpenStreamFile(State& state, const char* fileName, int32_t flags)
{
    auto found = state.files.streamFiles.find(fileName);
    if (found == state.files.streamFiles.end() || (flags & 3) == 0)
        return -1;
    const int64_t number = state.files.nextMemoryHandle++;
    ++found->second->handles;
    state.files.streamHandles.emplace(number, found->second);
    return number;
}

std::shared_ptr<StreamFile> FindStreamHandle(int64_t handle)
{
    if (handle < kFirstMemoryHandle)
        return nullptr;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.files.streamHandles.find(handle);
    return found == state.files.streamHandles.end() ? nullptr : found->second;
}

bool CloseStreamHandle(State& state, int64_t handle, std::shared_ptr<StreamFile>& last)
{
    auto found = state.files.streamHandles.find(handle);
    if (found == state.files.streamHandles.end())
        return false;
    std::shared_ptr<StreamFile> file = std::move(found->second);
    state.files.streamHandles.erase(found);
    if (--file->handles == 0)
        last = std::move(file);
    return true;
}

namespace {

int WriteToDescriptor(int descriptor, const uint8_t* bytes, uint64_t count)
{
    // write(2) moves at most about 2 GiB at once on Linux; blocks are far smaller.
    while (count > 0) {
        const int64_t wrote = kernel_system::Write(descriptor, bytes, std::min<uint64_t>(count, uint64_t{1} << 30));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        if (wrote == 0)
            return EIO;
        bytes += wrote;
        count -= static_cast<uint64_t>(wrote);
    }
    return 0;
}

// Hands `count` bytes on, unless the file has failed before; the file's lock is held.
void HandOn(StreamFile& file, const uint8_t* bytes, uint64_t count)
{
    if (file.error != 0 || count == 0)
        return;
    int error = CountStreamBlock();
    if (error == 0)
        error = file.target != nullptr ? file.target(file.context, bytes, count)
                                       : WriteToDescriptor(file.descriptor, bytes, count);
    if (error == 0)
        file.delivered += count;
    else
        file.error = error > 0 ? error : EIO;
}

} // namespace

int64_t StreamWrite(StreamFile& file, const void* buffer, int64_t count)
{
    const int injected = CountStreamWrite();
    std::lock_guard<std::mutex> lock(file.mutex);
    if (file.error == 0 && injected != 0)
        file.error = injected;
    if (file.error != 0 || count <= 0)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    auto left = static_cast<uint64_t>(count);
    while (left > 0 && file.error == 0) {
        if (file.held == 0 && left >= file.blockSize) {
            // A whole block goes on from the writer's own buffer, without a copy.
            HandOn(file, bytes, file.blockSize);
            bytes += file.blockSize;
            left -= file.blockSize;
            continue;
        }
        if (!file.block) {
            file.block.reset(new (std::nothrow) uint8_t[file.blockSize]);
            if (!file.block) {
                file.error = ENOMEM;
                break;
            }
        }
        const uint64_t piece = std::min(left, file.blockSize - file.held);
        std::memcpy(file.block.get() + file.held, bytes, piece);
        file.held += piece;
        bytes += piece;
        left -= piece;
        if (file.held == file.blockSize) {
            HandOn(file, file.block.get(), file.held);
            file.held = 0;
        }
    }
    return file.error != 0 ? 0 : count;
}

void FlushStreamFile(StreamFile& file)
{
    std::lock_guard<std::mutex> lock(file.mutex);
    HandOn(file, file.block.get(), file.held);
    file.held = 0;
    // A closed file holds no block: a host may keep many of them.
    file.block.reset();
}

} // namespace kernel_internal

using namespace kernel_internal;

namespace {

int32_t AddStreamFile(std::shared_ptr<StreamFile> file, uint64_t blockSize, char* name)
{
    // A block must fit in memory and in the count of one write.
    constexpr uint64_t kLargestBlock = uint64_t{1} << 30;
    if (name == nullptr || blockSize > kLargestBlock)
        return 0;
    file->blockSize = blockSize != 0 ? blockSize : uint64_t{KERNEL_STREAM_BLOCK_SIZE};
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::snprintf(name, KERNEL_STREAM_NAME_CAPACITY, KERNEL_STREAM_PREFIX "%" PRIu64, ++state.files.streamFilesMade);
    state.files.streamFiles.emplace(name, std::move(file));
    return 1;
}

} // namespace

extern "C" {

int32_t KernelCreateStreamFile(int descriptor, uint64_t blockSize, char* name)
{
    if (descriptor < 0)
        return 0;
    auto file = std::make_shared<StreamFile>();
    file->descriptor = descriptor;
    return AddStreamFile(std::move(file), blockSize, name);
}

int32_t KernelCreateTargetStreamFile(KernelStreamTarget target, void* context, uint64_t blockSize, char* name)
{
    if (target == nullptr)
        return 0;
    auto file = std::make_shared<StreamFile>();
    file->target = target;
    file->context = context;
    return AddStreamFile(std::move(file), blockSize, name);
}

int32_t KernelStreamFileResult(const char* name, int32_t* systemError, uint64_t* bytesDelivered)
{
    if (name == nullptr)
        return 0;
    std::shared_ptr<StreamFile> file;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto found = state.files.streamFiles.find(name);
        if (found == state.files.streamFiles.end())
            return 0;
        file = found->second;
    }
    std::lock_guard<std::mutex> lock(file->mutex);
    if (systemError != nullptr)
        *systemError = file->error;
    if (bytesDelivered != nullptr)
        *bytesDelivered = file->delivered;
    return 1;
}

void KernelRemoveStreamFile(const char* name)
{
    if (name == nullptr)
        return;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.files.streamFiles.erase(name);
}

} // extern "C"
