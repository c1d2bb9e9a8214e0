// PngStream.h - a PNG's image data (its rows filtered, as one zlib stream) made in pieces on
// several threads with libdeflate, handed on in order, each piece to become one IDAT chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TgaHost.h"

namespace tgatool {

// Filters the picture's rows (each row's best of PNG's five filters by the sum of its
// differences, or none for a palette picture) and deflates them at `level` (0 to 9) in pieces
// of whole rows, up to `threads` at once. `take` gets every piece in order, the first with the
// zlib header, the last with the checksum, and may stop the work by returning false (then the
// result is false and `error` is left to the caller). Only `threads` pieces and the one being
// taken are held at a time.
bool DeflatePngRows(const TgaPicture& picture, int level, unsigned threads,
                    const std::function<bool(const std::vector<uint8_t>& piece)>& take, std::string& error);

} // namespace tgatool
