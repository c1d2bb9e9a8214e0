/*
 * TgaHostLoad.h - loading a file, a band of it or its postage stamp into a picture.
 * Part of the host library's interface; hosts include TgaHost.h, which includes every part.
 */
#ifndef TGA_HOST_LOAD_H
#define TGA_HOST_LOAD_H

#include <stdint.h>

#include "TgaHostFacts.h"
#include "TgaHostLibrary.h"
#include "TgaHostPicture.h"
#include "TgaHostResults.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TGA_LOAD_NATIVE = 0,       /* the file's own form: indexed, grey, grey + alpha, RGB or RGBA,
                                  with alpha where the file's pixels carry it (see the alpha
                                  policies: 16-bit colour with alpha is RGBA, 32-bit colour whose
                                  fourth byte is not alpha is RGB); a colour-mapped file whose
                                  map is the grey ramp (entry i is the opaque grey i) loads as grey */
    TGA_LOAD_DIRECT = 1,       /* the same, with colour-mapped files expanded to RGB (RGBA for
                                  32-bit entries that carry alpha); a grey-ramp map still loads
                                  as grey */
    TGA_LOAD_RGB_OR_RGBA = 2,  /* RGB, or RGBA when the file's pixels or colour map carry alpha */
    TGA_LOAD_RGBA = 3          /* always RGBA */
};

/* What a load makes of the attribute data of a file's pixels or colour-map entries (the fourth
 * byte of 32-bit pixels and entries, bit 15 of 16-bit pixels, the second byte of 16-bit grey).
 * Whatever the policy, a picture's alpha is straight: colours the file declares premultiplied
 * (attribute type 4) are divided by their alpha (rounded, at most 255; kept where alpha is 0). */
enum {
    TGA_ALPHA_AUTO = 0,   /* what the file declares (TgaFileFacts.alpha): the extension area's
                             attribute type when there is one (0, 1, 2: opaque; 3: straight;
                             4: premultiplied); else the descriptor's attribute bits (16-bit
                             colour: alpha only when declared); 32-bit pixels or entries that
                             declare nothing are alpha unless every one of their alpha bytes in
                             the file is 0, when they load opaque. A band or a load in parts
                             gives the rows one whole-file load gives: where a band's own rows
                             are all 0, the rest of the file's alpha bytes are read up to the
                             first that is not */
    TGA_ALPHA_KEEP = 1,   /* the attribute data is alpha, whatever the file declares (16-bit
                             colour too; 15-bit colour has none) */
    TGA_ALPHA_OPAQUE = 2  /* never alpha: every pixel opaque, colours as stored */
};

#define TGA_HOST_DEFAULT_MAX_BYTES (UINT64_C(1) << 30)
/* Twice the count past which Pillow warns of a decompression bomb. */
#define TGA_HOST_DEFAULT_MAX_PIXELS UINT64_C(178956970)
#define TGA_HOST_NO_LIMIT UINT64_MAX

typedef struct TgaLoadOptions {
    int32_t form;            /* TGA_LOAD_* */
    int32_t firstRow;        /* a band of image rows, counted from the top; clipped to the image */
    int32_t rowCount;        /* negative: to the last row */
    int32_t readBufferSize;  /* the filter's read-ahead; 0: a size that reads at disk speed */
    uint64_t maxBytes;       /* pixel storage; 0: TGA_HOST_DEFAULT_MAX_BYTES */
    uint64_t maxPixels;      /* pixels decoded (a band of an uncompressed file, else the whole
                                image); 0: TGA_HOST_DEFAULT_MAX_PIXELS */
    int32_t threads;         /* uncompressed files: read the band in up to this many parts at
                                once, each by its own fltLoad call on its own thread, into the
                                one picture (at most 64, and no more than the band has rows);
                                0 or 1: one call on the caller's thread. RLE files always
                                decode on the caller's thread. The picture, the errors and the
                                limits are those of one call. */
    int32_t alpha;           /* TGA_ALPHA_*; 0 is TGA_ALPHA_AUTO */
} TgaLoadOptions;

/* Sets `options` to load the whole picture in its native form, with the default limits and
 * TGA_ALPHA_AUTO; a caller then sets what it wants otherwise. */
TGA_HOST_API void TgaLoadOptionsInit(TgaLoadOptions* options);

/* Loads a file (options null: the defaults) into `picture`, which owns its storage afterwards
 * (TgaPictureFree). On failure the picture is left empty. Uncompressed files read only the
 * band's rows (and, for TGA_ALPHA_AUTO, what is said there); RLE files decode every row and
 * keep the band's. */
TGA_HOST_API int32_t TgaHostLoad(const TgaHost* host, const char* path, const TgaLoadOptions* options,
                                 TgaPicture* picture, TgaHostError* error);
/* The same from `size` bytes in memory, which are only read. */
TGA_HOST_API int32_t TgaHostLoadMemory(const TgaHost* host, const void* bytes, uint64_t size,
                                       const TgaLoadOptions* options, TgaPicture* picture, TgaHostError* error);
/* What a load with `options` (null: the defaults) decides from a file's header alone, before
 * it reads the image ID, the colour map or a pixel: whether the filter and this library read
 * such a file, and whether its picture passes the limits. `bytes` are the file's first `size`
 * bytes; only the header is looked at. TGA_HOST_OK with the header's facts in `facts` (which
 * may be null; the fields read around the filter stay zero), or the code and words a load of
 * the whole file would fail with. A host reading a stream asks at the header's last byte and
 * reads no further when refused. */
TGA_HOST_API int32_t TgaHostCheckLoad(const TgaHost* host, const void* bytes, uint64_t size,
                                      const TgaLoadOptions* options, TgaFileFacts* facts, TgaHostError* error);

/* Loads a file's postage stamp, the small copy of the picture a TGA 2.0 file may carry, as a
 * picture of its own: its pixels are read as the file's own (the same colour map, origin and
 * alpha), with the options a load of the picture takes (a band counts the stamp's rows).
 * TGA_HOST_ERROR_UNSUPPORTED when the file has no stamp that lies whole in it. */
TGA_HOST_API int32_t TgaHostLoadPostageStamp(const TgaHost* host, const char* path, const TgaLoadOptions* options,
                                             TgaPicture* picture, TgaHostError* error);
TGA_HOST_API int32_t TgaHostLoadPostageStampMemory(const TgaHost* host, const void* bytes, uint64_t size,
                                                   const TgaLoadOptions* options, TgaPicture* picture,
                                                   TgaHostError* error);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_LOAD_H */
