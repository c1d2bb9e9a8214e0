// Tga.cpp - the Truevision TGA file-format filter: fltInfo, fltLoad and fltSave.
//
// The format itself is described in TgaFormat.h.
//
// Pixels are never converted: rows go to the host exactly as the file stores them, and come
// from the host exactly as the file will store them. Memory, files and palettes come from the
// imaging kernel; every block and file taken is given back before an entry point returns.

#include <cstdint>
#include <source_location>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ImgKernel.h"
#include "TgaFilter.h"
#include "TgaFormat.h"

namespace {

// ===================================================================== memory and small helpers

// The name the kernel's accounting knows this unit by, whatever folder it is built from.
constexpr wchar_t kSourceTag[] = L".\\Common\\Tga";

// Every block carries the line that took it or gave it back, for the kernel's accounting.
void* Allocate(uint64_t count, uint64_t size, std::source_location where = std::source_location::current())
{
    return KernelAllocate(count, size, static_cast<int32_t>(where.line()), kSourceTag);
}

void Release(void* block, std::source_location where = std::source_location::current())
{
    KernelRelease(block, static_cast<int32_t>(where.line()), kSourceTag);
}

template <typename T>
T Smaller(T a, T b)
{
    return a < b ? a : b;
}

template <typename T>
T Larger(T a, T b)
{
    return a > b ? a : b;
}

// Moves of a few bytes are done here rather than by the kernel: at the sizes of a pixel or a
// short packet the call would cost more than the bytes. Each writes exactly `count` bytes,
// never past them, so a row or packet buffer sized to the byte needs no slack.
constexpr uint32_t kInlineBytes = 16;

template <typename Word>
Word LoadWord(const uint8_t* at)
{
    Word word;
    __builtin_memcpy(&word, at, sizeof word);
    return word;
}

template <typename Word>
void StoreWord(uint8_t* at, Word word)
{
    __builtin_memcpy(at, &word, sizeof word);
}

// 0 to kInlineBytes bytes, as two words of the widest size that fits, overlapping in the middle.
void CopyShort(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    if (count >= 8) {
        const auto head = LoadWord<uint64_t>(source), tail = LoadWord<uint64_t>(source + count - 8);
        StoreWord(destination, head);
        StoreWord(destination + count - 8, tail);
    } else if (count >= 4) {
        const auto head = LoadWord<uint32_t>(source), tail = LoadWord<uint32_t>(source + count - 4);
        StoreWord(destination, head);
        StoreWord(destination + count - 4, tail);
    } else if (count >= 2) {
        const auto head = LoadWord<uint16_t>(source), tail = LoadWord<uint16_t>(source + count - 2);
        StoreWord(destination, head);
        StoreWord(destination + count - 2, tail);
    } else if (count == 1) {
        destination[0] = source[0];
    }
}

// A pixel of 1 to 4 bytes held in a register, first byte lowest, the rest zero: stored as a
// whole word, its first Size bytes are the pixel. Loaded and stored in pieces of the natural
// sizes, never through a partly written word in memory, which would stall the load behind
// the stores.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a pixel word's first byte is its lowest");

template <uint32_t Size>
uint32_t LoadPixel(const uint8_t* at)
{
    static_assert(Size >= 1 && Size <= 4);
    if constexpr (Size == 1)
        return at[0];
    else if constexpr (Size == 2)
        return LoadWord<uint16_t>(at);
    else if constexpr (Size == 3)
        return LoadWord<uint16_t>(at) | static_cast<uint32_t>(at[2]) << 16;
    else
        return LoadWord<uint32_t>(at);
}

template <uint32_t Size>
void StorePixel(uint8_t* at, uint32_t pixel)
{
    if constexpr (Size == 1) {
        at[0] = static_cast<uint8_t>(pixel);
    } else if constexpr (Size == 2) {
        StoreWord(at, static_cast<uint16_t>(pixel));
    } else if constexpr (Size == 3) {
        StoreWord(at, static_cast<uint16_t>(pixel));
        at[2] = static_cast<uint8_t>(pixel >> 16);
    } else {
        StoreWord(at, pixel);
    }
}

// ===================================================================== header

bool IsRle(const TgaHeader& header)
{
    return TgaIsRleType(header.imageType) != 0;
}

bool IsColourMapped(const TgaHeader& header)
{
    return TgaPixelKind(header.imageType) == TGA_TYPE_COLOUR_MAPPED;
}

enum class HeaderVariant { Information, Load };

// Decides whether a header is one this filter reads. A colour-mapped image needs a map; one
// whose map-type byte claims none but that gives the map a length has it (TgaHasColourMap).
int32_t CheckTgaHeader(const TgaHeader& header, HeaderVariant variant)
{
    if (header.colourMapType != TGA_NO_COLOUR_MAP && header.colourMapType != TGA_HAS_COLOUR_MAP)
        return STATUS_BAD_FORMAT;
    if (!TgaIsKnownImageType(header.imageType))
        return STATUS_BAD_FORMAT;
    if (IsColourMapped(header)) {
        if (header.pixelDepth != 8)
            return STATUS_BAD_FORMAT;
        if (!TgaHasColourMap(&header))
            return STATUS_BAD_FORMAT;
        return STATUS_SUCCESS;
    }
    // Loading takes any depth of true-colour and grey data; information reports the usual ones.
    if (variant == HeaderVariant::Information) {
        switch (header.pixelDepth) {
        case 8: case 16: case 24: case 32: break;
        default: return STATUS_FAILURE;
        }
    }
    return STATUS_SUCCESS;
}

// ===================================================================== sizes

// Every size derived from a header or a host, in one place and in 64 bits. None can overflow:
// each multiplies or adds non-negative values of at most 32 bits (16-bit header fields, 8-bit
// depths, bitmap fields their callers have already bounded).
// The whole bytes that hold `bits` bits: a pixel, or a colour-map entry.
uint64_t WholeBytes(uint32_t bits)
{
    return TgaWholeBytes(bits);
}

// A row as the file stores it.
uint64_t FileRowBytes(const TgaHeader& header)
{
    return static_cast<uint64_t>(header.width) * WholeBytes(header.pixelDepth);
}

// Room for a row in the file's or the bitmap's pixel size, whichever is larger, plus four
// pixels: the host may rewrite the row in place.
uint64_t RowBufferBytes(const TgaHeader& header, const Bitmap* bitmap)
{
    const int64_t widest = Larger<int64_t>(header.width, bitmap->width);
    const int64_t deepest = Larger<int64_t>(header.pixelDepth, bitmap->bitsPerPixel);
    return static_cast<uint64_t>(widest + 4) * static_cast<uint64_t>((deepest + 7) / 8);
}

// A row as the host hands it to a save: whole bytes of the prepared bitmap's depth.
uint64_t SavedRowBytes(const Bitmap* prepared)
{
    return (static_cast<uint64_t>(prepared->bitsPerPixel) * static_cast<uint64_t>(prepared->width)) >> 3;
}

// The most an encoded row can take: a packet header per pixel on top of the row's bytes.
uint64_t RleOutputBytes(const Bitmap* source, uint64_t rowBytes)
{
    return static_cast<uint64_t>(source->width) + rowBytes;
}

// ===================================================================== file information

// Copies a zero-terminated UTF-16 string into a field of `capacity` code units, always
// terminating it. The field may sit unaligned inside a packed record, hence bytes.
void CopyUtf16Bounded(void* field, size_t capacity, const char16_t* text)
{
    if (capacity == 0)
        return;
    auto* bytes = static_cast<uint8_t*>(field);
    size_t i = 0;
    for (; i + 1 < capacity && text[i] != 0; ++i)
        KernelCopy(bytes + 2 * i, &text[i], 2);
    const char16_t terminator = 0;
    KernelCopy(bytes + 2 * i, &terminator, 2);
}

// TGA_RLE_COMPRESSION_NAME as the UTF-16 FileInfo holds.
struct CompressionName {
    char16_t units[sizeof TGA_RLE_COMPRESSION_NAME];
    constexpr CompressionName() : units{}
    {
        for (size_t i = 0; i < sizeof TGA_RLE_COMPRESSION_NAME; ++i)
            units[i] = static_cast<char16_t>(TGA_RLE_COMPRESSION_NAME[i]);
    }
};

constexpr CompressionName kRunLengthName;
constexpr size_t kCompressionNameCapacity = 20;

int32_t ReadFileInfo(FilterInfoRequest* request)
{
    FileInfo* info = request->fileInfo;
    if (info == nullptr)
        return STATUS_NULL_ARGUMENT;
    const int64_t file = request->fileHandle;

    uint8_t bytes[TGA_HEADER_SIZE];
    KernelFill(bytes, 0, sizeof bytes);
    KernelSeek(file, 0, KERNEL_SEEK_START);
    if (KernelRead(file, bytes, TGA_HEADER_SIZE) != TGA_HEADER_SIZE)
        return STATUS_FAILURE;
    const TgaHeader header = TgaReadHeader(bytes);
    int32_t status = CheckTgaHeader(header, HeaderVariant::Information);
    if (status != STATUS_SUCCESS)
        return status;

    TgaFileInfoOfHeader(&header, info);
    if (IsRle(header))
        CopyUtf16Bounded(info->compressionName, kCompressionNameCapacity, kRunLengthName.units);
    return STATUS_SUCCESS;
}

// ===================================================================== colour map

constexpr uint8_t ReverseBits(unsigned value)
{
    uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (value & (1u << bit))
            reversed = static_cast<uint8_t>(reversed | (0x80u >> bit));
    return reversed;
}

struct BitReversalTable {
    uint8_t entries[256];
    constexpr BitReversalTable() : entries{}
    {
        for (unsigned i = 0; i < 256; ++i)
            entries[i] = ReverseBits(i);
    }
};

constexpr BitReversalTable kBitReversal;
static_assert(kBitReversal.entries[1] == 128 && kBitReversal.entries[3] == 192 &&
              kBitReversal.entries[5] == 160 && kBitReversal.entries[255] == 255);

// Gathers `count` bits from `start` on (bit 0 of a byte is its lowest) into `output`, the
// first bit taken ending up highest: for up to 8 bits, the field with its bit order reversed.
void ExtractBits(const uint8_t* source, int32_t start, int32_t count, uint8_t* output)
{
    int32_t outputIndex = 0;
    output[0] = 0;
    for (int32_t taken = 0; taken < count; ++taken) {
        if (taken != 0 && taken % 8 == 0)
            output[++outputIndex] = 0;
        const int32_t bit = start + taken;
        const int value = (source[bit / 8] >> (bit % 8)) & 1;
        output[outputIndex] = static_cast<uint8_t>((output[outputIndex] << 1) | value);
    }
}

// An n-bit field widened to 8 bits as v x 2^(8-n): reversing the reversed field puts it back
// in its own order in the top bits, leaving the low bits 0 (31 becomes 0xF8, not 0xFF).
uint8_t WidenedField(const uint8_t* entry, int32_t start, int32_t bits)
{
    uint8_t reversed = 0;
    ExtractBits(entry, start, bits, &reversed);
    return kBitReversal.entries[reversed];
}

// An 8-bit entry is a grey level: grey pictures written colour-mapped (netpbm's pamtotga
// -cmap) carry such maps, and the readers that read them take each entry as blue = green =
// red. Every other size below 24 bits is three bit fields.
constexpr int32_t kGreyEntrySize = 8;

PaletteEntry ConvertColourMapEntry(const uint8_t* entry, int32_t entrySize, uint64_t entryBytes)
{
    PaletteEntry colour{0, 0, 0, 0};
    if (entrySize == kGreyEntrySize) {
        colour.blue = colour.green = colour.red = entry[0];
    } else if (entrySize >= 24) {
        colour.blue = entry[0];
        colour.green = entry[1];
        colour.red = entry[2];
        if (entryBytes == 4)
            colour.reserved = entry[3];
    } else {
        const int32_t bits = entrySize / 3;
        colour.blue = WidenedField(entry, 0, bits);
        colour.green = WidenedField(entry, bits, bits);
        colour.red = WidenedField(entry, 2 * bits, bits);
    }
    return colour;
}

// Consumes the colour map (reading it when the pixels index it, passing over it otherwise),
// then gives the bitmap its colour count and, for indexed or grey pixels, its palette.
// On failure the bitmap is left as it was. The header has passed CheckTgaHeader.
int32_t ReadColourMap(Bitmap* bitmap, int64_t file, const TgaHeader& header)
{
    PaletteEntry palette[TGA_MAX_COLOURS];
    KernelFill(palette, 0, sizeof palette);

    const uint64_t entryBytes = WholeBytes(header.entrySize);
    const uint64_t mapBytes = TgaColourMapBytes(&header);

    if (TgaHasColourMap(&header) && header.colourMapLength != 0) {
        if (header.pixelDepth > 8) {
            KernelSeek(file, static_cast<int64_t>(mapBytes), KERNEL_SEEK_CURRENT);
        } else {
            if (mapBytes > TGA_MAX_COLOUR_MAP_BYTES || header.colourMapLength > TGA_MAX_COLOURS)
                return STATUS_BAD_FORMAT;
            uint8_t raw[TGA_MAX_COLOUR_MAP_BYTES];
            if (KernelRead(file, raw, static_cast<int64_t>(mapBytes)) != static_cast<int64_t>(mapBytes))
                return STATUS_READ_FAILED;
            // Entries below the first index occupy the file but stay black.
            for (uint32_t i = header.firstEntryIndex; i < header.colourMapLength; ++i)
                palette[i] = ConvertColourMapEntry(raw + i * entryBytes, header.entrySize, entryBytes);
        }
    }

    // Grey pixels, and true-colour pixels of a byte or less, index a grey ramp.
    const bool greyRamp = TgaIndexesGreyRamp(header.imageType, header.pixelDepth) != 0;
    int32_t colourCount = header.colourMapLength;
    if (greyRamp) {
        for (int32_t i = 0; i < TGA_MAX_COLOURS; ++i) {
            const auto level = static_cast<uint8_t>(i);
            palette[i].blue = palette[i].green = palette[i].red = level;
        }
        colourCount = TGA_MAX_COLOURS;
    }

    bitmap->colourCount = Smaller<int32_t>(colourCount, TGA_MAX_COLOURS);
    if (colourCount > 0 && header.pixelDepth <= 8)
        KernelSetPalette(bitmap, palette, bitmap->colourCount);
    return STATUS_SUCCESS;
}

// ===================================================================== RLE decoding

constexpr uint32_t kRleMinBuffer = 2048;
constexpr uint32_t kRleMaxBuffer = 8192;
constexpr uint32_t kRleSmallestKept = 128;

// A read-ahead buffer over the file plus the packet being decoded, which carries over from
// one row to the next and across refills.
struct RleReader {
    uint8_t* buffer = nullptr;
    uint32_t limit = 0;      // bytes the last refill delivered: nothing past it is taken
    uint32_t position = 0;   // next byte to take
    uint32_t bufferSize = 0; // every refill asks for this many bytes
    int32_t pixelSize = 0;
    int32_t packetKind = 0;  // TGA_PACKET_RUN_BIT for a run, 0 for raw
    uint32_t pixelsLeft = 0; // of the current packet; 0: a packet header comes next
    uint8_t runPixel[TGA_MAX_PIXEL_BYTES] = {};
};

// 0 when the reader is ready, -1 when not even 128 bytes could be had (then it holds nothing).
int32_t InitRleReader(RleReader& reader, int32_t pixelSize, int32_t requestedSize)
{
    // Read as unsigned, a negative request is huge and ends at the upper bound.
    const uint32_t requested = static_cast<uint32_t>(requestedSize);
    uint32_t size = requested > kRleMaxBuffer ? kRleMaxBuffer : requested < kRleMinBuffer ? kRleMinBuffer : requested;
    void* block = nullptr;
    for (;;) {
        block = Allocate(size, 1);
        if (block != nullptr || size < kRleSmallestKept)
            break;
        size /= 2;
    }
    if (block == nullptr)
        return -1;
    if (size < kRleSmallestKept) {
        Release(block);
        return -1;
    }
    KernelFill(block, 0, size);
    reader = RleReader{};
    reader.buffer = static_cast<uint8_t*>(block);
    reader.bufferSize = size;
    reader.limit = size;
    reader.position = size + 1; // past the end: the first decode fills the buffer
    reader.pixelSize = pixelSize;
    return 0;
}

void ReleaseRleReader(RleReader& reader)
{
    Release(reader.buffer);
    reader.buffer = nullptr;
}

// Where decoding stands in the read-ahead buffer. DecodeRlePixels works on a copy of the
// reader's fields in its own locals, which the kernel calls in its loop cannot reach, so they
// stay in registers for the whole row; the reader gets them back when the row is done.
struct RleCursor {
    uint8_t* buffer;
    uint32_t limit;
    uint32_t position;
    uint32_t bufferSize;
};

// Makes sure an unread byte is in the buffer; false when the file has no more.
bool RefillIfEmpty(RleCursor& in, int64_t file)
{
    if (in.position < in.limit)
        return true;
    const int64_t got = KernelRead(file, in.buffer, in.bufferSize);
    in.position = 0;
    in.limit = got > 0 ? static_cast<uint32_t>(Smaller<int64_t>(got, in.bufferSize)) : 0;
    return in.limit != 0;
}

// The one place that takes pixel bytes out of the buffer: whole pieces between refills.
bool ReadBytes(RleCursor& in, int64_t file, uint8_t* destination, uint64_t count)
{
    while (count > 0) {
        if (!RefillIfEmpty(in, file))
            return false;
        const uint32_t piece = static_cast<uint32_t>(Smaller<uint64_t>(count, in.limit - in.position));
        KernelCopy(destination, in.buffer + in.position, piece);
        in.position += piece;
        destination += piece;
        count -= piece;
    }
    return true;
}

// A run's pixel value is a few bytes: taken one at a time, refilling wherever it straddles the
// end of the buffer, so a kernel call is not spent on three bytes.
bool ReadRunPixel(RleCursor& in, int64_t file, uint8_t* pixel, int32_t pixelSize)
{
    if (in.position < in.limit && static_cast<uint32_t>(pixelSize) <= in.limit - in.position) {
        const uint8_t* source = in.buffer + in.position;
        for (int32_t i = 0; i < pixelSize; ++i)
            pixel[i] = source[i];
        in.position += static_cast<uint32_t>(pixelSize);
        return true;
    }
    for (int32_t i = 0; i < pixelSize; ++i) {
        if (!RefillIfEmpty(in, file))
            return false;
        pixel[i] = in.buffer[in.position++];
    }
    return true;
}

// `count` copies of `pixel` from `destination` on. Single-byte pixels are one fill; wider ones
// are copied once and then doubled: each further copy takes the pixels already written, so
// source and destination never overlap and a run of 128 costs eight copies, not 128.
void WriteRun(uint8_t* destination, const uint8_t* pixel, uint64_t pixelSize, uint32_t count)
{
    if (count == 0 || pixelSize == 0)
        return;
    if (pixelSize == 1) {
        KernelFill(destination, pixel[0], count);
        return;
    }
    KernelCopy(destination, pixel, pixelSize);
    const uint8_t* const end = destination + count * pixelSize;
    for (uint8_t* next = destination + pixelSize; next < end;) {
        const uint64_t bytes = Smaller<uint64_t>(static_cast<uint64_t>(next - destination),
                                                 static_cast<uint64_t>(end - next));
        KernelCopy(next, destination, bytes);
        next += bytes;
    }
}

// Runs of up to this many pixels of 1 to 4 bytes are stored pixel by pixel; longer ones are
// doubled by WriteRun.
constexpr uint32_t kInlineRunPixels = 32;

// `count` copies of a pixel held in a register. A pixel of three bytes is stored as a word of
// four, each store's spare byte overwritten by the next pixel; the last one is stored exactly.
template <uint32_t Size>
void StoreRun(uint8_t* out, uint32_t pixel, uint32_t count)
{
    if constexpr (Size == 3) {
        for (uint32_t i = 1; i < count; ++i, out += 3)
            StoreWord(out, pixel);
        StorePixel<3>(out, pixel);
    } else {
        for (uint32_t i = 0; i < count; ++i, out += Size)
            StorePixel<Size>(out, pixel);
    }
}

// A short run with room in the row for kRunSpan bytes: the pixel repeated over all of them in
// a few word stores, whatever the run's length. The bytes past the run are inside the row and
// are overwritten by the pixels that follow.
constexpr uint64_t kRunSpan = 32;

template <uint32_t Size>
void StoreRunSpan(uint8_t* out, uint32_t pixel)
{
    if constexpr (Size == 3) {
        // Eight bytes of the pattern from its first byte on; stores six bytes apart keep in step.
        const uint64_t word = pixel | static_cast<uint64_t>(pixel) << 24 | static_cast<uint64_t>(pixel) << 48;
        for (uint64_t at = 0; at + 8 <= kRunSpan; at += 6) // 0, 6, ..., 24: all 32 bytes
            StoreWord(out + at, word);
    } else {
        constexpr uint64_t spread = Size == 1 ? 0x0101010101010101ull : Size == 2 ? 0x0001000100010001ull : 0x0000000100000001ull;
        const uint64_t word = pixel * spread;
        for (uint64_t at = 0; at < kRunSpan; at += 8)
            StoreWord(out + at, word);
    }
}

// Puts exactly `pixelCount` pixels at the start of `row`. 0 when they came from the file;
// STATUS_READ_FAILED when the file ended first, and the row is not to be used. `Size` is the
// pixel's bytes for the common depths, 0 for any other (taken from the reader): the common
// ones keep the run's pixel in a register and move short runs and raw pieces themselves.
template <uint32_t Size>
int32_t DecodePackets(RleReader& reader, int64_t file, uint8_t* row, int32_t pixelCount)
{
    const uint64_t pixelSize = Size != 0 ? Size : static_cast<uint64_t>(reader.pixelSize);
    uint32_t wanted = pixelCount > 0 ? static_cast<uint32_t>(pixelCount) : 0;
    RleCursor in{reader.buffer, reader.limit, reader.position, reader.bufferSize};
    uint32_t pixelsLeft = reader.pixelsLeft;
    int32_t packetKind = reader.packetKind;
    uint32_t runPixel = 0;
    if constexpr (Size != 0)
        runPixel = LoadPixel<Size>(reader.runPixel);
    int32_t status = 0;
    uint8_t* out = row;
    uint8_t* const rowEnd = row + static_cast<uint64_t>(wanted) * pixelSize;
    while (wanted > 0) {
        if (pixelsLeft == 0) {
            if (!RefillIfEmpty(in, file)) {
                status = STATUS_READ_FAILED;
                break;
            }
            const uint8_t packetHeader = in.buffer[in.position++];
            packetKind = packetHeader & TGA_PACKET_RUN_BIT;
            pixelsLeft = (packetHeader & TGA_PACKET_COUNT_BITS) + 1u;
            if (packetKind != 0) {
                if constexpr (Size != 0) {
                    if (in.position < in.limit && Size <= in.limit - in.position) {
                        runPixel = LoadPixel<Size>(in.buffer + in.position);
                        in.position += Size;
                    } else if (ReadRunPixel(in, file, reader.runPixel, Size)) {
                        runPixel = LoadPixel<Size>(reader.runPixel);
                    } else {
                        status = STATUS_READ_FAILED;
                        break;
                    }
                } else if (!ReadRunPixel(in, file, reader.runPixel, reader.pixelSize)) {
                    status = STATUS_READ_FAILED;
                    break;
                }
            }
        }
        const uint32_t taken = Smaller(pixelsLeft, wanted);
        pixelsLeft -= taken;
        wanted -= taken;
        const uint64_t bytes = taken * pixelSize;
        if (packetKind == 0) {
            // A short piece wholly in the buffer is copied here; ReadBytes would not refill for it
            // either, so the reads are the same.
            if (Size != 0 && bytes <= kInlineBytes && in.position < in.limit && kInlineBytes <= in.limit - in.position &&
                kInlineBytes <= static_cast<uint64_t>(rowEnd - out)) {
                // Room on both sides for a whole 16 bytes: moved as such, whatever the piece's
                // length, with no branch on it. What lands past the piece is inside the row and
                // is overwritten by the pixels that follow.
                StoreWord(out, LoadWord<uint64_t>(in.buffer + in.position));
                StoreWord(out + 8, LoadWord<uint64_t>(in.buffer + in.position + 8));
                in.position += static_cast<uint32_t>(bytes);
            } else if (Size != 0 && bytes <= kInlineBytes && in.position < in.limit && bytes <= in.limit - in.position) {
                CopyShort(out, in.buffer + in.position, static_cast<uint32_t>(bytes));
                in.position += static_cast<uint32_t>(bytes);
            } else if (!ReadBytes(in, file, out, bytes)) {
                status = STATUS_READ_FAILED;
                break;
            }
        } else if constexpr (Size != 0) {
            if (bytes <= kRunSpan && kRunSpan <= static_cast<uint64_t>(rowEnd - out)) {
                StoreRunSpan<Size>(out, runPixel);
            } else if (taken <= kInlineRunPixels) {
                StoreRun<Size>(out, runPixel, taken);
            } else {
                StorePixel<Size>(reader.runPixel, runPixel);
                WriteRun(out, reader.runPixel, Size, taken);
            }
        } else {
            WriteRun(out, reader.runPixel, pixelSize, taken);
        }
        out += bytes;
    }
    if constexpr (Size != 0)
        StorePixel<Size>(reader.runPixel, runPixel);
    reader.limit = in.limit;
    reader.position = in.position;
    reader.pixelsLeft = pixelsLeft;
    reader.packetKind = packetKind;
    return status;
}

int32_t DecodeRlePixels(RleReader& reader, int64_t file, uint8_t* row, int32_t pixelCount)
{
    switch (reader.pixelSize) {
    case 1: return DecodePackets<1>(reader, file, row, pixelCount);
    case 2: return DecodePackets<2>(reader, file, row, pixelCount);
    case 3: return DecodePackets<3>(reader, file, row, pixelCount);
    case 4: return DecodePackets<4>(reader, file, row, pixelCount);
    default: return DecodePackets<0>(reader, file, row, pixelCount);
    }
}

// ===================================================================== loading

constexpr int32_t kDefaultReadBufferSize = 8192;

bool IsLoadableDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
    }
}

// The read-ahead of an uncompressed file: rows may begin in one fill and end in the next.
struct ReadBuffer {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t fill = 0;     // bytes the last refill delivered
    uint32_t position = 0; // next unread byte
};

// Copies one row of `rowBytes` bytes out of the read buffer, refilling it as needed;
// false when the file ends first.
bool GatherRow(ReadBuffer& input, int64_t file, uint8_t* row, uint64_t rowBytes)
{
    uint64_t gathered = 0;
    while (gathered < rowBytes) {
        if (input.position == input.fill) {
            const int64_t got = KernelRead(file, input.data, input.size);
            input.position = 0;
            input.fill = got > 0 ? static_cast<uint32_t>(Smaller<int64_t>(got, input.size)) : 0;
            if (input.fill == 0)
                break;
        }
        const uint64_t piece = Smaller<uint64_t>(input.fill - input.position, rowBytes - gathered);
        KernelCopy(row + gathered, input.data + input.position, piece);
        input.position += static_cast<uint32_t>(piece);
        gathered += piece;
    }
    return gathered == rowBytes;
}

struct LoadState {
    int64_t file = -1;
    TgaHeader header{};
    bool rle = false;
    uint64_t rowBytes = 0;
    uint8_t* rowBuffer = nullptr;
    RleReader reader;
    bool readerReady = false;
    ReadBuffer input;
    int64_t startRow = 0; // file rows [startRow, endRow) are delivered
    int64_t endRow = 0;
};

// The rows of an uncompressed file that hold the requested band, clipped to the image. Image
// rows count from the top; a bottom-up file stores them the other way round.
void ChooseBand(LoadState& load, const FilterLoadRequest* request, int32_t viewPerspective)
{
    const int64_t height = load.header.height;
    const int64_t first = Larger<int64_t>(request->firstRow, 0);
    const int64_t end = Smaller<int64_t>(static_cast<int64_t>(request->firstRow) + request->rowCount, height);
    if (first >= end) {
        load.startRow = load.endRow = 0;
        return;
    }
    load.startRow = viewPerspective == VIEW_BOTTOM_LEFT ? height - end : first;
    load.endRow = load.startRow + (end - first);
}

// The 18 header bytes, accepted by the load's rules.
int32_t ReadLoadHeader(LoadState& load)
{
    uint8_t bytes[TGA_HEADER_SIZE];
    if (KernelRead(load.file, bytes, TGA_HEADER_SIZE) != TGA_HEADER_SIZE)
        return STATUS_READ_FAILED;
    load.header = TgaReadHeader(bytes);
    if (CheckTgaHeader(load.header, HeaderVariant::Load) != STATUS_SUCCESS)
        return STATUS_BAD_FORMAT;
    return STATUS_SUCCESS;
}

// Read, not skipped, so that a file ending inside its ID fails here.
int32_t ReadImageId(LoadState& load)
{
    const uint8_t idLength = load.header.idLength;
    if (idLength == 0)
        return STATUS_SUCCESS;
    uint8_t id[255];
    return KernelRead(load.file, id, idLength) == idLength ? STATUS_SUCCESS : STATUS_READ_FAILED;
}

// The colour map and the bitmap's palette, then the file put at its pixel data and the
// bitmap told which way the rows run. Whatever went wrong with the map, the host hears
// STATUS_BAD_FORMAT.
int32_t ReadColourMapAndSeekPixels(Bitmap* bitmap, LoadState& load)
{
    const TgaHeader& header = load.header;
    if (ReadColourMap(bitmap, load.file, header) != STATUS_SUCCESS)
        return STATUS_BAD_FORMAT;
    load.rle = IsRle(header);
    load.rowBytes = FileRowBytes(header);
    KernelSeek(load.file, static_cast<int64_t>(TgaPixelsOffset(&header)), KERNEL_SEEK_START);
    bitmap->viewPerspective = TgaViewPerspectiveOf(header.descriptor);
    bitmap->paletteFlag = TgaPaletteFlagOf(&header);
    return STATUS_SUCCESS;
}

// The row buffer, then the read-ahead: the RLE reader for every row, or the read buffer and
// the file put at the band's first row.
int32_t AllocateLoadBuffers(FilterLoadRequest* request, LoadState& load)
{
    const TgaHeader& header = load.header;
    load.rowBuffer = static_cast<uint8_t*>(Allocate(RowBufferBytes(header, request->bitmap), 1));
    if (load.rowBuffer == nullptr)
        return STATUS_NO_MEMORY;

    if (load.rle) {
        if (InitRleReader(load.reader, static_cast<int32_t>(WholeBytes(header.pixelDepth)),
                          request->readBufferSize) != 0)
            return STATUS_FAILURE;
        load.readerReady = true;
        load.startRow = 0;
        load.endRow = header.height;
        return STATUS_SUCCESS;
    }

    const int32_t bufferSize = request->readBufferSize > 0 ? request->readBufferSize : kDefaultReadBufferSize;
    load.input.data = static_cast<uint8_t*>(Allocate(static_cast<uint64_t>(bufferSize), 1));
    if (load.input.data == nullptr)
        return STATUS_FAILURE;
    load.input.size = static_cast<uint32_t>(bufferSize);
    ChooseBand(load, request, request->bitmap->viewPerspective);
    if (load.startRow != 0)
        KernelSeek(load.file, load.startRow * static_cast<int64_t>(load.rowBytes), KERNEL_SEEK_CURRENT);
    return STATUS_SUCCESS;
}

// From the open file to the first row, in the order the file is laid out.
int32_t PrepareLoad(FilterLoadRequest* request, LoadState& load)
{
    int32_t status = ReadLoadHeader(load);
    if (status == STATUS_SUCCESS)
        status = ReadImageId(load);
    if (status == STATUS_SUCCESS)
        status = ReadColourMapAndSeekPixels(request->bitmap, load);
    if (status == STATUS_SUCCESS)
        status = AllocateLoadBuffers(request, load);
    return status;
}

int32_t DeliverRows(FilterLoadRequest* request, LoadState& load)
{
    for (int64_t r = load.startRow; r < load.endRow; ++r) {
        const bool filled = load.rle
            ? DecodeRlePixels(load.reader, load.file, load.rowBuffer, load.header.width) == 0
            : GatherRow(load.input, load.file, load.rowBuffer, load.rowBytes);
        if (!filled)
            return STATUS_READ_FAILED;
        int32_t flags = ROW_FLAGS_BASE;
        if (r == load.startRow)
            flags |= ROW_FLAG_FIRST;
        if (r == load.endRow - 1)
            flags |= ROW_FLAG_LAST;
        if (!load.rle)
            flags |= ROW_FLAG_UNCOMPRESSED;
        const int32_t result = request->rowCallback(request->userData, request->bitmap, load.rowBuffer, flags,
                                                    static_cast<int32_t>(r - load.startRow), 1,
                                                    request->callbackValue);
        if (result != STATUS_SUCCESS)
            return result;
    }
    return STATUS_SUCCESS;
}

// Gives back what the load holds, in one of two orders. A load that got its read-ahead gives
// back the read-ahead and the row buffer, then closes the file. A load that ended earlier
// closes the file first, then gives back the row buffer if it had one. Neither order is needed
// by the code; hosts that trace the kernel have always seen these two, and the tests pin them.
void FinishLoad(LoadState& load)
{
    const bool inputHeld = load.readerReady || load.input.data != nullptr;
    if (inputHeld) {
        if (load.readerReady)
            ReleaseRleReader(load.reader);
        else
            Release(load.input.data);
        Release(load.rowBuffer);
        KernelClose(load.file);
        return;
    }
    KernelClose(load.file);
    if (load.rowBuffer != nullptr)
        Release(load.rowBuffer);
}

int32_t LoadImage(FilterLoadRequest* request)
{
    if (request->bitmap == nullptr || request->rowCallback == nullptr)
        return STATUS_NULL_ARGUMENT;
    if (!IsLoadableDepth(request->bitmap->bitsPerPixel))
        return STATUS_BAD_BITS_PER_PIXEL;
    if (request->fileName == nullptr)
        return STATUS_NO_FILE_NAME;

    LoadState load;
    load.file = KernelOpen(request->fileName, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (load.file == -1)
        return STATUS_OPEN_FAILED;
    int32_t status = PrepareLoad(request, load);
    if (status == STATUS_SUCCESS)
        status = DeliverRows(request, load);
    FinishLoad(load);
    return status;
}

// ===================================================================== header writing

constexpr uint16_t kColourMapEntries = 256;
constexpr uint8_t kWrittenEntrySize = 24;
constexpr int32_t kWrittenColourMapBytes = kColourMapEntries * 3;

// The 18 header bytes and, for 8-bit files, a colour map of 256 entries of 24 bits.
int32_t WriteTgaHeader(int64_t file, const Bitmap* prepared, int32_t bitsPerPixel, const SaveContext* context,
                       bool rle)
{
    const bool mapped = bitsPerPixel == 8;
    TgaHeader header{};
    header.colourMapType = mapped ? TGA_HAS_COLOUR_MAP : TGA_NO_COLOUR_MAP;
    header.imageType = static_cast<uint8_t>((mapped ? TGA_TYPE_COLOUR_MAPPED : TGA_TYPE_TRUE_COLOUR) | (rle ? TGA_TYPE_RLE_BIT : 0));
    header.colourMapLength = mapped ? kColourMapEntries : 0;
    header.entrySize = mapped ? kWrittenEntrySize : 0;
    // The low 16 bits: the save refused anything wider or taller before the host prepared it.
    header.width = static_cast<uint16_t>(prepared->width);
    header.height = static_cast<uint16_t>(prepared->height);
    header.pixelDepth = static_cast<uint8_t>(bitsPerPixel);
    // Descriptor 0: bottom row first, left to right, no attribute bits announced.
    uint8_t bytes[TGA_HEADER_SIZE];
    KernelFill(bytes, 0, sizeof bytes);
    TgaWriteHeader(&header, bytes);
    if (KernelWrite(file, bytes, TGA_HEADER_SIZE) != TGA_HEADER_SIZE)
        return STATUS_WRITE_FAILED;
    if (!mapped)
        return STATUS_SUCCESS;

    // The colour table's entries are 4 bytes, blue first; the file keeps the first three.
    const auto* table = reinterpret_cast<const uint8_t*>(context) + offsetof(SaveContext, colourTable);
    uint8_t map[kWrittenColourMapBytes];
    for (int32_t i = 0; i < kColourMapEntries; ++i)
        for (int32_t c = 0; c < 3; ++c)
            map[3 * i + c] = table[4 * i + c];
    if (KernelWrite(file, map, kWrittenColourMapBytes) != kWrittenColourMapBytes)
        return STATUS_WRITE_FAILED;
    return STATUS_SUCCESS;
}

// ===================================================================== RLE encoding

// Packets gathered for one row, from the start of the caller's output buffer.
struct PacketOutput {
    uint8_t* bytes;
    uint32_t length = 0;
};

// The encoder works on pixels of 1 to 4 bytes (the save refuses every other depth): each is
// compared and placed in a register, and only raw stretches longer than kInlineBytes and the
// block compares of a long run go to the kernel.
template <uint32_t Size>
bool SamePixel(const uint8_t* a, const uint8_t* b)
{
    return LoadPixel<Size>(a) == LoadPixel<Size>(b);
}

template <uint32_t Size>
void PlaceRun(PacketOutput& out, const uint8_t* pixel, uint32_t count)
{
    const uint32_t value = LoadPixel<Size>(pixel);
    while (count > TGA_MAX_PACKET_PIXELS) {
        out.bytes[out.length++] = static_cast<uint8_t>(TGA_PACKET_RUN_BIT | (TGA_MAX_PACKET_PIXELS - 1));
        StorePixel<Size>(out.bytes + out.length, value);
        out.length += Size;
        count -= TGA_MAX_PACKET_PIXELS;
    }
    out.bytes[out.length++] = static_cast<uint8_t>(TGA_PACKET_RUN_BIT | (count - 1));
    StorePixel<Size>(out.bytes + out.length, value);
    out.length += Size;
}

template <uint32_t Size>
void PlaceRaw(PacketOutput& out, const uint8_t* pixels, uint32_t count)
{
    while (count > 0) {
        const uint32_t piece = Smaller<uint32_t>(count, TGA_MAX_PACKET_PIXELS);
        const uint32_t bytes = piece * Size;
        out.bytes[out.length++] = static_cast<uint8_t>(piece - 1);
        if (bytes <= kInlineBytes)
            CopyShort(out.bytes + out.length, pixels, bytes);
        else
            KernelCopy(out.bytes + out.length, pixels, bytes);
        out.length += bytes;
        pixels += bytes;
        count -= piece;
    }
}

// A raw packet of one pixel: header 0.
template <uint32_t Size>
void PlaceLone(PacketOutput& out, const uint8_t* pixel)
{
    out.bytes[out.length++] = 0x00;
    StorePixel<Size>(out.bytes + out.length, LoadPixel<Size>(pixel));
    out.length += Size;
}

#if defined(__SSE2__)
// The bits that stand for the pixels starting in a block of 16 bytes: bit Size x k for pixel k.
template <uint32_t Size>
constexpr uint32_t kPixelStarts = Size == 1 ? 0xFFFFu : Size == 2 ? 0x5555u : Size == 3 ? 0x1249u : 0x1111u;

// For every pixel that starts in the 16 bytes at `at` (16 / Size of them), whether all its
// bytes equal the next pixel's: one compare of the 16 bytes against the 16 one pixel on. The
// bits of kPixelStarts, the others 0. Reads 16 + Size bytes from `at`.
template <uint32_t Size>
uint32_t EqualsNextInBlock(const uint8_t* at)
{
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i on = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + Size));
    uint32_t same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, on)));
    if constexpr (Size >= 2)
        same &= same >> 1;
    if constexpr (Size == 3)
        same &= same >> 1;
    if constexpr (Size == 4)
        same &= same >> 2;
    return same & kPixelStarts<Size>;
}

// The blocks of 16 bytes a run is followed in before the comparison gallops: most runs in
// photographs and screen text end within them.
constexpr uint32_t kRunBlocksBeforeGallop = 2;
#endif

// Pixels of a run followed one at a time before the comparison gallops, where no block of 16
// bytes is left to compare.
constexpr uint32_t kSingleComparesBeforeGallop = 4;

// One past the last pixel of the run that begins at `start`, whose first `known` pixels are
// already known to be equal: the first index whose pixel differs from the one before it, or
// the pixel count. A run is first followed a block of 16 bytes at a time where the machine has
// the vector unit for it (near the end of the row, pixel by pixel). A longer one gallops: one
// compare over k pixels against the same k pixels one pixel earlier tells whether all k equal
// their predecessors, so the block doubles while it matches and, after the first miss, halves
// back down to the pixel where the run ends. A long run costs a few compares, not one a pixel.
template <uint32_t Size>
uint32_t RunEnd(const uint8_t* row, uint32_t start, uint32_t known, uint32_t pixelCount)
{
    uint32_t end = start + known;
#if defined(__SSE2__)
    // Three and four-byte pixels seldom repeat more than twice: their next pixel is looked at
    // on its own first.
    if constexpr (Size >= 3) {
        if (end < pixelCount && !SamePixel<Size>(row + static_cast<uint64_t>(end - 1) * Size,
                                                 row + static_cast<uint64_t>(end) * Size))
            return end;
    }
    // The block compares the pixels from end - 1 on with their successors, reading up to the
    // byte before end x Size + 16: inside the row.
    const uint64_t rowBytes = static_cast<uint64_t>(pixelCount) * Size;
    for (uint32_t block = 0; block < kRunBlocksBeforeGallop && static_cast<uint64_t>(end) * Size + 16 <= rowBytes;
         ++block) {
        const uint32_t differs =
            ~EqualsNextInBlock<Size>(row + static_cast<uint64_t>(end - 1) * Size) & kPixelStarts<Size>;
        if (differs != 0)
            return end + static_cast<uint32_t>(__builtin_ctz(differs)) / Size;
        end += 16 / Size;
    }
#endif
    const uint8_t* before = row + static_cast<uint64_t>(end - 1) * Size;
    for (; end < pixelCount && end - start <= kSingleComparesBeforeGallop; ++end, before += Size)
        if (!SamePixel<Size>(before, before + Size))
            return end;
    uint32_t step = 2;
    bool growing = true;
    while (end < pixelCount) {
        step = Smaller(step, pixelCount - end);
        before = row + static_cast<uint64_t>(end - 1) * Size;
        const bool same = step == 1 ? SamePixel<Size>(before, before + Size)
                                    : KernelCompare(before, before + Size, static_cast<uint64_t>(step) * Size) == 0;
        if (same) {
            end += step;
            if (growing)
                step *= 2;
        } else if (step == 1) {
            break;
        } else {
            growing = false;
            step /= 2;
        }
    }
    return end;
}

// What an encoded row takes from the kernel before it writes anything, and never reads: two
// blocks of a pixel's size and one of the row's. Taking them first makes a memory shortage
// fail the row with STATUS_NO_MEMORY before a byte of it reaches the file; hosts that trace
// the kernel see the three allocations and the orders they are given back in, and the tests
// pin both.
class RowMemoryProbe {
public:
    // STATUS_SUCCESS holding all three blocks, or STATUS_NO_MEMORY holding none.
    int32_t AllocateBlocks(uint32_t pixelSize, uint32_t rowBytes)
    {
        firstPixelSized_ = Allocate(1, pixelSize);
        if (firstPixelSized_ == nullptr)
            return STATUS_NO_MEMORY;
        secondPixelSized_ = Allocate(1, pixelSize);
        if (secondPixelSized_ == nullptr) {
            Release(firstPixelSized_);
            return STATUS_NO_MEMORY;
        }
        rowSized_ = Allocate(rowBytes, 1);
        if (rowSized_ == nullptr) {
            Release(firstPixelSized_);
            Release(secondPixelSized_);
            return STATUS_NO_MEMORY;
        }
        return STATUS_SUCCESS;
    }

    // Gives the blocks back in the order that goes with how the row's write ended: after a
    // short write the second pixel-sized block, the first, the row-sized one; after a whole
    // one the row-sized block, the second, the first.
    void GiveBack(bool written)
    {
        if (!written) {
            Release(secondPixelSized_);
            Release(firstPixelSized_);
            Release(rowSized_);
            return;
        }
        Release(rowSized_);
        Release(secondPixelSized_);
        Release(firstPixelSized_);
    }

private:
    void* firstPixelSized_ = nullptr;
    void* secondPixelSized_ = nullptr;
    void* rowSized_ = nullptr;
};

// The first pixel from `next` on that equals its successor, or the row's last pixel. A long
// raw stretch (noise, fine grain) is scanned 16 bytes at a time where the machine has the
// vector unit for it.
template <uint32_t Size>
uint32_t RawStretchEnd(const uint8_t* row, uint32_t next, uint32_t pixelCount)
{
    // Most stretches of photographs end within a pixel or two: those are looked at one by one.
    for (const uint32_t end = next + 2; next < end; ++next) {
        const uint8_t* pixel = row + static_cast<uint64_t>(next) * Size;
        if (next + 1 >= pixelCount || SamePixel<Size>(pixel, pixel + Size))
            return next;
    }
#if defined(__SSE2__)
    const uint64_t rowBytes = static_cast<uint64_t>(pixelCount) * Size;
    // The block reads 16 bytes from this pixel and from the next one: both inside the row.
    while ((static_cast<uint64_t>(next) + 1) * Size + 16 <= rowBytes) {
        const uint32_t same = EqualsNextInBlock<Size>(row + static_cast<uint64_t>(next) * Size);
        if (same != 0)
            return next + static_cast<uint32_t>(__builtin_ctz(same)) / Size;
        next += 16 / Size;
    }
#endif
    const uint8_t* pixel = row + static_cast<uint64_t>(next) * Size;
    while (next + 1 < pixelCount && !SamePixel<Size>(pixel, pixel + Size)) {
        ++next;
        pixel += Size;
    }
    return next;
}

// The raw stretch of pixels `start` to `next` (none when they are equal). A stretch of at most
// kInlineBytes, the common case in photographs, is placed without a branch on its length
// where that many bytes can be read from the row and written after the packet header: the
// header and kInlineBytes bytes are stored, and the length moves on past what the stretch
// holds, so that a stretch of no pixels leaves nothing behind it.
template <uint32_t Size>
void PlaceStretch(PacketOutput& out, const uint8_t* row, uint32_t start, uint32_t next, uint64_t rowBytes,
                  uint64_t capacity)
{
    const uint32_t bytes = (next - start) * Size;
    const uint8_t* pixels = row + static_cast<uint64_t>(start) * Size;
    if (bytes > kInlineBytes || static_cast<uint64_t>(start) * Size + kInlineBytes > rowBytes ||
        out.length + 1 + uint64_t{kInlineBytes} > capacity) {
        PlaceRaw<Size>(out, pixels, next - start);
        return;
    }
    static_assert(kInlineBytes == 2 * sizeof(uint64_t));
    uint8_t* at = out.bytes + out.length;
    at[0] = static_cast<uint8_t>(next - start - 1);
    StoreWord(at + 1, LoadWord<uint64_t>(pixels));
    StoreWord(at + 1 + sizeof(uint64_t), LoadWord<uint64_t>(pixels + sizeof(uint64_t)));
    out.length += bytes != 0 ? 1 + bytes : 0;
}

// Places the packets of one row at the start of `output` (`capacity` bytes) and gives their
// length. Runs of two or more equal pixels become run packets; the pixels between them form
// raw stretches; a last pixel unlike its neighbour stands alone.
template <uint32_t Size>
uint32_t PackRowOf(const uint8_t* row, uint8_t* output, uint32_t pixelCount, uint64_t capacity)
{
    PacketOutput out{output};
    const uint64_t rowBytes = static_cast<uint64_t>(pixelCount) * Size;
    for (uint32_t start = 0; start < pixelCount;) {
        // Pixels unlike their successors form the raw stretch; it ends where a run begins or
        // at the row's last pixel, which then stands alone.
        const uint32_t next = RawStretchEnd<Size>(row, start, pixelCount);
        const uint8_t* pixel = row + static_cast<uint64_t>(next) * Size;
        PlaceStretch<Size>(out, row, start, next, rowBytes, capacity);
        if (next + 1 == pixelCount) {
            PlaceLone<Size>(out, pixel);
            break;
        }
        const uint32_t end = RunEnd<Size>(row, next, 2, pixelCount);
        PlaceRun<Size>(out, pixel, end - next);
        start = end;
    }
    return out.length;
}

uint32_t PackRow(const uint8_t* row, uint8_t* output, uint32_t pixelSize, uint32_t pixelCount, uint64_t capacity)
{
    switch (pixelSize) {
    case 1: return PackRowOf<1>(row, output, pixelCount, capacity);
    case 2: return PackRowOf<2>(row, output, pixelCount, capacity);
    case 3: return PackRowOf<3>(row, output, pixelCount, capacity);
    default: return PackRowOf<4>(row, output, pixelCount, capacity); // 32 bits: the save takes no other depth
    }
}

// Encodes one row into `output` (at least pixel count + row bytes long) and writes it with one
// call. Only 8, 16, 24 and 32 bits per pixel reach here: the save refuses every other depth.
int32_t EncodeRleRow(int64_t file, const uint8_t* row, uint8_t* output, int32_t rowByteCount, int32_t bitsPerPixel)
{
    const uint32_t pixelSize = static_cast<uint32_t>(bitsPerPixel) / 8;
    const uint32_t rowBytes = rowByteCount > 0 ? static_cast<uint32_t>(rowByteCount) : 0;

    RowMemoryProbe probe;
    int32_t status = probe.AllocateBlocks(pixelSize, rowBytes);
    if (status == STATUS_SUCCESS) {
        const uint32_t pixelCount = rowBytes / pixelSize;
        const uint32_t length = PackRow(row, output, pixelSize, pixelCount, uint64_t{pixelCount} + rowBytes);
        const bool written = KernelWrite(file, output, length) == static_cast<int64_t>(length);
        probe.GiveBack(written);
        status = written ? STATUS_SUCCESS : STATUS_WRITE_FAILED;
    }
    return status;
}

// ===================================================================== saving


bool IsSavableDepth(int32_t bitsPerPixel)
{
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

bool FitsTgaHeader(const Bitmap* bitmap)
{
    return bitmap->width >= 0 && bitmap->width <= TGA_MAX_SIDE && bitmap->height >= 0 &&
           bitmap->height <= TGA_MAX_SIDE;
}

// The RLE output buffer of the row in flight, its one owner. It is taken for each row and given
// back before the next; after a row that failed it waits until the file is closed, the order
// hosts that trace the kernel see on every failing save.
class RowOutput {
public:
    uint8_t* AllocateRow(uint64_t bytes)
    {
        bytes_ = static_cast<uint8_t*>(Allocate(bytes, 1));
        return bytes_;
    }

    void GiveBack()
    {
        if (bytes_ != nullptr)
            Release(bytes_);
        bytes_ = nullptr;
    }

private:
    uint8_t* bytes_ = nullptr;
};

struct SaveState {
    FilterSaveRequest* request;
    bool rle;
    Bitmap* prepared = nullptr;
    uint8_t* rowBuffer = nullptr;
    SaveContext* context = nullptr;
    int32_t flags = 0;
    int64_t file = -1;
    RowOutput output{};
};

// A prepared bitmap must describe the file the header announces, or the rows would not
// match it (and the RLE output buffer, sized from the source, could be too small).
int32_t CheckPrepared(const SaveState& save)
{
    const FilterSaveRequest* request = save.request;
    if (save.prepared == nullptr || save.rowBuffer == nullptr ||
        (request->bitsPerPixel == 8 && save.context == nullptr))
        return STATUS_FAILURE;
    if (save.prepared->width != request->bitmap->width || save.prepared->height != request->bitmap->height)
        return STATUS_FAILURE;
    if (save.prepared->bitsPerPixel != request->bitsPerPixel)
        return STATUS_BAD_BITS_PER_PIXEL;
    return STATUS_SUCCESS;
}

int32_t WriteRow(SaveState& save, uint32_t rowBytes)
{
    const FilterSaveRequest* request = save.request;
    if (!save.rle) {
        if (KernelWrite(save.file, save.rowBuffer, rowBytes) != static_cast<int64_t>(rowBytes))
            return STATUS_WRITE_FAILED;
        return STATUS_SUCCESS;
    }
    uint8_t* output = save.output.AllocateRow(RleOutputBytes(request->bitmap, rowBytes));
    if (output == nullptr)
        return STATUS_NO_MEMORY;
    const int32_t status =
        EncodeRleRow(save.file, save.rowBuffer, output, static_cast<int32_t>(rowBytes), request->bitsPerPixel);
    if (status == STATUS_SUCCESS)
        save.output.GiveBack();
    return status;
}

// Header, then every row, bottom row of the image first.
int32_t WriteImage(SaveState& save)
{
    const FilterSaveRequest* request = save.request;
    const Bitmap* source = request->bitmap;
    // At most 65535 x 4: CheckPrepared held the prepared bitmap to the source's width and the
    // requested depth.
    const auto rowBytes = static_cast<uint32_t>(SavedRowBytes(save.prepared));
    if (WriteTgaHeader(save.file, save.prepared, request->bitsPerPixel, save.context, save.rle) != STATUS_SUCCESS)
        return STATUS_WRITE_FAILED;

    const bool bottomFirstInMemory = source->viewPerspective == VIEW_BOTTOM_LEFT;
    for (int32_t i = 0; i < source->height; ++i) {
        const int32_t row = bottomFirstInMemory ? i : source->height - 1 - i;
        const int32_t result = request->rowCallback(request->bitmap, save.prepared, save.rowBuffer, row, 1,
                                                    save.flags, request->callbackValue1,
                                                    request->callbackValue2, save.context);
        if (result != STATUS_SUCCESS)
            return result;
        const int32_t status = WriteRow(save, rowBytes);
        if (status != STATUS_SUCCESS)
            return status;
    }
    return STATUS_SUCCESS;
}

int32_t SaveImage(FilterSaveRequest* request)
{
    if (request->bitmap == nullptr || request->beginCallback == nullptr || request->endCallback == nullptr ||
        request->rowCallback == nullptr)
        return STATUS_NULL_ARGUMENT;
    if (!IsSavableDepth(request->bitsPerPixel))
        return STATUS_BAD_BITS_PER_PIXEL;
    if (!FitsTgaHeader(request->bitmap))
        return STATUS_BAD_FORMAT;

    SaveState save{request, request->formatId == FORMAT_TGA_RLE};
    save.flags = request->saveFlags | (request->bitsPerPixel > 8 ? SAVE_FLAG_DEEP : 0);
    int32_t status = request->beginCallback(request->bitmap, &save.prepared, request->bitsPerPixel, &save.flags,
                                            &save.rowBuffer, 1, request->callbackValue1,
                                            request->callbackValue2, &save.context);
    request->saveFlags = save.flags;
    if (status >= STATUS_SUCCESS)
        status = CheckPrepared(save);
    if (status == STATUS_SUCCESS) {
        // The file is created only once the host has prepared the image.
        save.file = KernelOpen(request->fileName, KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE,
                               KERNEL_PERMISSION_WRITE);
        if (save.file == -1) {
            status = STATUS_CREATE_FAILED;
        } else {
            status = WriteImage(save);
            KernelClose(save.file);
            save.output.GiveBack();
        }
    }
    request->endCallback(request->bitmap, &save.prepared, &save.flags, &save.rowBuffer, &save.context);
    return status;
}

} // namespace

// ===================================================================== entry points

extern "C" {

TGA_FILTER_API int32_t fltInfo(FilterInfoRequest* request)
{
    return request == nullptr ? STATUS_NULL_ARGUMENT : ReadFileInfo(request);
}

TGA_FILTER_API int32_t fltLoad(FilterLoadRequest* request)
{
    return request == nullptr ? STATUS_NULL_ARGUMENT : LoadImage(request);
}

TGA_FILTER_API int32_t fltSave(FilterSaveRequest* request)
{
    return request == nullptr ? STATUS_NULL_ARGUMENT : SaveImage(request);
}

} // extern "C"
