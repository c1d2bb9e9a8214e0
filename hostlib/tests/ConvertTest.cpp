// The row conversions against a pixel-by-pixel reading of each layout, at every width up to a
// few vector lengths and some longer ones. This file is built twice: once as the library builds
// Convert.cpp (with an AVX2 clone of each loop where the machine has it) and once with the
// baseline loops only, so that both are tested on any machine.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostInternal.h"

namespace {

using tgahost::StoredLayout;
using Bytes = std::vector<uint8_t>;

uint8_t Widen5(unsigned v)
{
    v &= 31u;
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}

int32_t StoredBytes(StoredLayout layout)
{
    switch (layout) {
    case StoredLayout::Index8:
    case StoredLayout::Grey8: return 1;
    case StoredLayout::GreyAlpha16:
    case StoredLayout::Rgb555: return 2;
    case StoredLayout::Bgr24: return 3;
    case StoredLayout::Bgra32: return 4;
    }
    return 0;
}

// One stored pixel as red, green, blue, alpha, read the plain way; `alpha`: the layout's
// attribute data is alpha (an index takes the table's).
void Colour(StoredLayout layout, bool alpha, const uint8_t* p, const uint8_t (*table)[4], uint8_t rgba[4])
{
    switch (layout) {
    case StoredLayout::Index8: std::memcpy(rgba, table[p[0]], 4); return;
    case StoredLayout::Grey8: rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = 255; return;
    case StoredLayout::GreyAlpha16: rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = alpha ? p[1] : 255; return;
    case StoredLayout::Rgb555: {
        const unsigned v = unsigned(p[0]) | unsigned(p[1]) << 8;
        rgba[0] = Widen5(v >> 10), rgba[1] = Widen5(v >> 5), rgba[2] = Widen5(v);
        rgba[3] = !alpha || (v & 0x8000) != 0 ? 255 : 0;
        return;
    }
    case StoredLayout::Bgr24: rgba[0] = p[2], rgba[1] = p[1], rgba[2] = p[0], rgba[3] = 255; return;
    case StoredLayout::Bgra32: rgba[0] = p[2], rgba[1] = p[1], rgba[2] = p[0], rgba[3] = alpha ? p[3] : 255; return;
    }
}

// What a picture of `form` holds for one stored pixel.
Bytes Expected(StoredLayout layout, int32_t form, bool alpha, const uint8_t* p, const uint8_t (*table)[4])
{
    uint8_t c[4] = {}; // Colour leaves it as it is for a layout outside the enumeration
    Colour(layout, alpha, p, table, c);
    switch (form) {
    case TGA_FORM_INDEXED: return {p[0]};
    case TGA_FORM_GREY: return {layout == StoredLayout::Index8 ? table[p[0]][0] : p[0]};
    case TGA_FORM_GREY_ALPHA: return {p[0], p[1]};
    case TGA_FORM_RGB: return {c[0], c[1], c[2]};
    default: return {c[0], c[1], c[2], c[3]};
    }
}

struct Conversion {
    StoredLayout layout;
    int32_t form;
    bool alpha; // the layout's attribute data is alpha
};

const Conversion kConversions[] = {
    {StoredLayout::Index8, TGA_FORM_INDEXED, true},    {StoredLayout::Index8, TGA_FORM_GREY, true},
    {StoredLayout::Index8, TGA_FORM_RGB, true},        {StoredLayout::Index8, TGA_FORM_RGBA, true},
    {StoredLayout::Grey8, TGA_FORM_GREY, false},       {StoredLayout::Grey8, TGA_FORM_RGB, false},
    {StoredLayout::Grey8, TGA_FORM_RGBA, false},       {StoredLayout::GreyAlpha16, TGA_FORM_GREY_ALPHA, true},
    {StoredLayout::GreyAlpha16, TGA_FORM_RGBA, true},  {StoredLayout::GreyAlpha16, TGA_FORM_GREY, false},
    {StoredLayout::GreyAlpha16, TGA_FORM_RGB, false},  {StoredLayout::GreyAlpha16, TGA_FORM_RGBA, false},
    {StoredLayout::Rgb555, TGA_FORM_RGB, false},       {StoredLayout::Rgb555, TGA_FORM_RGBA, false},
    {StoredLayout::Rgb555, TGA_FORM_RGBA, true},       {StoredLayout::Bgr24, TGA_FORM_RGB, false},
    {StoredLayout::Bgr24, TGA_FORM_RGBA, false},       {StoredLayout::Bgra32, TGA_FORM_RGBA, true},
    {StoredLayout::Bgra32, TGA_FORM_RGBA, false},      {StoredLayout::Bgra32, TGA_FORM_RGB, false},
};

std::vector<int32_t> Widths()
{
    std::vector<int32_t> widths;
    for (int32_t w = 0; w <= 70; ++w)
        widths.push_back(w);
    for (int32_t w : {127, 128, 129, 255, 256, 257, 1000, 4099})
        widths.push_back(w);
    return widths;
}

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

TEST(Conversions, EveryLayoutToEveryFormAsPixelByPixel)
{
    std::mt19937 random(20261225);
    uint8_t table[256][4];
    for (auto& entry : table)
        for (uint8_t& b : entry)
            b = static_cast<uint8_t>(random());
    for (const Conversion& c : kConversions) {
        const tgahost::ConvertRow convert = tgahost::ConverterFor(c.layout, c.form, c.alpha);
        ASSERT_NE(convert, nullptr);
        const int32_t in = StoredBytes(c.layout), out = TgaFormChannels(c.form);
        for (int32_t width : Widths()) {
            Bytes stored(static_cast<size_t>(width * in) + kGuard);
            for (uint8_t& b : stored)
                b = static_cast<uint8_t>(random());
            Bytes row(static_cast<size_t>(width * out) + kGuard, kGuardByte);
            convert(stored.data(), row.data(), width, table);
            for (int32_t x = 0; x < width; ++x) {
                const Bytes want = Expected(c.layout, c.form, c.alpha, stored.data() + x * in, table);
                ASSERT_EQ(Bytes(row.begin() + x * out, row.begin() + (x + 1) * out), want)
                    << "layout " << int(c.layout) << " to form " << c.form << (c.alpha ? " with" : " without")
                    << " alpha, width " << width << ", pixel " << x;
            }
            for (size_t i = static_cast<size_t>(width * out); i < row.size(); ++i)
                ASSERT_EQ(row[i], kGuardByte) << "written past the row: layout " << int(c.layout) << " to form "
                                              << c.form << (c.alpha ? " with" : " without") << " alpha, width "
                                              << width;
        }
    }
}

// The conversion a load makes while every alpha byte it has met is 0: RGBA with alpha 255, and
// the OR of the row's own alpha bytes (not one past the row), as the plain scan gives it.
TEST(Conversions, OpaqueRowsTellWhetherTheirAlphaIsAllZero)
{
    std::mt19937 random(99);
    for (int32_t width : Widths())
        for (int32_t setAt : {-1, 0, width / 2, width - 1}) {
            if (setAt >= width)
                continue;
            // Past the row, alpha bytes that would count if they were read.
            Bytes stored(static_cast<size_t>(width * 4) + kGuard, 0xFF);
            for (int32_t i = 0; i < width * 4; ++i)
                stored[static_cast<size_t>(i)] = i % 4 == 3 ? 0 : static_cast<uint8_t>(random());
            if (setAt >= 0)
                stored[static_cast<size_t>(setAt * 4 + 3)] = static_cast<uint8_t>(1 + random() % 255);
            Bytes row(static_cast<size_t>(width * 4) + kGuard, kGuardByte);
            const uint32_t seen = tgahost::BgraToOpaqueRgba(stored.data(), row.data(), width);
            EXPECT_EQ(seen != 0, setAt >= 0) << "width " << width << ", alpha set at " << setAt;
            EXPECT_EQ(seen, tgahost::AlphaOfBgra(stored.data(), width)) << "width " << width;
            for (int32_t x = 0; x < width; ++x)
                ASSERT_EQ(Bytes(row.begin() + x * 4, row.begin() + (x + 1) * 4),
                          Expected(StoredLayout::Bgra32, TGA_FORM_RGBA, false, stored.data() + x * 4, nullptr))
                    << "width " << width << ", pixel " << x;
            for (size_t i = static_cast<size_t>(width * 4); i < row.size(); ++i)
                ASSERT_EQ(row[i], kGuardByte) << "written past the row at width " << width;
        }
}

// Premultiplied colours made straight: exact where alpha is 0 or 255, within the rounding of
// the premultiplication elsewhere, never above 255; only the row's pixels are touched.
TEST(Conversions, UnpremultiplyingUndoesPremultiplication)
{
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned straight = 0; straight < 256; ++straight) {
            const uint8_t premultiplied = static_cast<uint8_t>((straight * a + 127) / 255);
            uint8_t pixel[4] = {premultiplied, premultiplied, premultiplied, static_cast<uint8_t>(a)};
            tgahost::UnpremultiplyPixel(pixel, 3);
            const int error = std::abs(int(pixel[0]) - int(straight));
            if (a == 0)
                ASSERT_EQ(pixel[0], premultiplied) << "alpha 0 keeps what is stored";
            else
                ASSERT_LE(error, int((255 + 2 * a - 1) / (2 * a))) << "straight " << straight << ", alpha " << a;
            ASSERT_EQ(pixel[3], a);
        }
    uint8_t tooBright[2] = {200, 100}; // not a premultiplied colour: no more than white
    tgahost::UnpremultiplyPixel(tooBright, 1);
    EXPECT_EQ(tooBright[0], 255);

    for (int32_t channels : {2, 4}) {
        const Bytes pixels = channels == 2 ? Bytes{64, 128, 10, 0, 255, 255} : Bytes{32, 64, 128, 128, 7, 8, 9, 255};
        const Bytes want = channels == 2 ? Bytes{128, 128, 10, 0, 255, 255} : Bytes{64, 128, 255, 128, 7, 8, 9, 255};
        Bytes row = pixels;
        row.insert(row.end(), kGuard, 1);
        tgahost::UnpremultiplyRow(row.data(), static_cast<int32_t>(pixels.size()) / channels, channels);
        EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<ptrdiff_t>(pixels.size())), want) << channels;
        EXPECT_EQ(std::count(row.begin() + static_cast<ptrdiff_t>(pixels.size()), row.end(), 1), kGuard);
    }
}

// A picture pixel as the file stores it at 16, 24 or 32 bits.
Bytes Stored(int32_t depth, const uint8_t* p, bool alpha)
{
    const uint8_t a = alpha ? p[3] : 255;
    switch (depth) {
    case 16: {
        const unsigned v = unsigned(p[0] >> 3) << 10 | unsigned(p[1] >> 3) << 5 | unsigned(p[2] >> 3) |
                           (a >= 128 ? 0x8000u : 0u);
        return {uint8_t(v), uint8_t(v >> 8)};
    }
    case 24: return {p[2], p[1], p[0]};
    default: return {p[2], p[1], p[0], a};
    }
}

TEST(Conversions, RgbAndRgbaRowsInEveryFileLayoutAsPixelByPixel)
{
    std::mt19937 random(7);
    for (int32_t form : {TGA_FORM_RGB, TGA_FORM_RGBA})
        for (int32_t depth : {16, 24, 32}) {
            const tgahost::StoreRow store = tgahost::StorerFor(form, depth);
            ASSERT_NE(store, nullptr);
            const int32_t in = TgaFormChannels(form), out = depth / 8;
            for (int32_t width : Widths()) {
                Bytes picture(static_cast<size_t>(width * in) + kGuard);
                for (uint8_t& b : picture)
                    b = static_cast<uint8_t>(random());
                Bytes row(static_cast<size_t>(width * out) + kGuard, kGuardByte);
                store(picture.data(), row.data(), width);
                for (int32_t x = 0; x < width; ++x)
                    ASSERT_EQ(Bytes(row.begin() + x * out, row.begin() + (x + 1) * out),
                              Stored(depth, picture.data() + x * in, form == TGA_FORM_RGBA))
                        << "form " << form << " at " << depth << " bits, width " << width << ", pixel " << x;
                for (size_t i = static_cast<size_t>(width * out); i < row.size(); ++i)
                    ASSERT_EQ(row[i], kGuardByte) << "written past the row at width " << width;
            }
        }
    EXPECT_EQ(tgahost::StorerFor(TGA_FORM_GREY, 24), nullptr);
    EXPECT_EQ(tgahost::StorerFor(TGA_FORM_RGB, 8), nullptr);
}

} // namespace
