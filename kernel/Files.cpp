// Files.cpp - the kernel's open, close, read, write and seek: disk files through POSIX calls,
// memory files through MemoryFiles.cpp, stream files through StreamFiles.cpp, all counted,
// logged and open to injected faults alike.
#include "KernelInternal.h"
#include "KernelSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

using namespace kernel_internal;

namespace {

int OpenDiskFile(const char* fileName, int32_t flags, int32_t permission)
{
    const int32_t access = flags & 3;
    return kernel_system::OpenFile(fileName, access != 1, access != 0, (flags & KERNEL_OPEN_CREATE) != 0,
                                   (permission & KERNEL_PERMISSION_WRITE) != 0);
}

int64_t SeekDiskFile(int64_t handle, int64_t offset, int32_t origin)
{
    int whence = origin == KERNEL_SEEK_START ? SEEK_SET : origin == KERNEL_SEEK_CURRENT ? SEEK_CUR : SEEK_END;
    return kernel_system::Seek(static_cast<int>(handle), offset, whence);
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
    const std::shared_ptr<StreamFile> stream = memory == nullptr ? FindStreamHandle(handle) : nullptr;
    int64_t done = 0;
    if (stream != nullptr)
        done = isRead ? 0 : StreamWrite(*stream, buffer, wanted);
    while (stream == nullptr && done < wanted) {
        uint8_t* at = static_cast<uint8_t*>(buffer) + done;
        const auto left = static_cast<size_t>(wanted - done);
        const int64_t moved = memory != nullptr ? MemoryTransfer(*memory, isRead, at, wanted - done)
                              : isRead          ? kernel_system::Read(static_cast<int>(handle), at, left)
                                                : kernel_system::Write(static_cast<int>(handle), at, left);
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

int64_t KernelOpen(const char* fileName, int32_t flags, int32_t permission)
{
    State& state = TheState();
    int64_t handle = -1;
    if (fileName != nullptr && IsMemoryName(fileName)) {
        std::lock_guard<std::mutex> lock(state.mutex);
        handle = OpenMemoryFile(state, fileName, flags);
    } else if (fileName != nullptr && IsStreamName(fileName)) {
        std::lock_guard<std::mutex> lock(state.mutex);
        handle = OpenStreamFile(state, fileName, flags);
    } else if (fileName != nullptr) {
        handle = OpenDiskFile(fileName, flags, permission);
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.counts.opens;
        if (handle >= 0)
            EnterOpenHandle(state, handle);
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
    ClosedHandle closed{};
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        closed = RemoveOpenHandle(state, handle);
        if (!closed.wasOpen)
            ++state.counts.badCloses;
    }
    if (closed.descriptor)
        kernel_system::Close(static_cast<int>(handle));
    // Outside the state's lock: the target a stream file hands its last block to may call the
    // kernel itself.
    if (closed.lastOfStream != nullptr)
        FlushStreamFile(*closed.lastOfStream);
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

int64_t KernelSeek(int64_t handle, int64_t offset, int32_t origin)
{
    const std::shared_ptr<MemoryHandle> memory = FindMemoryHandle(handle);
    const bool stream = memory == nullptr && FindStreamHandle(handle) != nullptr;
    const int64_t position = memory != nullptr ? SeekMemory(*memory, offset, origin)
                             : stream          ? -1
                                               : SeekDiskFile(handle, offset, origin);
    Record(kernel_test::Service::Seek, [&](kernel_test::Call& call) {
        call.handle = handle;
        call.offset = offset;
        call.origin = origin;
        call.result = position;
    });
    return position;
}

} // extern "C"
