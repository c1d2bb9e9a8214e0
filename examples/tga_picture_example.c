/* tga_picture_example.c - a host that leaves the host's work to the host library.
 *
 * Makes a 3 x 2 RGBA picture, saves it as a run-length encoded 32-bit TGA file in memory, loads
 * it back as RGB or RGBA, and again as a one-row band, and checks every pixel; then writes the
 * file to the path given. Build against an installed package:
 *   cc tga_picture_example.c $(pkg-config --cflags --libs tgahost) -o tga_picture_example
 * or with CMake: find_package(TgaFilter) and link TgaFilter::tgahost.
 */
#include <stdio.h>
#include <string.h>

#include <TgaHost.h>

static int Fail(const char* what, const TgaHostError* error)
{
    fprintf(stderr, "tga_picture_example: %s: %s\n", what, error->message);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: tga_picture_example OUT.tga\n");
        return 2;
    }
    TgaHostError error;
    TgaHost* host = TgaHostOpen(NULL, &error); /* the filter installed beside the library */
    if (host == NULL)
        return Fail("open", &error);

    TgaPicture picture;
    if (TgaPictureAllocate(&picture, 3, 2, TGA_FORM_RGBA, 0, &error) != TGA_HOST_OK)
        return Fail("allocate", &error);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            uint8_t* p = picture.pixels + y * picture.stride + x * 4;
            p[0] = (uint8_t)(40 * x);
            p[1] = (uint8_t)(100 * y);
            p[2] = 7;
            p[3] = (uint8_t)(255 - 60 * x);
        }

    TgaSaveOptions save;
    TgaSaveOptionsInit(&save);
    save.depth = 32;
    save.rle = 1;
    TgaBytes file;
    if (TgaHostSaveMemory(host, &picture, &save, &file, &error) != TGA_HOST_OK)
        return Fail("save", &error);

    TgaLoadOptions load;
    TgaLoadOptionsInit(&load);
    load.form = TGA_LOAD_RGB_OR_RGBA;
    TgaPicture loaded;
    if (TgaHostLoadMemory(host, file.data, file.size, &load, &loaded, &error) != TGA_HOST_OK)
        return Fail("load", &error);
    int same = loaded.form == TGA_FORM_RGBA && loaded.width == 3 && loaded.height == 2;
    for (int y = 0; same && y < 2; ++y)
        same = memcmp(loaded.pixels + y * loaded.stride, picture.pixels + y * picture.stride, 12) == 0;
    TgaPictureFree(&loaded);

    load.firstRow = 1;
    load.rowCount = 1;
    if (TgaHostLoadMemory(host, file.data, file.size, &load, &loaded, &error) != TGA_HOST_OK)
        return Fail("load a band", &error);
    same = same && loaded.height == 1 && loaded.firstRow == 1 && loaded.imageHeight == 2 &&
           memcmp(loaded.pixels, picture.pixels + picture.stride, 12) == 0;
    TgaPictureFree(&loaded);

    FILE* out = fopen(argv[1], "wb");
    const int written = out != NULL && fwrite(file.data, 1, file.size, out) == file.size;
    if (out != NULL)
        fclose(out);
    printf("tga_picture_example: %llu bytes, loaded back %s%s\n", (unsigned long long)file.size,
           same ? "the same pixels" : "DIFFERENT pixels", written ? "" : ", NOT written");
    TgaBytesFree(&file);
    TgaPictureFree(&picture);
    TgaHostClose(host);
    return same && written ? 0 : 1;
}
