// HostTestSupport.h - what the tests of the host library and of the hosts built on it share:
// the filter found as a host finds it, pictures that free themselves, loads, facts and saves
// in memory, and a picture's colours and rows.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "TestSupport.h"
#include "TgaHost.h"

namespace tga_test {

// The filter found beside the host library, opened once; a test fails when it cannot be.
const TgaHost* Host();

// A load's picture, freed with it, and what the load answered.
struct Loaded {
    TgaPicture picture{};
    TgaHostError error{};
    int32_t result = -1;

    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded() { TgaPictureFree(&picture); }
};

// Option records as their initialisers make them, for a test to pass as they are or change.
TgaLoadOptions DefaultLoadOptions();
TgaSaveOptions DefaultSaveOptions();
TgaOutputRules NoOutputRules();

// Loads `file` from memory, or only its first `length` bytes, as a host hands a file over.
void LoadInto(Loaded& out, const Bytes& file, const TgaLoadOptions& options);
void LoadPrefixInto(Loaded& out, const Bytes& file, size_t length, const TgaLoadOptions& options);

// What the host library says `file` is; a test fails when it cannot say.
TgaFileFacts FactsOf(const Bytes& file);

// The bytes of a save into memory. A failed save fails the test, unless the caller takes its
// error in `failure`.
Bytes SaveToMemory(const TgaPicture& p, const TgaSaveOptions& options, TgaHostError* failure = nullptr);

using Rgba = std::array<uint8_t, 4>;

// A pixel of the picture as 8-bit RGBA, and every pixel, top row first.
Rgba ColourOf(const TgaPicture& p, int32_t x, int32_t y);
std::vector<Rgba> Colours(const TgaPicture& p);

// The bytes of the picture's stored row `y` (0: the first row it holds), and every stored row.
Bytes RowBytes(const TgaPicture& p, int32_t y);
std::vector<Bytes> Rows(const TgaPicture& p);

} // namespace tga_test
