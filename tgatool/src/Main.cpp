// Main.cpp - tgatool: a command line over the host library.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Demo.h"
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

const char kUsage[] =
    "Usage: tgatool [--filter PATH] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  info FILE...                       print what the filter reports about each TGA file\n"
    "  decode IN.tga OUT.png|OUT.pam      convert a TGA file to PNG or PAM ('-': standard input\n"
    "                                     or output; PNG unless --format pam)\n"
    "  decode [--format png|pam] --out-dir DIR IN.tga...\n"
    "                                     convert several TGA files into DIR\n"
    "  encode IN.png OUT.tga [--depth 8|16|24|32] [--rle]\n"
    "                                     convert a PNG file to TGA ('-': standard input or\n"
    "                                     output); the depth defaults from the PNG\n"
    "                                     (grey or palette: 8, with transparency: 32, else 24)\n"
    "  demo [DIR]                         save a built-in picture in all eight TGA forms, load\n"
    "                                     each back, check it and print sizes and times\n"
    "                                     (DIR defaults to demo-out)\n"
    "\n"
    "Options:\n"
    "  --filter PATH   the filter library to load (default: the one beside tgatool)\n"
    "  -h, --help      show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "Files stored right to left are mirrored into place. Outputs appear under their own name\n"
    "only when complete. Exit status: 0 on success, 1 when a file failed, 2 on a usage error.\n";

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "tgatool: %s\nTry 'tgatool --help' for more information.\n", message.c_str());
    return kExitUsage;
}

// "tgatool: FILE: words", the one shape of every message about a file.
void Report(const std::string& file, const std::string& words)
{
    std::fprintf(stderr, "tgatool: %s: %s\n", file.c_str(), words.c_str());
}

bool IsStandardStream(const std::string& name)
{
    return name == "-";
}

// Standard input read to its end, as a block a load can take from memory.
struct StandardInput {
    TgaBytes bytes{};
    ~StandardInput() { TgaBytesFree(&bytes); }
    int32_t Read(TgaHostError& error) { return TgaReadStream(STDIN_FILENO, 0, &bytes, &error); }
};

// ---------------------------------------------------------------- info

int32_t ReadFacts(const TgaHost* host, const std::string& file, TgaFileFacts& facts, TgaHostError& error)
{
    if (!IsStandardStream(file))
        return TgaHostInfo(host, file.c_str(), &facts, &error);
    StandardInput input;
    const int32_t read = input.Read(error);
    return read != TGA_HOST_OK ? read : TgaHostInfoMemory(host, input.bytes.data, input.bytes.size, &facts, &error);
}

int RunInfo(const TgaHost* host, const std::vector<std::string>& files)
{
    if (files.empty())
        return UsageError("info needs at least one FILE");
    int result = kExitOk;
    bool first = true;
    for (const std::string& file : files) {
        TgaFileFacts facts{};
        TgaHostError error{};
        if (ReadFacts(host, file, facts, error) != TGA_HOST_OK) {
            Report(file, error.message);
            result = kExitFailed;
            continue;
        }
        const int32_t format = facts.formatId;
        const int32_t view = facts.viewPerspective;
        if (!first)
            std::printf("\n");
        first = false;
        std::printf("file: %s\n", file.c_str());
        std::printf("format_id: %d (%s)\n", format,
                    format == FORMAT_TGA_RLE ? "TGA, run-length encoded" : format == FORMAT_TGA ? "TGA" : "?");
        std::printf("width: %d\n", facts.width);
        std::printf("height: %d\n", facts.height);
        std::printf("bits_per_pixel: %d\n", facts.bitsPerPixel);
        std::printf("image_size: %ju\n", static_cast<uintmax_t>(facts.imageSize));
        std::printf("compression: %s\n", facts.compression[0] == 0 ? "none" : facts.compression);
        std::printf("view_perspective: %d (%s)\n", view,
                    view == VIEW_TOP_LEFT ? "top-left" : view == VIEW_BOTTOM_LEFT ? "bottom-left" : "?");
        std::printf("palette_flag: %d (%s)\n", facts.paletteFlag,
                    facts.paletteFlag == 0 ? "pixels index the colour map" : "pixels are colours");
        std::printf("flags: 0x%x%s\n", static_cast<unsigned>(facts.flags),
                    (facts.flags & INFO_FLAG_16BIT) ? " (16-bit)" : "");
    }
    return result;
}

// ---------------------------------------------------------------- decode

enum class OutputFormat { Png, Pam };

bool WritePictureTo(std::FILE* stream, const TgaPicture& picture, OutputFormat format, std::string& error)
{
    return format == OutputFormat::Png ? WritePng(stream, picture, error) : WritePam(stream, picture, error);
}

// The picture under `path` once complete, or on standard output for "-".
bool WritePicture(const TgaPicture& picture, const std::string& path, OutputFormat format, std::string& error)
{
    if (IsStandardStream(path)) {
        if (!WritePictureTo(stdout, picture, format, error))
            return false;
        if (std::fflush(stdout) != 0) {
            error = std::string("cannot write to standard output: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    PendingOutput output;
    if (!output.Create(path, error))
        return false;
    std::FILE* stream = output.Stream();
    if (stream == nullptr) {
        error = "cannot open the output for writing";
        return false;
    }
    return WritePictureTo(stream, picture, format, error) && output.Commit(error);
}

bool FormatFromName(const std::string& path, OutputFormat& format)
{
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".png")
        format = OutputFormat::Png;
    else if (extension == ".pam")
        format = OutputFormat::Pam;
    else
        return false;
    return true;
}

int32_t LoadTga(const TgaHost* host, const std::string& in, Picture& picture, TgaHostError& error)
{
    if (!IsStandardStream(in))
        return TgaHostLoad(host, in.c_str(), nullptr, &picture.picture, &error);
    StandardInput input;
    const int32_t read = input.Read(error);
    return read != TGA_HOST_OK
               ? read
               : TgaHostLoadMemory(host, input.bytes.data, input.bytes.size, nullptr, &picture.picture, &error);
}

// Why a conversion failed, and which of its files the message names: the input when the
// input is at fault, the output when writing failed.
struct Failed {
    std::string file;
    std::string words;
};

bool DecodeOne(const TgaHost* host, const std::string& in, const std::string& out, OutputFormat format,
               Failed& failed)
{
    Picture picture;
    TgaHostError error{};
    if (LoadTga(host, in, picture, error) != TGA_HOST_OK) {
        failed = {in, error.message};
        return false;
    }
    std::string why;
    if (!WritePicture(picture.picture, out, format, why)) {
        failed = {out, why};
        return false;
    }
    return true;
}

class ProgressLine {
public:
    explicit ProgressLine(size_t total) : total_(total), shown_(isatty(STDERR_FILENO) == 1) {}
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

int RunDecode(const TgaHost* host, const std::vector<std::string>& args)
{
    std::string outDir;
    std::string formatName;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--out-dir" || a == "--format") {
            if (i + 1 == args.size())
                return UsageError(a + " needs a value");
            (a == "--out-dir" ? outDir : formatName) = args[++i];
        } else if (a.rfind("--out-dir=", 0) == 0) {
            outDir = a.substr(10);
        } else if (a.rfind("--format=", 0) == 0) {
            formatName = a.substr(9);
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("decode: unknown option " + a);
        } else {
            files.push_back(a);
        }
    }
    OutputFormat format = OutputFormat::Png;
    if (!formatName.empty()) {
        if (formatName == "png")
            format = OutputFormat::Png;
        else if (formatName == "pam")
            format = OutputFormat::Pam;
        else
            return UsageError("--format takes png or pam, not " + formatName);
    }

    if (outDir.empty()) {
        if (files.size() != 2)
            return UsageError("decode takes IN.tga OUT.png (or OUT.pam), or --out-dir DIR with inputs");
        const bool toStandardOutput = IsStandardStream(files[1]);
        if (!formatName.empty() && !toStandardOutput)
            return UsageError("--format goes with --out-dir or '-'; an output file takes its format from its name");
        if (!toStandardOutput && !FormatFromName(files[1], format))
            return UsageError("cannot tell the output format from " + files[1] + "; name it .png or .pam");
        Failed failed;
        if (DecodeOne(host, files[0], files[1], format, failed))
            return kExitOk;
        Report(failed.file, failed.words);
        return kExitFailed;
    }

    if (files.empty())
        return UsageError("decode --out-dir needs at least one input");
    std::error_code fsError;
    std::filesystem::create_directories(outDir, fsError);
    if (fsError) {
        Report(outDir, "cannot create the folder: " + fsError.message());
        return kExitFailed;
    }
    ProgressLine progress(files.size());
    std::set<std::string> outputs;
    size_t failed = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& in = files[i];
        progress.Show(i + 1, in);
        std::filesystem::path out = std::filesystem::path(outDir) / std::filesystem::path(in).filename();
        out.replace_extension(format == OutputFormat::Png ? ".png" : ".pam");
        Failed why;
        bool ok = false;
        if (!outputs.insert(out.string()).second)
            why = {in, "its output " + out.string() + " would replace that of an earlier input"};
        else
            ok = DecodeOne(host, in, out.string(), format, why);
        if (!ok) {
            // Messages go on their own line, not into the progress line.
            progress.Clear();
            Report(why.file, why.words);
            ++failed;
        }
    }
    progress.Clear();
    if (progress.Shown())
        std::fprintf(stderr, "decoded %zu of %zu files into %s\n", files.size() - failed, files.size(),
                     outDir.c_str());
    return failed == 0 ? kExitOk : kExitFailed;
}

// ---------------------------------------------------------------- encode

bool ReadPicture(const std::string& in, Picture& picture, std::string& error)
{
    if (IsStandardStream(in))
        return ReadPng(stdin, picture, error);
    std::FILE* file = std::fopen(in.c_str(), "rb");
    if (file == nullptr) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    const bool read = ReadPng(file, picture, error);
    std::fclose(file);
    return read;
}

bool WriteToStandardOutput(const TgaBytes& file, std::string& error)
{
    uint64_t done = 0;
    while (done < file.size) {
        const ssize_t wrote = write(STDOUT_FILENO, file.data + done, file.size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            error = std::string("cannot write to standard output: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<uint64_t>(wrote);
    }
    return true;
}

bool SaveTga(const TgaHost* host, const TgaPicture& picture, const std::string& out, const TgaSaveOptions& options,
             std::string& error)
{
    TgaHostError failure{};
    if (IsStandardStream(out)) {
        TgaBytes file{};
        const bool saved = TgaHostSaveMemory(host, &picture, &options, &file, &failure) == TGA_HOST_OK;
        if (!saved)
            error = failure.message;
        const bool written = saved && WriteToStandardOutput(file, error);
        TgaBytesFree(&file);
        return written;
    }
    PendingOutput output;
    if (!output.Create(out, error))
        return false;
    if (TgaHostSave(host, &picture, output.TemporaryPath().c_str(), &options, &failure) != TGA_HOST_OK) {
        error = failure.message;
        return false;
    }
    return output.Commit(error);
}

int RunEncode(const TgaHost* host, const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    TgaSaveOptions options{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        if (a == "--depth") {
            if (i + 1 == args.size())
                return UsageError("--depth needs a value: 8, 16, 24 or 32");
            value = args[++i];
        } else if (a.rfind("--depth=", 0) == 0) {
            value = a.substr(8);
        } else if (a == "--rle") {
            options.rle = 1;
            continue;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("encode: unknown option " + a);
        } else {
            files.push_back(a);
            continue;
        }
        if (value != "8" && value != "16" && value != "24" && value != "32")
            return UsageError("--depth takes 8, 16, 24 or 32, not " + value);
        options.depth = std::stoi(value);
    }
    if (files.size() != 2)
        return UsageError("encode takes IN.png OUT.tga");
    const std::string& in = files[0];
    const std::string& out = files[1];

    Picture picture;
    std::string error;
    if (!ReadPicture(in, picture, error)) {
        Report(in, error);
        return kExitFailed;
    }
    if (options.depth == 0)
        options.depth = TgaDefaultDepth(&picture.picture);
    TgaHostError refused{};
    if (TgaCheckSave(&picture.picture, options.depth, &refused) != TGA_HOST_OK) {
        Report(in, refused.message);
        return kExitFailed;
    }
    if (!SaveTga(host, picture.picture, out, options, error)) {
        Report(out, error);
        return kExitFailed;
    }
    return kExitOk;
}

// Closes the host library's filter when the tool leaves.
struct OpenHost {
    TgaHost* host = nullptr;
    ~OpenHost() { TgaHostClose(host); }
};

int Run(int argc, char** argv)
{
    std::string filterPath;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (a == "--version") {
            std::printf("tgatool %s\n", TGATOOL_VERSION);
            return kExitOk;
        }
        if (a == "--filter") {
            if (i + 1 == argc)
                return UsageError("--filter needs a PATH");
            filterPath = argv[++i];
        } else if (a.rfind("--filter=", 0) == 0) {
            filterPath = a.substr(9);
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return UsageError("no command given");
    const std::string command = args.front();
    args.erase(args.begin());
    if (command != "info" && command != "decode" && command != "encode" && command != "demo")
        return UsageError("unknown command '" + command + "'");
    if (command == "demo" && args.size() > 1)
        return UsageError("demo takes at most one folder");

    TgaHostError error{};
    OpenHost opened{TgaHostOpen(filterPath.empty() ? nullptr : filterPath.c_str(), &error)};
    if (opened.host == nullptr) {
        Report(filterPath.empty() ? std::string("the filter beside the host library") : filterPath, error.message);
        return kExitFailed;
    }
    PendingOutput::InstallSignalCleanup();

    if (command == "info")
        return RunInfo(opened.host, args);
    if (command == "decode")
        return RunDecode(opened.host, args);
    if (command == "encode")
        return RunEncode(opened.host, args);
    return RunDemo(opened.host, args.empty() ? std::string("demo-out") : args.front());
}

} // namespace
} // namespace tgatool

int main(int argc, char** argv)
{
    return tgatool::Run(argc, argv);
}
