// What the tests of the host library's save pipeline share: pictures that own their pixels, a
// writer that keeps what it is given, and a folder of its own for one test.
#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

namespace save_test {

using namespace tga_test;

inline constexpr size_t kTrailerSize = TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE;

// A picture that owns its pixels.
struct Picture {
    std::vector<uint8_t> pixels;
    TgaPicture picture{};
};

// Pixels of `form` with runs and noise; an indexed picture gets 200 opaque colours.
inline Picture MakePicture(int32_t width, int32_t height, int32_t form, uint32_t seed)
{
    Picture made;
    TgaPicture& p = made.picture;
    p.width = width;
    p.height = height;
    p.imageHeight = height;
    p.form = form;
    p.channels = TgaFormChannels(form);
    p.stride = static_cast<int64_t>(width) * p.channels;
    made.pixels = MixedPixels(static_cast<size_t>(width) * static_cast<size_t>(height), static_cast<size_t>(p.channels),
                              seed);
    if (form == TGA_FORM_INDEXED) {
        p.paletteSize = 200;
        for (uint8_t& index : made.pixels)
            index = static_cast<uint8_t>(index % 200);
        const Bytes colours = PatternBytes(3 * 256, seed + 1);
        for (size_t i = 0; i < 256; ++i) {
            std::copy(colours.begin() + static_cast<std::ptrdiff_t>(3 * i),
                      colours.begin() + static_cast<std::ptrdiff_t>(3 * i + 3), p.palette[i]);
            p.palette[i][3] = 255;
        }
    }
    p.pixels = made.pixels.data();
    return made;
}

// A caller's writer that keeps what it is given, and can refuse its nth call.
struct Collector {
    Bytes bytes;
    uint64_t calls = 0;
    uint64_t largest = 0;
    uint64_t failAt = 0; // 0: never
    int32_t failWith = ENOSPC;
    bool calledAfterFailure = false;

    static int32_t Write(void* context, const uint8_t* bytes, uint64_t count)
    {
        auto& self = *static_cast<Collector*>(context);
        if (self.failAt != 0 && self.calls >= self.failAt)
            self.calledAfterFailure = true;
        if (++self.calls == self.failAt)
            return self.failWith;
        self.largest = std::max(self.largest, count);
        self.bytes.insert(self.bytes.end(), bytes, bytes + count);
        return 0;
    }
};

// A folder of its own for one test, and what is in it.
inline std::string Folder(const std::string& name)
{
    const std::string folder = TempPath(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

inline std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace save_test
