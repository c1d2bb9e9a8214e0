// Demo.cpp - `tgatool demo`: eight TGA forms of one picture, checked and timed.
#include "Demo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Batch.h"
#include "PendingOutput.h"
#include "PictureFiles.h"

namespace tgatool {

namespace {

// Draws a picture in memory, saves it through the host library at 8, 16, 24 and 32 bits, raw and
// RLE, loads each file back and compares the pixels with what that depth can hold. RunDemo drives
// it all: it derives an RGB and a colour-cube version from the RGBA picture, so that each depth is
// saved from a source of a fitting form. Every form then goes through timed saves, timed loads,
// the comparison and a PNG preview of what was loaded. A failed form is counted and the loop goes
// on; only a failure to create the folder or write the source preview ends the run early.
constexpr int32_t kDemoWidth = 640;
constexpr int32_t kDemoHeight = 400;
constexpr int kTimedRuns = 5;

// Clamping comes before rounding so that the result fits a byte; 254.6 gives 255 and -3 gives 0.
uint8_t Clamp(double v)
{
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// Opaque by default. The defaulted comparison covers alpha too, so a round trip that loses only
// alpha counts as a difference.
struct Colour {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 255;
    bool operator==(const Colour&) const = default;
};

// The offsets are computed in 64 bits, so a large picture does not overflow int32_t. Nothing
// checks x and y; the callers stay within width and height.
uint8_t* PixelOf(const TgaPicture& picture, int32_t x, int32_t y)
{
    return picture.pixels + static_cast<int64_t>(y) * picture.stride + static_cast<int64_t>(x) * picture.channels;
}

Colour At(const TgaPicture& picture, int32_t x, int32_t y)
{
    uint8_t c[4];
    TgaPictureColour(&picture, x, y, c);
    return {c[0], c[1], c[2], c[3]};
}

// Writes four bytes, so the picture must be RGBA; with three channels the alpha would land in the
// next pixel's red.
void Put(TgaPicture& picture, int32_t x, int32_t y, Colour c)
{
    uint8_t* p = PixelOf(picture, x, y);
    p[0] = c.red;
    p[1] = c.green;
    p[2] = c.blue;
    p[3] = c.alpha;
}

void Allocate(Picture& picture, int32_t width, int32_t height, int32_t form)
{
    TgaPictureAllocate(&picture.picture, width, height, form, 0, nullptr);
}

// 5-bit channel widened to 8 bits by repeating its top bits below it (31 gives 255), as the
// host library widens 16-bit pixels.
uint8_t WidenFiveBits(unsigned v)
{
    return static_cast<uint8_t>(((v & 31u) << 3) | ((v & 31u) >> 2));
}

// The colour a pixel has after a save at `depth` and a load back.
Colour AfterRoundTrip(Colour colour, int32_t depth)
{
    // At 16 bits each channel keeps its top five bits: 200 becomes 200 >> 3 = 25, which widens to
    // 200 | 6 = 206. At 8 bits the default case expects the colours unchanged, which holds because
    // that source has already been reduced to its palette.
    switch (depth) {
    case 16:
        return {WidenFiveBits(colour.red >> 3u), WidenFiveBits(colour.green >> 3u), WidenFiveBits(colour.blue >> 3u),
                255};
    case 32: return colour;
    default: return {colour.red, colour.green, colour.blue, 255};
    }
}

// Where `loaded` differs from `source` saved at `depth`, in words; empty when it does not.
std::string CompareRoundTrip(const TgaPicture& source, const TgaPicture& loaded, int32_t depth)
{
    // Has to come first: the loops below use the source's coordinates on both pictures and would
    // read outside a smaller one.
    if (source.width != loaded.width || source.height != loaded.height)
        return "size " + std::to_string(loaded.width) + " x " + std::to_string(loaded.height) + " instead of " +
               std::to_string(source.width) + " x " + std::to_string(source.height);
    for (int32_t y = 0; y < source.height; ++y) {
        for (int32_t x = 0; x < source.width; ++x) {
            // The expected colour is worked out from the source, so the loss a depth brings by
            // itself is not reported as a mismatch.
            const Colour want = AfterRoundTrip(At(source, x, y), depth);
            const Colour got = At(loaded, x, y);
            if (!(want == got)) {
                char text[160];
                std::snprintf(text, sizeof text, "pixel (%d, %d) is %u,%u,%u,%u instead of %u,%u,%u,%u", x, y,
                              got.red, got.green, got.blue, got.alpha, want.red, want.green, want.blue, want.alpha);
                return text;
            }
        }
    }
    return {};
}

// Median of the timed runs, in milliseconds.
template <typename Step>
double MedianMilliseconds(Step step, bool& ok)
{
    // `ok` goes in and comes out: the first failed step ends the runs, and a false value on entry
    // means no run at all and a time of 0.0. With five runs the median is element 2 after sorting:
    // 9, 4, 5, 4, 30 gives 5.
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

// The preview becomes the file at `path` only through Commit, which is reached only when the whole
// PNG was written.
bool WritePreview(const TgaPicture& image, const std::string& path, std::string& error)
{
    PendingOutput output;
    if (!output.Create(path, error))
        return false;
    std::FILE* stream = output.Stream();
    if (stream == nullptr) {
        error = "cannot open the preview for writing";
        return false;
    }
    return WritePng(stream, image, kDefaultPngLevel, DefaultJobs(), error) && output.Commit(error);
}

struct Form {
    int32_t depth;
    bool rle;
};

// The demo picture: gradients, flat areas and fine detail, with an alpha ramp in one corner.
void DrawDemoPicture(Picture& image, int32_t width, int32_t height)
{
    Allocate(image, width, height, TGA_FORM_RGBA);
    // Four bands, each 100 rows at the demo's height of 400. The last one also takes the rows left
    // over when the height does not divide by four.
    const int32_t bandHeight = height / 4;
    // A fixed start makes the noise, and so the files, the same in every run.
    uint32_t noise = 0x12345678u;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // u and v run from 0 to 1, both ends included; the max avoids dividing by zero in a
            // picture one pixel wide or high.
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
                // At a width of 640 each bar is 80 pixels: x = 79 gives 632 / 640 = 0, x = 80
                // gives 1 and x = 639 gives 7.
                c = bars[std::min<int32_t>(7, x * 8 / std::max(1, width))];
            } else if (y < 3 * bandHeight) {
                // Fine detail: one-pixel checks, thin stripes and a patch of noise.
                if (x < width / 3) {
                    // Neighbours in a row always differ here, so there are no runs at all.
                    c = ((x + y) & 1) ? Colour{255, 255, 255, 255} : Colour{0, 0, 0, 255};
                } else if (x < 2 * width / 3) {
                    // Runs of two pixels, broken every seventh row by a white line across the
                    // whole third.
                    c = (x % 4 < 2) ? Colour{250, 120, 0, 255} : Colour{0, 60, 120, 255};
                    if (y % 7 == 0)
                        c = {255, 255, 255, 255};
                } else {
                    // The unsigned product wraps around by design. The state moves on only for
                    // pixels of this patch, so its values depend on the order in which the loops
                    // visit them.
                    noise = noise * 1664525u + 1013904223u;
                    c = {static_cast<uint8_t>(noise >> 24), static_cast<uint8_t>(noise >> 16),
                         static_cast<uint8_t>(noise >> 8), 255};
                }
            } else {
                // A disc on a flat ground, with an alpha ramp across the right half.
                const double dx = x - width * 0.25;
                // At 640 x 400 the disc is centred on (160, 350) with a radius of 40; comparing
                // squares saves the root.
                const double dy = y - (3.5 * bandHeight);
                const bool inside = dx * dx + dy * dy < (bandHeight * 0.4) * (bandHeight * 0.4);
                c = inside ? Colour{250, 210, 0, 255} : Colour{60, 90, 140, 255};
                // The right half replaces the ground. Its alpha falls from 255 at x = 320 to 0 at
                // x = 639, which only the 32-bit forms can carry.
                if (x >= width / 2)
                    c = {Clamp(255 * v), 128, Clamp(255 * u), Clamp(255 * (1 - 2 * (u - 0.5)))};
            }
            Put(image.picture, x, y, c);
        }
    }
}

// The same picture reduced to a 6 x 6 x 6 colour cube, for the 8-bit forms.
void ReduceToColourCube(const TgaPicture& picture, Picture& reduced)
{
    Allocate(reduced, picture.width, picture.height, TGA_FORM_INDEXED);
    // Blue runs fastest, so entry r * 36 + g * 6 + b holds the colour (r * 51, g * 51, b * 51).
    // The index formula below relies on this order.
    int32_t entries = 0;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b, ++entries) {
                uint8_t* e = reduced->palette[entries];
                e[0] = static_cast<uint8_t>(r * 51);
                e[1] = static_cast<uint8_t>(g * 51);
                e[2] = static_cast<uint8_t>(b * 51);
                e[3] = 255;
            }
    reduced->paletteSize = entries;
    // Rounds to the nearest step of the cube: 0 to 25 gives 0, 26 to 76 gives 1 and 255 gives 5.
    // The colour (200, 100, 30) has levels 4, 2, 1, so its index is 144 + 12 + 1 = 157 and it is
    // shown as (204, 102, 51).
    auto level = [](uint8_t v) { return (v + 25) / 51; };
    for (int32_t y = 0; y < picture.height; ++y)
        for (int32_t x = 0; x < picture.width; ++x) {
            const Colour c = At(picture, x, y);
            *PixelOf(reduced.picture, x, y) =
                static_cast<uint8_t>(level(c.red) * 36 + level(c.green) * 6 + level(c.blue));
        }
}

} // namespace

int RunDemo(const TgaHost* host, const std::string& folder)
{
    // The error_code overload reports failure without throwing, and a folder that already exists
    // is no error.
    std::error_code fsError;
    std::filesystem::create_directories(folder, fsError);
    if (fsError) {
        std::fprintf(stderr, "tgatool: %s: cannot create the folder: %s\n", folder.c_str(), fsError.message().c_str());
        return 1;
    }
    Picture rgba;
    DrawDemoPicture(rgba, kDemoWidth, kDemoHeight);
    Picture rgb;
    // The copy takes three of the four bytes of each pixel and so drops alpha. This picture is the
    // source for 16 and 24 bits and for the colour cube.
    Allocate(rgb, rgba->width, rgba->height, TGA_FORM_RGB);
    for (int32_t y = 0; y < rgba->height; ++y)
        for (int32_t x = 0; x < rgba->width; ++x)
            std::memcpy(PixelOf(rgb.picture, x, y), PixelOf(rgba.picture, x, y), 3);
    Picture cube;
    ReduceToColourCube(rgb.picture, cube);

    std::string error;
    const std::string sourcePng = (std::filesystem::path(folder) / "demo-source.png").string();
    if (!WritePreview(rgba.picture, sourcePng, error)) {
        std::fprintf(stderr, "tgatool: %s: %s\n", sourcePng.c_str(), error.c_str());
        return 1;
    }

    std::printf("tgatool demo: a %d x %d picture saved in all eight TGA forms into %s/\n", rgba->width, rgba->height,
                folder.c_str());
    std::printf("(times: median of %d runs; each file loaded back and checked row by row)\n\n", kTimedRuns);
    std::printf("%-10s %-18s %9s %7s %9s %9s  %s\n", "form", "file", "bytes", "vs raw", "save ms", "load ms", "rows");

    // Each raw form has to stand just before its RLE twin, because the RLE row is measured against
    // the raw size noted one turn earlier.
    const Form forms[] = {{8, false},  {8, true},  {16, false}, {16, true},
                          {24, false}, {24, true}, {32, false}, {32, true}};
    uintmax_t rawSize = 0;
    int failures = 0;
    for (const Form& form : forms) {
        const TgaPicture& source = form.depth == 8 ? cube.picture : form.depth == 32 ? rgba.picture : rgb.picture;
        const std::string name = "demo-" + std::to_string(form.depth) + (form.rle ? "-rle" : "-raw");
        const std::string tgaPath = (std::filesystem::path(folder) / (name + ".tga")).string();
        const std::string pngPath = (std::filesystem::path(folder) / (name + ".png")).string();
        char label[32];
        std::snprintf(label, sizeof label, "%d-bit %s", form.depth, form.rle ? "RLE" : "raw");

        TgaHostError failure{};
        // Shared by the saves and the loads: once a save has failed, nothing is loaded.
        bool ok = true;
        TgaSaveOptions options;
        TgaSaveOptionsInit(&options);
        options.depth = form.depth;
        options.rle = form.rle ? 1 : 0;
        // Each save replaces the file whole, as any save of the host library does.
        const double saveMs = MedianMilliseconds(
            [&] { return TgaHostSave(host, &source, tgaPath.c_str(), &options, &failure) == TGA_HOST_OK; }, ok);
        // Declared outside the timed step because the last load is kept for the comparison and the
        // preview.
        Picture loaded;
        const double loadMs = ok ? MedianMilliseconds(
                                       [&] {
                                           // Each run loads into the same picture, so the pixels
                                           // of the run before are released first. That release is
                                           // part of the measured time.
                                           TgaPictureFree(&loaded.picture);
                                           return TgaHostLoad(host, tgaPath.c_str(), nullptr, &loaded.picture,
                                                              &failure) == TGA_HOST_OK;
                                       },
                                       ok)
                                 : 0;
        if (!ok) {
            std::printf("%-10s %-18s %s\n", label, (name + ".tga").c_str(), "FAILED");
            std::fprintf(stderr, "tgatool: %s: %s\n", tgaPath.c_str(),
                         failure.message);
            ++failures;
            continue;
        }
        const std::string difference = CompareRoundTrip(source, loaded.picture, form.depth);
        std::error_code sizeError;
        const uintmax_t size = std::filesystem::file_size(tgaPath, sizeError);
        // A raw form sets the reference and so shows a ratio of 1.000; an RLE form shows its size
        // relative to it, below 1 when the runs pay off.
        if (!form.rle)
            rawSize = size;
        const double ratio = rawSize != 0 ? static_cast<double>(size) / static_cast<double>(rawSize) : 0.0;
        std::printf("%-10s %-18s %9ju %7.3f %9.2f %9.2f  %s\n", label, (name + ".tga").c_str(), size, ratio, saveMs,
                    loadMs, difference.empty() ? "ok" : "MISMATCH");
        if (!difference.empty()) {
            std::fprintf(stderr, "tgatool: %s: loaded back wrong: %s\n", tgaPath.c_str(), difference.c_str());
            ++failures;
        }
        // Written after a mismatch as well, from the pixels that were loaded, so the preview shows
        // what came back from the TGA file and not the source.
        if (!WritePreview(loaded.picture, pngPath, error)) {
            std::fprintf(stderr, "tgatool: %s: %s\n", pngPath.c_str(), error.c_str());
            ++failures;
        }
    }
    std::printf("\nPreviews: %s/demo-*.png (as loaded back); the source picture: %s\n", folder.c_str(),
                sourcePng.c_str());
    // One failure is enough for exit status 1, though the remaining forms have still been tried
    // and listed.
    if (failures != 0) {
        std::printf("%d form(s) FAILED\n", failures);
        return 1;
    }
    std::printf("All eight forms loaded back as expected.\n");
    return 0;
}

} // namespace tgatool
