// Main.cpp - tgatool: a command-line host for the TGA filter.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Demo.h"
#include "FilterLibrary.h"
#include "PendingOutput.h"
#include "PictureFiles.h"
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
    "  decode IN.tga OUT.png|OUT.pam      convert a TGA file to PNG or PAM\n"
    "  decode [--format png|pam] --out-dir DIR IN.tga...\n"
    "                                     convert several TGA files into DIR\n"
    "  encode IN.png OUT.tga [--depth 8|16|24|32] [--rle]\n"
    "                                     convert a PNG file to TGA; the depth defaults from the PNG\n"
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

void Report(const Problem& problem, const std::string& file)
{
    std::fprintf(stderr, "%s\n", problem.Line(file).c_str());
}

std::string Utf8Of(const char16_t* text, size_t capacity)
{
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < capacity && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------- info

int RunInfo(const FilterLibrary& filter, const std::vector<std::string>& files)
{
    if (files.empty())
        return UsageError("info needs at least one FILE");
    int result = kExitOk;
    bool first = true;
    for (const std::string& file : files) {
        FileInfo info;
        Problem problem;
        if (!ReadFileInfo(filter, file, info, problem)) {
            Report(problem, file);
            result = kExitFailed;
            continue;
        }
        // The compression name is copied into a packed record: take it out byte-wise.
        char16_t name[20];
        std::memcpy(name, reinterpret_cast<const uint8_t*>(&info) + offsetof(FileInfo, compressionName), sizeof name);
        const std::string compression = Utf8Of(name, 20);
        const int32_t format = info.formatId;
        const int32_t view = info.viewPerspective;
        const int32_t flags = info.flags;
        const uint64_t imageSize = info.imageSize;
        if (!first)
            std::printf("\n");
        first = false;
        std::printf("file: %s\n", file.c_str());
        std::printf("format_id: %d (%s)\n", format,
                    format == FORMAT_TGA_RLE ? "TGA, run-length encoded" : format == FORMAT_TGA ? "TGA" : "?");
        std::printf("width: %d\n", static_cast<int>(info.width));
        std::printf("height: %d\n", static_cast<int>(info.height));
        std::printf("bits_per_pixel: %d\n", static_cast<int>(info.bitsPerPixel));
        std::printf("image_size: %ju\n", static_cast<uintmax_t>(imageSize));
        std::printf("compression: %s\n", compression.empty() ? "none" : compression.c_str());
        std::printf("view_perspective: %d (%s)\n", view,
                    view == VIEW_TOP_LEFT ? "top-left" : view == VIEW_BOTTOM_LEFT ? "bottom-left" : "?");
        std::printf("palette_flag: %d (%s)\n", static_cast<int>(info.paletteFlag),
                    info.paletteFlag == 0 ? "pixels index the colour map" : "pixels are colours");
        std::printf("flags: 0x%x%s\n", static_cast<unsigned>(flags), (flags & INFO_FLAG_16BIT) ? " (16-bit)" : "");
    }
    return result;
}

// ---------------------------------------------------------------- decode

enum class OutputFormat { Png, Pam };

bool WritePicture(const Image& image, const std::string& path, OutputFormat format, Problem& problem)
{
    PendingOutput output;
    std::string error;
    if (!output.Create(path, error)) {
        problem = Problem::Words(error);
        return false;
    }
    std::FILE* stream = output.Stream();
    if (stream == nullptr) {
        problem = Problem::Words("cannot open the output for writing");
        return false;
    }
    const bool written = format == OutputFormat::Png ? WritePng(stream, image, error) : WritePam(stream, image, error);
    if (!written || !output.Commit(error)) {
        problem = Problem::Words(error);
        return false;
    }
    return true;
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

// One conversion; the message names the input when the input is at fault, the output when
// writing failed.
bool DecodeOne(const FilterLibrary& filter, const std::string& in, const std::string& out, OutputFormat format)
{
    Image image;
    Problem problem;
    if (!LoadTga(filter, in, image, problem)) {
        Report(problem, in);
        return false;
    }
    if (!WritePicture(image, out, format, problem)) {
        Report(problem, out);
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

int RunDecode(const FilterLibrary& filter, const std::vector<std::string>& args)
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
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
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
        if (!formatName.empty())
            return UsageError("--format goes with --out-dir; a single output takes its format from its name");
        if (!FormatFromName(files[1], format))
            return UsageError("cannot tell the output format from " + files[1] + "; name it .png or .pam");
        return DecodeOne(filter, files[0], files[1], format) ? kExitOk : kExitFailed;
    }

    if (files.empty())
        return UsageError("decode --out-dir needs at least one input");
    std::error_code fsError;
    std::filesystem::create_directories(outDir, fsError);
    if (fsError) {
        std::fprintf(stderr, "tgatool: %s: cannot create the folder: %s\n", outDir.c_str(), fsError.message().c_str());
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
        bool ok = false;
        if (!outputs.insert(out.string()).second) {
            progress.Clear();
            std::fprintf(stderr, "tgatool: %s: its output %s would replace that of an earlier input\n", in.c_str(),
                         out.string().c_str());
        } else {
            // Messages go on their own line, not into the progress line.
            Image image;
            Problem problem;
            if (!LoadTga(filter, in, image, problem)) {
                progress.Clear();
                Report(problem, in);
            } else if (!WritePicture(image, out.string(), format, problem)) {
                progress.Clear();
                Report(problem, out.string());
            } else {
                ok = true;
            }
        }
        failed += ok ? 0 : 1;
    }
    progress.Clear();
    if (progress.Shown())
        std::fprintf(stderr, "decoded %zu of %zu files into %s\n", files.size() - failed, files.size(),
                     outDir.c_str());
    return failed == 0 ? kExitOk : kExitFailed;
}

// ---------------------------------------------------------------- encode

int RunEncode(const FilterLibrary& filter, const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    int32_t depth = 0;
    bool rle = false;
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
            rle = true;
            continue;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("encode: unknown option " + a);
        } else {
            files.push_back(a);
            continue;
        }
        if (value != "8" && value != "16" && value != "24" && value != "32")
            return UsageError("--depth takes 8, 16, 24 or 32, not " + value);
        depth = std::stoi(value);
    }
    if (files.size() != 2)
        return UsageError("encode takes IN.png OUT.tga");
    const std::string& in = files[0];
    const std::string& out = files[1];

    Image image;
    std::string error;
    if (!ReadPng(in, image, error)) {
        Report(Problem::Words(error), in);
        return kExitFailed;
    }
    if (depth == 0) {
        const bool transparent = image.HasTransparency() || image.kind == PixelKind::Rgba ||
                                 image.kind == PixelKind::GreyAlpha;
        depth = transparent ? 32 : (image.kind == PixelKind::Grey || image.kind == PixelKind::Indexed) ? 8 : 24;
    }
    Problem problem;
    if (!CanSaveAt(image, depth, problem)) {
        Report(problem, in);
        return kExitFailed;
    }
    PendingOutput output;
    if (!output.Create(out, error)) {
        Report(Problem::Words(error), out);
        return kExitFailed;
    }
    if (!SaveTga(filter, image, output.TemporaryPath(), depth, rle, problem)) {
        Report(problem, out);
        return kExitFailed;
    }
    if (!output.Commit(error)) {
        Report(Problem::Words(error), out);
        return kExitFailed;
    }
    return kExitOk;
}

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

    if (filterPath.empty())
        filterPath = FilterLibrary::DefaultPath();
    FilterLibrary filter;
    std::string error;
    if (!filter.Open(filterPath, error)) {
        std::fprintf(stderr, "tgatool: %s: %s\n", filterPath.c_str(), error.c_str());
        return kExitFailed;
    }
    PendingOutput::InstallSignalCleanup();

    if (command == "info")
        return RunInfo(filter, args);
    if (command == "decode")
        return RunDecode(filter, args);
    if (command == "encode")
        return RunEncode(filter, args);
    return RunDemo(filter, args.empty() ? std::string("demo-out") : args.front());
}

} // namespace
} // namespace tgatool

int main(int argc, char** argv)
{
    return tgatool::Run(argc, argv);
}
