/* Imlib2Decode.c - imlib2 as a cross-read reader; see ReaderDriver.h. imlib2 keeps pixels as
 * 32-bit ARGB words, with alpha meaningful only when the image says it has alpha. */
#include "ReaderDriver.h"

#include <Imlib2.h>
#include <stdio.h>
#include <stdlib.h>

/* Loads a file through imlib2 and repacks its pixels as RGBA bytes for the shared driver. main
   hands PrintVersion and Decode to DriverMain, which calls Decode once per input and frees the
   pixels it returns. */
static void PrintVersion(void)
{
    printf("imlib2 %d\n", imlib_version());
}

static int Decode(const char* path, DriverPicture* picture, char* why, size_t why_size)
{
    int error = 0;
    Imlib_Image image = imlib_load_image_with_errno_return(path, &error);
    if (image == NULL) {
        snprintf(why, why_size, "%s", imlib_strerror(error));
        return 0;
    }
    /* The getters below take no image argument; they work on the image set in the context. */
    imlib_context_set_image(image);
    const int width = imlib_image_get_width();
    const int height = imlib_image_get_height();
    const int alpha = imlib_image_has_alpha();
    const DATA32* words = imlib_image_get_data_for_reading_only();
    const size_t bytes = DriverRgbaBytes(width, height);
    unsigned char* pixels = bytes && words ? malloc(bytes) : NULL;
    if (pixels != NULL) {
        for (size_t i = 0; i < bytes / 4u; ++i) {
            const DATA32 word = words[i];
            /* Shifting the word gives the same result in either byte order: 0x80FF4020 becomes FF
               40 20 80, or FF 40 20 FF without alpha. */
            pixels[4 * i + 0] = (unsigned char)(word >> 16);
            pixels[4 * i + 1] = (unsigned char)(word >> 8);
            pixels[4 * i + 2] = (unsigned char)word;
            pixels[4 * i + 3] = alpha ? (unsigned char)(word >> 24) : 0xFF;
        }
        picture->width = width;
        picture->height = height;
        picture->rgba = pixels;
    } else {
        snprintf(why, why_size, "%s", words ? "out of memory" : "no pixel data");
    }
    /* Frees the context's image, and words with it, so this has to follow the copy. */
    imlib_free_image_and_decache();
    return pixels != NULL;
}

int main(int argc, char** argv)
{
    imlib_set_cache_size(0);
    const ReaderDriver driver = {.name = "crossread_imlib2", .print_version = PrintVersion, .decode = Decode};
    return DriverMain(&driver, argc, argv);
}
