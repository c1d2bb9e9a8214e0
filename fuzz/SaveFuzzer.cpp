// SaveFuzzer.cpp - fltSave with arbitrary rows, depths, view perspectives and compression,
// and the property that what it writes loads back to the same rows.
//
// Input: kParamBytes bytes, then the bytes the rows are made of (repeated as often as the image
// needs; zeros when there are none):
//   [0] bits 0-1: 8, 16, 24 or 32 bits per pixel; bit 2: RLE; bits 3-4: the source bitmap's view
//       perspective (top-left, bottom-left, 0 or 7)
//   [1,2] width: the low 8 bits; with bit 14 set the low 12 bits; with bit 15 set 0xF000 plus
//         the low 12 bits (the widest rows)
//   [3] height      [4,5] read-buffer size + 64 for loading the file back
// Images are capped at kMaxImageBytes (or one row) by lowering the height, to keep inputs quick.
//
// The file must be exactly what a plain writer made from the layout gives: the header, the
// 768-byte colour map of 8-bit files, then the rows bottom first, raw or as run and raw packets
// cut the canonical way. Loading it must give back the rows, the palette and the header's
// facts. The save's peak of live bytes is at most the RLE output buffer plus the encoder's
// memory probe (nothing at all for raw files); the load's is its row buffer plus its read-ahead.
#include <algorithm>
#include <cstring>

#include "FuzzCommon.h"

using namespace tga_fuzz;

namespace {

constexpr size_t kParamBytes = 6;
constexpr uint64_t kMaxImageBytes = 1u << 13;

struct Image {
    int32_t bitsPerPixel = 8;
    bool rle = false;
    int32_t view = VIEW_TOP_LEFT;
    int32_t width = 0;
    int32_t height = 0;
    int32_t readBufferSize = 0;
    uint32_t pixelSize = 1;
    uint32_t rowBytes = 0;
    std::vector<Bytes> rows; // memory order of the source bitmap
    SaveContext context{};
};

Image MakeImage(const uint8_t* data, size_t size)
{
    ByteReader in(data, size);
    Image image;
    const uint8_t form = in.U8();
    constexpr int32_t kDepths[4] = {8, 16, 24, 32};
    constexpr int32_t kViews[4] = {VIEW_TOP_LEFT, VIEW_BOTTOM_LEFT, 0, 7};
    image.bitsPerPixel = kDepths[form & 3];
    image.rle = (form & 4) != 0;
    image.view = kViews[(form >> 3) & 3];
    const uint16_t widthBits = in.U16();
    image.width = (widthBits & 0x8000)   ? 0xF000 | (widthBits & 0x0FFF)
                  : (widthBits & 0x4000) ? widthBits & 0x0FFF
                                         : widthBits & 0x00FF;
    image.height = in.U8();
    image.readBufferSize = static_cast<int32_t>(in.U16()) - 64;
    image.pixelSize = static_cast<uint32_t>(image.bitsPerPixel) / 8;
    image.rowBytes = static_cast<uint32_t>(image.width) * image.pixelSize;
    if (image.rowBytes != 0)
        image.height = static_cast<int32_t>(std::min<uint64_t>(
            static_cast<uint64_t>(image.height), std::max<uint64_t>(1, kMaxImageBytes / image.rowBytes)));

    const uint8_t* source = data + std::min(size, kParamBytes);
    const size_t sourceSize = size - std::min(size, kParamBytes);
    size_t next = 0;
    auto take = [&]() -> uint8_t {
        if (sourceSize == 0)
            return 0;
        const uint8_t b = source[next];
        next = next + 1 == sourceSize ? 0 : next + 1;
        return b;
    };
    for (int32_t r = 0; r < image.height; ++r) {
        Bytes row(image.rowBytes);
        for (auto& b : row)
            b = take();
        image.rows.push_back(std::move(row));
    }
    std::memset(&image.context, 0xEE, sizeof image.context);
    for (uint32_t i = 0; i < 256; ++i)
        image.context.colourTable[i] = PaletteEntry{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3 + 1),
                                                    static_cast<uint8_t>(255 - i), 0x99};
    return image;
}

// ------------------------------------------------------------------ the file a plain writer makes

void Put16(Bytes& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// Maximal sequences of equal pixels: two or more become runs of at most 128 (a remainder of one
// is still a run); single pixels gather into raw packets of at most 128, except that a single
// pixel at the end of the row always stands alone.
void EncodeRow(const Bytes& row, uint32_t pixelSize, Bytes& out)
{
    const uint32_t count = static_cast<uint32_t>(row.size()) / pixelSize;
    auto pixel = [&](uint32_t i) { return row.data() + static_cast<size_t>(i) * pixelSize; };
    auto same = [&](uint32_t a, uint32_t b) { return std::memcmp(pixel(a), pixel(b), pixelSize) == 0; };
    std::vector<uint32_t> singles;
    auto flushSingles = [&]() {
        for (size_t done = 0; done < singles.size();) {
            const size_t piece = std::min<size_t>(128, singles.size() - done);
            out.push_back(static_cast<uint8_t>(piece - 1));
            for (size_t k = 0; k < piece; ++k)
                out.insert(out.end(), pixel(singles[done + k]), pixel(singles[done + k]) + pixelSize);
            done += piece;
        }
        singles.clear();
    };
    for (uint32_t i = 0; i < count;) {
        uint32_t j = i + 1;
        while (j < count && same(i, j))
            ++j;
        const uint32_t length = j - i;
        if (length >= 2) {
            flushSingles();
            for (uint32_t left = length; left > 0;) {
                const uint32_t piece = std::min<uint32_t>(128, left);
                out.push_back(static_cast<uint8_t>(0x80 | (piece - 1)));
                out.insert(out.end(), pixel(i), pixel(i) + pixelSize);
                left -= piece;
            }
        } else if (j == count) {
            flushSingles();
            out.push_back(0x00);
            out.insert(out.end(), pixel(i), pixel(i) + pixelSize);
        } else {
            singles.push_back(i);
        }
        i = j;
    }
}

// The source rows in the order the file holds them: bottom row of the image first.
std::vector<const Bytes*> FileOrder(const Image& image)
{
    std::vector<const Bytes*> order;
    for (int32_t i = 0; i < image.height; ++i)
        order.push_back(&image.rows[static_cast<size_t>(image.view == VIEW_BOTTOM_LEFT ? i : image.height - 1 - i)]);
    return order;
}

Bytes ExpectedFile(const Image& image)
{
    const bool mapped = image.bitsPerPixel == 8;
    Bytes out = {0, static_cast<uint8_t>(mapped ? 1 : 0),
                 static_cast<uint8_t>(mapped ? (image.rle ? 9 : 1) : (image.rle ? 10 : 2)), 0, 0};
    Put16(out, mapped ? 256 : 0);
    out.push_back(mapped ? 24 : 0);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(image.width));
    Put16(out, static_cast<uint32_t>(image.height));
    out.push_back(static_cast<uint8_t>(image.bitsPerPixel));
    out.push_back(0);
    if (mapped)
        for (const PaletteEntry& c : image.context.colourTable)
            out.insert(out.end(), {c.blue, c.green, c.red});
    for (const Bytes* row : FileOrder(image)) {
        if (image.rle)
            EncodeRow(*row, image.pixelSize, out);
        else
            out.insert(out.end(), row->begin(), row->end());
    }
    return out;
}

// ------------------------------------------------------------------ the host

struct SaveHost {
    const Image* image = nullptr;
    Bitmap source{};
    Bitmap prepared{};
    Bytes rowBuffer;
    int32_t nextCall = 0;     // row callbacks so far
    int32_t endCalls = 0;
    bool endSawOpenFile = false;
    uint64_t heldAtRow = 0;   // the filter's live bytes while it asks for a row
};

SaveHost* g_host = nullptr; // the end callback has no callback value to find it by

int32_t Begin(Bitmap* bitmap, Bitmap** prepared, int32_t bitsPerPixel, int32_t* saveFlags, uint8_t** rowBuffer,
              int32_t rowsPerCall, void* callbackValue1, void* callbackValue2, SaveContext** context)
{
    auto* host = static_cast<SaveHost*>(callbackValue1);
    FUZZ_CHECK(bitmap == &host->source);
    FUZZ_CHECK(callbackValue2 == &host->prepared);
    FUZZ_CHECK_EQ(rowsPerCall, 1);
    FUZZ_CHECK_EQ(bitsPerPixel, host->image->bitsPerPixel);
    FUZZ_CHECK_EQ(*saveFlags, 0x21 | (bitsPerPixel > 8 ? SAVE_FLAG_DEEP : 0));
    host->prepared = host->source;
    host->prepared.bitsPerPixel = bitsPerPixel;
    host->rowBuffer.assign(std::max<size_t>(host->image->rowBytes, 1), 0); // a row of 0 bytes still needs a buffer
    *prepared = &host->prepared;
    *rowBuffer = host->rowBuffer.data();
    *context = const_cast<SaveContext*>(&host->image->context);
    return 1;
}

int32_t Row(Bitmap* bitmap, Bitmap* prepared, uint8_t* rowBuffer, int32_t row, int32_t rowCount, int32_t,
            void* callbackValue1, void*, SaveContext*)
{
    auto* host = static_cast<SaveHost*>(callbackValue1);
    const Image& image = *host->image;
    FUZZ_CHECK(bitmap == &host->source && prepared == &host->prepared && rowBuffer == host->rowBuffer.data());
    FUZZ_CHECK_EQ(rowCount, 1);
    const int32_t call = host->nextCall++;
    FUZZ_CHECK_EQ(row, image.view == VIEW_BOTTOM_LEFT ? call : image.height - 1 - call);
    // Between rows the filter holds nothing: the RLE buffers live only while a row is encoded.
    host->heldAtRow = std::max(host->heldAtRow, kernel_test::LiveBytes());
    const Bytes& source = image.rows[static_cast<size_t>(row)];
    if (!source.empty())
        std::memcpy(rowBuffer, source.data(), source.size());
    return 1;
}

int32_t End(Bitmap*, Bitmap** prepared, int32_t*, uint8_t** rowBuffer, SaveContext** context)
{
    SaveHost* host = g_host;
    FUZZ_CHECK(*prepared == &host->prepared && *rowBuffer == host->rowBuffer.data() && *context != nullptr);
    ++host->endCalls;
    host->endSawOpenFile = kernel_test::LiveHandleCount() != 0;
    return 1;
}

// ------------------------------------------------------------------ loading it back

struct LoadSink {
    std::vector<Bytes> rows;
    uint32_t rowBytes = 0;
};

int32_t KeepRow(void* userData, Bitmap*, uint8_t* row, int32_t, int32_t, int32_t, void*)
{
    auto* sink = static_cast<LoadSink*>(userData);
    sink->rows.emplace_back(row, row + sink->rowBytes);
    return 1;
}

void CheckLoadsBack(const Image& image)
{
    const int32_t pixelSize = static_cast<int32_t>(image.pixelSize);
    const int64_t handle = KernelOpen(ScratchPath().c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    FUZZ_CHECK(handle != -1);
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    FilterInfoRequest infoRequest;
    std::memset(&infoRequest, 0, sizeof infoRequest);
    infoRequest.fileHandle = handle;
    infoRequest.fileInfo = &info;
    FUZZ_CHECK_EQ(fltInfo(&infoRequest), STATUS_SUCCESS);
    KernelClose(handle);
    FUZZ_CHECK_EQ(info.formatId, image.rle ? FORMAT_TGA_RLE : FORMAT_TGA);
    FUZZ_CHECK_EQ(info.width, image.width);
    FUZZ_CHECK_EQ(info.height, image.height);
    FUZZ_CHECK_EQ(info.bitsPerPixel, image.bitsPerPixel);
    FUZZ_CHECK_EQ(info.viewPerspective, VIEW_BOTTOM_LEFT);

    Bitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = image.width;
    bitmap.height = image.height;
    bitmap.bitsPerPixel = image.bitsPerPixel;
    LoadSink sink;
    sink.rowBytes = image.rowBytes;
    FilterLoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = ScratchPath().c_str();
    request.bitmap = &bitmap;
    request.rowCallback = KeepRow;
    request.readBufferSize = image.readBufferSize;
    request.firstRow = 0;
    request.rowCount = image.height;
    request.userData = &sink;
    kernel_test::ResetPeak();
    FUZZ_CHECK_EQ(fltLoad(&request), STATUS_SUCCESS);
    CheckNothingHeld();

    const uint64_t rowBuffer = (static_cast<uint64_t>(image.width) + 4) * static_cast<uint64_t>(pixelSize);
    const auto asked = static_cast<uint32_t>(image.readBufferSize);
    const uint64_t readAhead = image.rle ? std::clamp<uint32_t>(asked, 2048, 8192)
                                         : (image.readBufferSize > 0 ? asked : 8192u);
    FUZZ_CHECK_EQ(kernel_test::PeakLiveBytes(), rowBuffer + readAhead);

    const std::vector<const Bytes*> order = FileOrder(image);
    FUZZ_CHECK_EQ(sink.rows.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i)
        FUZZ_CHECK(sink.rows[i] == *order[i]);
    FUZZ_CHECK_EQ(bitmap.viewPerspective, VIEW_BOTTOM_LEFT);
    if (image.bitsPerPixel == 8) {
        FUZZ_CHECK_EQ(bitmap.colourCount, 256);
        FUZZ_CHECK_EQ(bitmap.paletteFlag, 0);
        for (uint32_t i = 0; i < 256; ++i) {
            const PaletteEntry& want = image.context.colourTable[i];
            const PaletteEntry& got = bitmap.palette[i];
            FUZZ_CHECK(got.blue == want.blue && got.green == want.green && got.red == want.red && got.reserved == 0);
        }
    } else {
        FUZZ_CHECK_EQ(bitmap.colourCount, 0);
        FUZZ_CHECK_EQ(bitmap.paletteFlag, 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Image image = MakeImage(data, size);

    SaveHost host;
    host.image = &image;
    host.source.width = image.width;
    host.source.height = image.height;
    host.source.bitsPerPixel = image.bitsPerPixel;
    host.source.viewPerspective = image.view;
    g_host = &host;

    FilterSaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = ScratchPath().c_str();
    request.bitmap = &host.source;
    request.bitsPerPixel = image.bitsPerPixel;
    request.formatId = image.rle ? FORMAT_TGA_RLE : FORMAT_TGA;
    request.saveFlags = 0x21;
    request.callbackValue1 = &host;
    request.callbackValue2 = &host.prepared;
    request.beginCallback = Begin;
    request.endCallback = End;
    request.rowCallback = Row;

    StartInput();
    const int32_t status = fltSave(&request);
    CheckNothingHeld();
    FUZZ_CHECK_EQ(status, STATUS_SUCCESS);
    FUZZ_CHECK_EQ(host.nextCall, image.height);
    FUZZ_CHECK_EQ(host.endCalls, 1);
    FUZZ_CHECK(!host.endSawOpenFile);
    FUZZ_CHECK_EQ(request.saveFlags, 0x21 | (image.bitsPerPixel > 8 ? SAVE_FLAG_DEEP : 0));
    FUZZ_CHECK_EQ(host.heldAtRow, uint64_t{0});

    // The output buffer (a header byte per pixel on top of the row) and the encoder's two
    // pixels and raw stretch, one row at a time.
    const uint64_t rleBytes = static_cast<uint64_t>(image.width) + 2u * image.rowBytes + 2u * image.pixelSize;
    FUZZ_CHECK_EQ(kernel_test::PeakLiveBytes(), image.rle && image.height > 0 ? rleBytes : uint64_t{0});

    const Bytes written = ReadScratch();
    const Bytes expected = ExpectedFile(image);
    FUZZ_CHECK_EQ(written.size(), expected.size());
    FUZZ_CHECK(written == expected);

    CheckLoadsBack(image);
    g_host = nullptr;
    return 0;
}
