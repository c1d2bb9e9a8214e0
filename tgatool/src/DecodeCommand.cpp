// DecodeCommand.cpp - `tgatool decode`: TGA files to PNG or PAM, one, or a batch into a folder.
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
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

enum class OutputFormat { Png, Pam };

struct DecodeSettings {
    OutputFormat format = OutputFormat::Png;
    int pngLevel = kDefaultPngLevel;
    Limits limits;
    int32_t threads = 1; // parts of an uncompressed file read at once
    int32_t alpha = TGA_ALPHA_AUTO;
    bool thumbnail = false; // the postage stamp, not the picture
    bool noClobber = false;
    const std::vector<FileIdentity>* inputs = nullptr;
};

bool WritePictureTo(std::FILE* stream, const TgaPicture& picture, const DecodeSettings& settings, std::string& error)
{
    return settings.format == OutputFormat::Png ? WritePng(stream, picture, settings.pngLevel, error)
                                                : WritePam(stream, picture, error);
}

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
    TgaLoadOptions options = settings.limits.Load();
    options.threads = settings.threads;
    options.alpha = settings.alpha;
    const auto fromPath = settings.thumbnail ? TgaHostLoadPostageStamp : TgaHostLoad;
    const auto fromMemory = settings.thumbnail ? TgaHostLoadPostageStampMemory : TgaHostLoadMemory;
    if (!IsStandardStream(in))
        return fromPath(context.host, in.c_str(), &options, &picture.picture, &error);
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
    for (const auto& [name, value] : policies)
        if (*policy == name) {
            alpha = value;
            return true;
        }
    usage = UsageError(context, "--alpha takes auto, keep or opaque, not " + *policy);
    return false;
}

// What became of one conversion: on failure, which of its files the message names (the
// input when the input is at fault, the output when writing failed) and why.
struct Outcome {
    bool ok = false;
    std::string file;
    std::string words;
    std::string detail;              // for -v
    bool standardOutputLost = false; // writing standard output failed
};

Outcome Failure(const std::string& file, const std::string& words)
{
    return {false, file, words, {}, false};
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
    if (!IsStandardStream(out) && !output.Create(out, OutputRules{settings.noClobber, settings.inputs}, why))
        return Failure(out, why);
    Picture picture;
    TgaHostError error{};
    if (LoadTga(context, in, settings, picture, error) != TGA_HOST_OK)
        return Failure(in, WithLimitHint(error));
    if (IsStandardStream(out)) {
        if (!WritePictureTo(stdout, picture.picture, settings, why)) {
            Outcome lost = Failure("-", why);
            lost.standardOutputLost = true;
            return lost;
        }
        return {true, {}, {}, Detail(in, "standard output", picture.picture, what), false};
    }
    std::FILE* stream = output.Stream();
    if (stream == nullptr)
        return Failure(out, std::string("cannot open the output for writing: ") + std::strerror(errno));
    if (!WritePictureTo(stream, picture.picture, settings, why) || !output.Commit(why))
        return Failure(out, why);
    return {true, {}, {}, Detail(in, out, picture.picture, what), false};
}

Outcome DecodeGuarded(const Context& context, const DecodeSettings& settings, const std::string& in,
                      const std::string& out)
{
    try {
        return DecodeOne(context, settings, in, out);
    } catch (const std::bad_alloc&) {
        return Failure(in, "out of memory");
    }
}

// A count option of 1 to `most`, or a usage error.
bool ReadCountOption(const Context& context, const Arguments& args, const char* name, uint64_t most,
                     uint64_t& count, int& usage)
{
    const std::string* value = args.Value(name);
    if (value == nullptr)
        return true;
    if (ParseCount(*value, count) && count >= 1 && count <= most)
        return true;
    usage = UsageError(context, std::string("--") + name + " takes a count from 1 to " + std::to_string(most) +
                                    ", not " + *value);
    return false;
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
        if (level->size() != 1 || (*level)[0] < '0' || (*level)[0] > '9') {
            usage = UsageError(context, "--png-level takes 0 (none) to 9 (smallest), not " + *level);
            return false;
        }
        if (args.Has("fast")) {
            usage = UsageError(context, "--fast is --png-level 1; give one of them");
            return false;
        }
        settings.pngLevel = (*level)[0] - '0';
    } else if (args.Has("fast")) {
        settings.pngLevel = 1;
    }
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
    if (args.Value("format") != nullptr && !toStandardOutput)
        return UsageError(context, "--format goes with --out-dir or '-'; an output file takes its format from its name");
    if (!toStandardOutput && !FormatFromName(files[1], settings.format))
        return UsageError(context, "cannot tell the output format from " + files[1] + "; name it .png or .pam");
    std::vector<FileIdentity> inputs;
    settings.inputs = &inputs;
    AddIdentity(files[0], inputs);
    if (toStandardOutput && StandardOutputIsAnInput(inputs)) {
        Report("-", "standard output is the input file; it is not written over");
        return kExitFailed;
    }
    const Outcome outcome = DecodeGuarded(context, settings, files[0], files[1]);
    if (!outcome.ok) {
        Report(outcome.file, outcome.words);
        if (outcome.standardOutputLost)
            context.standardOutputReported = true;
        return kExitFailed;
    }
    if (context.verbose)
        std::fprintf(stderr, "%s\n", outcome.detail.c_str());
    return kExitOk;
}

struct Job {
    std::string in;
    std::string out;
    std::string refused; // why it is not decoded at all
};

// The jobs of a batch. A file named twice (by the same name or another) is decoded once, and
// counted in `repeated`; two different inputs whose outputs would share a name are not both
// written. The identities of the inputs go into `inputs`.
std::vector<Job> PlanBatch(const Context& context, const std::vector<std::string>& files, const std::string& outDir,
                           OutputFormat format, std::vector<FileIdentity>& inputs, size_t& repeated)
{
    std::vector<Job> batch;
    std::set<std::pair<dev_t, ino_t>> seenFiles;
    std::set<std::string> seenNames;
    std::set<std::string> outputs;
    for (const std::string& in : files) {
        FileIdentity identity;
        const bool known = IdentityOf(in, identity);
        if (known ? !seenFiles.insert({identity.device, identity.inode}).second : !seenNames.insert(in).second) {
            ++repeated;
            if (context.verbose)
                Report(in, "named more than once; decoded once");
            continue;
        }
        if (known)
            inputs.push_back(identity);
        std::filesystem::path out = std::filesystem::path(outDir) / std::filesystem::path(in).filename();
        out.replace_extension(format == OutputFormat::Png ? ".png" : ".pam");
        Job job{in, out.string(), {}};
        if (!outputs.insert(job.out).second)
            job.refused = "its output " + job.out + " would replace that of an earlier input";
        batch.push_back(std::move(job));
    }
    return batch;
}

// decode --out-dir DIR IN...: `jobs` files at once, reported in the order given.
int DecodeBatch(const Context& context, const Arguments& args, DecodeSettings& settings, unsigned jobs,
                const std::string& outDir)
{
    const std::vector<std::string>& files = args.operands;
    if (files.empty())
        return UsageError(context, "--out-dir needs at least one input");
    if (std::find_if(files.begin(), files.end(), IsStandardStream) != files.end())
        return UsageError(context, "'-' (standard input) has no name to give its output in --out-dir; decode it alone");
    std::error_code fsError;
    std::filesystem::create_directories(outDir, fsError);
    if (fsError) {
        Report(outDir, "cannot create the folder: " + fsError.message());
        return kExitFailed;
    }
    std::vector<FileIdentity> inputs;
    settings.inputs = &inputs;
    size_t repeated = 0;
    const std::vector<Job> batch = PlanBatch(context, files, outDir, settings.format, inputs, repeated);

    ProgressLine progress(batch.size(), context.quiet);
    size_t failed = 0;
    RunInOrder(
        batch.size(), jobs,
        [&](size_t i) {
            const Job& job = batch[i];
            return job.refused.empty() ? DecodeGuarded(context, settings, job.in, job.out)
                                       : Failure(job.in, job.refused);
        },
        [&](size_t i, const Outcome& outcome) {
            progress.Show(i + 1, batch[i].in);
            if (!outcome.ok) {
                // Messages go on their own line, not into the progress line.
                progress.Clear();
                Report(outcome.file, outcome.words);
                ++failed;
            } else if (context.verbose) {
                progress.Clear();
                std::fprintf(stderr, "%s\n", outcome.detail.c_str());
            }
        });
    progress.Clear();
    if ((progress.Shown() || context.verbose) && !context.quiet)
        std::fprintf(stderr, "decoded %zu of %zu files into %s%s\n", batch.size() - failed, batch.size(),
                     outDir.c_str(),
                     repeated == 0 ? "" : (" (" + std::to_string(repeated) + " named twice, decoded once)").c_str());
    return failed == 0 ? kExitOk : kExitFailed;
}

} // namespace

int RunDecode(Context& context, const Arguments& args)
{
    DecodeSettings settings;
    unsigned jobs = 1;
    int usage = 0;
    if (!ReadDecodeSettings(context, args, settings, jobs, usage))
        return usage;
    const std::string* outDir = args.Value("out-dir");
    return outDir == nullptr ? DecodeSingle(context, args, settings)
                             : DecodeBatch(context, args, settings, jobs, *outDir);
}

} // namespace tgatool
