// Demo.cpp - `tgatool demo`: eight TGA forms of one picture, checked and timed.
#include "Demo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "PendingOutput.h"
#include "PictureFiles.h"
#include "TgaHost.h"

namespace tgatool {

namespace {

constexpr int32_t kDemoWidth = 640;
constexpr int32_t kDemoHeight = 400;
constexpr int kTimedRuns = 5;

uint8_t Clamp(double v)
{
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

void Put(Image& image, int32_t x, int32_t y, Colour c)
{
    uint8_t* p = image.Row(y) + static_cast<size_t>(x) * 4;
    p[0] = c.red;
    p[1] = c.green;
    p[2] = c.blue;
    p[3] = c.alpha;
}

// Median of the timed runs, in milliseconds.
template <typename Step>
double MedianMilliseconds(Step step, bool& ok)
{
    std::vector<double> times;
    for (int run = 0; run < kTimedRuns && ok; ++run) {
        const auto start = std::chrono::steady_clock::now();
        ok = step();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times.empty() ? 0.0 : times[times.size() / 2];
}

bool WritePreview(const Image& image, const std::string& path, std::string& error)
{
    PendingOutput output;
    if (!output.Create(path, error))
        return false;
    std::FILE* stream = output.Stream();
    if (stream == nullptr) {
        error = "cannot open the preview for writing";
        return false;
    }
    return WritePng(stream, image, error) && output.Commit(error);
}

struct Form {
    int32_t depth;
    bool rle;
};

} // namespace

Image DrawDemoPicture(int32_t width, int32_t height)
{
    Image image;
    std::string ignored;
    image.Allocate(width, height, PixelKind::Rgba, ignored);
    const int32_t bandHeight = height / 4;
    uint32_t noise = 0x12345678u;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / std::max(1, width - 1);
            const double v = static_cast<double>(y) / std::max(1, height - 1);
            Colour c{};
            if (y < bandHeight) {
                // Smooth gradients: nearly every pixel differs from its neighbour.
                c = {Clamp(255 * u), Clamp(255 * v * 4), Clamp(255 * (1 - u)), 255};
            } else if (y < 2 * bandHeight) {
                // Flat areas: eight bars of one colour each, long runs.
                static const Colour bars[] = {{230, 230, 230, 255}, {230, 200, 40, 255}, {40, 200, 220, 255},
                                              {40, 190, 60, 255},   {200, 50, 190, 255}, {210, 40, 40, 255},
                                              {40, 40, 200, 255},   {20, 20, 20, 255}};
                c = bars[std::min<int32_t>(7, x * 8 / std::max(1, width))];
            } else if (y < 3 * bandHeight) {
                // Fine detail: one-pixel checks, thin stripes and a patch of noise.
                if (x < width / 3) {
                    c = ((x + y) & 1) ? Colour{255, 255, 255, 255} : Colour{0, 0, 0, 255};
                } else if (x < 2 * width / 3) {
                    c = (x % 4 < 2) ? Colour{250, 120, 0, 255} : Colour{0, 60, 120, 255};
                    if (y % 7 == 0)
                        c = {255, 255, 255, 255};
                } else {
                    noise = noise * 1664525u + 1013904223u;
                    c = {static_cast<uint8_t>(noise >> 24), static_cast<uint8_t>(noise >> 16),
                         static_cast<uint8_t>(noise >> 8), 255};
                }
            } else {
                // A disc on a flat ground, with an alpha ramp across the right half.
                const double dx = x - width * 0.25;
                const double dy = y - (3.5 * bandHeight);
                const bool inside = dx * dx + dy * dy < (bandHeight * 0.4) * (bandHeight * 0.4);
                c = inside ? Colour{250, 210, 0, 255} : Colour{60, 90, 140, 255};
                if (x >= width / 2)
                    c = {Clamp(255 * v), 128, Clamp(255 * u), Clamp(255 * (1 - 2 * (u - 0.5)))};
            }
            Put(image, x, y, c);
        }
    }
    return image;
}

Image ReduceToColourCube(const Image& picture)
{
    Image reduced;
    std::string ignored;
    reduced.Allocate(picture.width, picture.height, PixelKind::Indexed, ignored);
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                reduced.palette.push_back({static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51),
                                           static_cast<uint8_t>(b * 51), 255});
    auto level = [](uint8_t v) { return (v + 25) / 51; };
    for (int32_t y = 0; y < picture.height; ++y)
        for (int32_t x = 0; x < picture.width; ++x) {
            const Colour c = picture.At(x, y);
            reduced.Row(y)[x] = static_cast<uint8_t>(level(c.red) * 36 + level(c.green) * 6 + level(c.blue));
        }
    return reduced;
}

int RunDemo(const FilterLibrary& filter, const std::string& folder)
{
    std::error_code fsError;
    std::filesystem::create_directories(folder, fsError);
    if (fsError) {
        std::fprintf(stderr, "tgatool: %s: cannot create the folder: %s\n", folder.c_str(), fsError.message().c_str());
        return 1;
    }
    const Image rgba = DrawDemoPicture(kDemoWidth, kDemoHeight);
    Image rgb;
    std::string error;
    rgb.Allocate(rgba.width, rgba.height, PixelKind::Rgb, error);
    for (int32_t y = 0; y < rgba.height; ++y)
        for (int32_t x = 0; x < rgba.width; ++x) {
            const Colour c = rgba.At(x, y);
            uint8_t* p = rgb.Row(y) + static_cast<size_t>(x) * 3;
            p[0] = c.red;
            p[1] = c.green;
            p[2] = c.blue;
        }
    const Image cube = ReduceToColourCube(rgb);

    const std::string sourcePng = (std::filesystem::path(folder) / "demo-source.png").string();
    if (!WritePreview(rgba, sourcePng, error)) {
        std::fprintf(stderr, "tgatool: %s: %s\n", sourcePng.c_str(), error.c_str());
        return 1;
    }

    std::printf("tgatool demo: a %d x %d picture saved in all eight TGA forms into %s/\n", rgba.width, rgba.height,
                folder.c_str());
    std::printf("(times: median of %d runs; each file loaded back and checked row by row)\n\n", kTimedRuns);
    std::printf("%-10s %-18s %9s %7s %9s %9s  %s\n", "form", "file", "bytes", "vs raw", "save ms", "load ms", "rows");

    const Form forms[] = {{8, false},  {8, true},  {16, false}, {16, true},
                          {24, false}, {24, true}, {32, false}, {32, true}};
    uintmax_t rawSize = 0;
    int failures = 0;
    for (const Form& form : forms) {
        const Image& source = form.depth == 8 ? cube : form.depth == 32 ? rgba : rgb;
        const std::string name = "demo-" + std::to_string(form.depth) + (form.rle ? "-rle" : "-raw");
        const std::string tgaPath = (std::filesystem::path(folder) / (name + ".tga")).string();
        const std::string pngPath = (std::filesystem::path(folder) / (name + ".png")).string();
        char label[32];
        std::snprintf(label, sizeof label, "%d-bit %s", form.depth, form.rle ? "RLE" : "raw");

        Problem problem;
        PendingOutput output;
        bool ok = output.Create(tgaPath, error);
        if (!ok)
            problem = Problem::Words(error);
        const double saveMs = MedianMilliseconds(
            [&] { return SaveTga(filter, source, output.TemporaryPath(), form.depth, form.rle, problem); }, ok);
        if (ok && !output.Commit(error)) {
            ok = false;
            problem = Problem::Words(error);
        }
        Image loaded;
        const double loadMs = ok ? MedianMilliseconds([&] { return LoadTga(filter, tgaPath, loaded, problem); }, ok) : 0;
        if (!ok) {
            std::printf("%-10s %-18s %s\n", label, (name + ".tga").c_str(), "FAILED");
            std::fprintf(stderr, "%s\n", problem.Line(tgaPath).c_str());
            ++failures;
            continue;
        }
        const std::string difference = CompareRoundTrip(source, loaded, form.depth);
        std::error_code sizeError;
        const uintmax_t size = std::filesystem::file_size(tgaPath, sizeError);
        if (!form.rle)
            rawSize = size;
        const double ratio = rawSize != 0 ? static_cast<double>(size) / static_cast<double>(rawSize) : 0.0;
        std::printf("%-10s %-18s %9ju %7.3f %9.2f %9.2f  %s\n", label, (name + ".tga").c_str(), size, ratio, saveMs,
                    loadMs, difference.empty() ? "ok" : "MISMATCH");
        if (!difference.empty()) {
            std::fprintf(stderr, "tgatool: %s: loaded back wrong: %s\n", tgaPath.c_str(), difference.c_str());
            ++failures;
        }
        if (!WritePreview(loaded, pngPath, error)) {
            std::fprintf(stderr, "tgatool: %s: %s\n", pngPath.c_str(), error.c_str());
            ++failures;
        }
    }
    std::printf("\nPreviews: %s/demo-*.png (as loaded back); the source picture: %s\n", folder.c_str(),
                sourcePng.c_str());
    if (failures != 0) {
        std::printf("%d form(s) FAILED\n", failures);
        return 1;
    }
    std::printf("All eight forms loaded back as expected.\n");
    return 0;
}

} // namespace tgatool
