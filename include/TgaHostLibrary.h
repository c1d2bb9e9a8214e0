/*
 * TgaHostLibrary.h - the filter library a host opens, or the entry points it links.
 * Part of the host library's interface; hosts include TgaHost.h, which includes every part.
 */
#ifndef TGA_HOST_LIBRARY_H
#define TGA_HOST_LIBRARY_H

#include "TgaFilter.h"
#include "TgaHostResults.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TgaHost TgaHost;

/* Loads the filter library at `filterPath` (null: the one installed or built beside this
 * library) and resolves its entry points. Null on failure, with the reason in `error`. */
TGA_HOST_API TgaHost* TgaHostOpen(const char* filterPath, TgaHostError* error);
/* The same over entry points the caller already has: a host that links the filter itself. */
TGA_HOST_API TgaHost* TgaHostOpenEntryPoints(int32_t (*info)(FilterInfoRequest*), int32_t (*load)(FilterLoadRequest*),
                                             int32_t (*save)(FilterSaveRequest*), TgaHostError* error);
TGA_HOST_API void TgaHostClose(TgaHost* host);
/* The path of the filter library in use. */
TGA_HOST_API const char* TgaHostFilterPath(const TgaHost* host);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_LIBRARY_H */
