/*
 * TgaHostPicture.h - pictures of 8-bit samples, top row first, red before blue, and their storage.
 * Part of the host library's interface; hosts include TgaHost.h, which includes every part.
 */
#ifndef TGA_HOST_PICTURE_H
#define TGA_HOST_PICTURE_H

#include <stdint.h>

#include "TgaHostResults.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TGA_FORM_GREY = 1,       /* grey */
    TGA_FORM_GREY_ALPHA = 2, /* grey, alpha */
    TGA_FORM_INDEXED = 3,    /* a palette index */
    TGA_FORM_RGB = 4,        /* red, green, blue */
    TGA_FORM_RGBA = 5        /* red, green, blue, alpha */
};

typedef struct TgaPicture {
    int32_t width;
    int32_t height;          /* rows held: a band load holds fewer than the image has */
    int32_t form;            /* TGA_FORM_* */
    int32_t channels;        /* bytes per pixel: 1, 2, 1, 3 or 4 */
    int64_t stride;          /* bytes from one row to the next, at least width x channels */
    uint8_t* pixels;         /* row 0 is the top row held */
    int32_t paletteSize;     /* TGA_FORM_INDEXED: entries of palette in use; indices beyond are black */
    uint8_t palette[256][4]; /* red, green, blue, alpha */
    int32_t imageHeight;     /* the file's height; equals height unless a band was loaded */
    int32_t firstRow;        /* the image row (from the top) that row 0 holds */
    void* storage;           /* the library's: pixels it allocated, released by TgaPictureFree */
} TgaPicture;

/* Storage of width x height pixels of `form`, zeroed, owned by the picture; refused above
 * maxBytes (0: TGA_HOST_DEFAULT_MAX_BYTES). */
TGA_HOST_API int32_t TgaPictureAllocate(TgaPicture* picture, int32_t width, int32_t height, int32_t form,
                                        uint64_t maxBytes, TgaHostError* error);
/* Whether storage of width x height pixels of `form` fits maxBytes (0: TGA_HOST_DEFAULT_MAX_BYTES):
 * TGA_HOST_OK, or the refusal TgaPictureAllocate would give, for a reader to give before it
 * reserves anything of its own. */
TGA_HOST_API int32_t TgaPictureCheckStorage(int32_t width, int32_t height, int32_t form, uint64_t maxBytes,
                                            TgaHostError* error);
/* Releases storage the library allocated and clears the picture. A picture whose pixels the
 * caller provided (storage null) is only cleared. */
TGA_HOST_API void TgaPictureFree(TgaPicture* picture);
/* Bytes per pixel of a form; 0 for an unknown form. */
TGA_HOST_API int32_t TgaFormChannels(int32_t form);
/* 1 when some pixel is not opaque (an alpha sample, or a palette entry in use, below 255). */
TGA_HOST_API int32_t TgaPictureHasTransparency(const TgaPicture* picture);
/* The colour of pixel (x, y) as red, green, blue, alpha: through the palette for indexed
 * pictures (black beyond it), alpha 255 where the form has none. The caller keeps x and y
 * inside the picture. */
TGA_HOST_API void TgaPictureColour(const TgaPicture* picture, int32_t x, int32_t y, uint8_t rgba[4]);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_PICTURE_H */
