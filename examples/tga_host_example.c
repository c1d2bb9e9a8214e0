/* tga_host_example.c - the smallest complete host of the TGA filter.
 *
 * Saves a 4 x 3 RGB picture as a run-length encoded 24-bit TGA file with fltSave, reads its
 * header back with fltInfo, loads it with fltLoad and checks every pixel. The host keeps its
 * pixels as R, G, B, top row first; the filter moves rows exactly as the file stores them
 * (B, G, R, bottom row first here), so the callbacks convert and place them.
 *
 * Build against an installed package:
 *   cc tga_host_example.c $(pkg-config --cflags --libs tgafilter) -o tga_host_example
 * or with CMake: find_package(TgaFilter) and link TgaFilter::tgafilter TgaFilter::imgkernel.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ImgKernel.h>
#include <TgaFilter.h>

enum { W = 4, H = 3 };

typedef struct Picture {
    unsigned char rgb[H][W][3]; /* top row first */
} Picture;

/* ---- Loading: one call per row, in the file's order. */
static int32_t PlaceRow(void* userData, Bitmap* bitmap, uint8_t* row, int32_t flags, int32_t rowIndex,
                        int32_t lineCount, void* callbackValue)
{
    Picture* picture = userData;
    (void)flags;
    (void)lineCount;
    (void)callbackValue;
    if (rowIndex < 0 || rowIndex >= H)
        return 0; /* anything but 1 stops the load and becomes fltLoad's result */
    /* fltLoad set the view perspective before the first row: bottom-left files deliver the
     * lowest row first. */
    int32_t y = bitmap->viewPerspective == VIEW_TOP_LEFT ? rowIndex : H - 1 - rowIndex;
    for (int x = 0; x < W; ++x) {
        picture->rgb[y][x][0] = row[3 * x + 2];
        picture->rgb[y][x][1] = row[3 * x + 1];
        picture->rgb[y][x][2] = row[3 * x + 0];
    }
    return STATUS_SUCCESS;
}

/* ---- Saving: the host prepares a bitmap at the requested depth and a row buffer, then
 * fills the buffer with one row at a time in the file's layout. */
typedef struct SaveJob {
    const Picture* picture;
    Bitmap prepared;
    uint8_t row[W * 3];
    SaveContext context; /* colour table; read by the filter for 8-bit saves only */
} SaveJob;

static int32_t BeginSave(Bitmap* source, Bitmap** prepared, int32_t bitsPerPixel, int32_t* saveFlags,
                         uint8_t** rowBuffer, int32_t rowsPerCall, void* value1, void* value2,
                         SaveContext** context)
{
    SaveJob* job = value1;
    (void)saveFlags;
    (void)rowsPerCall;
    (void)value2;
    if (bitsPerPixel != 24)
        return 0;
    memset(&job->prepared, 0, sizeof job->prepared);
    job->prepared.width = source->width;
    job->prepared.height = source->height;
    job->prepared.bitsPerPixel = 24;
    *prepared = &job->prepared;
    *rowBuffer = job->row;
    *context = &job->context;
    return STATUS_SUCCESS;
}

static int32_t FillRow(Bitmap* source, Bitmap* prepared, uint8_t* rowBuffer, int32_t row, int32_t rowCount,
                       int32_t saveFlags, void* value1, void* value2, SaveContext* context)
{
    const SaveJob* job = value1;
    (void)source;
    (void)prepared;
    (void)rowCount;
    (void)saveFlags;
    (void)value2;
    (void)context;
    /* `row` counts in memory order; this picture's memory is top row first. */
    for (int x = 0; x < W; ++x) {
        rowBuffer[3 * x + 0] = job->picture->rgb[row][x][2];
        rowBuffer[3 * x + 1] = job->picture->rgb[row][x][1];
        rowBuffer[3 * x + 2] = job->picture->rgb[row][x][0];
    }
    return STATUS_SUCCESS;
}

static int32_t EndSave(Bitmap* source, Bitmap** prepared, int32_t* saveFlags, uint8_t** rowBuffer,
                       SaveContext** context)
{
    (void)source;
    (void)saveFlags;
    *prepared = NULL; /* nothing to free: the job owns everything */
    *rowBuffer = NULL;
    *context = NULL;
    return STATUS_SUCCESS;
}

static int Fail(const char* what, int32_t status)
{
    fprintf(stderr, "tga_host_example: %s: %s (%s %d)\n", what, TgaStatusPhrase(status), TgaStatusName(status),
            (int)status);
    return 1;
}

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "example.tga";
    static Picture source, loaded;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            source.rgb[y][x][0] = (unsigned char)(60 * x);
            source.rgb[y][x][1] = (unsigned char)(100 * y);
            source.rgb[y][x][2] = y == 1 ? 200 : 7; /* row 1 is a run of equal blue */
        }

    /* Save. */
    static SaveJob job;
    job.picture = &source;
    Bitmap sourceBitmap;
    memset(&sourceBitmap, 0, sizeof sourceBitmap);
    sourceBitmap.width = W;
    sourceBitmap.height = H;
    sourceBitmap.bitsPerPixel = 24;
    sourceBitmap.viewPerspective = VIEW_TOP_LEFT;
    FilterSaveRequest save;
    memset(&save, 0, sizeof save);
    save.fileName = path;
    save.bitmap = &sourceBitmap;
    save.bitsPerPixel = 24;
    save.formatId = FORMAT_TGA_RLE;
    save.callbackValue1 = &job;
    save.beginCallback = BeginSave;
    save.endCallback = EndSave;
    save.rowCallback = FillRow;
    int32_t status = fltSave(&save);
    if (status != STATUS_SUCCESS)
        return Fail("fltSave", status);

    /* Header only. */
    FileInfo info;
    memset(&info, 0, sizeof info);
    FilterInfoRequest query;
    memset(&query, 0, sizeof query);
    query.fileHandle = KernelOpen(path, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (query.fileHandle == -1)
        return Fail("KernelOpen", STATUS_OPEN_FAILED);
    query.fileInfo = &info;
    status = fltInfo(&query);
    KernelClose(query.fileHandle);
    if (status != STATUS_SUCCESS)
        return Fail("fltInfo", status);
    printf("%s: %d x %d, %d bits, format %d\n", path, (int)info.width, (int)info.height, (int)info.bitsPerPixel,
           (int)info.formatId);

    /* Load. */
    Bitmap bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = 24;
    FilterLoadRequest load;
    memset(&load, 0, sizeof load);
    load.fileName = path;
    load.bitmap = &bitmap;
    load.rowCallback = PlaceRow;
    load.readBufferSize = 4096;
    load.firstRow = 0;
    load.rowCount = H;
    load.userData = &loaded;
    status = fltLoad(&load);
    if (status != STATUS_SUCCESS)
        return Fail("fltLoad", status);

    if (info.width != W || info.height != H || info.formatId != FORMAT_TGA_RLE ||
        memcmp(&source, &loaded, sizeof source) != 0) {
        fprintf(stderr, "tga_host_example: the picture did not come back as saved\n");
        return 1;
    }
    printf("tga_host_example: saved, inspected and loaded back %d x %d pixels: ok\n", W, H);
    return 0;
}
