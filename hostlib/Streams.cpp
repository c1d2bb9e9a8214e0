// Streams.cpp - what is not a regular file: standard input, pipes and devices read once into a
// memory file; the names of memory files kept apart from a user's paths.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "HostInternal.h"

namespace tgahost {

std::string DiskName(const char* path)
{
    const std::string name = path;
    if (name.rfind(KERNEL_MEMORY_PREFIX, 0) == 0)
        return "./" + name;
    return name;
}

bool IsFolder(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsStream(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

} // namespace tgahost

using namespace tgahost;

extern "C" {

uint64_t TgaInputLimit(uint64_t maxBytes)
{
    constexpr uint64_t kAroundThePixels = uint64_t{1} << 20;
    const uint64_t storage = EffectiveLimit(maxBytes, TGA_HOST_DEFAULT_MAX_BYTES);
    if (storage > (TGA_HOST_NO_LIMIT - kAroundThePixels) / 2)
        return TGA_HOST_NO_LIMIT - 1;
    return 2 * storage + kAroundThePixels;
}

int32_t TgaReadStream(int descriptor, uint64_t maxBytes, TgaBytes* file, TgaHostError* error)
{
    if (file == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *file = TgaBytes{};
    const uint64_t limit = maxBytes != 0 ? maxBytes : TgaInputLimit(0);
    try {
        MemoryFile sink;
        if (!sink.Sink(limit + 1))
            return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
        const int64_t handle = KernelOpen(sink.Name(), KERNEL_OPEN_READ_WRITE, KERNEL_PERMISSION_WRITE);
        Failure failure;
        std::vector<uint8_t> block(65536);
        uint64_t total = 0;
        for (;;) {
            const ssize_t got = read(descriptor, block.data(), block.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failure = Failure::Because(TGA_HOST_ERROR_FILE, std::string("cannot read: ") + std::strerror(errno),
                                           errno);
                break;
            }
            if (got == 0)
                break;
            total += static_cast<uint64_t>(got);
            if (total > limit) {
                failure = Failure::Because(TGA_HOST_ERROR_LIMIT,
                                           "the input holds more than " + MiB(limit) +
                                               ", more than a picture within the storage limit needs");
                break;
            }
            if (KernelWrite(handle, block.data(), got) != got) {
                failure = Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory for the input");
                break;
            }
        }
        KernelClose(handle);
        if (failure.Failed())
            return Report(failure, error);
        std::memcpy(file->name, sink.Name(), KERNEL_MEMORY_NAME_CAPACITY);
        KernelMemoryFileBytes(sink.Name(), &file->data, &file->size);
        sink.Release();
        return Report({}, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

void TgaBytesFree(TgaBytes* file)
{
    if (file == nullptr)
        return;
    if (file->name[0] != 0)
        KernelRemoveMemoryFile(file->name);
    *file = TgaBytes{};
}

} // extern "C"
