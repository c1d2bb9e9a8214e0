// Gif.cpp - GIF through giflib, record by record: the logical screen judged before anything
// is reserved, the first frame's indices decoded line by line (never a whole file slurped, so
// a file of many frames costs no more than its first), then painted onto the screen.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Formats.h"
#include "ReaderSupport.h"

namespace tgatool {

namespace {

constexpr const char* kName = "GIF";
// The signature, then the logical screen's width and height.
constexpr uint64_t kScreenWidthAt = 6;
constexpr uint64_t kScreenHeightAt = 8;
constexpr uint64_t kScreenEnd = 10;

struct GifSource {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t position;
    bool endsEarly;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int length)
{
    auto* source = static_cast<GifSource*>(gif->UserData);
    const uint64_t wanted = length > 0 ? static_cast<uint64_t>(length) : 0;
    const uint64_t given = std::min(wanted, source->size - source->position);
    if (given < wanted)
        source->endsEarly = true;
    std::memcpy(out, source->bytes + source->position, static_cast<size_t>(given));
    source->position += given;
    return static_cast<int>(given);
}

struct GifCloser {
    void operator()(GifFileType* gif) const
    {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// The first frame, its indices and its transparent index.
struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    int transparent = NO_TRANSPARENT_COLOR;
    const ColorMapObject* colours = nullptr;
    // Not zeroed: pages a cut file's frame never reaches are never touched.
    std::unique_ptr<uint8_t[]> indices;
};

// Rows of an interlaced frame come in four passes: every eighth from 0, every eighth from 4,
// every fourth from 2, every second from 1.
int InterlacedRow(int line, int height)
{
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        const int rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (line < rows)
            return kStart[pass] + line * kStep[pass];
        line -= rows;
    }
    return -1;
}

// Skips an extension, keeping the transparent index of a graphic control block.
bool ReadExtension(GifFileType* gif, Frame& frame)
{
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return false;
    while (block != nullptr) {
        if (code == GRAPHICS_EXT_FUNC_CODE) {
            GraphicsControlBlock control{};
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                frame.transparent = control.TransparentColor;
        }
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
            return false;
    }
    return true;
}

// Decodes the first frame; false with `words` set when it is refused, or with gif->Error.
bool ReadFirstFrame(GifFileType* gif, const ReadLimits& limits, Frame& frame, ReadFailure& failure)
{
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return false;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!ReadExtension(gif, frame))
                return false;
            continue;
        }
        if (type == TERMINATE_RECORD_TYPE)
            return Broken(failure, kName, "the file holds no picture");
        if (type != IMAGE_DESC_RECORD_TYPE)
            return Broken(failure, kName, "unknown record type");
        if (DGifGetImageDesc(gif) == GIF_ERROR)
            return false;
        break;
    }
    const GifImageDesc& desc = gif->Image;
    frame.left = desc.Left;
    frame.top = desc.Top;
    frame.width = desc.Width;
    frame.height = desc.Height;
    frame.colours = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (frame.width <= 0 || frame.height <= 0 || frame.left < 0 || frame.top < 0 ||
        frame.left + frame.width > gif->SWidth || frame.top + frame.height > gif->SHeight)
        return Broken(failure, kName, "the first frame lies outside the logical screen");
    if (frame.colours == nullptr)
        return Broken(failure, kName, "the first frame has no colour table");
    if (!CheckWithin(static_cast<uint64_t>(frame.width), static_cast<uint64_t>(frame.height), TGA_FORM_GREY, limits,
                     failure))
        return false;
    frame.indices.reset(new uint8_t[static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height)]);
    for (int line = 0; line < frame.height; ++line) {
        const int row = desc.Interlace ? InterlacedRow(line, frame.height) : line;
        if (DGifGetLine(gif, frame.indices.get() + static_cast<size_t>(row) * static_cast<size_t>(frame.width),
                        frame.width) == GIF_ERROR)
            return false;
    }
    return true;
}

// The screen: the frame where it lies, transparent elsewhere.
void Paint(const Frame& frame, const TgaPicture& picture)
{
    const int channels = picture.channels;
    for (int32_t y = 0; y < picture.height; ++y) {
        uint8_t* out = RowOf(picture, y);
        std::memset(out, 0, static_cast<size_t>(picture.width) * static_cast<size_t>(channels));
        const int frameRow = y - frame.top;
        if (frameRow < 0 || frameRow >= frame.height)
            continue;
        const uint8_t* in = frame.indices.get() + static_cast<size_t>(frameRow) * static_cast<size_t>(frame.width);
        for (int x = 0; x < frame.width; ++x) {
            uint8_t* pixel = out + static_cast<int64_t>(frame.left + x) * channels;
            const int index = in[x];
            if (index == frame.transparent)
                continue;
            if (index < frame.colours->ColorCount) {
                const GifColorType& c = frame.colours->Colors[index];
                pixel[0] = c.Red;
                pixel[1] = c.Green;
                pixel[2] = c.Blue;
            }
            if (channels == 4)
                pixel[3] = 255;
        }
    }
}

bool AnyTransparent(const Frame& frame, int screenWidth, int screenHeight)
{
    if (frame.width != screenWidth || frame.height != screenHeight)
        return true;
    const uint8_t* begin = frame.indices.get();
    const uint8_t* end = begin + static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height);
    return frame.transparent != NO_TRANSPARENT_COLOR && std::find(begin, end, frame.transparent) != end;
}

} // namespace

HeaderJudgement JudgeGif(const uint8_t* bytes, uint64_t size, const ReadLimits& limits)
{
    if (size < kScreenEnd)
        return NeedMore(kScreenEnd);
    const uint64_t width = TgaReadU16(bytes + kScreenWidthAt);
    const uint64_t height = TgaReadU16(bytes + kScreenHeightAt);
    // LZW codes of at most 12 bits a pixel, in blocks of 255 bytes behind a length byte.
    return BoundedHeader(width, height, TwiceWithRoom(width * height), limits);
}

bool ReadGif(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, Picture& result, ReadNotes&,
             ReadFailure& failure)
{
    GifSource source{bytes, size, 0, false};
    int error = 0;
    const std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&source, ReadFromMemory, &error));
    if (file == nullptr)
        return source.endsEarly ? EndsEarly(failure, kName) : Broken(failure, kName, GifErrorString(error));
    GifFileType* gif = file.get();
    Frame frame;
    bool read = CheckWithin(static_cast<uint64_t>(gif->SWidth), static_cast<uint64_t>(gif->SHeight), TGA_FORM_RGB,
                            limits, failure) &&
                ReadFirstFrame(gif, limits, frame, failure);
    if (read) {
        const int32_t form = AnyTransparent(frame, gif->SWidth, gif->SHeight) ? TGA_FORM_RGBA : TGA_FORM_RGB;
        read = AllocateWithin(result, static_cast<uint64_t>(gif->SWidth), static_cast<uint64_t>(gif->SHeight), form,
                              limits, failure);
        if (read)
            Paint(frame, result.picture);
    } else if (failure.words.empty()) {
        if (source.endsEarly)
            EndsEarly(failure, kName);
        else
            Broken(failure, kName, GifErrorString(gif->Error));
    }
    return read;
}

} // namespace tgatool
