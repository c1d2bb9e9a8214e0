/*
 * TgaHostResults.h - what the host library's calls give back: a result code, its words, and
 * files held in memory.
 * Part of the host library's interface; hosts include TgaHost.h, which includes every part.
 */
#ifndef TGA_HOST_RESULTS_H
#define TGA_HOST_RESULTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's generation: raised with the library's SONAME whenever a name or a record
 * changes so that a host must change with it. */
#define TGA_HOST_API_VERSION 2

/* Exported from libtgahost; everything else in it is hidden. A DLL exports what its build
 * marks dllexport; its users need no mark. */
#if defined(_WIN32) && defined(TGA_HOST_BUILDING_DLL)
#define TGA_HOST_API __declspec(dllexport)
#elif defined(__GNUC__) && !defined(_WIN32)
#define TGA_HOST_API __attribute__((visibility("default")))
#else
#define TGA_HOST_API
#endif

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

/* A file made in memory, or the bytes of a stream read into it. */
typedef struct TgaBytes {
    const uint8_t* data;
    uint64_t size;
    char name[40];           /* the library's */
} TgaBytes;

/* Releases the bytes of a file the library made or read; the record is left empty. */
TGA_HOST_API void TgaBytesFree(TgaBytes* file);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_RESULTS_H */
