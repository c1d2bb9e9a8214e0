/*
 * TgaHostFacts.h - what a file says about itself: its header, the filter's report, and what a
 * TGA 2.0 file carries around its pixels.
 * Part of the host library's interface; hosts include TgaHost.h, which includes every part.
 */
#ifndef TGA_HOST_FACTS_H
#define TGA_HOST_FACTS_H

#include <stdint.h>

#include "TgaFormat.h"
#include "TgaHostLibrary.h"
#include "TgaHostResults.h"

#ifdef __cplusplus
extern "C" {
#endif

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
/* The facts of a TGA file read from a descriptor that cannot be sought in (standard input, a
 * pipe, a device), as TgaHostInfo reads a path that is not a regular file: its header judged
 * with the default limits before more is read, then at most as far as the header implies,
 * holding only the header, image ID, colour map and the stream's last bytes, where what TGA 2.0
 * files end with lies. An area the footer places before those bytes is named in `problems`, as
 * is a stream that runs on past the most a file of its header takes. */
TGA_HOST_API int32_t TgaHostInfoDescriptor(const TgaHost* host, int descriptor, TgaFileFacts* facts,
                                           TgaHostError* error);

/* A whole file checked: its pixel data walked to its end (RLE packet by packet, colour-map
 * indices looked up) in one block of memory, however large the picture the header claims, and
 * every problem named: the file cut short (how many pixels it holds), the last RLE packet
 * running past the picture, pixels indexing no colour-map entry, bytes after the pixels that no
 * TGA 2.0 area accounts for, and what TgaFileFacts.problems says of the areas. */
typedef struct TgaFileCheck {
    int32_t damaged;                          /* 1: at least one problem was found */
    uint64_t pixelsEnd;                       /* where the pixel data ends as walked (the file's end when cut) */
    char problems[TGA_HOST_MESSAGE_CAPACITY]; /* every problem in words, "; " between them;
                                                 empty when the file is sound */
} TgaFileCheck;

/* TGA_HOST_OK when the check ran, the file sound or not, with its facts in `facts` (which may be
 * null) as TgaHostInfo gives them, from the same read: a pipe is read once, as far as its header
 * says. The errors of TgaHostInfo when the file cannot be read or the filter refuses it. */
TGA_HOST_API int32_t TgaHostCheckFile(const TgaHost* host, const char* path, TgaFileFacts* facts, TgaFileCheck* check,
                                      TgaHostError* error);
TGA_HOST_API int32_t TgaHostCheckFileMemory(const TgaHost* host, const void* bytes, uint64_t size, TgaFileFacts* facts,
                                            TgaFileCheck* check, TgaHostError* error);
/* A check with the facts of the same file: the facts' keys, as TgaFileFactsToJson and
 * TgaFileFactsToText render them, then the check's: "damaged" (a flag) and "damage" (its
 * problems, none when sound). */
TGA_HOST_API uint64_t TgaFileCheckToJson(const TgaFileCheck* check, const TgaFileFacts* facts, const char* fileName,
                                         char* buffer, uint64_t capacity);
TGA_HOST_API uint64_t TgaFileCheckToText(const TgaFileCheck* check, const TgaFileFacts* facts, const char* fileName,
                                         char* buffer, uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_FACTS_H */
