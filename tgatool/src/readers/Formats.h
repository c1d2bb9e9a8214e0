// Formats.h - each form's judge of its first bytes and its reader, one file each.
#pragma once

#include <cstdint>

#include "Readers.h"

namespace tgatool {

#define TGATOOL_FORM(Name)                                                                               \
    HeaderJudgement Judge##Name(const uint8_t* bytes, uint64_t size, const ReadLimits& limits);          \
    bool Read##Name(const uint8_t* bytes, uint64_t size, const ReadLimits& limits,                      \
                    const ReadRequest& request, Picture& picture, ReadNotes& notes, ReadFailure& failure);

// Each reader gives the rows as stored, and notes the EXIF orientation where its form holds one.
// Those of forms with several pictures (GIF, WebP, TIFF) read the one asked for and note how
// many there are; the others are asked for the first only.
//
// PNG: 16-bit samples keep their high byte, 1/2/4-bit ones are widened, palette images stay
// indexed (with tRNS as palette alpha), a tRNS colour key on grey or RGB becomes alpha.
TGATOOL_FORM(Png)
// JPEG: grey or RGB; CMYK and YCCK made RGB.
TGATOOL_FORM(Jpeg)
// GIF: a frame on its logical screen (a later one painted over those before it as each asks to
// be disposed of), RGB, or RGBA when some pixel is transparent.
TGATOOL_FORM(Gif)
// BMP: 1/4/8-bit (raw, RLE4, RLE8) as a palette, 16/24/32-bit (with or without BITFIELDS) as
// RGB, or RGBA where an alpha mask holds something; bottom-up or top-down.
TGATOOL_FORM(Bmp)
// PBM, PGM, PPM (plain or raw) and PAM of 1 to 4 channels, each sample scaled to 8 bits.
TGATOOL_FORM(Netpbm)
// WebP: lossy or lossless, still or a frame of an animation; RGB, or RGBA with alpha.
TGATOOL_FORM(WebP)
// TIFF: a directory (page), through libtiff's RGBA reading: grey, grey + alpha, RGB or RGBA.
TGATOOL_FORM(Tiff)

#undef TGATOOL_FORM

} // namespace tgatool
