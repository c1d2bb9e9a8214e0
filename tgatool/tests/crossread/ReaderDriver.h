/* ReaderDriver.h - what the cross-read test's small C programs share: each wraps one
 * independent TGA reader (SDL_image, imlib2, gdk-pixbuf's own loader) behind one command line,
 *
 *   DRIVER --version            prints the reader's version
 *   DRIVER OUTDIR FILE...       decodes each FILE, writing OUTDIR/NAME.pam (NAME: FILE's base
 *                               name without ".tga"), 8-bit RGB_ALPHA, top row first
 *
 * A file the reader refuses leaves no PAM and one line "FILE: the reader's message" on
 * stderr. Exit status 0 when every file decoded, 1 when one was refused, 2 on a usage or
 * output error. */
#ifndef READER_DRIVER_H
#define READER_DRIVER_H

#include <stddef.h>

/* A decoded picture: width x height pixels of R, G, B, A bytes, top row first, in storage
 * the driver's decode function takes with malloc and the shared main frees. */
typedef struct DriverPicture {
    int width;
    int height;
    unsigned char* rgba;
} DriverPicture;

typedef struct ReaderDriver {
    const char* name;
    /* The reader's version, as it reports it. */
    void (*print_version)(void);
    /* Decodes `path` into `picture` and returns 1, or returns 0 with the reader's words in `why`. */
    int (*decode)(const char* path, DriverPicture* picture, char* why, size_t why_size);
} ReaderDriver;

/* The bytes of a width x height RGBA picture, or 0 when either side is not positive or the
 * count would not fit in a size_t. */
size_t DriverRgbaBytes(int width, int height);

int DriverMain(const ReaderDriver* driver, int argc, char** argv);

#endif
