// KernelSystem.h - the few system calls the kernel makes, for POSIX systems and for Windows, so
// that the kernel's own files read the same on both.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#else
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace kernel_system {

// A block of `bytes` starting at a multiple of `alignment` (a power of two), or null.
inline void* AllocateAligned(uint64_t bytes, uint64_t alignment)
{
#ifdef _WIN32
    return _aligned_malloc(static_cast<size_t>(bytes == 0 ? 1 : bytes), static_cast<size_t>(alignment));
#else
    if (alignment <= alignof(std::max_align_t))
        return std::malloc(bytes == 0 ? 1 : bytes);
    void* block = nullptr;
    return posix_memalign(&block, alignment, bytes) == 0 ? block : nullptr;
#endif
}

inline void FreeAligned(void* block)
{
#ifdef _WIN32
    _aligned_free(block);
#else
    std::free(block);
#endif
}

#ifdef _WIN32
// A UTF-8 name as Windows' calls take it (UTF-16); empty where the name is not UTF-8. Through
// std::filesystem, so that this header needs no windows.h, whose macros clash with our names.
inline std::wstring WideName(const char* name)
{
    try {
        return std::filesystem::path(reinterpret_cast<const char8_t*>(name)).wstring();
    } catch (...) {
        return {};
    }
}
#endif

// Opens a disk file by its UTF-8 name for reading, writing or both, creating (and emptying) it
// when asked; the descriptor is not inherited by child processes. -1 with errno on failure.
inline int OpenFile(const char* name, bool read, bool write, bool create, bool writable)
{
    int access = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (create)
        access |= O_CREAT | O_TRUNC;
#ifdef _WIN32
    const std::wstring wide = WideName(name);
    if (wide.empty()) {
        errno = ENOENT;
        return -1;
    }
    return _wopen(wide.c_str(), access | _O_BINARY | _O_NOINHERIT, writable ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
#else
    int fd;
    do {
        fd = ::open(name, access | O_CLOEXEC, writable ? 0666 : 0444);
    } while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

#ifdef _WIN32
constexpr uint64_t kLargestMove = uint64_t{1} << 30;
#endif

// SEEK_SET, SEEK_CUR or SEEK_END; the new position or -1.
inline int64_t Seek(int descriptor, int64_t offset, int whence)
{
#ifdef _WIN32
    return _lseeki64(descriptor, offset, whence);
#else
    return ::lseek(descriptor, static_cast<off_t>(offset), whence);
#endif
}

// Up to `count` bytes (Windows moves at most 1 GiB a call; callers retry short moves); -1 with
// errno on failure.
inline int64_t Read(int descriptor, void* buffer, uint64_t count)
{
#ifdef _WIN32
    return _read(descriptor, buffer, static_cast<unsigned>(std::min<uint64_t>(count, kLargestMove)));
#else
    return ::read(descriptor, buffer, static_cast<size_t>(count));
#endif
}

inline int64_t Write(int descriptor, const void* buffer, uint64_t count)
{
#ifdef _WIN32
    return _write(descriptor, buffer, static_cast<unsigned>(std::min<uint64_t>(count, kLargestMove)));
#else
    return ::write(descriptor, buffer, static_cast<size_t>(count));
#endif
}

// 0, or -1 with errno.
inline int Close(int descriptor)
{
#ifdef _WIN32
    return _close(descriptor);
#else
    return ::close(descriptor);
#endif
}

} // namespace kernel_system
