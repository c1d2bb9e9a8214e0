// Load.cpp - fltLoad into a picture: storage reserved once the filter has accepted the file,
// rows placed by the view perspective and mirrored where stored right to left, stored pixels
// converted to the picture's form inside the row callback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "HostInternal.h"
#include "ImgKernelFiles.h"

namespace tgahost {

namespace {

// Reads of uncompressed files in blocks this large run at the speed of the disk cache.
constexpr int32_t kReadBufferSize = 256 * 1024;

// The row callback's own result when it stops a load; clear of the filter's statuses. The
// reason waits in the job.
constexpr int32_t kStoppedByHost = 100;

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

// What the parts of one load read at once share: the picture, reserved by whichever part
// delivers a row first (so still only once the filter has accepted the file), and a word that
// tells the other parts to stop once one has failed.
struct SharedPicture {
    std::mutex mutex;
    bool reserved = false;
    Failure failure; // of the reservation, seen by every band after it
    TgaPicture picture{};
    std::atomic<bool> stop{false};
};

// A part that stopped because another one failed: its own outcome says nothing.
constexpr int32_t kStoppedForAnother = -1;

struct LoadJob {
    SharedPicture* shared = nullptr; // null: the only part, owning its picture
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
    uint8_t table[256][4] = {};
    TgaPicture picture{};
    Failure failure;        // why the host stopped the load
};

// Entry i is the opaque grey i, for every entry the map has.
bool IsGreyRamp(const uint8_t (*table)[4], int32_t count)
{
    if (count <= 0)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t (&e)[4] = table[i];
        if (e[0] != i || e[1] != i || e[2] != i || e[3] != 255)
            return false;
    }
    return true;
}

// The colour count the filter gives a file: the whole grey ramp where the pixels index it, the
// colour map's length otherwise.
int32_t ExpectedColourCount(const TgaFileFacts& facts)
{
    const bool greyRamp = TgaIndexesGreyRamp(static_cast<uint8_t>(facts.imageType),
                                             static_cast<uint8_t>(facts.bitsPerPixel)) != 0;
    return greyRamp ? TGA_MAX_COLOURS : std::min<int32_t>(facts.colourMapLength, TGA_MAX_COLOURS);
}

// The storage of the whole band; with several bands, the first to get here reserves it and
// the others take a view of it.
bool Reserve(LoadJob& job)
{
    const TgaFileFacts& facts = job.facts->facts;
    auto reserve = [&](TgaPicture& picture) {
        Failure failure = AllocateStorage(picture, facts.width, job.band.count, job.form, job.maxBytes);
        picture.imageHeight = facts.height;
        picture.firstRow = job.band.first;
        return failure;
    };
    if (job.shared == nullptr) {
        job.failure = reserve(job.picture);
        return !job.failure.Failed();
    }
    SharedPicture& shared = *job.shared;
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.reserved) {
        shared.reserved = true;
        shared.failure = reserve(shared.picture);
    }
    job.failure = shared.failure;
    if (job.failure.Failed())
        return false;
    job.picture = shared.picture;
    return true;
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
        uint8_t (&entry)[4] = job.table[i];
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
        // With the whole ramp an index is its own level: the row is copied as it stands.
        job.convert = count == 256 ? ConverterFor(StoredLayout::Grey8, TGA_FORM_GREY)
                                   : ConverterFor(StoredLayout::Index8, TGA_FORM_GREY);
    }

    if (!Reserve(job))
        return false;
    if (job.form == TGA_FORM_INDEXED) {
        job.picture.paletteSize = count;
        std::memcpy(job.picture.palette, job.table, sizeof job.table);
        if (job.shared != nullptr) {
            std::lock_guard<std::mutex> lock(job.shared->mutex);
            job.shared->picture.paletteSize = count;
            std::memcpy(job.shared->picture.palette, job.table, sizeof job.table);
        }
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
    if (job.shared != nullptr && job.shared->stop.load(std::memory_order_relaxed)) {
        job.failure = Failure::Because(kStoppedForAnother, {});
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

// One fltLoad of the job's part of the picture: image rows [part.first, part.first +
// part.count) of an uncompressed file, or every row of an RLE file. Its outcome is left in
// job.failure.
void LoadPart(const TgaHost& host, const std::string& name, const TgaLoadOptions& options, LoadJob& job,
              const Band& part)
{
    const TgaFileFacts& f = job.facts->facts;
    const bool rle = f.formatId == FORMAT_TGA_RLE;
    // The filter counts a band from the top of the view it reports; for a top-right file that
    // view is upside down.
    int32_t filterFirst = part.first;
    if (f.viewPerspective == VIEW_BOTTOM_LEFT && job.topFirst)
        filterFirst = f.height - part.count - part.first;
    job.fileStart = rle ? 0 : job.topFirst ? part.first : f.height - part.count - part.first;
    job.expected = rle ? f.height : part.count;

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
    request.rowCount = part.count;
    request.userData = &job;
    const int32_t status = host.load(&request);

    if (status == kStoppedByHost && job.failure.Failed())
        return;
    if (status == STATUS_OPEN_FAILED)
        job.failure = WhyCannotOpen(name, "for reading");
    else if (status != STATUS_SUCCESS)
        job.failure = Failure::FromStatus(status);
    else if (job.delivered != job.expected)
        job.failure = Failure::Because(TGA_HOST_ERROR_INCONSISTENT, "the filter delivered " +
                                                                        std::to_string(job.delivered) + " of " +
                                                                        std::to_string(job.expected) + " rows");
    else if (!job.prepared && !Prepare(job, bitmap))
        return; // no rows: an empty band, or an image without any
}

// Parts read at once: at most this many, however many threads are asked for.
constexpr int32_t kMostBands = 64;

// How many parts an uncompressed load is read in: what the caller asked for, no more than
// the band has rows.
int32_t PartCount(const TgaLoadOptions& options, const TgaFileFacts& f, const Band& band)
{
    if (f.formatId == FORMAT_TGA_RLE || options.threads <= 1 || band.count <= 1)
        return 1;
    return std::min({options.threads, kMostBands, band.count});
}

// The parts, each on a thread of its own (the first on the caller's), all into one picture.
// A failed part stops the others; the failure reported is the one nearest the start of the
// file, the one a single reading would have met first.
Failure LoadInParts(const TgaHost& host, const std::string& name, const TgaLoadOptions& options, const LoadJob& model,
                    int32_t parts, TgaPicture& result)
{
    SharedPicture shared;
    std::vector<LoadJob> jobs(static_cast<size_t>(parts), model);
    std::vector<Band> bands(static_cast<size_t>(parts));
    for (int32_t i = 0; i < parts; ++i) {
        const int64_t from = model.band.first + int64_t{model.band.count} * i / parts;
        const int64_t to = model.band.first + int64_t{model.band.count} * (i + 1) / parts;
        bands[static_cast<size_t>(i)] = Band{static_cast<int32_t>(from), static_cast<int32_t>(to - from)};
        jobs[static_cast<size_t>(i)].shared = &shared;
    }
    auto run = [&](size_t i) {
        try {
            LoadPart(host, name, options, jobs[i], bands[i]);
        } catch (const std::bad_alloc&) {
            jobs[i].failure = Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory");
        }
        if (jobs[i].failure.Failed())
            shared.stop.store(true, std::memory_order_relaxed);
    };
    std::vector<std::thread> threads;
    std::vector<size_t> leftOver; // parts no thread could be started for
    for (size_t i = 1; i < jobs.size(); ++i) {
        try {
            threads.emplace_back(run, i);
        } catch (const std::system_error&) {
            leftOver.push_back(i);
        }
    }
    run(0);
    for (size_t i : leftOver)
        run(i);
    for (std::thread& thread : threads)
        thread.join();

    const LoadJob* first = nullptr;
    for (const LoadJob& job : jobs)
        if (job.failure.Failed() && job.failure.code != kStoppedForAnother &&
            (first == nullptr || job.fileStart < first->fileStart))
            first = &job;
    if (first != nullptr) {
        FreeStorage(shared.picture);
        return first->failure;
    }
    result = shared.picture;
    return {};
}

Failure LoadNamed(const TgaHost& host, const std::string& name, const TgaLoadOptions& options, TgaPicture& result)
{
    Facts facts;
    Failure failure = ReadFacts(host, name, FactsFor::Load, facts);
    if (failure.Failed())
        return failure;
    const TgaFileFacts& f = facts.facts;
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

    const int32_t parts = PartCount(options, f, job.band);
    if (parts > 1)
        return LoadInParts(host, name, options, job, parts, result);
    LoadPart(host, name, options, job, job.band);
    if (job.failure.Failed()) {
        FreeStorage(job.picture);
        return job.failure;
    }
    result = job.picture;
    return {};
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

Failure CheckLoadLimits(const Facts& facts, const TgaLoadOptions& options)
{
    return CheckLimits(facts, ClipBand(options, facts.facts.height), FormFor(facts, options.form), options);
}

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
        const ReadDescriptor stream(name);
        if (stream.descriptor < 0)
            return Report(WhyCannotOpen(name, "for reading"), error);
        HeldBytes held;
        const Failure unread = ReadTgaStream(*host, stream.descriptor, FactsFor::Load, chosen, held.bytes);
        if (unread.Failed())
            return Report(unread, error);
        return Report(LoadMemory(*host, held.bytes.data, held.bytes.size, chosen, *picture), error);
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

} // extern "C"
