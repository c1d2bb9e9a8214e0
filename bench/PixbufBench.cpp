// PixbufBench.cpp - gdk_pixbuf_new_from_file of 4096 x 4096 TGA files at 24 and 32 bits, raw
// and RLE, noise, photo-like and flat content, through our loader module and through
// gdk-pixbuf's own TGA loader, in one process.
//
// Both modules are listed in one module cache; a load through one is made with the other
// disabled (gdk_pixbuf_format_set_disabled), so gdk-pixbuf's own choosing, reading and pixbuf
// handling are in both timings. Each module's picture is checked once against the image before
// anything is timed; then one warm-up round is thrown away, and each timed round loads the
// file once through each module, the order alternating; the figures are medians.
//
// Writes one "tga-pixbuf-bench ..." line per case to stdout and to the file after --out, which
// tga_bench folds into the benchmark's table and plot (--pixbuf-results).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#define GDK_PIXBUF_ENABLE_BACKEND // GdkPixbufFormat's name, without a copy per lookup
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "BenchContenders.h"
#include "BenchImages.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr double kTarget = 0.25; // ours / theirs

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
                fs::remove(path);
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
            }
        }
    }
    fs::remove_all(work);
    return 0;
}
