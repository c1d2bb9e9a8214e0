// Picture.cpp - pixel storage of the host's pictures.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "HostInternal.h"
#include "System.h"

namespace tgahost {

namespace {

// From this size on, storage comes straight from mmap: its pages arrive zeroed and cost
// nothing until a row is written into them, so a load that fails early touches little.
constexpr uint64_t kMapFrom = uint64_t{1} << 20;

// From this size on, the mapping starts on a 2 MiB boundary, covers whole 2 MiB pages and asks
// for transparent huge pages: the first touch of a 64 MiB picture then takes 32 faults rather
// than 16,384, which otherwise cost more than decoding the pixels. Where the system offers no
// huge pages the advice is refused or ignored and small pages serve as before.
constexpr uint64_t kHugePage = uint64_t{2} << 20;

constexpr uint64_t kPage = 4096;

// The record that TgaPicture::storage points to. A non-null mapping means the block came from mmap
// and goes back through munmap; a null one means base came from calloc and goes back through free.
struct Storage {
    void* base = nullptr;
    uint64_t bytes = 0;
    void* mapping = nullptr;  // what to unmap, when mapped
    // The length munmap needs, which can exceed bytes: a 3 MiB picture is mapped as two 2 MiB
    // pages, so this holds 4 MiB.
    uint64_t mappedBytes = 0;
};

// The mapping of the picture freed last, kept for the next picture. Fresh pages cost a fault
// each at their first touch, and on a virtual machine pages that lay free for a couple of
// seconds are handed back to the hypervisor and cost a second, dearer fault: a viewer opening
// one file after another, or after a pause, would pay for the whole picture's pages every time.
// Pages kept here stay the process's, so reusing them costs no fault of the hypervisor's;
// they are marked MADV_FREE meanwhile, so that the system may still take them under memory
// pressure (they come back zeroed then). One mapping at most, and it is taken out while a picture uses it or
// before a fresh one is mapped, so the memory held is never more than one picture's.
std::atomic<Storage*> spare{nullptr};

// Integer division drops the remainder, so 3 MiB in units of 2 MiB gives 4 MiB, while an exact
// multiple stays as it is. The unit must not be zero, and value + unit must fit in 64 bits.
uint64_t RoundUp(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// What a mapping of `bytes` covers: whole 2 MiB pages from that size on, whole small pages below.
uint64_t MappedBytes(uint64_t bytes)
{
    return RoundUp(bytes, bytes < kHugePage ? kPage : kHugePage);
}

void Unmap(Storage* storage)
{
    if (storage != nullptr) {
        system::UnmapPages(storage->mapping, storage->mappedBytes);
        delete storage;
    }
}

// Below this size a picture's storage is cleared by hand; from it on the pages are given back
// and come again zeroed at their first touch: each is then cleared by the kernel just before
// the load writes it, while it is still in the cache, where clearing it all first would write
// the whole picture out to memory twice. Pages given back a moment ago are still the
// hypervisor's to hand out at once, unlike pages that lay free through a pause.
constexpr uint64_t kClearByHandBelow = uint64_t{8} << 20;

void ClearForReuse(void* mapping, uint64_t bytes, uint64_t mappedBytes)
{
    if (bytes < kClearByHandBelow || !system::GiveBackPages(mapping, mappedBytes))
        std::memset(mapping, 0, bytes);
}

// The spare mapping cut to `bytes` (cleared unless every byte is to be written over), when it
// is large enough and, for a picture large enough for huge pages, starts on a 2 MiB boundary;
// otherwise it is unmapped and false.
bool ReuseSpare(Storage& storage, uint64_t bytes, Contents contents)
{
    Storage* kept = spare.exchange(nullptr);
    if (kept == nullptr)
        return false;
    const uint64_t need = MappedBytes(bytes);
    const bool aligned = reinterpret_cast<uintptr_t>(kept->mapping) % kHugePage == 0;
    const bool cut = kept->mappedBytes > need;
    if (kept->mappedBytes < need || (need >= kHugePage && !aligned) || (cut && !system::kCanUnmapPart)) {
        Unmap(kept);
        return false;
    }
    if (cut)
        system::UnmapPages(static_cast<uint8_t*>(kept->mapping) + need, kept->mappedBytes - need);
    if (contents == Contents::Zeroed)
        ClearForReuse(kept->mapping, bytes, need);
    storage.base = storage.mapping = kept->mapping;
    storage.mappedBytes = need;
    delete kept;
    return true;
}

// Keeps a freed mapping as the spare, in place of the one kept before.
void KeepSpare(Storage* storage)
{
    system::MarkPagesFree(storage->mapping, storage->mappedBytes);
    Unmap(spare.exchange(storage));
}

// `bytes` of pages, zeroed when asked, 2 MiB-aligned with huge pages advised when that large;
// null when the system has no room. The limit checks before this keep every sum far below 2^64.
void Map(Storage& storage, uint64_t bytes, Contents contents)
{
    if (ReuseSpare(storage, bytes, contents))
        return;
    if (bytes < kHugePage || !system::kCanUnmapPart) {
        void* block = system::MapPages(MappedBytes(bytes));
        if (block != nullptr) {
            storage.base = storage.mapping = block;
            storage.mappedBytes = MappedBytes(bytes);
        }
        return;
    }
    const uint64_t whole = RoundUp(bytes, kHugePage);
    const uint64_t reserved = whole + kHugePage;
    void* block = system::MapPages(reserved);
    if (block == nullptr)
        return;
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t aligned = RoundUp(start, kHugePage);
    if (aligned > start)
        system::UnmapPages(block, aligned - start);
    if (const uintptr_t end = aligned + whole; end < start + reserved)
        system::UnmapPages(reinterpret_cast<void*>(end), start + reserved - end);
    system::AdviseHugePages(reinterpret_cast<void*>(aligned), whole);
    storage.base = storage.mapping = reinterpret_cast<void*>(aligned);
    storage.mappedBytes = whole;
}

} // namespace

// Zero stands for "use the default", so a caller cannot ask for a limit of zero bytes.
uint64_t EffectiveLimit(uint64_t limit, uint64_t fallback)
{
    return limit == 0 ? fallback : limit;
}

std::string MiB(uint64_t bytes)
{
    constexpr uint64_t kMebibyte = uint64_t{1} << 20;
    if (bytes < kMebibyte)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Rounds up, so 1,572,864 bytes read as "2 MiB". Testing the remainder, rather than adding to
    // bytes first, cannot overflow even for a limit near 2^64.
    return std::to_string(bytes / kMebibyte + (bytes % kMebibyte != 0 ? 1 : 0)) + " MiB";
}

std::string NeedAndLimit(uint64_t need, uint64_t limit)
{
    std::string needWords = MiB(need);
    std::string limitWords = MiB(limit);
    // Rounding can make both figures look alike: a need of 1,500,000 and a limit of 1,200,000
    // bytes are both "2 MiB". The exact byte counts then keep the message from contradicting
    // itself.
    if (needWords == limitWords) {
        needWords = std::to_string(need) + " bytes";
        limitWords = std::to_string(limit) + " bytes";
    }
    return "need " + needWords + ", more than the limit of " + limitWords;
}

// Sets bytes once the dimensions are accepted, even if the limit then refuses them. A width or
// height of zero passes with 0 bytes, and a need equal to the limit is allowed.
Failure CheckStorage(int32_t width, int32_t rows, int32_t channels, uint64_t maxBytes, uint64_t& bytes)
{
    if (width < 0 || rows < 0 || channels <= 0)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a picture cannot have a negative size");
    // At most 2^31 x 2^31 x 4: no overflow in 64 bits.
    bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(rows) * static_cast<uint64_t>(channels);
    const uint64_t limit = EffectiveLimit(maxBytes, TGA_HOST_DEFAULT_MAX_BYTES);
    if (bytes > limit)
        return Failure::Because(TGA_HOST_ERROR_LIMIT, std::to_string(width) + " x " + std::to_string(rows) +
                                                          " pixels " + NeedAndLimit(bytes, limit) +
                                                          " of pixel storage");
    return {};
}

Failure AllocateStorage(TgaPicture& picture, int32_t width, int32_t rows, int32_t form, uint64_t maxBytes,
                        Contents contents)
{
    const int32_t channels = TgaFormChannels(form);
    if (channels == 0)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "unknown picture form " + std::to_string(form));
    uint64_t bytes = 0;
    Failure refused = CheckStorage(width, rows, channels, maxBytes, bytes);
    if (refused.Failed())
        return refused;
    auto* storage = new (std::nothrow) Storage;
    if (storage == nullptr)
        return Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory");
    storage->bytes = bytes;
    if (bytes >= kMapFrom)
        Map(*storage, bytes, contents);
    else
        storage->base = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (storage->base == nullptr) {
        delete storage;
        return Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory for " + MiB(bytes) + " of pixels");
    }
    picture.width = width;
    picture.height = rows;
    picture.imageHeight = rows;
    picture.firstRow = 0;
    picture.form = form;
    picture.channels = channels;
    picture.stride = static_cast<int64_t>(width) * channels;
    picture.pixels = static_cast<uint8_t*>(storage->base);
    picture.storage = storage;
    return {};
}

void FreeStorage(TgaPicture& picture)
{
    auto* storage = static_cast<Storage*>(picture.storage);
    if (storage != nullptr) {
        if (storage->mapping != nullptr) {
            KeepSpare(storage);
        } else {
            std::free(storage->base);
            delete storage;
        }
    }
    picture = TgaPicture{};
}

} // namespace tgahost

using namespace tgahost;

extern "C" {

// Also the bytes per pixel, as each channel takes one byte. Callers treat 0 as an unknown form.
int32_t TgaFormChannels(int32_t form)
{
    switch (form) {
    case TGA_FORM_GREY: return 1;
    case TGA_FORM_GREY_ALPHA: return 2;
    case TGA_FORM_INDEXED: return 1;
    case TGA_FORM_RGB: return 3;
    case TGA_FORM_RGBA: return 4;
    default: return 0;
    }
}

// Resets the picture without releasing what it held, so one that owns storage must go through
// TgaPictureFree first.
int32_t TgaPictureAllocate(TgaPicture* picture, int32_t width, int32_t height, int32_t form, uint64_t maxBytes,
                           TgaHostError* error)
{
    if (picture == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *picture = TgaPicture{};
    // The failure messages allocate strings; catching here keeps an exception from crossing the C
    // interface.
    try {
        return Report(AllocateStorage(*picture, width, height, form, maxBytes), error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

// Applies the same form, size and limit checks as TgaPictureAllocate but reserves nothing, so a
// later allocation can still run out of memory.
int32_t TgaPictureCheckStorage(int32_t width, int32_t height, int32_t form, uint64_t maxBytes, TgaHostError* error)
{
    try {
        const int32_t channels = TgaFormChannels(form);
        if (channels == 0)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "unknown picture form " + std::to_string(form)),
                          error);
        uint64_t bytes = 0;
        return Report(CheckStorage(width, height, channels, maxBytes, bytes), error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

// Releases the pixels and resets the structure; the structure itself stays the caller's.
void TgaPictureFree(TgaPicture* picture)
{
    if (picture != nullptr)
        FreeStorage(*picture);
}

int32_t TgaPictureHasTransparency(const TgaPicture* picture)
{
    if (picture == nullptr || picture->pixels == nullptr)
        return 0;
    const TgaPicture& p = *picture;
    switch (p.form) {
    case TGA_FORM_INDEXED: {
        // Only a palette with a transparent entry makes the pixels worth a look.
        bool anyTransparent = false;
        for (int32_t i = 0; i < p.paletteSize && i < 256; ++i)
            anyTransparent = anyTransparent || p.palette[i][3] != 255;
        if (!anyTransparent)
            return 0;
        // A transparent palette entry counts only if some pixel uses it. Indices at or past
        // paletteSize are ignored here, in line with TgaPictureColour, which shows them opaque.
        bool used[256] = {};
        for (int32_t y = 0; y < p.height; ++y) {
            const uint8_t* row = p.pixels + y * p.stride;
            for (int32_t x = 0; x < p.width; ++x)
                used[row[x]] = true;
        }
        for (int32_t i = 0; i < p.paletteSize && i < 256; ++i)
            if (used[i] && p.palette[i][3] != 255)
                return 1;
        return 0;
    }
    case TGA_FORM_GREY_ALPHA:
    case TGA_FORM_RGBA: {
        const int32_t channels = p.channels;
        for (int32_t y = 0; y < p.height; ++y) {
            const uint8_t* row = p.pixels + y * p.stride;
            // Alpha is the last channel, so x steps through byte offsets 3, 7, 11 for RGBA and 1,
            // 3, 5 for grey with alpha.
            for (int64_t x = channels - 1; x < int64_t{p.width} * channels; x += channels)
                if (row[x] != 255)
                    return 1;
        }
        return 0;
    }
    default: return 0;
    }
}

// Checks nothing: the picture must have pixels, and x and y must lie inside it. With RGB and a
// stride of 3000, x = 2 and y = 1 read from offset 3006.
void TgaPictureColour(const TgaPicture* picture, int32_t x, int32_t y, uint8_t rgba[4])
{
    const TgaPicture& p = *picture;
    const uint8_t* at = p.pixels + static_cast<int64_t>(y) * p.stride + static_cast<int64_t>(x) * p.channels;
    switch (p.form) {
    case TGA_FORM_GREY:
    case TGA_FORM_GREY_ALPHA:
        rgba[0] = rgba[1] = rgba[2] = at[0];
        rgba[3] = p.form == TGA_FORM_GREY_ALPHA ? at[1] : uint8_t{255};
        return;
    case TGA_FORM_INDEXED:
        if (at[0] < p.paletteSize) {
            std::memcpy(rgba, p.palette[at[0]], 4);
        } else {
            // An index outside the palette becomes opaque black rather than a read past the
            // entries in use.
            rgba[0] = rgba[1] = rgba[2] = 0;
            rgba[3] = 255;
        }
        return;
    case TGA_FORM_RGB:
        std::memcpy(rgba, at, 3);
        rgba[3] = 255;
        return;
    default: std::memcpy(rgba, at, 4); return;
    }
}

} // extern "C"
