// FuzzCommon.h - what the fuzz targets share: checks that abort with a message (so the fuzzer
// keeps the input that broke them), one scratch file per process, the kernel's accounting after
// every input, and a reader that takes parameters out of the input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ImgKernel.h"
#include "KernelTestControl.h"
#include "TgaFilter.h"

namespace tga_fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* file, int line, const char* what, const std::string& detail);

#define FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::tga_fuzz::Fail(__FILE__, __LINE__, #condition, std::string()))
#define FUZZ_CHECK_EQ(a, b)                                                                         \
    (((a) == (b)) ? void(0)                                                                         \
                  : ::tga_fuzz::Fail(__FILE__, __LINE__, #a " == " #b,                              \
                                     std::to_string(a) + " vs " + std::to_string(b)))

// A file of this process's own, in /dev/shm when it can be written, else in TMPDIR or /tmp;
// removed when the process exits. Several fuzzing processes never share one.
const std::string& ScratchPath();
void WriteScratch(const uint8_t* data, size_t size);
Bytes ReadScratch();

// Clears the kernel's counters, faults and peak before an input is run.
void StartInput();
// Nothing the filter took may outlive a call: no block, no handle, no unbalanced release or close.
void CheckNothingHeld();

// Takes little-endian values from a span of bytes; past the end it gives zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t U8() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t U16()
    {
        const uint8_t low = U8();
        return static_cast<uint16_t>(low | (U8() << 8));
    }
    int16_t I16() { return static_cast<int16_t>(U16()); }
    size_t Position() const { return position_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// The little-endian 16-bit field at `offset` of an 18-byte header.
inline uint32_t HeaderU16(const uint8_t* header, size_t offset)
{
    return static_cast<uint32_t>(header[offset] | (header[offset + 1] << 8));
}

} // namespace tga_fuzz
