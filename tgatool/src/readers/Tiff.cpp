// Tiff.cpp - TIFF through libtiff: a directory (the first page unless another is asked for),
// read through libtiff's RGBA interface (every photometric it knows, every sample size) a strip
// or tile row at a time into the picture, rows as stored whatever its Orientation tag says.
// Every single allocation libtiff makes is held to the storage limit, and a read error stops the
// picture rather than leaving a hole in it.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "Formats.h"
#include "ReaderSupport.h"

namespace tgatool {

namespace {

constexpr const char* kName = "TIFF";

struct TiffSource {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t position;
    bool endsEarly;
    char message[300];
};

tmsize_t ReadFromMemory(thandle_t handle, void* out, tmsize_t length)
{
    auto* source = static_cast<TiffSource*>(handle);
    const uint64_t wanted = length > 0 ? static_cast<uint64_t>(length) : 0;
    const uint64_t left = source->position < source->size ? source->size - source->position : 0;
    const uint64_t given = std::min(wanted, left);
    if (given < wanted)
        source->endsEarly = true;
    std::memcpy(out, source->bytes + source->position, static_cast<size_t>(given));
    source->position += given;
    return static_cast<tmsize_t>(given);
}

tmsize_t NoWrite(thandle_t, void*, tmsize_t)
{
    return 0;
}

toff_t SeekInMemory(thandle_t handle, toff_t offset, int whence)
{
    auto* source = static_cast<TiffSource*>(handle);
    const uint64_t base = whence == SEEK_CUR ? source->position : whence == SEEK_END ? source->size : 0;
    source->position = base + offset;
    return source->position;
}

int NoClose(thandle_t)
{
    return 0;
}

toff_t SizeInMemory(thandle_t handle)
{
    return static_cast<TiffSource*>(handle)->size;
}

int NoMap(thandle_t, void**, toff_t*)
{
    return 0;
}

void NoUnmap(thandle_t, void*, toff_t) {}

int KeepError(TIFF*, void* data, const char*, const char* format, va_list arguments)
{
    auto* source = static_cast<TiffSource*>(data);
    std::vsnprintf(source->message, sizeof source->message, format, arguments);
    return 1;
}

int DropWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// How far each compression can expand its data at most: a strip or tile that claims to
// decode to more is not a part of a picture but a bomb, or a file cut short.
uint64_t MostExpansion(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;  // two bytes for a run of 128
    case COMPRESSION_LZW: return 3641;     // a 9-bit code for a string of up to 4096 bytes
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032; // deflate's longest match for the fewest bits
    default: return 0;                     // no bound is known
    }
}

// Every strip or tile inside the file, and no larger decoded than its bytes can expand to.
bool CheckStriles(TIFF* tiff, uint64_t size, ReadFailure& failure)
{
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const uint64_t expansion = MostExpansion(compression);
    const bool tiled = TIFFIsTiled(tiff) != 0;
    uint32_t height = 0, rowsPerStrip = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, std::max<uint32_t>(height, 1));
    // Planes stored apart have a strip or tile for each plane; sizes are the first plane's,
    // the least of them.
    const uint32_t count = TIFFNumberOfStrips(tiff);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = TIFFGetStrileOffset(tiff, i);
        const uint64_t bytes = TIFFGetStrileByteCount(tiff, i);
        if (offset > size || bytes > size - offset)
            return EndsEarly(failure, kName);
        if (expansion == 0)
            continue;
        // The last strip of a plane may hold fewer rows than the others.
        const uint32_t stripsPerPlane = (height + rowsPerStrip - 1) / rowsPerStrip;
        const uint32_t first = (i % std::max<uint32_t>(stripsPerPlane, 1)) * rowsPerStrip;
        const uint32_t rows = first < height ? std::min(rowsPerStrip, height - first) : 0;
        const uint64_t decoded = tiled ? TIFFTileSize64(tiff) : TIFFVStripSize64(tiff, rows);
        if (bytes < decoded / expansion)
            return Broken(failure, kName, "a strip or tile of " + std::to_string(bytes) + " bytes that claims " +
                                              std::to_string(decoded) + " bytes of pixels");
    }
    return true;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct RgbaImage {
    TIFFRGBAImage image{};
    bool begun = false;
    ~RgbaImage()
    {
        if (begun)
            TIFFRGBAImageEnd(&image);
    }
};

// Grey where the file's colours are grey; alpha where an extra sample is alpha.
int32_t FormOf(TIFF* tiff)
{
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    bool alpha = false;
    for (uint16_t i = 0; i < extraCount && extra != nullptr; ++i)
        alpha = alpha || extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA;
    return grey ? (alpha ? TGA_FORM_GREY_ALPHA : TGA_FORM_GREY) : (alpha ? TGA_FORM_RGBA : TGA_FORM_RGB);
}

// libtiff's RGBA pixels carry alpha multiplied in; pictures keep it apart.
uint8_t Unmultiplied(uint32_t value, uint32_t alpha)
{
    return alpha == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (value * 255 + alpha / 2) / alpha));
}

void CopyBand(const uint32_t* band, uint32_t rows, int64_t firstRow, const TgaPicture& picture)
{
    for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t* in = band + static_cast<size_t>(r) * static_cast<size_t>(picture.width);
        uint8_t* out = RowOf(picture, firstRow + r);
        for (int32_t x = 0; x < picture.width; ++x) {
            const uint32_t p = in[x];
            const uint32_t a = TIFFGetA(p);
            switch (picture.form) {
            case TGA_FORM_GREY: *out++ = static_cast<uint8_t>(TIFFGetR(p)); break;
            case TGA_FORM_GREY_ALPHA:
                *out++ = Unmultiplied(TIFFGetR(p), a);
                *out++ = static_cast<uint8_t>(a);
                break;
            case TGA_FORM_RGB:
                *out++ = static_cast<uint8_t>(TIFFGetR(p));
                *out++ = static_cast<uint8_t>(TIFFGetG(p));
                *out++ = static_cast<uint8_t>(TIFFGetB(p));
                break;
            default:
                *out++ = Unmultiplied(TIFFGetR(p), a);
                *out++ = Unmultiplied(TIFFGetG(p), a);
                *out++ = Unmultiplied(TIFFGetB(p), a);
                *out++ = static_cast<uint8_t>(a);
                break;
            }
        }
    }
}

// Samples of 8 bits in one plane, stored as the picture holds them (grey or RGB, with alpha
// kept apart), are read a row at a time straight into the picture; everything else goes
// through libtiff's RGBA interface.
bool ReadsDirectly(TIFF* tiff, int32_t form)
{
    uint16_t bits = 0, samples = 0, planes = PLANARCONFIG_CONTIG, photometric = 0, format = SAMPLEFORMAT_UINT;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planes);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1 || TIFFIsTiled(tiff) != 0 || bits != 8 ||
        planes != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT || samples != TgaFormChannels(form))
        return false;
    const bool alpha = form == TGA_FORM_GREY_ALPHA || form == TGA_FORM_RGBA;
    if (alpha && (extraCount != 1 || extra == nullptr || extra[0] != EXTRASAMPLE_UNASSALPHA))
        return false;
    const bool grey = form == TGA_FORM_GREY || form == TGA_FORM_GREY_ALPHA;
    return photometric == (grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
}

bool ReadRows(TIFF* tiff, const TgaPicture& picture)
{
    for (int32_t y = 0; y < picture.height; ++y)
        if (TIFFReadScanline(tiff, RowOf(picture, y), static_cast<uint32_t>(y), 0) < 0)
            return false;
    return true;
}

// The directories (pages) of the file, walked from the header's first along their links, each
// link checked to lie in the file; a chain that loops or passes kMostPages ends the count there.
uint32_t CountPages(const uint8_t* bytes, uint64_t size)
{
    constexpr uint32_t kMostPages = 1u << 16;
    if (size < 16)
        return 1;
    const TiffOrder order{bytes[0] == 'M'};
    auto u16 = [&](uint64_t at) { return order.U16(bytes + at); };
    auto u32 = [&](uint64_t at) { return order.U32(bytes + at); };
    auto u64 = [&](uint64_t at) { return order.U64(bytes + at); };
    const bool bigTiff = u16(2) == 43;
    // Classic: a 2-byte count, 12-byte entries and a 4-byte link; BigTIFF: 8, 20 and 8.
    const uint64_t countSize = bigTiff ? 8 : 2, entrySize = bigTiff ? 20 : 12, linkSize = bigTiff ? 8 : 4;
    std::set<uint64_t> seen;
    uint64_t at = bigTiff ? u64(8) : u32(4);
    while (at != 0 && seen.size() < kMostPages && seen.insert(at).second) {
        if (at > size || size - at < countSize)
            break;
        const uint64_t entries = bigTiff ? u64(at) : u16(at);
        if (entries > (size - at - countSize) / entrySize ||
            size - at - countSize - entries * entrySize < linkSize)
            break;
        const uint64_t link = at + countSize + entries * entrySize;
        at = bigTiff ? u64(link) : u32(link);
    }
    return std::max<uint32_t>(static_cast<uint32_t>(seen.size()), 1);
}

} // namespace

HeaderJudgement JudgeTiff(const uint8_t* bytes, uint64_t size, const ReadLimits& limits)
{
    // The first directory, which holds the size, may sit anywhere, often after the pixels: it is
    // read to where the header says it is, and its plain size entries are judged. The file is bounded only by what a picture within the
    // storage limit can take. BigTIFF is judged by its reader alone.
    constexpr uint64_t kHeaderSize = 8;
    constexpr uint16_t kImageWidth = 256, kImageLength = 257;
    constexpr uint16_t kShort = 3, kLong = 4;
    if (size < kHeaderSize)
        return NeedMore(kHeaderSize);
    const bool big = bytes[0] == 'M';
    auto u16 = [&](uint64_t at) { return big ? BigEndian16(bytes + at) : TgaReadU16(bytes + at); };
    auto u32 = [&](uint64_t at) { return big ? BigEndian32(bytes + at) : TgaReadU32(bytes + at); };
    if (u16(2) != 42)
        return BoundedHeader(0, 0, UINT64_MAX, limits);
    const uint64_t directory = u32(4);
    if (directory < kHeaderSize)
        return BrokenHeader();
    if (directory + 2 > size)
        return NeedMore(directory + 2);
    const uint64_t entries = u16(directory);
    const uint64_t end = directory + 2 + 12 * entries;
    if (end > size)
        return NeedMore(end);
    uint64_t width = 0, height = 0;
    bool widthSeen = false, heightSeen = false;
    for (uint64_t at = directory + 2; at < end; at += 12) {
        const uint16_t tag = u16(at);
        if (tag != kImageWidth && tag != kImageLength)
            continue;
        // libtiff takes the first of duplicated entries, whatever its type: a later plain entry
        // is not the size it reads.
        bool& seen = tag == kImageWidth ? widthSeen : heightSeen;
        if (seen)
            continue;
        seen = true;
        const uint16_t type = u16(at + 2);
        if (u32(at + 4) == 1 && (type == kShort || type == kLong))
            (tag == kImageWidth ? width : height) = type == kShort ? u16(at + 8) : u32(at + 8);
    }
    // Sizes in other types or counts are libtiff's to judge, once the file is read.
    return BoundedHeader(width, height, UINT64_MAX, limits);
}

bool ReadTiff(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, const ReadRequest& request,
              Picture& result, ReadNotes& notes, ReadFailure& failure)
{
    auto source = std::make_unique<TiffSource>();
    *source = TiffSource{bytes, size, 0, false, {}};
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                              TIFFOpenOptionsFree);
    if (options == nullptr) {
        failure.words = "out of memory for the TIFF reader";
        return false;
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        static_cast<tmsize_t>(std::min<uint64_t>(limits.maxBytes, INT64_MAX)));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepError, source.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), DropWarning, nullptr);
    auto fail = [&]() {
        TgaPictureFree(&result.picture);
        if (source->endsEarly)
            return EndsEarly(failure, kName);
        return Broken(failure, kName, source->message[0] != 0 ? source->message : "libtiff gave up");
    };
    // "m": no memory mapping, every byte through the bounded reads above.
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("input", "rm", source.get(), ReadFromMemory,
                                                                   NoWrite, SeekInMemory, NoClose, SizeInMemory, NoMap,
                                                                   NoUnmap, options.get()));
    if (tiff == nullptr)
        return fail();
    notes.pages = true;
    notes.frames = CountPages(bytes, size);
    if (request.frame >= notes.frames)
        return NoSuchFrame(failure, request.frame, notes.frames, "page");
    if (request.frame > 0 && TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(request.frame)) == 0)
        return fail();
    uint32_t width = 0, height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1)
        return Broken(failure, kName, "no image width or length");
    uint16_t orientation = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_ORIENTATION, &orientation) == 1 && orientation >= 1 && orientation <= 8)
        notes.orientation = orientation;
    const int32_t form = FormOf(tiff.get());
    if (!CheckWithin(width, height, form, limits, failure) || !CheckStriles(tiff.get(), size, failure))
        return false;
    if (ReadsDirectly(tiff.get(), form)) {
        if (!AllocateWithin(result, width, height, form, limits, failure))
            return false;
        return ReadRows(tiff.get(), result.picture) ? true : fail();
    }
    char words[1024] = {};
    RgbaImage rgba;
    if (TIFFRGBAImageOK(tiff.get(), words) == 0 || TIFFRGBAImageBegin(&rgba.image, tiff.get(), 1, words) == 0)
        return Broken(failure, kName, words);
    rgba.begun = true;
    // The rows as stored, as the direct reading gives them: the orientation is turned, or
    // kept, by the caller.
    rgba.image.req_orientation = rgba.image.orientation;
    // A band of whole strips or tile rows, so that each is decoded once.
    uint32_t bandRows = 0;
    if (TIFFIsTiled(tiff.get()))
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &bandRows);
    else
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &bandRows);
    bandRows = std::clamp<uint32_t>(bandRows, 1, height);
    if (!CheckWithin(width, bandRows, TGA_FORM_RGBA, limits, failure) ||
        !AllocateWithin(result, width, height, form, limits, failure))
        return false;
    // Not zeroed: libtiff fills every pixel of a band it reads.
    const std::unique_ptr<uint32_t[]> band(new uint32_t[static_cast<size_t>(width) * bandRows]);
    for (uint32_t y = 0; y < height; y += bandRows) {
        const uint32_t rows = std::min(bandRows, height - y);
        rgba.image.row_offset = static_cast<int>(y);
        rgba.image.col_offset = 0;
        if (TIFFRGBAImageGet(&rgba.image, band.get(), width, rows) == 0)
            return fail();
        CopyBand(band.get(), rows, y, result.picture);
    }
    return true;
}

} // namespace tgatool
