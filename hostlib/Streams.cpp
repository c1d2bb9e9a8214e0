// Streams.cpp - what is not a regular file: standard input, pipes and devices read once into a
// memory file; how far a file that arrives piece by piece can run and where its rows lie, from
// its header; the names of memory files kept apart from a user's paths.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "HostInternal.h"

namespace tgahost {

std::string DiskName(const char* path)
{
    const std::string name = path;
    if (name.rfind(KERNEL_MEMORY_PREFIX, 0) == 0)
        return "./" + name;
    return name;
}

bool IsFolder(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsStream(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

namespace {

// The developer area has no size of its own and may sit anywhere before the footer; the tags
// writers put there are small.
constexpr uint64_t kDeveloperAreaRoom = uint64_t{64} << 10;

// A colour-mapped file that claims no colour map but gives it a length has one: the filter
// reads it so.
uint64_t PixelOffsetOf(const TgaHeader& header)
{
    const bool mapped = TgaPixelKind(header.imageType) == TGA_TYPE_COLOUR_MAPPED;
    const bool hasMap = header.colourMapType == TGA_HAS_COLOUR_MAP || (mapped && header.colourMapLength != 0);
    const uint64_t mapBytes = hasMap ? uint64_t{header.colourMapLength} * TgaWholeBytes(header.entrySize) : 0;
    return TGA_HEADER_SIZE + uint64_t{header.idLength} + mapBytes;
}

uint64_t PixelBytes(const TgaHeader& header)
{
    return TgaWholeBytes(header.pixelDepth);
}

} // namespace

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

uint64_t TgaInputBoundOfHeader(const void* header)
{
    if (header == nullptr)
        return 0;
    const TgaHeader h = TgaReadHeader(static_cast<const uint8_t*>(header));
    // 16-bit sides and at most 32 bytes a pixel: every product stays far below 2^64.
    const uint64_t pixels = uint64_t{h.width} * h.height;
    const uint64_t perPixel = PixelBytes(h) + (TgaIsRleType(h.imageType) ? 1 : 0);
    const uint64_t stamp = TGA_POSTAGE_STAMP_SIDES_SIZE +
                           uint64_t{TGA_POSTAGE_STAMP_MAX_SIDE} * TGA_POSTAGE_STAMP_MAX_SIDE * PixelBytes(h);
    const uint64_t trailer = kDeveloperAreaRoom + stamp + uint64_t{h.height} * TGA_SCAN_LINE_ENTRY_SIZE +
                             TGA_COLOUR_CORRECTION_SIZE + TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE;
    return PixelOffsetOf(h) + pixels * perPixel + trailer;
}

uint64_t TgaPixelDataOffset(const void* header)
{
    return header != nullptr ? PixelOffsetOf(TgaReadHeader(static_cast<const uint8_t*>(header))) : 0;
}

void TgaStoredBand(const void* header, uint64_t size, int32_t* firstRow, int32_t* rowCount)
{
    int32_t first = 0;
    int32_t count = 0;
    if (header != nullptr) {
        const TgaHeader h = TgaReadHeader(static_cast<const uint8_t*>(header));
        const uint64_t start = PixelOffsetOf(h);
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

int32_t TgaReadStream(int descriptor, uint64_t maxBytes, TgaBytes* file, TgaHostError* error)
{
    if (file == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *file = TgaBytes{};
    const uint64_t limit = maxBytes != 0 ? maxBytes : TgaInputLimit(0);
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

void TgaBytesFree(TgaBytes* file)
{
    if (file == nullptr)
        return;
    if (file->name[0] != 0)
        KernelRemoveMemoryFile(file->name);
    *file = TgaBytes{};
}

} // extern "C"
