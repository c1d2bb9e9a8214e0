// PictureFiles.cpp - PNG through libpng, PAM by hand.
//
// libpng reports errors by longjmp. Every function that arms setjmp below holds only plain
// locals, so the jump skips no destructor; buffers are sized by the caller between phases.
#include "Picture.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace tgatool {

namespace {

struct PngErrorState {
    char message[200];
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message)
{
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

struct PngShape {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colourType = 0;
    size_t rowBytes = 0;
    int paletteSize = 0;
    png_color palette[256];
    int alphaCount = 0;
    png_byte alpha[256];
};

// Header and transforms: every image comes out as whole bytes of 8-bit samples.
bool ReadPngShape(png_structp png, png_infop info, std::FILE* file, PngShape& shape)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    const int colourType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    if (bitDepth == 16)
        png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        if (bitDepth < 8)
            png_set_packing(png);
        png_colorp entries = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &entries, &count) == 0)
            count = 0;
        shape.paletteSize = count > 256 ? 256 : count;
        for (int i = 0; i < shape.paletteSize; ++i)
            shape.palette[i] = entries[i];
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        if (png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) != 0 && alpha != nullptr) {
            shape.alphaCount = alphaCount > 256 ? 256 : alphaCount;
            for (int i = 0; i < shape.alphaCount; ++i)
                shape.alpha[i] = alpha[i];
        }
    } else {
        if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS) != 0)
            png_set_tRNS_to_alpha(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    shape.width = png_get_image_width(png, info);
    shape.height = png_get_image_height(png, info);
    shape.colourType = png_get_color_type(png, info);
    shape.rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool ReadPngRows(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

struct PngWriteJob {
    png_uint_32 width;
    png_uint_32 height;
    int colourType;
    png_bytepp rows;
    const png_color* palette;
    int paletteSize;
    const png_byte* alpha;
    int alphaCount;
};

bool WritePngRows(png_structp png, png_infop info, std::FILE* file, const PngWriteJob& job)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, job.width, job.height, 8, job.colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (job.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, job.palette, job.paletteSize);
        if (job.alphaCount > 0)
            png_set_tRNS(png, info, job.alpha, job.alphaCount, nullptr);
    }
    png_write_info(png, info);
    png_write_image(png, job.rows);
    png_write_end(png, nullptr);
    return true;
}

int32_t FormOfPngColourType(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return TGA_FORM_GREY;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return TGA_FORM_GREY_ALPHA;
    case PNG_COLOR_TYPE_PALETTE: return TGA_FORM_INDEXED;
    case PNG_COLOR_TYPE_RGB: return TGA_FORM_RGB;
    default: return TGA_FORM_RGBA;
    }
}

uint8_t* RowOf(const TgaPicture& picture, int32_t y)
{
    return picture.pixels + static_cast<int64_t>(y) * picture.stride;
}

} // namespace

bool ReadPng(std::FILE* file, Picture& result, std::string& error)
{
    png_byte signature[8] = {};
    if (std::fread(signature, 1, sizeof signature, file) != sizeof signature || png_sig_cmp(signature, 0, 8) != 0) {
        error = "not a PNG file";
        return false;
    }

    PngErrorState state{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        error = "out of memory for the PNG reader";
        return false;
    }
    auto fail = [&](const std::string& why) {
        png_destroy_read_struct(&png, &info, nullptr);
        TgaPictureFree(&result.picture);
        error = why;
        return false;
    };

    auto shape = std::make_unique<PngShape>();
    if (!ReadPngShape(png, info, file, *shape))
        return fail(std::string("broken PNG: ") + state.message);
    const int32_t form = FormOfPngColourType(shape->colourType);
    if (shape->width > 0x7FFFFFFFu || shape->height > 0x7FFFFFFFu)
        return fail("PNG too large");
    TgaHostError refused{};
    if (TgaPictureAllocate(&result.picture, static_cast<int32_t>(shape->width), static_cast<int32_t>(shape->height),
                           form, 0, &refused) != TGA_HOST_OK)
        return fail(refused.message);
    const TgaPicture& picture = result.picture;
    if (static_cast<int64_t>(shape->rowBytes) != picture.stride)
        return fail("unexpected PNG row layout");
    std::vector<png_bytep> rows(static_cast<size_t>(picture.height));
    for (int32_t y = 0; y < picture.height; ++y)
        rows[static_cast<size_t>(y)] = RowOf(picture, y);
    if (!ReadPngRows(png, rows.data()))
        return fail(std::string("broken PNG: ") + state.message);
    png_destroy_read_struct(&png, &info, nullptr);

    if (form == TGA_FORM_INDEXED) {
        result->paletteSize = shape->paletteSize;
        for (int i = 0; i < shape->paletteSize; ++i) {
            const png_color& c = shape->palette[i];
            const png_byte alpha = i < shape->alphaCount ? shape->alpha[i] : png_byte{255};
            const uint8_t entry[4] = {c.red, c.green, c.blue, alpha};
            std::memcpy(result->palette[i], entry, 4);
        }
    }
    return true;
}

bool WritePng(std::FILE* file, const TgaPicture& image, std::string& error)
{
    if (image.width <= 0 || image.height <= 0) {
        error = "a PNG cannot hold an image with no pixels";
        return false;
    }
    int colourType = PNG_COLOR_TYPE_RGB;
    switch (image.form) {
    case TGA_FORM_GREY: colourType = PNG_COLOR_TYPE_GRAY; break;
    case TGA_FORM_GREY_ALPHA: colourType = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case TGA_FORM_INDEXED: colourType = PNG_COLOR_TYPE_PALETTE; break;
    case TGA_FORM_RGB: colourType = PNG_COLOR_TYPE_RGB; break;
    default: colourType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    }

    // A PNG palette must cover every index the pixels use; indices beyond the picture's
    // palette are black.
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    if (image.form == TGA_FORM_INDEXED) {
        int32_t entries = image.paletteSize;
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width; ++x)
                entries = std::max<int32_t>(entries, RowOf(image, y)[x] + 1);
        entries = std::clamp(entries, 1, 256);
        for (int32_t i = 0; i < entries; ++i) {
            const bool inside = i < image.paletteSize;
            const uint8_t* c = image.palette[i];
            palette.push_back(inside ? png_color{c[0], c[1], c[2]} : png_color{0, 0, 0});
            alpha.push_back(inside ? c[3] : png_byte{255});
        }
        while (!alpha.empty() && alpha.back() == 255)
            alpha.pop_back();
    }

    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y)
        rows[static_cast<size_t>(y)] = RowOf(image, y);

    PngErrorState state{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory for the PNG writer";
        return false;
    }
    const PngWriteJob job{static_cast<png_uint_32>(image.width),
                          static_cast<png_uint_32>(image.height),
                          colourType,
                          rows.data(),
                          palette.data(),
                          static_cast<int>(palette.size()),
                          alpha.data(),
                          static_cast<int>(alpha.size())};
    const bool written = WritePngRows(png, info, file, job);
    png_destroy_write_struct(&png, &info);
    if (!written) {
        error = std::string("cannot write the PNG: ") + state.message;
        return false;
    }
    return true;
}

bool WritePam(std::FILE* file, const TgaPicture& image, std::string& error)
{
    const bool expand = image.form == TGA_FORM_INDEXED;
    const bool expandAlpha = expand && TgaPictureHasTransparency(&image);
    const char* tupleType = "RGB";
    int depth = 3;
    switch (image.form) {
    case TGA_FORM_GREY: tupleType = "GRAYSCALE"; depth = 1; break;
    case TGA_FORM_GREY_ALPHA: tupleType = "GRAYSCALE_ALPHA"; depth = 2; break;
    case TGA_FORM_INDEXED:
        tupleType = expandAlpha ? "RGB_ALPHA" : "RGB";
        depth = expandAlpha ? 4 : 3;
        break;
    case TGA_FORM_RGB: break;
    default: tupleType = "RGB_ALPHA"; depth = 4; break;
    }
    std::fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", image.width,
                 image.height, depth, tupleType);
    std::vector<uint8_t> line;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = RowOf(image, y);
        size_t bytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.channels);
        if (expand) {
            line.clear();
            for (int32_t x = 0; x < image.width; ++x) {
                uint8_t c[4];
                TgaPictureColour(&image, x, y, c);
                line.insert(line.end(), c, c + depth);
            }
            row = line.data();
            bytes = line.size();
        }
        if (bytes != 0 && std::fwrite(row, 1, bytes, file) != bytes) {
            error = std::string("cannot write the PAM: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace tgatool
