// PixbufBench.cpp - gdk_pixbuf_new_from_file of 4096 x 4096 TGA files at 24 and 32 bits, raw
// and RLE, noise, photo-like and flat content, through our loader module and through
// gdk-pixbuf's own TGA loader, in one process; the same files through a GdkPixbufLoader fed in
// chunks of 64 KiB, as a program reading a stream feeds it, with the area-updated signals each
// module gives; and for RLE files, what decoding them as they arrive would cost through the
// host library, which decodes a file from its start. Then saves of 24 and 32-bit pixbufs, raw
// and RLE, through gdk_pixbuf_save and gdk_pixbuf_save_to_callback against the module's earlier
// way (the whole file made in memory first) and against the floor (the file's bytes written a
// MiB at a time), and the memory a save takes beyond the pixbuf, in a child process, at the
// benchmark's size and at 16384 x 16384 (--large-side) where the machine has the memory.
//
// Both modules are listed in one module cache; a load through one is made with the other
// disabled (gdk_pixbuf_format_set_disabled), so gdk-pixbuf's own choosing, reading and pixbuf
// handling are in both timings. Each module's picture is checked once against the image before
// anything is timed; then one warm-up round is thrown away, and each timed round loads the
// file once through each module, the order alternating; the figures are medians.
//
// Writes one "tga-pixbuf-bench ..." line per case (gdk_pixbuf_new_from_file), which tga_bench
// folds into the benchmark's table and plot (--pixbuf-results), one "tga-pixbuf-stream ..."
// line per case (the loader in chunks) and, for RLE files, one "tga-pixbuf-rle-as-it-comes ..."
// line, one "tga-pixbuf-save ..." line per save case and one "tga-pixbuf-save-memory ..." line
// per way and size, to stdout and to the file after --out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#define GDK_PIXBUF_ENABLE_BACKEND // GdkPixbufFormat's name, without a copy per lookup
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "BenchContenders.h"
#include "BenchImages.h"
#include "TgaHost.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr double kTarget = 0.25; // ours / theirs
// What gdk_pixbuf_new_from_stream reads at a time.
constexpr size_t kChunk = 65536;

struct Options {
    int32_t size = 4096;
    int32_t reps = 7;
    std::string out;
    std::string work;
    std::string cache = TGA_PIXBUF_RIVALS_CACHE;
    std::vector<std::string> only;
    int32_t largeSide = 16384; // the large save whose memory is measured
};

[[noreturn]] void Fail(const std::string& what)
{
    std::cerr << "tga_pixbuf_bench: " << what << "\n";
    std::exit(1);
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--quick") {
            options.size = 1024;
        } else if (arg == "--size") {
            options.size = std::atoi(value().c_str());
        } else if (arg == "--reps") {
            options.reps = std::atoi(value().c_str());
        } else if (arg == "--out") {
            options.out = value();
        } else if (arg == "--work") {
            options.work = value();
        } else if (arg == "--cache") {
            options.cache = value();
        } else if (arg == "--large-side") {
            options.largeSide = std::atoi(value().c_str());
        } else if (arg == "--only") {
            std::stringstream list(value());
            for (std::string part; std::getline(list, part, ',');)
                if (!part.empty())
                    options.only.push_back(part);
        } else {
            std::cerr << "usage: tga_pixbuf_bench [--quick] [--size N] [--reps N] [--out FILE] [--work DIR]\n"
                         "                        [--cache LOADERS_CACHE] [--only SUBSTRING[,SUBSTRING...]]\n"
                         "                        [--large-side N]\n";
            return false;
        }
    }
    return options.size >= 16 && options.size <= 65535 && options.reps >= 5 && options.largeSide >= 16 &&
           options.largeSide <= 65535;
}

GdkPixbufFormat* FormatNamed(const char* name)
{
    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat* found = nullptr;
    for (GSList* f = formats; f != nullptr; f = f->next)
        if (std::strcmp(static_cast<GdkPixbufFormat*>(f->data)->name, name) == 0)
            found = static_cast<GdkPixbufFormat*>(f->data);
    g_slist_free(formats);
    return found;
}

struct Module {
    const char* label;
    GdkPixbufFormat* format;
};

// Loads `path` through `use` alone.
GdkPixbuf* LoadThrough(Module& use, Module& other, const std::string& path, std::string& why)
{
    gdk_pixbuf_format_set_disabled(other.format, TRUE);
    gdk_pixbuf_format_set_disabled(use.format, FALSE);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) {
        why = error != nullptr ? error->message : "no error";
        g_clear_error(&error);
    }
    return pixbuf;
}

// The pixbuf holds the image: red first, alpha where the file has it, top row first.
bool SamePicture(GdkPixbuf* pixbuf, const Image& image)
{
    const int channels = image.bitsPerPixel == 32 ? 4 : 3;
    if (gdk_pixbuf_get_width(pixbuf) != image.width || gdk_pixbuf_get_height(pixbuf) != image.height ||
        gdk_pixbuf_get_n_channels(pixbuf) != channels || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return false;
    const guint8* base = gdk_pixbuf_read_pixels(pixbuf);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    for (int64_t y = 0; y < image.height; ++y) {
        const uint8_t* in = image.Row(y);
        const guint8* out = base + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < image.width; ++x, in += channels, out += channels)
            if (out[0] != in[2] || out[1] != in[1] || out[2] != in[0] || (channels == 4 && out[3] != in[3]))
                return false;
    }
    return true;
}

// A loader of `format` fed `bytes` in chunks of `chunk`, then closed; its pixbuf (a reference
// of the caller's) and the area-updated signals it gave.
GdkPixbuf* LoadInChunks(const char* format, const std::vector<uint8_t>& bytes, size_t chunk, int& updates,
                        std::string& why)
{
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, &error);
    if (loader == nullptr) {
        why = error->message;
        g_clear_error(&error);
        return nullptr;
    }
    updates = 0;
    g_signal_connect(loader, "area-updated",
                     G_CALLBACK(+[](GdkPixbufLoader*, int, int, int, int, gpointer count) { ++*static_cast<int*>(count); }),
                     &updates);
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size(); at += chunk)
        ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(chunk, bytes.size() - at), &error);
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr)
        g_object_ref(pixbuf);
    else
        why = error != nullptr ? error->message : "no pixbuf";
    g_clear_error(&error);
    g_object_unref(loader);
    return pixbuf;
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const TgaHost* Host()
{
    static TgaHost* host = [] {
        TgaHostError error{};
        TgaHost* opened = TgaHostOpen(nullptr, &error);
        if (opened == nullptr)
            Fail(std::string("the host library cannot open the filter: ") + error.message);
        return opened;
    }();
    return host;
}

// Seconds of one host library load of the first `length` bytes. A prefix of an RLE file fails
// once its bytes run out, having decoded the rows they hold: the work a decode as the bytes
// come would repeat.
double DecodePrefix(const std::vector<uint8_t>& bytes, size_t length)
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = TGA_LOAD_RGB_OR_RGBA;
    TgaPicture picture{};
    const auto start = std::chrono::steady_clock::now();
    TgaHostLoadMemory(Host(), bytes.data(), length, &options, &picture, nullptr);
    TgaPictureFree(&picture);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What decoding an RLE file as it comes would cost, three ways: once at the end (what the
// module does), again whenever the bytes in have doubled (a handful of updates), and at every
// chunk (as many updates as chunks; from every eighth prefix, times eight). Medians of `reps`.
struct AsItComes {
    double whole = 0, doubling = 0, everyChunk = 0;
    int doublingDecodes = 0, chunkDecodes = 0;
};

AsItComes DecodeAsItComes(const std::vector<uint8_t>& bytes, size_t chunk, int32_t reps)
{
    constexpr size_t kSample = 8;
    std::vector<double> whole, doubling, every;
    AsItComes result;
    for (int32_t round = 0; round < reps; ++round) {
        whole.push_back(DecodePrefix(bytes, bytes.size()));
        double sum = 0;
        int decodes = 0;
        for (size_t length = chunk;; length = std::min(2 * length, bytes.size())) {
            sum += DecodePrefix(bytes, length);
            ++decodes;
            if (length == bytes.size())
                break;
        }
        doubling.push_back(sum);
        result.doublingDecodes = decodes;
        const size_t chunks = (bytes.size() + chunk - 1) / chunk;
        sum = 0;
        for (size_t k = kSample; k <= chunks; k += kSample)
            sum += DecodePrefix(bytes, std::min(k * chunk, bytes.size()));
        every.push_back(sum * kSample);
        result.chunkDecodes = static_cast<int>(chunks);
    }
    result.whole = Median(whole);
    result.doubling = Median(doubling);
    result.everyChunk = Median(every);
    return result;
}

bool Selected(const Options& options, const std::string& name);

// ---- saves

// `image` (blue first, as the file's layout keeps it) as a pixbuf, red first.
GdkPixbuf* PixbufOfImage(const Image& image)
{
    const bool alpha = image.bitsPerPixel == 32;
    const int channels = alpha ? 4 : 3;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, image.width, image.height);
    if (pixbuf == nullptr)
        Fail("no memory for a pixbuf of " + std::to_string(image.width) + " x " + std::to_string(image.height));
    guint8* base = gdk_pixbuf_get_pixels(pixbuf);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    for (int64_t y = 0; y < image.height; ++y) {
        const uint8_t* in = image.Row(y);
        guint8* out = base + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < image.width; ++x, in += channels, out += channels) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            if (alpha)
                out[3] = in[3];
        }
    }
    return pixbuf;
}

gboolean CountBytes(const gchar*, gsize count, GError**, gpointer total)
{
    *static_cast<uint64_t*>(total) += count;
    return TRUE;
}

const char* CompressionOption(bool rle)
{
    return rle ? "rle" : "none";
}

bool SaveToFile(GdkPixbuf* pixbuf, const std::string& path, bool rle)
{
    GError* error = nullptr;
    const bool ok =
        gdk_pixbuf_save(pixbuf, path.c_str(), "tgafilter", &error, "compression", CompressionOption(rle), nullptr);
    if (!ok)
        std::cerr << "tga_pixbuf_bench: gdk_pixbuf_save: " << (error != nullptr ? error->message : "no error") << "\n";
    g_clear_error(&error);
    return ok;
}

bool SaveToCallback(GdkPixbuf* pixbuf, bool rle, uint64_t& bytes)
{
    GError* error = nullptr;
    bytes = 0;
    const bool ok = gdk_pixbuf_save_to_callback(pixbuf, CountBytes, &bytes, "tgafilter", &error, "compression",
                                                CompressionOption(rle), nullptr);
    if (!ok)
        std::cerr << "tga_pixbuf_bench: gdk_pixbuf_save_to_callback: "
                  << (error != nullptr ? error->message : "no error") << "\n";
    g_clear_error(&error);
    return ok;
}

// What the module did before it saved into the stream it is given: the whole file made in
// memory by the host library (bounded by its storage limit), then handed over in one call.
bool SaveThroughMemory(GdkPixbuf* pixbuf, bool rle, uint64_t& bytes, std::string& why)
{
    TgaPicture picture{};
    picture.width = gdk_pixbuf_get_width(pixbuf);
    picture.height = picture.imageHeight = gdk_pixbuf_get_height(pixbuf);
    picture.form = gdk_pixbuf_get_has_alpha(pixbuf) ? TGA_FORM_RGBA : TGA_FORM_RGB;
    picture.channels = gdk_pixbuf_get_n_channels(pixbuf);
    picture.stride = gdk_pixbuf_get_rowstride(pixbuf);
    picture.pixels = const_cast<uint8_t*>(gdk_pixbuf_read_pixels(pixbuf));
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.rle = rle ? 1 : 0;
    TgaBytes file{};
    TgaHostError error{};
    if (TgaHostSaveMemory(Host(), &picture, &options, &file, &error) != TGA_HOST_OK) {
        why = error.message;
        return false;
    }
    bytes = 0;
    CountBytes(reinterpret_cast<const gchar*>(file.data), static_cast<gsize>(file.size), nullptr, &bytes);
    TgaBytesFree(&file);
    return true;
}

// The floor of a save to a file: its bytes written with one write per MiB into the same folder.
bool WriteFloor(const std::vector<uint8_t>& bytes, const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return false;
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size();) {
        const ssize_t wrote = ::write(descriptor, bytes.data() + at, std::min<size_t>(size_t{1} << 20, bytes.size() - at));
        ok = wrote > 0;
        at += ok ? static_cast<size_t>(wrote) : 0;
    }
    return ::close(descriptor) == 0 && ok;
}

int64_t MeminfoBytes(const char* key)
{
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind(std::string(key) + ":", 0) == 0)
            return std::atoll(line.c_str() + std::strlen(key) + 1) * 1024;
    return -1;
}

long PeakKiB()
{
    rusage usage{};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

// A side x side RGBA pixbuf of a pattern, every page of it written.
GdkPixbuf* PatternPixbuf(int32_t side)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    if (pixbuf == nullptr)
        return nullptr;
    guint8* base = gdk_pixbuf_get_pixels(pixbuf);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    for (size_t y = 0; y < static_cast<size_t>(side); ++y)
        for (size_t x = 0; x < static_cast<size_t>(side) * 4; ++x)
            base[y * stride + x] = static_cast<guint8>((x * 7) ^ (y * 13) ^ (x >> 9));
    return pixbuf;
}

struct SaveMemory {
    bool ok = false;
    double pixbufMiB = 0; // the peak resident set with the pixbuf made, before the save
    double extraMiB = 0;  // what the save added to it
    std::string why;
};

// The child's side of MeasureSaveMemory: "ok before_kib after_kib why" on stdout.
int SaveMemoryChild(const std::string& way, int32_t side, const std::string& path)
{
    std::string report = "0 0 0 no memory for the pixbuf";
    GdkPixbuf* warm = PatternPixbuf(16);
    uint64_t bytes = 0;
    std::string why;
    const bool warmed = warm != nullptr && SaveToCallback(warm, false, bytes);
    GdkPixbuf* pixbuf = warmed ? PatternPixbuf(side) : nullptr;
    if (pixbuf != nullptr) {
        const long before = PeakKiB();
        const bool saved = way == "file"       ? SaveToFile(pixbuf, path, false)
                           : way == "callback" ? SaveToCallback(pixbuf, false, bytes)
                                               : SaveThroughMemory(pixbuf, false, bytes, why);
        const long after = PeakKiB();
        report = std::to_string(saved ? 1 : 0) + " " + std::to_string(before) + " " + std::to_string(after) + " " +
                 (saved ? "-" : why.empty() ? "the save failed" : why);
        g_object_unref(pixbuf);
    }
    if (warm != nullptr)
        g_object_unref(warm);
    std::cout << report << std::endl;
    return 0;
}

// The memory a save of a side x side RGBA pixbuf takes beyond the pixbuf, `way` being "file"
// (gdk_pixbuf_save to `path`), "callback" (gdk_pixbuf_save_to_callback) or "memory-first" (the
// module's earlier way), measured with getrusage in a fresh process of this program (a forked
// one would find the blocks it allocates among the parent's free memory, already resident):
// there the peak resident set starts with what the process holds once the module has saved a
// small picture and the pixbuf is made.
SaveMemory MeasureSaveMemory(const Options& options, int32_t side, const std::string& way, const std::string& path)
{
    SaveMemory result;
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    const std::string sideText = std::to_string(side);
    gchar* argv[] = {self, const_cast<gchar*>("--save-memory-child"), const_cast<gchar*>(options.cache.c_str()),
                     const_cast<gchar*>(way.c_str()),
                     const_cast<gchar*>(sideText.c_str()), const_cast<gchar*>(path.c_str()), nullptr};
    gchar* output = nullptr;
    gint status = -1;
    GError* error = nullptr;
    const bool ran = self != nullptr && g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                                     nullptr, &output, nullptr, &status, &error);
    int saved = 0;
    long before = 0, after = 0;
    int consumed = 0;
    if (!ran || output == nullptr || std::sscanf(output, "%d %ld %ld %n", &saved, &before, &after, &consumed) < 3) {
        result.why = error != nullptr ? error->message : "the child reported nothing";
    } else {
        result.ok = saved == 1;
        result.pixbufMiB = static_cast<double>(before) / 1024.0;
        result.extraMiB = static_cast<double>(after - before) / 1024.0;
        result.why = output + consumed;
        while (!result.why.empty() && result.why.back() == '\n')
            result.why.pop_back();
    }
    g_clear_error(&error);
    g_free(output);
    g_free(self);
    return result;
}

// Saves of 24 and 32-bit pixbufs, raw and RLE, to a file, to a callback and the module's
// earlier way, against the floor; then the memory of a save, at the benchmark's size and at
// `largeSide` where the machine has the memory.
void BenchSaves(const Options& options, const std::string& work, std::ofstream& out)
{
    auto emit = [&](const std::string& line) {
        std::cout << line << std::endl;
        if (out)
            out << line << "\n";
    };
    char line[768];
    for (const int32_t depth : {24, 32}) {
        const std::string stem = "pixbuf-save-" + std::to_string(depth) + "-photo";
        if (!Selected(options, stem + "-raw") && !Selected(options, stem + "-rle"))
            continue;
        const Image image = MakeImage(Content::Photo, depth, options.size, options.size);
        GdkPixbuf* pixbuf = nullptr;
        for (const bool rle : {false, true}) {
            const std::string name = stem + (rle ? "-rle" : "-raw");
            if (!Selected(options, name))
                continue;
            if (pixbuf == nullptr)
                pixbuf = PixbufOfImage(image);
            const std::string path = work + "/" + name + ".tga";
            const std::string floorPath = work + "/" + name + "-floor.tga";
            uint64_t bytes = 0, memoryBytes = 0;
            std::string why;
            if (!SaveToFile(pixbuf, path, rle) || !SaveToCallback(pixbuf, rle, bytes) ||
                !SaveThroughMemory(pixbuf, rle, memoryBytes, why))
                Fail(name + ": a save failed " + why);
            const std::vector<uint8_t> file = ReadAll(path);
            if (file.size() != bytes || memoryBytes != bytes)
                Fail(name + ": the file, the callback and the memory save differ in size");
            GdkPixbuf* back = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
            const bool same = back != nullptr && SamePicture(back, image);
            if (back != nullptr)
                g_object_unref(back);
            if (!same)
                Fail(name + ": the saved file does not load back as the picture");
            std::vector<Contender> contenders = {
                {"file", [&] { return SaveToFile(pixbuf, path, rle); }, {}, {}},
                {"callback", [&] { return SaveToCallback(pixbuf, rle, bytes); }, {}, {}},
                {"memory-first", [&] { return SaveThroughMemory(pixbuf, rle, memoryBytes, why); }, {}, {}},
                {"floor", [&] { return WriteFloor(file, floorPath); }, {}, {}},
            };
            Measure(contenders, options.reps, name);
            const double fileSeconds = Median(contenders[0].seconds), callbackSeconds = Median(contenders[1].seconds);
            const double memorySeconds = Median(contenders[2].seconds), floorSeconds = Median(contenders[3].seconds);
            std::snprintf(line, sizeof line,
                          "tga-pixbuf-save case=%s bpp=%d content=photo compression=%s width=%d height=%d reps=%d "
                          "file_bytes=%zu file_s=%.6f callback_s=%.6f memory_first_s=%.6f floor_s=%.6f "
                          "file_over_floor=%.3f callback_over_memory_first=%.3f",
                          name.c_str(), depth, rle ? "rle" : "raw", options.size, options.size, options.reps,
                          file.size(), fileSeconds, callbackSeconds, memorySeconds, floorSeconds,
                          fileSeconds / floorSeconds, callbackSeconds / memorySeconds);
            emit(line);
            fs::remove(path);
            fs::remove(floorPath);
        }
        if (pixbuf != nullptr)
            g_object_unref(pixbuf);
    }

    for (const int32_t side : {options.size, options.largeSide}) {
        const std::string name = "pixbuf-save-memory-" + std::to_string(side);
        if (!Selected(options, name))
            continue;
        const int64_t pixbufBytes = int64_t{side} * side * 4;
        const int64_t available = MeminfoBytes("MemAvailable");
        // The child holds the pixbuf, the memory-first way the file as well; leave as much again.
        if (available < 3 * pixbufBytes + (int64_t{512} << 20)) {
            std::snprintf(line, sizeof line, "tga-pixbuf-save-memory side=%d skipped=MemAvailable_%lld_MiB", side,
                          static_cast<long long>(available >> 20));
            emit(line);
            continue;
        }
        const std::string path = (fs::temp_directory_path() / ("tga-pixbuf-bench-large-" + std::to_string(getpid()) +
                                                               ".tga"))
                                     .string();
        for (const char* way : {"file", "callback", "memory-first"}) {
            const SaveMemory m = MeasureSaveMemory(options, side, way, path);
            std::snprintf(line, sizeof line,
                          "tga-pixbuf-save-memory side=%d bpp=32 compression=raw way=%s ok=%d pixbuf_mib=%.1f "
                          "extra_mib=%.2f why=%s",
                          side, way, m.ok ? 1 : 0, m.pixbufMiB, m.extraMiB, m.ok ? "-" : m.why.c_str());
            emit(line);
            fs::remove(path);
        }
    }
}

bool Selected(const Options& options, const std::string& name)
{
    return options.only.empty() || std::any_of(options.only.begin(), options.only.end(), [&](const std::string& s) {
               return name.find(s) != std::string::npos;
           });
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (argc == 6 && std::strcmp(argv[1], "--save-memory-child") == 0) {
        g_setenv("GDK_PIXBUF_MODULE_FILE", argv[2], TRUE);
        return SaveMemoryChild(argv[3], std::atoi(argv[4]), argv[5]);
    }
    if (!ParseOptions(argc, argv, options))
        return 2;
    if (!fs::exists(options.cache))
        Fail("no module cache at " + options.cache + " (built by the tgapixbuf_rivals_cache target)");
    // Before gdk-pixbuf reads any cache.
    g_setenv("GDK_PIXBUF_MODULE_FILE", options.cache.c_str(), TRUE);
    Module ours{"ours", FormatNamed("tgafilter")};
    Module theirs{"theirs", FormatNamed("tga")};
    if (ours.format == nullptr || theirs.format == nullptr)
        Fail(options.cache + " must list our module (tgafilter) and gdk-pixbuf's TGA loader (tga)");

    const std::string work =
        (fs::path(options.work.empty() ? (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string())
                                       : options.work) /
         ("tga-pixbuf-bench-" + std::to_string(getpid())))
            .string();
    fs::create_directories(work);
    std::ofstream out;
    if (!options.out.empty()) {
        out.open(options.out, std::ios::trunc);
        if (!out)
            Fail("cannot write " + options.out);
    }

    for (const int32_t depth : {24, 32}) {
        for (const Content content : {Content::Noise, Content::Photo, Content::Flat}) {
            const std::string stem = std::to_string(depth) + "-" + ContentName(content);
            if (!Selected(options, "pixbuf-load-" + stem + "-raw") && !Selected(options, "pixbuf-load-" + stem + "-rle"))
                continue;
            const Image image = MakeImage(content, depth, options.size, options.size);
            HostBitmap source(image.width, image.height, depth);
            std::memcpy(source.storage.data(), image.pixels.data(), image.ByteCount());
            for (const bool rle : {false, true}) {
                const std::string name = "pixbuf-load-" + stem + (rle ? "-rle" : "-raw");
                if (!Selected(options, name))
                    continue;
                const std::string path = work + "/" + name + ".tga";
                if (OursSave(path, source, nullptr, rle) != STATUS_SUCCESS)
                    Fail(name + ": the filter could not write the file");

                for (Module* m : {&ours, &theirs}) {
                    std::string why;
                    GdkPixbuf* pixbuf = LoadThrough(*m, m == &ours ? theirs : ours, path, why);
                    if (pixbuf == nullptr)
                        Fail(name + ": " + m->label + " failed: " + why);
                    const bool same = SamePicture(pixbuf, image);
                    g_object_unref(pixbuf);
                    if (!same)
                        Fail(name + ": " + m->label + "' picture differs from the image");
                }
                std::vector<Contender> contenders;
                for (Module* m : {&ours, &theirs}) {
                    auto held = std::make_shared<GdkPixbuf*>(nullptr);
                    contenders.push_back({m->label,
                                          [=, &ours, &theirs, &path] {
                                              std::string why;
                                              *held = LoadThrough(*m, m == &ours ? theirs : ours, path, why);
                                              return *held != nullptr;
                                          },
                                          [held] {
                                              if (*held != nullptr)
                                                  g_object_unref(*held);
                                              *held = nullptr;
                                          },
                                          {}});
                }
                Measure(contenders, options.reps, name);
                const double oursSeconds = Median(contenders[0].seconds);
                const double theirSeconds = Median(contenders[1].seconds);
                const uint64_t fileBytes = FileSize(path);
                char line[512];
                std::snprintf(line, sizeof line,
                              "tga-pixbuf-bench case=%s bpp=%d content=%s compression=%s width=%d height=%d reps=%d "
                              "image_bytes=%llu file_bytes=%llu ours_s=%.6f theirs_s=%.6f ours_over_theirs=%.6f "
                              "target=ours/theirs<=%.2f target_met=%d",
                              name.c_str(), depth, ContentName(content), rle ? "rle" : "raw", options.size,
                              options.size, options.reps, static_cast<unsigned long long>(image.ByteCount()),
                              static_cast<unsigned long long>(fileBytes), oursSeconds, theirSeconds,
                              oursSeconds / theirSeconds, kTarget, oursSeconds / theirSeconds <= kTarget ? 1 : 0);
                std::cout << line << std::endl;
                if (out)
                    out << line << "\n";

                // The same file through a loader in chunks, both modules enabled (a loader asks
                // for its module by name).
                const std::vector<uint8_t> bytes = ReadAll(path);
                fs::remove(path);
                gdk_pixbuf_format_set_disabled(ours.format, FALSE);
                gdk_pixbuf_format_set_disabled(theirs.format, FALSE);
                int updates[2] = {0, 0};
                for (int m = 0; m < 2; ++m) {
                    std::string why;
                    GdkPixbuf* pixbuf = LoadInChunks(m == 0 ? "tgafilter" : "tga", bytes, kChunk, updates[m], why);
                    if (pixbuf == nullptr)
                        Fail(name + ": " + (m == 0 ? "our" : "their") + " loader failed: " + why);
                    const bool same = SamePicture(pixbuf, image);
                    g_object_unref(pixbuf);
                    if (!same)
                        Fail(name + ": " + (m == 0 ? "our" : "their") + " loader's picture differs from the image");
                }
                std::vector<Contender> streamed;
                for (const char* format : {"tgafilter", "tga"}) {
                    auto held = std::make_shared<GdkPixbuf*>(nullptr);
                    streamed.push_back({format,
                                        [=, &bytes] {
                                            int count = 0;
                                            std::string why;
                                            *held = LoadInChunks(format, bytes, kChunk, count, why);
                                            return *held != nullptr;
                                        },
                                        [held] {
                                            if (*held != nullptr)
                                                g_object_unref(*held);
                                            *held = nullptr;
                                        },
                                        {}});
                }
                Measure(streamed, options.reps, name + " in chunks");
                const double oursStreamed = Median(streamed[0].seconds);
                const double theirStreamed = Median(streamed[1].seconds);
                const std::string streamName = "pixbuf-stream-" + stem + (rle ? "-rle" : "-raw");
                std::snprintf(line, sizeof line,
                              "tga-pixbuf-stream case=%s bpp=%d content=%s compression=%s width=%d height=%d reps=%d "
                              "chunk=%zu file_bytes=%llu ours_s=%.6f theirs_s=%.6f ours_over_theirs=%.6f "
                              "ours_updates=%d theirs_updates=%d",
                              streamName.c_str(), depth, ContentName(content), rle ? "rle" : "raw", options.size,
                              options.size, options.reps, kChunk, static_cast<unsigned long long>(fileBytes),
                              oursStreamed, theirStreamed, oursStreamed / theirStreamed, updates[0], updates[1]);
                std::cout << line << std::endl;
                if (out)
                    out << line << "\n";

                if (rle) {
                    const AsItComes cost = DecodeAsItComes(bytes, kChunk, options.reps);
                    std::snprintf(line, sizeof line,
                                  "tga-pixbuf-rle-as-it-comes case=%s chunk=%zu file_bytes=%llu reps=%d whole_s=%.6f "
                                  "doubling_s=%.6f doubling_decodes=%d every_chunk_s=%.6f every_chunk_decodes=%d "
                                  "doubling_over_whole=%.3f every_chunk_over_whole=%.3f",
                                  name.c_str(), kChunk, static_cast<unsigned long long>(fileBytes), options.reps,
                                  cost.whole, cost.doubling, cost.doublingDecodes, cost.everyChunk, cost.chunkDecodes,
                                  cost.doubling / cost.whole, cost.everyChunk / cost.whole);
                    std::cout << line << std::endl;
                    if (out)
                        out << line << "\n";
                }
            }
        }
    }
    BenchSaves(options, work, out);
    fs::remove_all(work);
    return 0;
}
