// InfoFuzzer.cpp - fltInfo on arbitrary bytes.
//
// The whole input is the file. The host's handle is left in the middle of the file first, since
// fltInfo must read the header from the start whatever the position. Every answer is checked
// against what the header's bytes say: the status, each field written, and that a failure
// leaves the record exactly as the host had it.
#include <cstring>

#include "FuzzCommon.h"

using namespace tga_fuzz;

namespace {

// What fltInfo must answer for these header bytes (there are at least 18 of them).
int32_t ExpectedStatus(const uint8_t* h)
{
    const uint8_t colourMapType = h[1];
    const uint8_t imageType = h[2];
    const uint32_t colourMapLength = HeaderU16(h, 5);
    const uint8_t depth = h[16];
    if (colourMapType > 1)
        return STATUS_BAD_FORMAT;
    switch (imageType) {
    case 1: case 2: case 3: case 9: case 10: case 11: break;
    default: return STATUS_BAD_FORMAT;
    }
    if (imageType == 1 || imageType == 9) {
        if (depth != 8)
            return STATUS_BAD_FORMAT;
        if (colourMapType == 0 && colourMapLength == 0)
            return STATUS_BAD_FORMAT;
        return STATUS_SUCCESS;
    }
    return depth == 8 || depth == 16 || depth == 24 || depth == 32 ? STATUS_SUCCESS : STATUS_FAILURE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WriteScratch(data, size);
    StartInput();

    const int64_t handle = KernelOpen(ScratchPath().c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    FUZZ_CHECK(handle != -1);
    KernelSeek(handle, static_cast<int64_t>(size / 2), KERNEL_SEEK_START);

    FileInfo before;
    std::memset(&before, 0xA5, sizeof before);
    before.flags = static_cast<int32_t>(size * 0x9E3779B1u) & ~INFO_FLAG_16BIT;
    FileInfo info = before;
    FilterInfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &info;
    const int32_t status = fltInfo(&request);

    // The handle is the host's: it stays open; nothing is allocated, at most one read made.
    FUZZ_CHECK_EQ(kernel_test::LiveHandleCount(), size_t{1});
    FUZZ_CHECK_EQ(kernel_test::ServiceCounts().allocations, uint64_t{0});
    FUZZ_CHECK(kernel_test::ServiceCounts().reads <= 1);
    KernelClose(handle);
    CheckNothingHeld();

    const int32_t expected = size < 18 ? STATUS_FAILURE : ExpectedStatus(data);
    FUZZ_CHECK_EQ(status, expected);
    if (status != STATUS_SUCCESS) {
        FUZZ_CHECK(std::memcmp(&info, &before, sizeof info) == 0);
        return 0;
    }

    const uint8_t* h = data;
    const bool rle = h[2] > 8;
    const int32_t width = static_cast<int32_t>(HeaderU16(h, 12));
    const int32_t height = static_cast<int32_t>(HeaderU16(h, 14));
    const int32_t depth = h[16];
    const uint32_t colourMapLength = HeaderU16(h, 5);
    const bool mapped = h[2] == 1 || h[2] == 9;
    const bool hasMap = h[1] == 1 || mapped; // a mapped image without the flag is repaired
    FUZZ_CHECK_EQ(info.formatId, rle ? FORMAT_TGA_RLE : FORMAT_TGA);
    FUZZ_CHECK_EQ(info.width, width);
    FUZZ_CHECK_EQ(info.height, height);
    FUZZ_CHECK_EQ(info.bitsPerPixel, depth);
    const uint64_t padded = (static_cast<uint64_t>(depth) * static_cast<uint64_t>(width) + 31) / 32 * 4;
    FUZZ_CHECK_EQ(info.imageSize, padded * static_cast<uint64_t>(height));
    FUZZ_CHECK_EQ(info.viewPerspective, (h[17] & 0x30) == 0x20 ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT);
    FUZZ_CHECK_EQ(info.paletteFlag, hasMap && colourMapLength != 0 && depth <= 8 ? 0 : 1);
    FUZZ_CHECK_EQ(info.flags, before.flags | (depth == 16 ? INFO_FLAG_16BIT : 0));

    char16_t name[20];
    std::memcpy(name, info.compressionName, sizeof name);
    char16_t hostName[20];
    std::memcpy(hostName, before.compressionName, sizeof hostName);
    if (rle) {
        const char16_t runLength[] = u"Run Length";
        FUZZ_CHECK(std::memcmp(name, runLength, sizeof runLength) == 0);
        constexpr size_t used = sizeof runLength / sizeof runLength[0];
        FUZZ_CHECK(std::memcmp(name + used, hostName + used, sizeof name - sizeof runLength) == 0);
    } else {
        FUZZ_CHECK(std::memcmp(name, hostName, sizeof name) == 0);
    }
    FUZZ_CHECK_EQ(info.recordSize, before.recordSize);
    FUZZ_CHECK(std::memcmp(info.hostReserved, before.hostReserved, sizeof info.hostReserved) == 0);
    return 0;
}
