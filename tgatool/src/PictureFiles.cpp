// PictureFiles.cpp - PNG through libpng, PAM by hand.
//
// libpng reports errors by longjmp. Every function that arms setjmp below holds only plain
// locals, so the jump skips no destructor; buffers are sized by the caller between phases.
#include "PictureFiles.h"

#include <png.h>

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

PixelKind KindOfPngColourType(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return PixelKind::Grey;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return PixelKind::GreyAlpha;
    case PNG_COLOR_TYPE_PALETTE: return PixelKind::Indexed;
    case PNG_COLOR_TYPE_RGB: return PixelKind::Rgb;
    default: return PixelKind::Rgba;
    }
}

// Closes a FILE when the reader leaves.
struct FileCloser {
    std::FILE* file;
    ~FileCloser()
    {
        if (file != nullptr)
            std::fclose(file);
    }
};

} // namespace

bool ReadPng(const std::string& path, Image& image, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    FileCloser closer{file};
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
        error = why;
        return false;
    };

    auto shape = std::make_unique<PngShape>();
    if (!ReadPngShape(png, info, file, *shape))
        return fail(std::string("broken PNG: ") + state.message);
    const PixelKind kind = KindOfPngColourType(shape->colourType);
    std::string why;
    if (shape->width > 0x7FFFFFFFu || shape->height > 0x7FFFFFFFu ||
        !image.Allocate(static_cast<int32_t>(shape->width), static_cast<int32_t>(shape->height), kind, why))
        return fail(why.empty() ? "PNG too large" : why);
    if (shape->rowBytes != image.RowBytes())
        return fail("unexpected PNG row layout");
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y)
        rows[static_cast<size_t>(y)] = image.Row(y);
    if (!ReadPngRows(png, rows.data()))
        return fail(std::string("broken PNG: ") + state.message);
    png_destroy_read_struct(&png, &info, nullptr);

    image.palette.clear();
    if (kind == PixelKind::Indexed) {
        for (int i = 0; i < shape->paletteSize; ++i) {
            const png_color& c = shape->palette[i];
            image.palette.push_back({c.red, c.green, c.blue, i < shape->alphaCount ? shape->alpha[i] : png_byte{255}});
        }
    }
    return true;
}

bool WritePng(std::FILE* file, const Image& image, std::string& error)
{
    if (image.width <= 0 || image.height <= 0) {
        error = "a PNG cannot hold an image with no pixels";
        return false;
    }
    int colourType = PNG_COLOR_TYPE_RGB;
    switch (image.kind) {
    case PixelKind::Grey: colourType = PNG_COLOR_TYPE_GRAY; break;
    case PixelKind::GreyAlpha: colourType = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case PixelKind::Indexed: colourType = PNG_COLOR_TYPE_PALETTE; break;
    case PixelKind::Rgb: colourType = PNG_COLOR_TYPE_RGB; break;
    case PixelKind::Rgba: colourType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    }

    // A PNG palette must cover every index the pixels use.
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    if (image.kind == PixelKind::Indexed) {
        size_t entries = image.palette.size();
        for (uint8_t index : image.pixels)
            if (index >= entries)
                entries = size_t{index} + 1;
        entries = entries == 0 ? 1 : entries > 256 ? 256 : entries;
        for (size_t i = 0; i < entries; ++i) {
            const Colour c = i < image.palette.size() ? image.palette[i] : Colour{};
            palette.push_back({c.red, c.green, c.blue});
            alpha.push_back(c.alpha);
        }
        while (!alpha.empty() && alpha.back() == 255)
            alpha.pop_back();
    }

    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y)
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(image.Row(y));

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

bool WritePam(std::FILE* file, const Image& image, std::string& error)
{
    const bool expand = image.kind == PixelKind::Indexed;
    const bool expandAlpha = expand && image.HasTransparency();
    const char* tupleType = "RGB";
    int depth = 3;
    switch (image.kind) {
    case PixelKind::Grey: tupleType = "GRAYSCALE"; depth = 1; break;
    case PixelKind::GreyAlpha: tupleType = "GRAYSCALE_ALPHA"; depth = 2; break;
    case PixelKind::Indexed:
        tupleType = expandAlpha ? "RGB_ALPHA" : "RGB";
        depth = expandAlpha ? 4 : 3;
        break;
    case PixelKind::Rgb: break;
    case PixelKind::Rgba: tupleType = "RGB_ALPHA"; depth = 4; break;
    }
    std::fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", image.width,
                 image.height, depth, tupleType);
    std::vector<uint8_t> line;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.Row(y);
        size_t bytes = image.RowBytes();
        if (expand) {
            line.clear();
            for (int32_t x = 0; x < image.width; ++x) {
                const Colour c = image.At(x, y);
                line.insert(line.end(), {c.red, c.green, c.blue});
                if (expandAlpha)
                    line.push_back(c.alpha);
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
