/*
 * ImgKernel.h - the imaging kernel's services, as the filter calls them.
 *
 * The filter takes all memory, file access and palette setting from here. Every allocate and
 * release carries the caller's source tag and line, which the kernel uses for accounting.
 * Files are addressed by 64-bit handles; -1 means an open failed. Files a host makes for the
 * kernel to open by name are in ImgKernelFiles.h.
 */
#ifndef IMG_KERNEL_H
#define IMG_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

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

/* The records are TgaFilter.h's, whose typedefs name these tags; the kernel needs only the
 * names. Declared here, at file scope, so that the prototype below refers to the same types. */
struct Bitmap;
struct PaletteEntry;

/* Copies count entries (at most 256) into the bitmap's palette. */
IMG_KERNEL_API void KernelSetPalette(struct Bitmap* bitmap, const struct PaletteEntry* palette, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* IMG_KERNEL_H */
