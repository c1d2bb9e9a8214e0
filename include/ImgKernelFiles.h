/*
 * ImgKernelFiles.h - files a host makes for the kernel to open by name.
 *
 * The filter opens every file by name (KernelOpen) and never calls anything here. A host makes
 * a file of one of the kinds below, passes its name on, and the kernel's read, write, seek and
 * close serve it as they serve any file. Each kind says what it holds and how long it lives:
 * memory files hold their bytes; stream files pass them on.
 */
#ifndef IMG_KERNEL_FILES_H
#define IMG_KERNEL_FILES_H

#include <stdint.h>

#include "ImgKernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory files ----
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

/* ---- Stream files ----
 * A write-only file that gathers what is written into blocks of `blockSize` bytes (0:
 * KERNEL_STREAM_BLOCK_SIZE) and hands each full block, in order, to a descriptor or to a host's
 * function; what is left goes when its last handle closes. Writes that fill no block cost one
 * copy and no system call, so a writer may write a row at a time at disk speed.
 *
 * The first failure sticks, as a stream's error flag does: the write that met it and every later
 * one report 0 bytes written, later blocks are dropped, and KernelStreamFileResult gives its
 * errno. A failure at the last block, which only closing sends, shows only there: a host asks
 * after closing. Reads give 0 bytes and seeks -1. Names begin with KERNEL_STREAM_PREFIX; a file
 * lives until it is removed and its last handle closed. */
#define KERNEL_STREAM_PREFIX "stream:"
enum { KERNEL_STREAM_BLOCK_SIZE = 1 << 20 };

/* A host's receiver of a stream file's blocks: 0 when it took all `count` bytes, else an errno
 * (EIO when there is no better one). Called on the writing or closing thread, never for two
 * blocks of one file at once; it must not write to the stream file it serves. */
typedef int32_t (*KernelStreamTarget)(void* context, const uint8_t* bytes, uint64_t count);

/* A stream file whose blocks go to `descriptor` (which stays the caller's, open, and is never
 * closed here), or to `target` with `context`. Write `name` (at least KERNEL_STREAM_NAME_CAPACITY
 * bytes); 1 on success, 0 on failure. */
enum { KERNEL_STREAM_NAME_CAPACITY = 32 };
IMG_KERNEL_API int32_t KernelCreateStreamFile(int descriptor, uint64_t blockSize, char* name);
IMG_KERNEL_API int32_t KernelCreateTargetStreamFile(KernelStreamTarget target, void* context, uint64_t blockSize,
                                                    char* name);
/* What the file has done so far: the errno of its first failure (0: none) and the bytes its
 * target took. 1 for a known name, 0 otherwise. */
IMG_KERNEL_API int32_t KernelStreamFileResult(const char* name, int32_t* systemError, uint64_t* bytesDelivered);
IMG_KERNEL_API void KernelRemoveStreamFile(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* IMG_KERNEL_FILES_H */
