// Save.cpp - fltSave of a picture: the plan of what a depth keeps and loses, the prepared
// bitmap, row buffer and colour table, each row filled in the file's layout by the row
// callback, and the save run into its target: the descriptor declared, the image ID after the
// header, the extension area, the postage stamp and the footer after the filter's bytes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "HostInternal.h"
#include "ImgKernelFiles.h"
#include "SaveInternal.h"

namespace tgahost {

namespace {

// The host's own result when the filter asks for something it did not prepare; clear of the
// filter's statuses, and below 1 where it stops the begin step.
constexpr int32_t kUnexpectedRequest = 101;

struct Colour {
    uint8_t red, green, blue, alpha;
};

Colour ColourAt(const TgaPicture& p, int32_t x, int32_t y)
{
    uint8_t rgba[4];
    TgaPictureColour(&p, x, y, rgba);
    return {rgba[0], rgba[1], rgba[2], rgba[3]};
}

Failure CheckPicture(const TgaPicture* picture)
{
    if (picture == nullptr)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null");
    const TgaPicture& p = *picture;
    const int32_t channels = TgaFormChannels(p.form);
    if (channels == 0 || p.channels != channels)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "the picture's form and channels do not match");
    if (p.width < 0 || p.height < 0 || p.stride < static_cast<int64_t>(p.width) * channels ||
        (p.pixels == nullptr && p.width != 0 && p.height != 0) || p.paletteSize < 0 || p.paletteSize > 256)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "the picture's size, stride or palette is not valid");
    return {};
}

// What a save at one depth writes: for 8 bits a colour table and one index per pixel.
struct SavePlan {
    int32_t depth = 24;
    int32_t losses = TGA_SAVE_LOSES_NOTHING;
    std::vector<PaletteEntry> table;
    std::vector<uint8_t> indices; // 8 bits: width x height, top row first; only for colour pictures
};

Failure PlanEightBits(const TgaPicture& p, SavePlan& plan)
{
    if (TgaPictureHasTransparency(&p))
        return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED,
                                "8-bit TGA files hold no transparency and this picture has transparent pixels; "
                                "save at 32 bits to keep them, or 16 for one bit of it");
    plan.table.assign(256, PaletteEntry{0, 0, 0, 0});
    const auto width = static_cast<size_t>(p.width);
    // An indexed picture's rows are the file's as they stand, and a grey picture's levels index
    // the grey ramp; only colour pictures get indices of the plan's own.
    switch (p.form) {
    case TGA_FORM_INDEXED:
        for (int32_t i = 0; i < p.paletteSize; ++i)
            plan.table[static_cast<size_t>(i)] = PaletteEntry{p.palette[i][2], p.palette[i][1], p.palette[i][0], 0};
        return {};
    case TGA_FORM_GREY:
    case TGA_FORM_GREY_ALPHA:
        for (unsigned i = 0; i < 256; ++i) {
            const auto level = static_cast<uint8_t>(i);
            plan.table[i] = PaletteEntry{level, level, level, 0};
        }
        return {};
    default: {
        plan.indices.resize(width * static_cast<size_t>(p.height));
        std::unordered_map<uint32_t, uint8_t> seen;
        size_t i = 0;
        for (int32_t y = 0; y < p.height; ++y) {
            for (int32_t x = 0; x < p.width; ++x, ++i) {
                const Colour c = ColourAt(p, x, y);
                const uint32_t key = (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
                auto found = seen.find(key);
                if (found == seen.end()) {
                    if (seen.size() == 256)
                        return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED,
                                                "8-bit TGA files hold at most 256 colours and this picture has "
                                                "more; save at 24 bits");
                    const auto index = static_cast<uint8_t>(seen.size());
                    plan.table[index] = PaletteEntry{c.blue, c.green, c.red, 0};
                    found = seen.emplace(key, index).first;
                }
                plan.indices[i] = found->second;
            }
        }
        return {};
    }
    }
}

// What a depth of 16 or 24 bits does to the picture's alpha, found in one scan: any pixel not
// opaque, and any alpha that one bit cannot hold.
int32_t AlphaLosses(const TgaPicture& p, int32_t depth)
{
    if ((depth != 16 && depth != 24) || !TgaPictureHasTransparency(&p))
        return TGA_SAVE_LOSES_NOTHING;
    if (depth == 24)
        return TGA_SAVE_DROPS_ALPHA;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x)
            if (const uint8_t alpha = ColourAt(p, x, y).alpha; alpha != 0 && alpha != 255)
                return TGA_SAVE_ONE_BIT_ALPHA;
    return TGA_SAVE_LOSES_NOTHING;
}

const char* LossWords(int32_t losses)
{
    if (losses & TGA_SAVE_DROPS_ALPHA)
        return "24-bit TGA holds no alpha: the picture's transparency is dropped (a 32-bit save keeps it)";
    if (losses & TGA_SAVE_ONE_BIT_ALPHA)
        return "16-bit TGA holds one bit of alpha: alpha of 128 and above becomes opaque, below it transparent "
               "(a 32-bit save keeps it all)";
    return "";
}

Failure CheckDepth(int32_t depth)
{
    if (depth != 8 && depth != 16 && depth != 24 && depth != 32)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "TGA depth " + std::to_string(depth) +
                                                             " is not one of 8, 16, 24, 32");
    return {};
}

Failure PlanSave(const TgaPicture& p, int32_t depth, SavePlan& plan)
{
    plan.depth = depth;
    if (Failure failure = CheckDepth(depth); failure.Failed())
        return failure;
    if (Failure failure = CheckHasPixels(p.width, p.height); failure.Failed())
        return failure;
    if (p.width > TGA_MAX_SIDE || p.height > TGA_MAX_SIDE)
        return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED, "TGA files hold at most 65535 pixels a side; this "
                                                            "picture is " +
                                                                std::to_string(p.width) + " x " +
                                                                std::to_string(p.height));
    if (depth == 8)
        return PlanEightBits(p, plan);
    plan.losses = AlphaLosses(p, depth);
    return {};
}

struct SaveJob {
    const TgaPicture* picture = nullptr;
    const SavePlan* plan = nullptr;
    StoreRow store = nullptr; // the whole row at once, where the form and depth have a converter
    Bitmap prepared{};
    std::vector<uint8_t> rowBuffer;
    SaveContext context{};
};

int32_t BeginSave(Bitmap* source, Bitmap** prepared, int32_t bitsPerPixel, int32_t*, uint8_t** rowBuffer,
                  int32_t rowsPerCall, void* callbackValue1, void*, SaveContext** context)
{
    auto& job = *static_cast<SaveJob*>(callbackValue1);
    if (bitsPerPixel != job.plan->depth || rowsPerCall != 1 || source->width != job.picture->width ||
        source->height != job.picture->height)
        return -kUnexpectedRequest;
    job.prepared = Bitmap{};
    job.prepared.recordSize = sizeof(Bitmap);
    job.prepared.width = source->width;
    job.prepared.height = source->height;
    job.prepared.bitsPerPixel = bitsPerPixel;
    job.prepared.viewPerspective = source->viewPerspective;
    try {
        // Never empty, so that a picture with no columns still hands over a real buffer.
        job.rowBuffer.assign(static_cast<size_t>(source->width) * static_cast<size_t>(bitsPerPixel / 8) + 1, 0);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    job.context = SaveContext{};
    if (bitsPerPixel == 8)
        for (size_t i = 0; i < 256; ++i)
            job.context.colourTable[i] = job.plan->table[i];
    *prepared = &job.prepared;
    *rowBuffer = job.rowBuffer.data();
    *context = &job.context;
    return STATUS_SUCCESS;
}

void FillStoredRow(const SaveJob& job, int32_t y, uint8_t* out)
{
    const TgaPicture& p = *job.picture;
    const int32_t width = p.width;
    const uint8_t* in = p.pixels + static_cast<int64_t>(y) * p.stride;
    if (job.store != nullptr) {
        job.store(in, out, width);
        return;
    }
    switch (job.plan->depth) {
    case 8:
        if (p.form == TGA_FORM_INDEXED || p.form == TGA_FORM_GREY) {
            std::memcpy(out, in, static_cast<size_t>(width));
        } else if (p.form == TGA_FORM_GREY_ALPHA) {
            for (int32_t x = 0; x < width; ++x, in += 2)
                out[x] = in[0];
        } else {
            std::memcpy(out, job.plan->indices.data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                        static_cast<size_t>(width));
        }
        return;
    case 16:
        for (int32_t x = 0; x < width; ++x, out += 2) {
            const Colour c = ColourAt(p, x, y);
            const unsigned v = (unsigned{c.red} >> 3) << 10 | (unsigned{c.green} >> 3) << 5 | (unsigned{c.blue} >> 3) |
                               (c.alpha >= 128 ? 0x8000u : 0u);
            out[0] = static_cast<uint8_t>(v & 0xFF);
            out[1] = static_cast<uint8_t>(v >> 8);
        }
        return;
    case 24:
        if (p.form == TGA_FORM_RGB) {
            for (int32_t x = 0; x < width; ++x, in += 3, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
            return;
        }
        for (int32_t x = 0; x < width; ++x, out += 3) {
            const Colour c = ColourAt(p, x, y);
            out[0] = c.blue;
            out[1] = c.green;
            out[2] = c.red;
        }
        return;
    default:
        if (p.form == TGA_FORM_RGBA) {
            for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = in[3];
            }
            return;
        }
        for (int32_t x = 0; x < width; ++x, out += 4) {
            const Colour c = ColourAt(p, x, y);
            out[0] = c.blue;
            out[1] = c.green;
            out[2] = c.red;
            out[3] = c.alpha;
        }
        return;
    }
}

// Rows are asked for by their place in memory; the picture's storage is top row first.
int32_t FillRow(Bitmap*, Bitmap* prepared, uint8_t* rowBuffer, int32_t row, int32_t rowCount, int32_t,
                void* callbackValue1, void*, SaveContext*)
{
    auto& job = *static_cast<SaveJob*>(callbackValue1);
    if (prepared != &job.prepared || rowBuffer != job.rowBuffer.data() || rowCount != 1 || row < 0 ||
        row >= job.picture->height)
        return kUnexpectedRequest;
    FillStoredRow(job, row, rowBuffer);
    return STATUS_SUCCESS;
}

int32_t EndSave(Bitmap*, Bitmap** prepared, int32_t*, uint8_t** rowBuffer, SaveContext** context)
{
    // The job owns what was prepared; only the filter's view of it is cleared.
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *context = nullptr;
    return STATUS_SUCCESS;
}

// fltSave of the job's picture into the kernel file `name`. A top-left file is had by telling
// the filter the picture is stored bottom row first: it then asks for the top row first and
// writes it first, its own bytes and calls unchanged.
Failure SaveNamed(const TgaHost& host, SaveJob& job, const char* name, bool rle, bool topLeft)
{
    const TgaPicture& picture = *job.picture;
    Bitmap source{};
    source.recordSize = sizeof(Bitmap);
    source.width = picture.width;
    source.height = picture.height;
    source.bitsPerPixel = picture.channels * 8;
    source.viewPerspective = topLeft ? VIEW_BOTTOM_LEFT : VIEW_TOP_LEFT;
    source.pixels = picture.pixels;
    source.stride = picture.stride;

    FilterSaveRequest request{};
    request.recordSize = sizeof(FilterSaveRequest);
    request.fileName = name;
    request.bitmap = &source;
    request.bitsPerPixel = job.plan->depth;
    request.formatId = rle ? FORMAT_TGA_RLE : FORMAT_TGA;
    request.callbackValue1 = &job;
    request.beginCallback = BeginSave;
    request.endCallback = EndSave;
    request.rowCallback = FillRow;
    const int32_t status = host.save(&request);
    if (status == STATUS_SUCCESS)
        return {};
    if (status == kUnexpectedRequest || status == -kUnexpectedRequest)
        return Failure::FromStatus(status, "the filter asked for a row or depth this save did not prepare");
    return Failure::FromStatus(status);
}

// The postage stamp: its width and height, then its pixels as the file stores its own, rows in
// the file's order. Each is the picture's pixel nearest the middle of the stamp pixel's share,
// so that an 8-bit stamp indexes the file's colour map.
void AppendPostageStamp(const SaveJob& job, bool topLeft, std::vector<uint8_t>& bytes)
{
    const TgaPicture& p = *job.picture;
    const int64_t longest = std::max(p.width, p.height);
    const int64_t side = TGA_POSTAGE_STAMP_MAX_SIDE;
    const auto Scaled = [&](int64_t length) {
        return longest <= side ? length : std::max<int64_t>(1, (length * side + longest / 2) / longest);
    };
    const int64_t width = Scaled(p.width), height = Scaled(p.height);
    const auto pixelBytes = static_cast<size_t>(job.plan->depth / 8);
    std::vector<uint8_t> row(static_cast<size_t>(p.width) * pixelBytes);
    bytes.push_back(static_cast<uint8_t>(width));
    bytes.push_back(static_cast<uint8_t>(height));
    for (int64_t j = 0; j < height; ++j) {
        const int64_t stampRow = topLeft ? j : height - 1 - j;
        FillStoredRow(job, static_cast<int32_t>((2 * stampRow + 1) * p.height / (2 * height)), row.data());
        for (int64_t i = 0; i < width; ++i) {
            const uint8_t* pixel = row.data() + static_cast<size_t>((2 * i + 1) * p.width / (2 * width)) * pixelBytes;
            bytes.insert(bytes.end(), pixel, pixel + pixelBytes);
        }
    }
}

// The plan a save follows: the caller's, which must be of this picture and agree with the
// options, or one made here.
Failure ChoosePlan(const TgaPicture* picture, const TgaSaveOptions* options, SavePlan& own, const SavePlan*& plan)
{
    Failure failure = CheckPicture(picture);
    if (failure.Failed())
        return failure;
    const int32_t depth = options != nullptr ? options->depth : 0;
    if (options != nullptr && options->plan != nullptr) {
        const TgaSavePlan& given = *options->plan;
        if (given.picture != picture || given.internal == nullptr || (depth != 0 && depth != given.depth))
            return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "the save plan is of another picture or depth");
        plan = static_cast<const SavePlan*>(given.internal);
        return {};
    }
    plan = &own;
    return PlanSave(*picture, depth != 0 ? depth : TgaPictureDefaultDepth(picture), own);
}

// How one save runs, from its options.
struct SaveShape {
    bool rle = TGA_HOST_DEFAULT_RLE != 0;
    bool plain = false;
    bool topLeft = true;
    bool thumbnail = false;
    const TgaMetadata* metadata = nullptr;
};

Failure ReadShape(const TgaSaveOptions* options, SaveShape& shape)
{
    if (options == nullptr)
        return {};
    const TgaSaveOptions& o = *options;
    if (o.depth != 0) {
        if (Failure failure = CheckDepth(o.depth); failure.Failed())
            return failure;
    }
    if (o.origin != TGA_SAVE_TOP_LEFT && o.origin != TGA_SAVE_BOTTOM_LEFT)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT,
                                "the origin is TGA_SAVE_TOP_LEFT or TGA_SAVE_BOTTOM_LEFT, not " +
                                    std::to_string(o.origin));
    shape = SaveShape{.rle = o.rle != 0,
                      .plain = o.plain != 0,
                      .topLeft = o.origin == TGA_SAVE_TOP_LEFT,
                      .thumbnail = o.thumbnail != 0,
                      .metadata = o.metadata};
    if (shape.plain && (shape.thumbnail || shape.metadata != nullptr))
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT,
                                "a plain save writes the filter's bytes alone: it takes no postage stamp or metadata");
    return CheckMetadata(shape.metadata);
}

// A save checked and planned before anything is written.
struct PreparedSave {
    const TgaPicture* picture = nullptr;
    SavePlan own;
    const SavePlan* plan = nullptr;
    SaveShape shape;
};

Failure PrepareSave(const TgaPicture* picture, const TgaSaveOptions* options, PreparedSave& save)
{
    save.picture = picture;
    Failure failure = ChoosePlan(picture, options, save.own, save.plan);
    if (!failure.Failed())
        failure = ReadShape(options, save.shape);
    return failure;
}

// The header's changes: the descriptor's origin, and unless the save is plain its alpha bits
// for the depth and the metadata's image ID.
HeaderChanges HeaderChangesOf(const SaveShape& shape, int32_t depth)
{
    HeaderChanges changes;
    const int origin = shape.topLeft ? TGA_DESCRIPTOR_TOP_TO_BOTTOM : 0;
    if (shape.plain) {
        if (origin != 0)
            changes.descriptor = origin;
        return changes;
    }
    const int attributeBits = depth == 32 ? 8 : depth == 16 ? 1 : 0;
    changes.descriptor = attributeBits | origin;
    if (const TgaMetadata* m = shape.metadata; m != nullptr && m->imageIdLength > 0) {
        changes.imageId = m->imageId;
        changes.imageIdLength = static_cast<uint8_t>(m->imageIdLength);
    }
    return changes;
}

// What the attribute bits hold. A 16 or 32-bit file of an opaque picture has them all set:
// data to keep, not alpha to show, which "no alpha" would misstate next to the declared bits.
int32_t AttributeTypeOf(const TgaPicture& picture, int32_t depth)
{
    if (depth != 16 && depth != 32)
        return TGA_ATTRIBUTES_NONE;
    const bool alpha = picture.form == TGA_FORM_RGBA || picture.form == TGA_FORM_GREY_ALPHA ||
                       (picture.form == TGA_FORM_INDEXED && TgaPictureHasTransparency(&picture));
    return alpha ? TGA_ATTRIBUTES_ALPHA : TGA_ATTRIBUTES_RETAINED;
}

Failure CannotWrite(int systemError)
{
    return Failure::Because(TGA_HOST_ERROR_FILE, std::string("cannot write: ") + std::strerror(systemError),
                            systemError);
}

// The save's failure with the reason its bytes did not arrive: the target's own words or the
// system's, keeping the filter's status where it met the failure at a write. A failure that
// showed only when the last block went out fails a save the filter finished.
Failure WithWriteReason(Failure saved, const KernelStream& stream, const SaveTarget& target)
{
    const bool writing = !saved.Failed() || (saved.hasStatus && saved.status == STATUS_WRITE_FAILED);
    const int32_t systemError = stream.SystemError();
    if (!writing || (systemError == 0 && !target.failure.Failed()))
        return saved;
    Failure failure = target.failure.Failed() ? target.failure : CannotWrite(systemError);
    failure.hasStatus = saved.hasStatus;
    failure.status = saved.status;
    return failure;
}

// The date a save stores: the caller's, else SOURCE_DATE_EPOCH where it is set (the usual way
// to ask tools for reproducible output), else now.
std::time_t SaveTime(const TgaMetadata* metadata)
{
    if (metadata != nullptr && metadata->time != 0)
        return static_cast<std::time_t>(metadata->time);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != 0) {
        char* end = nullptr;
        errno = 0;
        const long long seconds = std::strtoll(epoch, &end, 10);
        if (errno == 0 && *end == 0 && seconds > 0)
            return static_cast<std::time_t>(seconds);
    }
    return std::time(nullptr);
}

// The extension area, the postage stamp and the footer, in one write after the filter's bytes.
// A file too large for the 32-bit offsets of the footer and the extension area ends with the
// pixels.
Failure AppendTrailer(const PreparedSave& save, const SaveJob& job, SavePipeline& pipeline, const SaveTarget& target)
{
    std::vector<uint8_t> stamp;
    if (save.shape.thumbnail && save.picture->width > 0 && save.picture->height > 0)
        AppendPostageStamp(job, save.shape.topLeft, stamp);
    ExtensionFacts facts;
    facts.metadata = save.shape.metadata;
    facts.time = SaveTime(save.shape.metadata);
    facts.attributeType = AttributeTypeOf(*save.picture, save.plan->depth);
    const uint64_t extensionOffset = pipeline.Offset();
    if (!stamp.empty())
        facts.postageStampOffset = extensionOffset + TGA_EXTENSION_SIZE;
    if (!FitsTheFooter(std::max(extensionOffset, facts.postageStampOffset)))
        return {};
    std::vector<uint8_t> bytes;
    AppendExtensionArea(facts, bytes);
    bytes.insert(bytes.end(), stamp.begin(), stamp.end());
    AppendFooter(extensionOffset, bytes);
    if (const int error = pipeline.Write(bytes.data(), bytes.size()); error != 0)
        return target.failure.Failed() ? target.failure : CannotWrite(error);
    return {};
}

// The one way every save runs: fltSave into a buffered kernel file whose blocks the pipeline
// carries to the target, then what the host library adds.
Failure RunSave(const TgaHost& host, const PreparedSave& save, SaveTarget& target)
{
    SavePipeline pipeline(target, HeaderChangesOf(save.shape, save.plan->depth));
    KernelStream stream;
    if (!stream.Open(pipeline))
        return Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory");
    SaveJob job;
    job.picture = save.picture;
    job.plan = save.plan;
    job.store = StorerFor(save.picture->form, save.plan->depth);
    Failure failure = SaveNamed(host, job, stream.Name(), save.shape.rle, save.shape.topLeft);
    failure = WithWriteReason(std::move(failure), stream, target);
    if (!failure.Failed() && !save.shape.plain)
        failure = AppendTrailer(save, job, pipeline, target);
    return failure;
}

// A save to a target made for it, the checks first: nothing is written for a save refused.
template <typename MakeTarget>
int32_t SaveWith(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options, TgaHostError* error,
                 MakeTarget makeTarget)
{
    try {
        if (host == nullptr)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
        PreparedSave save;
        Failure failure = PrepareSave(picture, options, save);
        if (!failure.Failed())
            failure = makeTarget([&](SaveTarget& target) { return RunSave(*host, save, target); });
        return Report(failure, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

// A failure another public function of the library reported, on its way to this one's caller.
Failure FromError(const TgaHostError& error)
{
    return Failure::Because(error.code, error.message, error.systemError);
}

} // namespace

} // namespace tgahost

using namespace tgahost;

extern "C" {

void TgaSaveOptionsInit(TgaSaveOptions* options)
{
    if (options == nullptr)
        return;
    *options = TgaSaveOptions{};
    options->rle = TGA_HOST_DEFAULT_RLE;
    options->origin = TGA_SAVE_TOP_LEFT;
}

void TgaMetadataInit(TgaMetadata* metadata)
{
    if (metadata != nullptr)
        *metadata = TgaMetadata{};
}

int32_t TgaPictureDefaultDepth(const TgaPicture* picture)
{
    if (picture == nullptr)
        return 24;
    if (picture->form == TGA_FORM_RGBA || picture->form == TGA_FORM_GREY_ALPHA || TgaPictureHasTransparency(picture))
        return 32;
    return picture->form == TGA_FORM_GREY || picture->form == TGA_FORM_INDEXED ? 8 : 24;
}

int32_t TgaPictureCheckSave(const TgaPicture* picture, int32_t depth, TgaSavePlan* plan, TgaHostError* error)
{
    if (plan != nullptr)
        *plan = TgaSavePlan{};
    try {
        Failure failure = CheckPicture(picture);
        auto made = std::make_unique<SavePlan>();
        if (!failure.Failed())
            failure = PlanSave(*picture, depth != 0 ? depth : TgaPictureDefaultDepth(picture), *made);
        if (!failure.Failed() && plan != nullptr) {
            plan->depth = made->depth;
            plan->losses = made->losses;
            std::snprintf(plan->warning, sizeof plan->warning, "%s", LossWords(made->losses));
            plan->picture = picture;
            plan->internal = made.release();
        }
        return Report(failure, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

void TgaSavePlanFree(TgaSavePlan* plan)
{
    if (plan == nullptr)
        return;
    delete static_cast<SavePlan*>(plan->internal);
    *plan = TgaSavePlan{};
}

int32_t TgaMetadataCheck(const TgaMetadata* metadata, TgaHostError* error)
{
    try {
        return Report(CheckMetadata(metadata), error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaSaveOptionsCheck(const TgaSaveOptions* options, TgaHostError* error)
{
    try {
        SaveShape shape;
        return Report(ReadShape(options, shape), error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaHostSave(const TgaHost* host, const TgaPicture* picture, const char* path, const TgaSaveOptions* options,
                    TgaHostError* error)
{
    if (path == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    return SaveWith(host, picture, options, error, [&](auto run) {
        TgaHostError refused{};
        TgaOutput* output = TgaOutputCreate(path, nullptr, &refused);
        if (output == nullptr)
            return FromError(refused);
        DescriptorTarget target(TgaOutputDescriptor(output));
        const Failure failure = run(target);
        if (failure.Failed()) {
            TgaOutputDiscard(output);
            return failure;
        }
        return TgaOutputCommit(output, &refused) == TGA_HOST_OK ? Failure{} : FromError(refused);
    });
}

int32_t TgaHostSaveOutput(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                          TgaOutput* output, TgaHostError* error)
{
    if (output == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    return SaveWith(host, picture, options, error, [&](auto run) {
        DescriptorTarget target(TgaOutputDescriptor(output));
        return run(target);
    });
}

int32_t TgaHostSaveDescriptor(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                              int descriptor, TgaHostError* error)
{
    if (descriptor < 0)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "the descriptor is not open", EBADF), error);
    return SaveWith(host, picture, options, error, [&](auto run) {
        DescriptorTarget target(descriptor);
        return run(target);
    });
}

int32_t TgaHostSaveWriter(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                          TgaWriteFunction write, void* context, TgaHostError* error)
{
    if (write == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    return SaveWith(host, picture, options, error, [&](auto run) {
        FunctionTarget target(write, context);
        return run(target);
    });
}

int32_t TgaHostSaveMemory(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                          TgaBytes* file, TgaHostError* error)
{
    if (file == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    *file = TgaBytes{};
    return SaveWith(host, picture, options, error, [&](auto run) {
        MemoryTarget target(EffectiveLimit(options != nullptr ? options->maxBytes : 0, TGA_HOST_DEFAULT_MAX_BYTES));
        if (!target.Open())
            return Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory");
        const Failure failure = run(target);
        target.Close();
        if (failure.Failed())
            return failure;
        static_assert(sizeof file->name >= KERNEL_MEMORY_NAME_CAPACITY);
        std::memcpy(file->name, target.Sink().Name(), KERNEL_MEMORY_NAME_CAPACITY);
        KernelMemoryFileBytes(target.Sink().Name(), &file->data, &file->size);
        target.Sink().Release();
        return Failure{};
    });
}

} // extern "C"
