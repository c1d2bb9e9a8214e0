// Picture.h - the host library's picture, owned, and the files tgatool converts to and from:
// PNG through libpng, PAM.
#pragma once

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

// Reads any PNG into 8-bit samples: 16-bit samples keep their high byte, 1/2/4-bit ones are
// widened, palette images stay indexed (with tRNS as palette alpha), a tRNS colour key on
// grey or RGB becomes an alpha channel.
bool ReadPng(std::FILE* file, Picture& picture, std::string& error);

// Writes the natural PNG of the picture: grey, grey+alpha, palette (tRNS when some entry is
// not opaque), RGB or RGBA.
bool WritePng(std::FILE* file, const TgaPicture& picture, std::string& error);

// Writes a PAM (P7) file; indexed pictures are expanded to RGB, or RGB_ALPHA when transparent.
bool WritePam(std::FILE* file, const TgaPicture& picture, std::string& error);

} // namespace tgatool
