/*
 * TgaHostOutput.h - outputs: files that are replaced whole or left as they were.
 * Part of the host library's interface; hosts include TgaHost.h, which includes every part.
 */
#ifndef TGA_HOST_OUTPUT_H
#define TGA_HOST_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include "TgaHostResults.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An output is made beside its target as a temporary (".NAME.part-XXXXXX", shortened where the
 * name would pass the folder's name limit) and takes the target's name only when complete, as
 * mv would put it there: a failure at any point leaves the target untouched and no temporary.
 * A replaced file keeps its permission bits (and owner and group where the user may keep them);
 * a target the user could not write is refused, as is a folder; a target that is a device, FIFO
 * or socket is written into directly, since renaming over it would replace the node itself. */

/* A file as the system knows it: two names for one file have one identity. */
typedef struct TgaFileIdentity {
    uint64_t device;
    uint64_t inode;
} TgaFileIdentity;

/* 1 with the identity of the file `path` names (following symbolic links), 0 when none. */
TGA_HOST_API int32_t TgaFileIdentityOf(const char* path, TgaFileIdentity* identity);
TGA_HOST_API int32_t TgaFileIdentityOfDescriptor(int descriptor, TgaFileIdentity* identity);

typedef struct TgaOutputRules {
    int32_t noClobber;              /* 1: refuse a target that exists, or appears before the rename */
    int32_t inputCount;
    const TgaFileIdentity* inputs;  /* files being read: refused as targets */
} TgaOutputRules;

/* Sets `rules` to none: a target may exist, no input to keep clear of. */
TGA_HOST_API void TgaOutputRulesInit(TgaOutputRules* rules);

typedef struct TgaOutput TgaOutput;

/* An output for `path` (rules null: none); null on failure with the reason in `error`
 * (TGA_HOST_ERROR_FILE, errno in systemError: EISDIR for a folder, EEXIST for a target that
 * exists under noClobber or is an input). */
TGA_HOST_API TgaOutput* TgaOutputCreate(const char* path, const TgaOutputRules* rules, TgaHostError* error);
/* The descriptor to write, which the output owns. */
TGA_HOST_API int TgaOutputDescriptor(const TgaOutput* output);
/* The output as a stream for writers that take one, owned by the output; null when it cannot be
 * made. Use either the stream or the descriptor. */
TGA_HOST_API FILE* TgaOutputStream(TgaOutput* output);
/* 1 when the target is written directly (a device, FIFO or socket). */
TGA_HOST_API int32_t TgaOutputIsDirect(const TgaOutput* output);
/* The temporary's path; empty when writing directly. */
TGA_HOST_API const char* TgaOutputTemporaryPath(const TgaOutput* output);
/* Finishes the output and frees it: flushes and closes it, gives it the target's permissions and
 * renames it into place. On failure the temporary is removed and the target left as it was. */
TGA_HOST_API int32_t TgaOutputCommit(TgaOutput* output, TgaHostError* error);
/* Frees an output that is not to be finished, removing its temporary; null is ignored. */
TGA_HOST_API void TgaOutputDiscard(TgaOutput* output);
/* Removes the temporaries of outputs in flight when a fatal signal a user or a limit sends
 * (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, ...) ends the process, which then dies of it. For
 * programs that own their signals: call once at start-up, before starting threads. A signal
 * ignored at that moment stays ignored. */
TGA_HOST_API void TgaOutputInstallCleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_OUTPUT_H */
