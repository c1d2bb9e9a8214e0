// Save.cpp - fltSave of a picture: the plan of what a depth keeps and loses, the prepared
// bitmap, row buffer and colour table, and each row filled in the file's layout by the row
// callback.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "HostInternal.h"
#include "ImgKernelFiles.h"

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
    std::vector<uint8_t> indices; // 8 bits: width x height, top row first; empty for an indexed picture
};

Failure PlanEightBits(const TgaPicture& p, SavePlan& plan)
{
    if (TgaPictureHasTransparency(&p))
        return Failure::Because(TGA_HOST_ERROR_UNSUPPORTED,
                                "8-bit TGA files hold no transparency and this picture has transparent pixels; "
                                "save at 32 bits to keep them, or 16 for one bit of it");
    plan.table.assign(256, PaletteEntry{0, 0, 0, 0});
    const auto width = static_cast<size_t>(p.width);
    // An indexed picture's rows are the file's as they stand; every other form gets indices of
    // the plan's own.
    if (p.form != TGA_FORM_INDEXED)
        plan.indices.resize(width * static_cast<size_t>(p.height));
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
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x)
                plan.indices[static_cast<size_t>(y) * width + static_cast<size_t>(x)] =
                    p.pixels[y * p.stride + static_cast<int64_t>(x) * p.channels];
        return {};
    default: {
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

Failure PlanSave(const TgaPicture& p, int32_t depth, SavePlan& plan)
{
    plan.depth = depth;
    if (depth != 8 && depth != 16 && depth != 24 && depth != 32)
        return Failure::Because(TGA_HOST_ERROR_ARGUMENT, "TGA depth " + std::to_string(depth) +
                                                             " is not one of 8, 16, 24, 32");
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
        if (job.plan->indices.empty()) // an indexed picture's rows are the file's
            std::memcpy(out, in, static_cast<size_t>(width));
        else
            std::memcpy(out, job.plan->indices.data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                        static_cast<size_t>(width));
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

Failure SaveNamed(const TgaHost& host, const TgaPicture& picture, const std::string& name, const SavePlan& plan,
                  bool rle)
{
    const int32_t depth = plan.depth;

    Bitmap source{};
    source.recordSize = sizeof(Bitmap);
    source.width = picture.width;
    source.height = picture.height;
    source.bitsPerPixel = picture.channels * 8;
    source.viewPerspective = VIEW_TOP_LEFT;
    source.pixels = picture.pixels;
    source.stride = picture.stride;

    SaveJob job;
    job.picture = &picture;
    job.plan = &plan;
    job.store = StorerFor(picture.form, depth);

    FilterSaveRequest request{};
    request.recordSize = sizeof(FilterSaveRequest);
    request.fileName = name.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = depth;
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
    return PlanSave(*picture, depth != 0 ? depth : TgaDefaultDepth(picture), own);
}

bool WantsRle(const TgaSaveOptions* options)
{
    return options != nullptr ? options->rle != 0 : TGA_HOST_DEFAULT_RLE != 0;
}

} // namespace

} // namespace tgahost

using namespace tgahost;

extern "C" {

int32_t TgaDefaultDepth(const TgaPicture* picture)
{
    if (picture == nullptr)
        return 24;
    if (picture->form == TGA_FORM_RGBA || picture->form == TGA_FORM_GREY_ALPHA || TgaPictureHasTransparency(picture))
        return 32;
    return picture->form == TGA_FORM_GREY || picture->form == TGA_FORM_INDEXED ? 8 : 24;
}

int32_t TgaCheckSave(const TgaPicture* picture, int32_t depth, TgaSavePlan* plan, TgaHostError* error)
{
    if (plan != nullptr)
        *plan = TgaSavePlan{};
    try {
        Failure failure = CheckPicture(picture);
        auto made = std::make_unique<SavePlan>();
        if (!failure.Failed())
            failure = PlanSave(*picture, depth != 0 ? depth : TgaDefaultDepth(picture), *made);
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

int32_t TgaHostSave(const TgaHost* host, const TgaPicture* picture, const char* path, const TgaSaveOptions* options,
                    TgaHostError* error)
{
    try {
        if (host == nullptr || path == nullptr)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
        SavePlan own;
        const SavePlan* plan = nullptr;
        Failure failure = ChoosePlan(picture, options, own, plan);
        if (!failure.Failed())
            failure = SaveNamed(*host, *picture, DiskName(path), *plan, WantsRle(options));
        return Report(failure, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

int32_t TgaHostSaveMemory(const TgaHost* host, const TgaPicture* picture, const TgaSaveOptions* options,
                          TgaBytes* file, TgaHostError* error)
{
    try {
        if (host == nullptr || file == nullptr)
            return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
        *file = TgaBytes{};
        SavePlan own;
        const SavePlan* plan = nullptr;
        Failure failure = ChoosePlan(picture, options, own, plan);
        if (failure.Failed())
            return Report(failure, error);
        const uint64_t limit = EffectiveLimit(options != nullptr ? options->maxBytes : 0, TGA_HOST_DEFAULT_MAX_BYTES);
        MemoryFile sink;
        if (!sink.Sink(limit))
            return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
        failure = SaveNamed(*host, *picture, sink.Name(), *plan, WantsRle(options));
        const uint8_t* bytes = nullptr;
        uint64_t size = 0;
        KernelMemoryFileBytes(sink.Name(), &bytes, &size);
        if (failure.hasStatus && failure.status == STATUS_WRITE_FAILED && size >= limit)
            failure = Failure::Because(TGA_HOST_ERROR_LIMIT, "the file passes the limit of " + MiB(limit));
        if (failure.Failed())
            return Report(failure, error);
        static_assert(sizeof file->name >= KERNEL_MEMORY_NAME_CAPACITY);
        std::memcpy(file->name, sink.Name(), KERNEL_MEMORY_NAME_CAPACITY);
        file->data = bytes;
        file->size = size;
        sink.Release();
        return Report({}, error);
    } catch (const std::bad_alloc&) {
        return Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
}

} // extern "C"
