// PictureFiles.h - PNG (through libpng) and PAM, the formats the tool converts to and from.
#pragma once

#include <cstdio>
#include <string>

#include "Image.h"

namespace tgatool {

// Reads any PNG into 8-bit samples: 16-bit samples keep their high byte, 1/2/4-bit ones are
// widened, palette images stay indexed (with tRNS as palette alpha), a tRNS colour key on
// grey or RGB becomes an alpha channel.
bool ReadPng(const std::string& path, Image& image, std::string& error);

// Writes the natural PNG of the image: grey, grey+alpha, palette (tRNS when some entry is
// not opaque), RGB or RGBA.
bool WritePng(std::FILE* file, const Image& image, std::string& error);

// Writes a PAM (P7) file; indexed images are expanded to RGB, or RGB_ALPHA when transparent.
bool WritePam(std::FILE* file, const Image& image, std::string& error);

} // namespace tgatool
