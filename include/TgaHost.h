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
#include <stdio.h>

#include "TgaFilter.h"
#include "TgaFormat.h"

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
    TGA_HOST_ERROR_UNSUPPORTED = 5, /* a layout the host does not convert, a save the depth cannot hold,
                                       or a postage stamp asked of a file without one */
    TGA_HOST_ERROR_FILE = 6,        /* the file cannot be opened, written or put in place, or is a
                                       folder: TgaHostError.systemError holds errno */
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
enum {
    TGA_HOST_TEXT_CAPACITY = 128,
    TGA_HOST_IMAGE_ID_CAPACITY = 511,
    TGA_HOST_COMMENT_CAPACITY = 2 * TGA_EXTENSION_COMMENT_SIZE /* a comment line made UTF-8 */
};

/* How a file's pixels (or colour-map entries) carry alpha, by what the file declares: what a
 * load with the alpha policy TGA_ALPHA_AUTO makes of them. */
enum {
    TGA_FILE_ALPHA_NONE = 0,          /* no attribute data, or data the extension area says is not
                                         alpha (attribute type 0, 1 or 2): opaque */
    TGA_FILE_ALPHA_STRAIGHT = 1,      /* alpha: attribute type 3, or the descriptor's attribute bits
                                         where there is no extension area (16-bit grey: always) */
    TGA_FILE_ALPHA_PREMULTIPLIED = 2, /* attribute type 4: loads un-premultiply the colours */
    TGA_FILE_ALPHA_UNDECLARED = 3     /* 32-bit pixels or colour-map entries, no extension area, no
                                         attribute bits: alpha, unless every alpha byte is 0 */
};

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
    int32_t form;            /* TGA_FORM_* a native load gives with TGA_ALPHA_AUTO */
    /* read around the filter: the image ID, and the TGA 2.0 footer and extension area. Texts
       are UTF-8 (Latin-1 taken as such), control characters shown as '?', trailing spaces cut */
    uint64_t fileSize;
    int32_t idLength;
    int32_t idIsText;        /* the image ID is printable ASCII (trailing NULs aside) */
    char imageId[TGA_HOST_IMAGE_ID_CAPACITY]; /* that text, or the ID's bytes in hex */
    int32_t hasFooter;       /* a TGA 2.0 footer ends the file */
    uint32_t extensionOffset; /* as the footer gives them */
    uint32_t developerOffset;
    int32_t hasExtension;    /* the footer points at a whole extension area, after the pixels,
                                of the right size; the fields below come from it, and are zero
                                or empty when it is 0 */
    char author[TGA_HOST_TEXT_CAPACITY];
    char date[40];           /* "YYYY-MM-DD HH:MM:SS" as stored, empty when not set */
    char software[TGA_HOST_TEXT_CAPACITY]; /* the software ID and its version, e.g. "Paint 2.10b" */
    char comments[TGA_EXTENSION_COMMENT_LINES][TGA_HOST_COMMENT_CAPACITY]; /* the four lines */
    char jobName[TGA_HOST_TEXT_CAPACITY];
    char jobTime[24];        /* "H:MM:SS" (hours, minutes, seconds) as stored, empty when not set */
    uint32_t keyColour;      /* as stored: A, R, G, B from the top byte down */
    int32_t pixelAspectNumerator;   /* width / height of a pixel; the denominator is 0 when not set */
    int32_t pixelAspectDenominator;
    int32_t gammaNumerator;         /* the gamma; the denominator is 0 when not set */
    int32_t gammaDenominator;
    uint32_t colourCorrectionOffset; /* as stored; 0 when absent */
    uint32_t postageStampOffset;
    uint32_t scanLineOffset;
    int32_t postageStampWidth;  /* the postage stamp's size; 0 x 0 unless it lies whole in the
                                   file, after the pixels and clear of the extension area */
    int32_t postageStampHeight;
    int32_t attributeType;   /* TGA_ATTRIBUTES_* as stored; -1 without an extension area */
    /* the conclusion */
    int32_t alpha;           /* TGA_FILE_ALPHA_* */
    char problems[TGA_HOST_MESSAGE_CAPACITY]; /* what around the pixels is not sound and was left
                                                 out, in words; empty when nothing */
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

/* Options that load the whole picture in its native form, with the default limits and
 * TGA_ALPHA_AUTO. */
TGA_HOST_API TgaLoadOptions TgaLoadOptionsDefault(void);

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

/* Where the first stored row sits. Bottom-left is the format's own default (descriptor bits 0)
 * and what most writers produce: a reader that ignores the origin bits still shows it upright. */
enum { TGA_SAVE_BOTTOM_LEFT = 0, TGA_SAVE_TOP_LEFT = 1 };

/* What a save writes into the file's TGA 2.0 extension area besides the software, date and
 * attribute type, which it always writes, and the image ID that follows the header. Texts are
 * printable ASCII (space to '~'); null or empty is none. TgaCheckMetadata says what is wrong
 * with a record. */
typedef struct TgaMetadata {
    const char* author;      /* at most 40 characters */
    const char* comments[4]; /* up to four lines of at most 80 characters each */
    const char* jobName;     /* at most 40 characters */
    int32_t jobHours;        /* the job's time: 0-65535 hours, 0-59 minutes and seconds */
    int32_t jobMinutes;
    int32_t jobSeconds;
    int32_t aspectNumerator; /* a pixel's width : height; 0 : 0 when not given */
    int32_t aspectDenominator;
    int32_t gammaNumerator;  /* gamma as a fraction, 0.0 to 10.0; 0 / 0 when not given */
    int32_t gammaDenominator;
    int32_t hasKeyColour;    /* 1: keyColour is the background ("key") colour */
    uint8_t keyColour[4];    /* red, green, blue, alpha */
    int64_t time;            /* the date stored, in seconds since 1970 (shown as local time);
                                0: the time of the save */
    const uint8_t* imageId;  /* the image ID: any bytes, written after the header, whose ID length
                                says how many; null or imageIdLength 0: none */
    int32_t imageIdLength;   /* 0 to TGA_MAX_ID_LENGTH (255) */
} TgaMetadata;

typedef struct TgaSaveOptions {
    int32_t depth;           /* 8, 16, 24 or 32; 0: the plan's, else TgaDefaultDepth */
    int32_t rle;             /* 1: run-length encoded; TGA_HOST_DEFAULT_RLE when a host has no say */
    uint64_t maxBytes;       /* memory saves: the file's size; 0: TGA_HOST_DEFAULT_MAX_BYTES */
    const TgaSavePlan* plan; /* a plan of this picture from TgaCheckSave; null: the save plans */
    int32_t origin;          /* TGA_SAVE_BOTTOM_LEFT (0) or TGA_SAVE_TOP_LEFT */
    int32_t plain;           /* 1: exactly the filter's bytes: no extension area or footer, alpha
                                bits undeclared, bottom-left; origin, thumbnail and metadata
                                must be left unset */
    int32_t thumbnail;       /* 1: a postage stamp of at most 64 x 64 in the file's own pixels */
    const TgaMetadata* metadata; /* null: software, date and attribute type only */
} TgaSaveOptions;

/* Unless the save is plain, the host library declares the alpha the filter wrote (descriptor
 * bits 0-3: 8 for 32-bit files, 1 for 16-bit ones), sets the descriptor's top-to-bottom bit for
 * top-left saves, puts the metadata's image ID after the header (setting its length there: the
 * colour map and pixels follow it), and ends the file with the postage stamp when asked, a
 * TGA 2.0 extension area and the footer. The extension area's attribute type is
 * TGA_ATTRIBUTES_ALPHA when a 16 or 32-bit file is made from a picture with an alpha channel or
 * transparent palette entries, and TGA_ATTRIBUTES_RETAINED for one made from an opaque picture
 * (its attribute bits are all set: kept, but no alpha to show); 8 and 24-bit files have none
 * (TGA_ATTRIBUTES_NONE). */
#define TGA_HOST_SOFTWARE_ID "tgafilter"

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

/* TGA_HOST_OK when `metadata` (which may be null) can be written, else TGA_HOST_ERROR_ARGUMENT
 * with the field and the rule it breaks. */
TGA_HOST_API int32_t TgaCheckMetadata(const TgaMetadata* metadata, TgaHostError* error);
/* The same for everything in `options` that does not depend on the picture: the depth, the
 * origin, plain with what it cannot take, and the metadata. Every save checks them before
 * anything is written; a front end can check them as it reads its options. */
TGA_HOST_API int32_t TgaCheckSaveOptions(const TgaSaveOptions* options, TgaHostError* error);

/* Every save below runs the same way: fltSave writes into a buffered kernel file (ImgKernelFiles.h)
 * whose blocks pass through the host library on their way to the target, so a save holds the
 * picture, one row and a block of at most a MiB. A failure of the target (a full disk, a pipe
 * closed) fails the save with the system's reason and errno in TgaHostError.systemError, whether
 * the filter met it at a write or it showed only when the last block went out. */

/* To the file `path`, replaced whole or not at all: the file is written as a temporary beside it
 * and renamed over it when complete (TgaOutputCreate's rules, none of them asked for). */
TGA_HOST_API int32_t TgaHostSave(const TgaHost* host, const TgaPicture* picture, const char* path,
                                 const TgaSaveOptions* options, TgaHostError* error);

/* A file made in memory, or the bytes of a stream read into it. */
typedef struct TgaBytes {
    const uint8_t* data;
    uint64_t size;
    char name[40];           /* the library's */
} TgaBytes;

/* Into memory, refused above options->maxBytes. */
TGA_HOST_API int32_t TgaHostSaveMemory(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                                       TgaBytes* file, TgaHostError* error);
TGA_HOST_API void TgaBytesFree(TgaBytes* file);

/* A caller's writer: takes `count` bytes, the next of the file, and answers 0 when it took them
 * all, or else an errno that says why not (EIO when there is no better one). It is called on the
 * saving thread, with blocks of at most a MiB, never after the save has returned. */
typedef int32_t (*TgaWriteFunction)(void* context, const uint8_t* bytes, uint64_t count);

/* Through the caller's writer: a FILE*, a toolkit's stream, a socket. */
TGA_HOST_API int32_t TgaHostSaveStream(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                                       TgaWriteFunction write, void* context, TgaHostError* error);
/* To an open descriptor (standard output, a pipe, a device), which stays open. */
TGA_HOST_API int32_t TgaHostSaveDescriptor(const TgaHost* host, const TgaPicture* picture,
                                           const TgaSaveOptions* options, int descriptor, TgaHostError* error);

/* ---- Outputs: a file that is replaced whole or left as it was ----
 * An output is made beside its target as a temporary (".NAME.part-XXXXXX", shortened where the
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
TGA_HOST_API void TgaInstallOutputCleanup(void);

/* A save into an output, which stays the caller's to commit or discard. */
TGA_HOST_API int32_t TgaHostSaveOutput(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                                       TgaOutput* output, TgaHostError* error);

/* The most input a TGA file within the storage limit `maxBytes` (0: TGA_HOST_DEFAULT_MAX_BYTES)
 * can take: its pixels, raw or in the least favourable run-length packets (a packet byte for
 * every one-byte pixel: twice their storage), and a megabyte for its header, image ID, colour
 * map and what TGA 2.0 files end with. */
TGA_HOST_API uint64_t TgaInputLimit(uint64_t maxBytes);

/* The most bytes a TGA file that starts with `header` (TGA_HEADER_SIZE bytes) can hold: the
 * header, image ID and colour map, its pixels (raw, or for an RLE file in the least favourable
 * packets: one packet byte for every pixel), and room for what TGA 2.0 files end with: a
 * postage stamp of up to TGA_POSTAGE_STAMP_MAX_SIDE pixels a side, a scan-line table, a
 * colour-correction table, the extension area and the footer, and 64 KiB of developer area. A
 * host reading a stream stops there (and at TgaInputLimit). */
TGA_HOST_API uint64_t TgaInputBoundOfHeader(const void* header);

/* Where the pixel data of a file that starts with `header` begins: after the header, the image
 * ID and the colour map, as the filter reads them. */
TGA_HOST_API uint64_t TgaPixelDataOffset(const void* header);

/* For an uncompressed file that starts with `header`, the image rows whose stored bytes all lie
 * within its first `size` bytes, as a band counted from the top (as TgaLoadOptions counts it):
 * the bottom rows of a file stored bottom row first, the top rows of one stored top row first.
 * A band of no rows for an RLE file, whose rows cannot be found without decoding them. A host
 * that receives a file piece by piece loads each band as it completes. */
TGA_HOST_API void TgaStoredBand(const void* header, uint64_t size, int32_t* firstRow, int32_t* rowCount);

/* 1 when the header alone settles a load's form: the file's pixels and colour-map entries have
 * no room for alpha (24-bit colour, 8-bit grey, colour maps of entries up to 24 bits). For any
 * other file, what follows the pixels (the extension area's attribute type) or the pixels
 * themselves (all-zero alpha) decide, so a host must have the whole file before it knows. */
TGA_HOST_API int32_t TgaHeaderSettlesForm(const void* header);

/* Reads an open descriptor (standard input, a pipe) to its end into memory, refusing more than
 * maxBytes (0: TgaInputLimit(0)); at most one byte past maxBytes is read. */
TGA_HOST_API int32_t TgaReadStream(int descriptor, uint64_t maxBytes, TgaBytes* file, TgaHostError* error);

/* Reads on from an open descriptor until `file` holds `size` bytes or the stream ends, when
 * `ended` (which may be null) is set to 1. `file` is empty (zeroed) or holds what an earlier
 * call of this function read; TgaBytesFree releases it. A reader that judges a stream by its
 * first bytes reads them this way, then reads on as far as they allow. */
TGA_HOST_API int32_t TgaReadStreamUpTo(int descriptor, uint64_t size, TgaBytes* file, int32_t* ended,
                                       TgaHostError* error);

/* Judges a TGA stream by its first `size` bytes (at least the header's 18, unless the stream
 * holds fewer): refused when the filter does not read the header, or when its picture passes
 * the limits of `options` (null: the defaults); else `bound` is the most of the stream worth
 * gathering: TgaInputBoundOfHeader, and never more than TgaInputLimit of the options' storage
 * limit. */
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
