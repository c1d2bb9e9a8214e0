/* PngDecode.c - libpng's reading of a PNG, for the tests of tgatool's PNG output: every
 * pixel as 8-bit RGBA, written to OUT after a line "WIDTH HEIGHT". Exits 1 with libpng's
 * message when libpng refuses the file (a broken stream, a bad check value, extra data). */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: tga_png_decode IN.png OUT\n");
        return 2;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        fprintf(stderr, "libpng: %s\n", image.message);
        return 1;
    }
    image.format = PNG_FORMAT_RGBA;
    const size_t size = PNG_IMAGE_SIZE(image);
    png_bytep pixels = malloc(size);
    if (pixels == NULL || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
        fprintf(stderr, "libpng: %s\n", pixels == NULL ? "out of memory" : image.message);
        free(pixels);
        return 1;
    }
    /* A warning (such as extra compressed data after the stream's end) fails the file too. */
    if (image.warning_or_error != 0) {
        fprintf(stderr, "libpng warns: %s\n", image.message);
        free(pixels);
        return 1;
    }
    FILE* out = fopen(argv[2], "wb");
    const int ok = out != NULL && fprintf(out, "%u %u\n", image.width, image.height) > 0 &&
                   fwrite(pixels, 1, size, out) == size;
    free(pixels);
    if (out == NULL || fclose(out) != 0 || !ok) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
