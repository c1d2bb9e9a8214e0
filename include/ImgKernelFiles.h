/*
 * ImgKernelFiles.h - files a host makes for the kernel to open by name.
 *
 * The filter opens every file by name (KernelOpen) and never calls anything here. A host makes
 * a file of one of the kinds below, passes its name on, and the kernel's read, write, seek and
 * close serve it as they serve any file. Each kind says what it holds and how long it lives.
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

#ifdef __cplusplus
}
#endif

#endif /* IMG_KERNEL_FILES_H */
