// What the loader module's tests share: the files they load with the host library's decode of
// them as the reference, saves of the host library and of gdk-pixbuf, and the module's format.
#pragma once

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "PixbufSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"


namespace tga_pixbuf {
inline void PrintTo(const Pixels& p, std::ostream* os)
{
    *os << p.width << " x " << p.height << " x " << p.channels << " (" << p.rows.size() << " bytes)";
}
} // namespace tga_pixbuf

namespace pixbuf_module_test {

using namespace tga_pixbuf;
using tga_test::Host;
using tga_test::TgaBuilder;
using tga_test::WithPixels;

// What the host library decodes `file` to, in the form the module asks for.
inline Pixels HostDecode(const Bytes& file)
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = TGA_LOAD_RGB_OR_RGBA;
    TgaPicture picture{};
    TgaHostError error{};
    Pixels p;
    if (TgaHostLoadMemory(Host(), file.data(), file.size(), &options, &picture, &error) != TGA_HOST_OK) {
        ADD_FAILURE() << "the host library refuses a file the test expects to load: " << error.message;
        return p;
    }
    p.width = picture.width;
    p.height = picture.height;
    p.channels = picture.channels;
    const auto rowBytes = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.channels);
    for (int32_t y = 0; y < picture.height; ++y) {
        const uint8_t* row = picture.pixels + static_cast<int64_t>(y) * picture.stride;
        p.rows.insert(p.rows.end(), row, row + rowBytes);
    }
    TgaPictureFree(&picture);
    return p;
}

// A picture saved by the host library: 8-bit saves from RGB pictures of few colours.
inline Bytes HostSave(int32_t width, int32_t height, int32_t form, const Bytes& pixels, int32_t depth, bool rle)
{
    TgaPicture picture{};
    picture.width = width;
    picture.height = height;
    picture.imageHeight = height;
    picture.form = form;
    picture.channels = TgaFormChannels(form);
    picture.stride = static_cast<int64_t>(width) * picture.channels;
    picture.pixels = const_cast<uint8_t*>(pixels.data());
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = depth;
    options.rle = rle ? 1 : 0;
    // The filter's bytes alone: a file cut anywhere is cut in its pixels.
    options.plain = 1;
    return tga_test::SaveToMemory(picture, options);
}

// Colours drawn from a small set, so that 8-bit saves and RLE runs both have work.
inline Bytes FewColours(int32_t width, int32_t height, int32_t channels, uint32_t seed)
{
    const Bytes noise = tga_test::PatternBytes(static_cast<size_t>(width) * static_cast<size_t>(height), seed);
    static const uint8_t palette[6][4] = {{250, 20, 30, 255}, {20, 200, 60, 128}, {30, 60, 220, 0},
                                          {240, 210, 20, 255}, {0, 0, 0, 255},    {255, 255, 255, 64}};
    Bytes out;
    for (size_t i = 0; i < noise.size(); ++i) {
        // runs of a colour as often as changes
        const uint8_t* c = palette[(noise[i] < 128 && i > 0 ? noise[i - 1] : noise[i]) % 6];
        out.insert(out.end(), c, c + channels);
    }
    return out;
}

inline Bytes Noise(int32_t width, int32_t height, int32_t channels, uint32_t seed)
{
    return tga_test::PatternBytes(static_cast<size_t>(width) * static_cast<size_t>(height) *
                                      static_cast<size_t>(channels),
                                  seed);
}

inline TgaBuilder WithDescriptor(TgaBuilder b, uint8_t descriptor)
{
    b.descriptor = descriptor;
    return b;
}

// Grey, RLE: a run, then raw pixels, crossing from the first row into the second.
inline Bytes GreyRle()
{
    TgaBuilder b = tga_test::Greyscale(5, 2, 8, true);
    b.pixels = {0x83, 0x40, 0x04, 1, 2, 3, 4, 5, 0x81, 0xF0};
    return b.Build();
}

struct FileCase {
    std::string name;
    Bytes file;
};

inline const std::vector<FileCase>& Files()
{
    static const std::vector<FileCase> files = [] {
        std::vector<FileCase> f;
        const Bytes few3 = FewColours(300, 21, 3, 7), few4 = FewColours(300, 21, 4, 8);
        f.push_back({"mapped_24_raw", WithPixels(tga_test::ColourMapped(7, 5, 256, 24), 1).Build()});
        f.push_back({"mapped_rle", HostSave(300, 21, TGA_FORM_RGB, few3, 8, true)});
        f.push_back({"true_24_raw_bottom_left", WithPixels(tga_test::TrueColour(9, 4, 24), 2).Build()});
        f.push_back({"true_24_raw_top_right", WithDescriptor(WithPixels(tga_test::TrueColour(9, 4, 24), 3), 0x30).Build()});
        f.push_back({"true_32_rle_wide", HostSave(300, 21, TGA_FORM_RGBA, few4, 32, true)});
        f.push_back({"true_16_rle", HostSave(300, 21, TGA_FORM_RGB, few3, 16, true)});
        f.push_back({"true_15_raw", WithPixels(tga_test::TrueColour(6, 3, 15), 4).Build()});
        f.push_back({"grey_8_rle", GreyRle()});
        f.push_back({"grey_16_raw_alpha", WithPixels(tga_test::Greyscale(4, 4, 16), 5).Build()});
        return f;
    }();
    return files;
}

inline const FileCase& FileNamed(const std::string& name)
{
    for (const FileCase& f : Files())
        if (f.name == name)
            return f;
    throw std::invalid_argument("no test file " + name);
}

inline bool IsRle(const Bytes& file)
{
    return file.size() > TGA_IMAGE_TYPE_AT && TgaIsRleType(file[TGA_IMAGE_TYPE_AT]);
}

// The bytes written up to the end of the write that brings byte `at` (counted from 1) of a file
// of `size` bytes fed in chunks of `chunk` (0: whole).
inline int64_t WriteEnd(size_t size, size_t chunk, size_t at)
{
    const size_t step = chunk == 0 ? size : chunk;
    return static_cast<int64_t>(std::min(size, (at + step - 1) / step * step));
}

// Rows [y, y + count) of a picture.
inline Bytes RowsOf(const Pixels& p, int y, int count)
{
    const auto rowBytes = static_cast<size_t>(p.width) * static_cast<size_t>(p.channels);
    if (y < 0 || count < 0 || y + count > p.height)
        return {};
    const auto start = p.rows.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * rowBytes);
    return Bytes(start, start + static_cast<std::ptrdiff_t>(static_cast<size_t>(count) * rowBytes));
}

inline bool IsOurError(const Outcome& o)
{
    return o.Failed() && o.domain == GDK_PIXBUF_ERROR;
}

inline std::string TempTga(const std::string& name, const Bytes& bytes)
{
    return tga_test::WriteTempFile(name + ".tga", bytes);
}


inline GdkPixbufFormat* OurFormat()
{
    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat* ours = nullptr;
    for (GSList* f = formats; f != nullptr; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        if (std::strcmp(format->name, kFormat) == 0)
            ours = format;
    }
    g_slist_free(formats);
    return ours;
}

inline GdkPixbuf* PixbufOf(int width, int height, int channels, const Bytes& pixels)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, channels == 4, 8, width, height);
    const auto rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8* base = gdk_pixbuf_get_pixels(pixbuf);
    // The padding at the end of each row is filled with what no row holds.
    std::memset(base, 0xA5, static_cast<size_t>(stride) * static_cast<size_t>(height - 1) + rowBytes);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
        std::memcpy(base + y * static_cast<size_t>(stride), pixels.data() + y * rowBytes, rowBytes);
    return pixbuf;
}

struct Saved {
    bool ok = false;
    Bytes bytes;
    GQuark domain = 0;
    int code = 0;
    std::string message;
};

inline Saved SaveToBuffer(GdkPixbuf* pixbuf, const std::vector<std::string>& options)
{
    SaveOptions given(options);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    Saved s;
    s.ok = gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, kFormat, given.keys.data(), given.values.data(), &error);
    if (s.ok) {
        s.bytes.assign(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + size);
        g_free(buffer);
    } else if (error != nullptr) {
        s.domain = error->domain;
        s.code = error->code;
        s.message = error->message;
        g_error_free(error);
    }
    return s;
}

} // namespace pixbuf_module_test
