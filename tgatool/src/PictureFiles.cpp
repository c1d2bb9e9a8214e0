// PictureFiles.cpp - the picture files tgatool reads and writes besides TGA, each through a
// library that knows the form: PNG through libpng, PNM and PAM through libnetpbm, JPEG, BMP
// and GIF through stb_image.
//
// libpng and libnetpbm report errors by longjmp. Every function that arms setjmp below holds
// only plain locals, so the jump skips no destructor; buffers are sized by the caller between
// phases.
#include "PictureFiles.h"

#include <png.h>
#include <pam.h>
#include <stb_image.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tgatool {

namespace {

uint8_t* RowOf(const TgaPicture& picture, int32_t y)
{
    return picture.pixels + static_cast<int64_t>(y) * picture.stride;
}

// The storage a reader reserves for width x height pixels of `form`, within the limits.
bool AllocateWithin(Picture& result, uint64_t width, uint64_t height, int32_t form, const ReadLimits& limits,
                    std::string& error)
{
    if (width * height > limits.maxPixels) {
        error = PixelLimitWords(width, height, limits.maxPixels);
        return false;
    }
    if (width > INT32_MAX || height > INT32_MAX) {
        error = "the picture is too large";
        return false;
    }
    TgaHostError refused{};
    if (TgaPictureAllocate(&result.picture, static_cast<int32_t>(width), static_cast<int32_t>(height), form,
                           limits.maxBytes, &refused) != TGA_HOST_OK) {
        error = refused.message;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- PNG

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

struct MemorySource {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t position;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t length)
{
    auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
    if (length > source->size - source->position)
        png_error(png, "the file ends too early");
    std::memcpy(out, source->bytes + source->position, length);
    source->position += length;
}

// libpng's own writer says only "Write Error"; this one gives the system's reason.
void WriteToStream(png_structp png, png_bytep data, size_t length)
{
    auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, file) != length)
        png_error(png, std::strerror(errno));
}

void FlushStream(png_structp png)
{
    if (std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))) != 0)
        png_error(png, std::strerror(errno));
}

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
bool ReadPngShape(png_structp png, png_infop info, MemorySource* source, PngShape& shape)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_read_fn(png, source, ReadFromMemory);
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
    int level;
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
    png_set_write_fn(png, file, WriteToStream, FlushStream);
    png_set_compression_level(png, job.level);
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
    png_write_flush(png);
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

// ---------------------------------------------------------------- netpbm

// libnetpbm keeps its error handler, its message hooks and its jump buffer in globals: one
// thread at a time uses it.
std::mutex g_netpbmLock;
char g_netpbmMessage[300];

void KeepNetpbmError(const char* message)
{
    std::snprintf(g_netpbmMessage, sizeof g_netpbmMessage, "%s", message != nullptr ? message : "netpbm error");
}

void DropNetpbmMessage(const char*) {}

// With the lock held: the library set up once, errors kept for the message and not printed.
void PrepareNetpbm()
{
    static bool prepared = false;
    if (!prepared) {
        pm_init("tgatool", 0);
        pm_setusererrormsgfn(KeepNetpbmError);
        pm_setusermessagefn(DropNetpbmMessage);
        prepared = true;
    }
    g_netpbmMessage[0] = 0;
}

std::string NetpbmMessage()
{
    // Messages end with a full stop and sometimes a newline; a tgatool message has neither.
    std::string words = g_netpbmMessage;
    while (!words.empty() && (words.back() == '\n' || words.back() == '.' || words.back() == ' '))
        words.pop_back();
    return words.empty() ? std::string("netpbm error") : words;
}

// Runs one libnetpbm step with its error jump caught: false when libnetpbm gave up. The jump
// lands in this frame, registered before setjmp; `step` holds nothing a jump would leak.
template <typename Step>
bool UnderNetpbmGuard(Step step)
{
    jmp_buf jump;
    jmp_buf* previous = nullptr;
    pm_setjmpbufsave(&jump, &previous);
    if (setjmp(jump) != 0) {
        pm_setjmpbuf(previous);
        return false;
    }
    step();
    pm_setjmpbuf(previous);
    return true;
}

bool ReadNetpbmHeader(std::FILE* file, struct pam& header)
{
    return UnderNetpbmGuard([&] { pnm_readpaminit(file, &header, PAM_STRUCT_SIZE(opacity_plane)); });
}

tuple* AllocateNetpbmRow(const struct pam& header)
{
    tuple* row = nullptr;
    return UnderNetpbmGuard([&] { row = pnm_allocpamrow(&header); }) ? row : nullptr;
}

// The samples of planes [0, channels) of each tuple, scaled from maxval to 8 bits.
bool ReadNetpbmRows(struct pam& header, tuple* row, const TgaPicture& picture)
{
    return UnderNetpbmGuard([&] {
        const sample maxval = header.maxval;
        const unsigned planes = static_cast<unsigned>(picture.channels);
        for (int32_t y = 0; y < picture.height; ++y) {
            pnm_readpamrow(&header, row);
            uint8_t* out = RowOf(picture, y);
            for (int32_t x = 0; x < picture.width; ++x)
                for (unsigned p = 0; p < planes; ++p)
                    *out++ = static_cast<uint8_t>((std::min(row[x][p], maxval) * 255 + maxval / 2) / maxval);
        }
    });
}

bool WriteNetpbmHeader(struct pam& header)
{
    return UnderNetpbmGuard([&] { pnm_writepaminit(&header); });
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

std::string PixelLimitWords(uint64_t width, uint64_t height, uint64_t maxPixels)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels (" + std::to_string(width * height) +
           ") pass the limit of " + std::to_string(maxPixels) + " pixels; --max-pixels raises it";
}

InputForm SniffInputForm(const uint8_t* b, uint64_t size)
{
    auto starts = [&](const char* magic, size_t length) { return size >= length && std::memcmp(b, magic, length) == 0; };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return InputForm::Png;
    if (starts("\xff\xd8\xff", 3))
        return InputForm::Jpeg;
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return InputForm::Gif;
    if (starts("BM", 2))
        return InputForm::Bmp;
    if (size >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7')
        return InputForm::Netpbm;
    return InputForm::Tga;
}

const char* InputFormName(InputForm form)
{
    switch (form) {
    case InputForm::Png: return "PNG";
    case InputForm::Jpeg: return "JPEG";
    case InputForm::Bmp: return "BMP";
    case InputForm::Gif: return "GIF";
    case InputForm::Netpbm: return "PNM/PAM";
    case InputForm::Tga: return "TGA";
    }
    return "?";
}

const char* FormName(int32_t form)
{
    switch (form) {
    case TGA_FORM_GREY: return "grey";
    case TGA_FORM_GREY_ALPHA: return "grey+alpha";
    case TGA_FORM_INDEXED: return "palette";
    case TGA_FORM_RGB: return "RGB";
    case TGA_FORM_RGBA: return "RGBA";
    default: return "?";
    }
}

bool ReadPng(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, Picture& result, std::string& error)
{
    if (size < 8 || png_sig_cmp(bytes, 0, 8) != 0) {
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
        if (error.empty())
            error = why;
        return false;
    };
    // Sizes come from the header alone; libpng's own limit (a million a side) is lifted so
    // that the pixel limit decides.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);

    MemorySource source{bytes, size, 8};
    auto shape = std::make_unique<PngShape>();
    if (!ReadPngShape(png, info, &source, *shape))
        return fail(std::string("broken PNG: ") + state.message);
    const int32_t form = FormOfPngColourType(shape->colourType);
    if (!AllocateWithin(result, shape->width, shape->height, form, limits, error))
        return fail(error);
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

bool ReadNetpbm(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, Picture& result, std::string& error)
{
    std::unique_ptr<std::FILE, FileCloser> file(fmemopen(const_cast<uint8_t*>(bytes), size, "rb"));
    if (file == nullptr) {
        error = std::string("cannot read the file: ") + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_netpbmLock);
    PrepareNetpbm();
    struct pam header {};
    if (!ReadNetpbmHeader(file.get(), header)) {
        error = "broken PNM/PAM file: " + NetpbmMessage();
        return false;
    }
    // A visual tuple type says which planes are colour and which is opacity; a file without
    // one is taken by its depth alone when that leaves no doubt.
    unsigned colour = 0;
    bool alpha = false;
    if (header.visual && (header.color_depth == 1 || header.color_depth == 3)) {
        colour = header.color_depth;
        alpha = header.have_opacity && header.opacity_plane == colour;
    } else if (header.depth == 1 || header.depth == 3) {
        colour = header.depth;
    }
    if (colour == 0 || header.maxval == 0) {
        error = std::string("PAM tuple type \"") + header.tuple_type + "\" of depth " + std::to_string(header.depth) +
                " is not a picture tgatool reads (grey or RGB, with or without alpha)";
        return false;
    }
    const int32_t form = colour == 1 ? (alpha ? TGA_FORM_GREY_ALPHA : TGA_FORM_GREY)
                                     : (alpha ? TGA_FORM_RGBA : TGA_FORM_RGB);
    if (!AllocateWithin(result, static_cast<uint64_t>(header.width), static_cast<uint64_t>(header.height), form,
                        limits, error))
        return false;
    tuple* row = AllocateNetpbmRow(header);
    if (row == nullptr) {
        TgaPictureFree(&result.picture);
        error = "out of memory for a PNM/PAM row: " + NetpbmMessage();
        return false;
    }
    const bool read = ReadNetpbmRows(header, row, result.picture);
    pnm_freepamrow(row);
    if (!read) {
        TgaPictureFree(&result.picture);
        error = "broken PNM/PAM file: " + NetpbmMessage();
        return false;
    }
    return true;
}

bool ReadWithStb(const uint8_t* bytes, uint64_t size, InputForm form, const ReadLimits& limits, Picture& result,
                 std::string& error)
{
    const std::string name = InputFormName(form);
    if (size > static_cast<uint64_t>(INT_MAX)) {
        error = "the " + name + " file is larger than stb_image reads (2 GiB)";
        return false;
    }
    const int length = static_cast<int>(size);
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info_from_memory(bytes, length, &width, &height, &channels) == 0) {
        error = "broken " + name + ": " + stbi_failure_reason();
        return false;
    }
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > limits.maxPixels) {
        error = PixelLimitWords(static_cast<uint64_t>(width), static_cast<uint64_t>(height), limits.maxPixels);
        return false;
    }
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes, length, &width, &height, &channels, 0),
                                                     stbi_image_free);
    if (pixels == nullptr) {
        error = "broken " + name + ": " + stbi_failure_reason();
        return false;
    }
    const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    bool dropAlpha = false;
    if (form == InputForm::Gif && channels == 4) {
        // stb_image gives every GIF an alpha channel; only a transparent colour makes it one.
        dropAlpha = true;
        for (uint64_t i = 0; i < count && dropAlpha; ++i)
            dropAlpha = pixels.get()[i * 4 + 3] == 255;
    }
    const int32_t forms[] = {0, TGA_FORM_GREY, TGA_FORM_GREY_ALPHA, TGA_FORM_RGB, TGA_FORM_RGBA};
    if (channels < 1 || channels > 4) {
        error = "stb_image gave " + std::to_string(channels) + " channels";
        return false;
    }
    const int32_t pictureForm = dropAlpha ? TGA_FORM_RGB : forms[channels];
    if (!AllocateWithin(result, static_cast<uint64_t>(width), static_cast<uint64_t>(height), pictureForm, limits,
                        error))
        return false;
    const TgaPicture& picture = result.picture;
    const auto inStride = static_cast<size_t>(width) * static_cast<size_t>(channels);
    for (int32_t y = 0; y < picture.height; ++y) {
        const stbi_uc* in = pixels.get() + static_cast<size_t>(y) * inStride;
        uint8_t* out = RowOf(picture, y);
        if (!dropAlpha) {
            std::memcpy(out, in, inStride);
            continue;
        }
        for (int32_t x = 0; x < picture.width; ++x, in += 4, out += 3)
            std::memcpy(out, in, 3);
    }
    return true;
}

bool WritePng(std::FILE* file, const TgaPicture& image, int level, std::string& error)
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
                          std::clamp(level, 0, 9),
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
    // netpbm's rows and headers, as a PNG's, need at least one pixel each way.
    if (image.width <= 0 || image.height <= 0) {
        error = "a PAM cannot hold an image with no pixels";
        return false;
    }
    const bool expandAlpha = image.form == TGA_FORM_INDEXED && TgaPictureHasTransparency(&image);
    const char* tupleType = PAM_PPM_TUPLETYPE;
    unsigned depth = 3;
    switch (image.form) {
    case TGA_FORM_GREY: tupleType = PAM_PGM_TUPLETYPE; depth = 1; break;
    case TGA_FORM_GREY_ALPHA: tupleType = PAM_PGM_ALPHA_TUPLETYPE; depth = 2; break;
    case TGA_FORM_INDEXED:
        tupleType = expandAlpha ? PAM_PPM_ALPHA_TUPLETYPE : PAM_PPM_TUPLETYPE;
        depth = expandAlpha ? 4 : 3;
        break;
    case TGA_FORM_RGB: break;
    default: tupleType = PAM_PPM_ALPHA_TUPLETYPE; depth = 4; break;
    }
    struct pam header {};
    header.size = sizeof header;
    header.len = PAM_STRUCT_SIZE(tuple_type);
    header.file = file;
    header.format = PAM_FORMAT;
    header.width = image.width;
    header.height = image.height;
    header.depth = depth;
    header.maxval = 255;
    std::snprintf(header.tuple_type, sizeof header.tuple_type, "%s", tupleType);

    // Only the header and the row's allocation can fail inside libnetpbm, and so take the
    // lock; formatting a row of a valid header cannot, and runs beside other threads' rows.
    tuple* row = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_netpbmLock);
        PrepareNetpbm();
        row = AllocateNetpbmRow(header);
        if (row == nullptr) {
            error = "out of memory for a PAM row: " + NetpbmMessage();
            return false;
        }
        if (!WriteNetpbmHeader(header)) {
            pnm_freepamrow(row);
            error = "cannot write the PAM: " + NetpbmMessage();
            return false;
        }
    }
    std::vector<unsigned char> line(static_cast<size_t>(image.width) * depth * header.bytes_per_sample + 1);
    const bool expand = image.form == TGA_FORM_INDEXED;
    bool written = true;
    for (int32_t y = 0; y < image.height && written; ++y) {
        const uint8_t* in = RowOf(image, y);
        for (int32_t x = 0; x < image.width; ++x) {
            uint8_t colour[4];
            if (expand)
                TgaPictureColour(&image, x, y, colour);
            else
                std::memcpy(colour, in + static_cast<int64_t>(x) * image.channels, static_cast<size_t>(image.channels));
            for (unsigned p = 0; p < depth; ++p)
                row[x][p] = colour[p];
        }
        unsigned int size = 0;
        pnm_formatpamrow(&header, row, line.data(), &size);
        written = std::fwrite(line.data(), 1, size, file) == size;
    }
    pnm_freepamrow(row);
    if (!written || std::fflush(file) != 0) {
        error = std::string("cannot write the PAM: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace tgatool
