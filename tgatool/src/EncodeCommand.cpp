// EncodeCommand.cpp - `tgatool encode`: a PNG, JPEG, GIF, BMP, PNM/PAM, WebP, TIFF or TGA file to TGA.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Batch.h"
#include "Command.h"
#include "Inputs.h"
#include "PendingOutput.h"
#include "PictureFiles.h"
#include "TgaFilter.h"
#include "TgaFormat.h"
#include "TgaHost.h"

namespace tgatool {

namespace {

// A save's plan, released however the command ends.
struct SavePlan {
    TgaSavePlan plan{};
    SavePlan() = default;
    SavePlan(const SavePlan&) = delete;
    SavePlan& operator=(const SavePlan&) = delete;
    ~SavePlan() { TgaSavePlanFree(&plan); }
};

// The most --frame takes: the frames a reader counts.
constexpr uint64_t kMostFrames = UINT32_MAX;

// Names that promise a form encode does not write.
const std::map<std::string, const char*> kOtherImageExtensions = {
    {".png", "PNG"},  {".jpg", "JPEG"}, {".jpeg", "JPEG"}, {".bmp", "BMP"},  {".gif", "GIF"},
    {".pam", "PAM"},  {".pnm", "PNM"},  {".ppm", "PPM"},   {".pgm", "PGM"},  {".pbm", "PBM"},
    {".tif", "TIFF"}, {".tiff", "TIFF"}, {".webp", "WebP"}, {".psd", "PSD"}, {".ico", "ICO"},
};

bool IsTgaExtension(const std::string& extension)
{
    for (int i = 0; const char* name = TgaFileExtension(i); ++i)
        if (extension == std::string(".") + name)
            return true;
    return false;
}

// encode writes TGA only: a name that promises another form is refused (false, with the usage
// error's exit status in `usage`); any other name that is not a TGA one, unless it is a device,
// is written with a warning.
bool CheckOutputName(const Context& context, const std::string& out, int& usage)
{
    const std::string extension = LowerExtension(out);
    if (IsStandardStream(out) || IsTgaExtension(extension))
        return true;
    const auto other = kOtherImageExtensions.find(extension);
    if (other != kOtherImageExtensions.end()) {
        usage = UsageError(context, out + " names a " + other->second + " file, but encode writes TGA; name it .tga");
        return false;
    }
    struct stat status {};
    const bool device = stat(out.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
    if (!device)
        Warn(context, out, "the name does not end in .tga; TGA data is written to it");
    return true;
}

// --origin: where the first stored row sits.
bool ReadOrigin(const Context& context, const Arguments& args, TgaSaveOptions& options, int& usage)
{
    const std::string* origin = args.Value("origin");
    if (origin == nullptr)
        return true;
    if (*origin == "top-left" || *origin == "bottom-left") {
        options.origin = *origin == "top-left" ? TGA_SAVE_TOP_LEFT : TGA_SAVE_BOTTOM_LEFT;
        return true;
    }
    usage = UsageError(context, "--origin takes bottom-left or top-left, not " + *origin);
    return false;
}

// --author and --comment (one line each, at most four); the texts stay in `args`.
bool ReadFileTexts(const Context& context, const Arguments& args, TgaMetadata& metadata, bool& given, int& usage)
{
    if (const std::string* author = args.Value("author")) {
        metadata.author = author->c_str();
        given = true;
    }
    int lines = 0;
    for (const GivenOption& option : args.options) {
        if (std::strcmp(option.rule->longName, "comment") != 0)
            continue;
        if (lines == TGA_EXTENSION_COMMENT_LINES) {
            usage = UsageError(context, "--comment is given at most four times: a TGA file holds four comment lines");
            return false;
        }
        metadata.comments[lines++] = option.value.c_str();
        given = true;
    }
    return true;
}

// The save's options, checked by the host library as they are read; false with the usage
// error's exit status in `usage`. `metadata` takes what --author and --comment give.
bool ReadSaveOptions(const Context& context, const Arguments& args, TgaSaveOptions& options, TgaMetadata& metadata,
                     Limits& limits, int& usage)
{
    if (const std::string* depth = args.Value("depth")) {
        if (*depth != "8" && *depth != "16" && *depth != "24" && *depth != "32") {
            usage = UsageError(context, "--depth takes 8, 16, 24 or 32, not " + *depth);
            return false;
        }
        options.depth = std::stoi(*depth);
    }
    options.rle = args.Has("rle") ? 1 : 0;
    options.thumbnail = args.Has("thumbnail") ? 1 : 0;
    options.plain = args.Has("plain") ? 1 : 0;
    bool texts = false;
    if (!ReadOrigin(context, args, options, usage) || !ReadFileTexts(context, args, metadata, texts, usage))
        return false;
    if (texts)
        options.metadata = &metadata;
    TgaHostError refused{};
    if (TgaSaveOptionsCheck(&options, &refused) != TGA_HOST_OK) {
        usage = UsageError(context, refused.message);
        return false;
    }
    return ReadLimitsOption(context, args, limits, usage);
}

// A TGA file read back for a re-encode keeps its own depth when none is asked for: a 16-bit
// (or 15-bit) true-colour file stays 16-bit, where its picture alone would default to 24.
int32_t DefaultDepthOfTga(const InputBytes& input, const TgaPicture& picture)
{
    if (input.bytes.size >= TGA_HEADER_SIZE) {
        const TgaHeader header = TgaReadHeader(input.bytes.data);
        if (TgaPixelKind(header.imageType) == TGA_TYPE_TRUE_COLOUR &&
            (header.pixelDepth == 15 || header.pixelDepth == 16))
            return 16;
    }
    return TgaPictureDefaultDepth(&picture);
}

// Reads the input in the form its first bytes said, and the depth it is saved at when none is
// asked for.
bool ReadAnyPicture(const Context& context, const InputBytes& input, const Limits& limits,
                    const ReadRequest& request, Picture& picture, ReadNotes& notes, int32_t& defaultDepth,
                    std::string& error)
{
    const uint8_t* bytes = input.bytes.data;
    const uint64_t size = input.bytes.size;
    if (input.form == InputForm::Tga) {
        if (request.frame > 0) {
            error = "--frame " + std::to_string(uint64_t{request.frame} + 1) + ": a TGA file holds one picture";
            return false;
        }
        const TgaLoadOptions options = limits.Load();
        TgaHostError failure{};
        if (TgaHostLoadMemory(context.host, bytes, size, &options, &picture.picture, &failure) != TGA_HOST_OK) {
            error = WithLimitHint(failure);
            return false;
        }
        defaultDepth = DefaultDepthOfTga(input, picture.picture);
        return true;
    }
    ReadFailure failure;
    if (!ReadPicture(input.form, bytes, size, limits.Read(), picture, failure, request, &notes)) {
        error = ReadFailureWords(input, failure);
        return false;
    }
    defaultDepth = TgaPictureDefaultDepth(&picture.picture);
    return true;
}

// Writes the TGA file to `out`: standard output as it comes, any other output through the
// host library's, which takes the target's name only once complete.
bool SaveTga(const Context& context, const Picture& picture, const TgaSaveOptions& options, const std::string& out,
             PendingOutput& output, std::string& error)
{
    TgaHostError failure{};
    const int32_t saved =
        IsStandardStream(out)
            ? TgaHostSaveDescriptor(context.host, &picture.picture, &options, STDOUT_FILENO, &failure)
            : TgaHostSaveOutput(context.host, &picture.picture, &options, output.Get(), &failure);
    if (saved != TGA_HOST_OK) {
        error = failure.message;
        return false;
    }
    return IsStandardStream(out) || output.Commit(error);
}

// What every file of an encode is saved with.
struct EncodeSettings {
    TgaSaveOptions options; // depth 0: each input's own default
    TgaMetadata metadata;
    Limits limits;
    ReadRequest request;
    bool frameGiven = false; // --frame: no warning that a file holds several
    bool noClobber = false;
    const std::vector<FileIdentity>* inputs = nullptr;

    EncodeSettings()
    {
        TgaSaveOptionsInit(&options);
        TgaMetadataInit(&metadata);
    }
};

std::string Detail(const std::string& in, InputForm form, const std::string& out, const TgaPicture& picture,
                   const TgaSaveOptions& options, const ReadRequest& request, const ReadNotes& notes)
{
    std::string frame;
    if (notes.frames > 1)
        frame = std::string(", ") + (notes.pages ? "page " : "frame ") + std::to_string(uint64_t{request.frame} + 1) +
                " of " + std::to_string(notes.frames);
    std::string orientation;
    if (notes.orientation > 1)
        orientation = std::string(", EXIF orientation ") + std::to_string(notes.orientation) +
                      (request.autoOrient ? " applied" : " kept as stored");
    return in + " (" + InputFormName(form) + ") -> " + (IsStandardStream(out) ? "standard output" : out) + ": " +
           std::to_string(picture.width) + " x " + std::to_string(picture.height) + " " + FormName(picture.form) +
           ", " + std::to_string(options.depth) + "-bit TGA" + (options.rle != 0 ? ", RLE" : "") +
           (options.origin == TGA_SAVE_BOTTOM_LEFT ? ", bottom-left" : "") + frame + orientation;
}

// A file of several pictures, read without --frame, says which one became the TGA file.
std::string SeveralPicturesWords(InputForm form, const ReadNotes& notes)
{
    const std::string count = std::to_string(notes.frames);
    if (notes.pages)
        return std::string("a ") + InputFormName(form) + " of " + count + " pages: page 1 is taken (--frame N takes another)";
    return std::string("an animated ") + InputFormName(form) + " of " + count +
           " frames: frame 1 is taken (--frame N takes another)";
}

// The output is set up first, so that a target that may not be written is refused before the
// input is read.
Outcome EncodeOne(const Context& context, const EncodeSettings& settings, const std::string& in,
                  const std::string& out)
{
    PendingOutput output;
    std::string error;
    if (!IsStandardStream(out) && !output.Create(out, OutputRules{settings.noClobber, settings.inputs}, error))
        return Failure(out, error);

    InputBytes input;
    Picture picture;
    ReadNotes notes;
    int32_t defaultDepth = 0;
    if (!ReadPictureInput(context.host, in, settings.limits, input, error) ||
        !ReadAnyPicture(context, input, settings.limits, settings.request, picture, notes, defaultDepth, error))
        return Failure(in, error);
    const InputForm form = input.form;
    TgaBytesFree(&input.bytes);
    TgaSaveOptions options = settings.options;
    if (options.depth == 0)
        options.depth = defaultDepth;

    // The save is planned once: the plan's warning is the library's, and the save takes the plan.
    TgaHostError refused{};
    SavePlan plan;
    if (TgaPictureCheckSave(&picture.picture, options.depth, &plan.plan, &refused) != TGA_HOST_OK)
        return Failure(in, refused.message);
    std::vector<std::pair<std::string, std::string>> warnings;
    if (notes.frames > 1 && !settings.frameGiven)
        warnings.emplace_back(in, SeveralPicturesWords(form, notes));
    if (plan.plan.warning[0] != 0)
        warnings.emplace_back(in, plan.plan.warning);
    options.plan = &plan.plan;

    Outcome outcome = SaveTga(context, picture, options, out, output, error)
                          ? Success(Detail(in, form, out, picture.picture, options, settings.request, notes))
                          : Failure(out, error);
    outcome.warnings = std::move(warnings);
    return outcome;
}

Conversion Converter(const Context& context, const EncodeSettings& settings)
{
    return [&context, &settings](const std::string& in, const std::string& out) {
        return EncodeOne(context, settings, in, out);
    };
}

// encode IN OUT.tga
int EncodeSingle(Context& context, const Arguments& args, EncodeSettings& settings)
{
    if (args.operands.size() != 2)
        return UsageError(context, "takes IN OUT.tga, or --out-dir DIR with inputs");
    const std::string& in = args.operands[0];
    const std::string& out = args.operands[1];
    std::error_code ignored;
    if (!out.empty() && (out.back() == '/' || std::filesystem::is_directory(out, ignored))) {
        if (IsStandardStream(in))
            return UsageError(context, out + " names a folder: name the output file in it");
        std::filesystem::path named = std::filesystem::path(out) / std::filesystem::path(in).filename();
        named.replace_extension(".tga");
        return UsageError(context, out + " names a folder: name the output (" + named.string() +
                                       "), or give --out-dir " + out + " for any number of inputs");
    }
    if (IsStandardStream(out) && isatty(STDOUT_FILENO) == 1)
        return UsageError(context, "TGA data is not written to a terminal; redirect standard output "
                                   "(tgatool encode IN - > OUT.tga) or name an output file");
    int usage = 0;
    if (!CheckOutputName(context, out, usage))
        return usage;
    std::vector<FileIdentity> inputs;
    settings.inputs = &inputs;
    AddIdentity(in, inputs);
    if (IsStandardStream(out) && StandardOutputIsAnInput(inputs)) {
        Report("-", "standard output is the input file; it is not written over");
        return kExitFailed;
    }
    return ReportSingle(context, Guarded(Converter(context, settings), in, out));
}

} // namespace

int RunEncode(Context& context, const Arguments& args)
{
    EncodeSettings settings;
    int usage = 0;
    if (!ReadSaveOptions(context, args, settings.options, settings.metadata, settings.limits, usage))
        return usage;
    settings.noClobber = args.Has("no-clobber");
    settings.request.autoOrient = !args.Has("no-auto-orient");
    uint64_t jobs = DefaultJobs();
    uint64_t frame = 1;
    if (!ReadCountOption(context, args, "jobs", kMaxJobs, jobs, usage) ||
        !ReadCountOption(context, args, "frame", kMostFrames, frame, usage))
        return usage;
    settings.request.frame = static_cast<uint32_t>(frame - 1);
    settings.frameGiven = args.Has("frame");
    const std::string* outDir = args.Value("out-dir");
    if (outDir == nullptr)
        return EncodeSingle(context, args, settings);
    std::vector<FileIdentity> inputs;
    settings.inputs = &inputs;
    return RunBatch(context, BatchKind{"encoding", "encoded", ".tga"}, args.operands, *outDir,
                    static_cast<unsigned>(jobs), inputs, Converter(context, settings));
}

} // namespace tgatool
