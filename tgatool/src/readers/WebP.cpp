// WebP.cpp - WebP through libwebp: a still picture decoded straight into the picture's rows, a
// frame of an animation through the animation decoder, whose two canvases count against the
// storage limit. The RIFF header says how long the file is.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Formats.h"
#include "ReaderSupport.h"

namespace tgatool {

namespace {

constexpr const char* kName = "WebP";
// "RIFF", the size of what follows, "WEBP".
constexpr uint64_t kRiffSizeAt = 4;
// The size field counts neither the "RIFF" tag nor itself, so the whole file is the field plus
// these 8 bytes: a field of 1000 means 1008 bytes.
constexpr uint64_t kRiffHeaderSize = 8;
constexpr uint64_t kFormAt = 8;
constexpr uint64_t kFirstChunkAt = 12;

// Failed takes VP8_STATUS_NOT_ENOUGH_DATA out before it asks here, so that status needs no case of
// its own.
const char* StatusWords(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "the bitstream is broken";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "a feature libwebp does not support";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding stopped";
    default: return "not a WebP file";
    }
}

bool Failed(ReadFailure& failure, VP8StatusCode status)
{
    return status == VP8_STATUS_NOT_ENOUGH_DATA ? EndsEarly(failure, kName)
                                                : Broken(failure, kName, StatusWords(status));
}

// The RIFF size claims more than there is.
bool Cut(const uint8_t* bytes, uint64_t size)
{
    // The length test comes first because the field occupies bytes 4 to 7. The sum is taken in 64
    // bits: in 32, a field of 0xFFFFFFFF plus 8 would wrap to 7 and pass as a short file. Bytes
    // past the claimed end do not count as a cut.
    return size < kRiffHeaderSize || uint64_t{TgaReadU32(bytes + kRiffSizeAt)} + kRiffHeaderSize > size;
}

// Lets a unique_ptr own libwebp's decoder, so that each early return in ReadFrame releases it
// together with its canvases.
struct AnimationCloser {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// Frame `wanted` (from 0) of an animation, painted over those before it as the decoder does;
// `frames` takes the animation's count.
bool ReadFrame(const uint8_t* bytes, uint64_t size, const WebPBitstreamFeatures& features, uint32_t wanted,
               const ReadLimits& limits, Picture& result, uint32_t& frames, ReadFailure& failure)
{
    // The decoder keeps the frame it paints and the one before: two canvases of RGBA.
    const uint64_t width = static_cast<uint64_t>(features.width);
    const uint64_t height = static_cast<uint64_t>(features.height);
    const int32_t form = features.has_alpha ? TGA_FORM_RGBA : TGA_FORM_RGB;
    // For 1000 x 500 one canvas is 2,000,000 bytes, so the pair counts 4,000,000 beside an RGB
    // picture of 1,500,000. The check has to come before WebPAnimDecoderNew, which allocates the
    // canvases.
    const uint64_t canvasBytes = width * height * 4;
    if (!CheckWithin(width, height, form, limits, failure) ||
        !CheckWorkingMemory(width * height * static_cast<uint64_t>(TgaFormChannels(form)), 2 * canvasBytes, limits,
                            "a frame of an animated WebP is painted on two canvases", failure))
        return false;
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return Broken(failure, kName, "libwebp's animation decoder is not the one built against");
    // MODE_RGBA leaves the colours unmultiplied by alpha, so they can be copied as they are. The
    // animation decoder offers only four-byte modes, which is why an RGB picture has its alpha
    // dropped while copying.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes, static_cast<size_t>(size)};
    // The decoder reads from `bytes` without taking a copy, so the input must outlive it.
    const std::unique_ptr<WebPAnimDecoder, AnimationCloser> decoder(WebPAnimDecoderNew(&data, &options));
    if (decoder == nullptr)
        return Cut(bytes, size) ? EndsEarly(failure, kName) : Broken(failure, kName, "a broken animation");
    WebPAnimInfo info{};
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    // The limits were checked, and the copy below steps through the canvas, with the size from the
    // features. A decoder with a canvas of another size would make those row offsets wrong, so it
    // is refused.
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != width || info.canvas_height != height)
        return Cut(bytes, size) ? EndsEarly(failure, kName) : Broken(failure, kName, "a broken animation frame");
    // Set before the frame is checked, so that the caller learns the count even when the wanted
    // frame does not exist.
    frames = std::max<uint32_t>(info.frame_count, 1);
    if (wanted >= frames)
        return NoSuchFrame(failure, wanted, frames, "frame");
    // A frame may cover only part of the canvas and build on the ones before it, so none can be
    // skipped: for frame 2 the decoder is called three times. `canvas` points into the decoder's
    // memory and holds the last frame painted.
    for (uint32_t frame = 0; frame <= wanted; ++frame)
        if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
            return Cut(bytes, size) ? EndsEarly(failure, kName) : Broken(failure, kName, "a broken animation frame");
    // Allocated only once the frame is decoded, so the failures above have no pixels to free.
    if (!AllocateWithin(result, width, height, form, limits, failure))
        return false;
    const TgaPicture& picture = result.picture;
    for (int32_t y = 0; y < picture.height; ++y) {
        // Canvas rows follow each other without padding: at a width of 10, row 3 starts at byte
        // 120.
        const uint8_t* in = canvas + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
        uint8_t* out = RowOf(picture, y);
        if (form == TGA_FORM_RGBA) {
            std::memcpy(out, in, static_cast<size_t>(width) * 4);
            continue;
        }
        for (int32_t x = 0; x < picture.width; ++x, in += 4, out += 3)
            std::memcpy(out, in, 3);
    }
    return true;
}

// The orientation of the file's EXIF chunk.
int OrientationOf(const uint8_t* bytes, uint64_t size)
{
    const WebPData data{bytes, static_cast<size_t>(size)};
    WebPDemuxer* demuxer = WebPDemux(&data);
    // A file the demuxer cannot parse just has no orientation here; whether it can be read is left
    // to the decoding.
    if (demuxer == nullptr)
        return 0;
    int orientation = 0;
    WebPChunkIterator chunk;
    // Chunks are numbered from 1, so this takes the first EXIF chunk. The iterator is released
    // only when the lookup succeeded, and before the demuxer it came from is deleted.
    if ((WebPDemuxGetI(demuxer, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) != 0 &&
        WebPDemuxGetChunk(demuxer, "EXIF", 1, &chunk) != 0) {
        orientation = ExifOrientation(chunk.chunk.bytes, chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demuxer);
    return orientation;
}

} // namespace

HeaderJudgement JudgeWebP(const uint8_t* bytes, uint64_t size, const ReadLimits& limits)
{
    if (size < kFirstChunkAt)
        return NeedMore(kFirstChunkAt);
    if (std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + kFormAt, "WEBP", 4) != 0)
        return BrokenHeader();
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(bytes, static_cast<size_t>(size), &features);
    // Asks for a little more than double each time: 12 bytes lead to 88, then 240, then 544, up to
    // kMetadataRoom. Each request is larger than what was given, so judging moves forward, and a
    // header still incomplete at kMetadataRoom is taken as broken.
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
        return size >= kMetadataRoom ? BrokenHeader() : NeedMore(std::min(size * 2 + 64, kMetadataRoom));
    if (status != VP8_STATUS_OK)
        return BrokenHeader();
    return BoundedHeader(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height),
                         uint64_t{TgaReadU32(bytes + kRiffSizeAt)} + kRiffHeaderSize, limits);
}

bool ReadWebP(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, const ReadRequest& request,
              Picture& result, ReadNotes& notes, ReadFailure& failure)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return Broken(failure, kName, "libwebp is not the one built against");
    const VP8StatusCode status = WebPGetFeatures(bytes, static_cast<size_t>(size), &config.input);
    if (status != VP8_STATUS_OK)
        return Failed(failure, status);
    const WebPBitstreamFeatures& features = config.input;
    // Only noted: the rows are decoded as stored.
    notes.orientation = OrientationOf(bytes, size);
    // The frame number is checked in ReadFrame, since the count is known only once the animation
    // decoder is open.
    if (features.has_animation)
        return ReadFrame(bytes, size, features, request.frame, limits, result, notes.frames, failure);
    if (request.frame > 0)
        return NoSuchFrame(failure, request.frame, 1, "picture");
    const int32_t form = features.has_alpha ? TGA_FORM_RGBA : TGA_FORM_RGB;
    const uint64_t width = static_cast<uint64_t>(features.width);
    const uint64_t height = static_cast<uint64_t>(features.height);
    // A lossless picture is decoded whole into libwebp's own pixels (four bytes each) before
    // it reaches ours: that counts against the storage limit too.
    constexpr int kLossless = 2;
    if (!CheckWithin(width, height, form, limits, failure) ||
        (features.format == kLossless &&
         !CheckWorkingMemory(width * height * static_cast<uint64_t>(TgaFormChannels(form)), width * height * 4,
                             limits, "a lossless WebP is decoded whole beside the picture", failure)))
        return false;
    if (!AllocateWithin(result, width, height, form, limits, failure))
        return false;
    const TgaPicture& picture = result.picture;
    // The colourspace must match the channels of `form`, for which the rows were allocated: four
    // bytes a pixel or three.
    config.output.colorspace = form == TGA_FORM_RGBA ? MODE_RGBA : MODE_RGB;
    // libwebp writes into the picture's own pixels, which must therefore be allocated by now. The
    // picture keeps ownership: WebPFreeDecBuffer does not free external memory.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = picture.pixels;
    config.output.u.RGBA.stride = static_cast<int>(picture.stride);
    config.output.u.RGBA.size = static_cast<size_t>(picture.stride) * static_cast<size_t>(picture.height);
    const VP8StatusCode decoded = WebPDecode(bytes, static_cast<size_t>(size), &config);
    WebPFreeDecBuffer(&config.output);
    // Some rows may be written already, so the picture is emptied. Cut is asked before the status,
    // so that a file shorter than its RIFF size is reported as ending early whatever status
    // libwebp gave.
    if (decoded != VP8_STATUS_OK) {
        TgaPictureFree(&result.picture);
        return Cut(bytes, size) ? EndsEarly(failure, kName) : Failed(failure, decoded);
    }
    return true;
}

} // namespace tgatool
