// DecodeCommand.cpp - `tgatool decode`: TGA files to PNG or PAM, one, or a batch into a folder.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Batch.h"
#include "Command.h"
#include "Inputs.h"
#include "PendingOutput.h"
#include "PictureFiles.h"

namespace tgatool {

namespace {

// The host library reads an uncompressed file in at most this many parts at once.
constexpr uint64_t kMaxThreads = 64;

// The settings start at Png, which is what standard output and a batch get without --format.
enum class OutputFormat { Png, Pam };

// One set serves every conversion of a run and is handed on by reference, so it has to be complete
// before the first conversion starts and must not change while the threads of a batch read it.
struct DecodeSettings {
    OutputFormat format = OutputFormat::Png;
    int pngLevel = kDefaultPngLevel;
    Limits limits;
    int32_t threads = 1; // parts of an uncompressed file read at once
    unsigned pngThreads = 1; // threads that compress a PNG's image data
    int32_t alpha = TGA_ALPHA_AUTO;
    bool thumbnail = false; // the postage stamp, not the picture
    bool noClobber = false;
    // Points at a vector local to DecodeSingle or DecodeBatch, which has to outlive the
    // conversions. Both set the pointer while the vector is still empty; identities added later
    // are seen through it.
    const std::vector<FileIdentity>* inputs = nullptr;
};

bool WritePictureTo(std::FILE* stream, const TgaPicture& picture, const DecodeSettings& settings, std::string& error)
{
    // The level and the thread count matter to PNG alone.
    return settings.format == OutputFormat::Png ? WritePng(stream, picture, settings.pngLevel, settings.pngThreads, error)
                                                : WritePam(stream, picture, error);
}

// `format` keeps its value when this returns false. Case does not matter: "A.PNG" gives Png, while
// "A.tga" or a name without an extension is refused.
bool FormatFromName(const std::string& path, OutputFormat& format)
{
    const std::string extension = LowerExtension(path);
    if (extension == ".png")
        format = OutputFormat::Png;
    else if (extension == ".pam")
        format = OutputFormat::Pam;
    else
        return false;
    return true;
}

// A path is loaded by the host library, which reads a stream or pipe once; standard input is
// read into memory first.
int32_t LoadTga(const Context& context, const std::string& in, const DecodeSettings& settings, Picture& picture,
                TgaHostError& error)
{
    // The limits supply the starting options and the other settings are laid over them, so the
    // path and the memory route load under the same rules.
    TgaLoadOptions options = settings.limits.Load();
    options.threads = settings.threads;
    options.alpha = settings.alpha;
    const auto fromPath = settings.thumbnail ? TgaHostLoadPostageStamp : TgaHostLoad;
    const auto fromMemory = settings.thumbnail ? TgaHostLoadPostageStampMemory : TgaHostLoadMemory;
    if (!IsStandardStream(in))
        return fromPath(context.host, in.c_str(), &options, &picture.picture, &error);
    // `input` holds the bytes the load below reads, so it has to live until that call returns. A
    // failed read skips the load and passes its own status on.
    InputBytes input;
    const int32_t read = ReadTgaStandardInput(context.host, settings.limits, input, error);
    return read != TGA_HOST_OK
               ? read
               : fromMemory(context.host, input.bytes.data, input.bytes.size, &options, &picture.picture, &error);
}

// --alpha: what the host library makes of a file's attribute data.
bool ReadAlphaOption(const Context& context, const Arguments& args, int32_t& alpha, int& usage)
{
    const std::string* policy = args.Value("alpha");
    if (policy == nullptr)
        return true;
    const std::pair<const char*, int32_t> policies[] = {
        {"auto", TGA_ALPHA_AUTO}, {"keep", TGA_ALPHA_KEEP}, {"opaque", TGA_ALPHA_OPAQUE}};
    // The match is exact: "Keep" or an empty value falls through to the usage error, and `alpha`
    // stays as it was.
    for (const auto& [name, value] : policies)
        if (*policy == name) {
            alpha = value;
            return true;
        }
    usage = UsageError(context, "--alpha takes auto, keep or opaque, not " + *policy);
    return false;
}

std::string Detail(const std::string& in, const std::string& out, const TgaPicture& picture, const std::string& what)
{
    return in + " -> " + out + ": " + std::to_string(picture.width) + " x " + std::to_string(picture.imageHeight) +
           " " + FormName(picture.form) + ", " + what;
}

// The output is set up first, so that a target that may not be written is refused before any
// decoding, and a temporary exists only while its input is read and converted.
Outcome DecodeOne(const Context& context, const DecodeSettings& settings, const std::string& in,
                  const std::string& out)
{
    const std::string what = std::string(settings.thumbnail ? "postage stamp, " : "") +
                             (settings.format == OutputFormat::Png ? "PNG" : "PAM");
    PendingOutput output;
    std::string why;
    // For "-" nothing is created, so the branch for standard output below has to return before
    // Stream and Commit are reached.
    if (!IsStandardStream(out) && !output.Create(out, OutputRules{settings.noClobber, settings.inputs}, why))
        return Failure(out, why);
    Picture picture;
    TgaHostError error{};
    // A failed load is blamed on the input. When OtherFormWords returns true, its words in `why`
    // are shown; otherwise the host library's error is, through WithLimitHint.
    if (LoadTga(context, in, settings, picture, error) != TGA_HOST_OK)
        return Failure(in, OtherFormWords(in, error, why) ? why : WithLimitHint(error));
    if (IsStandardStream(out)) {
        // Bytes already sent to standard output cannot be taken back, so there is nothing to
        // commit here. The flag tells the caller that the stream failed, not the input.
        if (!WritePictureTo(stdout, picture.picture, settings, why)) {
            Outcome lost = Failure("-", why);
            lost.standardOutputLost = true;
            return lost;
        }
        return Success(Detail(in, "standard output", picture.picture, what));
    }
    std::FILE* stream = output.Stream();
    if (stream == nullptr)
        return Failure(out, std::string("cannot open the output for writing: ") + std::strerror(errno));
    // && keeps Commit from running after a failed write, so a half-written picture does not become
    // the output. Whichever step fails, the message names the output file.
    if (!WritePictureTo(stream, picture.picture, settings, why) || !output.Commit(why))
        return Failure(out, why);
    return Success(Detail(in, out, picture.picture, what));
}

// The returned function holds references to the context and the settings, not copies, so both must
// outlive it. A batch calls it from several threads at once, which works because DecodeOne takes
// both as const and keeps its picture, output and error words local.
Conversion Converter(const Context& context, const DecodeSettings& settings)
{
    return [&context, &settings](const std::string& in, const std::string& out) {
        return DecodeOne(context, settings, in, out);
    };
}

// The options of decode, checked; false with the usage error's exit status in `usage`.
bool ReadDecodeSettings(const Context& context, const Arguments& args, DecodeSettings& settings, unsigned& jobs,
                        int& usage)
{
    settings.noClobber = args.Has("no-clobber");
    settings.thumbnail = args.Has("thumbnail");
    if (!ReadLimitsOption(context, args, settings.limits, usage) ||
        !ReadAlphaOption(context, args, settings.alpha, usage))
        return false;
    if (const std::string* formatName = args.Value("format")) {
        if (*formatName == "png") {
            settings.format = OutputFormat::Png;
        } else if (*formatName == "pam") {
            settings.format = OutputFormat::Pam;
        } else {
            usage = UsageError(context, "--format takes png or pam, not " + *formatName);
            return false;
        }
    }
    if (const std::string* level = args.Value("png-level")) {
        // The length test turns away "10" and an empty value, and has to come before the look at
        // the first character.
        if (level->size() != 1 || (*level)[0] < '0' || (*level)[0] > '9') {
            usage = UsageError(context, "--png-level takes 0 (none) to 9 (smallest), not " + *level);
            return false;
        }
        // --fast clashes with any level, even 1. The level itself is checked first, so a bad level
        // is reported before the clash.
        if (args.Has("fast")) {
            usage = UsageError(context, "--fast is --png-level 1; give one of them");
            return false;
        }
        settings.pngLevel = (*level)[0] - '0';
    } else if (args.Has("fast")) {
        settings.pngLevel = 1;
    }
    // The defaults are set first because ReadCountOption leaves them in place when an option is
    // absent. Its upper bounds, 256 jobs and 64 threads, keep the casts below from losing
    // anything.
    uint64_t jobCount = DefaultJobs();
    uint64_t threads = 1;
    if (!ReadCountOption(context, args, "jobs", kMaxJobs, jobCount, usage) ||
        !ReadCountOption(context, args, "threads", kMaxThreads, threads, usage))
        return false;
    jobs = static_cast<unsigned>(jobCount);
    settings.threads = static_cast<int32_t>(threads);
    return true;
}

// decode IN OUT: the output's format from its name, or --format for standard output.
int DecodeSingle(Context& context, const Arguments& args, DecodeSettings& settings)
{
    const std::vector<std::string>& files = args.operands;
    if (files.size() != 2)
        return UsageError(context, "takes IN.tga OUT.png (or OUT.pam), or --out-dir DIR with inputs");
    const bool toStandardOutput = IsStandardStream(files[1]);
    // Refused even when the option and the name agree, so that the two can never contradict each
    // other.
    if (args.Value("format") != nullptr && !toStandardOutput)
        return UsageError(context, "--format goes with --out-dir or '-'; an output file takes its format from its name");
    if (!toStandardOutput && !FormatFromName(files[1], settings.format))
        return UsageError(context, "cannot tell the output format from " + files[1] +
                                       "; name it .png or .pam (several inputs go with --out-dir DIR)");
    // Has to follow the reading of the format, since the message names it.
    if (toStandardOutput && isatty(STDOUT_FILENO) == 1)
        return UsageError(context, std::string(settings.format == OutputFormat::Png ? "PNG" : "PAM") +
                                       " data is not written to a terminal; redirect standard output "
                                       "(tgatool decode IN.tga - > OUT.png) or name an output file");
    // Lives until the conversion below is over, which covers every use through settings.inputs.
    // The input's identity goes in before the test of standard output and before DecodeOne hands
    // the list to its output.
    std::vector<FileIdentity> inputs;
    settings.inputs = &inputs;
    AddIdentity(files[0], inputs);
    // Standard output is already open and never passes through PendingOutput::Create, so it is
    // compared with the input here. With `decode a.tga - >> a.tga` the picture would otherwise be
    // appended to its own source.
    if (toStandardOutput && StandardOutputIsAnInput(inputs)) {
        Report("-", "standard output is the input file; it is not written over");
        return kExitFailed;
    }
    return ReportSingle(context, Guarded(Converter(context, settings), files[0], files[1]));
}

// decode --out-dir DIR IN...
int DecodeBatch(const Context& context, const Arguments& args, DecodeSettings& settings, unsigned jobs,
                const std::string& outDir)
{
    // RunBatch gets this same vector and puts the identities of the inputs into it; the
    // conversions read them through settings.inputs.
    std::vector<FileIdentity> inputs;
    settings.inputs = &inputs;
    // The cores are shared by the files decoded at once.
    settings.pngThreads = std::max(1u, DefaultJobs() / std::max<unsigned>(1, std::min<unsigned>(
                                                                    jobs, static_cast<unsigned>(args.operands.size()))));
    const BatchKind kind{"decoding", "decoded", settings.format == OutputFormat::Png ? ".png" : ".pam"};
    return RunBatch(context, kind, args.operands, outDir, jobs, inputs, Converter(context, settings));
}

} // namespace

// The options are checked in full before the operands are looked at, so a bad option is the first
// thing reported. Whether --out-dir is given then decides between one conversion and a batch.
int RunDecode(Context& context, const Arguments& args)
{
    DecodeSettings settings;
    unsigned jobs = 1;
    int usage = 0;
    if (!ReadDecodeSettings(context, args, settings, jobs, usage))
        return usage;
    const std::string* outDir = args.Value("out-dir");
    // A single picture may use every CPU for its PNG. DecodeBatch replaces this with a share: 16
    // CPUs, 8 jobs and 3 files give 16 / min(8, 3) = 5 threads a file, and never less than 1.
    settings.pngThreads = DefaultJobs();
    return outDir == nullptr ? DecodeSingle(context, args, settings)
                             : DecodeBatch(context, args, settings, jobs, *outDir);
}

} // namespace tgatool
