/*
 * TgaHostSave.h - saving a picture: the plan of a depth, the metadata, and the targets of a save.
 * Part of the host library's interface; hosts include TgaHost.h, which includes every part.
 */
#ifndef TGA_HOST_SAVE_H
#define TGA_HOST_SAVE_H

#include <stdint.h>

#include "TgaHostLibrary.h"
#include "TgaHostOutput.h"
#include "TgaHostPicture.h"
#include "TgaHostResults.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a save at one depth writes and what it loses, planned once by TgaPictureCheckSave: the picture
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

/* Where the first stored row sits. Top-left (the descriptor's top-to-bottom bit) is the default:
 * every reader measured shows it upright, while some (ImageMagick's convert without
 * -auto-orient, vips) ignore the origin bits and show a bottom-left file, the format's own
 * default, upside down. */
enum { TGA_SAVE_TOP_LEFT = 0, TGA_SAVE_BOTTOM_LEFT = 1 };

/* What a save writes into the file's TGA 2.0 extension area besides the software, date and
 * attribute type, which it always writes, and the image ID that follows the header. Texts are
 * printable ASCII (space to '~'); null or empty is none. TgaMetadataCheck says what is wrong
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
    int32_t depth;           /* 8, 16, 24 or 32; 0: the plan's, else TgaPictureDefaultDepth */
    int32_t rle;             /* 1: run-length encoded; TGA_HOST_DEFAULT_RLE when a host has no say */
    uint64_t maxBytes;       /* memory saves: the file's size; 0: TGA_HOST_DEFAULT_MAX_BYTES */
    const TgaSavePlan* plan; /* a plan of this picture from TgaPictureCheckSave; null: the save plans */
    int32_t origin;          /* TGA_SAVE_TOP_LEFT (0) or TGA_SAVE_BOTTOM_LEFT */
    int32_t plain;           /* 1: the filter's bytes alone: no extension area or footer, alpha
                                bits undeclared; bottom-left, exactly as the filter writes them,
                                or top-left with the descriptor saying so; thumbnail and metadata
                                must be left unset */
    int32_t thumbnail;       /* 1: a postage stamp of at most 64 x 64 in the file's own pixels */
    const TgaMetadata* metadata; /* null: software, date and attribute type only */
} TgaSaveOptions;

/* Set a record to its defaults: a save of the planned or default depth, uncompressed unless
 * TGA_HOST_DEFAULT_RLE says otherwise, top-left, with an extension area and footer; no
 * metadata beyond what every save writes. */
TGA_HOST_API void TgaSaveOptionsInit(TgaSaveOptions* options);
TGA_HOST_API void TgaMetadataInit(TgaMetadata* metadata);

/* The host library sets the descriptor's top-to-bottom bit for top-left saves, plain ones too.
 * Unless the save is plain, it declares the alpha the filter wrote (descriptor bits 0-3: 8 for
 * 32-bit files, 1 for 16-bit ones), puts the metadata's image ID after the header (setting its
 * length there: the colour map and pixels follow it), and ends the file with a TGA 2.0
 * extension area, the postage stamp when asked and the footer: a stamp straight after the
 * pixels is taken by some readers (GraphicsMagick) for the start of another image. The
 * extension area's attribute type is TGA_ATTRIBUTES_ALPHA when a 16 or 32-bit file is made from
 * a picture with an alpha channel or transparent palette entries, and TGA_ATTRIBUTES_RETAINED
 * for one made from an opaque picture (its attribute bits are all set: kept, but no alpha to
 * show); 8 and 24-bit files have none (TGA_ATTRIBUTES_NONE). */
#define TGA_HOST_SOFTWARE_ID "tgafilter"

/* Saves are uncompressed unless a caller asks for RLE: Qt's TGA reader, among others, reads
 * only uncompressed files. */
enum { TGA_HOST_DEFAULT_RLE = 0 };

/* The depth a picture is saved at when none is asked for: 8 for grey and indexed pictures,
 * 32 with transparency or an alpha channel, otherwise 24. */
TGA_HOST_API int32_t TgaPictureDefaultDepth(const TgaPicture* picture);

/* Whether `picture` can be saved at `depth` (0: TgaPictureDefaultDepth), and why not; with `plan`
 * not null, the plan and its warnings, to hand to the save and release with TgaSavePlanFree.
 * 8 bits keeps a palette, the grey levels of a grey picture, or the colours of one with at
 * most 256 of them and no transparency; 16 bits keeps the top five bits of each channel and
 * sets the attribute bit for alpha of 128 or more; 24 bits drops alpha. On failure the plan is
 * left empty. */
TGA_HOST_API int32_t TgaPictureCheckSave(const TgaPicture* picture, int32_t depth, TgaSavePlan* plan,
                                         TgaHostError* error);
TGA_HOST_API void TgaSavePlanFree(TgaSavePlan* plan);

/* TGA_HOST_OK when `metadata` (which may be null) can be written, else TGA_HOST_ERROR_ARGUMENT
 * with the field and the rule it breaks. */
TGA_HOST_API int32_t TgaMetadataCheck(const TgaMetadata* metadata, TgaHostError* error);
/* The same for everything in `options` that does not depend on the picture: the depth, the
 * origin, plain with what it cannot take, and the metadata. Every save checks them before
 * anything is written; a front end can check them as it reads its options. */
TGA_HOST_API int32_t TgaSaveOptionsCheck(const TgaSaveOptions* options, TgaHostError* error);

/* Every save below runs the same way: fltSave writes into a buffered kernel file (ImgKernelFiles.h)
 * whose blocks pass through the host library on their way to the target, so a save holds the
 * picture, one row and a block of at most a MiB. A failure of the target (a full disk, a pipe
 * closed) fails the save with the system's reason and errno in TgaHostError.systemError, whether
 * the filter met it at a write or it showed only when the last block went out. */

/* To the file `path`, replaced whole or not at all: the file is written as a temporary beside it
 * and renamed over it when complete (TgaOutputCreate's rules, none of them asked for). */
TGA_HOST_API int32_t TgaHostSave(const TgaHost* host, const TgaPicture* picture, const char* path,
                                 const TgaSaveOptions* options, TgaHostError* error);

/* Into memory, refused above options->maxBytes. */
TGA_HOST_API int32_t TgaHostSaveMemory(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                                       TgaBytes* file, TgaHostError* error);

/* A caller's writer: takes `count` bytes, the next of the file, and answers 0 when it took them
 * all, or else an errno that says why not (EIO when there is no better one). It is called on the
 * saving thread, with blocks of at most a MiB, never after the save has returned. */
typedef int32_t (*TgaWriteFunction)(void* context, const uint8_t* bytes, uint64_t count);

/* Through the caller's writer: a FILE*, a toolkit's stream, a socket. */
TGA_HOST_API int32_t TgaHostSaveWriter(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                                       TgaWriteFunction write, void* context, TgaHostError* error);
/* To an open descriptor (standard output, a pipe, a device), which stays open. */
TGA_HOST_API int32_t TgaHostSaveDescriptor(const TgaHost* host, const TgaPicture* picture,
                                           const TgaSaveOptions* options, int descriptor, TgaHostError* error);

/* A save into an output, which stays the caller's to commit or discard. */
TGA_HOST_API int32_t TgaHostSaveOutput(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                                       TgaOutput* output, TgaHostError* error);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_SAVE_H */
