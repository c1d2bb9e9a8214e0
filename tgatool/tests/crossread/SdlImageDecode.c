/* SdlImageDecode.c - SDL_image (IMG_Load) as a cross-read reader; see ReaderDriver.h. */
#include "ReaderDriver.h"

#include <SDL.h>
#include <SDL_image.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void PrintVersion(void)
{
    /* The version of the library linked at run time, which can differ from that of the headers
       compiled against. */
    const SDL_version* version = IMG_Linked_Version();
    printf("SDL_image %d.%d.%d\n", version->major, version->minor, version->patch);
}

static int Decode(const char* path, DriverPicture* picture, char* why, size_t why_size)
{
    SDL_Surface* loaded = IMG_Load(path);
    /* RGBA32 names a byte order, not a packed layout, so memory holds R, G, B, A on little- and
       big-endian hosts alike. */
    SDL_Surface* rgba = loaded ? SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0) : NULL;
    const size_t bytes = rgba ? DriverRgbaBytes(rgba->w, rgba->h) : 0;
    unsigned char* pixels = bytes ? malloc(bytes) : NULL;
    int ok = 0;
    if (pixels == NULL) {
        /* A nonzero `bytes` means both SDL steps succeeded and only malloc failed, which SDL's
           error text would not cover. */
        snprintf(why, why_size, "%s", loaded && rgba && bytes ? "out of memory" : SDL_GetError());
        goto done;
    }
    if (SDL_MUSTLOCK(rgba) && SDL_LockSurface(rgba) != 0) {
        snprintf(why, why_size, "%s", SDL_GetError());
        goto done;
    }
    const size_t row = (size_t)rgba->w * 4u;
    /* Rows go one at a time because pitch may include padding, while the picture is packed: width
       3 takes 12 bytes a row. */
    for (int y = 0; y < rgba->h; ++y)
        memcpy(pixels + (size_t)y * row, (const unsigned char*)rgba->pixels + (size_t)y * (size_t)rgba->pitch, row);
    if (SDL_MUSTLOCK(rgba))
        SDL_UnlockSurface(rgba);
    picture->width = rgba->w;
    picture->height = rgba->h;
    picture->rgba = pixels;
    /* The caller now owns the buffer; clearing this pointer makes the shared free below a no-op. */
    pixels = NULL;
    ok = 1;
done:
    free(pixels);
    SDL_FreeSurface(rgba);
    SDL_FreeSurface(loaded);
    return ok;
}

int main(int argc, char** argv)
{
    const ReaderDriver driver = {.name = "crossread_sdl_image", .print_version = PrintVersion, .decode = Decode};
    return DriverMain(&driver, argc, argv);
}
