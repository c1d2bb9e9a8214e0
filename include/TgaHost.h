/*
 * TgaHost.h - the host's side of the TGA filter, as a C library.
 *
 * What every host of the filter does around fltInfo, fltLoad and fltSave: it opens the filter
 * library, keeps pixel storage, places each delivered row where the view perspective says
 * (mirroring files stored right to left), converts the stored pixels to 8-bit samples, prepares
 * the bitmap, row buffer and colour table of a save, and turns statuses into words.
 *
 * A picture's size is taken from what the filter reports (fltInfo, then the bitmap fields and
 * the rows it delivers); pixel storage is reserved only after the filter has accepted the
 * header and delivered a first row, and never above the caller's limits.
 *
 * Every function may be called from several threads at once; a TgaHost is read only once
 * opened. Functions that can fail return TGA_HOST_OK (0) or one of the TGA_HOST_ERROR_* codes,
 * and fill the caller's TgaHostError (which may be null) with the reason. This header
 * compiles as C99 and as C++.
 */
#ifndef TGA_HOST_H
#define TGA_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "TgaFilter.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TGA_HOST_API __attribute__((visibility("default")))
#else
#define TGA_HOST_API
#endif

/* ---- Results ---- */
enum {
    TGA_HOST_OK = 0,
    TGA_HOST_ERROR_FILTER = 1,      /* the filter refused: TgaHostError.status says why */
    TGA_HOST_ERROR_ARGUMENT = 2,    /* a null pointer, a bad option or picture */
    TGA_HOST_ERROR_LIMIT = 3,       /* the picture passes the storage or pixel limit */
    TGA_HOST_ERROR_NO_MEMORY = 4,
    TGA_HOST_ERROR_UNSUPPORTED = 5, /* a layout the host does not convert, or a save the depth cannot hold */
    TGA_HOST_ERROR_FILE = 6,        /* the file cannot be opened, or is a folder */
    TGA_HOST_ERROR_LIBRARY = 7,     /* the filter library cannot be loaded */
    TGA_HOST_ERROR_INCONSISTENT = 8 /* the filter's rows disagree with its header (the file changed?) */
};

enum { TGA_HOST_MESSAGE_CAPACITY = 512 };

typedef struct TgaHostError {
    int32_t code;          /* TGA_HOST_ERROR_*, or TGA_HOST_OK */
    int32_t hasStatus;     /* 1 when the filter gave a status */
    int32_t status;        /* that status (STATUS_* of TgaFilter.h, or a callback's result) */
    int32_t systemError;   /* errno of a file problem, else 0 */
    char message[TGA_HOST_MESSAGE_CAPACITY]; /* the words, ending in "(STATUS_NAME value)" when
                                                the filter gave a status; UTF-8 */
} TgaHostError;

/* ---- Pictures: 8-bit samples, top row first, red before blue ---- */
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

/* ---- The filter ---- */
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

/* ---- What a file says about itself ---- */
enum { TGA_HOST_TEXT_CAPACITY = 128, TGA_HOST_IMAGE_ID_CAPACITY = 511 };

typedef struct TgaFileFacts {
    /* as fltInfo reports them */
    int32_t formatId;        /* FORMAT_TGA or FORMAT_TGA_RLE */
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    uint64_t imageSize;
    char compression[64];    /* UTF-8; empty when the pixels are not compressed */
    int32_t viewPerspective;
    int32_t paletteFlag;
    int32_t flags;
    /* from the header bytes */
    int32_t imageType;       /* 1, 2, 3, 9, 10 or 11 */
    int32_t colourMapType;
    int32_t firstEntryIndex;
    int32_t colourMapLength;
    int32_t entrySize;       /* bits of a colour-map entry */
    int32_t xOrigin;
    int32_t yOrigin;
    int32_t descriptor;
    int32_t attributeBits;   /* descriptor bits 0-3: alpha (attribute) bits per pixel */
    int32_t rightToLeft;     /* descriptor bit 4 */
    int32_t topToBottom;     /* descriptor bit 5 */
    int32_t form;            /* TGA_FORM_* a native load gives */
    /* read around the filter by TgaHostInfo; zero after a load */
    uint64_t fileSize;
    int32_t idLength;
    int32_t idIsText;        /* the image ID is printable ASCII (trailing NULs aside) */
    char imageId[TGA_HOST_IMAGE_ID_CAPACITY]; /* that text, or the ID's bytes in hex */
    int32_t hasFooter;       /* a TGA 2.0 footer ends the file */
    uint32_t extensionOffset;
    uint32_t developerOffset;
    int32_t hasExtension;    /* the footer points at a whole extension area */
    char author[TGA_HOST_TEXT_CAPACITY];   /* UTF-8, control characters shown as '?' */
    char date[40];           /* "YYYY-MM-DD HH:MM:SS" as stored, empty when not set */
    char software[TGA_HOST_TEXT_CAPACITY]; /* the software ID and its version, e.g. "Paint 2.10b" */
} TgaFileFacts;

/* One file's facts as a JSON object on one line (`fileName` under the key "file"), or as
 * "key: value" lines, with the same keys. Writes at most `capacity` bytes including the
 * terminating zero and returns the length the whole text needs, as snprintf does. */
TGA_HOST_API uint64_t TgaFileFactsToJson(const TgaFileFacts* facts, const char* fileName, char* buffer,
                                         uint64_t capacity);
TGA_HOST_API uint64_t TgaFileFactsToText(const TgaFileFacts* facts, const char* fileName, char* buffer,
                                         uint64_t capacity);

TGA_HOST_API int32_t TgaHostInfo(const TgaHost* host, const char* path, TgaFileFacts* facts, TgaHostError* error);
TGA_HOST_API int32_t TgaHostInfoMemory(const TgaHost* host, const void* bytes, uint64_t size, TgaFileFacts* facts,
                                       TgaHostError* error);

/* ---- Loading ---- */
enum {
    TGA_LOAD_NATIVE = 0,       /* the file's own form: indexed, grey, grey + alpha, RGB or RGBA;
                                  a colour-mapped file whose map is the grey ramp (entry i is
                                  the opaque grey i) loads as grey */
    TGA_LOAD_DIRECT = 1,       /* the same, with colour-mapped files expanded to RGB (RGBA for
                                  32-bit entries); a grey-ramp map still loads as grey */
    TGA_LOAD_RGB_OR_RGBA = 2,  /* RGB, or RGBA when the file's pixels or colour map carry alpha */
    TGA_LOAD_RGBA = 3          /* always RGBA */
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
} TgaLoadOptions;

/* Options that load the whole picture in its native form, with the default limits. */
TGA_HOST_API TgaLoadOptions TgaLoadOptionsDefault(void);

/* Loads a file (options null: the defaults) into `picture`, which owns its storage afterwards
 * (TgaPictureFree). On failure the picture is left empty. Uncompressed files read only the
 * band's rows; RLE files decode every row and keep the band's. */
TGA_HOST_API int32_t TgaHostLoad(const TgaHost* host, const char* path, const TgaLoadOptions* options,
                                 TgaPicture* picture, TgaHostError* error);
/* The same from `size` bytes in memory, which are only read. */
TGA_HOST_API int32_t TgaHostLoadMemory(const TgaHost* host, const void* bytes, uint64_t size,
                                       const TgaLoadOptions* options, TgaPicture* picture, TgaHostError* error);

/* ---- Saving ---- */

/* What a save at one depth writes and what it loses, planned once by TgaCheckSave: the picture
 * is checked against the depth and scanned once, and the save that takes the plan neither
 * scans it again nor words its losses differently, so every host warns the same. */
enum {
    TGA_SAVE_LOSES_NOTHING = 0,
    TGA_SAVE_DROPS_ALPHA = 1,     /* 24 bits: transparent pixels become opaque */
    TGA_SAVE_ONE_BIT_ALPHA = 2    /* 16 bits: alpha below 128 becomes transparent, the rest opaque */
};

typedef struct TgaSavePlan {
    int32_t depth;           /* the depth planned */
    int32_t losses;          /* TGA_SAVE_* bits */
    char warning[TGA_HOST_MESSAGE_CAPACITY]; /* the losses in words; empty when nothing is lost */
    const TgaPicture* picture; /* the picture planned, which must not change until the save */
    void* internal;          /* the library's: an 8-bit save's colour table and indices */
} TgaSavePlan;

typedef struct TgaSaveOptions {
    int32_t depth;           /* 8, 16, 24 or 32; 0: the plan's, else TgaDefaultDepth */
    int32_t rle;             /* 1: run-length encoded; TGA_HOST_DEFAULT_RLE when a host has no say */
    uint64_t maxBytes;       /* memory saves: the file's size; 0: TGA_HOST_DEFAULT_MAX_BYTES */
    const TgaSavePlan* plan; /* a plan of this picture from TgaCheckSave; null: the save plans */
} TgaSaveOptions;

/* Saves are uncompressed unless a caller asks for RLE: Qt's TGA reader, among others, reads
 * only uncompressed files. */
enum { TGA_HOST_DEFAULT_RLE = 0 };

/* The depth a picture is saved at when none is asked for: 8 for grey and indexed pictures,
 * 32 with transparency or an alpha channel, otherwise 24. */
TGA_HOST_API int32_t TgaDefaultDepth(const TgaPicture* picture);

/* Whether `picture` can be saved at `depth` (0: TgaDefaultDepth), and why not; with `plan`
 * not null, the plan and its warnings, to hand to the save and release with TgaSavePlanFree.
 * 8 bits keeps a palette, the grey levels of a grey picture, or the colours of one with at
 * most 256 of them and no transparency; 16 bits keeps the top five bits of each channel and
 * sets the attribute bit for alpha of 128 or more; 24 bits drops alpha. On failure the plan is
 * left empty. */
TGA_HOST_API int32_t TgaCheckSave(const TgaPicture* picture, int32_t depth, TgaSavePlan* plan,
                                  TgaHostError* error);
TGA_HOST_API void TgaSavePlanFree(TgaSavePlan* plan);

TGA_HOST_API int32_t TgaHostSave(const TgaHost* host, const TgaPicture* picture, const char* path,
                                 const TgaSaveOptions* options, TgaHostError* error);

/* A file made in memory, or the bytes of a stream read into it. */
typedef struct TgaBytes {
    const uint8_t* data;
    uint64_t size;
    char name[40];           /* the library's */
} TgaBytes;

TGA_HOST_API int32_t TgaHostSaveMemory(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                                       TgaBytes* file, TgaHostError* error);
TGA_HOST_API void TgaBytesFree(TgaBytes* file);

/* The most input a TGA file within the storage limit `maxBytes` (0: TGA_HOST_DEFAULT_MAX_BYTES)
 * can take: its pixels, raw or in the least favourable run-length packets (a packet byte for
 * every one-byte pixel: twice their storage), and a megabyte for its header, image ID, colour
 * map and what TGA 2.0 files end with. */
TGA_HOST_API uint64_t TgaInputLimit(uint64_t maxBytes);

/* Reads an open descriptor (standard input, a pipe) to its end into memory, refusing more than
 * maxBytes (0: TgaInputLimit(0)); at most one byte past maxBytes is read. */
TGA_HOST_API int32_t TgaReadStream(int descriptor, uint64_t maxBytes, TgaBytes* file, TgaHostError* error);

/* Reads on from an open descriptor until `file` holds `size` bytes or the stream ends, when
 * `ended` (which may be null) is set to 1. `file` is empty (zeroed) or holds what an earlier
 * call of this function read; TgaBytesFree releases it. A reader that judges a stream by its
 * first bytes reads them this way, then reads on as far as they allow. */
TGA_HOST_API int32_t TgaReadStreamUpTo(int descriptor, uint64_t size, TgaBytes* file, int32_t* ended,
                                       TgaHostError* error);

/* The most bytes a TGA file with this 18-byte header can take, and never more than
 * TgaInputLimit(maxBytes): its header, image ID and colour map; its pixels raw, or in the least
 * favourable run-length packets (one pixel each); and room for what TGA 2.0 files end with: the
 * extension area and footer, a postage stamp, the scan-line and colour-correction tables, and a
 * developer area of up to 64 KiB. A null header gives TgaInputLimit(maxBytes). */
TGA_HOST_API uint64_t TgaHeaderInputBound(const uint8_t* header, uint64_t maxBytes);

/* Judges a TGA stream by its first `size` bytes (at least the header's 18, unless the stream
 * holds fewer): refused when the filter does not read the header, or when its picture passes
 * the limits of `options` (null: the defaults); else `bound` is TgaHeaderInputBound, the most
 * of the stream worth gathering. */
TGA_HOST_API int32_t TgaHostStreamBound(const TgaHost* host, const void* bytes, uint64_t size,
                                        const TgaLoadOptions* options, uint64_t* bound, TgaHostError* error);

/* Reads a TGA file from a descriptor that cannot be read twice (standard input, a pipe, a
 * device): its header first, judged by TgaHostStreamBound with `options` (null: the defaults)
 * before anything more is read, then at most the bound; bytes past it are left unread.
 * TgaHostLoad and TgaHostInfo read a path that is not a regular file this way (information with
 * the default limits), since a load reads a file twice and information seeks to its end. */
TGA_HOST_API int32_t TgaHostReadStream(const TgaHost* host, int descriptor, const TgaLoadOptions* options,
                                       TgaBytes* file, TgaHostError* error);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_H */
