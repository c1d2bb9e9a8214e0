// PictureFiles.h - the files tgatool writes besides TGA: PNG through libpng, PAM through
// libnetpbm. What it reads is in readers/Readers.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "TgaHost.h"
#include "readers/Readers.h"

namespace tgatool {

// The compression level of PNG output when none is asked for.
constexpr int kDefaultPngLevel = 6;

// Writes the natural PNG of the picture: grey, grey+alpha, palette (tRNS when some entry is
// not opaque), RGB or RGBA, at compression level `level` (0 to 9, as zlib's), its image data
// made in pieces on up to `threads` threads. A failed write says why.
bool WritePng(std::FILE* file, const TgaPicture& picture, int level, unsigned threads, std::string& error);

// Writes a PAM (P7) file through libnetpbm; indexed pictures are expanded to RGB, or
// RGB_ALPHA when transparent.
bool WritePam(std::FILE* file, const TgaPicture& picture, std::string& error);

// A form's name for messages: "grey", "RGBA", ...
const char* FormName(int32_t form);

} // namespace tgatool
