// Load.cpp - fltLoad into a picture: storage reserved once the filter has accepted the file,
// rows placed by the view perspective and mirrored where stored right to left, stored pixels
// converted to the picture's form inside the row callback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "HostInternal.h"

namespace tgahost {

namespace {

// Reads of uncompressed files in blocks this large run at the speed of the disk cache.
constexpr int32_t kReadBufferSize = 256 * 1024;

// The row callback's own result when it stops a load; clear of the filter's statuses. The
// reason waits in the job.
constexpr int32_t kStoppedByHost = 100;

// What a stream (a pipe, a terminal) may hold beyond the pixel storage: header, image ID,
// colour map and whatever trails the pixels.
constexpr uint64_t kStreamSlack = uint64_t{1} << 20;

using Entry = uint8_t[4];

// ---- conversions of one stored row; `table` holds the colour of each index

uint8_t WidenFiveBits(unsigned v)
{
    v &= 31u;
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}

template <int Channels>
void CopyRow(const uint8_t* in, uint8_t* out, int32_t width, const Entry*)
{
    std::memcpy(out, in, static_cast<size_t>(width) * Channels);
}

template <int Out>
void GreyToColour(const uint8_t* in, uint8_t* out, int32_t width, const Entry*)
{
    for (int32_t x = 0; x < width; ++x, ++in, out += Out) {
        out[0] = out[1] = out[2] = in[0];
        if constexpr (Out == 4)
            out[3] = 255;
    }
}

void GreyAlphaToRgba(const uint8_t* in, uint8_t* out, int32_t width, const Entry*)
{
    for (int32_t x = 0; x < width; ++x, in += 2, out += 4) {
        out[0] = out[1] = out[2] = in[0];
        out[3] = in[1];
    }
}

template <int Out>
void Rgb555ToColour(const uint8_t* in, uint8_t* out, int32_t width, const Entry*)
{
    for (int32_t x = 0; x < width; ++x, in += 2, out += Out) {
        const unsigned v = unsigned{in[0]} | (unsigned{in[1]} << 8);
        out[0] = WidenFiveBits(v >> 10);
        out[1] = WidenFiveBits(v >> 5);
        out[2] = WidenFiveBits(v);
        if constexpr (Out == 4)
            out[3] = 255;
    }
}

template <int Out>
void BgrToColour(const uint8_t* in, uint8_t* out, int32_t width, const Entry*)
{
    for (int32_t x = 0; x < width; ++x, in += 3, out += Out) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        if constexpr (Out == 4)
            out[3] = 255;
    }
}

void BgraToRgba(const uint8_t* in, uint8_t* out, int32_t width, const Entry*)
{
    for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = in[3];
    }
}

template <int Out>
void IndexToColour(const uint8_t* in, uint8_t* out, int32_t width, const Entry* table)
{
    for (int32_t x = 0; x < width; ++x, ++in, out += Out)
        std::memcpy(out, table[in[0]], Out);
}

using ConvertRow = void (*)(const uint8_t* in, uint8_t* out, int32_t width, const Entry* table);

ConvertRow ConverterFor(StoredLayout layout, int32_t form)
{
    const bool rgba = form == TGA_FORM_RGBA;
    switch (layout) {
    case StoredLayout::Index8:
        return form == TGA_FORM_INDEXED ? CopyRow<1> : rgba ? IndexToColour<4> : IndexToColour<3>;
    case StoredLayout::Grey8: return form == TGA_FORM_GREY ? CopyRow<1> : rgba ? GreyToColour<4> : GreyToColour<3>;
    case StoredLayout::GreyAlpha16: return form == TGA_FORM_GREY_ALPHA ? CopyRow<2> : GreyAlphaToRgba;
    case StoredLayout::Rgb555: return rgba ? Rgb555ToColour<4> : Rgb555ToColour<3>;
    case StoredLayout::Bgr24: return rgba ? BgrToColour<4> : BgrToColour<3>;
    case StoredLayout::Bgra32: return BgraToRgba;
    }
    return nullptr;
}

// The fourth byte of colour-map entries of 25 to 32 bits is alpha, as it is for 32-bit pixels.
bool MapCarriesAlpha(const TgaFileFacts& facts)
{
    return facts.entrySize > 24 && facts.entrySize <= 32;
}

int32_t FormFor(const Facts& facts, int32_t request)
{
    const int32_t native = facts.facts.form;
    const bool indexed = facts.layout == StoredLayout::Index8;
    switch (request) {
    case TGA_LOAD_DIRECT:
        return indexed ? (MapCarriesAlpha(facts.facts) ? TGA_FORM_RGBA : TGA_FORM_RGB) : native;
    case TGA_LOAD_RGB_OR_RGBA: {
        const bool alpha = native == TGA_FORM_RGBA || native == TGA_FORM_GREY_ALPHA ||
                           (indexed && MapCarriesAlpha(facts.facts));
        return alpha ? TGA_FORM_RGBA : TGA_FORM_RGB;
    }
    case TGA_LOAD_RGBA: return TGA_FORM_RGBA;
    default: return native;
    }
}

void MirrorRow(uint8_t* row, int32_t width, int32_t channels)
{
    uint8_t* left = row;
    uint8_t* right = row + static_cast<int64_t>(width - 1) * channels;
    for (; left < right; left += channels, right -= channels)
        std::swap_ranges(left, left + channels, right);
}

// Image rows [first, first + count), counted from the top and clipped to the image, as the
// filter clips a band.
struct Band {
    int32_t first = 0;
    int32_t count = 0;
};

Band ClipBand(const TgaLoadOptions& options, int32_t height)
{
    const int64_t first = options.firstRow;
    const int64_t end = options.rowCount < 0 ? height : first + options.rowCount;
    Band band;
    band.first = static_cast<int32_t>(std::clamp<int64_t>(first, 0, height));
    band.count = static_cast<int32_t>(std::clamp<int64_t>(end, band.first, height) - band.first);
    return band;
}

struct LoadJob {
    const Facts* facts = nullptr;
    uint64_t maxBytes = 0;
    int32_t request = TGA_LOAD_NATIVE;
    int32_t form = 0;
    ConvertRow convert = nullptr;
    Band band;
    bool topFirst = false;  // the file stores its top row first
    bool mirror = false;    // the file stores each row right to left
    int32_t fileStart = 0;  // the file row (in storage order) of the first row delivered
    int32_t expected = 0;   // rows the filter is to deliver
    int32_t delivered = 0;
    bool prepared = false;
    Entry table[256] = {};
    TgaPicture picture{};
    Failure failure;        // why the host stopped the load
};

// Entry i is the opaque grey i, for every entry the map has.
bool IsGreyRamp(const Entry* table, int32_t count)
{
    if (count <= 0)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        const Entry& e = table[i];
        if (e[0] != i || e[1] != i || e[2] != i || e[3] != 255)
            return false;
    }
    return true;
}

// The colour count the filter gives a file: a grey ramp of 256 for grey pixels of a byte, the
// colour map's length otherwise.
int32_t ExpectedColourCount(const TgaFileFacts& facts)
{
    const int32_t base = facts.imageType > 8 ? facts.imageType - 8 : facts.imageType;
    const bool greyRamp = base == 3 || (base == 2 && facts.bitsPerPixel <= 8);
    return greyRamp ? 256 : std::min(facts.colourMapLength, 256);
}

// Takes the palette from the bitmap the filter set up and reserves the band's storage; runs
// at the first row, once the filter has accepted the file. What the filter set must agree
// with what file information said: a file rewritten between the two readings is refused.
bool Prepare(LoadJob& job, const Bitmap& bitmap)
{
    job.prepared = true;
    const TgaFileFacts& facts = job.facts->facts;
    if (bitmap.viewPerspective != facts.viewPerspective || bitmap.paletteFlag != facts.paletteFlag ||
        bitmap.colourCount != ExpectedColourCount(facts)) {
        job.failure = Failure::Because(TGA_HOST_ERROR_INCONSISTENT,
                                       "the file changed between two readings; is something writing it?");
        return false;
    }
    // The filter widens the 5-bit fields of 15/16-bit entries to v << 3 (31 gives 248); the
    // host widens every 5-bit colour by bit replication (31 gives 255), so that a colour reads
    // the same from a 16-bit colour map as from a 16-bit pixel.
    const bool fiveBit = facts.entrySize == 15 || facts.entrySize == 16;
    const bool alpha = MapCarriesAlpha(facts);
    auto widen = [&](uint8_t v) { return fiveBit ? WidenFiveBits(v >> 3u) : v; };
    const int32_t count = std::clamp(bitmap.colourCount, 0, 256);
    for (int32_t i = 0; i < 256; ++i) {
        Entry& entry = job.table[i];
        if (i < count) {
            const PaletteEntry& e = bitmap.palette[i];
            entry[0] = widen(e.red);
            entry[1] = widen(e.green);
            entry[2] = widen(e.blue);
            entry[3] = alpha ? e.reserved : uint8_t{255};
        } else {
            entry[0] = entry[1] = entry[2] = 0;
            entry[3] = 255;
        }
    }
    // The filter writes every 8-bit picture colour-mapped, grey ones with the ramp as their map;
    // such a file is a grey picture, and loads as one in the file's own form, expanded or not.
    // Indices past the map are black in either form.
    const bool ownForm = job.request == TGA_LOAD_NATIVE || job.request == TGA_LOAD_DIRECT;
    if (job.facts->layout == StoredLayout::Index8 && ownForm && IsGreyRamp(job.table, count)) {
        job.form = TGA_FORM_GREY;
        job.convert = count == 256 ? CopyRow<1> : IndexToColour<1>;
    }

    job.failure = AllocateStorage(job.picture, facts.width, job.band.count, job.form, job.maxBytes);
    if (job.failure.Failed())
        return false;
    job.picture.imageHeight = facts.height;
    job.picture.firstRow = job.band.first;
    if (job.form == TGA_FORM_INDEXED) {
        job.picture.paletteSize = count;
        std::memcpy(job.picture.palette, job.table, sizeof job.table);
    }
    return true;
}

int32_t PlaceRowOf(LoadJob& job, Bitmap* bitmap, uint8_t* row, int32_t rowIndex, int32_t lineCount)
{
    if (lineCount != 1 || rowIndex != job.delivered || rowIndex >= job.expected) {
        job.failure = Failure::Because(TGA_HOST_ERROR_INCONSISTENT,
                                       "the filter delivered a row the header does not account for");
        return kStoppedByHost;
    }
    if (!job.prepared && !Prepare(job, *bitmap))
        return kStoppedByHost;
    ++job.delivered;
    const int32_t fileRow = job.fileStart + rowIndex;
    const int32_t y = job.topFirst ? fileRow : job.facts->facts.height - 1 - fileRow;
    if (y < job.band.first || y >= job.band.first + job.band.count)
        return STATUS_SUCCESS;
    // The filter's row buffer holds at least (bitmap width + 4) pixels of the bitmap's 32 bits,
    // so a row of `width` stored pixels of at most 4 bytes each is always inside it, whatever
    // the file claims.
    TgaPicture& picture = job.picture;
    uint8_t* out = picture.pixels + static_cast<int64_t>(y - job.band.first) * picture.stride;
    job.convert(row, out, picture.width, job.table);
    if (job.mirror)
        MirrorRow(out, picture.width, picture.channels);
    return STATUS_SUCCESS;
}

// The row callback; nothing thrown may pass through the filter.
int32_t PlaceRow(void* userData, Bitmap* bitmap, uint8_t* row, int32_t, int32_t rowIndex, int32_t lineCount, void*)
{
    auto& job = *static_cast<LoadJob*>(userData);
    try {
        return PlaceRowOf(job, bitmap, row, rowIndex, lineCount);
    } catch (const std::bad_alloc&) {
        job.failure = Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory");
        return kStoppedByHost;
    }
}

Failure CheckLimits(const Facts& facts, const Band& band, int32_t form, const TgaLoadOptions& options)
{
    const TgaFileFacts& f = facts.facts;
    const bool rle = f.formatId == FORMAT_TGA_RLE;
    const uint64_t decoded = static_cast<uint64_t>(f.width) * static_cast<uint64_t>(rle ? f.height : band.count);
    const uint64_t maxPixels = EffectiveLimit(options.maxPixels, TGA_HOST_DEFAULT_MAX_PIXELS);
    if (decoded > maxPixels)
        return Failure::Because(TGA_HOST_ERROR_LIMIT, std::to_string(f.width) + " x " +
                                                          std::to_string(rle ? f.height : band.count) + " pixels (" +
                                                          std::to_string(decoded) + ") pass the limit of " +
                                                          std::to_string(maxPixels) + " pixels a load may decode");
    uint64_t bytes = 0;
    return CheckStorage(f.width, band.count, TgaFormChannels(form), options.maxBytes, bytes);
}

Failure LoadNamed(const TgaHost& host, const std::string& name, const TgaLoadOptions& options, TgaPicture& result)
{
    Facts facts;
    Failure failure = ReadFacts(host, name, FactsFor::Load, facts);
    if (failure.Failed())
        return failure;
    const TgaFileFacts& f = facts.facts;
    const bool rle = f.formatId == FORMAT_TGA_RLE;
    const bool rightToLeft = f.rightToLeft != 0;

    LoadJob job;
    job.facts = &facts;
    job.maxBytes = options.maxBytes;
    job.request = options.form;
    job.form = FormFor(facts, options.form);
    job.convert = ConverterFor(facts.layout, job.form);
    job.band = ClipBand(options, f.height);
    failure = CheckLimits(facts, job.band, job.form, options);
    if (failure.Failed())
        return failure;
    // A file whose origin is top right (descriptor bits 4 and 5 both set) stores its rows top
    // first, but the filter reports it as bottom-left, the view a host would get that neither
    // mirrors nor turns it; this host mirrors it, so it places those rows top first as stored.
    job.topFirst = f.viewPerspective == VIEW_TOP_LEFT || (rightToLeft && f.topToBottom != 0);
    job.mirror = rightToLeft;

    // The filter counts a band from the top of the view it reports; for a top-right file that
    // view is upside down.
    int32_t filterFirst = job.band.first;
    if (f.viewPerspective == VIEW_BOTTOM_LEFT && job.topFirst)
        filterFirst = f.height - job.band.count - job.band.first;
    job.fileStart = rle ? 0 : job.topFirst ? job.band.first : f.height - job.band.count - job.band.first;
    job.expected = rle ? f.height : job.band.count;

    // The bitmap claims 32 bits per pixel, the most a converted pixel is read from, so that the
    // filter's row buffer covers every byte a conversion reads.
    Bitmap bitmap{};
    bitmap.recordSize = sizeof bitmap;
    bitmap.width = f.width;
    bitmap.height = f.height;
    bitmap.bitsPerPixel = 32;

    FilterLoadRequest request{};
    request.recordSize = sizeof request;
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = PlaceRow;
    request.readBufferSize = options.readBufferSize > 0 ? options.readBufferSize : kReadBufferSize;
    request.firstRow = filterFirst;
    request.rowCount = job.band.count;
    request.userData = &job;
    const int32_t status = host.load(&request);

    if (status == kStoppedByHost && job.failure.Failed())
        failure = job.failure;
    else if (status == STATUS_OPEN_FAILED)
        failure = WhyCannotOpen(name, "for reading");
    else if (status != STATUS_SUCCESS)
        failure = Failure::FromStatus(status);
    else if (job.delivered != job.expected)
        failure = Failure::Because(TGA_HOST_ERROR_INCONSISTENT, "the filter delivered " +
                                                                    std::to_string(job.delivered) + " of " +
                                                                    std::to_string(job.expected) + " rows");
    else if (!job.prepared && !Prepare(job, bitmap))
        failure = job.failure; // no rows: an empty band, or an image without any
    if (failure.Failed()) {
        FreeStorage(job.picture);
        return failure;
    }
    result = job.picture;
    return {};
}

// Something that is not a regular file (a pipe, a terminal, a device) cannot be read twice, as
// information and then the load would: it is read once into memory.
bool IsStream(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

Failure LoadMemory(const TgaHost& host, const void* bytes, uint64_t size, const TgaLoadOptions& options,
                   TgaPicture& picture)
{
    MemoryFile file;
    if (!file.Over(bytes, size))
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no bytes given");
    return LoadNamed(host, file.Name(), options, picture);
}

} // namespace

} // namespace tgahost

using namespace tgahost;

extern "C" {

TgaLoadOptions TgaLoadOptionsDefault(void)
{
    TgaLoadOptions options{};
    options.form = TGA_LOAD_NATIVE;
    options.rowCount = -1;
    return options;
}

int32_t TgaHostLoad(const TgaHost* host, const char* path, const TgaLoadOptions* options, TgaPicture* picture,
                    TgaHostError* error)
{
    if (host == nullptr || path == nullptr || picture == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *picture = TgaPicture{};
    const TgaLoadOptions chosen = options != nullptr ? *options : TgaLoadOptionsDefault();
    try {
        const std::string name = DiskName(path);
        if (!IsStream(name))
            return Report(LoadNamed(*host, name, chosen, *picture), error);
        const int descriptor = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            return Report(WhyCannotOpen(name, "for reading"), error);
        TgaBytes bytes{};
        const uint64_t limit = chosen.maxBytes != 0 ? chosen.maxBytes + kStreamSlack : 0;
        const int32_t read = TgaReadStream(descriptor, limit, &bytes, error);
        close(descriptor);
        if (read != TGA_HOST_OK)
            return read;
        const Failure failure = LoadMemory(*host, bytes.data, bytes.size, chosen, *picture);
        TgaBytesFree(&bytes);
        return Report(failure, error);
    } catch (const std::bad_alloc&) {
        FreeStorage(*picture);
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaHostLoadMemory(const TgaHost* host, const void* bytes, uint64_t size, const TgaLoadOptions* options,
                          TgaPicture* picture, TgaHostError* error)
{
    if (host == nullptr || picture == nullptr || (bytes == nullptr && size != 0))
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *picture = TgaPicture{};
    const TgaLoadOptions chosen = options != nullptr ? *options : TgaLoadOptionsDefault();
    try {
        return Report(LoadMemory(*host, bytes, size, chosen, *picture), error);
    } catch (const std::bad_alloc&) {
        FreeStorage(*picture);
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaReadStream(int descriptor, uint64_t maxBytes, TgaBytes* file, TgaHostError* error)
{
    if (file == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *file = TgaBytes{};
    const uint64_t limit = maxBytes != 0 ? maxBytes : TGA_HOST_DEFAULT_MAX_BYTES + kStreamSlack;
    try {
        MemoryFile sink;
        if (!sink.Sink(limit + 1))
            return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
        const int64_t handle = KernelOpen(sink.Name(), KERNEL_OPEN_READ_WRITE, KERNEL_PERMISSION_WRITE);
        Failure failure;
        std::vector<uint8_t> block(65536);
        uint64_t total = 0;
        for (;;) {
            const ssize_t got = read(descriptor, block.data(), block.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failure = Failure::Because(TGA_HOST_ERROR_FILE, std::string("cannot read: ") + std::strerror(errno),
                                           errno);
                break;
            }
            if (got == 0)
                break;
            total += static_cast<uint64_t>(got);
            if (total > limit) {
                failure = Failure::Because(TGA_HOST_ERROR_LIMIT,
                                           "the input holds more than " + MiB(limit) +
                                               ", more than a picture within the storage limit needs");
                break;
            }
            if (KernelWrite(handle, block.data(), got) != got) {
                failure = Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory for the input");
                break;
            }
        }
        KernelClose(handle);
        if (failure.Failed())
            return Report(failure, error);
        std::memcpy(file->name, sink.Name(), KERNEL_MEMORY_NAME_CAPACITY);
        KernelMemoryFileBytes(sink.Name(), &file->data, &file->size);
        sink.Release();
        return Report({}, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

} // extern "C"
