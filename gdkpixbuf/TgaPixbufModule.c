/*
 * TgaPixbufModule.c - a gdk-pixbuf loader module for TGA images, over the host library.
 *
 * gdk-pixbuf programs (image viewers, thumbnailers, file managers) reach TGA files through
 * this module once it is listed in their loaders.cache. The module only speaks gdk-pixbuf:
 * reading, converting and writing are the host library's (TgaHost.h), which loads the filter.
 *
 * An incremental load (begin_load, load_increment, stop_load) is judged by its header: the
 * increment that brings the header's last byte has the host library check it as a load would,
 * so a stream that is no TGA we read is refused there, the size callback comes then, and the
 * header bounds how many bytes may follow. The rows of an uncompressed file are shown as they
 * arrive: the pixbuf is prepared once the pixel data begins, and each increment that completes
 * rows has the host library load that band into it and reports the band (area_updated); a file
 * stored bottom row first fills from the bottom. An RLE file is decoded when the load stops:
 * the filter decodes from a file's start, so decoding as the bytes come would decode the start
 * again and again. gdk_pixbuf_new_from_file's whole-file load (load) has the host library read
 * the file itself. Results are RGB, or RGBA when the file carries alpha, 8 bits, top row first;
 * a picture decoded whole is the host library's storage, handed to the pixbuf without a copy.
 * The author, comment and software of the file's extension area become the pixbuf's options;
 * a loader sets them when it closes, since they follow the pixels.
 *
 * Saves go through the host library's stream save into what gdk-pixbuf hands the module (the
 * FILE* of gdk_pixbuf_save, the function of the callback, buffer and stream saves), a block at
 * a time, so a save of any size holds the pixbuf and a block, never the file.
 *
 * Every failure is a GError in GDK_PIXBUF_ERROR whose message carries the host library's
 * words, which end with the filter's status when the filter gave one; a save that could not be
 * written is one in G_FILE_ERROR with the system's reason, and a callback's own error is passed
 * on as it came.
 */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gmodule.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "TgaFormat.h"
#include "TgaHost.h"

#define TGA_PIXBUF_FORMAT_NAME "tgafilter"


typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    gboolean progressive;  /* the rows of an uncompressed file are placed as they arrive */
    guint8 *bytes;         /* what the increments brought, in order */
    gsize length;
    gsize capacity;
    guint64 most;          /* the bytes the input may bring: the header's, then what it implies */
    gboolean header_seen;  /* the host library has checked the header */
    gboolean rle;
    guint64 pixel_offset;  /* where the pixel data begins */
    int32_t width;
    int32_t height;
    GdkPixbuf *pixbuf;     /* once prepared: the picture, black where no row has arrived yet */
    int32_t placed_first;  /* the band of image rows placed in it */
    int32_t placed_count;
    gboolean size_told;    /* the size callback has had the picture's size */
    gboolean failed;       /* an increment failed; the load is over */
} TgaLoadContext;

/* ---- the host library, opened once for the process */

static const TgaHost *
tga_pixbuf_host (GError **error)
{
    static gsize opened = 0;
    static TgaHost *host = NULL;
    static TgaHostError failure;

    if (g_once_init_enter (&opened)) {
        host = TgaHostOpen (NULL, &failure);
        g_once_init_leave (&opened, 1);
    }
    if (host == NULL)
        g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "Cannot start the TGA filter: %s",
                     failure.message);
    return host;
}

/* The gdk-pixbuf error code that fits a host library failure. */
static GdkPixbufError
tga_pixbuf_error_code (const TgaHostError *failure, gboolean saving)
{
    switch (failure->code) {
    case TGA_HOST_ERROR_LIMIT:
    case TGA_HOST_ERROR_NO_MEMORY:
        return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case TGA_HOST_ERROR_UNSUPPORTED:
        /* a save the depth cannot hold is a bad option; a load of a layout no host converts
         * is a kind of TGA not supported */
        return saving ? GDK_PIXBUF_ERROR_BAD_OPTION : GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case TGA_HOST_ERROR_ARGUMENT:
        return saving ? GDK_PIXBUF_ERROR_BAD_OPTION : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case TGA_HOST_ERROR_FILTER:
        return saving ? GDK_PIXBUF_ERROR_FAILED : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case TGA_HOST_ERROR_INCONSISTENT:
        return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    default:
        return GDK_PIXBUF_ERROR_FAILED;
    }
}

static void
tga_pixbuf_host_error (GError **error, const char *what, const TgaHostError *failure, gboolean saving)
{
    g_set_error (error, GDK_PIXBUF_ERROR, (gint) tga_pixbuf_error_code (failure, saving), "%s: %s", what,
                 failure->message);
}

/* ---- loading */

/* Every load of the module, whole or a band: RGB, or RGBA where the file carries alpha. */
static TgaLoadOptions
tga_pixbuf_load_options (void)
{
    TgaLoadOptions options;
    TgaLoadOptionsInit (&options);
    options.form = TGA_LOAD_RGB_OR_RGBA;
    return options;
}

static void
tga_pixbuf_free_picture (guchar *pixels, gpointer data)
{
    (void) pixels;
    TgaPicture *picture = data;
    TgaPictureFree (picture);
    g_free (picture);
}

/* The texts of the file's extension area as the pixbuf's options, under the keys gdk-pixbuf's
 * PNG loader gives the same texts (PNG's keywords Author, Comment and Software), which its PNG
 * saver also takes: a program that reads them from one format finds them in the other, and one
 * that passes them on to a PNG save keeps them. The four comment lines are one text, a line
 * each, the empty lines at its end left out. */
static void
tga_pixbuf_set_texts (GdkPixbuf *pixbuf, const TgaFileFacts *facts)
{
    if (!facts->hasExtension)
        return;
    if (facts->author[0] != '\0')
        gdk_pixbuf_set_option (pixbuf, "tEXt::Author", facts->author);
    int lines = TGA_EXTENSION_COMMENT_LINES;
    while (lines > 0 && facts->comments[lines - 1][0] == '\0')
        --lines;
    if (lines > 0) {
        GString *comment = g_string_new (facts->comments[0]);
        for (int i = 1; i < lines; ++i)
            g_string_append_printf (comment, "\n%s", facts->comments[i]);
        gdk_pixbuf_set_option (pixbuf, "tEXt::Comment", comment->str);
        g_string_free (comment, TRUE);
    }
    if (facts->software[0] != '\0')
        gdk_pixbuf_set_option (pixbuf, "tEXt::Software", facts->software);
}

/* The texts of the file named `path`, or else of `length` bytes. What cannot be read of them
 * costs the picture nothing: it is left without them. */
static void
tga_pixbuf_read_texts (GdkPixbuf *pixbuf, const char *path, const guint8 *bytes, gsize length)
{
    TgaFileFacts facts;
    const TgaHost *host = tga_pixbuf_host (NULL);
    const int32_t read = path != NULL ? TgaHostInfo (host, path, &facts, NULL)
                                      : TgaHostInfoMemory (host, bytes, length, &facts, NULL);
    if (read == TGA_HOST_OK)
        tga_pixbuf_set_texts (pixbuf, &facts);
}

/* A pixbuf over the pixels of `picture` (allocated with g_new), which it then owns; NULL with
 * the reason, the picture released. */
static GdkPixbuf *
tga_pixbuf_of_picture (TgaPicture *picture, GError **error)
{
    const gboolean alpha = picture->form == TGA_FORM_RGBA;
    /* The form was asked for, and gdk-pixbuf takes a row stride as an int. */
    if ((picture->form != TGA_FORM_RGB && !alpha) || picture->stride > G_MAXINT) {
        g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                     "Cannot read the TGA image: the host library gave a picture of form %d, row stride %"
                     G_GINT64_FORMAT ", which a pixbuf cannot hold",
                     picture->form, (gint64) picture->stride);
        tga_pixbuf_free_picture (picture->pixels, picture);
        return NULL;
    }
    return gdk_pixbuf_new_from_data (picture->pixels, GDK_COLORSPACE_RGB, alpha, 8, picture->width,
                                     picture->height, (int) picture->stride, tga_pixbuf_free_picture, picture);
}

/* The picture of the file named `path`, or else of `length` bytes, as a pixbuf that owns its
 * storage; NULL with the reason. */
static GdkPixbuf *
tga_pixbuf_decode (const char *path, const guint8 *bytes, gsize length, GError **error)
{
    const TgaLoadOptions options = tga_pixbuf_load_options ();
    TgaPicture *picture = g_new0 (TgaPicture, 1);
    TgaHostError failure;
    const TgaHost *host = tga_pixbuf_host (NULL);
    const int32_t loaded = path != NULL ? TgaHostLoad (host, path, &options, picture, &failure)
                                        : TgaHostLoadMemory (host, bytes, length, &options, picture, &failure);
    if (loaded != TGA_HOST_OK) {
        tga_pixbuf_host_error (error, "Cannot read the TGA image", &failure, FALSE);
        g_free (picture);
        return NULL;
    }
    GdkPixbuf *pixbuf = tga_pixbuf_of_picture (picture, error);
    if (pixbuf != NULL)
        tga_pixbuf_read_texts (pixbuf, path, bytes, length);
    return pixbuf;
}

static gpointer
tga_pixbuf_begin_load (GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                       GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error)
{
    if (tga_pixbuf_host (error) == NULL)
        return NULL;
    TgaLoadContext *context = g_new0 (TgaLoadContext, 1);
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    context->user_data = user_data;
    context->progressive = TRUE;
    context->most = TGA_HEADER_SIZE;
    return context;
}

static gboolean
tga_pixbuf_gather (TgaLoadContext *context, const guchar *buffer, gsize size, GError **error)
{
    const guint64 most = context->most;
    if (size > most - context->length) {
        /* Only once the header is in may more than its bytes come. */
        g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                     "Cannot read the TGA image: the input runs on past %" G_GUINT64_FORMAT
                     " bytes, the most a TGA file of %d x %d pixels with its header holds",
                     most, context->width, context->height);
        return FALSE;
    }
    const gsize needed = context->length + size;
    if (needed > context->capacity) {
        guint64 capacity = context->capacity != 0 ? context->capacity : 65536;
        while (capacity < needed)
            capacity = capacity > most / 2 ? most : capacity * 2;
        guint8 *grown = g_try_realloc (context->bytes, (gsize) capacity);
        if (grown == NULL) {
            g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                         "Cannot read the TGA image: out of memory for %" G_GSIZE_FORMAT " bytes of it", needed);
            return FALSE;
        }
        context->bytes = grown;
        context->capacity = (gsize) capacity;
    }
    if (size != 0)
        memcpy (context->bytes + context->length, buffer, size);
    context->length = needed;
    return TRUE;
}

/* Tells the size callback the picture's size; the application may answer with a size of its
 * own, which GdkPixbufLoader scales to, or with zero to say it wants no pixels. */
static gboolean
tga_pixbuf_tell_size (TgaLoadContext *context, int width, int height, GError **error)
{
    context->size_told = TRUE;
    int asked_width = width, asked_height = height;
    if (context->size_func != NULL)
        context->size_func (&asked_width, &asked_height, context->user_data);
    if (asked_width == 0 || asked_height == 0) {
        g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                     "TGA image of %d x %d not loaded: the application asked for a size of %d x %d", width,
                     height, asked_width, asked_height);
        return FALSE;
    }
    return TRUE;
}

/* The header decides: refused as a load would refuse the file, or accepted with the picture's
 * size told and a bound on the bytes that may follow. */
static gboolean
tga_pixbuf_check_header (TgaLoadContext *context, GError **error)
{
    context->header_seen = TRUE;
    const TgaLoadOptions options = tga_pixbuf_load_options ();
    TgaFileFacts facts;
    TgaHostError failure;
    if (TgaHostCheckLoad (tga_pixbuf_host (NULL), context->bytes, context->length, &options, &facts, &failure) !=
        TGA_HOST_OK) {
        tga_pixbuf_host_error (error, "Cannot read the TGA image", &failure, FALSE);
        return FALSE;
    }
    context->width = facts.width;
    context->height = facts.height;
    context->most = MIN (TgaHeaderInputBound (context->bytes), TgaInputLimit (0));
    context->rle = TgaIsRleType (context->bytes[TGA_IMAGE_TYPE_AT]);
    /* Rows are shown as they arrive only where the header settles the picture's form: a file
     * whose pixels may carry alpha learns whether they do only at its end. */
    context->progressive = TgaHeaderSettlesForm (context->bytes);
    context->pixel_offset = TgaHeaderPixelDataOffset (context->bytes);
    return tga_pixbuf_tell_size (context, facts.width, facts.height, error);
}

/* Gathers an increment; its header bytes come first, so that the header is judged before what
 * follows it is taken. */
static gboolean
tga_pixbuf_take (TgaLoadContext *context, const guchar *buffer, gsize size, GError **error)
{
    if (!context->header_seen && context->length + size >= TGA_HEADER_SIZE) {
        const gsize rest = TGA_HEADER_SIZE - context->length;
        if (!tga_pixbuf_gather (context, buffer, rest, error) || !tga_pixbuf_check_header (context, error))
            return FALSE;
        buffer += rest;
        size -= rest;
    }
    return tga_pixbuf_gather (context, buffer, size, error);
}

static gboolean
tga_pixbuf_places_rows (const TgaLoadContext *context)
{
    return context->progressive && context->header_seen && !context->rle;
}

/* The image rows the bytes in hold that are not placed yet, as a band: the rows of a file
 * arrive from one end of the picture, so what is placed and what is new are bands that meet.
 * When the load stops, every row not placed, which lies on the side the rows run to. */
static void
tga_pixbuf_new_rows (const TgaLoadContext *context, gboolean stopping, int32_t *first, int32_t *count)
{
    const int32_t placed_end = context->placed_first + context->placed_count;
    int32_t band_first = 0, band_count = context->height;
    if (!stopping)
        TgaHeaderStoredBand (context->bytes, context->length, &band_first, &band_count);
    if (context->placed_count == 0) {
        *first = band_first;
        *count = band_count;
    } else if (band_first < context->placed_first) {
        *first = band_first;
        *count = context->placed_first - band_first;
    } else {
        *first = placed_end;
        *count = band_first + band_count - placed_end;
    }
}

/* Hands the program the pixbuf over `picture` (owned from here on). */
static gboolean
tga_pixbuf_prepare (TgaLoadContext *context, TgaPicture *picture, GError **error)
{
    context->pixbuf = tga_pixbuf_of_picture (picture, error);
    if (context->pixbuf == NULL)
        return FALSE;
    if (context->prepared_func != NULL)
        context->prepared_func (context->pixbuf, NULL, context->user_data);
    return TRUE;
}

/* Copies a band the host library loaded into the pixbuf's rows from `first` on. */
static gboolean
tga_pixbuf_copy_band (TgaLoadContext *context, const TgaPicture *band, int32_t first, GError **error)
{
    GdkPixbuf *pixbuf = context->pixbuf;
    const int channels = gdk_pixbuf_get_n_channels (pixbuf);
    if (band->width != gdk_pixbuf_get_width (pixbuf) || band->channels != channels || first < 0 ||
        band->height > gdk_pixbuf_get_height (pixbuf) - first) {
        g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                     "Cannot read the TGA image: the host library gave %d rows of %d x %d bytes for row %d on, "
                     "which the picture of %d x %d x %d cannot hold",
                     band->height, band->width, band->channels, first, gdk_pixbuf_get_width (pixbuf),
                     gdk_pixbuf_get_height (pixbuf), channels);
        return FALSE;
    }
    const gsize row_bytes = (gsize) band->width * (gsize) channels;
    const gsize stride = (gsize) gdk_pixbuf_get_rowstride (pixbuf);
    guchar *pixels = gdk_pixbuf_get_pixels (pixbuf);
    for (int32_t y = 0; y < band->height; ++y)
        memcpy (pixels + (gsize) (first + y) * stride, band->pixels + (gsize) y * (gsize) band->stride, row_bytes);
    return TRUE;
}

/* Places the rows that have arrived and not been placed (all that are missing, when the load
 * stops): the host library loads them as a band of the bytes in, and they are reported. The
 * pixbuf is prepared at the first band, once the image ID and colour map are in: a band that
 * is the whole picture becomes it, any other is copied into zeroed storage of the picture's
 * size and form. */
static gboolean
tga_pixbuf_place_rows (TgaLoadContext *context, gboolean stopping, GError **error)
{
    if (context->pixbuf == NULL && context->length < context->pixel_offset && !stopping)
        return TRUE;
    int32_t first = 0, count = 0;
    tga_pixbuf_new_rows (context, stopping, &first, &count);
    if (count == 0 && context->pixbuf != NULL)
        return TRUE;

    TgaLoadOptions options = tga_pixbuf_load_options ();
    options.firstRow = first;
    options.rowCount = count;
    TgaPicture *band = g_new0 (TgaPicture, 1);
    TgaHostError failure;
    const TgaHost *host = tga_pixbuf_host (NULL);
    if (TgaHostLoadMemory (host, context->bytes, context->length, &options, band, &failure) != TGA_HOST_OK) {
        tga_pixbuf_host_error (error, "Cannot read the TGA image", &failure, FALSE);
        g_free (band);
        return FALSE;
    }
    gboolean ok = TRUE;
    if (context->pixbuf == NULL && count == context->height) {
        ok = tga_pixbuf_prepare (context, band, error);
    } else {
        if (context->pixbuf == NULL) {
            TgaPicture *whole = g_new0 (TgaPicture, 1);
            ok = TgaPictureAllocate (whole, context->width, context->height, band->form, 0, &failure) == TGA_HOST_OK;
            if (!ok) {
                tga_pixbuf_host_error (error, "Cannot read the TGA image", &failure, FALSE);
                g_free (whole);
            }
            ok = ok && tga_pixbuf_prepare (context, whole, error);
        }
        ok = ok && tga_pixbuf_copy_band (context, band, first, error);
        tga_pixbuf_free_picture (band->pixels, band);
    }
    if (!ok)
        return FALSE;
    if (context->placed_count == 0 || first < context->placed_first)
        context->placed_first = first;
    context->placed_count += count;
    if (count > 0 && context->updated_func != NULL)
        context->updated_func (context->pixbuf, 0, first, context->width, count, context->user_data);
    return TRUE;
}

static gboolean
tga_pixbuf_load_increment (gpointer data, const guchar *buffer, guint size, GError **error)
{
    TgaLoadContext *context = data;
    if (context->failed) {
        g_set_error_literal (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                             "Cannot read the TGA image: the load has already failed");
        return FALSE;
    }
    gboolean ok = tga_pixbuf_take (context, buffer, size, error);
    if (ok && tga_pixbuf_places_rows (context))
        ok = tga_pixbuf_place_rows (context, FALSE, error);
    context->failed = !ok;
    return ok;
}

/* Ends a load: the rows still missing from an uncompressed file, or the decode of any other
 * file, prepared and reported whole. */
static gboolean
tga_pixbuf_finish (TgaLoadContext *context, GError **error)
{
    if (context->failed) {
        g_set_error_literal (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                             "Cannot read the TGA image: the load has already failed");
        return FALSE;
    }
    if (context->length == 0) {
        g_set_error_literal (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                             "Cannot read the TGA image: no bytes were given");
        return FALSE;
    }
    /* The texts come from the file's end, so a pixbuf shown as its rows arrived gets them now. */
    if (tga_pixbuf_places_rows (context)) {
        if (!tga_pixbuf_place_rows (context, TRUE, error))
            return FALSE;
        tga_pixbuf_read_texts (context->pixbuf, NULL, context->bytes, context->length);
        return TRUE;
    }

    GdkPixbuf *pixbuf = tga_pixbuf_decode (NULL, context->bytes, context->length, error);
    /* The file's bytes are of no more use; let them go before the program gets the pixels. */
    g_free (context->bytes);
    context->bytes = NULL;
    if (pixbuf == NULL)
        return FALSE;
    context->pixbuf = pixbuf;
    if (!context->size_told &&
        !tga_pixbuf_tell_size (context, gdk_pixbuf_get_width (pixbuf), gdk_pixbuf_get_height (pixbuf), error))
        return FALSE;
    if (context->prepared_func != NULL)
        context->prepared_func (pixbuf, NULL, context->user_data);
    if (context->updated_func != NULL)
        context->updated_func (pixbuf, 0, 0, gdk_pixbuf_get_width (pixbuf), gdk_pixbuf_get_height (pixbuf),
                               context->user_data);
    return TRUE;
}

static gboolean
tga_pixbuf_stop_load (gpointer data, GError **error)
{
    TgaLoadContext *context = data;
    const gboolean ok = tga_pixbuf_finish (context, error);
    if (context->pixbuf != NULL)
        g_object_unref (context->pixbuf);
    g_free (context->bytes);
    g_free (context);
    return ok;
}

/* gdk_pixbuf_new_from_file hands over the file it opened. A regular file, read from its start,
 * the host library reads itself through a name of that open file, in its own read-ahead as it
 * reads any file: on a large picture, a copy of the whole file into memory first would cost as
 * much as the decoding. Anything else is gathered as an incremental load gathers it, judged by
 * its header and bounded by it, and decoded once it ends. */
static GdkPixbuf *
tga_pixbuf_load (FILE *file, GError **error)
{
    if (tga_pixbuf_host (error) == NULL)
        return NULL;
    struct stat status;
    const int descriptor = fileno (file);
    if (descriptor >= 0 && ftell (file) == 0 && fstat (descriptor, &status) == 0 && S_ISREG (status.st_mode)) {
        char name[64];
        g_snprintf (name, sizeof name, "/proc/self/fd/%d", descriptor);
        if (g_access (name, R_OK) == 0)
            return tga_pixbuf_decode (name, NULL, 0, error);
    }

    TgaLoadContext context = {0};
    context.most = TGA_HEADER_SIZE;
    const gsize block = 65536;
    guchar *buffer = g_malloc (block);
    gboolean ok = TRUE;
    for (gsize got = block; ok && got == block;) {
        got = fread (buffer, 1, block, file);
        ok = tga_pixbuf_take (&context, buffer, got, error);
    }
    g_free (buffer);
    if (ok && ferror (file)) {
        g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "Cannot read the TGA image: %s",
                     g_strerror (errno));
        ok = FALSE;
    }
    ok = ok && tga_pixbuf_finish (&context, error);
    g_free (context.bytes);
    if (!ok && context.pixbuf != NULL)
        g_object_unref (context.pixbuf);
    return ok ? context.pixbuf : NULL;
}

/* ---- saving */

/* What a save is asked for: the host library's options and the texts of its extension area.
 * The comment's lines point into `comment`, the option's value cut at its newlines. */
typedef struct {
    TgaSaveOptions options;
    TgaMetadata metadata;
    gchar *comment;
} TgaSaveRequest;

static void
tga_pixbuf_request_free (TgaSaveRequest *request)
{
    g_free (request->comment);
    request->comment = NULL;
}

/* A boolean as gdk-pixbuf's own options and GLib's key files spell one. */
static gboolean
tga_pixbuf_boolean (const char *key, const char *value, int32_t *out, GError **error)
{
    if (strcmp (value, "yes") == 0 || strcmp (value, "true") == 0) {
        *out = 1;
        return TRUE;
    }
    if (strcmp (value, "no") == 0 || strcmp (value, "false") == 0) {
        *out = 0;
        return TRUE;
    }
    g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                 "TGA option “%s” is “yes” or “no” (or “true” or “false”), not “%s”", key, value);
    return FALSE;
}

/* The comment option: one line of the extension area a newline, and a newline at the end
 * ends the last line. */
static gboolean
tga_pixbuf_comment_lines (const char *value, TgaSaveRequest *request, GError **error)
{
    g_free (request->comment);
    request->comment = g_strdup (value);
    memset (request->metadata.comments, 0, sizeof request->metadata.comments);
    gsize length = strlen (request->comment);
    if (length > 0 && request->comment[length - 1] == '\n')
        request->comment[--length] = '\0';
    if (length == 0)
        return TRUE;
    int lines = 0;
    for (char *line = request->comment; line != NULL; ++lines) {
        char *end = strchr (line, '\n');
        if (end != NULL)
            *end = '\0';
        if (lines < TGA_EXTENSION_COMMENT_LINES)
            request->metadata.comments[lines] = line;
        line = end != NULL ? end + 1 : NULL;
    }
    if (lines > TGA_EXTENSION_COMMENT_LINES) {
        g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                     "A TGA comment holds up to %d lines; this one has %d", TGA_EXTENSION_COMMENT_LINES, lines);
        return FALSE;
    }
    return TRUE;
}

static gboolean
tga_pixbuf_has_metadata (const TgaMetadata *metadata)
{
    gboolean any = metadata->author != NULL;
    for (int i = 0; i < TGA_EXTENSION_COMMENT_LINES; ++i)
        any = any || metadata->comments[i] != NULL;
    return any;
}

/* The options a save is given, read into `request` and checked by the host library, which
 * words a refusal. */
static gboolean
tga_pixbuf_save_options (gchar **keys, gchar **values, TgaSaveRequest *request, GError **error)
{
    static const struct {
        const char *value;
        int32_t depth;
    } depths[] = {{"8", 8}, {"16", 16}, {"24", 24}, {"32", 32}};
    TgaSaveOptions *options = &request->options;

    for (gsize i = 0; keys != NULL && keys[i] != NULL; ++i) {
        const char *key = keys[i];
        const char *value = values != NULL && values[i] != NULL ? values[i] : "";
        if (strcmp (key, "compression") == 0) {
            if (strcmp (value, "none") != 0 && strcmp (value, "rle") != 0) {
                g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                             "TGA compression must be “none” or “rle”, not “%s”", value);
                return FALSE;
            }
            options->rle = strcmp (value, "rle") == 0;
        } else if (strcmp (key, "depth") == 0) {
            options->depth = 0;
            for (gsize d = 0; d < G_N_ELEMENTS (depths); ++d)
                if (strcmp (value, depths[d].value) == 0)
                    options->depth = depths[d].depth;
            if (options->depth == 0) {
                g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                             "TGA depth must be 8, 16, 24 or 32 bits, not “%s”", value);
                return FALSE;
            }
        } else if (strcmp (key, "origin") == 0) {
            if (strcmp (value, "bottom-left") != 0 && strcmp (value, "top-left") != 0) {
                g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                             "TGA origin must be “bottom-left” or “top-left”, not “%s”", value);
                return FALSE;
            }
            options->origin = strcmp (value, "top-left") == 0 ? TGA_SAVE_TOP_LEFT : TGA_SAVE_BOTTOM_LEFT;
        } else if (strcmp (key, "thumbnail") == 0) {
            if (!tga_pixbuf_boolean (key, value, &options->thumbnail, error))
                return FALSE;
        } else if (strcmp (key, "plain") == 0) {
            if (!tga_pixbuf_boolean (key, value, &options->plain, error))
                return FALSE;
        } else if (strcmp (key, "author") == 0) {
            request->metadata.author = value[0] != '\0' ? value : NULL;
        } else if (strcmp (key, "comment") == 0) {
            if (!tga_pixbuf_comment_lines (value, request, error))
                return FALSE;
        } else {
            g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                         "TGA images take the options “compression”, “depth”, “origin”, “thumbnail”, “plain”, "
                         "“author” and “comment”, not “%s”",
                         key);
            return FALSE;
        }
    }
    options->metadata = tga_pixbuf_has_metadata (&request->metadata) ? &request->metadata : NULL;
    TgaHostError failure;
    if (TgaSaveOptionsCheck (options, &failure) != TGA_HOST_OK) {
        tga_pixbuf_host_error (error, "Cannot save the TGA image", &failure, TRUE);
        return FALSE;
    }
    return TRUE;
}

/* The pixbuf as a picture over its own pixels, which the save only reads. */
static gboolean
tga_pixbuf_describe (GdkPixbuf *pixbuf, TgaPicture *picture, GError **error)
{
    const int channels = gdk_pixbuf_get_n_channels (pixbuf);
    const gboolean alpha = gdk_pixbuf_get_has_alpha (pixbuf);
    if (gdk_pixbuf_get_colorspace (pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample (pixbuf) != 8 ||
        channels != (alpha ? 4 : 3)) {
        g_set_error (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                     "TGA images are saved from RGB or RGBA pixbufs of 8 bits; this one has %d channels of %d bits",
                     channels, gdk_pixbuf_get_bits_per_sample (pixbuf));
        return FALSE;
    }
    memset (picture, 0, sizeof *picture);
    picture->width = gdk_pixbuf_get_width (pixbuf);
    picture->height = gdk_pixbuf_get_height (pixbuf);
    picture->imageHeight = picture->height;
    picture->form = alpha ? TGA_FORM_RGBA : TGA_FORM_RGB;
    picture->channels = channels;
    picture->stride = gdk_pixbuf_get_rowstride (pixbuf);
    picture->pixels = (uint8_t *) gdk_pixbuf_read_pixels (pixbuf);
    return TRUE;
}

/* A failed write is a file error, as gdk-pixbuf's own writing reports one: the system's
 * reason in the words and its errno in the code. */
static void
tga_pixbuf_save_error (GError **error, const TgaHostError *failure)
{
    if (failure->code == TGA_HOST_ERROR_FILE && failure->systemError != 0)
        g_set_error (error, G_FILE_ERROR, (gint) g_file_error_from_errno (failure->systemError),
                     "Cannot save the TGA image: %s", failure->message);
    else
        tga_pixbuf_host_error (error, "Cannot save the TGA image", failure, TRUE);
}

/* Where a save's bytes go, a block of at most a MiB at a time: the stream of the save entry, or
 * the function of save_to_callback, whose own reason for refusing bytes is kept. */
typedef struct {
    FILE *file;
    GdkPixbufSaveFunc save_func;
    gpointer user_data;
    gboolean declined;
    GError *refused;
} TgaPixbufSink;

static int32_t
tga_pixbuf_put (void *data, const uint8_t *bytes, uint64_t count)
{
    TgaPixbufSink *sink = data;
    if (sink->file != NULL) {
        errno = 0;
        if (fwrite (bytes, 1, (size_t) count, sink->file) == count)
            return 0;
        return errno != 0 ? errno : EIO;
    }
    if (sink->save_func ((const gchar *) bytes, (gsize) count, &sink->refused, sink->user_data)) {
        g_clear_error (&sink->refused);
        return 0;
    }
    sink->declined = TRUE;
    return EIO;
}

/* The pixbuf saved with the options given into `sink`, through the host library's stream
 * save: the picture is read as the bytes go out, so a save holds one block, never the file. */
static gboolean
tga_pixbuf_save_into (TgaPixbufSink *sink, GdkPixbuf *pixbuf, gchar **keys, gchar **values, GError **error)
{
    const TgaHost *host = tga_pixbuf_host (error);
    if (host == NULL)
        return FALSE;
    /* Depth 0 lets the host library choose: 32 bits with alpha, 24 without. */
    TgaSaveRequest request = {.comment = NULL};
    TgaSaveOptionsInit (&request.options);
    TgaMetadataInit (&request.metadata);
    TgaPicture picture;
    TgaSavePlan plan;
    TgaHostError failure;
    gboolean ok = tga_pixbuf_save_options (keys, values, &request, error) &&
                  tga_pixbuf_describe (pixbuf, &picture, error);
    /* What the depth loses is said in the host library's words, as every host says it. */
    gboolean planned = FALSE;
    if (ok) {
        planned = TgaPictureCheckSave (&picture, request.options.depth, &plan, &failure) == TGA_HOST_OK;
        if (!planned)
            tga_pixbuf_host_error (error, "Cannot save the TGA image", &failure, TRUE);
        ok = planned;
    }
    if (ok) {
        if (plan.warning[0] != '\0')
            g_log (TGA_PIXBUF_FORMAT_NAME, G_LOG_LEVEL_MESSAGE, "%s", plan.warning);
        request.options.plan = &plan;
        ok = TgaHostSaveWriter (host, &picture, &request.options, tga_pixbuf_put, sink, &failure) == TGA_HOST_OK;
        if (!ok && sink->refused != NULL)
            g_propagate_error (error, g_steal_pointer (&sink->refused));
        else if (!ok && sink->declined)
            g_set_error_literal (error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                                 "Cannot save the TGA image: its bytes were not taken");
        else if (!ok)
            tga_pixbuf_save_error (error, &failure);
    }
    if (planned)
        TgaSavePlanFree (&plan);
    tga_pixbuf_request_free (&request);
    g_clear_error (&sink->refused);
    return ok;
}

/* gdk_pixbuf_save's way: the stream it opened on the file. What stdio still holds goes out
 * before the module answers, so that a file that cannot be written whole is a failed save,
 * which gdk-pixbuf then removes, rather than a failure only its closing meets. */
static gboolean
tga_pixbuf_save (FILE *file, GdkPixbuf *pixbuf, gchar **keys, gchar **values, GError **error)
{
    TgaPixbufSink sink = {.file = file};
    if (!tga_pixbuf_save_into (&sink, pixbuf, keys, values, error))
        return FALSE;
    if (fflush (file) != 0) {
        const int reason = errno != 0 ? errno : EIO;
        g_set_error (error, G_FILE_ERROR, (gint) g_file_error_from_errno (reason),
                     "Cannot save the TGA image: cannot write: %s", g_strerror (reason));
        return FALSE;
    }
    return TRUE;
}

/* gdk_pixbuf_save_to_callback, _to_buffer and _to_stream: the blocks go to the function as
 * they are made. */
static gboolean
tga_pixbuf_save_to_callback (GdkPixbufSaveFunc save_func, gpointer user_data, GdkPixbuf *pixbuf, gchar **keys,
                             gchar **values, GError **error)
{
    TgaPixbufSink sink = {.save_func = save_func, .user_data = user_data};
    return tga_pixbuf_save_into (&sink, pixbuf, keys, values, error);
}

static gboolean
tga_pixbuf_is_save_option_supported (const gchar *key)
{
    static const char *const supported[] = {"compression", "depth", "origin", "thumbnail", "plain", "author", "comment"};
    for (gsize i = 0; i < G_N_ELEMENTS (supported); ++i)
        if (g_strcmp0 (key, supported[i]) == 0)
            return TRUE;
    return FALSE;
}

/* ---- what gdk-pixbuf asks of a module */

G_MODULE_EXPORT void fill_vtable (GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info (GdkPixbufFormat *info);

G_MODULE_EXPORT void
fill_vtable (GdkPixbufModule *module)
{
    module->load = tga_pixbuf_load;
    module->begin_load = tga_pixbuf_begin_load;
    module->load_increment = tga_pixbuf_load_increment;
    module->stop_load = tga_pixbuf_stop_load;
    module->save = tga_pixbuf_save;
    module->save_to_callback = tga_pixbuf_save_to_callback;
    module->is_save_option_supported = tga_pixbuf_is_save_option_supported;
}

G_MODULE_EXPORT void
fill_info (GdkPixbufFormat *info)
{
    /* The colour-map type (second byte) and image type (third byte) of the six image types:
     * colour-mapped (1, RLE 9), true colour (2, RLE 10), grey (3, RLE 11). A mask's 'z' stands
     * for a zero byte, which a prefix string cannot hold; the first byte (the image ID's length)
     * may be anything. Three bytes are a weak signature, hence relevance below 100; on GIO
     * systems gdk-pixbuf picks modules by MIME type, which the extensions help decide. */
    static const GdkPixbufModulePattern signature[] = {
        {" \x01\x01", "x  ", 80},  {" \x01\x09", "x  ", 80},
        {"  \x02", "xz ", 60},     {" \x01\x02", "x  ", 80}, /* 00 00 02 also starts a Windows cursor */
        {"  \x03", "xz ", 80},     {" \x01\x03", "x  ", 80},
        {"  \x0a", "xz ", 80},     {" \x01\x0a", "x  ", 80},
        {"  \x0b", "xz ", 80},     {" \x01\x0b", "x  ", 80},
        {NULL, NULL, 0},
    };
    static const gchar *mime_types[] = {TGA_MIME_TYPE, NULL};
    static const gchar *extensions[8];
    for (int i = 0; TgaFileExtension (i) != NULL && i + 1 < (int) G_N_ELEMENTS (extensions); ++i)
        extensions[i] = TgaFileExtension (i);

    info->name = (gchar *) TGA_PIXBUF_FORMAT_NAME;
    info->signature = (GdkPixbufModulePattern *) signature;
    info->domain = NULL;
    info->description = (gchar *) "Truevision TGA, through the TGA filter";
    info->mime_types = (gchar **) mime_types;
    info->extensions = (gchar **) extensions;
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = (gchar *) "MIT";
}
