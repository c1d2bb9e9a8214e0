// ExifFuzzer.cpp - the EXIF orientation of tgatool's readers on arbitrary bytes: the EXIF data
// of a JPEG's APP1 segment, a PNG's eXIf chunk or a WebP's EXIF chunk, with or without the
// "Exif\0\0" before it. Whatever the bytes, the orientation is 0 (none) or 1 to 8, and the
// turn it asks for of a small picture (of a size and form the input's last byte picks) keeps
// every pixel: each one shown is one stored.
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

    // A small picture, its size and form taken from the input's last bytes, each pixel's first
    // sample its number, turned as asked.
    constexpr int32_t kForms[] = {TGA_FORM_GREY, TGA_FORM_GREY_ALPHA, TGA_FORM_RGB, TGA_FORM_RGBA};
    const uint8_t shape = size > 0 ? data[size - 1] : 0;
    const int32_t width = 1 + shape % 5, height = 1 + (shape / 5) % 4, form = kForms[(shape / 20) % 4];
    tgatool::Picture picture;
    TgaHostError error{};
    FUZZ_CHECK(TgaPictureAllocate(&picture.picture, width, height, form, 0, &error) == TGA_HOST_OK);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            picture->pixels[y * picture->stride + int64_t{x} * picture->channels] = static_cast<uint8_t>(y * width + x);
    tgatool::ReadFailure failure;
    FUZZ_CHECK(tgatool::Orient(picture, orientation, tgatool::ReadLimits{}, failure));
    const bool sideways = orientation >= 5;
    FUZZ_CHECK(picture->width == (sideways ? height : width) && picture->height == (sideways ? width : height));
    FUZZ_CHECK(picture->form == form);
    std::set<uint8_t> seen;
    for (int32_t y = 0; y < picture->height; ++y)
        for (int32_t x = 0; x < picture->width; ++x)
            seen.insert(picture->pixels[y * picture->stride + int64_t{x} * picture->channels]);
    FUZZ_CHECK(seen.size() == static_cast<size_t>(width * height) && *seen.rbegin() == width * height - 1);
    return 0;
}
