/*
 * TgaFilter.h - what an imaging host sees of the TGA file-format filter.
 *
 * The filter is a shared library with three C entry points:
 *   fltInfo  reads the 18-byte header through a handle the host opened and fills FileInfo;
 *   fltLoad  opens a file, sets the bitmap's palette and orientation, and hands every pixel
 *            row, exactly as the file stores it, to the host's RowCallback;
 *   fltSave  pulls rows through the host's save callbacks and writes an 8, 16, 24 or 32-bit
 *            TGA file, uncompressed or run-length encoded.
 * It converts no pixels: that is the host's work inside its callbacks.
 *
 * Every record is packed (no alignment gaps) and 64-bit only: pointers, handles and function
 * pointers are 8 bytes, counts and codes int32. Fields marked "host" belong to the host; the
 * filter never reads or writes them. This header compiles as C99 and as C++.
 */
#ifndef TGA_FILTER_H
#define TGA_FILTER_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TGA_FILTER_API __attribute__((visibility("default")))
#else
#define TGA_FILTER_API
#endif

/* ---- Status codes: 1 is success, 0 and negative values are failures; any other value is a
 * host callback's own result passed back unchanged. ---- */
enum {
    STATUS_SUCCESS = 1,
    STATUS_FAILURE = 0,
    STATUS_NO_MEMORY = -1,
    STATUS_WRITE_FAILED = -5,
    STATUS_READ_FAILED = -7,
    STATUS_NO_FILE_NAME = -8,
    STATUS_BAD_FORMAT = -9,
    STATUS_OPEN_FAILED = -10,
    STATUS_BAD_IMAGE_TYPE = -12,
    STATUS_NULL_ARGUMENT = -13,
    STATUS_CREATE_FAILED = -14,
    STATUS_BAD_BITS_PER_PIXEL = -27
};

/* Format ids: FileInfo.formatId and FilterSaveRequest.formatId. */
enum { FORMAT_TGA = 4, FORMAT_TGA_RLE = 262 };

/* View perspectives: which row comes first in memory. */
enum { VIEW_TOP_LEFT = 1, VIEW_BOTTOM_LEFT = 4 };

/* Row flags handed to RowCallback, OR-ed together. */
enum {
    ROW_FLAGS_BASE = 0x3,        /* on every row */
    ROW_FLAG_FIRST = 0x4,        /* first row of this delivery */
    ROW_FLAG_LAST = 0x8,         /* last row of the band (of the image, for RLE files) */
    ROW_FLAG_UNCOMPRESSED = 0x20 /* the file is not run-length encoded */
};

/* FileInfo.flags: set by fltInfo for 16-bit files; every other bit is left alone. */
enum { INFO_FLAG_16BIT = 0x800 };

/* Save flag that fltSave adds for depths above 8 bits before calling SaveBeginCallback. */
enum { SAVE_FLAG_DEEP = 0x1000 };

#pragma pack(push, 1)

/* One palette colour, blue first. */
typedef struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
} PaletteEntry;

typedef struct Bitmap {
    uint32_t recordSize;        /* host */
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t colourCount;        /* written by fltLoad, at most 256 */
    int32_t viewPerspective;    /* VIEW_TOP_LEFT or VIEW_BOTTOM_LEFT */
    int32_t paletteFlag;        /* 0: the file's colour map indexes pixels of at most 8 bits */
    uint8_t* pixels;            /* host: pixel storage */
    int64_t stride;             /* host: bytes from one row in memory to the next */
    PaletteEntry palette[256];  /* host: where the kernel's set palette copies to */
    uint32_t hostFlags;         /* host */
} Bitmap;

typedef struct FileInfo {
    uint32_t recordSize;        /* host */
    int32_t formatId;           /* FORMAT_TGA or FORMAT_TGA_RLE */
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    uint64_t imageSize;         /* bytes with every row padded to 4 bytes */
    char16_t compressionName[20]; /* UTF-16, zero-terminated; set for RLE files only */
    int32_t viewPerspective;
    int32_t paletteFlag;
    int32_t flags;              /* INFO_FLAG_16BIT */
    uint32_t hostReserved[4];   /* host */
} FileInfo;

typedef struct FilterInfoRequest {
    uint32_t recordSize;        /* host */
    int64_t fileHandle;         /* opened by the host through KernelOpen; stays open */
    FileInfo* fileInfo;
    void* hostData;             /* host */
} FilterInfoRequest;

/* Called once per delivered row; 1 goes on, anything else stops the load with that value. */
typedef int32_t (*RowCallback)(void* userData, Bitmap* bitmap, uint8_t* row, int32_t flags,
                               int32_t rowIndex, int32_t lineCount, void* callbackValue);

typedef struct FilterLoadRequest {
    uint32_t recordSize;        /* host */
    const char* fileName;       /* UTF-8, zero-terminated */
    Bitmap* bitmap;
    RowCallback rowCallback;
    void* callbackValue;        /* last argument of rowCallback */
    int32_t readBufferSize;     /* read buffer of raw files; size hint for RLE files */
    int32_t firstRow;           /* band of a raw file, counted from the top */
    int32_t rowCount;
    void* userData;             /* first argument of rowCallback */
    uint32_t hostReserved;      /* host */
} FilterLoadRequest;

/* 8 host bytes, then the colour table an 8-bit save writes; a host may put more after it. */
typedef struct SaveContext {
    uint8_t hostHeader[8];      /* host */
    PaletteEntry colourTable[256];
} SaveContext;

/* Prepares a bitmap at the requested depth, a row buffer and (for 8 bits) a SaveContext.
 * A result of 1 or more lets the save go on. */
typedef int32_t (*SaveBeginCallback)(Bitmap* bitmap, Bitmap** preparedBitmap, int32_t bitsPerPixel,
                                     int32_t* saveFlags, uint8_t** rowBuffer, int32_t rowsPerCall,
                                     void* callbackValue1, void* callbackValue2,
                                     SaveContext** context);
/* Fills the row buffer with source row `row` (memory order) in the file's pixel layout. */
typedef int32_t (*SaveRowCallback)(Bitmap* bitmap, Bitmap* preparedBitmap, uint8_t* rowBuffer,
                                   int32_t row, int32_t rowCount, int32_t saveFlags,
                                   void* callbackValue1, void* callbackValue2, SaveContext* context);
/* Called last on every save that called SaveBeginCallback; its result is ignored. */
typedef int32_t (*SaveEndCallback)(Bitmap* bitmap, Bitmap** preparedBitmap, int32_t* saveFlags,
                                   uint8_t** rowBuffer, SaveContext** context);

typedef struct FilterSaveRequest {
    uint32_t recordSize;        /* host */
    const char* fileName;       /* UTF-8, zero-terminated */
    Bitmap* bitmap;             /* the source bitmap */
    int32_t bitsPerPixel;       /* 8, 16, 24 or 32 */
    int32_t formatId;           /* FORMAT_TGA_RLE for RLE; anything else writes raw */
    int32_t saveFlags;          /* in and out: holds what SaveBeginCallback left */
    void* callbackValue1;
    void* callbackValue2;
    SaveBeginCallback beginCallback;
    SaveEndCallback endCallback;
    SaveRowCallback rowCallback;
    uint32_t hostReserved;      /* host */
} FilterSaveRequest;

#pragma pack(pop)

/* ---- Layout pins: a host built elsewhere relies on these offsets. ---- */
#ifdef __cplusplus
#define TGA_STATIC_ASSERT static_assert
#else
#define TGA_STATIC_ASSERT _Static_assert
#endif
TGA_STATIC_ASSERT(sizeof(void*) == 8, "the filter's records are 64-bit only");
TGA_STATIC_ASSERT(sizeof(PaletteEntry) == 4, "PaletteEntry");
TGA_STATIC_ASSERT(offsetof(Bitmap, width) == 4 && offsetof(Bitmap, height) == 8 &&
                  offsetof(Bitmap, bitsPerPixel) == 12 && offsetof(Bitmap, colourCount) == 16 &&
                  offsetof(Bitmap, viewPerspective) == 20 && offsetof(Bitmap, paletteFlag) == 24 &&
                  offsetof(Bitmap, pixels) == 28 && offsetof(Bitmap, palette) == 44 &&
                  sizeof(Bitmap) == 1072, "Bitmap layout");
TGA_STATIC_ASSERT(offsetof(FileInfo, formatId) == 4 && offsetof(FileInfo, imageSize) == 20 &&
                  offsetof(FileInfo, compressionName) == 28 &&
                  offsetof(FileInfo, viewPerspective) == 68 && offsetof(FileInfo, paletteFlag) == 72 &&
                  offsetof(FileInfo, flags) == 76 && sizeof(FileInfo) == 96, "FileInfo layout");
TGA_STATIC_ASSERT(offsetof(FilterInfoRequest, fileHandle) == 4 &&
                  offsetof(FilterInfoRequest, fileInfo) == 12 && sizeof(FilterInfoRequest) == 28,
                  "FilterInfoRequest layout");
TGA_STATIC_ASSERT(offsetof(FilterLoadRequest, fileName) == 4 && offsetof(FilterLoadRequest, bitmap) == 12 &&
                  offsetof(FilterLoadRequest, rowCallback) == 20 &&
                  offsetof(FilterLoadRequest, callbackValue) == 28 &&
                  offsetof(FilterLoadRequest, readBufferSize) == 36 &&
                  offsetof(FilterLoadRequest, firstRow) == 40 && offsetof(FilterLoadRequest, rowCount) == 44 &&
                  offsetof(FilterLoadRequest, userData) == 48 && sizeof(FilterLoadRequest) == 60,
                  "FilterLoadRequest layout");
TGA_STATIC_ASSERT(offsetof(SaveContext, colourTable) == 8 && sizeof(SaveContext) == 1032,
                  "SaveContext layout");
TGA_STATIC_ASSERT(offsetof(FilterSaveRequest, fileName) == 4 && offsetof(FilterSaveRequest, bitmap) == 12 &&
                  offsetof(FilterSaveRequest, bitsPerPixel) == 20 &&
                  offsetof(FilterSaveRequest, formatId) == 24 && offsetof(FilterSaveRequest, saveFlags) == 28 &&
                  offsetof(FilterSaveRequest, callbackValue1) == 32 &&
                  offsetof(FilterSaveRequest, callbackValue2) == 40 &&
                  offsetof(FilterSaveRequest, beginCallback) == 48 &&
                  offsetof(FilterSaveRequest, endCallback) == 56 &&
                  offsetof(FilterSaveRequest, rowCallback) == 64 && sizeof(FilterSaveRequest) == 76,
                  "FilterSaveRequest layout");

/* ---- Entry points: each takes its request and returns a status; a null request gives
 * STATUS_NULL_ARGUMENT without touching anything. ---- */

/* Fills *request->fileInfo from the header; on failure the record is left as it was.
 *   STATUS_SUCCESS
 *   STATUS_NULL_ARGUMENT       the request or its fileInfo is null
 *   STATUS_FAILURE             fewer than 18 header bytes, or a true-colour or grey depth
 *                              other than 8, 16, 24 or 32
 *   STATUS_BAD_FORMAT          colour-map type, image type, or a colour-mapped image whose
 *                              depth is not 8 or that has no colour map */
TGA_FILTER_API int32_t fltInfo(FilterInfoRequest* request);

/* Hands every row of the file (of the band, for uncompressed files) to request->rowCallback.
 *   STATUS_SUCCESS
 *   STATUS_NULL_ARGUMENT       the request, its bitmap or its row callback is null
 *   STATUS_BAD_BITS_PER_PIXEL  the bitmap's depth is not 1, 4, 8, 16, 24 or 32
 *   STATUS_NO_FILE_NAME        the file name is null
 *   STATUS_OPEN_FAILED         the file cannot be opened for reading
 *   STATUS_READ_FAILED         the file ends inside the header, the image ID or the pixel
 *                              data (the rows before that point have been delivered)
 *   STATUS_BAD_FORMAT          the header is refused, or the colour map is longer than 256
 *                              entries or 1024 bytes, or is cut short
 *   STATUS_NO_MEMORY           no row buffer
 *   STATUS_FAILURE             no read-ahead buffer
 *   any other value            what the row callback answered instead of 1 */
TGA_FILTER_API int32_t fltLoad(FilterLoadRequest* request);

/* Writes the source bitmap's rows, pulled through the request's callbacks, as a TGA file.
 *   STATUS_SUCCESS
 *   STATUS_NULL_ARGUMENT       the request, its bitmap or one of its three callbacks is null
 *   STATUS_BAD_BITS_PER_PIXEL  the requested depth is not 8, 16, 24 or 32, or the prepared
 *                              bitmap's depth differs from it
 *   STATUS_BAD_FORMAT          the source bitmap is wider or taller than 65535 pixels (or
 *                              negative); no callback is called
 *   STATUS_FAILURE             the begin callback left the prepared bitmap, the row buffer or
 *                              (for 8 bits) the SaveContext unset, or prepared a bitmap of
 *                              another width or height
 *   STATUS_CREATE_FAILED       the file cannot be created
 *   STATUS_WRITE_FAILED        the header, the colour map or a row was not fully written
 *   STATUS_NO_MEMORY           an RLE row's buffers could not be allocated
 *   any other value            what the begin callback answered below 1, or what the row
 *                              callback answered instead of 1 */
TGA_FILTER_API int32_t fltSave(FilterSaveRequest* request);

/* The name of a status and a short phrase, for messages; costs no export. */
static inline const char* TgaStatusName(int32_t status)
{
    switch (status) {
    case STATUS_SUCCESS: return "STATUS_SUCCESS";
    case STATUS_FAILURE: return "STATUS_FAILURE";
    case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
    case STATUS_WRITE_FAILED: return "STATUS_WRITE_FAILED";
    case STATUS_READ_FAILED: return "STATUS_READ_FAILED";
    case STATUS_NO_FILE_NAME: return "STATUS_NO_FILE_NAME";
    case STATUS_BAD_FORMAT: return "STATUS_BAD_FORMAT";
    case STATUS_OPEN_FAILED: return "STATUS_OPEN_FAILED";
    case STATUS_BAD_IMAGE_TYPE: return "STATUS_BAD_IMAGE_TYPE";
    case STATUS_NULL_ARGUMENT: return "STATUS_NULL_ARGUMENT";
    case STATUS_CREATE_FAILED: return "STATUS_CREATE_FAILED";
    case STATUS_BAD_BITS_PER_PIXEL: return "STATUS_BAD_BITS_PER_PIXEL";
    default: return "callback result";
    }
}

static inline const char* TgaStatusPhrase(int32_t status)
{
    switch (status) {
    case STATUS_SUCCESS: return "done";
    case STATUS_FAILURE: return "failed (short header, unsupported depth, no input buffer or the host refused)";
    case STATUS_NO_MEMORY: return "out of memory";
    case STATUS_WRITE_FAILED: return "could not write the whole file";
    case STATUS_READ_FAILED: return "the file ends too early";
    case STATUS_NO_FILE_NAME: return "no file name given";
    case STATUS_BAD_FORMAT: return "not a TGA variant this filter reads";
    case STATUS_OPEN_FAILED: return "cannot open the file for reading";
    case STATUS_BAD_IMAGE_TYPE: return "unsupported image type";
    case STATUS_NULL_ARGUMENT: return "a required pointer is null";
    case STATUS_CREATE_FAILED: return "cannot create the file";
    case STATUS_BAD_BITS_PER_PIXEL: return "unsupported bits per pixel";
    default: return "stopped by the host";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* TGA_FILTER_H */
