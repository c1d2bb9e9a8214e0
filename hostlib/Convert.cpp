// Convert.cpp - stored pixels of one row to a picture's 8-bit samples, and back. These loops touch every
// pixel of every load, so they are written for the loop vectoriser: one plain loop a form,
// restrict-qualified rows, and on x86-64 a second build of each for AVX2, chosen at load time
// (its byte shuffles are what the three-byte layouts need; the baseline has none).
#include <algorithm>
#include <cstring>

#include "HostInternal.h"

// The clone is chosen by a resolver that runs while the library is being relocated, before a
// ThreadSanitizer runtime is ready for the instrumented code it would run: such builds keep
// the baseline loops. TGA_HOST_BASELINE_CONVERSIONS keeps them too, for the tests of the
// baseline build on machines whose resolver would always pick AVX2.
#if defined(__SANITIZE_THREAD__)
#define TGA_HOST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TGA_HOST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && defined(__ELF__) && !defined(TGA_HOST_THREAD_SANITIZER) && !defined(TGA_HOST_BASELINE_CONVERSIONS)
#define TGA_HOST_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define TGA_HOST_AVX2_VERSIONS 1
#else
#define TGA_HOST_VECTOR_CLONES
#endif

namespace tgahost {

namespace {

using Entry = uint8_t[4];

// 5 bits widened by bit replication: 31 gives 255.
inline uint8_t Widen(unsigned v)
{
    v &= 31u;
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}

template <int Channels>
void CopyRow(const uint8_t* in, uint8_t* out, int32_t width, const Entry*)
{
    std::memcpy(out, in, static_cast<size_t>(width) * Channels);
}

TGA_HOST_VECTOR_CLONES void GreyToRgb(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                      const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
    }
}

TGA_HOST_VECTOR_CLONES void GreyToRgba(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                       const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[x];
        out[4 * x + 3] = 255;
    }
}

TGA_HOST_VECTOR_CLONES void GreyAlphaToRgba(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                            const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[2 * x];
        out[4 * x + 3] = in[2 * x + 1];
    }
}

// Grey and a second byte that is not alpha.
TGA_HOST_VECTOR_CLONES void GreyAlphaToGrey(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                            const Entry*)
{
    for (int32_t x = 0; x < width; ++x)
        out[x] = in[2 * x];
}

TGA_HOST_VECTOR_CLONES void GreyAlphaToRgb(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                           const Entry*)
{
    for (int32_t x = 0; x < width; ++x)
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[2 * x];
}

TGA_HOST_VECTOR_CLONES void GreyAlphaToOpaqueRgba(const uint8_t* __restrict in, uint8_t* __restrict out,
                                                  int32_t width, const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[2 * x];
        out[4 * x + 3] = 255;
    }
}

// Little-endian words: 5 bits each of red, green and blue from bit 10 down; bit 15 alpha or
// nothing.
inline void Rgb555ToRgbPixels(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        const unsigned v = unsigned{in[2 * x]} | (unsigned{in[2 * x + 1]} << 8);
        out[3 * x] = Widen(v >> 10);
        out[3 * x + 1] = Widen(v >> 5);
        out[3 * x + 2] = Widen(v);
    }
}

// In blocks of 64 pixels: the channels widened into three planes, then woven into RGB. Each of
// the two loops vectorises on its own (whole vectors of words in, whole vectors of bytes out),
// where the single loop above mixes both and comes out at half the speed.
TGA_HOST_VECTOR_CLONES void Rgb555ToRgb(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                        const Entry*)
{
    constexpr int32_t kBlock = 64;
    uint8_t red[kBlock], green[kBlock], blue[kBlock];
    int32_t x = 0;
    for (; x + kBlock <= width; x += kBlock) {
        const uint8_t* words = in + 2 * x;
        for (int32_t i = 0; i < kBlock; ++i) {
            const unsigned v = unsigned{words[2 * i]} | (unsigned{words[2 * i + 1]} << 8);
            red[i] = Widen(v >> 10);
            green[i] = Widen(v >> 5);
            blue[i] = Widen(v);
        }
        uint8_t* pixels = out + 3 * x;
        for (int32_t i = 0; i < kBlock; ++i) {
            pixels[3 * i] = red[i];
            pixels[3 * i + 1] = green[i];
            pixels[3 * i + 2] = blue[i];
        }
    }
    Rgb555ToRgbPixels(in + 2 * x, out + 3 * x, width - x);
}

TGA_HOST_VECTOR_CLONES void Rgb555ToRgba(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                         const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        const unsigned v = unsigned{in[2 * x]} | (unsigned{in[2 * x + 1]} << 8);
        out[4 * x] = Widen(v >> 10);
        out[4 * x + 1] = Widen(v >> 5);
        out[4 * x + 2] = Widen(v);
        out[4 * x + 3] = 255;
    }
}

TGA_HOST_VECTOR_CLONES void Rgb555AlphaToRgba(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                              const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        const unsigned v = unsigned{in[2 * x]} | (unsigned{in[2 * x + 1]} << 8);
        out[4 * x] = Widen(v >> 10);
        out[4 * x + 1] = Widen(v >> 5);
        out[4 * x + 2] = Widen(v);
        out[4 * x + 3] = (v & TGA_SIXTEEN_BIT_ALPHA) != 0 ? 255 : 0;
    }
}

// Three bytes a pixel, the first and the third trading places: BGR to RGB and back.
inline void SwapOuterBytesPixels(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
    }
}

#ifdef TGA_HOST_AVX2_VERSIONS
// Clang takes each version of a function of internal linkage for an unused function of its own.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#endif
// The loop above comes out of the vectoriser as a long chain of shuffles and blends a vector.
// Here four pixels a step go through one 16-byte permutation, which is a single byte shuffle
// where the machine has one: 16 bytes read and written, the last four of them again by the
// next step, so the loop stops two pixels short of the end and the rest goes the plain way.
// Without byte shuffles the permutation would be taken apart byte by byte, so the baseline
// version is the plain loop.
__attribute__((target("default"))) void SwapOuterBytes(const uint8_t* __restrict in, uint8_t* __restrict out,
                                                       int32_t width)
{
    SwapOuterBytesPixels(in, out, width);
}

__attribute__((target("avx2"))) void SwapOuterBytes(const uint8_t* __restrict in, uint8_t* __restrict out,
                                                    int32_t width)
{
    static constexpr uint8_t kFrom[16] = {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15};
    int32_t x = 0;
    for (; x + 6 <= width; x += 4) {
        uint8_t stored[16], swapped[16];
        std::memcpy(stored, in + 3 * x, 16);
        for (int32_t i = 0; i < 16; ++i)
            swapped[i] = stored[kFrom[i]];
        std::memcpy(out + 3 * x, swapped, 16);
    }
    SwapOuterBytesPixels(in + 3 * x, out + 3 * x, width - x);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#else
void SwapOuterBytes(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    SwapOuterBytesPixels(in, out, width);
}
#endif

void BgrToRgb(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width, const Entry*)
{
    SwapOuterBytes(in, out, width);
}

TGA_HOST_VECTOR_CLONES void BgrToRgba(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                      const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        out[4 * x] = in[3 * x + 2];
        out[4 * x + 1] = in[3 * x + 1];
        out[4 * x + 2] = in[3 * x];
        out[4 * x + 3] = 255;
    }
}

// Four bytes a pixel: red and blue trade places inside each little-endian word.
TGA_HOST_VECTOR_CLONES void BgraToRgba(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                       const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        uint32_t v;
        std::memcpy(&v, in + 4 * x, 4);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(out + 4 * x, &v, 4);
    }
}

// Four bytes a pixel whose fourth is not alpha.
TGA_HOST_VECTOR_CLONES void BgraToRgb(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                      const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        out[3 * x] = in[4 * x + 2];
        out[3 * x + 1] = in[4 * x + 1];
        out[3 * x + 2] = in[4 * x];
    }
}

TGA_HOST_VECTOR_CLONES void BgraToOpaqueRgbaRow(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                                const Entry*)
{
    for (int32_t x = 0; x < width; ++x) {
        uint32_t v;
        std::memcpy(&v, in + 4 * x, 4);
        v = (v & 0x0000FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | 0xFF000000u;
        std::memcpy(out + 4 * x, &v, 4);
    }
}

TGA_HOST_VECTOR_CLONES uint32_t BgraToOpaqueRgbaTesting(const uint8_t* __restrict in, uint8_t* __restrict out,
                                                        int32_t width)
{
    uint32_t seen = 0;
    for (int32_t x = 0; x < width; ++x) {
        uint32_t v;
        std::memcpy(&v, in + 4 * x, 4);
        seen |= v;
        v = (v & 0x0000FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | 0xFF000000u;
        std::memcpy(out + 4 * x, &v, 4);
    }
    return seen >> 24;
}

TGA_HOST_VECTOR_CLONES uint32_t AlphaOfBgraRow(const uint8_t* __restrict in, int32_t width)
{
    uint32_t seen = 0;
    for (int32_t x = 0; x < width; ++x) {
        uint32_t v;
        std::memcpy(&v, in + 4 * x, 4);
        seen |= v;
    }
    return seen >> 24;
}

// Palette expansion: one table word a pixel (the AVX2 build gathers them).
TGA_HOST_VECTOR_CLONES void IndexToRgba(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width,
                                        const Entry* table)
{
    uint32_t words[256];
    std::memcpy(words, table, sizeof words);
    for (int32_t x = 0; x < width; ++x)
        std::memcpy(out + 4 * x, &words[in[x]], 4);
}

// Three bytes of each four-byte entry; every pixel but the last is written as a whole word
// whose fourth byte the next pixel overwrites, so nothing lands past the row.
// A colour map that is a grey ramp (or the start of one) loads as grey: each index's level.
void IndexToGrey(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width, const Entry* table)
{
    for (int32_t x = 0; x < width; ++x)
        out[x] = table[in[x]][0];
}

void IndexToRgb(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width, const Entry* table)
{
    if (width <= 0)
        return;
    uint32_t words[256];
    std::memcpy(words, table, sizeof words);
    const int32_t last = width - 1;
    for (int32_t x = 0; x < last; ++x)
        std::memcpy(out + 3 * x, &words[in[x]], 4);
    std::memcpy(out + 3 * last, table[in[last]], 3);
}

// ---- the other way, for saves: picture rows in the file's layout

void RgbToBgr(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    SwapOuterBytes(in, out, width);
}

TGA_HOST_VECTOR_CLONES void RgbaToBgr(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        out[3 * x] = in[4 * x + 2];
        out[3 * x + 1] = in[4 * x + 1];
        out[3 * x + 2] = in[4 * x];
    }
}

TGA_HOST_VECTOR_CLONES void RgbToBgra(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        out[4 * x] = in[3 * x + 2];
        out[4 * x + 1] = in[3 * x + 1];
        out[4 * x + 2] = in[3 * x];
        out[4 * x + 3] = 255;
    }
}

TGA_HOST_VECTOR_CLONES void RgbaToBgra(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        uint32_t v;
        std::memcpy(&v, in + 4 * x, 4);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(out + 4 * x, &v, 4);
    }
}

// The top five bits of each channel, red from bit 10 down; bit 15 set for alpha of 128 or more
// (always, for a picture without alpha).
TGA_HOST_VECTOR_CLONES void RgbToRgb555(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        const unsigned v = (unsigned{in[3 * x]} >> 3) << 10 | (unsigned{in[3 * x + 1]} >> 3) << 5 |
                           (unsigned{in[3 * x + 2]} >> 3) | 0x8000u;
        out[2 * x] = static_cast<uint8_t>(v);
        out[2 * x + 1] = static_cast<uint8_t>(v >> 8);
    }
}

TGA_HOST_VECTOR_CLONES void RgbaToRgb555(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        const unsigned v = (unsigned{in[4 * x]} >> 3) << 10 | (unsigned{in[4 * x + 1]} >> 3) << 5 |
                           (unsigned{in[4 * x + 2]} >> 3) | (in[4 * x + 3] >= 128 ? 0x8000u : 0u);
        out[2 * x] = static_cast<uint8_t>(v);
        out[2 * x + 1] = static_cast<uint8_t>(v >> 8);
    }
}

} // namespace

StoreRow StorerFor(int32_t form, int32_t depth)
{
    const bool rgb = form == TGA_FORM_RGB, rgba = form == TGA_FORM_RGBA;
    switch (depth) {
    case 16: return rgb ? RgbToRgb555 : rgba ? RgbaToRgb555 : nullptr;
    case 24: return rgb ? RgbToBgr : rgba ? RgbaToBgr : nullptr;
    case 32: return rgb ? RgbToBgra : rgba ? RgbaToBgra : nullptr;
    default: return nullptr;
    }
}

ConvertRow ConverterFor(StoredLayout layout, int32_t form, bool alpha)
{
    const bool rgba = form == TGA_FORM_RGBA;
    switch (layout) {
    case StoredLayout::Index8:
        return form == TGA_FORM_INDEXED ? CopyRow<1> : form == TGA_FORM_GREY ? IndexToGrey : rgba ? IndexToRgba : IndexToRgb;
    case StoredLayout::Grey8: return form == TGA_FORM_GREY ? CopyRow<1> : rgba ? GreyToRgba : GreyToRgb;
    case StoredLayout::GreyAlpha16:
        switch (form) {
        case TGA_FORM_GREY_ALPHA: return CopyRow<2>;
        case TGA_FORM_GREY: return GreyAlphaToGrey;
        case TGA_FORM_RGB: return GreyAlphaToRgb;
        default: return alpha ? GreyAlphaToRgba : GreyAlphaToOpaqueRgba;
        }
    case StoredLayout::Rgb555: return !rgba ? Rgb555ToRgb : alpha ? Rgb555AlphaToRgba : Rgb555ToRgba;
    case StoredLayout::Bgr24: return rgba ? BgrToRgba : BgrToRgb;
    case StoredLayout::Bgra32: return !rgba ? BgraToRgb : alpha ? BgraToRgba : BgraToOpaqueRgbaRow;
    }
    return nullptr;
}

uint32_t BgraToOpaqueRgba(const uint8_t* in, uint8_t* out, int32_t width)
{
    return BgraToOpaqueRgbaTesting(in, out, width);
}

uint32_t AlphaOfBgra(const uint8_t* in, int32_t width)
{
    return AlphaOfBgraRow(in, width);
}

void UnpremultiplyPixel(uint8_t* pixel, int32_t colours)
{
    const unsigned a = pixel[colours];
    if (a == 0 || a == 255)
        return;
    for (int32_t c = 0; c < colours; ++c)
        pixel[c] = static_cast<uint8_t>(std::min(255u, (pixel[c] * 255u + a / 2) / a));
}

// A plain division a channel, not a vector loop: premultiplied files are rare.
void UnpremultiplyRow(uint8_t* row, int32_t width, int32_t channels)
{
    for (int32_t x = 0; x < width; ++x)
        UnpremultiplyPixel(row + static_cast<int64_t>(x) * channels, channels - 1);
}

uint8_t WidenFiveBits(unsigned v)
{
    return Widen(v);
}

} // namespace tgahost
