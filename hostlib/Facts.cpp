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
        // The filter takes the first three bytes of a wider entry; no writer makes one, and a
        // colour table larger than its format holds is refused, as the BMP reader refuses one.
        if (facts.colourMapLength > 0 && facts.entrySize > TGA_MAX_ENTRY_BITS)
            return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED,
                                    "a colour map of " + std::to_string(facts.entrySize) +
                                        "-bit entries, more than the 32 bits a TGA colour-map entry holds");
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
                            std::to_string(depth) + "-bit " + (IsGrey(facts.imageType) ? "grey" : "colour") +
                                " pixels are not read: TGA colour is read at 15, 16, 24 and 32 bits a pixel, grey "
                                "at 8 and 16");
}

// What the file declares of the alpha of its pixels (TGA_FILE_ALPHA_*): the extension area's
// attribute type where it gives one the format defines, else the descriptor's attribute bits.
int32_t FileAlphaOf(const TgaFileFacts& facts, StoredLayout layout)
{
    if (!LayoutCarriesAlpha(facts, layout))
        return TGA_FILE_ALPHA_NONE;
    if (facts.hasExtension && facts.attributeType >= 0 && facts.attributeType <= TGA_ATTRIBUTES_PREMULTIPLIED) {
        switch (facts.attributeType) {
        case TGA_ATTRIBUTES_ALPHA: return TGA_FILE_ALPHA_STRAIGHT;
        case TGA_ATTRIBUTES_PREMULTIPLIED: return TGA_FILE_ALPHA_PREMULTIPLIED;
        default: return TGA_FILE_ALPHA_NONE;
        }
    }
    const bool declared = facts.attributeBits != 0;
    switch (layout) {
    case StoredLayout::GreyAlpha16: return TGA_FILE_ALPHA_STRAIGHT;
    // A 16-bit pixel has room for one attribute bit; a descriptor that claims more (8, as some
    // writers put it) declares it all the same.
    case StoredLayout::Rgb555: return declared ? TGA_FILE_ALPHA_STRAIGHT : TGA_FILE_ALPHA_NONE;
    default: return declared ? TGA_FILE_ALPHA_STRAIGHT : TGA_FILE_ALPHA_UNDECLARED;
    }
}

void ParseHeaderFields(const TgaHeader& header, TgaFileFacts& facts)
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

// What file information says of the picture, the compression name aside.
void CopyFileInfo(const FileInfo& info, TgaFileFacts& facts)
{
    facts.formatId = info.formatId;
    facts.width = info.width;
    facts.height = info.height;
    facts.bitsPerPixel = info.bitsPerPixel;
    facts.imageSize = info.imageSize;
    facts.viewPerspective = info.viewPerspective;
    facts.paletteFlag = info.paletteFlag;
    facts.flags = info.flags;
}

bool ReadAt(int64_t file, int64_t offset, uint8_t* buffer, int64_t count)
{
    return KernelSeek(file, offset, KERNEL_SEEK_START) == offset && KernelRead(file, buffer, count) == count;
}

// An open file as its facts are read from it: for a stream that was passed over in part, the
// bytes after the gap lie that much earlier in the file, and the gap's own cannot be read.
struct Source {
    int64_t file = -1;
    StreamGap gap;

    int64_t Size() const
    {
        const int64_t held = KernelSeek(file, 0, KERNEL_SEEK_END);
        return held < 0 ? held : held + gap.size;
    }
    bool InGap(int64_t offset, int64_t count) const
    {
        return gap.size != 0 && offset < gap.at + gap.size && offset + count > gap.at;
    }
    bool Read(int64_t offset, uint8_t* buffer, int64_t count) const
    {
        if (InGap(offset, count))
            return false;
        return ReadAt(file, offset >= gap.at + gap.size ? offset - gap.size : offset, buffer, count);
    }
    // Why `count` bytes at `offset` could not be read.
    std::string WhyUnread(int64_t offset, int64_t count) const
    {
        if (!InGap(offset, count))
            return "cannot be read";
        return "lies before the last " + std::to_string(Size() - gap.at - gap.size) +
               " bytes of the stream, which alone are kept after its colour map";
    }
};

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
    // A field of Latin-1 letters can pass the capacity once each takes two bytes; it is cut
    // before a whole character, so that the words stay UTF-8.
    if (capacity > 0 && text.size() >= capacity) {
        size_t end = capacity - 1;
        while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
            --end;
        text.resize(end);
    }
    std::snprintf(out, capacity, "%s", text.c_str());
}

void ParseImageId(const uint8_t* id, int32_t length, TgaFileFacts& facts)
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

// What is wrong around the pixels, sentence by sentence, for TgaFileFacts.problems.
class Problems {
public:
    void Add(const std::string& words)
    {
        if (!text_.empty())
            text_ += "; ";
        text_ += words;
    }
    void Into(TgaFileFacts& facts) const
    {
        std::snprintf(facts.problems, sizeof facts.problems, "%s", text_.c_str());
    }

private:
    std::string text_;
};

// Where the areas TGA 2.0 adds may lie: after the pixel data (its least possible end, since
// RLE data ends only where its last packet does), before the footer.
struct Trailer {
    int64_t fileSize = 0;
    int64_t pixelsEnd = 0; // exact for raw pixels; for RLE packets, the end were every one a run of 128
    int64_t areasEnd = 0;  // where the footer begins
    bool rle = false;
};

Trailer TrailerOf(const TgaHeader& header, int64_t fileSize)
{
    Trailer t;
    t.fileSize = fileSize;
    t.rle = TgaIsRleType(header.imageType) != 0;
    // At most 18 + 255 + 65535 x 32 bytes: the offset fits 63 bits.
    int64_t at = static_cast<int64_t>(TgaPixelsOffset(&header));
    const int64_t pixels = int64_t{header.width} * header.height;
    const int64_t bytes = TgaWholeBytes(header.pixelDepth);
    at += t.rle ? (pixels + TGA_MAX_PACKET_PIXELS - 1) / TGA_MAX_PACKET_PIXELS * (1 + bytes) : pixels * bytes;
    t.pixelsEnd = at;
    t.areasEnd = fileSize - TGA_FOOTER_SIZE;
    return t;
}

// Why `count` bytes at `offset` cannot hold an area, in words after its name; empty when
// they can.
std::string WhereNot(const Trailer& t, int64_t offset, int64_t count)
{
    if (offset < t.pixelsEnd)
        return "lies inside the header, colour map or pixels (which end at byte " + std::to_string(t.pixelsEnd) +
               (t.rle ? " or later)" : ")");
    if (offset >= t.fileSize)
        return "lies past the end of the file (" + std::to_string(t.fileSize) + " bytes)";
    if (offset >= t.areasEnd)
        return "lies in the footer";
    if (count > t.areasEnd - offset)
        return "runs into the footer (the file has " + std::to_string(t.fileSize) + " bytes)";
    return {};
}

// An offset the footer or extension area gives for a table this host does not read: said
// when it cannot be right.
void CheckTableOffset(const Trailer& t, uint32_t offset, const char* what, Problems& problems)
{
    if (offset == 0)
        return;
    const std::string why = WhereNot(t, offset, 1);
    if (!why.empty())
        problems.Add(std::string(what) + " at byte " + std::to_string(offset) + " " + why);
}

std::string ThreeNumbers(const char* format, unsigned a, unsigned b, unsigned c)
{
    char text[48];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The postage stamp: its size byte by byte, then its pixels in the file's own form; taken
// only when all of it lies in the file, after the pixels and clear of the extension area.
void ParsePostageStamp(const Source& file, const Trailer& t, int64_t extensionAt, const TgaHeader& header,
                       TgaFileFacts& facts, Problems& problems)
{
    const int64_t at = facts.postageStampOffset;
    if (at == 0)
        return;
    std::string why = WhereNot(t, at, TGA_POSTAGE_STAMP_SIDES_SIZE);
    uint8_t size[TGA_POSTAGE_STAMP_SIDES_SIZE] = {};
    if (why.empty() && !file.Read(at, size, TGA_POSTAGE_STAMP_SIDES_SIZE))
        why = file.WhyUnread(at, TGA_POSTAGE_STAMP_SIDES_SIZE);
    const std::string name = "the postage stamp at byte " + std::to_string(at);
    if (!why.empty()) {
        problems.Add(name + " " + why);
        return;
    }
    const std::string dimensions = std::to_string(size[0]) + " x " + std::to_string(size[1]);
    if (size[0] == 0 || size[1] == 0) {
        problems.Add(name + " is " + dimensions + " pixels");
        return;
    }
    const int64_t bytes = TGA_POSTAGE_STAMP_SIDES_SIZE + int64_t{size[0]} * size[1] * TgaWholeBytes(header.pixelDepth);
    why = WhereNot(t, at, bytes);
    if (why.empty() && at < extensionAt + TGA_EXTENSION_SIZE && extensionAt < at + bytes)
        why = "overlaps the extension area";
    if (!why.empty()) {
        problems.Add(name + ", " + dimensions + " pixels, " + why);
        return;
    }
    facts.postageStampWidth = size[0];
    facts.postageStampHeight = size[1];
}

void ParseExtensionArea(const uint8_t* area, TgaFileFacts& facts)
{
    facts.hasExtension = 1;
    CopyText(area + TGA_EXTENSION_AUTHOR_AT, TGA_EXTENSION_TEXT_SIZE, facts.author, sizeof facts.author);
    for (int line = 0; line < TGA_EXTENSION_COMMENT_LINES; ++line)
        CopyText(area + TGA_EXTENSION_COMMENTS_AT + line * TGA_EXTENSION_COMMENT_SIZE, TGA_EXTENSION_COMMENT_SIZE,
                 facts.comments[line], sizeof facts.comments[line]);
    const uint8_t* d = area + TGA_EXTENSION_DATE_AT;
    if (TgaReadU16(d) != 0 || TgaReadU16(d + 2) != 0 || TgaReadU16(d + 4) != 0)
        std::snprintf(facts.date, sizeof facts.date, "%04u-%02u-%02u %02u:%02u:%02u", TgaReadU16(d + 4), TgaReadU16(d), TgaReadU16(d + 2),
                      TgaReadU16(d + 6), TgaReadU16(d + 8), TgaReadU16(d + 10));
    CopyText(area + TGA_EXTENSION_JOB_AT, TGA_EXTENSION_TEXT_SIZE, facts.jobName, sizeof facts.jobName);
    const uint8_t* j = area + TGA_EXTENSION_JOB_TIME_AT;
    if (TgaReadU16(j) != 0 || TgaReadU16(j + 2) != 0 || TgaReadU16(j + 4) != 0)
        std::snprintf(facts.jobTime, sizeof facts.jobTime, "%s",
                      ThreeNumbers("%u:%02u:%02u", TgaReadU16(j), TgaReadU16(j + 2), TgaReadU16(j + 4)).c_str());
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
    facts.keyColour = TgaReadU32(area + TGA_EXTENSION_KEY_COLOUR_AT);
    facts.pixelAspectNumerator = TgaReadU16(area + TGA_EXTENSION_PIXEL_ASPECT_AT);
    facts.pixelAspectDenominator = TgaReadU16(area + TGA_EXTENSION_PIXEL_ASPECT_AT + 2);
    facts.gammaNumerator = TgaReadU16(area + TGA_EXTENSION_GAMMA_AT);
    facts.gammaDenominator = TgaReadU16(area + TGA_EXTENSION_GAMMA_AT + 2);
    facts.colourCorrectionOffset = TgaReadU32(area + TGA_EXTENSION_COLOUR_CORRECTION_AT);
    facts.postageStampOffset = TgaReadU32(area + TGA_EXTENSION_POSTAGE_STAMP_AT);
    facts.scanLineOffset = TgaReadU32(area + TGA_EXTENSION_SCAN_LINE_AT);
    facts.attributeType = area[TGA_EXTENSION_ATTRIBUTE_TYPE_AT];
}

// The image ID (for information), the footer and the extension area, read through the open
// handle of an information request: what is missing or unsound is left out, and said.
void ReadAroundTheFilter(const Source& file, TgaFileFacts& facts, const TgaHeader& header, FactsFor purpose)
{
    facts.idLength = header.idLength;
    uint8_t id[TGA_MAX_ID_LENGTH];
    if (purpose == FactsFor::Information && facts.idLength != 0 && file.Read(TGA_HEADER_SIZE, id, facts.idLength))
        ParseImageId(id, facts.idLength, facts);
    const int64_t size = file.Size();
    if (size < 0)
        return;
    facts.fileSize = static_cast<uint64_t>(size);
    if (size < TGA_HEADER_SIZE + TGA_FOOTER_SIZE)
        return;
    uint8_t footer[TGA_FOOTER_SIZE];
    if (!file.Read(size - TGA_FOOTER_SIZE, footer, TGA_FOOTER_SIZE) ||
        std::memcmp(footer + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE, TGA_FOOTER_SIGNATURE_SIZE) != 0)
        return;
    facts.hasFooter = 1;
    facts.extensionOffset = TgaReadU32(footer + TGA_FOOTER_EXTENSION_OFFSET_AT);
    facts.developerOffset = TgaReadU32(footer + TGA_FOOTER_DEVELOPER_OFFSET_AT);
    // Offsets are 32 bits and the sizes fit 63: no sum below can overflow.
    const Trailer trailer = TrailerOf(header, size);
    Problems problems;
    CheckTableOffset(trailer, facts.developerOffset, "the developer directory", problems);
    const int64_t at = facts.extensionOffset;
    uint8_t area[TGA_EXTENSION_SIZE];
    std::string why = at == 0 ? std::string() : WhereNot(trailer, at, TGA_EXTENSION_SIZE);
    if (at != 0 && why.empty() && !file.Read(at, area, TGA_EXTENSION_SIZE))
        why = file.WhyUnread(at, TGA_EXTENSION_SIZE);
    if (!why.empty()) {
        problems.Add("the extension area at byte " + std::to_string(at) + " " + why);
    } else if (at != 0 && TgaReadU16(area + TGA_EXTENSION_SIZE_AT) != TGA_EXTENSION_SIZE) {
        problems.Add("the extension area's size field says " + std::to_string(TgaReadU16(area + TGA_EXTENSION_SIZE_AT)) +
                     ", not " + std::to_string(TGA_EXTENSION_SIZE));
    } else if (at != 0) {
        ParseExtensionArea(area, facts);
        CheckTableOffset(trailer, facts.colourCorrectionOffset, "the colour-correction table", problems);
        CheckTableOffset(trailer, facts.scanLineOffset, "the scan-line table", problems);
        ParsePostageStamp(file, trailer, at, header, facts, problems);
        if (facts.attributeType > TGA_ATTRIBUTES_PREMULTIPLIED)
            problems.Add("attribute type " + std::to_string(facts.attributeType) +
                         " is not one the format defines; the descriptor decides alpha");
    }
    problems.Into(facts);
}

Failure FileInformationRefused(int32_t status, const TgaHeader& header)
{
    return Failure::FromStatus(status, "file information covers pixels of 8, 16, 24 and 32 bits; this file has " +
                                           std::to_string(header.pixelDepth) + "-bit pixels");
}

} // namespace

Failure ReadFacts(const TgaHost& host, const std::string& name, FactsFor purpose, Facts& result, const StreamGap& gap)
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
    facts.attributeType = -1;
    if (complete && status == STATUS_SUCCESS)
        ReadAroundTheFilter(Source{file, gap}, facts, header, purpose);
    KernelClose(file);

    if (!complete)
        return Failure::FromStatus(status, "shorter than the 18 bytes of a TGA header");
    ParseHeaderFields(header, facts);
    if (status == STATUS_FAILURE && (IsTrueColour(header.imageType) || IsGrey(header.imageType))) {
        // File information covers 8, 16, 24 and 32-bit pixels; the load reads any depth, and
        // 15-bit colour is common. The size of such a file can only come from the header read
        // here, on the handle the filter read it from; the layout decides what is converted,
        // and a depth none converts is refused in the same words for information as for a load.
        info = FileInfo{};
        TgaFileInfoOfHeader(&header, &info);
        CopyFileInfo(info, facts);
        if (info.formatId == FORMAT_TGA_RLE)
            std::snprintf(facts.compression, sizeof facts.compression, "%s", TGA_RLE_COMPRESSION_NAME);
        if (purpose == FactsFor::Information && !LayoutOf(facts, result.layout).Failed())
            return FileInformationRefused(status, header);
    } else if (status == STATUS_SUCCESS) {
        CopyFileInfo(info, facts);
        std::snprintf(facts.compression, sizeof facts.compression, "%s", Utf8Of(info).c_str());
        if (facts.width != header.width || facts.height != header.height || facts.bitsPerPixel != header.pixelDepth)
            return Failure::Because(TGA_HOST_ERROR_INCONSISTENT,
                                    "the header changed while it was read; is something writing the file?");
    } else if (status == STATUS_FAILURE) {
        return FileInformationRefused(status, header);
    } else {
        return Failure::FromStatus(status);
    }
    const Failure unsupported = LayoutOf(facts, result.layout);
    if (unsupported.Failed())
        return unsupported;
    facts.alpha = FileAlphaOf(facts, result.layout);
    facts.form = NativeForm(result.layout, facts.alpha != TGA_FILE_ALPHA_NONE);
    return {};
}

bool MapCarriesAlpha(const TgaFileFacts& facts)
{
    return facts.entrySize > 24 && facts.entrySize <= 32;
}

bool LayoutCarriesAlpha(const TgaFileFacts& facts, StoredLayout layout)
{
    switch (layout) {
    case StoredLayout::Index8: return MapCarriesAlpha(facts);
    case StoredLayout::GreyAlpha16:
    case StoredLayout::Bgra32: return true;
    case StoredLayout::Rgb555: return facts.bitsPerPixel == 16;
    case StoredLayout::Grey8:
    case StoredLayout::Bgr24: return false;
    }
    return false;
}

int32_t NativeForm(StoredLayout layout, bool alpha)
{
    switch (layout) {
    case StoredLayout::Index8: return TGA_FORM_INDEXED;
    case StoredLayout::Grey8: return TGA_FORM_GREY;
    case StoredLayout::GreyAlpha16: return alpha ? TGA_FORM_GREY_ALPHA : TGA_FORM_GREY;
    case StoredLayout::Rgb555:
    case StoredLayout::Bgra32: return alpha ? TGA_FORM_RGBA : TGA_FORM_RGB;
    case StoredLayout::Bgr24: return TGA_FORM_RGB;
    }
    return TGA_FORM_RGBA;
}

Failure PostageStampFile(const TgaHost& host, const std::string& name, Facts& facts, std::vector<uint8_t>& stamp)
{
    Failure failure = ReadFacts(host, name, FactsFor::Information, facts);
    if (failure.Failed())
        return failure;
    const TgaFileFacts& f = facts.facts;
    if (f.postageStampWidth == 0)
        return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED,
                                f.postageStampOffset == 0 ? std::string("the file has no postage stamp")
                                                          : std::string("the postage stamp is not sound: ") + f.problems);
    const int64_t file = KernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (file == -1)
        return WhyCannotOpen(name, "for reading");
    uint8_t bytes[TGA_HEADER_SIZE] = {};
    TgaHeader header{};
    const bool headerRead = ReadAt(file, 0, bytes, TGA_HEADER_SIZE);
    if (headerRead)
        header = TgaReadHeader(bytes);
    const auto mapBytes = static_cast<int64_t>(TgaColourMapBytes(&header));
    const int64_t pixelBytes = int64_t{f.postageStampWidth} * f.postageStampHeight * TgaWholeBytes(header.pixelDepth);
    // The same header as the picture's, made the stamp's: its size, no image ID, no RLE.
    header.idLength = 0;
    header.imageType = TgaPixelKind(header.imageType);
    header.width = static_cast<uint16_t>(f.postageStampWidth);
    header.height = static_cast<uint16_t>(f.postageStampHeight);
    stamp.assign(static_cast<size_t>(TGA_HEADER_SIZE + mapBytes + pixelBytes), 0);
    TgaWriteHeader(&header, stamp.data());
    // A file that changed since its facts were read is caught by the header check: the
    // stamp's own load refuses what no longer adds up.
    const bool read = headerRead && bytes[TGA_PIXEL_DEPTH_AT] == f.bitsPerPixel &&
                      ReadAt(file, TGA_HEADER_SIZE + f.idLength, stamp.data() + TGA_HEADER_SIZE, mapBytes) &&
                      ReadAt(file, int64_t{f.postageStampOffset} + TGA_POSTAGE_STAMP_SIDES_SIZE,
                             stamp.data() + TGA_HEADER_SIZE + mapBytes, pixelBytes);
    KernelClose(file);
    if (!read)
        return Failure::Because(TGA_HOST_ERROR_INCONSISTENT,
                                "the postage stamp could not be read again; is something writing the file?");
    return {};
}

} // namespace tgahost

using namespace tgahost;

extern "C" {

static int32_t InfoOf(const TgaHost* host, const std::string& name, TgaFileFacts* facts, TgaHostError* error,
                      const StreamGap& gap = {})
{
    if (host == nullptr || facts == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    Facts read;
    const Failure failure = ReadFacts(*host, name, FactsFor::Information, read, gap);
    if (failure.Failed())
        return Report(failure, error);
    if (gap.runsOn) {
        Problems problems;
        if (read.facts.problems[0] != 0)
            problems.Add(read.facts.problems);
        problems.Add("the stream runs on past the " + std::to_string(read.facts.fileSize) +
                     " bytes a file of this header can take, and was not read further");
        problems.Into(read.facts);
    }
    *facts = read.facts;
    return Report({}, error);
}

// A pipe or device cannot be read twice, nor sought in: it is read once, as far as the header
// says, keeping only the bytes facts come from; they are those of the same bytes in a file.
static int32_t InfoOfStream(const TgaHost& host, int descriptor, TgaFileFacts* facts, TgaHostError* error)
{
    HeldBytes held;
    StreamGap gap;
    const Failure unread = ReadTgaStreamEnds(host, descriptor, held.bytes, gap);
    if (unread.Failed())
        return Report(unread, error);
    MemoryFile file;
    if (!file.Over(held.bytes.data, held.bytes.size))
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    return InfoOf(&host, file.Name(), facts, error, gap);
}

int32_t TgaHostInfo(const TgaHost* host, const char* path, TgaFileFacts* facts, TgaHostError* error)
{
    try {
        if (path == nullptr)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "no file name given"), error);
        const std::string name = DiskName(path);
        if (host == nullptr || !IsStream(name))
            return InfoOf(host, name, facts, error);
        const ReadDescriptor stream(name);
        if (stream.descriptor < 0)
            return Report(WhyCannotOpen(name, "for reading"), error);
        return InfoOfStream(*host, stream.descriptor, facts, error);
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

int32_t TgaHostInfoDescriptor(const TgaHost* host, int descriptor, TgaFileFacts* facts, TgaHostError* error)
{
    try {
        if (host == nullptr || facts == nullptr)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
        return InfoOfStream(*host, descriptor, facts, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

} // extern "C"
