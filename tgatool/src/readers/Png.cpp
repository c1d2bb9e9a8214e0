// Png.cpp - PNG through libpng. The header is judged before libpng reserves its row buffers
// (png_read_update_info does), metadata chunks are skipped unread, and the rows are read
// straight into the picture, interlaced or not.
//
// libpng reports errors by longjmp. Every function that arms setjmp below holds only plain
// locals, so the jump skips no destructor.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Formats.h"
#include "ReaderSupport.h"

namespace tgatool {

namespace {

constexpr const char* kName = "PNG";
constexpr size_t kSignatureSize = 8;
// The signature, then IHDR: length, type, width, height, bit depth, colour type.
constexpr size_t kIhdrTypeAt = 12;
constexpr size_t kWidthAt = 16;
constexpr size_t kHeightAt = 20;
constexpr size_t kBitDepthAt = 24;
constexpr size_t kColourTypeAt = 25;
constexpr size_t kIhdrEnd = 33;
// What libpng may hold for one ancillary chunk, and how many it may keep.
constexpr png_alloc_size_t kChunkMemory = 8u << 20;
constexpr png_uint_32 kChunksKept = 64;

// Chunks whose contents no picture of ours takes; libpng skips them as it skips unknown ones,
// without inflating a byte of them.
constexpr png_byte kIgnoredChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0"
                                      "sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt\0";

struct MemorySource {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t position;
    bool endsEarly;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t length)
{
    auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
    if (length > source->size - source->position) {
        source->endsEarly = true;
        png_error(png, kEndsTooEarly);
    }
    std::memcpy(out, source->bytes + source->position, length);
    source->position += length;
}

// The reader's structures, destroyed however the read ends.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReader() = default;
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

struct PngShape {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colourType = 0;
    size_t rowBytes = 0;
    int paletteSize = 0;
    png_color palette[256];
    int alphaCount = 0;
    png_byte alpha[256];
};

int32_t FormOfColourType(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return TGA_FORM_GREY;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return TGA_FORM_GREY_ALPHA;
    case PNG_COLOR_TYPE_PALETTE: return TGA_FORM_INDEXED;
    case PNG_COLOR_TYPE_RGB: return TGA_FORM_RGB;
    default: return TGA_FORM_RGBA;
    }
}

// The header: true when libpng read it.
bool ReadHeader(png_structp png, png_infop info, MemorySource* source)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_read_fn(png, source, ReadFromMemory);
    png_set_sig_bytes(png, static_cast<int>(kSignatureSize));
    png_read_info(png, info);
    return true;
}

// The transforms that make every image whole bytes of 8-bit samples, and the shape they give.
bool PrepareRows(png_structp png, png_infop info, PngShape& shape)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    const int colourType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    if (bitDepth == 16)
        png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        if (bitDepth < 8)
            png_set_packing(png);
        png_colorp entries = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &entries, &count) == 0)
            count = 0;
        shape.paletteSize = std::min(count, 256);
        for (int i = 0; i < shape.paletteSize; ++i)
            shape.palette[i] = entries[i];
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        if (png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) != 0 && alpha != nullptr) {
            shape.alphaCount = std::min(alphaCount, 256);
            for (int i = 0; i < shape.alphaCount; ++i)
                shape.alpha[i] = alpha[i];
        }
    } else {
        if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS) != 0)
            png_set_tRNS_to_alpha(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    shape.width = png_get_image_width(png, info);
    shape.height = png_get_image_height(png, info);
    shape.colourType = png_get_color_type(png, info);
    shape.rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool ReadRows(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

// The least storage a colour type can come out as: the judge's and the first check's.
int32_t LeastFormOf(int colourType)
{
    return colourType == PNG_COLOR_TYPE_RGB ? TGA_FORM_RGB : FormOfColourType(colourType);
}

} // namespace

HeaderJudgement JudgePng(const uint8_t* bytes, uint64_t size, const ReadLimits& limits)
{
    if (size < kIhdrEnd)
        return NeedMore(kIhdrEnd);
    if (std::memcmp(bytes + kIhdrTypeAt, "IHDR", 4) != 0)
        return BrokenHeader();
    const uint64_t width = BigEndian32(bytes + kWidthAt);
    const uint64_t height = BigEndian32(bytes + kHeightAt);
    const unsigned bitDepth = bytes[kBitDepthAt];
    const unsigned colourType = bytes[kColourTypeAt];
    // Samples per pixel of each colour type, by its number: grey 0, RGB 2, palette 3, grey +
    // alpha 4, RGBA 6.
    constexpr unsigned kSamples[] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned samples = colourType < std::size(kSamples) ? kSamples[colourType] : 0;
    if (samples == 0 || bitDepth == 0 || bitDepth > 16)
        return BrokenHeader();
    // Filtered rows, as the file's zlib stream inflates to; interlacing adds a filter byte to
    // each row of each pass, at most seven more a row.
    const uint64_t rowBytes = (width * samples * bitDepth + 7) / 8;
    return BoundedHeader(width, height, TwiceWithRoom(SaturatingProduct(height, rowBytes + 8)), limits);
}

bool ReadPng(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, Picture& result, ReadFailure& failure)
{
    if (size < kSignatureSize || png_sig_cmp(bytes, 0, kSignatureSize) != 0)
        return Broken(failure, kName, "not a PNG file");
    PngErrorState state{};
    PngReader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
    reader.info = reader.png != nullptr ? png_create_info_struct(reader.png) : nullptr;
    if (reader.info == nullptr) {
        failure.words = "out of memory for the PNG reader";
        return false;
    }
    png_structp png = reader.png;
    png_infop info = reader.info;
    MemorySource source{bytes, size, kSignatureSize, false};
    auto fail = [&](bool libpngSaid) {
        TgaPictureFree(&result.picture);
        if (source.endsEarly)
            return EndsEarly(failure, kName);
        return libpngSaid ? Broken(failure, kName, state.message) : false;
    };
    // libpng's own side limit (a million) is lifted so that the pixel limit decides, before
    // any row buffer is reserved.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png, kChunkMemory);
    png_set_chunk_cache_max(png, kChunksKept);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                                static_cast<int>(sizeof kIgnoredChunks / 5));

    if (!ReadHeader(png, info, &source))
        return fail(true);
    if (!CheckWithin(png_get_image_width(png, info), png_get_image_height(png, info),
                     LeastFormOf(png_get_color_type(png, info)), limits, failure))
        return fail(false);
    auto shape = std::make_unique<PngShape>();
    if (!PrepareRows(png, info, *shape))
        return fail(true);
    const int32_t form = FormOfColourType(shape->colourType);
    if (!AllocateWithin(result, shape->width, shape->height, form, limits, failure))
        return fail(false);
    const TgaPicture& picture = result.picture;
    if (static_cast<int64_t>(shape->rowBytes) != picture.stride) {
        failure.words = "unexpected PNG row layout";
        return fail(false);
    }
    std::vector<png_bytep> rows(static_cast<size_t>(picture.height));
    for (int32_t y = 0; y < picture.height; ++y)
        rows[static_cast<size_t>(y)] = RowOf(picture, y);
    if (!ReadRows(png, rows.data()))
        return fail(true);

    if (form == TGA_FORM_INDEXED) {
        result->paletteSize = shape->paletteSize;
        for (int i = 0; i < shape->paletteSize; ++i) {
            const png_color& c = shape->palette[i];
            const png_byte alpha = i < shape->alphaCount ? shape->alpha[i] : png_byte{255};
            const uint8_t entry[4] = {c.red, c.green, c.blue, alpha};
            std::memcpy(result->palette[i], entry, 4);
        }
    }
    return true;
}

} // namespace tgatool
