// ExifFuzzer.cpp - the EXIF orientation of tgatool's readers on arbitrary bytes: the EXIF data
// of a JPEG's APP1 segment, a PNG's eXIf chunk or a WebP's EXIF chunk, with or without the
// "Exif\0\0" before it. Whatever the bytes, the orientation is 0 (none) or 1 to 8, and the
// turn it asks for of a small picture keeps every pixel: each one shown is one stored.
#include <cstddef>
#include <cstdint>
#include <set>

#include "FuzzCommon.h"
#include "TgaHost.h"
#include "readers/Readers.h"

using namespace tga_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int orientation = tgatool::ExifOrientation(data, size);
    FUZZ_CHECK(orientation >= 0 && orientation <= 8);

    // A 3 x 2 picture of distinct grey pixels, turned as asked.
    constexpr int32_t kWidth = 3, kHeight = 2;
    tgatool::Picture picture;
    TgaHostError error{};
    FUZZ_CHECK(TgaPictureAllocate(&picture.picture, kWidth, kHeight, TGA_FORM_GREY, 0, &error) == TGA_HOST_OK);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            picture->pixels[y * picture->stride + x] = static_cast<uint8_t>(y * kWidth + x);
    tgatool::ReadFailure failure;
    FUZZ_CHECK(tgatool::Orient(picture, orientation, tgatool::ReadLimits{}, failure));
    const bool sideways = orientation >= 5;
    FUZZ_CHECK(picture->width == (sideways ? kHeight : kWidth) && picture->height == (sideways ? kWidth : kHeight));
    std::set<uint8_t> seen;
    for (int32_t y = 0; y < picture->height; ++y)
        for (int32_t x = 0; x < picture->width; ++x)
            seen.insert(picture->pixels[y * picture->stride + x]);
    FUZZ_CHECK(seen.size() == static_cast<size_t>(kWidth * kHeight) && *seen.rbegin() == kWidth * kHeight - 1);
    return 0;
}
