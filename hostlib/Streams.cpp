// Streams.cpp - what is not a regular file: standard input, pipes and devices, read once into
// memory, and a TGA stream judged by its header before more of it is read; how far a file that
// arrives piece by piece can run and where its rows lie, from its header; the names of memory
// files kept apart from a user's paths.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "HostInternal.h"
#include "KernelSystem.h"
#include "System.h"

namespace tgahost {

namespace {

// What the library names a block of a stream's bytes that it allocated on the heap; no memory
// file's name looks like it.
constexpr char kHeapBlockName[] = "heap block";
static_assert(sizeof kHeapBlockName <= sizeof(TgaBytes{}.name));

bool IsHeapBlock(const TgaBytes& file)
{
    return std::strcmp(file.name, kHeapBlockName) == 0;
}

// A stream is read in steps of at most this much, into the block itself.
constexpr uint64_t kReadStep = uint64_t{1} << 20;
constexpr uint64_t kFirstCapacity = uint64_t{64} << 10;

// The developer area has no size of its own and may sit anywhere before the footer; the tags
// writers put there are small.
constexpr uint64_t kDeveloperAreaRoom = uint64_t{64} << 10;

uint64_t PixelBytes(const TgaHeader& header)
{
    return TgaWholeBytes(header.pixelDepth);
}

// Room for what TGA 2.0 files end with, after the pixels: a postage stamp of up to
// TGA_POSTAGE_STAMP_MAX_SIDE pixels a side, a scan-line table, a colour-correction table, the
// extension area, the footer, and the developer area.
uint64_t TrailerRoom(const TgaHeader& h)
{
    const uint64_t stamp = TGA_POSTAGE_STAMP_SIDES_SIZE +
                           uint64_t{TGA_POSTAGE_STAMP_MAX_SIDE} * TGA_POSTAGE_STAMP_MAX_SIDE * PixelBytes(h);
    return kDeveloperAreaRoom + stamp + uint64_t{h.height} * TGA_SCAN_LINE_ENTRY_SIZE + TGA_COLOUR_CORRECTION_SIZE +
           TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE;
}

// One read of at most `step` bytes into `buffer`, retried when a signal interrupts it; `got`
// is 0 at the stream's end.
Failure ReadStep(int descriptor, uint8_t* buffer, uint64_t step, uint64_t& got)
{
    for (;;) {
        const int64_t count = kernel_system::Read(descriptor, buffer, step);
        if (count >= 0) {
            got = static_cast<uint64_t>(count);
            return {};
        }
        if (errno != EINTR) {
            const int reason = errno;
            return Failure::Because(TGA_HOST_ERROR_FILE, std::string("cannot read: ") + std::strerror(reason), reason);
        }
    }
}

// Grows the block to hold `capacity` bytes; realloc moves large blocks by remapping their
// pages, so a growing stream never needs twice its size.
bool Grow(TgaBytes& file, uint64_t capacity)
{
    if (capacity > SIZE_MAX)
        return false;
    void* grown = std::realloc(const_cast<uint8_t*>(file.data), static_cast<size_t>(capacity));
    if (grown == nullptr)
        return false;
    file.data = static_cast<const uint8_t*>(grown);
    return true;
}

} // namespace

std::string DiskName(const char* path)
{
    const std::string name = path;
    if (name.rfind(KERNEL_MEMORY_PREFIX, 0) == 0)
        return "./" + name;
    return name;
}

bool IsFolder(const std::string& path)
{
    return system::KindOf(path) == system::FileKind::Folder;
}

ReadDescriptor::ReadDescriptor(const std::string& path)
    : descriptor(kernel_system::OpenFile(path.c_str(), true, false, false, false))
{
}

ReadDescriptor::~ReadDescriptor()
{
    if (descriptor >= 0)
        kernel_system::Close(descriptor);
}

bool IsStream(const std::string& path)
{
    return system::KindOf(path) == system::FileKind::Other;
}

Failure ReadUpTo(int descriptor, uint64_t size, TgaBytes& file, bool& ended)
{
    ended = false;
    if (file.name[0] != 0 && !IsHeapBlock(file))
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "the bytes were not read from a stream");
    std::snprintf(file.name, sizeof file.name, "%s", kHeapBlockName);
    uint64_t capacity = file.size;
    Failure failure;
    while (file.size < size) {
        if (file.size == capacity) {
            const uint64_t wanted = std::min(size, std::max(kFirstCapacity, capacity * 2));
            if (!Grow(file, wanted)) {
                failure = Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory for the input");
                break;
            }
            capacity = wanted;
        }
        const uint64_t step = std::min(capacity - file.size, kReadStep);
        uint64_t got = 0;
        failure = ReadStep(descriptor, const_cast<uint8_t*>(file.data) + file.size, step, got);
        if (failure.Failed())
            break;
        if (got == 0) {
            ended = true;
            break;
        }
        file.size += got;
    }
    // What was reserved beyond the bytes read is given back.
    if (capacity > file.size && file.size != 0)
        Grow(file, file.size);
    return failure;
}

Failure JudgeStream(const TgaHost& host, const uint8_t* bytes, uint64_t size, FactsFor purpose,
                    const TgaLoadOptions& options, uint64_t& bound)
{
    bound = 0;
    MemoryFile header;
    if (!header.Over(bytes, std::min<uint64_t>(size, TGA_HEADER_SIZE)))
        return Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory");
    Facts facts;
    Failure failure = ReadFacts(host, header.Name(), purpose, facts);
    if (failure.Failed())
        return failure;
    // A stream is held whole in memory: a picture beyond the limits of a load is refused now,
    // for information as for a load, before its pixels are read.
    failure = CheckLoadLimits(facts, options);
    if (failure.Failed())
        return failure;
    bound = std::min(TgaHeaderInputBound(bytes), TgaInputLimit(options.maxBytes));
    return {};
}

Failure ReadTgaFile(const TgaHost& host, int descriptor, FactsFor purpose, const TgaLoadOptions& options,
                    TgaBytes& file)
{
    bool ended = false;
    Failure failure = ReadUpTo(descriptor, TGA_HEADER_SIZE, file, ended);
    uint64_t bound = 0;
    if (!failure.Failed())
        failure = JudgeStream(host, file.data, file.size, purpose, options, bound);
    // Bytes past the most a file of this header takes are no part of its picture: the stream
    // is not read further.
    if (!failure.Failed() && !ended)
        failure = ReadUpTo(descriptor, bound, file, ended);
    if (failure.Failed())
        TgaBytesFree(&file);
    return failure;
}

namespace {

// Reads on to `end` bytes of the stream in all, `taken` of them read so far, keeping its last
// `room` bytes in `window`: what comes before them is passed over.
Failure ReadKeepingTheEnd(int descriptor, uint64_t end, uint64_t room, uint64_t& taken, std::vector<uint8_t>& window)
{
    // Twice the room and a read step: the end is moved to the front once the window fills.
    window.resize(static_cast<size_t>(2 * room + kReadStep));
    uint64_t held = 0;
    while (taken < end) {
        if (window.size() - held < kReadStep && held > room) {
            std::memmove(window.data(), window.data() + (held - room), static_cast<size_t>(room));
            held = room;
        }
        uint64_t got = 0;
        const Failure failure = ReadStep(descriptor, window.data() + held, std::min(window.size() - held, end - taken),
                                         got);
        if (failure.Failed())
            return failure;
        if (got == 0)
            break;
        held += got;
        taken += got;
    }
    const uint64_t kept = std::min(held, room);
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(held - kept));
    window.resize(static_cast<size_t>(kept));
    return {};
}

} // namespace

Failure ReadTgaStreamEnds(const TgaHost& host, int descriptor, TgaBytes& file, StreamGap& gap)
{
    gap = StreamGap{};
    bool ended = false;
    Failure failure = ReadUpTo(descriptor, TGA_HEADER_SIZE, file, ended);
    uint64_t bound = 0;
    if (!failure.Failed())
        failure = JudgeStream(host, file.data, file.size, FactsFor::Information, LoadOptionsOrDefaults(nullptr), bound);
    // The header (judged whole), image ID and colour map are kept whole.
    const TgaHeader header = failure.Failed() ? TgaHeader{} : TgaReadHeader(file.data);
    if (!failure.Failed() && !ended)
        failure = ReadUpTo(descriptor, std::min(bound, TgaPixelsOffset(&header)), file, ended);
    if (!failure.Failed() && !ended) {
        // One byte past the bound tells a file that ends there from a stream that runs on; it is
        // kept with the room, then let go.
        const uint64_t room = TrailerRoom(header);
        uint64_t taken = file.size;
        std::vector<uint8_t> end;
        failure = ReadKeepingTheEnd(descriptor, bound + 1, room + 1, taken, end);
        gap.runsOn = taken > bound;
        if (gap.runsOn) {
            end.pop_back();
            --taken;
        }
        if (end.size() > room)
            end.erase(end.begin(), end.begin() + static_cast<std::ptrdiff_t>(end.size() - room));
        gap.at = static_cast<int64_t>(file.size);
        gap.size = static_cast<int64_t>(taken - file.size - end.size());
        if (!failure.Failed() && !end.empty()) {
            const uint64_t head = file.size;
            if (Grow(file, head + end.size())) {
                std::memcpy(const_cast<uint8_t*>(file.data) + head, end.data(), end.size());
                file.size = head + end.size();
            } else {
                failure = Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory for the input");
            }
        }
    }
    if (failure.Failed())
        TgaBytesFree(&file);
    return failure;
}

} // namespace tgahost

using namespace tgahost;

extern "C" {

uint64_t TgaInputLimit(uint64_t maxBytes)
{
    constexpr uint64_t kAroundThePixels = uint64_t{1} << 20;
    const uint64_t storage = EffectiveLimit(maxBytes, TGA_HOST_DEFAULT_MAX_BYTES);
    if (storage > (TGA_HOST_NO_LIMIT - kAroundThePixels) / 2)
        return TGA_HOST_NO_LIMIT - 1;
    return 2 * storage + kAroundThePixels;
}

uint64_t TgaHeaderInputBound(const void* header)
{
    if (header == nullptr)
        return 0;
    const TgaHeader h = TgaReadHeader(static_cast<const uint8_t*>(header));
    // 16-bit sides and at most 32 bytes a pixel: every product stays far below 2^64.
    const uint64_t pixels = uint64_t{h.width} * h.height;
    // The least favourable packets carry one pixel each, and the last may claim a whole packet.
    const uint64_t encoded = TgaIsRleType(h.imageType)
                                 ? pixels * (1 + PixelBytes(h)) + 1 + uint64_t{TGA_MAX_PACKET_PIXELS} * PixelBytes(h)
                                 : pixels * PixelBytes(h);
    return TgaPixelsOffset(&h) + encoded + TrailerRoom(h);
}

uint64_t TgaHeaderPixelDataOffset(const void* header)
{
    if (header == nullptr)
        return 0;
    const TgaHeader h = TgaReadHeader(static_cast<const uint8_t*>(header));
    return TgaPixelsOffset(&h);
}

void TgaHeaderStoredBand(const void* header, uint64_t size, int32_t* firstRow, int32_t* rowCount)
{
    int32_t first = 0;
    int32_t count = 0;
    if (header != nullptr) {
        const TgaHeader h = TgaReadHeader(static_cast<const uint8_t*>(header));
        const uint64_t start = TgaPixelsOffset(&h);
        const uint64_t rowBytes = uint64_t{h.width} * PixelBytes(h);
        if (!TgaIsRleType(h.imageType)) {
            const uint64_t whole = size < start ? 0 : rowBytes == 0 ? h.height : (size - start) / rowBytes;
            count = static_cast<int32_t>(std::min<uint64_t>(whole, h.height));
            first = (h.descriptor & TGA_DESCRIPTOR_TOP_TO_BOTTOM) != 0 ? 0 : h.height - count;
        }
    }
    if (firstRow != nullptr)
        *firstRow = first;
    if (rowCount != nullptr)
        *rowCount = count;
}

int32_t TgaHeaderSettlesForm(const void* header)
{
    if (header == nullptr)
        return 0;
    const TgaHeader h = TgaReadHeader(static_cast<const uint8_t*>(header));
    switch (TgaPixelKind(h.imageType)) {
    case TGA_TYPE_COLOUR_MAPPED: return h.entrySize <= 24 ? 1 : 0;
    case TGA_TYPE_TRUE_COLOUR: return h.pixelDepth == 24 || h.pixelDepth == 8 ? 1 : 0;
    case TGA_TYPE_GREY: return h.pixelDepth == 8 ? 1 : 0;
    default: return 0;
    }
}

int32_t TgaHostStreamBound(const TgaHost* host, const void* bytes, uint64_t size, const TgaLoadOptions* options,
                           uint64_t* bound, TgaHostError* error)
{
    if (host == nullptr || bound == nullptr || (bytes == nullptr && size != 0))
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *bound = 0;
    const TgaLoadOptions chosen = LoadOptionsOrDefaults(options);
    try {
        return Report(JudgeStream(*host, static_cast<const uint8_t*>(bytes), size, FactsFor::Load, chosen, *bound),
                      error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaHostReadTgaFile(const TgaHost* host, int descriptor, const TgaLoadOptions* options, TgaBytes* file,
                           TgaHostError* error)
{
    if (host == nullptr || file == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *file = TgaBytes{};
    const TgaLoadOptions chosen = LoadOptionsOrDefaults(options);
    try {
        return Report(ReadTgaFile(*host, descriptor, FactsFor::Load, chosen, *file), error);
    } catch (const std::bad_alloc&) {
        TgaBytesFree(file);
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaReadUpTo(int descriptor, uint64_t size, TgaBytes* file, int32_t* ended, TgaHostError* error)
{
    if (file == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    bool end = false;
    const Failure failure = ReadUpTo(descriptor, size, *file, end);
    if (ended != nullptr)
        *ended = end ? 1 : 0;
    return Report(failure, error);
}

int32_t TgaReadToEnd(int descriptor, uint64_t maxBytes, TgaBytes* file, TgaHostError* error)
{
    if (file == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *file = TgaBytes{};
    const uint64_t limit = maxBytes != 0 ? maxBytes : TgaInputLimit(0);
    bool ended = false;
    // One byte past the limit tells a stream of exactly that size from a longer one.
    Failure failure = ReadUpTo(descriptor, limit == TGA_HOST_NO_LIMIT ? limit : limit + 1, *file, ended);
    if (!failure.Failed() && file->size > limit)
        failure = Failure::Because(TGA_HOST_ERROR_LIMIT, "the input holds more than " + MiB(limit) +
                                                             ", more than a picture within the storage limit needs");
    if (failure.Failed())
        TgaBytesFree(file);
    return Report(failure, error);
}

void TgaBytesFree(TgaBytes* file)
{
    if (file == nullptr)
        return;
    if (IsHeapBlock(*file))
        std::free(const_cast<uint8_t*>(file->data));
    else if (file->name[0] != 0)
        KernelRemoveMemoryFile(file->name);
    *file = TgaBytes{};
}

} // extern "C"
