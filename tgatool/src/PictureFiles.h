// PictureFiles.h - the host library's picture, owned, and the files tgatool converts to and from:
// PNG through libpng, PNM and PAM through libnetpbm, JPEG, BMP and GIF through stb_image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "TgaHost.h"

namespace tgatool {

// A TgaPicture whose storage goes with it.
struct Picture {
    TgaPicture picture{};

    Picture() = default;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() { TgaPictureFree(&picture); }
    TgaPicture* operator->() { return &picture; }
    const TgaPicture* operator->() const { return &picture; }
};

// What a reader may allocate: pixels, and bytes of pixel storage.
struct ReadLimits {
    uint64_t maxPixels = TGA_HOST_DEFAULT_MAX_PIXELS;
    uint64_t maxBytes = TGA_HOST_DEFAULT_MAX_BYTES;
};

// The words of a refusal by the pixel limit, naming the option that raises it.
std::string PixelLimitWords(uint64_t width, uint64_t height, uint64_t maxPixels);

// The forms `encode` reads, told apart by their first bytes. TGA has no signature: it is what
// is left, and no TGA file the filter reads starts like another form (its second byte, the
// colour-map type, is 0 or 1).
enum class InputForm { Png, Jpeg, Bmp, Gif, Netpbm, Tga };
InputForm SniffInputForm(const uint8_t* bytes, uint64_t size);
const char* InputFormName(InputForm form);

// Reads any PNG into 8-bit samples: 16-bit samples keep their high byte, 1/2/4-bit ones are
// widened, palette images stay indexed (with tRNS as palette alpha), a tRNS colour key on
// grey or RGB becomes an alpha channel.
bool ReadPng(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, Picture& picture, std::string& error);

// Reads PBM, PGM, PPM (plain or raw) and PAM of 1 to 4 channels through libnetpbm, each sample
// scaled from the file's maxval to 8 bits.
bool ReadNetpbm(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, Picture& picture,
                std::string& error);

// Reads JPEG, BMP and GIF (its first frame) through stb_image: grey, grey + alpha, RGB or RGBA
// as the file holds them; a GIF is RGB unless some pixel is transparent.
bool ReadWithStb(const uint8_t* bytes, uint64_t size, InputForm form, const ReadLimits& limits, Picture& picture,
                 std::string& error);

// zlib's level for PNG output when none is asked for.
constexpr int kDefaultPngLevel = 6;

// Writes the natural PNG of the picture: grey, grey+alpha, palette (tRNS when some entry is
// not opaque), RGB or RGBA, at zlib level `level` (0 to 9). A failed write says why.
bool WritePng(std::FILE* file, const TgaPicture& picture, int level, std::string& error);

// Writes a PAM (P7) file through libnetpbm; indexed pictures are expanded to RGB, or
// RGB_ALPHA when transparent.
bool WritePam(std::FILE* file, const TgaPicture& picture, std::string& error);

// A form's name for messages: "grey", "RGBA", ...
const char* FormName(int32_t form);

} // namespace tgatool
