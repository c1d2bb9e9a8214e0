// Main.cpp - tgatool: a command line over the host library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Demo.h"
#include "Info.h"
#include "Options.h"
#include "PendingOutput.h"
#include "Picture.h"
#include "TgaFilter.h"
#include "TgaHost.h"

#ifndef TGATOOL_VERSION
#define TGATOOL_VERSION "unknown"
#endif

namespace tgatool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Each decode job holds one picture and one temporary in flight.
constexpr unsigned kMaxJobs = 256;
// The host library reads an uncompressed file in at most this many parts at once.
constexpr uint64_t kMaxThreads = 64;

// The options every command takes, before or after its name.
const std::vector<OptionRule> kCommonOptions = {
    {"filter", 0, "PATH", "the filter library to load (default: the one beside the host library)"},
    {"quiet", 'q', nullptr, "print errors only: no progress, summaries or warnings"},
    {"verbose", 'v', nullptr, "print a line for each file converted, and the summary of a batch"},
    {"help", 'h', nullptr, "show this help and exit"},
    {"version", 0, nullptr, "show the version and exit"},
};

struct Context {
    const TgaHost* host = nullptr;
    bool quiet = false;
    bool verbose = false;
};

struct Command {
    const char* name;
    const char* synopsis; // the usage lines after "tgatool "
    const char* about;    // the help's text between the usage and the options
    std::vector<OptionRule> options;
    int (*run)(const Context&, const Arguments&);
};

const std::vector<Command>& Commands();

std::string UsageHint(const Command* command)
{
    return command != nullptr ? std::string("Try 'tgatool ") + command->name + " --help' for more information."
                              : std::string("Try 'tgatool --help' for more information.");
}

const Command* g_current = nullptr;

int UsageError(const std::string& message)
{
    const std::string prefix = g_current != nullptr ? std::string(g_current->name) + ": " : std::string();
    std::fprintf(stderr, "tgatool: %s%s\n%s\n", prefix.c_str(), message.c_str(), UsageHint(g_current).c_str());
    return kExitUsage;
}

// "tgatool: FILE: words", the one shape of every message about a file.
void Report(const std::string& file, const std::string& words)
{
    std::fprintf(stderr, "tgatool: %s: %s\n", file.c_str(), words.c_str());
}

void Warn(const Context& context, const std::string& file, const std::string& words)
{
    if (!context.quiet)
        Report(file, "warning: " + words);
}

bool IsStandardStream(const std::string& name)
{
    return name == "-";
}

// Set once a failure of standard output has been reported, so that the check at exit does
// not report it twice.
bool g_standardOutputReported = false;

std::string LowerExtension(const std::string& path)
{
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// ---------------------------------------------------------------- limits

// --max-pixels: a count, or 0 for none. The storage limit follows it, so that raising one
// is enough to load a larger picture.
struct Limits {
    uint64_t maxPixels = TGA_HOST_DEFAULT_MAX_PIXELS;

    uint64_t Pixels() const { return maxPixels == 0 ? TGA_HOST_NO_LIMIT : maxPixels; }
    uint64_t StorageBytes() const
    {
        if (maxPixels == 0 || maxPixels > TGA_HOST_NO_LIMIT / 4)
            return TGA_HOST_NO_LIMIT;
        return std::max<uint64_t>(TGA_HOST_DEFAULT_MAX_BYTES, maxPixels * 4);
    }
    // What an input may hold: a raw file of that storage, its header and colour map.
    uint64_t InputBytes() const
    {
        const uint64_t storage = StorageBytes();
        return storage > TGA_HOST_NO_LIMIT - (uint64_t{1} << 20) ? TGA_HOST_NO_LIMIT - 1 : storage + (uint64_t{1} << 20);
    }
    TgaLoadOptions Load() const
    {
        TgaLoadOptions options = TgaLoadOptionsDefault();
        options.maxPixels = Pixels();
        options.maxBytes = StorageBytes();
        return options;
    }
    ReadLimits Read() const { return {Pixels(), StorageBytes()}; }
};

bool ParseCount(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoull(text);
    return true;
}

// A limit refusal from the host library, with the option that moves the limit.
std::string WithLimitHint(const TgaHostError& error)
{
    std::string words = error.message;
    if (error.code == TGA_HOST_ERROR_LIMIT)
        words += " (--max-pixels raises the limit)";
    return words;
}

bool ReadLimitsOption(const Arguments& args, Limits& limits, int& usage)
{
    const std::string* value = args.Value("max-pixels");
    if (value == nullptr)
        return true;
    if (!ParseCount(*value, limits.maxPixels)) {
        usage = UsageError("--max-pixels takes a count of pixels (0: no limit), not " + *value);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- inputs

// Standard input or a file read to its end, as a block a reader can take from memory.
struct InputBytes {
    TgaBytes bytes{};
    InputBytes() = default;
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;
    ~InputBytes() { TgaBytesFree(&bytes); }
};

bool ReadInput(const std::string& in, uint64_t maxBytes, InputBytes& input, std::string& error)
{
    TgaHostError failure{};
    if (IsStandardStream(in)) {
        if (TgaReadStream(STDIN_FILENO, maxBytes, &input.bytes, &failure) == TGA_HOST_OK)
            return true;
        error = WithLimitHint(failure);
        return false;
    }
    const int descriptor = open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(descriptor);
        error = "is a folder, not a picture";
        return false;
    }
    const bool read = TgaReadStream(descriptor, maxBytes, &input.bytes, &failure) == TGA_HOST_OK;
    close(descriptor);
    if (!read)
        error = WithLimitHint(failure);
    return read;
}

// The identities of the inputs a command reads, so that no output is written over one.
void AddIdentity(const std::string& in, std::vector<FileIdentity>& identities)
{
    FileIdentity identity;
    if (IsStandardStream(in) ? IdentityOfDescriptor(STDIN_FILENO, identity) : IdentityOf(in, identity))
        identities.push_back(identity);
}

// Standard output redirected into an input (tgatool encode a.png - >> a.png) would write
// over what is being read; refused as cat refuses it.
bool StandardOutputIsAnInput(const std::vector<FileIdentity>& inputs)
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    return std::find(inputs.begin(), inputs.end(), FileIdentity{status.st_dev, status.st_ino}) != inputs.end();
}

bool WriteAll(int descriptor, const uint8_t* data, uint64_t size, std::string& error)
{
    uint64_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(descriptor, data + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            error = std::string("cannot write: ") + std::strerror(wrote < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<uint64_t>(wrote);
    }
    return true;
}

// ---------------------------------------------------------------- info

int RunInfo(const Context& context, const Arguments& args)
{
    if (args.operands.empty())
        return UsageError("needs at least one FILE");
    const bool json = args.Has("json");
    int result = kExitOk;
    bool first = true;
    for (const std::string& file : args.operands) {
        std::string record;
        std::string error;
        if (!DescribeFile(context.host, file, json, record, error)) {
            Report(file, error);
            result = kExitFailed;
            continue;
        }
        if (!json && !first)
            std::fputs("\n", stdout);
        first = false;
        std::fputs(record.c_str(), stdout);
    }
    return result;
}

// ---------------------------------------------------------------- decode

enum class OutputFormat { Png, Pam };

struct DecodeSettings {
    OutputFormat format = OutputFormat::Png;
    int pngLevel = kDefaultPngLevel;
    Limits limits;
    int32_t threads = 1;    // parts of an uncompressed file read at once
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

int32_t LoadTga(const Context& context, const std::string& in, const Limits& limits, int32_t threads,
                Picture& picture, TgaHostError& error)
{
    TgaLoadOptions options = limits.Load();
    options.threads = threads;
    if (!IsStandardStream(in))
        return TgaHostLoad(context.host, in.c_str(), &options, &picture.picture, &error);
    InputBytes input;
    const int32_t read = TgaReadStream(STDIN_FILENO, limits.InputBytes(), &input.bytes, &error);
    return read != TGA_HOST_OK
               ? read
               : TgaHostLoadMemory(context.host, input.bytes.data, input.bytes.size, &options, &picture.picture, &error);
}

// What became of one conversion: on failure, which of its files the message names (the
// input when the input is at fault, the output when writing failed) and why.
struct Outcome {
    bool ok = false;
    std::string file;
    std::string words;
    std::string detail; // for -v
};

Outcome Failure(const std::string& file, const std::string& words)
{
    return {false, file, words, {}};
}

std::string Detail(const std::string& in, const std::string& out, const TgaPicture& picture, const char* what)
{
    return in + " -> " + out + ": " + std::to_string(picture.width) + " x " + std::to_string(picture.imageHeight) +
           " " + FormName(picture.form) + ", " + what;
}

// The output is set up first, so that a target that may not be written is refused before any
// decoding, and a temporary exists only while its input is read and converted.
Outcome DecodeOne(const Context& context, const DecodeSettings& settings, const std::string& in,
                  const std::string& out)
{
    const char* what = settings.format == OutputFormat::Png ? "PNG" : "PAM";
    PendingOutput output;
    std::string why;
    if (!IsStandardStream(out) && !output.Create(out, OutputRules{settings.noClobber, settings.inputs}, why))
        return Failure(out, why);
    Picture picture;
    TgaHostError error{};
    if (LoadTga(context, in, settings.limits, settings.threads, picture, error) != TGA_HOST_OK)
        return Failure(in, WithLimitHint(error));
    if (IsStandardStream(out)) {
        if (!WritePictureTo(stdout, picture.picture, settings, why)) {
            g_standardOutputReported = true;
            return Failure("-", why);
        }
        return {true, {}, {}, Detail(in, "standard output", picture.picture, what)};
    }
    std::FILE* stream = output.Stream();
    if (stream == nullptr)
        return Failure(out, std::string("cannot open the output for writing: ") + std::strerror(errno));
    if (!WritePictureTo(stream, picture.picture, settings, why) || !output.Commit(why))
        return Failure(out, why);
    return {true, {}, {}, Detail(in, out, picture.picture, what)};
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

class ProgressLine {
public:
    ProgressLine(size_t total, bool quiet) : total_(total), shown_(!quiet && isatty(STDERR_FILENO) == 1) {}
    void Show(size_t done, const std::string& name)
    {
        if (shown_)
            std::fprintf(stderr, "\r\033[Kdecoding %zu/%zu %s", done, total_, name.c_str());
    }
    void Clear()
    {
        if (shown_)
            std::fprintf(stderr, "\r\033[K");
    }
    bool Shown() const { return shown_; }

private:
    size_t total_;
    bool shown_;
};

unsigned DefaultJobs()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxJobs);
}

// Runs convert(i) for every job on `workers` threads and hands each outcome to report(i, …)
// on this thread, in the order of the jobs, as soon as it and those before it are done.
template <typename Convert, typename ReportOutcome>
void RunInOrder(size_t count, unsigned workers, Convert convert, ReportOutcome report)
{
    if (workers <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i)
            report(i, convert(i));
        return;
    }
    std::vector<Outcome> outcomes(count);
    std::vector<char> done(count, 0);
    std::mutex lock;
    std::condition_variable finished;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) {
            Outcome outcome = convert(i);
            std::lock_guard<std::mutex> hold(lock);
            outcomes[i] = std::move(outcome);
            done[i] = 1;
            finished.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::min<size_t>(workers, count); ++t)
        threads.emplace_back(work);
    for (size_t i = 0; i < count; ++i) {
        Outcome outcome;
        {
            std::unique_lock<std::mutex> hold(lock);
            finished.wait(hold, [&] { return done[i] != 0; });
            outcome = std::move(outcomes[i]);
        }
        report(i, outcome);
    }
    for (std::thread& thread : threads)
        thread.join();
}

int RunDecode(const Context& context, const Arguments& args)
{
    DecodeSettings settings;
    settings.noClobber = args.Has("no-clobber");
    int usage = 0;
    if (!ReadLimitsOption(args, settings.limits, usage))
        return usage;
    const std::string* formatName = args.Value("format");
    if (formatName != nullptr) {
        if (*formatName == "png")
            settings.format = OutputFormat::Png;
        else if (*formatName == "pam")
            settings.format = OutputFormat::Pam;
        else
            return UsageError("--format takes png or pam, not " + *formatName);
    }
    if (const std::string* level = args.Value("png-level")) {
        if (level->size() != 1 || (*level)[0] < '0' || (*level)[0] > '9')
            return UsageError("--png-level takes 0 (none) to 9 (smallest), not " + *level);
        if (args.Has("fast"))
            return UsageError("--fast is --png-level 1; give one of them");
        settings.pngLevel = (*level)[0] - '0';
    } else if (args.Has("fast")) {
        settings.pngLevel = 1;
    }
    unsigned jobs = DefaultJobs();
    if (const std::string* value = args.Value("jobs")) {
        uint64_t count = 0;
        if (!ParseCount(*value, count) || count < 1 || count > kMaxJobs)
            return UsageError("--jobs takes a count from 1 to " + std::to_string(kMaxJobs) + ", not " + *value);
        jobs = static_cast<unsigned>(count);
    }
    if (const std::string* value = args.Value("threads")) {
        uint64_t count = 0;
        if (!ParseCount(*value, count) || count < 1 || count > kMaxThreads)
            return UsageError("--threads takes a count from 1 to " + std::to_string(kMaxThreads) + ", not " + *value);
        settings.threads = static_cast<int32_t>(count);
    }
    const std::string* outDir = args.Value("out-dir");
    const std::vector<std::string>& files = args.operands;
    std::vector<FileIdentity> inputs;
    settings.inputs = &inputs;

    if (outDir == nullptr) {
        if (files.size() != 2)
            return UsageError("takes IN.tga OUT.png (or OUT.pam), or --out-dir DIR with inputs");
        const bool toStandardOutput = IsStandardStream(files[1]);
        if (formatName != nullptr && !toStandardOutput)
            return UsageError("--format goes with --out-dir or '-'; an output file takes its format from its name");
        if (!toStandardOutput && !FormatFromName(files[1], settings.format))
            return UsageError("cannot tell the output format from " + files[1] + "; name it .png or .pam");
        AddIdentity(files[0], inputs);
        if (toStandardOutput && StandardOutputIsAnInput(inputs)) {
            Report("-", "standard output is the input file; it is not written over");
            return kExitFailed;
        }
        const Outcome outcome = DecodeGuarded(context, settings, files[0], files[1]);
        if (!outcome.ok) {
            Report(outcome.file, outcome.words);
            return kExitFailed;
        }
        if (context.verbose)
            std::fprintf(stderr, "%s\n", outcome.detail.c_str());
        return kExitOk;
    }

    if (files.empty())
        return UsageError("--out-dir needs at least one input");
    if (std::find_if(files.begin(), files.end(), IsStandardStream) != files.end())
        return UsageError("'-' (standard input) has no name to give its output in --out-dir; decode it alone");
    std::error_code fsError;
    std::filesystem::create_directories(*outDir, fsError);
    if (fsError) {
        Report(*outDir, "cannot create the folder: " + fsError.message());
        return kExitFailed;
    }

    // A file named twice (by the same name or another) is decoded once; two different inputs
    // whose outputs would share a name are not both written.
    struct Job {
        std::string in;
        std::string out;
        std::string refused; // why it is not decoded at all
    };
    std::vector<Job> batch;
    std::set<std::pair<dev_t, ino_t>> seenFiles;
    std::set<std::string> seenNames;
    std::set<std::string> outputs;
    size_t repeated = 0;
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
        std::filesystem::path out = std::filesystem::path(*outDir) / std::filesystem::path(in).filename();
        out.replace_extension(settings.format == OutputFormat::Png ? ".png" : ".pam");
        Job job{in, out.string(), {}};
        if (!outputs.insert(job.out).second)
            job.refused = "its output " + job.out + " would replace that of an earlier input";
        batch.push_back(std::move(job));
    }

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
                     outDir->c_str(),
                     repeated == 0 ? "" : (" (" + std::to_string(repeated) + " named twice, decoded once)").c_str());
    return failed == 0 ? kExitOk : kExitFailed;
}

// ---------------------------------------------------------------- encode

// A TGA file read back for a re-encode keeps its own depth when none is asked for: a 16-bit
// file stays 16-bit, where its picture alone would default to 24.
int32_t DefaultDepthOfTga(const InputBytes& input, const TgaPicture& picture)
{
    const uint8_t* header = input.bytes.data;
    const bool trueColour = header[2] == 2 || header[2] == 10;
    if (trueColour && (header[16] == 15 || header[16] == 16))
        return 16;
    return TgaDefaultDepth(&picture);
}

bool ReadAnyPicture(const Context& context, const InputBytes& input, const Limits& limits, Picture& picture,
                    InputForm& form, int32_t& defaultDepth, std::string& error)
{
    const uint8_t* bytes = input.bytes.data;
    const uint64_t size = input.bytes.size;
    form = SniffInputForm(bytes, size);
    bool read = false;
    switch (form) {
    case InputForm::Png: read = ReadPng(bytes, size, limits.Read(), picture, error); break;
    case InputForm::Netpbm: read = ReadNetpbm(bytes, size, limits.Read(), picture, error); break;
    case InputForm::Jpeg:
    case InputForm::Bmp:
    case InputForm::Gif: read = ReadWithStb(bytes, size, form, limits.Read(), picture, error); break;
    case InputForm::Tga: {
        const TgaLoadOptions options = limits.Load();
        TgaHostError failure{};
        if (TgaHostLoadMemory(context.host, bytes, size, &options, &picture.picture, &failure) == TGA_HOST_OK) {
            defaultDepth = DefaultDepthOfTga(input, picture.picture);
            return true;
        }
        error = WithLimitHint(failure);
        if (failure.hasStatus && failure.status == STATUS_BAD_FORMAT)
            error = "not a PNG, JPEG, BMP, GIF, PNM or PAM file, and " + error;
        return false;
    }
    }
    if (read)
        defaultDepth = TgaDefaultDepth(&picture.picture);
    return read;
}

// A save's plan, released however the command ends.
struct SavePlan {
    TgaSavePlan plan{};
    SavePlan() = default;
    SavePlan(const SavePlan&) = delete;
    SavePlan& operator=(const SavePlan&) = delete;
    ~SavePlan() { TgaSavePlanFree(&plan); }
};

const char* const kTgaExtensions[] = {".tga", ".tpic", ".icb", ".vda", ".vst"};
const std::map<std::string, const char*> kOtherImageExtensions = {
    {".png", "PNG"},  {".jpg", "JPEG"}, {".jpeg", "JPEG"}, {".bmp", "BMP"},  {".gif", "GIF"},
    {".pam", "PAM"},  {".pnm", "PNM"},  {".ppm", "PPM"},   {".pgm", "PGM"},  {".pbm", "PBM"},
    {".tif", "TIFF"}, {".tiff", "TIFF"}, {".webp", "WebP"}, {".psd", "PSD"}, {".ico", "ICO"},
};

int RunEncode(const Context& context, const Arguments& args)
{
    TgaSaveOptions options{};
    if (const std::string* depth = args.Value("depth")) {
        if (*depth != "8" && *depth != "16" && *depth != "24" && *depth != "32")
            return UsageError("--depth takes 8, 16, 24 or 32, not " + *depth);
        options.depth = std::stoi(*depth);
    }
    options.rle = args.Has("rle") ? 1 : 0;
    Limits limits;
    int usage = 0;
    if (!ReadLimitsOption(args, limits, usage))
        return usage;
    if (args.operands.size() != 2)
        return UsageError("takes IN OUT.tga");
    const std::string& in = args.operands[0];
    const std::string& out = args.operands[1];

    // encode writes TGA only: a name that promises another form is refused, any other name
    // that is not a TGA one is written with a warning.
    const std::string extension = LowerExtension(out);
    const bool tgaName = std::find(std::begin(kTgaExtensions), std::end(kTgaExtensions), extension) !=
                         std::end(kTgaExtensions);
    if (!IsStandardStream(out) && !tgaName) {
        const auto other = kOtherImageExtensions.find(extension);
        if (other != kOtherImageExtensions.end())
            return UsageError(out + " names a " + other->second + " file, but encode writes TGA; name it .tga");
        struct stat status {};
        const bool device = stat(out.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
        if (!device)
            Warn(context, out, "the name does not end in .tga; TGA data is written to it");
    }

    std::vector<FileIdentity> inputs;
    AddIdentity(in, inputs);
    if (IsStandardStream(out) && StandardOutputIsAnInput(inputs)) {
        Report("-", "standard output is the input file; it is not written over");
        return kExitFailed;
    }
    PendingOutput output;
    std::string error;
    if (!IsStandardStream(out) && !output.Create(out, OutputRules{args.Has("no-clobber"), &inputs}, error)) {
        Report(out, error);
        return kExitFailed;
    }

    InputBytes input;
    Picture picture;
    InputForm form = InputForm::Tga;
    int32_t defaultDepth = 24;
    if (!ReadInput(in, limits.InputBytes(), input, error) ||
        !ReadAnyPicture(context, input, limits, picture, form, defaultDepth, error)) {
        Report(in, error);
        return kExitFailed;
    }
    TgaBytesFree(&input.bytes);
    if (options.depth == 0)
        options.depth = defaultDepth;
    TgaHostError refused{};
    SavePlan plan;
    if (TgaCheckSave(&picture.picture, options.depth, &plan.plan, &refused) != TGA_HOST_OK) {
        Report(in, refused.message);
        return kExitFailed;
    }
    if (plan.plan.warning[0] != 0)
        Warn(context, in, plan.plan.warning);
    options.plan = &plan.plan;

    TgaHostError failure{};
    const int descriptor = IsStandardStream(out) ? STDOUT_FILENO : output.Descriptor();
    if (IsStandardStream(out) || output.Direct()) {
        // Standard output and devices take the file as one block made in memory.
        TgaBytes file{};
        if (TgaHostSaveMemory(context.host, &picture.picture, &options, &file, &failure) != TGA_HOST_OK) {
            Report(out, failure.message);
            return kExitFailed;
        }
        const bool written =
            WriteAll(descriptor, file.data, file.size, error) && (IsStandardStream(out) || output.Commit(error));
        TgaBytesFree(&file);
        if (!written) {
            Report(out, error);
            return kExitFailed;
        }
    } else if (TgaHostSave(context.host, &picture.picture, output.TemporaryPath().c_str(), &options, &failure) !=
               TGA_HOST_OK) {
        Report(out, failure.message);
        return kExitFailed;
    } else if (!output.Commit(error)) {
        Report(out, error);
        return kExitFailed;
    }
    if (context.verbose)
        std::fprintf(stderr, "%s (%s) -> %s: %d x %d %s, %d-bit TGA%s\n", in.c_str(), InputFormName(form),
                     IsStandardStream(out) ? "standard output" : out.c_str(), picture->width, picture->height,
                     FormName(picture->form), options.depth, options.rle != 0 ? ", RLE" : "");
    return kExitOk;
}

// ---------------------------------------------------------------- demo

int RunDemoCommand(const Context& context, const Arguments& args)
{
    if (args.operands.size() > 1)
        return UsageError("takes at most one folder");
    return RunDemo(context.host, args.operands.empty() ? std::string("demo-out") : args.operands.front());
}

// ---------------------------------------------------------------- the command line

const std::vector<Command>& Commands()
{
    static const std::vector<Command> commands = {
        {"info", "info [--json] FILE...",
         "Print what each TGA file says about itself: what the filter reports, then the header,\n"
         "colour map, image ID and TGA 2.0 footer and extension area, as 'key: value' lines with a\n"
         "blank line between files, or with --json one JSON object a line. '-' reads standard input.\n",
         {{"json", 0, nullptr, "one JSON object per file, one a line, with the keys of the text form"}},
         RunInfo},
        {"decode", "decode [OPTIONS] IN.tga OUT.png|OUT.pam\n       tgatool decode [OPTIONS] --out-dir DIR IN.tga...",
         "Convert TGA files to PNG or PAM. A single output takes its format from its name; '-'\n"
         "reads standard input or writes standard output (PNG unless --format pam). With --out-dir,\n"
         "each input gives DIR/NAME.png (or .pam), several at once; a file named twice is decoded once.\n"
         "A colour-mapped file becomes a palette PNG, or a grey one when its map is the grey ramp.\n",
         {{"out-dir", 0, "DIR", "decode every input into DIR (created when missing)"},
          {"format", 0, "png|pam", "the output format with --out-dir or '-' (default: png)"},
          {"png-level", 0, "N", "zlib level of PNG output: 0 (fastest, largest) to 9 (default: 6)"},
          {"fast", 0, nullptr, "the same as --png-level 1: several times faster, somewhat larger"},
          {"jobs", 'j', "N", "files decoded at once in a batch (default: the number of cores)"},
          {"threads", 0, "N", "read an uncompressed file in N parts at once (default: 1)"},
          {"max-pixels", 0, "N", "refuse a file of more pixels (default: 178956970; 0: no limit)"},
          {"no-clobber", 'n', nullptr, "never replace an existing file (the default replaces it)"}},
         RunDecode},
        {"encode", "encode [OPTIONS] IN OUT.tga",
         "Convert a PNG, JPEG, BMP, GIF (first frame), PNM/PAM or TGA file to TGA; '-' reads standard\n"
         "input or writes standard output. The depth defaults from the input: grey or palette 8,\n"
         "with transparency 32, else 24; a TGA input keeps its own (16 stays 16).\n",
         {{"depth", 0, "8|16|24|32", "bits per pixel of the TGA file"},
          {"rle", 0, nullptr, "run-length encode the pixels"},
          {"max-pixels", 0, "N", "refuse an input of more pixels (default: 178956970; 0: no limit)"},
          {"no-clobber", 'n', nullptr, "never replace an existing file (the default replaces it)"}},
         RunEncode},
        {"demo", "demo [DIR]",
         "Save a built-in picture in all eight TGA forms into DIR (default: demo-out), load each\n"
         "back, check it and print sizes and times.\n",
         {},
         RunDemoCommand},
    };
    return commands;
}

const char kFooter[] =
    "\nFiles stored right to left are mirrored into place. Outputs appear under their own name\n"
    "only when complete; an existing file is replaced (keeping its permissions) unless it is\n"
    "read-only to you or --no-clobber is given, and an input is never written over.\n"
    "Exit status: 0 on success, 1 when a file failed, 2 on a usage error.\n";

void PrintGlobalHelp()
{
    std::string text = "Usage: tgatool [OPTIONS] COMMAND [ARGUMENTS]\n\nCommands:\n";
    for (const Command& command : Commands()) {
        std::string synopsis = command.synopsis;
        for (size_t at = synopsis.find("\n       tgatool "); at != std::string::npos;
             at = synopsis.find("\n       tgatool ", at + 1))
            synopsis.replace(at, 16, "\n  ");
        text += "  " + synopsis + "\n";
    }
    text += "\n'tgatool COMMAND --help' describes a command and its options.\n\nOptions of every command:\n";
    text += DescribeOptions(kCommonOptions);
    text += kFooter;
    std::fputs(text.c_str(), stdout);
}

void PrintCommandHelp(const Command& command)
{
    std::string text = std::string("Usage: tgatool ") + command.synopsis + "\n\n" + command.about;
    if (!command.options.empty())
        text += "\nOptions:\n" + DescribeOptions(command.options);
    text += "\nOptions of every command:\n" + DescribeOptions(kCommonOptions);
    text += kFooter;
    std::fputs(text.c_str(), stdout);
}

// Closes the host library's filter when the tool leaves.
struct OpenHost {
    TgaHost* host = nullptr;
    ~OpenHost() { TgaHostClose(host); }
};

int Run(int argc, char** argv)
{
    const std::vector<std::string> all(argv + 1, argv + argc);
    Arguments before;
    std::vector<std::string> rest;
    std::string error;
    if (!ParseArguments(all, {&kCommonOptions}, true, before, rest, error))
        return UsageError(error);
    if (before.Has("help")) {
        PrintGlobalHelp();
        return kExitOk;
    }
    if (before.Has("version")) {
        std::printf("tgatool %s\n", TGATOOL_VERSION);
        return kExitOk;
    }
    if (rest.empty())
        return UsageError("no command given");
    const auto& commands = Commands();
    const auto found = std::find_if(commands.begin(), commands.end(),
                                    [&](const Command& c) { return rest.front() == c.name; });
    if (found == commands.end())
        return UsageError("unknown command '" + rest.front() + "'");
    g_current = &*found;

    // A "--" before the command ends the options of the whole command line.
    std::vector<std::string> after(rest.begin() + 1, rest.end());
    if (before.endedOptions)
        after.insert(after.begin(), "--");
    Arguments args;
    std::vector<std::string> none;
    if (!ParseArguments(after, {&found->options, &kCommonOptions}, false, args, none, error))
        return UsageError(error);
    args.options.insert(args.options.begin(), before.options.begin(), before.options.end());
    if (args.Has("help")) {
        PrintCommandHelp(*found);
        return kExitOk;
    }
    if (args.Has("version")) {
        std::printf("tgatool %s\n", TGATOOL_VERSION);
        return kExitOk;
    }
    Context context;
    context.quiet = args.Has("quiet");
    context.verbose = args.Has("verbose") && !context.quiet;

    const std::string* filterPath = args.Value("filter");
    TgaHostError opening{};
    OpenHost opened{TgaHostOpen(filterPath != nullptr ? filterPath->c_str() : nullptr, &opening)};
    if (opened.host == nullptr) {
        Report(filterPath != nullptr ? *filterPath : std::string("the filter beside the host library"), opening.message);
        return kExitFailed;
    }
    context.host = opened.host;
    PendingOutput::InstallSignalCleanup();
    return found->run(context, args);
}

// As cat does: output lost on its way (a full disk, a closed pipe) makes the command fail,
// even when everything was written into the stream's buffer.
int CloseStandardOutput(int status)
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    if (flushed && std::ferror(stdout) == 0)
        return status;
    if (!g_standardOutputReported)
        Report("standard output", std::string("write error") + (reason != 0 ? ": " : "") +
                                      (reason != 0 ? std::strerror(reason) : ""));
    return kExitFailed;
}

} // namespace
} // namespace tgatool

int main(int argc, char** argv)
{
    return tgatool::CloseStandardOutput(tgatool::Run(argc, argv));
}
