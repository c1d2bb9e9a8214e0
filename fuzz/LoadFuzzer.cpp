// LoadFuzzer.cpp - fltLoad on arbitrary bytes.
//
// Input: the file's bytes, then kParamBytes bytes that play the host:
//   [0] the bitmap's bits per pixel: low nibble 0-5 picks 1, 4, 8, 16, 24 or 32; 6 takes the
//       high nibble as it stands (mostly refused); anything else follows the file's depth the
//       way a host that asked fltInfo first would
//   [1] the bitmap's width less the file's, signed
//   [2,3] read-buffer size + 64 (so 0 and small negative sizes come up too)
//   [4,5] first row of the band, signed      [6,7] row count of the band, signed
//   [8] 0: the row callback always goes on; otherwise it answers kStopResults[bits 5-6] at the
//       row index in bits 0-4
// A shorter input is all file, loaded as a host that asked fltInfo would load it.
//
// A plain model of the loader, written from the file layout and not sharing a line with the
// filter, says what must happen: the status, every row delivered with its flags and index, the
// bitmap's palette, colour count, view perspective and palette flag, and the filter's peak of
// live bytes: exactly its row buffer plus its read-ahead buffer, never the image.
#include <algorithm>
#include <cstring>

#include "FuzzCommon.h"

using namespace tga_fuzz;

namespace {

constexpr size_t kParamBytes = 9;
constexpr int32_t kStopResults[4] = {0, 2, -1, 77};
constexpr uint8_t kUntouched = 0x5A;   // the bitmap's palette bytes before the load
constexpr int32_t kUntouchedField = -77;

struct Params {
    int32_t bitsPerPixel = 0;
    int32_t widthDelta = 0;
    int32_t readBufferSize = 8192;
    int32_t firstRow = 0;
    int32_t rowCount = 0;
    int32_t stopAt = -1;
    int32_t stopResult = 1;
};

int32_t HostDepthFor(int32_t fileDepth)
{
    return fileDepth <= 8 ? 8 : fileDepth <= 16 ? 16 : fileDepth <= 24 ? 24 : 32;
}

Params ParseParams(const uint8_t* file, size_t fileSize, const uint8_t* p)
{
    const int32_t fileDepth = fileSize >= 18 ? file[16] : 8;
    const int32_t fileHeight = fileSize >= 18 ? static_cast<int32_t>(HeaderU16(file, 14)) : 0;
    Params params;
    if (p == nullptr) {
        params.bitsPerPixel = HostDepthFor(fileDepth);
        params.rowCount = fileHeight;
        return params;
    }
    ByteReader in(p, kParamBytes);
    const uint8_t depthChoice = in.U8();
    constexpr int32_t kDepths[6] = {1, 4, 8, 16, 24, 32};
    const int32_t nibble = depthChoice & 0x0F;
    params.bitsPerPixel = nibble < 6 ? kDepths[nibble] : nibble == 6 ? depthChoice >> 4 : HostDepthFor(fileDepth);
    params.widthDelta = static_cast<int8_t>(in.U8());
    params.readBufferSize = static_cast<int32_t>(in.U16()) - 64;
    params.firstRow = in.I16();
    params.rowCount = in.I16();
    const uint8_t stop = in.U8();
    if (stop != 0) {
        params.stopAt = stop & 0x1F;
        params.stopResult = kStopResults[(stop >> 5) & 3];
    }
    return params;
}

bool LoadableDepth(int32_t bits)
{
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// ------------------------------------------------------------------ the model

struct Expected {
    int32_t status = STATUS_SUCCESS;
    bool bitmapSet = false;           // the colour-map step succeeded
    int32_t colourCount = 0;
    int32_t paletteEntries = 0;       // entries handed to set palette; 0: not called
    PaletteEntry palette[256] = {};
    int32_t view = 0;
    int32_t paletteFlag = 0;
    bool rle = false;
    uint64_t rowBytes = 0;
    uint64_t rowBufferBytes = 0;
    int64_t start = 0, end = 0;       // file rows of the band
    int64_t delivered = 0;            // rows handed over before the load ended
    Bytes pixels;                     // those rows, rowBytes each
    uint64_t peakBytes = 0;
};

// Bytes of the file from `offset` on, taken front to back.
struct Stream {
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
    bool Take(uint8_t* destination, uint64_t count)
    {
        if (count == 0)
            return true; // nothing is read for nothing, even past the end
        if (position > size || size - position < count)
            return false;
        std::memcpy(destination, data + position, count);
        position += count;
        return true;
    }
};

uint8_t Widen(uint32_t value, int32_t start, int32_t bits)
{
    if (bits == 0)
        return 0;
    const uint32_t field = (value >> start) & ((1u << bits) - 1u);
    return static_cast<uint8_t>(field << (8 - bits));
}

Expected Predict(const uint8_t* file, size_t size, const Params& params, int32_t bitmapWidth)
{
    Expected e;
    if (!LoadableDepth(params.bitsPerPixel)) {
        e.status = STATUS_BAD_BITS_PER_PIXEL;
        return e;
    }
    if (size < 18) {
        e.status = STATUS_READ_FAILED;
        return e;
    }
    const uint8_t idLength = file[0];
    uint8_t colourMapType = file[1];
    const uint8_t imageType = file[2];
    const uint32_t firstEntry = HeaderU16(file, 3);
    const uint32_t mapLength = HeaderU16(file, 5);
    const uint32_t entrySize = file[7];
    const uint32_t width = HeaderU16(file, 12);
    const uint32_t height = HeaderU16(file, 14);
    const uint32_t depth = file[16];
    const uint8_t descriptor = file[17];
    const bool mapped = imageType == 1 || imageType == 9;
    const bool known = mapped || imageType == 2 || imageType == 3 || imageType == 10 || imageType == 11;
    if (colourMapType > 1 || !known || (mapped && depth != 8) || (mapped && colourMapType == 0 && mapLength == 0)) {
        e.status = STATUS_BAD_FORMAT;
        return e;
    }
    if (mapped)
        colourMapType = 1;

    uint64_t position = 18;
    if (size - position < idLength) {
        e.status = STATUS_READ_FAILED;
        return e;
    }
    position += idLength;

    const uint32_t entryBytes = (entrySize + 7) / 8;
    const uint32_t mapBytes = mapLength * entryBytes;
    if (colourMapType == 1 && mapLength != 0 && depth <= 8) {
        if (mapBytes > 1024 || mapLength > 256 || size - position < mapBytes) {
            e.status = STATUS_BAD_FORMAT;
            return e;
        }
        const uint8_t* map = file + position;
        for (uint32_t i = firstEntry; i < mapLength; ++i) {
            const uint8_t* entry = map + i * entryBytes;
            PaletteEntry& colour = e.palette[i];
            if (entrySize == 8) {
                colour = PaletteEntry{entry[0], entry[0], entry[0], 0}; // a grey level
            } else if (entrySize >= 24) {
                colour = PaletteEntry{entry[0], entry[1], entry[2], entryBytes == 4 ? entry[3] : uint8_t{0}};
            } else {
                uint32_t value = 0;
                for (uint32_t b = 0; b < entryBytes; ++b)
                    value |= static_cast<uint32_t>(entry[b]) << (8 * b);
                const auto bits = static_cast<int32_t>(entrySize / 3);
                colour = PaletteEntry{Widen(value, 0, bits), Widen(value, bits, bits), Widen(value, 2 * bits, bits), 0};
            }
        }
    }
    int32_t colours = static_cast<int32_t>(mapLength);
    const bool grey = imageType == 3 || imageType == 11 || ((imageType == 2 || imageType == 10) && depth <= 8);
    if (grey) {
        for (uint32_t i = 0; i < 256; ++i)
            e.palette[i].blue = e.palette[i].green = e.palette[i].red = static_cast<uint8_t>(i);
        colours = 256;
    }
    e.bitmapSet = true;
    e.colourCount = std::min(colours, 256);
    e.paletteEntries = colours > 0 && depth <= 8 ? e.colourCount : 0;
    e.view = (descriptor & 0x30) == 0x20 ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT;
    e.paletteFlag = colourMapType == 1 && mapLength != 0 && depth <= 8 ? 0 : 1;

    const uint64_t pixelSize = (depth + 7) / 8;
    e.rle = imageType > 8;
    e.rowBytes = width * pixelSize;
    const int64_t widest = std::max<int64_t>(width, bitmapWidth);
    const int64_t deepest = std::max<int64_t>(depth, params.bitsPerPixel);
    e.rowBufferBytes = static_cast<uint64_t>(widest + 4) * static_cast<uint64_t>((deepest + 7) / 8);
    const uint64_t pixelOffset = 18 + idLength + (colourMapType == 1 ? mapBytes : 0);
    Stream stream{file, size, pixelOffset};

    if (e.rle) {
        const auto asked = static_cast<uint32_t>(params.readBufferSize);
        e.peakBytes = e.rowBufferBytes + std::clamp<uint32_t>(asked, 2048, 8192);
        e.start = 0;
        e.end = height;
        uint32_t left = 0;
        bool run = false;
        uint8_t runPixel[32] = {};
        for (uint32_t r = 0; r < height; ++r) {
            // Rows are kept as they come: the header's size says nothing about the file's.
            const size_t at = e.pixels.size();
            e.pixels.resize(at + e.rowBytes);
            uint8_t* row = e.pixels.data() + at;
            uint32_t wanted = width;
            bool complete = true;
            while (wanted > 0 && complete) {
                if (left == 0) {
                    uint8_t header = 0;
                    complete = stream.Take(&header, 1) && (!(header & 0x80) || stream.Take(runPixel, pixelSize));
                    run = (header & 0x80) != 0;
                    left = (header & 0x7Fu) + 1;
                    if (!complete)
                        break;
                }
                const uint32_t taken = std::min(left, wanted);
                left -= taken;
                wanted -= taken;
                if (run) {
                    for (uint32_t i = 0; i < taken && pixelSize != 0; ++i, row += pixelSize)
                        std::memcpy(row, runPixel, pixelSize);
                } else {
                    complete = stream.Take(row, taken * pixelSize);
                    row += taken * pixelSize;
                }
            }
            if (!complete) {
                e.pixels.resize(at);
                e.status = STATUS_READ_FAILED;
                break;
            }
            ++e.delivered;
        }
    } else {
        const uint32_t bufferSize = params.readBufferSize > 0 ? static_cast<uint32_t>(params.readBufferSize) : 8192u;
        e.peakBytes = e.rowBufferBytes + bufferSize;
        const int64_t first = std::max<int64_t>(params.firstRow, 0);
        const int64_t last = std::min<int64_t>(static_cast<int64_t>(params.firstRow) + params.rowCount, height);
        if (first < last) {
            e.start = e.view == VIEW_BOTTOM_LEFT ? height - last : first;
            e.end = e.start + (last - first);
        }
        stream.position += static_cast<uint64_t>(e.start) * e.rowBytes;
        for (int64_t r = e.start; r < e.end; ++r) {
            const size_t at = e.pixels.size();
            e.pixels.resize(at + e.rowBytes);
            if (!stream.Take(e.pixels.data() + at, e.rowBytes)) {
                e.pixels.resize(at);
                e.status = STATUS_READ_FAILED;
                break;
            }
            ++e.delivered;
        }
    }

    // The host's answer ends the load at its row, whatever would have come after.
    if (params.stopResult != STATUS_SUCCESS && params.stopAt < e.delivered) {
        e.delivered = params.stopAt + 1;
        e.status = params.stopResult;
    }
    return e;
}

// ------------------------------------------------------------------ the host

struct Sink {
    const Expected* expected;
    const Params* params;
    Bitmap* bitmap;
    int64_t rows = 0;
};

int32_t TakeRow(void* userData, Bitmap* bitmap, uint8_t* row, int32_t flags, int32_t rowIndex, int32_t lineCount,
                void* callbackValue)
{
    auto* sink = static_cast<Sink*>(userData);
    const Expected& e = *sink->expected;
    FUZZ_CHECK(callbackValue == static_cast<void*>(sink->bitmap));
    FUZZ_CHECK(bitmap == sink->bitmap);
    FUZZ_CHECK_EQ(lineCount, 1);
    FUZZ_CHECK_EQ(static_cast<int64_t>(rowIndex), sink->rows);
    FUZZ_CHECK(sink->rows < e.delivered);
    const int64_t bandRows = e.end - e.start;
    int32_t wantFlags = ROW_FLAGS_BASE;
    if (rowIndex == 0)
        wantFlags |= ROW_FLAG_FIRST;
    if (rowIndex == bandRows - 1)
        wantFlags |= ROW_FLAG_LAST;
    if (!e.rle)
        wantFlags |= ROW_FLAG_UNCOMPRESSED;
    FUZZ_CHECK_EQ(flags, wantFlags);
    FUZZ_CHECK(e.rowBytes == 0 ||
               std::memcmp(row, e.pixels.data() + static_cast<uint64_t>(rowIndex) * e.rowBytes, e.rowBytes) == 0);
    // The host may use the whole buffer (all of it is written once, so a short buffer shows);
    // the filter must still give the next row afresh.
    std::memset(row, 0xCD, rowIndex == 0 ? e.rowBufferBytes : e.rowBytes);
    ++sink->rows;
    return rowIndex == sink->params->stopAt ? sink->params->stopResult : STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool hasParams = size >= kParamBytes + 18;
    const size_t fileSize = hasParams ? size - kParamBytes : size;
    const Params params = ParseParams(data, fileSize, hasParams ? data + fileSize : nullptr);
    const int32_t fileWidth = fileSize >= 18 ? static_cast<int32_t>(HeaderU16(data, 12)) : 0;
    const int32_t bitmapWidth = std::max(fileWidth + params.widthDelta, 0);
    WriteScratch(data, fileSize);
    const Expected expected = Predict(data, fileSize, params, bitmapWidth);

    Bitmap bitmap;
    std::memset(&bitmap, kUntouched, sizeof bitmap);
    bitmap.width = bitmapWidth;
    bitmap.height = fileSize >= 18 ? static_cast<int32_t>(HeaderU16(data, 14)) : 0;
    bitmap.bitsPerPixel = params.bitsPerPixel;
    bitmap.colourCount = kUntouchedField;
    bitmap.viewPerspective = kUntouchedField;
    bitmap.paletteFlag = kUntouchedField;
    const Bitmap before = bitmap;

    Sink sink{&expected, &params, &bitmap};
    FilterLoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = ScratchPath().c_str();
    request.bitmap = &bitmap;
    request.rowCallback = TakeRow;
    request.callbackValue = &bitmap;
    request.readBufferSize = params.readBufferSize;
    request.firstRow = params.firstRow;
    request.rowCount = params.rowCount;
    request.userData = &sink;

    StartInput();
    const int32_t status = fltLoad(&request);
    CheckNothingHeld();
    FUZZ_CHECK_EQ(status, expected.status);
    FUZZ_CHECK_EQ(sink.rows, expected.delivered);

    // Never more than the row buffer and the read-ahead; allocated only once the file is known.
    const uint64_t peak = kernel_test::PeakLiveBytes();
    const bool buffersHeld = expected.bitmapSet;
    FUZZ_CHECK_EQ(peak, buffersHeld ? expected.peakBytes : uint64_t{0});

    FUZZ_CHECK_EQ(bitmap.width, before.width);
    FUZZ_CHECK_EQ(bitmap.height, before.height);
    FUZZ_CHECK_EQ(bitmap.bitsPerPixel, before.bitsPerPixel);
    FUZZ_CHECK_EQ(bitmap.colourCount, expected.bitmapSet ? expected.colourCount : kUntouchedField);
    FUZZ_CHECK_EQ(bitmap.viewPerspective, expected.bitmapSet ? expected.view : kUntouchedField);
    FUZZ_CHECK_EQ(bitmap.paletteFlag, expected.bitmapSet ? expected.paletteFlag : kUntouchedField);
    const auto entries = static_cast<size_t>(expected.paletteEntries);
    FUZZ_CHECK(std::memcmp(bitmap.palette, expected.palette, entries * sizeof(PaletteEntry)) == 0);
    const auto* rest = reinterpret_cast<const uint8_t*>(bitmap.palette + entries);
    const size_t restBytes = (256 - entries) * sizeof(PaletteEntry);
    FUZZ_CHECK(std::all_of(rest, rest + restBytes, [](uint8_t b) { return b == kUntouched; }));
    FUZZ_CHECK(bitmap.pixels == before.pixels && bitmap.stride == before.stride && bitmap.hostFlags == before.hostFlags);
    return 0;
}
