// Png.cpp - PNG through libpng. The header is judged before libpng reserves its row buffers
// (png_read_update_info does), metadata chunks are skipped unread, and the rows are read
// straight into the picture, interlaced or not.
//
// Most of a PNG's time goes into zlib's inflate. The common files (8-bit samples, one pass, no
// colour key to expand) are inflated whole by libdeflate, which is much faster, when the
// filtered rows fit the storage limit beside the picture, and unfiltered into the picture;
// anything that path does not take as it stands goes back to libpng, which then reads and
// judges the file as it would have.
//
// libpng reports errors by longjmp. Every function that arms setjmp below holds only plain
// locals, so the jump skips no destructor.
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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
constexpr size_t kIdatReadSize = size_t{1} << 20;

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

// ---- the fast path: libdeflate over the image data, our own unfiltering

struct Decompressor {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    Decompressor() = default;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor() { libdeflate_free_decompressor(decompressor); }
};

struct Chunk {
    uint64_t at = 0; // where its length field is
    uint32_t length = 0;
    const uint8_t* type = nullptr;
    const uint8_t* data = nullptr;
};

// The chunk at `at`, whole and with a good CRC; false for anything else (libpng then says what).
bool ParseChunk(const uint8_t* bytes, uint64_t size, uint64_t at, Chunk& chunk)
{
    constexpr uint64_t kFraming = 12; // length, type, CRC
    if (at > size || size - at < kFraming)
        return false;
    chunk.at = at;
    chunk.length = BigEndian32(bytes + at);
    if (chunk.length > PNG_UINT_31_MAX || size - at - kFraming < chunk.length)
        return false;
    chunk.type = bytes + at + 4;
    chunk.data = bytes + at + 8;
    const uint32_t crc = BigEndian32(chunk.data + chunk.length);
    return libdeflate_crc32(0, chunk.type, size_t{chunk.length} + 4) == crc;
}

bool IsType(const Chunk& chunk, const char* type)
{
    return std::memcmp(chunk.type, type, 4) == 0;
}

uint8_t Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One filtered row into `out`, against the row above (`prior`, zeros for the first).
bool Unfilter(uint8_t filter, const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t length, size_t bpp)
{
    switch (filter) {
    case 0: std::memcpy(out, in, length); return true;
    case 1:
        for (size_t i = 0; i < length; ++i)
            out[i] = static_cast<uint8_t>(in[i] + (i >= bpp ? out[i - bpp] : 0));
        return true;
    case 2:
        for (size_t i = 0; i < length; ++i)
            out[i] = static_cast<uint8_t>(in[i] + prior[i]);
        return true;
    case 3:
        for (size_t i = 0; i < length; ++i)
            out[i] = static_cast<uint8_t>(in[i] + ((i >= bpp ? out[i - bpp] : 0) + prior[i]) / 2);
        return true;
    case 4:
        for (size_t i = 0; i < length; ++i)
            out[i] = static_cast<uint8_t>(in[i] + (i >= bpp ? Paeth(out[i - bpp], prior[i], prior[i - bpp])
                                                            : Paeth(0, prior[i], 0)));
        return true;
    default: return false;
    }
}

// Inflates and unfilters every row into the picture; false (the picture's rows then unspecified)
// whenever libpng should read the file instead. `idatAt` is where the first IDAT chunk starts.
bool InflateRows(const uint8_t* bytes, uint64_t size, uint64_t idatAt, const TgaPicture& picture,
                 const ReadLimits& limits)
{
    // The image data: consecutive IDAT chunks, then nothing critical but IEND.
    std::vector<Chunk> data;
    Chunk chunk;
    uint64_t at = idatAt;
    while (ParseChunk(bytes, size, at, chunk) && IsType(chunk, "IDAT")) {
        data.push_back(chunk);
        at += 12 + uint64_t{chunk.length};
    }
    if (data.empty())
        return false;
    for (;;) {
        if (!ParseChunk(bytes, size, at, chunk))
            return false;
        if (IsType(chunk, "IEND"))
            break;
        if ((chunk.type[0] & 0x20) == 0)
            return false; // a critical chunk after the image data
        at += 12 + uint64_t{chunk.length};
    }
    const size_t rowBytes = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.channels);
    const uint64_t filtered = uint64_t{rowBytes + 1} * static_cast<uint64_t>(picture.height);
    const uint64_t pictureBytes = uint64_t{rowBytes} * static_cast<uint64_t>(picture.height);
    ReadFailure unused;
    if (!CheckWorkingMemory(pictureBytes, filtered, limits, "", unused))
        return false;
    // One chunk's data is inflated where it lies; several are put together first.
    std::vector<uint8_t> joined;
    const uint8_t* in = data[0].data;
    size_t inBytes = data[0].length;
    if (data.size() > 1) {
        for (const Chunk& piece : data)
            joined.insert(joined.end(), piece.data, piece.data + piece.length);
        in = joined.data();
        inBytes = joined.size();
    }
    // Not zeroed: libdeflate writes every byte it is asked for.
    const std::unique_ptr<uint8_t[]> rows(new uint8_t[static_cast<size_t>(filtered)]);
    Decompressor inflater;
    size_t produced = 0;
    if (inflater.decompressor == nullptr ||
        libdeflate_zlib_decompress(inflater.decompressor, in, inBytes, rows.get(), static_cast<size_t>(filtered),
                                   &produced) != LIBDEFLATE_SUCCESS ||
        produced != filtered)
        return false;
    const std::vector<uint8_t> zeros(rowBytes, 0);
    const size_t bpp = static_cast<size_t>(picture.channels);
    for (int32_t y = 0; y < picture.height; ++y) {
        const uint8_t* row = rows.get() + static_cast<size_t>(y) * (rowBytes + 1);
        const uint8_t* prior = y == 0 ? zeros.data() : RowOf(picture, y - 1);
        if (!Unfilter(row[0], row + 1, prior, RowOf(picture, y), rowBytes, bpp))
            return false;
    }
    return true;
}

// Whether the fast path can take the file: 8-bit samples in one pass, grey, grey + alpha, RGB,
// RGBA or a palette, and no colour key that would become alpha.
bool Inflatable(png_structp png, png_infop info)
{
    const int colourType = png_get_color_type(png, info);
    return png_get_bit_depth(png, info) == 8 && png_get_interlace_type(png, info) == PNG_INTERLACE_NONE &&
           (colourType == PNG_COLOR_TYPE_PALETTE || png_get_valid(png, info, PNG_INFO_tRNS) == 0);
}

// Deflate codes a match of at most 258 bytes in no fewer than two bits: no zlib stream inflates
// to more than this many times its size (and a little for its end).
constexpr uint64_t kMostInflation = 1032;

// The bytes of the consecutive IDAT chunks from `at` that the file holds; `cut` when the file
// ends inside them.
uint64_t ImageDataBytes(const uint8_t* bytes, uint64_t size, uint64_t at, bool& cut)
{
    uint64_t total = 0;
    cut = false;
    for (;;) {
        if (at > size || size - at < 8) {
            cut = true;
            return total;
        }
        if (std::memcmp(bytes + at + 4, "IDAT", 4) != 0)
            return total;
        const uint64_t length = BigEndian32(bytes + at);
        total += std::min(length, size - at - 8);
        at += 12 + length;
    }
}

// Whether the image data the file holds can inflate to the rows its header claims, before any
// row is reserved: a short file that claims a large picture is refused at the cost of its size.
// `idatAt` is where the first IDAT chunk starts.
bool CheckImageDataHolds(png_structp png, png_infop info, const uint8_t* bytes, uint64_t size, uint64_t idatAt,
                         ReadFailure& failure)
{
    bool cut = false;
    const uint64_t data = ImageDataBytes(bytes, size, idatAt, cut);
    const uint64_t bits = uint64_t{png_get_channels(png, info)} * png_get_bit_depth(png, info);
    const uint64_t rows =
        SaturatingProduct(SaturatingProduct(png_get_image_width(png, info), png_get_image_height(png, info)), bits) / 8;
    if (rows <= SaturatingProduct(data + 1, kMostInflation))
        return true;
    if (cut)
        return EndsEarly(failure, kName);
    return Broken(failure, kName,
                  std::to_string(data) + " bytes of image data cannot hold the " + std::to_string(rows) +
                      " bytes of its rows");
}

// The least storage a colour type can come out as: the judge's and the first check's.
int32_t LeastFormOf(int colourType)
{
    return colourType == PNG_COLOR_TYPE_RGB ? TGA_FORM_RGB : FormOfColourType(colourType);
}

// The orientation of an eXIf chunk before the image data, where EXIF belongs. The chunks are
// walked here, in the bytes already in memory: libpng would reserve the length an eXIf chunk
// claims before reading a byte of it, so it skips them as it skips the others above.
int OrientationOf(const uint8_t* bytes, uint64_t size)
{
    Chunk chunk;
    for (uint64_t at = kSignatureSize; ParseChunk(bytes, size, at, chunk) && !IsType(chunk, "IDAT");
         at += 12 + uint64_t{chunk.length})
        if (IsType(chunk, "eXIf"))
            return ExifOrientation(chunk.data, chunk.length);
    return 0;
}

// The reader's structures, set up as every read of ours uses them; false when out of memory.
bool CreateReader(PngReader& reader, PngErrorState& state, ReadFailure& failure)
{
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
    reader.info = reader.png != nullptr ? png_create_info_struct(reader.png) : nullptr;
    if (reader.info == nullptr) {
        failure.words = "out of memory for the PNG reader";
        return false;
    }
    png_structp png = reader.png;
    // libpng's own side limit (a million) is lifted so that the pixel limit decides, before
    // any row buffer is reserved.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png, kChunkMemory);
    png_set_chunk_cache_max(png, kChunksKept);
    // Image data is read in large pieces, and zlib's checksum of it is not computed: the CRC of
    // every chunk already guards its bytes.
    png_set_compression_buffer_size(png, kIdatReadSize);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                                static_cast<int>(sizeof kIgnoredChunks / 5));
    return true;
}

// What libpng refuses in the chunks before the image data, as far as `size` bytes hold them;
// empty when it refuses nothing there.
std::string RefusalBeforeImageData(const uint8_t* bytes, uint64_t size)
{
    PngErrorState state{};
    PngReader reader;
    ReadFailure failure;
    if (!CreateReader(reader, state, failure))
        return {};
    MemorySource source{bytes, size, kSignatureSize, false};
    if (ReadHeader(reader.png, reader.info, &source) || source.endsEarly)
        return {};
    Broken(failure, kName, state.message);
    return failure.words;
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
    HeaderJudgement judged = BoundedHeader(width, height, TwiceWithRoom(SaturatingProduct(height, rowBytes + 8)),
                                           limits);
    if (judged.verdict == HeaderJudgement::Verdict::Bounded)
        if (std::string refusal = RefusalBeforeImageData(bytes, size); !refusal.empty())
            return RefusedHeader(std::move(refusal));
    return judged;
}

bool ReadPng(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, const ReadRequest&,
             Picture& result, ReadNotes& notes, ReadFailure& failure)
{
    if (size < kSignatureSize || png_sig_cmp(bytes, 0, kSignatureSize) != 0)
        return Broken(failure, kName, "not a PNG file");
    PngErrorState state{};
    PngReader reader;
    if (!CreateReader(reader, state, failure))
        return false;
    png_structp png = reader.png;
    png_infop info = reader.info;
    MemorySource source{bytes, size, kSignatureSize, false};
    auto fail = [&](bool libpngSaid) {
        TgaPictureFree(&result.picture);
        if (source.endsEarly)
            return EndsEarly(failure, kName);
        return libpngSaid ? Broken(failure, kName, state.message) : false;
    };

    if (!ReadHeader(png, info, &source))
        return fail(true);
    notes.orientation = OrientationOf(bytes, size);
    if (!CheckWithin(png_get_image_width(png, info), png_get_image_height(png, info),
                     LeastFormOf(png_get_color_type(png, info)), limits, failure))
        return fail(false);
    // libpng has read up to the first IDAT chunk's type: the chunk starts eight bytes back.
    constexpr uint64_t kChunkHeader = 8;
    if (source.position >= kChunkHeader &&
        !CheckImageDataHolds(png, info, bytes, size, source.position - kChunkHeader, failure))
        return fail(false);
    const bool fast = Inflatable(png, info);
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
    const bool inflated = fast && source.position >= kChunkHeader &&
                          InflateRows(bytes, size, source.position - kChunkHeader, picture, limits);
    if (!inflated) {
        std::vector<png_bytep> rows(static_cast<size_t>(picture.height));
        for (int32_t y = 0; y < picture.height; ++y)
            rows[static_cast<size_t>(y)] = RowOf(picture, y);
        if (!ReadRows(png, rows.data()))
            return fail(true);
    }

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
