// PictureFiles.cpp - the picture files tgatool writes besides TGA: PNG through libpng, PAM
// through libnetpbm.
//
// libpng and libnetpbm report errors by longjmp. Every function that arms setjmp below holds
// only plain locals, so the jump skips no destructor.
#include "PictureFiles.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <vector>

#include "PngStream.h"
#include "readers/ReaderSupport.h"

namespace tgatool {

namespace {

// libpng's own writer says only "Write Error"; this one gives the system's reason.
void WriteToStream(png_structp png, png_bytep data, size_t length)
{
    auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
    // A short count means the write failed. png_error does not return: it jumps back to the setjmp
    // in WritePngRows, so nothing after it runs.
    if (std::fwrite(data, 1, length, file) != length)
        png_error(png, std::strerror(errno));
}

void FlushStream(png_structp png)
{
    // fwrite may only have filled the stream's buffer, so an error such as a full disk can first
    // show here.
    if (std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))) != 0)
        png_error(png, std::strerror(errno));
}

struct PngWriteJob {
    png_uint_32 width;
    png_uint_32 height;
    int colourType;
    const png_color* palette;
    int paletteSize;
    const png_byte* alpha;
    int alphaCount;
};

// The signature and the chunks before the image data. libpng writes the chunks; the image
// data is made by DeflatePngRows, much faster than libpng's zlib would.
bool WritePngHead(png_structp png, png_infop info, std::FILE* file, const PngWriteJob& job)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, file, WriteToStream, FlushStream);
    png_set_IHDR(png, info, job.width, job.height, 8, job.colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (job.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, job.palette, job.paletteSize);
        if (job.alphaCount > 0)
            png_set_tRNS(png, info, job.alpha, job.alphaCount, nullptr);
    }
    png_write_info(png, info);
    return true;
}

// One chunk (IDAT, IEND), with its length and CRC; IEND flushes the stream.
bool WritePngChunk(png_structp png, const char* name, const uint8_t* data, size_t size)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(name), data, size);
    if (std::strcmp(name, "IEND") == 0)
        png_write_flush(png);
    return true;
}

bool WriteNetpbmHeader(struct pam& header)
{
    // The lambda holds only a reference, so a jump out of the library skips no destructor. The
    // caller must hold NetpbmLock.
    return UnderNetpbmGuard([&] { pnm_writepaminit(&header); });
}

} // namespace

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

bool WritePng(std::FILE* file, const TgaPicture& image, int level, unsigned threads, std::string& error)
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
                          palette.data(),
                          static_cast<int>(palette.size()),
                          alpha.data(),
                          static_cast<int>(alpha.size())};
    std::string why;
    const bool written =
        WritePngHead(png, info, file, job) &&
        DeflatePngRows(image, level, threads, [&](const std::vector<uint8_t>& piece) {
            return WritePngChunk(png, "IDAT", piece.data(), piece.size());
        }, why) &&
        WritePngChunk(png, "IEND", nullptr, 0);
    png_destroy_write_struct(&png, &info);
    if (!written) {
        error = "cannot write the PNG: " + (why.empty() ? std::string(state.message) : why);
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
    // Only an indexed picture needs this test, as the other forms already say by themselves
    // whether they have alpha.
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
    // libnetpbm trusts only the members within `len`, so the length has to reach as far as
    // tuple_type for the type set below to be used.
    header.len = kPamLengthToTupleType;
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
        // The lock also covers the calls to NetpbmMessage, so the message is fetched before
        // another thread can enter libnetpbm through this lock.
        std::lock_guard<std::mutex> lock(NetpbmLock());
        PrepareNetpbm();
        row = AllocateNetpbmRow(header);
        if (row == nullptr) {
            error = "out of memory for a PAM row: " + NetpbmMessage();
            return false;
        }
        if (!WriteNetpbmHeader(header)) {
            // The row was allocated before the header was tried, so this exit has to free it.
            pnm_freepamrow(row);
            error = "cannot write the PAM: " + NetpbmMessage();
            return false;
        }
    }
    // bytes_per_sample is filled in by pnm_writepaminit, so this size can only be worked out after
    // the header is written. It is 1 for a maxval of 255: three RGBA pixels need 3 * 4 * 1 bytes,
    // and one more is added.
    std::vector<unsigned char> line(static_cast<size_t>(image.width) * depth * header.bytes_per_sample + 1);
    const bool expand = image.form == TGA_FORM_INDEXED;
    bool written = true;
    for (int32_t y = 0; y < image.height && written; ++y) {
        const uint8_t* in = RowOf(image, y);
        for (int32_t x = 0; x < image.width; ++x) {
            // Four bytes hold the largest pixel. For an opaque indexed picture depth is 3, so the
            // fourth is not copied to the row; for the other forms depth matches the channels
            // stored.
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
    // The flush is tried only when every row was accepted; it catches errors in bytes that were
    // still buffered.
    if (!written || std::fflush(file) != 0) {
        error = std::string("cannot write the PAM: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace tgatool
