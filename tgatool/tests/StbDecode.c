/* StbDecode.c - stb_image as an independent TGA reader for the conformance tests.
 *
 * Usage: tga_stb_decode IN... writes IN.stb.pam beside each input when given --beside, or
 *        tga_stb_decode IN OUT.pam for one file.
 * Every image is asked for as 8-bit RGBA, so what stb_image makes of a file's channels is
 * in the output as it decided it. Exit status 0 when every input decoded; a file stb_image
 * refuses is reported on stderr (with stbi_failure_reason) and leaves no output. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb_image.h>

static int DecodeOne(const char* in, const char* out)
{
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load(in, &width, &height, &channels, 4);
    if (pixels == NULL) {
        fprintf(stderr, "tga_stb_decode: %s: %s\n", in, stbi_failure_reason());
        return 0;
    }
    FILE* file = fopen(out, "wb");
    if (file == NULL) {
        fprintf(stderr, "tga_stb_decode: %s: cannot create\n", out);
        stbi_image_free(pixels);
        return 0;
    }
    fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", width, height);
    const size_t bytes = (size_t)width * (size_t)height * 4u;
    const int ok = fwrite(pixels, 1, bytes, file) == bytes;
    stbi_image_free(pixels);
    return fclose(file) == 0 && ok;
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--beside") != 0)
        return DecodeOne(argv[1], argv[2]) ? 0 : 1;
    if (argc < 3 || strcmp(argv[1], "--beside") != 0) {
        fprintf(stderr, "usage: tga_stb_decode IN OUT.pam | tga_stb_decode --beside IN...\n");
        return 2;
    }
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        const size_t length = strlen(argv[i]);
        char* out = malloc(length + 9);
        if (out == NULL)
            return 1;
        memcpy(out, argv[i], length);
        memcpy(out + length, ".stb.pam", 9);
        failed += DecodeOne(argv[i], out) ? 0 : 1;
        free(out);
    }
    return failed == 0 ? 0 : 1;
}
