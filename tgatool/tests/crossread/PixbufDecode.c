/* PixbufDecode.c - gdk-pixbuf's own TGA loader as a cross-read reader; see ReaderDriver.h.
 * The loader is asked for by its format name, "tga", so no other module that claims TGA files
 * (ours among them) can take its place; GDK_PIXBUF_MODULE_FILE names a cache holding it. */
#include "ReaderDriver.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void PrintVersion(void)
{
    printf("gdk-pixbuf %s\n", GDK_PIXBUF_VERSION);
}

static void CopyRgba(const GdkPixbuf* pixbuf, unsigned char* out)
{
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const size_t stride = (size_t)gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
        const guint8* row = pixels + (size_t)y * stride;
        for (int x = 0; x < width; ++x, out += 4) {
            const guint8* pixel = row + (size_t)x * (size_t)channels;
            memcpy(out, pixel, 3);
            out[3] = channels == 4 ? pixel[3] : 0xFF;
        }
    }
}

static int Decode(const char* path, DriverPicture* picture, char* why, size_t why_size)
{
    GError* error = NULL;
    gchar* contents = NULL;
    gsize length = 0;
    GdkPixbufLoader* loader = NULL;
    unsigned char* pixels = NULL;
    int ok = 0;
    if (!g_file_get_contents(path, &contents, &length, &error))
        goto done;
    loader = gdk_pixbuf_loader_new_with_type("tga", &error);
    if (loader == NULL)
        goto done;
    const gboolean written = gdk_pixbuf_loader_write(loader, (const guchar*)contents, length, &error);
    /* Closed in either case, as a loader must be; the first error is the one reported. */
    const gboolean closed = gdk_pixbuf_loader_close(loader, written ? &error : NULL);
    if (!written || !closed)
        goto done;
    const GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    const int bits = pixbuf ? gdk_pixbuf_get_bits_per_sample(pixbuf) : 0;
    const size_t bytes = pixbuf ? DriverRgbaBytes(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)) : 0;
    pixels = bytes && bits == 8 ? malloc(bytes) : NULL;
    if (pixels == NULL) {
        snprintf(why, why_size, "%s", pixbuf == NULL ? "no picture after the load" : bits != 8 ? "not 8 bits a sample"
                                                                                             : "out of memory");
        goto done;
    }
    CopyRgba(pixbuf, pixels);
    picture->width = gdk_pixbuf_get_width(pixbuf);
    picture->height = gdk_pixbuf_get_height(pixbuf);
    picture->rgba = pixels;
    pixels = NULL;
    ok = 1;
done:
    if (!ok && error != NULL)
        snprintf(why, why_size, "%s", error->message);
    g_clear_error(&error);
    free(pixels);
    if (loader != NULL)
        g_object_unref(loader);
    g_free(contents);
    return ok;
}

int main(int argc, char** argv)
{
    const ReaderDriver driver = {.name = "crossread_gdk_pixbuf", .print_version = PrintVersion, .decode = Decode};
    return DriverMain(&driver, argc, argv);
}
