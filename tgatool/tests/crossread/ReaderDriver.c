/* ReaderDriver.c - the command line every cross-read driver shares (see ReaderDriver.h). */
#include "ReaderDriver.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs a decoder over the input files and writes each picture as a PAM file in the output
   directory. DriverMain calls the driver's decode, builds the output path with PamPathFor and
   writes through WritePam. DriverRgbaBytes gives decoders and writer the same buffer size, with 0
   for dimensions that are not positive or do not fit. */
size_t DriverRgbaBytes(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    /* Two ints of at most 2^31 - 1, times 4, stay below 2^64, so the product cannot wrap before
       the comparison. */
    const uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
    return bytes > SIZE_MAX ? 0 : (size_t)bytes;
}

/* OUTDIR/NAME.pam for FILE, in storage the caller frees; null when out of memory. */
static char* PamPathFor(const char* out_dir, const char* file)
{
    const char* slash = strrchr(file, '/');
    const char* base = slash ? slash + 1 : file;
    size_t base_length = strlen(base);
    /* A file named just ".tga" keeps its whole name, so the base is never emptied here. */
    if (base_length > 4 && strcmp(base + base_length - 4, ".tga") == 0)
        base_length -= 4;
    /* sizeof ".pam" includes the terminator: "out" and "a.tga" need 3 + 1 + 1 + 5 = 10 bytes. */
    const size_t size = strlen(out_dir) + 1 + base_length + sizeof ".pam";
    char* path = malloc(size);
    if (path != NULL)
        snprintf(path, size, "%s/%.*s.pam", out_dir, (int)base_length, base);
    return path;
}

static int WritePam(const char* path, const DriverPicture* picture)
{
    FILE* file = fopen(path, "wb");
    if (file == NULL) {
        fprintf(stderr, "%s: cannot create: %s\n", path, strerror(errno));
        return 0;
    }
    const size_t bytes = DriverRgbaBytes(picture->width, picture->height);
    fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", picture->width,
            picture->height);
    const int written = fwrite(picture->rgba, 1, bytes, file) == bytes;
    /* Buffered bytes may fail only at the close, so its result counts too. */
    const int closed = fclose(file) == 0;
    if (!written || !closed)
        fprintf(stderr, "%s: cannot write: %s\n", path, strerror(errno));
    return written && closed;
}

int DriverMain(const ReaderDriver* driver, int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        driver->print_version();
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: %s --version | %s OUTDIR FILE...\n", driver->name, driver->name);
        return 2;
    }
    int refused = 0;
    for (int i = 2; i < argc; ++i) {
        DriverPicture picture = {0, 0, NULL};
        char why[512] = "";
        /* A refused file is noted and the loop goes on, whereas a failed write ends the run with
           2. */
        if (!driver->decode(argv[i], &picture, why, sizeof why)) {
            fprintf(stderr, "%s: %s\n", argv[i], why[0] ? why : "refused, without a message");
            refused = 1;
            continue;
        }
        char* out = PamPathFor(argv[1], argv[i]);
        const int written = out != NULL && WritePam(out, &picture);
        free(out);
        /* Decoders must allocate rgba with malloc, since it is freed here. */
        free(picture.rgba);
        if (!written)
            return 2;
    }
    return refused;
}
