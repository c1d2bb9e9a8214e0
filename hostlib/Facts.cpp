// Facts.cpp - what a file says about itself: the header as the filter reported it and as the
// host read it on the same handle, and what lies around the pixels that the filter never reads:
// the image ID, and the footer and extension area that TGA 2.0 files end with.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "HostInternal.h"

namespace tgahost {

namespace {

std::string Utf8Of(const FileInfo& info)
{
    // The name sits unaligned inside a packed record: take it out byte-wise.
    constexpr size_t kCapacity = sizeof info.compressionName / sizeof(char16_t);
    char16_t text[kCapacity];
    std::memcpy(text, reinterpret_cast<const uint8_t*>(&info) + offsetof(FileInfo, compressionName), sizeof text);
    std::string out;
    for (size_t i = 0; i < kCapacity && text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < kCapacity && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool IsTrueColour(int32_t imageType)
{
    return TgaPixelKind(static_cast<uint8_t>(imageType)) == TGA_TYPE_TRUE_COLOUR;
}

bool IsGrey(int32_t imageType)
{
    return TgaPixelKind(static_cast<uint8_t>(imageType)) == TGA_TYPE_GREY;
}

// The layout of a header the filter accepted, or why the host cannot convert it.
Failure LayoutOf(const TgaFileFacts& facts, StoredLayout& layout)
{
    const int32_t depth = facts.bitsPerPixel;
    if (TgaPixelKind(static_cast<uint8_t>(facts.imageType)) == TGA_TYPE_COLOUR_MAPPED) {
        layout = StoredLayout::Index8;
        return {};
    }
    if (IsGrey(facts.imageType) && (depth == 8 || depth == 16)) {
        layout = depth == 8 ? StoredLayout::Grey8 : StoredLayout::GreyAlpha16;
        return {};
    }
    if (IsTrueColour(facts.imageType)) {
        switch (depth) {
        case 8: layout = StoredLayout::Grey8; return {};
        case 15:
        case 16: layout = StoredLayout::Rgb555; return {};
        case 24: layout = StoredLayout::Bgr24; return {};
        case 32: layout = StoredLayout::Bgra32; return {};
        default: break;
        }
    }
    return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED,
                            std::to_string(depth) + "-bit " + (IsGrey(facts.imageType) ? "grey" : "true-colour") +
                                " pixels: the filter reads them, but this host converts grey of 8 and 16 bits "
                                "and colour of 15 to 32");
}

int32_t NativeForm(StoredLayout layout)
{
    switch (layout) {
    case StoredLayout::Index8: return TGA_FORM_INDEXED;
    case StoredLayout::Grey8: return TGA_FORM_GREY;
    case StoredLayout::GreyAlpha16: return TGA_FORM_GREY_ALPHA;
    case StoredLayout::Rgb555:
    case StoredLayout::Bgr24: return TGA_FORM_RGB;
    case StoredLayout::Bgra32: return TGA_FORM_RGBA;
    }
    return TGA_FORM_RGBA;
}

void TakeHeaderFields(const TgaHeader& header, TgaFileFacts& facts)
{
    facts.imageType = header.imageType;
    facts.colourMapType = header.colourMapType;
    facts.firstEntryIndex = header.firstEntryIndex;
    facts.colourMapLength = header.colourMapLength;
    facts.entrySize = header.entrySize;
    facts.xOrigin = header.xOrigin;
    facts.yOrigin = header.yOrigin;
    facts.descriptor = header.descriptor;
    facts.attributeBits = header.descriptor & TGA_DESCRIPTOR_ATTRIBUTE_BITS;
    facts.rightToLeft = (header.descriptor & TGA_DESCRIPTOR_RIGHT_TO_LEFT) != 0;
    facts.topToBottom = (header.descriptor & TGA_DESCRIPTOR_TOP_TO_BOTTOM) != 0;
}

bool ReadAt(int64_t file, int64_t offset, uint8_t* buffer, int64_t count)
{
    return KernelSeek(file, offset, KERNEL_SEEK_START) == offset && KernelRead(file, buffer, count) == count;
}

// A fixed-length text field of the format: ASCII (Latin-1 taken as such), ended by a NUL or
// padded with spaces. Control characters become '?', so that no file can steer a terminal.
void CopyText(const uint8_t* field, size_t length, char* out, size_t capacity)
{
    std::string text;
    for (size_t i = 0; i < length && field[i] != 0; ++i) {
        const uint8_t c = field[i];
        if (c < 0x20 || c == 0x7F)
            text += '?';
        else if (c < 0x80)
            text += static_cast<char>(c);
        else if (c < 0xA0)
            text += '?';
        else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    std::snprintf(out, capacity, "%s", text.c_str());
}

void TakeImageId(const uint8_t* id, int32_t length, TgaFileFacts& facts)
{
    int32_t used = length;
    while (used > 0 && id[used - 1] == 0)
        --used;
    bool printable = used > 0;
    for (int32_t i = 0; i < used; ++i)
        printable = printable && id[i] >= 0x20 && id[i] < 0x7F;
    facts.idIsText = printable ? 1 : 0;
    if (printable) {
        std::memcpy(facts.imageId, id, static_cast<size_t>(used));
        facts.imageId[used] = 0;
        return;
    }
    static_assert(2 * 255 < TGA_HOST_IMAGE_ID_CAPACITY);
    for (int32_t i = 0; i < length; ++i)
        std::snprintf(facts.imageId + 2 * i, 3, "%02x", id[i]);
}

void TakeExtensionArea(const uint8_t* area, TgaFileFacts& facts)
{
    facts.hasExtension = 1;
    CopyText(area + TGA_EXTENSION_AUTHOR_AT, TGA_EXTENSION_TEXT_SIZE, facts.author, sizeof facts.author);
    const uint8_t* d = area + TGA_EXTENSION_DATE_AT;
    if (TgaReadU16(d) != 0 || TgaReadU16(d + 2) != 0 || TgaReadU16(d + 4) != 0)
        std::snprintf(facts.date, sizeof facts.date, "%04u-%02u-%02u %02u:%02u:%02u", TgaReadU16(d + 4), TgaReadU16(d), TgaReadU16(d + 2),
                      TgaReadU16(d + 6), TgaReadU16(d + 8), TgaReadU16(d + 10));
    char software[TGA_HOST_TEXT_CAPACITY];
    CopyText(area + TGA_EXTENSION_SOFTWARE_AT, TGA_EXTENSION_TEXT_SIZE, software, sizeof software);
    const unsigned version = TgaReadU16(area + TGA_EXTENSION_VERSION_AT);
    const char letter = static_cast<char>(area[TGA_EXTENSION_VERSION_LETTER_AT]);
    std::string text = software;
    if (version != 0) {
        char number[16];
        std::snprintf(number, sizeof number, "%u.%02u", version / 100, version % 100);
        // Appended piece by piece: GCC 12 at -O3 misreads a temporary string's concatenation
        // here as an overlapping copy (-Wrestrict).
        if (!text.empty())
            text += ' ';
        text += number;
        if (letter > ' ' && letter < 0x7F)
            text += letter;
    }
    std::snprintf(facts.software, sizeof facts.software, "%s", text.c_str());
}

} // namespace

void ReadAroundTheFilter(int64_t file, TgaFileFacts& facts, const TgaHeader& header)
{
    facts.idLength = header.idLength;
    uint8_t id[TGA_MAX_ID_LENGTH];
    if (facts.idLength != 0 && ReadAt(file, TGA_HEADER_SIZE, id, facts.idLength))
        TakeImageId(id, facts.idLength, facts);
    const int64_t size = KernelSeek(file, 0, KERNEL_SEEK_END);
    if (size < 0)
        return;
    facts.fileSize = static_cast<uint64_t>(size);
    if (size < TGA_HEADER_SIZE + TGA_FOOTER_SIZE)
        return;
    uint8_t footer[TGA_FOOTER_SIZE];
    if (!ReadAt(file, size - TGA_FOOTER_SIZE, footer, TGA_FOOTER_SIZE) ||
        std::memcmp(footer + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE, TGA_FOOTER_SIGNATURE_SIZE) != 0)
        return;
    facts.hasFooter = 1;
    facts.extensionOffset = TgaReadU32(footer + TGA_FOOTER_EXTENSION_OFFSET_AT);
    facts.developerOffset = TgaReadU32(footer + TGA_FOOTER_DEVELOPER_OFFSET_AT);
    // Offsets are 32 bits and the size fits 63: the sum cannot overflow.
    const int64_t at = facts.extensionOffset;
    uint8_t area[TGA_EXTENSION_SIZE];
    if (at >= TGA_HEADER_SIZE && at + TGA_EXTENSION_SIZE <= size - TGA_FOOTER_SIZE &&
        ReadAt(file, at, area, TGA_EXTENSION_SIZE) && TgaReadU16(area + TGA_EXTENSION_SIZE_AT) == TGA_EXTENSION_SIZE)
        TakeExtensionArea(area, facts);
}

// The bytes FileInfo reports for an image: every row padded to a multiple of 4 bytes.
uint64_t PaddedImageBytes(uint64_t bitsPerPixel, uint64_t width, uint64_t height)
{
    return (bitsPerPixel * width + 31) / 32 * 4 * height;
}

Failure ReadFacts(const TgaHost& host, const std::string& name, FactsFor purpose, Facts& result)
{
    const bool inMemory = name.rfind(KERNEL_MEMORY_PREFIX, 0) == 0;
    if (!inMemory && IsFolder(name))
        return Failure::Because(TGA_HOST_ERROR_FILE, "is a folder, not a TGA file", EISDIR);
    const int64_t file = KernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (file == -1)
        return WhyCannotOpen(name, "for reading");

    uint8_t bytes[TGA_HEADER_SIZE] = {};
    const bool complete = KernelRead(file, bytes, TGA_HEADER_SIZE) == TGA_HEADER_SIZE;
    const TgaHeader header = TgaReadHeader(bytes);
    FileInfo info{};
    info.recordSize = sizeof info;
    FilterInfoRequest request{};
    request.recordSize = sizeof request;
    request.fileHandle = file;
    request.fileInfo = &info;
    const int32_t status = host.info(&request);
    TgaFileFacts& facts = result.facts;
    facts = TgaFileFacts{};
    if (complete && status == STATUS_SUCCESS && purpose == FactsFor::Information)
        ReadAroundTheFilter(file, facts, header);
    KernelClose(file);

    if (!complete)
        return Failure::FromStatus(status, "shorter than the 18 bytes of a TGA header");
    TakeHeaderFields(header, facts);
    if (status == STATUS_SUCCESS) {
        facts.formatId = info.formatId;
        facts.width = info.width;
        facts.height = info.height;
        facts.bitsPerPixel = info.bitsPerPixel;
        facts.imageSize = info.imageSize;
        facts.viewPerspective = info.viewPerspective;
        facts.paletteFlag = info.paletteFlag;
        facts.flags = info.flags;
        std::snprintf(facts.compression, sizeof facts.compression, "%s", Utf8Of(info).c_str());
        if (facts.width != header.width || facts.height != header.height || facts.bitsPerPixel != header.pixelDepth)
            return Failure::Because(TGA_HOST_ERROR_INCONSISTENT,
                                    "the header changed while it was read; is something writing the file?");
    } else if (status == STATUS_FAILURE && purpose == FactsFor::Load &&
               (IsTrueColour(header.imageType) || IsGrey(header.imageType))) {
        // File information covers 8, 16, 24 and 32-bit pixels; the load reads any depth, and
        // 15-bit colour is common. The size of such a file can only come from the header read
        // here, on the handle the filter read it from; the layout decides what is converted.
        facts.formatId = TgaIsRleType(header.imageType) ? FORMAT_TGA_RLE : FORMAT_TGA;
        facts.width = header.width;
        facts.height = header.height;
        facts.bitsPerPixel = header.pixelDepth;
        facts.imageSize = PaddedImageBytes(header.pixelDepth, header.width, header.height);
        facts.viewPerspective = TgaViewIsTopLeft(header.descriptor) ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT;
        facts.paletteFlag = 1;
        if (facts.formatId == FORMAT_TGA_RLE)
            std::snprintf(facts.compression, sizeof facts.compression, "Run Length");
    } else if (status == STATUS_FAILURE) {
        return Failure::FromStatus(status, "file information covers pixels of 8, 16, 24 and 32 bits; this file has " +
                                               std::to_string(header.pixelDepth) + "-bit pixels");
    } else {
        return Failure::FromStatus(status);
    }
    const Failure unsupported = LayoutOf(facts, result.layout);
    if (unsupported.Failed())
        return unsupported;
    facts.form = NativeForm(result.layout);
    return {};
}

} // namespace tgahost

using namespace tgahost;

extern "C" {

static int32_t InfoOf(const TgaHost* host, const std::string& name, TgaFileFacts* facts, TgaHostError* error)
{
    if (host == nullptr || facts == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    Facts read;
    const Failure failure = ReadFacts(*host, name, FactsFor::Information, read);
    if (failure.Failed())
        return Report(failure, error);
    *facts = read.facts;
    return Report({}, error);
}

// A pipe or device cannot be read twice, nor sought in: its bytes are read once, as far as
// the header says, and their facts are those of the same bytes in a file.
static int32_t InfoOfStream(const TgaHost& host, const std::string& name, TgaFileFacts* facts, TgaHostError* error)
{
    const ReadDescriptor stream(name);
    if (stream.descriptor < 0)
        return Report(WhyCannotOpen(name, "for reading"), error);
    HeldBytes held;
    const Failure unread =
        ReadTgaStream(host, stream.descriptor, FactsFor::Information, TgaLoadOptionsDefault(), held.bytes);
    if (unread.Failed())
        return Report(unread, error);
    MemoryFile file;
    if (!file.Over(held.bytes.data, held.bytes.size))
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    return InfoOf(&host, file.Name(), facts, error);
}

int32_t TgaHostInfo(const TgaHost* host, const char* path, TgaFileFacts* facts, TgaHostError* error)
{
    try {
        if (path == nullptr)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no file name given"), error);
        const std::string name = DiskName(path);
        if (host == nullptr || !IsStream(name))
            return InfoOf(host, name, facts, error);
        return InfoOfStream(*host, name, facts, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaHostInfoMemory(const TgaHost* host, const void* bytes, uint64_t size, TgaFileFacts* facts,
                          TgaHostError* error)
{
    try {
        MemoryFile file;
        if (!file.Over(bytes, size))
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no bytes given"), error);
        return InfoOf(host, file.Name(), facts, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

} // extern "C"
