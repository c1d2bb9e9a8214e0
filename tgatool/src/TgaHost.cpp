// TgaHost.cpp - the host's side of fltInfo, fltLoad and fltSave.
#include "TgaHost.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "ImgKernel.h"

namespace tgatool {

namespace {

// Results of the tool's own callbacks when the filter hands them something they did not
// ask for; kept clear of the filter's status codes.
constexpr int32_t kStopRowOutOfPlace = 100;
// BeginSave returns this negated and FillRow returns it as it stands, so SaveTga tests for both
// signs.
constexpr int32_t kStopUnexpectedSave = 101;

constexpr int32_t kReadBufferSize = 64 * 1024;
// The width and height fields of a TGA header are 16 bits wide.
constexpr int32_t kMaxTgaSide = 65535;

// KernelOpen's callers here see only -1, so the reason is found by opening the file a second time
// through fopen and reading errno. The text is empty if this second open succeeds.
std::string WhyCannotRead(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::strerror(errno);
    std::fclose(file);
    return {};
}

bool IsFolder(const std::string& path)
{
    // The error_code overload does not throw. A path that is missing or cannot be examined counts
    // as no folder, and the open that follows reports the reason.
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

// ---------------------------------------------------------------- loading

// How the file stores one pixel, and so how a delivered row is turned into the picture's.
enum class StoredLayout {
    Index8,      // colour-mapped: one index byte
    Grey8,       // grey (and true colour of 8 bits or fewer, which the filter treats as grey)
    GreyAlpha16, // grey byte, alpha byte
    Rgb555,      // little-endian 16 bits: 5 bits each of red, green, blue from the top; bit 15 ignored
    Bgr24,
    Bgra32,      // the fourth byte is alpha
    Unsupported,
};

// Types 9, 10 and 11 are the run-length forms of 1, 2 and 3 and share their layouts, because
// PlaceRow is handed rows already unpacked.
StoredLayout LayoutOf(const StoredHeader& header)
{
    const int depth = header.pixelDepth;
    switch (header.imageType) {
    case 1: case 9: return StoredLayout::Index8;
    case 3: case 11:
        // For example, 8 bits are plain grey, 16 bits are grey with alpha, and 24 bits are
        // refused.
        return depth <= 8 ? StoredLayout::Grey8 : depth <= 16 ? StoredLayout::GreyAlpha16 : StoredLayout::Unsupported;
    case 2: case 10:
        // Depths between the usual ones go up to the next layout: 15 bits are read as Rgb555 and
        // take two bytes, the same as 16.
        return depth <= 8    ? StoredLayout::Grey8
               : depth <= 16 ? StoredLayout::Rgb555
               : depth <= 24 ? StoredLayout::Bgr24
               : depth <= 32 ? StoredLayout::Bgra32
                             : StoredLayout::Unsupported;
    default:
        // Not a type the filter reads: it will say so itself.
        return StoredLayout::Bgra32;
    }
}

// Rgb555 gives a picture without alpha since its bit 15 is ignored. Unsupported is listed to cover
// the enum; LoadTga refuses it before asking for a kind.
PixelKind KindOf(StoredLayout layout)
{
    switch (layout) {
    case StoredLayout::Index8: return PixelKind::Indexed;
    case StoredLayout::Grey8: return PixelKind::Grey;
    case StoredLayout::GreyAlpha16: return PixelKind::GreyAlpha;
    case StoredLayout::Rgb555:
    case StoredLayout::Bgr24: return PixelKind::Rgb;
    case StoredLayout::Bgra32:
    case StoredLayout::Unsupported: return PixelKind::Rgba;
    }
    return PixelKind::Rgba;
}

// The depth of the picture's own pixels, not of the file's: a 16-bit true-colour file is loaded
// into a 24-bit bitmap because PlaceRow widens each pixel.
int32_t BitmapDepthOf(PixelKind kind)
{
    switch (kind) {
    case PixelKind::Grey:
    case PixelKind::Indexed: return 8;
    case PixelKind::GreyAlpha: return 16;
    case PixelKind::Rgb: return 24;
    case PixelKind::Rgba: return 32;
    }
    return 32;
}

// What LoadTga shares with PlaceRow through the request's userData. The defaults for layout and
// pixel size match those LoadTga picks when the header cannot be read.
struct LoadJob {
    // Points at a local of LoadTga, so it is valid only while the load runs.
    Image* image = nullptr;
    StoredLayout layout = StoredLayout::Bgra32;
    // The step from one pixel to the next in a delivered row, which can differ from the picture's
    // channel count: 2 for Rgb555, against 3 channels.
    size_t storedPixelBytes = 4;
    bool mirror = false;
    bool topRightOrigin = false;
    // Serves both as the index of the row expected next and as the final count that LoadTga
    // checks.
    int32_t rowsPlaced = 0;
};

// `row` holds the pixels as the file stores them and `out` receives width * channels bytes; the
// two must not overlap, as mirroring writes from the far end.
void ConvertStoredRow(const LoadJob& job, const uint8_t* row, uint8_t* out)
{
    const int32_t width = job.image->width;
    const size_t channels = job.image->Channels();
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + static_cast<size_t>(x) * job.storedPixelBytes;
        // With a width of 4, a mirrored row sends stored pixel 0 to column 3 and stored pixel 3 to
        // column 0.
        uint8_t* d = out + static_cast<size_t>(job.mirror ? width - 1 - x : x) * channels;
        switch (job.layout) {
        case StoredLayout::Index8:
        case StoredLayout::Grey8: d[0] = p[0]; break;
        case StoredLayout::GreyAlpha16: d[0] = p[0]; d[1] = p[1]; break;
        case StoredLayout::Rgb555: {
            // The low byte comes first. Bytes 00 7C give 0x7C00, whose red field is 31 and widens
            // to 255, with green and blue 0. Each shift brings its field into the low five bits
            // and leaves the higher fields above it.
            const unsigned v = static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8);
            d[0] = WidenFiveBits(v >> 10);
            d[1] = WidenFiveBits(v >> 5);
            d[2] = WidenFiveBits(v);
            break;
        }
        // Files store blue first, while the picture keeps red first.
        case StoredLayout::Bgr24: d[0] = p[2]; d[1] = p[1]; d[2] = p[0]; break;
        case StoredLayout::Bgra32:
        case StoredLayout::Unsupported: d[0] = p[2]; d[1] = p[1]; d[2] = p[0]; d[3] = p[3]; break;
        }
    }
}

// The row callback: places the delivered row where the view perspective says it belongs,
// converting each stored pixel into the picture's own.
int32_t PlaceRow(void* userData, Bitmap* bitmap, uint8_t* row, int32_t, int32_t rowIndex, int32_t lineCount, void*)
{
    auto& job = *static_cast<LoadJob*>(userData);
    Image& image = *job.image;
    // Rows must come singly and in order from 0. A repeated, skipped or out-of-range row stops the
    // load before anything is written, so Row below gets only valid indices.
    if (lineCount != 1 || rowIndex < 0 || rowIndex >= image.height || job.rowsPlaced != rowIndex)
        return kStopRowOutOfPlace;
    // Bottom-left files deliver the lowest row first. A file whose origin is top right
    // (descriptor bits 4 and 5 both set) stores its rows top first, but the filter reports
    // it as bottom-left, the view a host would get that neither mirrors nor turns it; this
    // host mirrors it, so it places those rows top first as stored.
    const bool topFirst = bitmap->viewPerspective == VIEW_TOP_LEFT || job.topRightOrigin;
    // In a picture 3 rows high, delivered row 0 goes to y = 2 when the lowest row comes first, and
    // to y = 0 otherwise.
    const int32_t y = topFirst ? rowIndex : image.height - 1 - rowIndex;
    ConvertStoredRow(job, row, image.Row(y));
    ++job.rowsPlaced;
    return STATUS_SUCCESS;
}

std::string UnsupportedWords(const StoredHeader& header)
{
    // LayoutOf returns Unsupported only for types 2, 3, 10 and 11, so whatever is not grey here is
    // true colour.
    const bool grey = header.imageType == 3 || header.imageType == 11;
    return std::to_string(header.pixelDepth) + "-bit " + (grey ? "grey" : "true-colour") +
           " pixels: the filter reads them, but this tool converts grey of up to 16 bits and colour of up to 32";
}

// ---------------------------------------------------------------- saving

struct SavePlan {
    int32_t depth = 24;
    // Stays empty at other depths, as does `indices`, so both may be read only when depth is 8.
    std::vector<Colour> table;   // 8 bits: the colour table, 256 entries
    std::vector<uint8_t> indices; // 8 bits: one table index per pixel, top row first
};

// Makes every check that can refuse a picture, so SaveTga turns it down before the filter has
// touched the target file. CanSaveAt gets the same answer by running the same code.
bool PlanSave(const Image& image, int32_t depth, SavePlan& plan, Problem& problem)
{
    plan.depth = depth;
    if (depth != 8 && depth != 16 && depth != 24 && depth != 32) {
        problem = Problem::Words("TGA depth " + std::to_string(depth) + " is not one of 8, 16, 24, 32");
        return false;
    }
    if (image.width > kMaxTgaSide || image.height > kMaxTgaSide) {
        problem = Problem::Words("TGA files hold at most 65535 pixels a side; this picture is " +
                                 std::to_string(image.width) + " x " + std::to_string(image.height));
        return false;
    }
    // The deeper formats are converted row by row from the picture and need no table.
    if (depth != 8)
        return true;

    // Checked before any table is built, so the cases below can leave alpha out.
    if (image.HasTransparency()) {
        problem = Problem::Words("8-bit TGA files hold no transparency and this picture has transparent "
                                 "pixels; use --depth 32 to keep them, or 16 for one bit of it");
        return false;
    }
    // All 256 entries are set because BeginSave copies the whole table; those the picture does not
    // use stay black.
    plan.table.assign(256, Colour{0, 0, 0, 255});
    const size_t pixelCount = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    plan.indices.resize(pixelCount);
    switch (image.kind) {
    case PixelKind::Indexed:
        // Palette order is kept, duplicates and unused entries included, so the pixels can be
        // copied as they are. An index past the end of the palette falls on one of the black
        // entries.
        for (size_t i = 0; i < image.palette.size() && i < 256; ++i)
            plan.table[i] = image.palette[i];
        plan.indices = image.pixels;
        return true;
    case PixelKind::Grey:
    case PixelKind::GreyAlpha:
        // Entry i is grey level i, so a pixel's grey value is also its index.
        for (unsigned i = 0; i < 256; ++i) {
            const auto level = static_cast<uint8_t>(i);
            plan.table[i] = {level, level, level, 255};
        }
        // Stepping by the channel count picks the grey byte and passes over the alpha byte of
        // GreyAlpha.
        for (size_t i = 0; i < pixelCount; ++i)
            plan.indices[i] = image.pixels[i * image.Channels()];
        return true;
    case PixelKind::Rgb:
    case PixelKind::Rgba: {
        // Colours are numbered in the order they first appear, from the top left along each row:
        // red, blue, red becomes 0, 1, 0. The table needs no search because the map gives the
        // index back.
        std::unordered_map<uint32_t, uint8_t> seen;
        size_t i = 0;
        for (int32_t y = 0; y < image.height; ++y) {
            for (int32_t x = 0; x < image.width; ++x, ++i) {
                const Colour c = image.At(x, y);
                // Red 255, green 128, blue 0 gives 0xFF8000. Alpha has no part in the key, so
                // colours are told apart by these three values only.
                const uint32_t key = (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
                auto found = seen.find(key);
                if (found == seen.end()) {
                    // Tested before a new entry is added: exactly 256 colours fit, while a 257th
                    // would get index 256, which wraps to 0 in a byte and would overwrite the
                    // first colour.
                    if (seen.size() == 256) {
                        problem = Problem::Words("8-bit TGA files hold at most 256 colours and this picture has "
                                                 "more; use --depth 24");
                        return false;
                    }
                    const auto index = static_cast<uint8_t>(seen.size());
                    plan.table[index] = {c.red, c.green, c.blue, 255};
                    found = seen.emplace(key, index).first;
                }
                plan.indices[i] = found->second;
            }
        }
        return true;
    }
    }
    return true;
}

// Reaches the callbacks through callbackValue1. BeginSave hands the filter pointers to `prepared`,
// `rowBuffer` and `context`, so the job must stay in place until Save has returned.
struct SaveJob {
    const Image* image = nullptr;
    const SavePlan* plan = nullptr;
    Bitmap prepared{};
    std::vector<uint8_t> rowBuffer;
    SaveContext context{};
    int32_t endCalls = 0;
};

int32_t BeginSave(Bitmap* source, Bitmap** prepared, int32_t bitsPerPixel, int32_t*, uint8_t** rowBuffer,
                  int32_t rowsPerCall, void* callbackValue1, void*, SaveContext** context)
{
    auto& job = *static_cast<SaveJob*>(callbackValue1);
    // The row buffer and FillStoredRow both go by the plan, so a different depth, size or number
    // of rows per call would not match what was prepared.
    if (bitsPerPixel != job.plan->depth || rowsPerCall != 1 || source->width != job.image->width ||
        source->height != job.image->height)
        return -kStopUnexpectedSave; // below 1: the save ends here
    job.prepared = Bitmap{};
    job.prepared.recordSize = sizeof(Bitmap);
    job.prepared.width = source->width;
    job.prepared.height = source->height;
    job.prepared.bitsPerPixel = bitsPerPixel;
    // Carries over the top-left view set by SaveTga, which matches the order in which FillRow
    // supplies the rows.
    job.prepared.viewPerspective = source->viewPerspective;
    // Never empty, so that a picture with no columns still hands over a real buffer.
    job.rowBuffer.assign(static_cast<size_t>(source->width) * static_cast<size_t>(bitsPerPixel / 8) + 1, 0);
    job.context = SaveContext{};
    // At other depths the plan's table is empty, and indexing it would read past its end.
    if (bitsPerPixel == 8) {
        for (size_t i = 0; i < 256; ++i) {
            const Colour c = job.plan->table[i];
            // PaletteEntry is filled blue first, the reverse of Colour.
            job.context.colourTable[i] = PaletteEntry{c.blue, c.green, c.red, 0};
        }
    }
    *prepared = &job.prepared;
    *rowBuffer = job.rowBuffer.data();
    *context = &job.context;
    return STATUS_SUCCESS;
}

// Writes width * depth / 8 bytes in the file's byte order. `y` counts from the top and must lie
// within the picture, which FillRow checks.
void FillStoredRow(const SaveJob& job, int32_t y, uint8_t* out)
{
    const Image& image = *job.image;
    const int32_t width = image.width;
    const uint8_t* in = image.Row(y);
    switch (job.plan->depth) {
    case 8:
        // The indices form one block with no padding between rows, so row y starts at y * width.
        std::memcpy(out, job.plan->indices.data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                    static_cast<size_t>(width));
        return;
    case 16:
        for (int32_t x = 0; x < width; ++x, out += 2) {
            const Colour c = image.At(x, y);
            // Each colour keeps its top five bits, and bit 15 is set from alpha 128 up. An opaque
            // 255, 128, 0 gives 31, 16, 0, which pack to 0xFE00 and are stored as 00 FE.
            const unsigned v = (unsigned{c.red} >> 3) << 10 | (unsigned{c.green} >> 3) << 5 | (unsigned{c.blue} >> 3) |
                               (c.alpha >= 128 ? 0x8000u : 0u);
            out[0] = static_cast<uint8_t>(v & 0xFF);
            out[1] = static_cast<uint8_t>(v >> 8);
        }
        return;
    case 24:
        // Rgb pixels already have three bytes, so swapping red and blue is enough; other kinds
        // take the slower way through At, which gives a full colour for any kind.
        if (image.kind == PixelKind::Rgb) {
            for (int32_t x = 0; x < width; ++x, in += 3, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
            return;
        }
        for (int32_t x = 0; x < width; ++x, out += 3) {
            const Colour c = image.At(x, y);
            out[0] = c.blue;
            out[1] = c.green;
            out[2] = c.red;
        }
        return;
    // PlanSave lets through only 8, 16, 24 and 32, so this case is 32 bits.
    default:
        if (image.kind == PixelKind::Rgba) {
            for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = in[3];
            }
            return;
        }
        // Kinds other than Rgba also get a fourth byte here, taken from the alpha that At reports.
        for (int32_t x = 0; x < width; ++x, out += 4) {
            const Colour c = image.At(x, y);
            out[0] = c.blue;
            out[1] = c.green;
            out[2] = c.red;
            out[3] = c.alpha;
        }
        return;
    }
}

// Rows are asked for by their place in memory; the picture's storage is top row first.
int32_t FillRow(Bitmap*, Bitmap* prepared, uint8_t* rowBuffer, int32_t row, int32_t rowCount, int32_t,
                void* callbackValue1, void*, SaveContext*)
{
    auto& job = *static_cast<SaveJob*>(callbackValue1);
    // The filter must give back the very bitmap and buffer that BeginSave handed out. Rows may
    // come in any order, or more than once, because each is built from its index alone.
    if (prepared != &job.prepared || rowBuffer != job.rowBuffer.data() || rowCount != 1 || row < 0 ||
        row >= job.image->height)
        return kStopUnexpectedSave;
    FillStoredRow(job, row, rowBuffer);
    return STATUS_SUCCESS;
}

int32_t EndSave(Bitmap*, Bitmap** prepared, int32_t*, uint8_t** rowBuffer, SaveContext** context)
{
    // The job owns what was prepared; only the filter's view of it is cleared.
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *context = nullptr;
    return STATUS_SUCCESS;
}

} // namespace

Problem Problem::FromStatus(int32_t status, std::string text)
{
    // An empty text means the caller has nothing more exact to say, so the standard phrase for the
    // status is used.
    return {text.empty() ? std::string(TgaStatusPhrase(status)) : std::move(text), true, status};
}

std::string Problem::Line(const std::string& file) const
{
    std::string line = "tgatool: " + file + ": " + words;
    // The status name and number are added only when the problem came with a status, so refusals
    // by the tool itself end with their words.
    if (hasStatus)
        line += std::string(" (") + TgaStatusName(status) + " " + std::to_string(status) + ")";
    return line;
}

// Fills `header` only when all 18 bytes could be read; on failure it is left as it was.
bool ReadStoredHeader(const std::string& path, StoredHeader& header)
{
    const int64_t file = KernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (file == -1)
        return false;
    uint8_t b[18] = {};
    const bool complete = KernelRead(file, b, sizeof b) == static_cast<int64_t>(sizeof b);
    // Closed before the length is judged, so a short file does not leave the handle open.
    KernelClose(file);
    if (!complete)
        return false;
    // Numbers are stored low byte first: 80 02 at offset 12 is 0x0280, a width of 640.
    auto u16 = [&](int at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); };
    header.idLength = b[0];
    header.colourMapType = b[1];
    header.imageType = b[2];
    header.firstEntryIndex = u16(3);
    header.colourMapLength = u16(5);
    header.entrySize = b[7];
    header.width = u16(12);
    header.height = u16(14);
    header.pixelDepth = b[16];
    header.descriptor = b[17];
    return true;
}

bool ReadFileInfo(const FilterLibrary& filter, const std::string& path, FileInfo& info, Problem& problem)
{
    // Some systems let a folder be opened for reading, so this is settled before the open to give
    // a plain answer.
    if (IsFolder(path)) {
        problem = Problem::Words("is a folder, not a TGA file");
        return false;
    }
    const int64_t file = KernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (file == -1) {
        problem = Problem::FromStatus(STATUS_OPEN_FAILED, "cannot open the file for reading: " + WhyCannotRead(path));
        return false;
    }
    info = FileInfo{};
    info.recordSize = sizeof(FileInfo);
    FilterInfoRequest request{};
    request.recordSize = sizeof(FilterInfoRequest);
    request.fileHandle = file;
    request.fileInfo = &info;
    const int32_t status = filter.Info(&request);
    // The handle was opened here, so it is closed here, whatever the filter returned.
    KernelClose(file);
    if (status == STATUS_SUCCESS)
        return true;

    std::string words;
    StoredHeader header;
    // One status covers several causes, so the header is read again to tell a file that is too
    // short from one with an odd pixel depth. For other statuses `words` stays empty and the
    // standard phrase is used.
    if (status == STATUS_FAILURE) {
        if (!ReadStoredHeader(path, header))
            words = "shorter than the 18 bytes of a TGA header";
        else
            words = "file information covers pixels of 8, 16, 24 and 32 bits; this file has " +
                    std::to_string(header.pixelDepth) + "-bit pixels";
    }
    problem = Problem::FromStatus(status, words);
    return false;
}

// Loads into a local picture and moves it to `image` only at the very end, so after any failure
// the caller's image is unchanged.
bool LoadTga(const FilterLibrary& filter, const std::string& path, Image& image, Problem& problem)
{
    if (IsFolder(path)) {
        problem = Problem::Words("is a folder, not a TGA file");
        return false;
    }
    // Without a readable header the picture stays empty and the filter says what is wrong.
    StoredHeader header;
    const bool known = ReadStoredHeader(path, header);
    const StoredLayout layout = known ? LayoutOf(header) : StoredLayout::Bgra32;
    // The filter would accept these pixels, so the refusal has to come from here, before storage
    // is allocated.
    if (layout == StoredLayout::Unsupported) {
        problem = Problem::Words(UnsupportedWords(header));
        return false;
    }
    Image picture;
    std::string why;
    if (!picture.Allocate(known ? header.width : 0, known ? header.height : 0, KindOf(layout), why)) {
        problem = Problem::Words(why);
        return false;
    }

    Bitmap bitmap{};
    bitmap.recordSize = sizeof(Bitmap);
    bitmap.width = picture.width;
    bitmap.height = picture.height;
    // Describes the converted pixels, in keeping with the stride below, and so may differ from the
    // header's depth.
    bitmap.bitsPerPixel = BitmapDepthOf(picture.kind);
    bitmap.pixels = picture.pixels.data();
    bitmap.stride = static_cast<int64_t>(picture.RowBytes());

    LoadJob job;
    job.image = &picture;
    job.layout = layout;
    // Rounds up to whole bytes: 15 bits give (15 + 7) / 8 = 2, and 24 bits give 3.
    job.storedPixelBytes = known ? static_cast<size_t>((header.pixelDepth + 7) / 8) : 4;
    job.mirror = known && header.RightToLeft();
    // Both bits are needed; a file that only runs right to left is mirrored but keeps the row
    // order the filter reports.
    job.topRightOrigin = known && header.RightToLeft() && header.TopToBottom();

    FilterLoadRequest request{};
    request.recordSize = sizeof(FilterLoadRequest);
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = PlaceRow;
    request.readBufferSize = kReadBufferSize;
    request.firstRow = 0;
    // Zero when the header could not be read; the call is still made so that the filter's status
    // can explain the failure.
    request.rowCount = picture.height;
    request.userData = &job;
    const int32_t status = filter.Load(&request);
    // This is PlaceRow's own value coming back, so it is handled before the filter's statuses and
    // given words of its own.
    if (status == kStopRowOutOfPlace) {
        problem = Problem::FromStatus(status, "the filter delivered a row the header does not account for");
        return false;
    }
    if (status != STATUS_SUCCESS) {
        std::string words;
        if (status == STATUS_OPEN_FAILED)
            words = std::string(TgaStatusPhrase(status)) + ": " + WhyCannotRead(path);
        problem = Problem::FromStatus(status, words);
        return false;
    }
    // Success alone does not show that the picture is full; rows that never arrived would be left
    // without the file's pixels.
    if (job.rowsPlaced != picture.height) {
        problem = Problem::Words("the filter delivered " + std::to_string(job.rowsPlaced) + " of " +
                                 std::to_string(picture.height) + " rows");
        return false;
    }

    if (picture.kind == PixelKind::Indexed) {
        // The fourth byte of 32-bit colour-map entries is alpha, as it is for 32-bit pixels.
        const bool alpha = header.entrySize > 24 && header.entrySize <= 32;
        // The filter widens the 5-bit fields of 15/16-bit entries to v << 3 (31 gives 248);
        // the tool widens every 5-bit colour by bit replication (31 gives 255), so that a
        // colour reads the same from a 16-bit colour map as from a 16-bit pixel.
        const bool fiveBit = header.entrySize == 15 || header.entrySize == 16;
        auto widen = [&](uint8_t v) { return fiveBit ? WidenFiveBits(v >> 3u) : v; };
        // The count comes from the filter, so it is held to 0 to 256 before it bounds the loop.
        const int32_t count = bitmap.colourCount < 0 ? 0 : bitmap.colourCount > 256 ? 256 : bitmap.colourCount;
        picture.palette.clear();
        for (int32_t i = 0; i < count; ++i) {
            const PaletteEntry& e = bitmap.palette[i];
            // Without 32-bit entries the fourth byte is not taken as alpha, and the colour is made
            // opaque.
            picture.palette.push_back({widen(e.red), widen(e.green), widen(e.blue), alpha ? e.reserved : uint8_t{255}});
        }
    }
    image = std::move(picture);
    return true;
}

bool CanSaveAt(const Image& image, int32_t depth, Problem& problem)
{
    // The plan is thrown away; only the verdict matters. At 8 bits this still goes through the
    // pixels of a colour picture, as SaveTga does again later.
    SavePlan plan;
    return PlanSave(image, depth, plan, problem);
}

bool SaveTga(const FilterLibrary& filter, const Image& image, const std::string& path, int32_t depth, bool rle,
             Problem& problem)
{
    SavePlan plan;
    if (!PlanSave(image, depth, plan, problem))
        return false;

    Bitmap source{};
    source.recordSize = sizeof(Bitmap);
    source.width = image.width;
    source.height = image.height;
    // The depth of the picture as it is in memory; the depth wanted in the file goes into the
    // request below.
    source.bitsPerPixel = static_cast<int32_t>(image.Channels() * 8);
    source.viewPerspective = VIEW_TOP_LEFT;
    // Bitmap's pointer is not const, hence the cast. The callbacks do not write through it:
    // FillRow takes its pixels from the Image or the plan.
    source.pixels = const_cast<uint8_t*>(image.pixels.data());
    source.stride = static_cast<int64_t>(image.RowBytes());

    // Borrows the image and the plan, which both outlive the call to Save.
    SaveJob job;
    job.image = &image;
    job.plan = &plan;

    FilterSaveRequest request{};
    request.recordSize = sizeof(FilterSaveRequest);
    request.fileName = path.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = depth;
    request.formatId = rle ? FORMAT_TGA_RLE : FORMAT_TGA;
    request.callbackValue1 = &job;
    request.beginCallback = BeginSave;
    request.endCallback = EndSave;
    request.rowCallback = FillRow;
    const int32_t status = filter.Save(&request);
    if (status == STATUS_SUCCESS)
        return true;
    // BeginSave stops with the negative value and FillRow with the positive one; both mean the
    // filter and this save disagree.
    if (status == kStopUnexpectedSave || status == -kStopUnexpectedSave)
        problem = Problem::FromStatus(status, "the filter asked for a row or depth this save did not prepare");
    else
        problem = Problem::FromStatus(status);
    return false;
}

// Predicts what LoadTga gives back for a colour saved at `depth`, so that expected losses are not
// reported as differences.
Colour AfterRoundTrip(Colour colour, int32_t depth)
{
    switch (depth) {
    case 16:
        // Five bits survive: 200 becomes 25, which widens to 206. Alpha is expected to be 255
        // because loading ignores bit 15, even though saving sets it.
        return {WidenFiveBits(colour.red >> 3u), WidenFiveBits(colour.green >> 3u), WidenFiveBits(colour.blue >> 3u),
                255};
    case 32: return colour;
    // At 8 and 24 bits the colour is kept exactly and alpha is lost.
    default: return {colour.red, colour.green, colour.blue, 255};
    }
}

// Returns an empty string when the pictures agree, otherwise words for the first difference,
// searching row by row from the top.
std::string CompareRoundTrip(const Image& source, const Image& loaded, int32_t depth)
{
    // Sizes must agree before pixels are compared, as the loops use the source's size to index
    // both pictures.
    if (source.width != loaded.width || source.height != loaded.height)
        return "size " + std::to_string(loaded.width) + " x " + std::to_string(loaded.height) + " instead of " +
               std::to_string(source.width) + " x " + std::to_string(source.height);
    for (int32_t y = 0; y < source.height; ++y) {
        for (int32_t x = 0; x < source.width; ++x) {
            const Colour want = AfterRoundTrip(source.At(x, y), depth);
            const Colour got = loaded.At(x, y);
            if (!(want == got)) {
                char text[160];
                // The loaded colour is printed first and the expected one second, each as red,
                // green, blue, alpha.
                std::snprintf(text, sizeof text, "pixel (%d, %d) is %u,%u,%u,%u instead of %u,%u,%u,%u", x, y,
                              got.red, got.green, got.blue, got.alpha, want.red, want.green, want.blue, want.alpha);
                return text;
            }
        }
    }
    return {};
}

} // namespace tgatool
