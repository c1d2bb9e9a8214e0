/*
 * ImgKernel.h - the imaging kernel's services, as the filter calls them.
 *
 * The filter takes all memory, file access and palette setting from here. Every allocate and
 * release carries the caller's source tag and line, which the kernel uses for accounting.
 * Files are addressed by 64-bit handles; -1 means an open failed.
 */
#ifndef IMG_KERNEL_H
#define IMG_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "TgaFilter.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define IMG_KERNEL_API __attribute__((visibility("default")))
#else
#define IMG_KERNEL_API
#endif

/* Open flags and permissions. */
enum {
    KERNEL_OPEN_READ = 0,         /* read only */
    KERNEL_OPEN_READ_WRITE = 2,
    KERNEL_OPEN_CREATE = 256,     /* create, and cut an existing file to nothing */
    KERNEL_PERMISSION_WRITE = 128,
    KERNEL_PERMISSION_READ = 256
};

/* Seek origins; the filter never seeks from the end, hosts may. */
enum { KERNEL_SEEK_START = 0, KERNEL_SEEK_CURRENT = 1, KERNEL_SEEK_END = 2 };

/* A block of count x size bytes, or null. Contents are undefined. */
IMG_KERNEL_API void* KernelAllocate(uint64_t count, uint64_t size, int32_t sourceLine,
                                    const wchar_t* sourceFile);
IMG_KERNEL_API void KernelRelease(void* block, int32_t sourceLine, const wchar_t* sourceFile);

IMG_KERNEL_API int64_t KernelOpen(const char* fileName, int32_t flags, int32_t permission);
IMG_KERNEL_API void KernelClose(int64_t handle);
/* Bytes read: fewer than asked at the end of the file, 0 when nothing is left or on error. */
IMG_KERNEL_API int64_t KernelRead(int64_t handle, void* buffer, int64_t count);
/* Bytes written; fewer than asked means the write failed. */
IMG_KERNEL_API int64_t KernelWrite(int64_t handle, const void* buffer, int64_t count);
/* The new position from the start of the file, or -1. */
IMG_KERNEL_API int64_t KernelSeek(int64_t handle, int64_t offset, int32_t origin);

IMG_KERNEL_API void KernelFill(void* destination, uint8_t value, uint64_t count);
/* The ranges never overlap. */
IMG_KERNEL_API void KernelCopy(void* destination, const void* source, uint64_t count);
/* 0 when equal, non-zero otherwise. */
IMG_KERNEL_API int32_t KernelCompare(const void* a, const void* b, uint64_t count);

/* Copies count entries (at most 256) into the bitmap's palette. */
IMG_KERNEL_API void KernelSetPalette(Bitmap* bitmap, const PaletteEntry* palette, int32_t count);

/* ---- Memory files, for hosts (the filter never calls these) ----
 * A memory file has a name that KernelOpen accepts; read, write, seek and close then behave as
 * on a disk file, each handle with its own position. Names begin with KERNEL_MEMORY_PREFIX and
 * never reach the file system, so a host that passes a user's path on should make a relative
 * path of that form explicit ("./memory:..."). A file lives until it is removed and its last
 * handle closed. */
#define KERNEL_MEMORY_PREFIX "memory:"
enum { KERNEL_MEMORY_NAME_CAPACITY = 32 };

/* A read-only file over `size` bytes at `bytes`. The bytes stay the caller's, are not copied,
 * and must outlive the file. Writes `name` (at least KERNEL_MEMORY_NAME_CAPACITY bytes);
 * 1 on success, 0 on failure. */
IMG_KERNEL_API int32_t KernelCreateMemoryFile(const void* bytes, uint64_t size, char* name);
/* An empty file that grows as it is written, up to `limit` bytes (0: no limit); a write past
 * the limit stores what fits, so the writer sees a short write. Opening it with
 * KERNEL_OPEN_CREATE empties it, as on disk. 1 on success, 0 on failure. */
IMG_KERNEL_API int32_t KernelCreateMemorySink(uint64_t limit, char* name);
/* The file's current contents: valid until it is next written or removed. 0 for an unknown
 * name. */
IMG_KERNEL_API int32_t KernelMemoryFileBytes(const char* name, const uint8_t** bytes, uint64_t* size);
IMG_KERNEL_API void KernelRemoveMemoryFile(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* IMG_KERNEL_H */
