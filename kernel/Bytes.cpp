// Bytes.cpp - the kernel's fill, copy and compare, and the palette copy: the services that move
// bytes the caller already holds.
#include "KernelInternal.h"

#include <cstring>

#include "TgaFilter.h"

using namespace kernel_internal;

namespace {

// Fill, copy and compare sit on the filter's per-pixel paths: when nobody records, each is a
// flag test and, for up to 16 bytes (a pixel, a short packet), two loads and two stores of a
// fixed width that overlap in the middle; longer counts jump to the C library's call. The
// logging lives out of line.
[[gnu::cold, gnu::noinline]] void RecordBlockService(kernel_test::Service service, uint64_t count, uint8_t value,
                                                     int64_t result)
{
    Record(service, [&](kernel_test::Call& call) {
        call.count = count;
        call.value = value;
        call.result = result;
    });
}

template <typename Word>
Word Load(const uint8_t* at)
{
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

template <typename Word>
void Store(uint8_t* at, Word word)
{
    std::memcpy(at, &word, sizeof word);
}

// Both ends of 2 to 16 bytes as two words of the widest size that fits; the caller handles 0
// and 1. Loads come before stores, so even overlapping ranges would be moved whole.
template <typename Word>
void CopyEnds(uint8_t* d, const uint8_t* s, uint64_t count)
{
    const Word head = Load<Word>(s);
    const Word tail = Load<Word>(s + count - sizeof(Word));
    Store(d, head);
    Store(d + count - sizeof(Word), tail);
}

inline void CopySmall(uint8_t* d, const uint8_t* s, uint64_t count)
{
    if (count >= 8)
        CopyEnds<uint64_t>(d, s, count);
    else if (count >= 4)
        CopyEnds<uint32_t>(d, s, count);
    else if (count >= 2)
        CopyEnds<uint16_t>(d, s, count);
    else if (count == 1)
        d[0] = s[0];
}

inline void FillSmall(uint8_t* d, uint8_t value, uint64_t count)
{
    const uint64_t word = value * 0x0101010101010101ull;
    if (count >= 8) {
        Store(d, word);
        Store(d + count - 8, word);
    } else if (count >= 4) {
        Store(d, static_cast<uint32_t>(word));
        Store(d + count - 4, static_cast<uint32_t>(word));
    } else if (count >= 2) {
        Store(d, static_cast<uint16_t>(word));
        Store(d + count - 2, static_cast<uint16_t>(word));
    } else if (count == 1) {
        d[0] = value;
    }
}

template <typename Word>
bool EndsDiffer(const uint8_t* a, const uint8_t* b, uint64_t count)
{
    const Word head = Load<Word>(a) ^ Load<Word>(b);
    const Word tail = Load<Word>(a + count - sizeof(Word)) ^ Load<Word>(b + count - sizeof(Word));
    return (head | tail) != 0;
}

inline bool DiffersSmall(const uint8_t* a, const uint8_t* b, uint64_t count)
{
    if (count >= 8)
        return EndsDiffer<uint64_t>(a, b, count);
    if (count >= 4)
        return EndsDiffer<uint32_t>(a, b, count);
    if (count >= 2)
        return EndsDiffer<uint16_t>(a, b, count);
    return count == 1 && a[0] != b[0];
}

constexpr uint64_t kSmallFrom = 17; // counts below this never reach the C library

void MoveBytes(void* destination, const void* source, uint64_t count)
{
    if (count < kSmallFrom)
        CopySmall(static_cast<uint8_t*>(destination), static_cast<const uint8_t*>(source), count);
    else
        std::memcpy(destination, source, count);
}

void SetBytes(void* destination, uint8_t value, uint64_t count)
{
    if (count < kSmallFrom)
        FillSmall(static_cast<uint8_t*>(destination), value, count);
    else
        std::memset(destination, value, count);
}

int32_t CompareBytes(const void* a, const void* b, uint64_t count)
{
    if (count < kSmallFrom)
        return DiffersSmall(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), count) ? 1 : 0;
    return std::memcmp(a, b, count) != 0;
}

// The recorded forms, out of line, so that the unrecorded path keeps no register for them.
[[gnu::cold, gnu::noinline]] void FillRecorded(void* destination, uint8_t value, uint64_t count)
{
    SetBytes(destination, value, count);
    RecordBlockService(kernel_test::Service::Fill, count, value, 0);
}

[[gnu::cold, gnu::noinline]] void CopyRecorded(void* destination, const void* source, uint64_t count)
{
    MoveBytes(destination, source, count);
    RecordBlockService(kernel_test::Service::Copy, count, 0, 0);
}

[[gnu::cold, gnu::noinline]] int32_t CompareRecorded(const void* a, const void* b, uint64_t count)
{
    const int32_t result = CompareBytes(a, b, count);
    RecordBlockService(kernel_test::Service::Compare, count, 0, result);
    return result;
}

} // namespace

extern "C" {

void KernelFill(void* destination, uint8_t value, uint64_t count)
{
    if (Recording(kernel_test::Service::Fill)) [[unlikely]]
        return FillRecorded(destination, value, count);
    SetBytes(destination, value, count);
}

void KernelCopy(void* destination, const void* source, uint64_t count)
{
    if (Recording(kernel_test::Service::Copy)) [[unlikely]]
        return CopyRecorded(destination, source, count);
    MoveBytes(destination, source, count);
}

int32_t KernelCompare(const void* a, const void* b, uint64_t count)
{
    if (Recording(kernel_test::Service::Compare)) [[unlikely]]
        return CompareRecorded(a, b, count);
    return CompareBytes(a, b, count);
}

void KernelSetPalette(Bitmap* bitmap, const PaletteEntry* palette, int32_t count)
{
    if (count > 256)
        count = 256;
    if (bitmap != nullptr && palette != nullptr && count > 0)
        std::memcpy(bitmap->palette, palette, static_cast<size_t>(count) * sizeof(PaletteEntry));
    {
        State& state = TheState();
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.counts.setPalettes;
    }
    Record(kernel_test::Service::SetPalette, [&](kernel_test::Call& call) {
        call.count = static_cast<uint64_t>(count < 0 ? 0 : count);
        call.bitmap = bitmap;
    });
}

} // extern "C"
