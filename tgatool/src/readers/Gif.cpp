// Gif.cpp - GIF through giflib, record by record: the logical screen judged before anything
// is reserved, the first frame's indices decoded line by line (never a whole file slurped, so
// a file of many frames costs no more than its first), then painted onto the screen. A later
// frame asked for is painted on a canvas over those before it, each disposed of as it asks.
// The frames after the one read are counted by walking their blocks, not decoded.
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

// A frame, its indices, its transparent index and what becomes of it once shown.
struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    int transparent = NO_TRANSPARENT_COLOR;
    int disposal = DISPOSAL_UNSPECIFIED;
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

// Skips an extension, keeping the transparent index and disposal of a graphic control block.
bool ReadExtension(GifFileType* gif, Frame& frame)
{
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return false;
    while (block != nullptr) {
        if (code == GRAPHICS_EXT_FUNC_CODE) {
            GraphicsControlBlock control{};
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
                frame.transparent = control.TransparentColor;
                frame.disposal = control.DisposalMode;
            }
        }
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
            return false;
    }
    return true;
}

// The records up to the next frame's descriptor, and the frame as it describes itself; false
// with `words` set when it is refused, with `ended` set when the file holds no more, or else
// with gif->Error.
bool FindFrame(GifFileType* gif, const ReadLimits& limits, Frame& frame, bool& ended, ReadFailure& failure)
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
        if (type == TERMINATE_RECORD_TYPE) {
            ended = true;
            return false;
        }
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
        return Broken(failure, kName, "a frame lies outside the logical screen");
    if (frame.colours == nullptr)
        return Broken(failure, kName, "a frame has no colour table");
    return CheckWithin(static_cast<uint64_t>(frame.width), static_cast<uint64_t>(frame.height), TGA_FORM_GREY, limits,
                       failure);
}

// Decodes the next frame; false with `words` set when it is refused, with `ended` set when the
// file holds no more, or else with gif->Error.
bool ReadFrame(GifFileType* gif, const ReadLimits& limits, Frame& frame, bool& ended, ReadFailure& failure)
{
    if (!FindFrame(gif, limits, frame, ended, failure))
        return false;
    const GifImageDesc& desc = gif->Image;
    frame.indices.reset(new uint8_t[static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height)]);
    for (int line = 0; line < frame.height; ++line) {
        const int row = desc.Interlace ? InterlacedRow(line, frame.height) : line;
        if (DGifGetLine(gif, frame.indices.get() + static_cast<size_t>(row) * static_cast<size_t>(frame.width),
                        frame.width) == GIF_ERROR)
            return false;
    }
    return true;
}

// The frame where it lies, over what the picture holds there; its transparent pixels leave that.
void Draw(const Frame& frame, const TgaPicture& picture)
{
    const int channels = picture.channels;
    for (int row = 0; row < frame.height; ++row) {
        uint8_t* out = RowOf(picture, frame.top + row);
        const uint8_t* in = frame.indices.get() + static_cast<size_t>(row) * static_cast<size_t>(frame.width);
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
            } else {
                pixel[0] = pixel[1] = pixel[2] = 0;
            }
            if (channels == 4)
                pixel[3] = 255;
        }
    }
}

// The screen: the frame where it lies, transparent elsewhere.
void Paint(const Frame& frame, const TgaPicture& picture)
{
    for (int32_t y = 0; y < picture.height; ++y)
        std::memset(RowOf(picture, y), 0, static_cast<size_t>(picture.width) * static_cast<size_t>(picture.channels));
    Draw(frame, picture);
}

// Where a frame disposed of to the background lay becomes transparent again.
void ClearUnder(const Frame& frame, const TgaPicture& canvas)
{
    for (int row = 0; row < frame.height; ++row)
        std::memset(RowOf(canvas, frame.top + row) + static_cast<int64_t>(frame.left) * 4, 0,
                    static_cast<size_t>(frame.width) * 4);
}

// The frames after the one read, from `at`, where its last block ended: their blocks are walked,
// each length checked to lie in the file, up to the trailer or anything that is no record.
uint32_t CountFramesFrom(const uint8_t* bytes, uint64_t size, uint64_t at)
{
    constexpr uint8_t kExtension = 0x21, kImage = 0x2C;
    constexpr uint64_t kImageDescriptor = 9; // left, top, width, height, flags
    auto skipBlocks = [&](uint64_t& p) {
        while (p < size) {
            const uint8_t length = bytes[p++];
            if (length == 0)
                return true;
            if (size - p < length)
                return false;
            p += length;
        }
        return false;
    };
    uint32_t count = 0;
    while (at < size && count < UINT32_MAX) {
        const uint8_t kind = bytes[at++];
        if (kind == kExtension) {
            if (at >= size || !skipBlocks(++at))
                break;
        } else if (kind == kImage) {
            if (size - at < kImageDescriptor)
                break;
            const uint8_t flags = bytes[at + kImageDescriptor - 1];
            at += kImageDescriptor;
            const uint64_t table = (flags & 0x80) != 0 ? uint64_t{3} << ((flags & 7) + 1) : 0;
            // The colour table, then the LZW code size before the data's blocks.
            if (size - at <= table)
                break;
            at += table + 1;
            if (!skipBlocks(at))
                break;
            ++count;
        } else {
            break;
        }
    }
    return count;
}

// Frame `wanted` (after the first) painted on a canvas over the frames before it, each disposed
// of as it asks: left, cleared to transparent, or what was under it restored.
bool ReadLaterFrame(GifFileType* gif, uint32_t wanted, const ReadLimits& limits, Picture& result,
                    ReadFailure& failure)
{
    const uint64_t width = static_cast<uint64_t>(gif->SWidth);
    const uint64_t height = static_cast<uint64_t>(gif->SHeight);
    Picture canvas;
    if (!CheckWorkingMemory(width * height * 4, width * height * 4, limits,
                            "a later frame of a GIF is painted on a canvas beside a copy of it", failure) ||
        !AllocateWithin(canvas, width, height, TGA_FORM_RGBA, limits, failure))
        return false;
    const TgaPicture& painted = canvas.picture;
    const size_t canvasBytes = static_cast<size_t>(painted.stride) * static_cast<size_t>(painted.height);
    std::vector<uint8_t> under;
    for (uint32_t index = 0;; ++index) {
        Frame frame;
        bool ended = false;
        if (!ReadFrame(gif, limits, frame, ended, failure))
            return ended ? NoSuchFrame(failure, wanted, index, "frame") : false;
        if (index < wanted && frame.disposal == DISPOSE_PREVIOUS)
            under.assign(painted.pixels, painted.pixels + canvasBytes);
        Draw(frame, painted);
        if (index == wanted)
            break;
        if (frame.disposal == DISPOSE_BACKGROUND)
            ClearUnder(frame, painted);
        else if (frame.disposal == DISPOSE_PREVIOUS)
            std::memcpy(painted.pixels, under.data(), canvasBytes);
        // giflib keeps a record of every image it meets, its colour table copied; none is
        // needed here, and a file of many small frames would make them many.
        GifFreeSavedImages(gif);
        gif->ImageCount = 0;
    }
    bool opaque = true;
    for (int32_t y = 0; y < painted.height && opaque; ++y)
        for (int32_t x = 0; x < painted.width && opaque; ++x)
            opaque = RowOf(painted, y)[x * 4 + 3] == 255;
    if (!opaque) {
        std::swap(result.picture, canvas.picture);
        return true;
    }
    // Opaque throughout: RGB, as a first frame that covers its screen gives.
    if (!AllocateWithin(result, width, height, TGA_FORM_RGB, limits, failure))
        return false;
    for (int32_t y = 0; y < painted.height; ++y)
        for (int32_t x = 0; x < painted.width; ++x)
            std::memcpy(RowOf(result.picture, y) + x * 3, RowOf(painted, y) + x * 4, 3);
    return true;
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
    HeaderJudgement judged = BoundedHeader(width, height, TwiceWithRoom(width * height), limits);
    if (judged.verdict != HeaderJudgement::Verdict::Bounded)
        return judged;
    // The screen and the records before the first frame's pixels, as the reader takes them: a
    // refusal of ours there needs none of what follows.
    GifSource source{bytes, size, 0, false};
    int error = 0;
    const std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&source, ReadFromMemory, &error));
    Frame frame;
    bool ended = false;
    ReadFailure failure;
    if (file != nullptr &&
        (!CheckWithin(width, height, TGA_FORM_RGB, limits, failure) ||
         !FindFrame(file.get(), limits, frame, ended, failure)) &&
        !failure.words.empty())
        return RefusedHeader(failure.words);
    return judged;
}

bool ReadGif(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, const ReadRequest& request,
             Picture& result, ReadNotes& notes, ReadFailure& failure)
{
    GifSource source{bytes, size, 0, false};
    int error = 0;
    const std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&source, ReadFromMemory, &error));
    if (file == nullptr)
        return source.endsEarly ? EndsEarly(failure, kName) : Broken(failure, kName, GifErrorString(error));
    GifFileType* gif = file.get();
    Frame frame;
    bool ended = false;
    bool read = CheckWithin(static_cast<uint64_t>(gif->SWidth), static_cast<uint64_t>(gif->SHeight), TGA_FORM_RGB,
                            limits, failure);
    if (read && request.frame > 0)
        read = ReadLaterFrame(gif, request.frame, limits, result, failure);
    else if (read)
        read = ReadFrame(gif, limits, frame, ended, failure);
    if (ended)
        return Broken(failure, kName, "the file holds no picture");
    if (read && request.frame > 0) {
        notes.frames = request.frame + 1 + CountFramesFrom(bytes, size, source.position);
    } else if (read) {
        const int32_t form = AnyTransparent(frame, gif->SWidth, gif->SHeight) ? TGA_FORM_RGBA : TGA_FORM_RGB;
        read = AllocateWithin(result, static_cast<uint64_t>(gif->SWidth), static_cast<uint64_t>(gif->SHeight), form,
                              limits, failure);
        if (read) {
            Paint(frame, result.picture);
            notes.frames = 1 + CountFramesFrom(bytes, size, source.position);
        }
    } else if (failure.words.empty()) {
        if (source.endsEarly)
            EndsEarly(failure, kName);
        else
            Broken(failure, kName, GifErrorString(gif->Error));
    }
    return read;
}

} // namespace tgatool
