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

// What a load makes of the attribute data of the file's pixels or colour map.
enum class AlphaUse {
    None,          // opaque
    Straight,
    Premultiplied, // colours divided by alpha as they are placed
    UnlessAllZero, // alpha, unless every alpha byte of the file is 0: converted opaque while
                   // every one met is, the rows so converted given their zero alpha back once
                   // one is not
};

AlphaUse AlphaUseOf(const Facts& facts, int32_t policy)
{
    const TgaFileFacts& f = facts.facts;
    if (policy == TGA_ALPHA_OPAQUE || !LayoutCarriesAlpha(f, facts.layout))
        return AlphaUse::None;
    // One bit of alpha leaves nothing to divide: a 16-bit colour is the same either way.
    if (f.alpha == TGA_FILE_ALPHA_PREMULTIPLIED && facts.layout != StoredLayout::Rgb555)
        return AlphaUse::Premultiplied;
    if (policy == TGA_ALPHA_KEEP)
        return AlphaUse::Straight;
    switch (f.alpha) {
    case TGA_FILE_ALPHA_NONE: return AlphaUse::None;
    case TGA_FILE_ALPHA_UNDECLARED: return AlphaUse::UnlessAllZero;
    default: return AlphaUse::Straight;
    }
}

int32_t FormFor(const Facts& facts, int32_t request, AlphaUse use)
{
    const bool alpha = use != AlphaUse::None;
    const int32_t native = NativeForm(facts.layout, alpha);
    const bool indexed = facts.layout == StoredLayout::Index8;
    switch (request) {
    case TGA_LOAD_DIRECT: return indexed ? (alpha ? TGA_FORM_RGBA : TGA_FORM_RGB) : native;
    case TGA_LOAD_RGB_OR_RGBA: return alpha ? TGA_FORM_RGBA : TGA_FORM_RGB;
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
    std::atomic<bool> alphaSeen{false};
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
    AlphaUse alpha = AlphaUse::None;
    bool unpremultiply = false; // each placed row: its colours divided by its alpha
    bool testing = false;       // AlphaUse::UnlessAllZero, and every alpha byte met so far is 0
    std::atomic<bool>* alphaSeen = nullptr; // an alpha byte that is not 0, met by any part
    int32_t opaqueFirst = -1;   // the picture rows converted opaque while testing
    int32_t opaqueLast = -1;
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
        Failure failure =
            AllocateStorage(picture, facts.width, job.band.count, job.form, job.maxBytes, Contents::Overwritten);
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

// The alpha of a colour map that declares nothing: when every entry's is 0 the map is opaque,
// and a load that would have been RGBA for its alpha alone is RGB.
void SettleMapAlpha(LoadJob& job, const Bitmap& bitmap, int32_t count)
{
    bool zero = true;
    for (int32_t i = 0; i < count && zero; ++i)
        zero = bitmap.palette[i].reserved == 0;
    if (!zero) {
        job.alpha = AlphaUse::Straight;
        return;
    }
    job.alpha = AlphaUse::None;
    if (job.request == TGA_LOAD_DIRECT || job.request == TGA_LOAD_RGB_OR_RGBA) {
        job.form = FormFor(*job.facts, job.request, AlphaUse::None);
        job.convert = ConverterFor(StoredLayout::Index8, job.form, false);
    }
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
    const bool indexed = job.facts->layout == StoredLayout::Index8;
    const int32_t count = std::clamp(bitmap.colourCount, 0, 256);
    if (indexed && job.alpha == AlphaUse::UnlessAllZero)
        SettleMapAlpha(job, bitmap, count);
    const bool alpha = indexed && job.alpha != AlphaUse::None;
    auto widen = [&](uint8_t v) { return fiveBit ? WidenFiveBits(v >> 3u) : v; };
    for (int32_t i = 0; i < 256; ++i) {
        uint8_t (&entry)[4] = job.table[i];
        if (i < count) {
            const PaletteEntry& e = bitmap.palette[i];
            entry[0] = widen(e.red);
            entry[1] = widen(e.green);
            entry[2] = widen(e.blue);
            entry[3] = alpha ? e.reserved : uint8_t{255};
            if (alpha && job.alpha == AlphaUse::Premultiplied)
                UnpremultiplyPixel(entry, 3);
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
        job.convert = count == 256 ? ConverterFor(StoredLayout::Grey8, TGA_FORM_GREY, false)
                                   : ConverterFor(StoredLayout::Index8, TGA_FORM_GREY, false);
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

void SeeAlpha(LoadJob& job)
{
    job.testing = false;
    job.alphaSeen->store(true, std::memory_order_relaxed);
}

// A row of a file whose alpha may yet prove all zero: opaque while it does, as stored from the
// first alpha byte that is not (met here or by another part).
void ConvertWhileTesting(LoadJob& job, const uint8_t* row, uint8_t* out, int32_t at)
{
    const int32_t width = job.picture.width;
    if (job.alphaSeen->load(std::memory_order_relaxed)) {
        job.testing = false;
    } else if (BgraToOpaqueRgba(row, out, width) == 0) {
        job.opaqueFirst = job.opaqueFirst < 0 ? at : std::min(job.opaqueFirst, at);
        job.opaqueLast = std::max(job.opaqueLast, at);
        return;
    } else {
        SeeAlpha(job);
    }
    job.convert(row, out, width, job.table);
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
    // The filter's row buffer holds at least (bitmap width + 4) pixels of the bitmap's 32 bits,
    // so a row of `width` stored pixels of at most 4 bytes each is always inside it, whatever
    // the file claims.
    if (y < job.band.first || y >= job.band.first + job.band.count) {
        if (job.testing && AlphaOfBgra(row, job.facts->facts.width) != 0)
            SeeAlpha(job);
        return STATUS_SUCCESS;
    }
    TgaPicture& picture = job.picture;
    const int32_t at = y - job.band.first;
    uint8_t* out = picture.pixels + static_cast<int64_t>(at) * picture.stride;
    if (job.testing)
        ConvertWhileTesting(job, row, out, at);
    else
        job.convert(row, out, picture.width, job.table);
    if (job.unpremultiply)
        UnpremultiplyRow(out, picture.width, picture.channels);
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

// The filter counts a band from the top of the view it reports; for a top-right file that view
// is upside down.
int32_t FilterFirstRow(const TgaFileFacts& f, bool topFirst, const Band& part)
{
    return f.viewPerspective == VIEW_BOTTOM_LEFT && topFirst ? f.height - part.count - part.first : part.first;
}

// A load of image rows `part` through `callback`. The bitmap claims 32 bits per pixel, the most
// a converted pixel is read from, so that the filter's row buffer covers every byte a
// conversion reads.
int32_t CallLoad(const TgaHost& host, const std::string& name, const TgaLoadOptions& options, const TgaFileFacts& f,
                 bool topFirst, const Band& part, RowCallback callback, void* userData, Bitmap& bitmap)
{
    bitmap = Bitmap{};
    bitmap.recordSize = sizeof bitmap;
    bitmap.width = f.width;
    bitmap.height = f.height;
    bitmap.bitsPerPixel = 32;

    FilterLoadRequest request{};
    request.recordSize = sizeof request;
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = callback;
    request.readBufferSize = options.readBufferSize > 0 ? options.readBufferSize : kReadBufferSize;
    request.firstRow = FilterFirstRow(f, topFirst, part);
    request.rowCount = part.count;
    request.userData = userData;
    return host.load(&request);
}

// One fltLoad of the job's part of the picture: image rows [part.first, part.first +
// part.count) of an uncompressed file, or every row of an RLE file. Its outcome is left in
// job.failure.
void LoadPart(const TgaHost& host, const std::string& name, const TgaLoadOptions& options, LoadJob& job,
              const Band& part)
{
    const TgaFileFacts& f = job.facts->facts;
    const bool rle = f.formatId == FORMAT_TGA_RLE;
    job.fileStart = rle ? 0 : job.topFirst ? part.first : f.height - part.count - part.first;
    job.expected = rle ? f.height : part.count;
    Bitmap bitmap;
    const int32_t status = CallLoad(host, name, options, f, job.topFirst, part, PlaceRow, &job, bitmap);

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

// The rows of an uncompressed 32-bit file outside a band whose own alpha is all zero, read up
// to the first alpha byte that is not: whether there is one. A row the file does not have
// (it ends early) says nothing, as a load of the band alone does not fail for it.
struct AlphaScan {
    int32_t width = 0;
    bool seen = false;
};

int32_t ScanRow(void* userData, Bitmap*, uint8_t* row, int32_t, int32_t, int32_t, void*)
{
    auto& scan = *static_cast<AlphaScan*>(userData);
    scan.seen = AlphaOfBgra(row, scan.width) != 0;
    return scan.seen ? kStoppedByHost : STATUS_SUCCESS;
}

bool AlphaOutsideTheBand(const TgaHost& host, const std::string& name, const TgaLoadOptions& options,
                         const LoadJob& model)
{
    const TgaFileFacts& f = model.facts->facts;
    AlphaScan scan;
    scan.width = f.width;
    const int32_t end = model.band.first + model.band.count;
    for (const Band& outside : {Band{0, model.band.first}, Band{end, f.height - end}}) {
        Bitmap bitmap;
        if (outside.count > 0)
            CallLoad(host, name, options, f, model.topFirst, outside, ScanRow, &scan, bitmap);
        if (scan.seen)
            return true;
    }
    return false;
}

// Rows converted opaque while every alpha byte met was 0, given their stored alpha (0) once
// another byte proved not to be.
void RestoreZeroAlpha(TgaPicture& picture, const LoadJob& job)
{
    for (int32_t y = std::max(job.opaqueFirst, 0); y <= job.opaqueLast && y < picture.height; ++y) {
        uint8_t* row = picture.pixels + static_cast<int64_t>(y) * picture.stride;
        for (int32_t x = 0; x < picture.width; ++x)
            row[4 * x + 3] = 0;
    }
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
                    int32_t parts, TgaPicture& result, std::vector<LoadJob>& jobs, bool& alphaSeen)
{
    SharedPicture shared;
    jobs.assign(static_cast<size_t>(parts), model);
    std::vector<Band> bands(static_cast<size_t>(parts));
    for (int32_t i = 0; i < parts; ++i) {
        const int64_t from = model.band.first + int64_t{model.band.count} * i / parts;
        const int64_t to = model.band.first + int64_t{model.band.count} * (i + 1) / parts;
        bands[static_cast<size_t>(i)] = Band{static_cast<int32_t>(from), static_cast<int32_t>(to - from)};
        jobs[static_cast<size_t>(i)].shared = &shared;
        jobs[static_cast<size_t>(i)].alphaSeen = &shared.alphaSeen;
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
    alphaSeen = shared.alphaSeen.load();
    return {};
}

// What a load decides from the header alone, before the filter reads on: the facts, the
// picture's form and band, the alpha rule, the limits. Sets up `job` for the parts.
// `inheritedAlpha`: what the file a postage stamp comes from declares of its alpha (the
// stamp's own file has no extension area to say it).
Failure PlanLoad(const TgaHost& host, const std::string& name, const TgaLoadOptions& options, Facts& facts,
                 LoadJob& job, const int32_t* inheritedAlpha = nullptr)
{
    Failure failure = ReadFacts(host, name, FactsFor::Load, facts);
    if (failure.Failed())
        return failure;
    if (inheritedAlpha != nullptr)
        facts.facts.alpha = *inheritedAlpha;
    const TgaFileFacts& f = facts.facts;
    if (failure = CheckHasPixels(f.width, f.height); failure.Failed())
        return failure;
    const bool rightToLeft = f.rightToLeft != 0;

    job.facts = &facts;
    job.maxBytes = options.maxBytes;
    job.request = options.form;
    job.alpha = AlphaUseOf(facts, options.alpha);
    job.form = FormFor(facts, options.form, job.alpha);
    job.convert = ConverterFor(facts.layout, job.form, job.alpha != AlphaUse::None);
    job.unpremultiply = job.alpha == AlphaUse::Premultiplied && facts.layout != StoredLayout::Index8;
    job.testing = job.alpha == AlphaUse::UnlessAllZero && facts.layout == StoredLayout::Bgra32;
    job.band = ClipBand(options, f.height);
    // A file whose origin is top right (descriptor bits 4 and 5 both set) stores its rows top
    // first, but the filter reports it as bottom-left, the view a host would get that neither
    // mirrors nor turns it; this host mirrors it, so it places those rows top first as stored.
    job.topFirst = f.viewPerspective == VIEW_TOP_LEFT || (rightToLeft && f.topToBottom != 0);
    job.mirror = rightToLeft;
    return CheckLimits(facts, job.band, job.form, options);
}

Failure LoadKernelFile(const TgaHost& host, const std::string& name, const TgaLoadOptions& options, TgaPicture& result,
                       const int32_t* inheritedAlpha = nullptr)
{
    Facts facts;
    LoadJob job;
    Failure failure = PlanLoad(host, name, options, facts, job, inheritedAlpha);
    if (failure.Failed())
        return failure;
    const TgaFileFacts& f = facts.facts;

    const bool testing = job.testing;
    std::vector<LoadJob> jobs;
    bool alphaSeen = false;
    std::atomic<bool> seen{false};
    const int32_t parts = PartCount(options, f, job.band);
    if (parts > 1) {
        failure = LoadInParts(host, name, options, job, parts, result, jobs, alphaSeen);
        if (failure.Failed())
            return failure;
    } else {
        job.alphaSeen = &seen;
        LoadPart(host, name, options, job, job.band);
        if (job.failure.Failed()) {
            FreeStorage(job.picture);
            return job.failure;
        }
        result = job.picture;
        alphaSeen = seen.load();
        jobs.push_back(job);
    }
    // All-zero alpha is decided over the whole file: a band of an uncompressed file asks the
    // rows it did not read.
    if (testing) {
        const bool whole = job.band.first == 0 && job.band.count == f.height;
        if (!alphaSeen && !whole && f.formatId != FORMAT_TGA_RLE)
            alphaSeen = AlphaOutsideTheBand(host, name, options, job);
        if (alphaSeen)
            for (const LoadJob& part : jobs)
                RestoreZeroAlpha(result, part);
    }
    return {};
}

Failure LoadWholePicture(const TgaHost& host, const std::string& name, const TgaLoadOptions& options,
                         TgaPicture& picture)
{
    return LoadKernelFile(host, name, options, picture);
}

// The postage stamp, as a file of its own in memory, loaded as the file's own pixels are.
Failure LoadPostageStamp(const TgaHost& host, const std::string& name, const TgaLoadOptions& options,
                         TgaPicture& picture)
{
    Facts facts;
    std::vector<uint8_t> stamp;
    const Failure failure = PostageStampFile(host, name, facts, stamp);
    if (failure.Failed())
        return failure;
    MemoryFile file;
    if (!file.Over(stamp.data(), stamp.size()))
        return Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory");
    return LoadKernelFile(host, file.Name(), options, picture, &facts.facts.alpha);
}

using LoadKind = Failure (*)(const TgaHost&, const std::string&, const TgaLoadOptions&, TgaPicture&);

Failure CheckOptions(const TgaLoadOptions& options)
{
    if (options.alpha < TGA_ALPHA_AUTO || options.alpha > TGA_ALPHA_OPAQUE)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "the alpha policy " + std::to_string(options.alpha) +
                                                             " is not one of 0 (auto), 1 (keep), 2 (opaque)");
    return {};
}

Failure LoadThroughMemoryFile(const TgaHost& host, const void* bytes, uint64_t size, const TgaLoadOptions& options,
                              TgaPicture& picture, LoadKind load)
{
    MemoryFile file;
    if (!file.Over(bytes, size))
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no bytes given");
    return load(host, file.Name(), options, picture);
}

// A path is loaded where it lies; a stream (a pipe, a terminal) is read into memory first,
// since a load reads its file more than once.
int32_t EntryLoadPath(const TgaHost* host, const char* path, const TgaLoadOptions* options, TgaPicture* picture,
                      TgaHostError* error, LoadKind load)
{
    if (host == nullptr || path == nullptr || picture == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *picture = TgaPicture{};
    const TgaLoadOptions chosen = LoadOptionsOrDefaults(options);
    try {
        const Failure wrong = CheckOptions(chosen);
        if (wrong.Failed())
            return Report(wrong, error);
        const std::string name = DiskName(path);
        if (!IsStream(name))
            return Report(load(*host, name, chosen, *picture), error);
        const ReadDescriptor stream(name);
        if (stream.descriptor < 0)
            return Report(WhyCannotOpen(name, "for reading"), error);
        HeldBytes held;
        const Failure unread = ReadTgaFile(*host, stream.descriptor, FactsFor::Load, chosen, held.bytes);
        if (unread.Failed())
            return Report(unread, error);
        return Report(LoadThroughMemoryFile(*host, held.bytes.data, held.bytes.size, chosen, *picture, load), error);
    } catch (const std::bad_alloc&) {
        FreeStorage(*picture);
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t EntryLoadMemory(const TgaHost* host, const void* bytes, uint64_t size, const TgaLoadOptions* options,
                        TgaPicture* picture, TgaHostError* error, LoadKind load)
{
    if (host == nullptr || picture == nullptr || (bytes == nullptr && size != 0))
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *picture = TgaPicture{};
    const TgaLoadOptions chosen = LoadOptionsOrDefaults(options);
    try {
        const Failure wrong = CheckOptions(chosen);
        return Report(wrong.Failed() ? wrong : LoadThroughMemoryFile(*host, bytes, size, chosen, *picture, load),
                      error);
    } catch (const std::bad_alloc&) {
        FreeStorage(*picture);
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

Failure CheckMemory(const TgaHost& host, const void* bytes, uint64_t size, const TgaLoadOptions& options,
                    TgaFileFacts* facts)
{
    MemoryFile file;
    if (!file.Over(bytes, size))
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no bytes given");
    Facts read;
    LoadJob job;
    const Failure failure = PlanLoad(host, file.Name(), options, read, job);
    if (!failure.Failed() && facts != nullptr)
        *facts = read.facts;
    return failure;
}

} // namespace

TgaLoadOptions LoadOptionsOrDefaults(const TgaLoadOptions* options)
{
    TgaLoadOptions chosen;
    TgaLoadOptionsInit(&chosen);
    return options != nullptr ? *options : chosen;
}

Failure CheckHasPixels(int64_t width, int64_t height)
{
    if (width > 0 && height > 0)
        return {};
    return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED, "the picture has no pixels (" + std::to_string(width) + " x " +
                                                            std::to_string(height) + ")");
}

Failure CheckLoadLimits(const Facts& facts, const TgaLoadOptions& options)
{
    const int32_t form = FormFor(facts, options.form, AlphaUseOf(facts, options.alpha));
    return CheckLimits(facts, ClipBand(options, facts.facts.height), form, options);
}

} // namespace tgahost

using namespace tgahost;

extern "C" {

void TgaLoadOptionsInit(TgaLoadOptions* options)
{
    if (options == nullptr)
        return;
    *options = TgaLoadOptions{};
    options->form = TGA_LOAD_NATIVE;
    options->rowCount = -1;
    options->alpha = TGA_ALPHA_AUTO;
}

int32_t TgaHostLoad(const TgaHost* host, const char* path, const TgaLoadOptions* options, TgaPicture* picture,
                    TgaHostError* error)
{
    return EntryLoadPath(host, path, options, picture, error, LoadWholePicture);
}

int32_t TgaHostLoadMemory(const TgaHost* host, const void* bytes, uint64_t size, const TgaLoadOptions* options,
                          TgaPicture* picture, TgaHostError* error)
{
    return EntryLoadMemory(host, bytes, size, options, picture, error, LoadWholePicture);
}

int32_t TgaHostLoadPostageStamp(const TgaHost* host, const char* path, const TgaLoadOptions* options,
                                TgaPicture* picture, TgaHostError* error)
{
    return EntryLoadPath(host, path, options, picture, error, LoadPostageStamp);
}

int32_t TgaHostLoadPostageStampMemory(const TgaHost* host, const void* bytes, uint64_t size,
                                      const TgaLoadOptions* options, TgaPicture* picture, TgaHostError* error)
{
    return EntryLoadMemory(host, bytes, size, options, picture, error, LoadPostageStamp);
}

int32_t TgaHostCheckLoad(const TgaHost* host, const void* bytes, uint64_t size, const TgaLoadOptions* options,
                         TgaFileFacts* facts, TgaHostError* error)
{
    if (host == nullptr || (bytes == nullptr && size != 0))
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    const TgaLoadOptions chosen = LoadOptionsOrDefaults(options);
    try {
        return Report(CheckMemory(*host, bytes, size, chosen, facts), error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

} // extern "C"
