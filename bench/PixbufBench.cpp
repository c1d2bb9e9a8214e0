// PixbufBench.cpp - gdk_pixbuf_new_from_file of 4096 x 4096 TGA files at 24 and 32 bits, raw
// and RLE, noise, photo-like and flat content, through our loader module and through
// gdk-pixbuf's own TGA loader, in one process; the same files through a GdkPixbufLoader fed in
// chunks of 64 KiB, as a program reading a stream feeds it, with the area-updated signals each
// module gives; and for RLE files, what decoding them as they arrive would cost through the
// host library, which decodes a file from its start.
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
// line, to stdout and to the file after --out.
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
#include <unistd.h>
#include <vector>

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
        } else if (arg == "--only") {
            std::stringstream list(value());
            for (std::string part; std::getline(list, part, ',');)
                if (!part.empty())
                    options.only.push_back(part);
        } else {
            std::cerr << "usage: tga_pixbuf_bench [--quick] [--size N] [--reps N] [--out FILE] [--work DIR]\n"
                         "                        [--cache LOADERS_CACHE] [--only SUBSTRING[,SUBSTRING...]]\n";
            return false;
        }
    }
    return options.size >= 16 && options.size <= 65535 && options.reps >= 5;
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
    TgaLoadOptions options = TgaLoadOptionsDefault();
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
    fs::remove_all(work);
    return 0;
}
