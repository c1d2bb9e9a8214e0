// BenchImages.cpp - noise, photo-like and flat synthetic images, reproducible from fixed seeds.
#include "BenchImages.h"

#include <algorithm>
#include <cmath>

namespace bench {
namespace {

// splitmix64: small, fast and good enough to make pixels from.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t Next()
    {
        // Only the additive step touches state; the mixing works on a copy. The step is odd, so
        // state passes through all 2^64 values before it repeats.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to bound - 1; bound must be above 0.
    int32_t Below(int32_t bound) { return static_cast<int32_t>(Next() % static_cast<uint64_t>(bound)); }
    // Both ends are included: Between(2, 9) adds 0 to 7 to 2. low must not exceed high.
    int32_t Between(int32_t low, int32_t high) { return low + Below(high - low + 1); }
};

// Each scene XORs its own number into this, so the scenes draw different streams and come out
// alike on each run.
constexpr uint64_t kSeed = 0x54474142454E4348ull;

uint8_t Clamp8(double value)
{
    // Clamped before the cast, because converting a double outside the type's range is undefined;
    // the fraction is dropped, so 254.9 gives 254.
    return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

uint8_t Clamp8(int32_t value)
{
    // A cast alone would wrap, turning 256 into 0 where grain is added to a bright channel.
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// A picture in 8-bit channels plus an index per pixel for the colour-mapped form.
struct Scene {
    // Each scene function fills bgra, index and palette, so MakeImage can take its pixels from
    // either form at any depth.
    int32_t width, height;
    std::vector<uint8_t> bgra; // 4 bytes per pixel, blue first
    std::vector<uint8_t> index;
    PaletteEntry palette[256]{};
};

void RandomPalette(PaletteEntry* palette, Random& random, int32_t from)
{
    // Entries below from are left as they are, which lets FlatScene keep its own eight.
    for (int32_t i = from; i < 256; ++i) {
        const uint64_t bits = random.Next();
        palette[i] = PaletteEntry{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                  static_cast<uint8_t>(bits >> 16), 0};
    }
}

void NoiseScene(Scene& scene)
{
    Random random(kSeed ^ 0x01);
    // One draw fills eight bytes, two pixels. With an odd number of pixels the last draw has only
    // four bytes to fill, and the inner test stops there.
    for (size_t i = 0; i < scene.bgra.size(); i += 8) {
        const uint64_t bits = random.Next();
        for (size_t b = 0; b < 8 && i + b < scene.bgra.size(); ++b)
            scene.bgra[i + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    for (auto& value : scene.index)
        value = static_cast<uint8_t>(random.Next());
    RandomPalette(scene.palette, random, 0);
}

// A few soft colour fields with a light vignette, and per-channel grain of -2..+2.
void PhotoScene(Scene& scene)
{
    Random random(kSeed ^ 0x02);
    const double w = scene.width, h = scene.height;
    for (int32_t y = 0; y < scene.height; ++y) {
        // u and v run from 0 to just under 1, so the composition is the same at each size.
        const double v = y / h;
        for (int32_t x = 0; x < scene.width; ++x) {
            const double u = x / w;
            const double sky = 0.5 + 0.5 * std::sin(3.1 * u + 1.3 * v);
            const double hill = 0.5 + 0.5 * std::cos(2.3 * v - 1.7 * u * u);
            const double dx = u - 0.5, dy = v - 0.45;
            // 1 at u 0.5, v 0.45, falling to 1 - 0.6 * 0.4525 = 0.7285 at the top left corner.
            const double vignette = 1.0 - 0.6 * (dx * dx + dy * dy);
            double red = (40 + 170 * sky * v + 40 * hill) * vignette;
            double green = (60 + 120 * hill + 50 * u) * vignette;
            double blue = (90 + 140 * sky * (1 - v) + 20 * hill) * vignette;
            // One draw serves the pixel's four grains, taken from separate bits: 0-3, 8-11, 16-19
            // and 24-27.
            const uint64_t bits = random.Next();
            // Binomial grain: the number of set bits among four, minus two (-2..+2, mostly 0, +-1).
            auto grain = [&](int shift) { return __builtin_popcountll((bits >> shift) & 0xF) - 2; };
            const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(scene.width) + static_cast<size_t>(x));
            scene.bgra[4 * at + 0] = Clamp8(static_cast<int32_t>(blue) + grain(0));
            scene.bgra[4 * at + 1] = Clamp8(static_cast<int32_t>(green) + grain(8));
            scene.bgra[4 * at + 2] = Clamp8(static_cast<int32_t>(red) + grain(16));
            scene.bgra[4 * at + 3] = 255;
            // The index is the brightness, and the palette below rises with it, so the
            // colour-mapped form shows the same scene in one tint.
            const double luminance = 0.3 * red + 0.55 * green + 0.15 * blue;
            scene.index[at] = Clamp8(static_cast<int32_t>(luminance) + grain(24));
        }
    }
    // A warm ramp for the colour-mapped form.
    for (int32_t i = 0; i < 256; ++i)
        scene.palette[i] = PaletteEntry{Clamp8(i * 0.75), Clamp8(i * 0.9 + 10), Clamp8(i * 1.05 + 8), 0};
}

// A desktop: background, overlapping windows with borders and title bars, lines of glyphs,
// and a task bar. A handful of interface colours carries nearly every pixel.
void FlatScene(Scene& scene)
{
    Random random(kSeed ^ 0x03);
    // These are palette indices and must keep the order of ui below.
    enum : uint8_t { Desktop, Window, Paper, Title, Text, Border, Shade, TitleText };
    const PaletteEntry ui[] = {{128, 96, 0, 0},    {212, 208, 200, 0}, {255, 255, 255, 0}, {128, 36, 10, 0},
                               {20, 20, 20, 0},    {64, 64, 64, 0},    {160, 160, 160, 0}, {250, 250, 250, 0}};
    for (int32_t i = 0; i < 8; ++i)
        scene.palette[i] = ui[i];
    // No pixel uses these entries, but the draws advance the generator, so leaving them out would
    // change the font and the windows that follow.
    RandomPalette(scene.palette, random, 8);

    const int32_t w = scene.width, h = scene.height;
    auto at = [&](int32_t x, int32_t y) -> uint8_t& {
        return scene.index[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    };
    // x1 and y1 are exclusive. Clipping lets callers pass boxes that reach past the picture, and
    // an empty or inverted box paints nothing.
    auto fill = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t colour) {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, w), y1 = std::min(y1, h);
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x)
                at(x, y) = colour;
    };
    // A font of 64 glyphs, 5 x 7 dots each.
    uint64_t font[64];
    // 35 bits, one per dot: row gy, column gx is bit gy * 5 + gx, so row 2, column 3 is bit 13.
    for (auto& glyph : font)
        glyph = random.Next() & ((1ull << 35) - 1);
    auto text = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t colour) {
        // A line is 7 rows high and starts 13 rows after the last; one that does not fit above y1
        // is left out.
        for (int32_t line = y0; line + 7 <= y1; line += 13) {
            int32_t x = x0 + random.Between(0, 2) * 12;
            const int32_t end = x0 + random.Between((x1 - x0) / 3, x1 - x0);
            if (random.Below(6) == 0)
                continue; // a blank line between paragraphs
            // A letter takes 6 columns, 5 dots and a gap. Text stops at end, which makes the right
            // margin ragged.
            while (x + 6 <= std::min(end, x1)) {
                const int32_t letters = random.Between(2, 9);
                for (int32_t l = 0; l < letters && x + 6 <= std::min(end, x1); ++l, x += 6) {
                    const uint64_t glyph = font[random.Below(64)];
                    for (int32_t gy = 0; gy < 7; ++gy)
                        for (int32_t gx = 0; gx < 5; ++gx)
                            if ((glyph >> (gy * 5 + gx)) & 1)
                                if (x + gx < w && line + gy < h)
                                    at(x + gx, line + gy) = colour;
                }
                x += 6; // a space between words
            }
        }
    };

    fill(0, 0, w, h, Desktop);
    // Scaled by area with at least 6: 30 windows at 4096 x 4096, 7 at 2048 x 2048 and 6 at 1024 x
    // 1024. Starting with 30.0 keeps the product out of 32-bit integers.
    const int32_t windows = std::max<int32_t>(6, static_cast<int32_t>(30.0 * w * h / (4096.0 * 4096.0)));
    for (int32_t i = 0; i < windows; ++i) {
        const int32_t ww = random.Between(w / 10, w * 2 / 5), wh = random.Between(h / 10, h * 2 / 5);
        // The 40 rows kept free are the task bar's. h - wh - 40 must not be negative, as Between
        // needs an ordered range.
        const int32_t x0 = random.Between(0, w - ww), y0 = random.Between(0, h - wh - 40);
        const bool document = random.Below(2) == 0;
        // Painted whole and then covered from one pixel in, which leaves a frame one pixel wide.
        // Later windows overlap earlier ones.
        fill(x0, y0, x0 + ww, y0 + wh, Border);
        fill(x0 + 1, y0 + 1, x0 + ww - 1, y0 + 23, random.Below(3) == 0 ? Shade : Title);
        // Eight rows have room for one line of text.
        text(x0 + 8, y0 + 8, x0 + ww / 2, y0 + 16, TitleText);
        fill(x0 + 1, y0 + 23, x0 + ww - 1, y0 + wh - 1, document ? Paper : Window);
        if (document || random.Below(2) == 0)
            text(x0 + 10, y0 + 32, x0 + ww - 10, y0 + wh - 10, Text);
    }
    fill(0, h - 40, w, h, Shade);
    for (int32_t x = 4; x + 160 < w; x += 170) {
        fill(x, h - 36, x + 160, h - 4, Window);
        text(x + 8, h - 26, x + 150, h - 12, Text);
    }

    // The colours come from the indices, so both forms show exactly the same picture.
    for (size_t i = 0; i < scene.index.size(); ++i) {
        const PaletteEntry colour = scene.palette[scene.index[i]];
        scene.bgra[4 * i + 0] = colour.blue;
        scene.bgra[4 * i + 1] = colour.green;
        scene.bgra[4 * i + 2] = colour.red;
        scene.bgra[4 * i + 3] = 255;
    }
}

} // namespace

const char* ContentName(Content content)
{
    switch (content) {
    case Content::Noise: return "noise";
    case Content::Photo: return "photo";
    case Content::Flat: return "flat";
    }
    // Reached only by a value outside the enum.
    return "?";
}

Image MakeImage(Content content, int32_t bitsPerPixel, int32_t width, int32_t height)
{
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    Scene scene{width, height, std::vector<uint8_t>(4 * pixels), std::vector<uint8_t>(pixels), {}};
    switch (content) {
    case Content::Noise: NoiseScene(scene); break;
    case Content::Photo: PhotoScene(scene); break;
    case Content::Flat: FlatScene(scene); break;
    }

    Image image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = bitsPerPixel;
    image.pixels.resize(pixels * static_cast<size_t>(bitsPerPixel / 8));
    std::copy(std::begin(scene.palette), std::end(scene.palette), std::begin(image.palette));
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* c = &scene.bgra[4 * i];
        switch (bitsPerPixel) {
        case 8: image.pixels[i] = scene.index[i]; break;
        // Red 255, green 128, blue 0 gives 31 << 10 | 16 << 5 = 0x7E00, stored low byte first as
        // 00 7E.
        case 16: {
            // 5-5-5 with the top bit clear; noise keeps all sixteen bits random.
            uint32_t word = static_cast<uint32_t>((c[2] >> 3) << 10 | (c[1] >> 3) << 5 | (c[0] >> 3));
            if (content == Content::Noise)
                word = static_cast<uint32_t>(c[0] | c[1] << 8);
            image.pixels[2 * i] = static_cast<uint8_t>(word);
            image.pixels[2 * i + 1] = static_cast<uint8_t>(word >> 8);
            break;
        }
        case 24: std::copy(c, c + 3, &image.pixels[3 * i]); break;
        default: std::copy(c, c + 4, &image.pixels[4 * i]); break;
        }
    }
    return image;
}

std::vector<uint8_t> StbDecodedForm(const Image& image, int32_t& components)
{
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    components = image.bitsPerPixel == 32 ? 4 : 3;
    std::vector<uint8_t> out(pixels * static_cast<size_t>(components));
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t* o = &out[i * static_cast<size_t>(components)];
        switch (image.bitsPerPixel) {
        case 8: {
            const PaletteEntry& entry = image.palette[image.pixels[i]];
            o[0] = entry.red, o[1] = entry.green, o[2] = entry.blue;
            break;
        }
        case 16: {
            const uint32_t word = static_cast<uint32_t>(image.pixels[2 * i] | image.pixels[2 * i + 1] << 8);
            // Multiplying before dividing keeps the precision: 16 gives 16 * 255 / 31 = 131.
            o[0] = static_cast<uint8_t>(((word >> 10) & 31) * 255 / 31);
            o[1] = static_cast<uint8_t>(((word >> 5) & 31) * 255 / 31);
            o[2] = static_cast<uint8_t>((word & 31) * 255 / 31);
            break;
        }
        default: {
            const uint8_t* p = &image.pixels[i * image.BytesPerPixel()];
            o[0] = p[2], o[1] = p[1], o[2] = p[0];
            if (components == 4)
                o[3] = p[3];
        }
        }
    }
    return out;
}

std::vector<uint8_t> StbWriteInput(const Image& image, int32_t& components)
{
    components = static_cast<int32_t>(image.BytesPerPixel());
    std::vector<uint8_t> out(image.pixels);
    // Pixels of 1 or 2 bytes have no red and blue to swap and pass through as they are.
    if (components >= 3)
        for (size_t i = 0; i < out.size(); i += static_cast<size_t>(components))
            std::swap(out[i], out[i + 2]);
    return out;
}

} // namespace bench
