// The row conversions against a pixel-by-pixel reading of each layout, at every width up to a
// few vector lengths and some longer ones. This file is built twice: once as the library builds
// Convert.cpp (with an AVX2 clone of each loop where the machine has it) and once with the
// baseline loops only, so that both are tested on any machine.
#include <cstdint>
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

// One stored pixel as red, green, blue, alpha, read the plain way.
void Colour(StoredLayout layout, const uint8_t* p, const uint8_t (*table)[4], uint8_t rgba[4])
{
    switch (layout) {
    case StoredLayout::Index8: std::memcpy(rgba, table[p[0]], 4); return;
    case StoredLayout::Grey8: rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = 255; return;
    case StoredLayout::GreyAlpha16: rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = p[1]; return;
    case StoredLayout::Rgb555: {
        const unsigned v = unsigned(p[0]) | unsigned(p[1]) << 8;
        rgba[0] = Widen5(v >> 10), rgba[1] = Widen5(v >> 5), rgba[2] = Widen5(v), rgba[3] = 255;
        return;
    }
    case StoredLayout::Bgr24: rgba[0] = p[2], rgba[1] = p[1], rgba[2] = p[0], rgba[3] = 255; return;
    case StoredLayout::Bgra32: rgba[0] = p[2], rgba[1] = p[1], rgba[2] = p[0], rgba[3] = p[3]; return;
    }
}

// What a picture of `form` holds for one stored pixel.
Bytes Expected(StoredLayout layout, int32_t form, const uint8_t* p, const uint8_t (*table)[4])
{
    uint8_t c[4] = {}; // Colour leaves it as it is for a layout outside the enumeration
    Colour(layout, p, table, c);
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
};

const Conversion kConversions[] = {
    {StoredLayout::Index8, TGA_FORM_INDEXED}, {StoredLayout::Index8, TGA_FORM_GREY},
    {StoredLayout::Index8, TGA_FORM_RGB},     {StoredLayout::Index8, TGA_FORM_RGBA},
    {StoredLayout::Grey8, TGA_FORM_GREY},     {StoredLayout::Grey8, TGA_FORM_RGB},
    {StoredLayout::Grey8, TGA_FORM_RGBA},     {StoredLayout::GreyAlpha16, TGA_FORM_GREY_ALPHA},
    {StoredLayout::GreyAlpha16, TGA_FORM_RGBA}, {StoredLayout::Rgb555, TGA_FORM_RGB},
    {StoredLayout::Rgb555, TGA_FORM_RGBA},    {StoredLayout::Bgr24, TGA_FORM_RGB},
    {StoredLayout::Bgr24, TGA_FORM_RGBA},     {StoredLayout::Bgra32, TGA_FORM_RGBA},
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
        const tgahost::ConvertRow convert = tgahost::ConverterFor(c.layout, c.form);
        ASSERT_NE(convert, nullptr);
        const int32_t in = StoredBytes(c.layout), out = TgaFormChannels(c.form);
        for (int32_t width : Widths()) {
            Bytes stored(static_cast<size_t>(width * in) + kGuard);
            for (uint8_t& b : stored)
                b = static_cast<uint8_t>(random());
            Bytes row(static_cast<size_t>(width * out) + kGuard, kGuardByte);
            convert(stored.data(), row.data(), width, table);
            for (int32_t x = 0; x < width; ++x) {
                const Bytes want = Expected(c.layout, c.form, stored.data() + x * in, table);
                ASSERT_EQ(Bytes(row.begin() + x * out, row.begin() + (x + 1) * out), want)
                    << "layout " << int(c.layout) << " to form " << c.form << ", width " << width << ", pixel " << x;
            }
            for (size_t i = static_cast<size_t>(width * out); i < row.size(); ++i)
                ASSERT_EQ(row[i], kGuardByte) << "written past the row: layout " << int(c.layout) << " to form "
                                              << c.form << ", width " << width;
        }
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
