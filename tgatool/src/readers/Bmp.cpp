// Bmp.cpp - BMP, read here: every header from the 12-byte core one to the 124-byte fifth
// version, 1/2/4/8-bit palettes (raw, RLE4, RLE8), 16 and 32 bits with or without BITFIELDS,
// 24 bits, rows bottom-up or top-down. Everything a header claims is checked against the bytes
// there are; a file that ends before its rows do is refused.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "Formats.h"
#include "ReaderSupport.h"

namespace tgatool {

namespace {

constexpr const char* kName = "BMP";

// The file header, then the information header's size, width and height.
constexpr uint64_t kFileHeaderSize = 14;
constexpr uint64_t kPixelOffsetAt = 10;
constexpr uint64_t kInfoSizeAt = 14;
constexpr uint64_t kWidthAt = 18;
constexpr uint64_t kHeightAt = 22;
constexpr uint64_t kCoreHeaderSize = 12;
constexpr uint64_t kInfoHeaderSize = 40;
constexpr uint64_t kLargestHeaderSize = 124;
// Where a header's fields sit, from the start of the file.
constexpr uint64_t kCoreWidthAt = 18, kCoreHeightAt = 20, kCorePlanesAt = 22, kCoreBitsAt = 24;
constexpr uint64_t kPlanesAt = 26, kBitsAt = 28, kCompressionAt = 30, kColoursUsedAt = 46;
constexpr uint64_t kMasksAt = 54; // red, green, blue, then alpha: in the header from version 2 (52 bytes) on

enum Compression : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5, kAlphaBitfields = 6 };

int32_t ReadI32(const uint8_t* b)
{
    return static_cast<int32_t>(TgaReadU32(b));
}

// One channel of a packed pixel: where its bits sit, scaled to 8 bits.
struct Channel {
    uint32_t mask = 0;
    unsigned shift = 0;

    unsigned bits = 0;

    // Narrow fields widened by repeating their bits (5 bits: 31 gives 255), wide ones cut to
    // their top eight.
    uint8_t Of(uint32_t pixel) const
    {
        if (bits == 0)
            return 0;
        const uint32_t value = (pixel & mask) >> shift;
        if (bits >= 8)
            return static_cast<uint8_t>(value >> (bits - 8));
        uint32_t widened = 0;
        unsigned filled = 0;
        for (; filled < 8; filled += bits)
            widened = (widened << bits) | value;
        return static_cast<uint8_t>(widened >> (filled - 8));
    }
};

bool MakeChannel(uint32_t mask, Channel& channel)
{
    channel = Channel{};
    if (mask == 0)
        return true;
    channel.mask = mask;
    channel.shift = static_cast<unsigned>(std::countr_zero(mask));
    const uint64_t bits = mask >> channel.shift;
    if ((bits & (bits + 1)) != 0)
        return false; // the mask's bits are not one run
    channel.bits = static_cast<unsigned>(std::popcount(bits));
    return true;
}

struct BmpLayout {
    uint64_t width = 0;
    uint64_t height = 0;
    bool topDown = false;
    unsigned bits = 0;
    uint32_t compression = kRgb;
    uint64_t pixelsAt = 0;
    uint64_t rowStride = 0; // bytes a stored row takes, padded to four
    Channel red, green, blue, alpha;
    int paletteSize = 0;
    uint8_t palette[256][4] = {};
};

// Everything the headers say, checked against the file's size; false with `failure` set.
bool ReadLayout(const uint8_t* b, uint64_t size, BmpLayout& layout, ReadFailure& failure)
{
    if (size < kInfoSizeAt + 4)
        return EndsEarly(failure, kName);
    const uint64_t headerSize = TgaReadU32(b + kInfoSizeAt);
    const bool core = headerSize == kCoreHeaderSize;
    // OS/2 2.x headers run from 16 to 64 bytes; Windows ones are 40, 52, 56, 108 or 124.
    const bool windows = headerSize == kInfoHeaderSize || headerSize == 52 || headerSize == 56 ||
                         headerSize == 108 || headerSize == kLargestHeaderSize;
    const bool os2 = !windows && headerSize >= 16 && headerSize <= 64;
    if (!core && !windows && !os2)
        return Broken(failure, kName, "an information header of " + std::to_string(headerSize) + " bytes");
    const uint64_t headerEnd = kFileHeaderSize + headerSize;
    if (size < headerEnd)
        return EndsEarly(failure, kName);
    // Fields past a short OS/2 header read as zero.
    uint8_t header[kFileHeaderSize + kLargestHeaderSize] = {};
    std::memcpy(header, b, static_cast<size_t>(std::min<uint64_t>(headerEnd, sizeof header)));

    unsigned planes = 0;
    if (core) {
        layout.width = TgaReadU16(header + kCoreWidthAt);
        layout.height = TgaReadU16(header + kCoreHeightAt);
        planes = TgaReadU16(header + kCorePlanesAt);
        layout.bits = TgaReadU16(header + kCoreBitsAt);
    } else {
        const int32_t width = ReadI32(header + kWidthAt);
        const int32_t height = ReadI32(header + kHeightAt);
        if (width <= 0 || height == 0 || height == INT32_MIN)
            return Broken(failure, kName, "a size of " + std::to_string(width) + " x " + std::to_string(height));
        layout.width = static_cast<uint64_t>(width);
        layout.topDown = height < 0;
        layout.height = static_cast<uint64_t>(height < 0 ? -int64_t{height} : height);
        planes = TgaReadU16(header + kPlanesAt);
        layout.bits = TgaReadU16(header + kBitsAt);
        layout.compression = TgaReadU32(header + kCompressionAt);
    }
    if (layout.width == 0 || layout.height == 0)
        return Broken(failure, kName, "a picture without pixels");
    if (planes != 1)
        return Broken(failure, kName, std::to_string(planes) + " planes");
    if (os2 && layout.compression > kRle4)
        return Broken(failure, kName, "OS/2 Huffman and RLE24 compression are not read");
    if (layout.compression == kJpeg || layout.compression == kPng)
        return Broken(failure, kName, "a BMP holding a JPEG or PNG is not read; convert the file it holds");

    const unsigned bits = layout.bits;
    const uint32_t c = layout.compression;
    const bool paletted = bits == 1 || bits == 2 || bits == 4 || bits == 8;
    const bool packed = bits == 16 || bits == 32;
    const bool valid = (c == kRgb && (paletted || packed || bits == 24)) || (c == kRle8 && bits == 8) ||
                       (c == kRle4 && bits == 4) || ((c == kBitfields || c == kAlphaBitfields) && packed);
    if (!valid)
        return Broken(failure, kName, std::to_string(bits) + "-bit pixels with compression " + std::to_string(c) +
                                          " are not a form of BMP");

    // Colour masks: in the header from version 2 on, else behind a 40-byte header.
    uint64_t tableAt = headerEnd;
    uint32_t masks[4] = {};
    if (c == kBitfields || c == kAlphaBitfields) {
        const unsigned count = c == kAlphaBitfields ? 4 : 3;
        if (headerSize >= 52) {
            for (unsigned i = 0; i < 4 && kMasksAt + 4 * i + 4 <= headerEnd; ++i)
                masks[i] = TgaReadU32(header + kMasksAt + 4 * i);
        } else {
            if (size < headerEnd + 4 * count)
                return EndsEarly(failure, kName);
            for (unsigned i = 0; i < count; ++i)
                masks[i] = TgaReadU32(b + headerEnd + 4 * i);
            tableAt += 4 * count;
        }
        if (c == kBitfields && headerSize < 56)
            masks[3] = 0;
    } else if (bits == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32 || bits == 24) {
        // The fourth byte of a 32-bit pixel is alpha where any pixel sets it.
        masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = bits == 32 ? 0xFF000000 : 0;
    }
    if (!MakeChannel(masks[0], layout.red) || !MakeChannel(masks[1], layout.green) ||
        !MakeChannel(masks[2], layout.blue) || !MakeChannel(masks[3], layout.alpha))
        return Broken(failure, kName, "a colour mask whose bits are not one run");

    layout.pixelsAt = TgaReadU32(b + kPixelOffsetAt);
    if (layout.pixelsAt < tableAt)
        return Broken(failure, kName, "the pixels are said to start inside the headers");
    if (layout.pixelsAt > size)
        return EndsEarly(failure, kName);
    if (paletted) {
        const uint64_t entryBytes = core ? 3 : 4;
        const uint64_t used = core ? 0 : TgaReadU32(header + kColoursUsedAt);
        const uint64_t most = uint64_t{1} << bits;
        // A colour table larger than its format holds is refused, as a TGA colour map of entries
        // wider than 32 bits is.
        if (used > most)
            return Broken(failure, kName,
                          "a colour table of " + std::to_string(used) + " entries, more than the " +
                              std::to_string(most) + " a BMP of " + std::to_string(bits) + "-bit pixels holds");
        uint64_t count = used != 0 ? used : most;
        // Writers that store fewer entries say so by where the pixels start.
        count = std::min(count, (layout.pixelsAt - tableAt) / entryBytes);
        layout.paletteSize = static_cast<int>(count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* e = b + tableAt + i * entryBytes;
            layout.palette[i][0] = e[2];
            layout.palette[i][1] = e[1];
            layout.palette[i][2] = e[0];
            layout.palette[i][3] = 255;
        }
    }
    // The width is at most 2^31 and a pixel at most 32 bits: no overflow.
    layout.rowStride = (layout.width * bits + 31) / 32 * 4;
    return true;
}

uint32_t PixelAt(const uint8_t* row, uint64_t x, unsigned bits)
{
    const uint8_t* p = row + x * (bits / 8);
    switch (bits) {
    case 16: return TgaReadU16(p);
    case 24: return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    default: return TgaReadU32(p);
    }
}

// Whether any stored pixel sets a bit of the alpha mask: a BMP whose alpha is all zero is
// opaque, as its writer meant.
bool HoldsAlpha(const uint8_t* b, const BmpLayout& layout)
{
    if (layout.alpha.mask == 0)
        return false;
    for (uint64_t y = 0; y < layout.height; ++y) {
        const uint8_t* row = b + layout.pixelsAt + y * layout.rowStride;
        for (uint64_t x = 0; x < layout.width; ++x)
            if ((PixelAt(row, x, layout.bits) & layout.alpha.mask) != 0)
                return true;
    }
    return false;
}

void ReadPackedRows(const uint8_t* b, const BmpLayout& layout, const TgaPicture& picture)
{
    const bool alpha = picture.channels == 4;
    for (uint64_t y = 0; y < layout.height; ++y) {
        const uint8_t* row = b + layout.pixelsAt + y * layout.rowStride;
        uint8_t* out = RowOf(picture, static_cast<int64_t>(layout.topDown ? y : layout.height - 1 - y));
        for (uint64_t x = 0; x < layout.width; ++x) {
            const uint32_t pixel = PixelAt(row, x, layout.bits);
            *out++ = layout.red.Of(pixel);
            *out++ = layout.green.Of(pixel);
            *out++ = layout.blue.Of(pixel);
            if (alpha)
                *out++ = layout.alpha.Of(pixel);
        }
    }
}

void ReadIndexedRows(const uint8_t* b, const BmpLayout& layout, const TgaPicture& picture)
{
    const unsigned bits = layout.bits;
    const unsigned perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (uint64_t y = 0; y < layout.height; ++y) {
        const uint8_t* row = b + layout.pixelsAt + y * layout.rowStride;
        uint8_t* out = RowOf(picture, static_cast<int64_t>(layout.topDown ? y : layout.height - 1 - y));
        for (uint64_t x = 0; x < layout.width; ++x) {
            const unsigned shift = 8 - bits * (1 + static_cast<unsigned>(x % perByte));
            out[x] = static_cast<uint8_t>((unsigned{row[x / perByte]} >> shift) & mask);
        }
    }
}

// RLE8 and RLE4: runs and literal spans of indices, with escapes for the end of a row, the end
// of the picture and a jump. Pixels the codes skip stay index 0; runs past a row's end are cut.
// The codes end with the end of the picture: codes that stop before it were cut short.
bool ReadRunLengthRows(const uint8_t* b, uint64_t size, const BmpLayout& layout, const TgaPicture& picture,
                       ReadFailure& failure)
{
    const bool four = layout.compression == kRle4;
    uint64_t at = layout.pixelsAt;
    uint64_t x = 0;
    uint64_t y = 0; // rows in the order stored
    auto put = [&](unsigned index) {
        if (x < layout.width && y < layout.height)
            RowOf(picture, static_cast<int64_t>(layout.topDown ? y : layout.height - 1 - y))[x] =
                static_cast<uint8_t>(index);
        ++x;
    };
    for (;;) {
        if (at + 2 > size)
            return EndsEarly(failure, kName);
        const unsigned count = b[at];
        const unsigned value = b[at + 1];
        at += 2;
        if (count != 0) {
            for (unsigned i = 0; i < count; ++i)
                put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
            continue;
        }
        if (value == 0) { // end of the row
            x = 0;
            ++y;
        } else if (value == 1) { // end of the picture
            return true;
        } else if (value == 2) { // a jump right and up
            if (at + 2 > size)
                return EndsEarly(failure, kName);
            x += b[at];
            y += b[at + 1];
            at += 2;
        } else { // `value` indices as they are, padded to a whole 16-bit word
            const uint64_t bytes = four ? (value + 1) / 2 : value;
            const uint64_t padded = (bytes + 1) & ~uint64_t{1};
            if (at + padded > size)
                return EndsEarly(failure, kName);
            for (unsigned i = 0; i < value; ++i)
                put(four ? (i % 2 == 0 ? b[at + i / 2] >> 4 : b[at + i / 2] & 0x0F) : b[at + i]);
            at += padded;
        }
    }
}

} // namespace

HeaderJudgement JudgeBmp(const uint8_t* bytes, uint64_t size, const ReadLimits& limits)
{
    constexpr uint64_t kNeeded = kBitsAt + 2;
    if (size < kNeeded)
        return NeedMore(kNeeded);
    // The headers as the reader takes them: what it refuses there needs none of the pixels.
    auto layout = std::make_unique<BmpLayout>();
    ReadFailure refused;
    if (!ReadLayout(bytes, size, *layout, refused) && !refused.endsEarly)
        return RefusedHeader(refused.words);
    const uint64_t headerSize = TgaReadU32(bytes + kInfoSizeAt);
    uint64_t width = 0, height = 0, bits = 0;
    if (headerSize == kCoreHeaderSize) {
        width = TgaReadU16(bytes + kCoreWidthAt);
        height = TgaReadU16(bytes + kCoreHeightAt);
        bits = TgaReadU16(bytes + kCoreBitsAt);
    } else {
        const int32_t w = ReadI32(bytes + kWidthAt);
        const int32_t h = ReadI32(bytes + kHeightAt);
        if (w <= 0 || h == 0 || h == INT32_MIN)
            return BrokenHeader();
        width = static_cast<uint64_t>(w);
        height = static_cast<uint64_t>(h < 0 ? -int64_t{h} : h);
        bits = TgaReadU16(bytes + kBitsAt);
    }
    if (bits == 0 || bits > 32)
        return BrokenHeader();
    // Rows as stored, or run-length codes of up to two bytes a pixel.
    const uint64_t rows = SaturatingProduct(height, (width * bits + 31) / 32 * 4);
    return BoundedHeader(width, height, TwiceWithRoom(std::max(rows, width * height)), limits);
}

bool ReadBmp(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, const ReadRequest&,
             Picture& result, ReadNotes&, ReadFailure& failure)
{
    if (size < 2 || bytes[0] != 'B' || bytes[1] != 'M')
        return Broken(failure, kName, "not a BMP file");
    auto layout = std::make_unique<BmpLayout>();
    if (!ReadLayout(bytes, size, *layout, failure))
        return false;
    const bool paletted = layout->bits <= 8;
    const bool runLength = layout->compression == kRle4 || layout->compression == kRle8;
    if (!CheckWithin(layout->width, layout->height, paletted ? TGA_FORM_INDEXED : TGA_FORM_RGB, limits, failure))
        return false;
    if (!runLength) {
        // The last row may go without its padding.
        const uint64_t rowBytes = (layout->width * layout->bits + 7) / 8;
        const uint64_t there = size - layout->pixelsAt;
        if (there < rowBytes || (layout->height - 1) > (there - rowBytes) / layout->rowStride)
            return EndsEarly(failure, kName);
    }
    const int32_t form = paletted ? TGA_FORM_INDEXED : HoldsAlpha(bytes, *layout) ? TGA_FORM_RGBA : TGA_FORM_RGB;
    if (!AllocateWithin(result, layout->width, layout->height, form, limits, failure))
        return false;
    if (runLength) {
        if (!ReadRunLengthRows(bytes, size, *layout, result.picture, failure)) {
            TgaPictureFree(&result.picture);
            return false;
        }
    } else if (paletted) {
        ReadIndexedRows(bytes, *layout, result.picture);
    } else {
        ReadPackedRows(bytes, *layout, result.picture);
    }
    if (paletted) {
        result->paletteSize = layout->paletteSize;
        std::memcpy(result->palette, layout->palette, sizeof layout->palette);
    }
    return true;
}

} // namespace tgatool
