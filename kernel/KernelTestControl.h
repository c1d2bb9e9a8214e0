// KernelTestControl.h - the stand-in kernel's controls for tests, fuzzers and benchmarks.
//
// Not part of what hosts see and never used by the filter: accounting of live blocks and
// handles, a log of service calls, and fault injection that reaches every failure path
// through the three entry points. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ImgKernel.h"

// The kernel library hides everything by default; these controls are its second interface.
#pragma GCC visibility push(default)
namespace kernel_test {

enum class Service : uint32_t {
    Allocate = 1u << 0,
    Release = 1u << 1,
    Open = 1u << 2,
    Close = 1u << 3,
    Read = 1u << 4,
    Write = 1u << 5,
    Seek = 1u << 6,
    Fill = 1u << 7,
    Copy = 1u << 8,
    Compare = 1u << 9,
    SetPalette = 1u << 10,
};
constexpr uint32_t kAllServices = 0x7FF;
// Everything but the per-pixel services, which would swamp a log.
constexpr uint32_t kCoarseServices =
    kAllServices & ~(static_cast<uint32_t>(Service::Copy) | static_cast<uint32_t>(Service::Compare) |
                     static_cast<uint32_t>(Service::Fill));

// One service call with the arguments that matter for it.
struct Call {
    Service service{};
    int64_t handle = 0;         // file services
    uint64_t count = 0;         // allocate: element count; read, write, fill, copy, compare: bytes
    uint64_t size = 0;          // allocate: element size
    int64_t result = 0;         // open: handle; read, write: bytes; seek: position; compare: result
    int64_t offset = 0;         // seek
    int32_t origin = 0;         // seek
    int32_t flags = 0;          // open
    int32_t permission = 0;     // open
    int32_t line = 0;           // allocate, release
    std::wstring sourceFile;    // allocate, release
    const void* block = nullptr;// allocate: the block given; release: the block given back
    std::string fileName;       // open
    uint8_t value = 0;          // fill
    const Bitmap* bitmap = nullptr; // set palette
};

struct LiveBlock {
    const void* block;
    uint64_t bytes;
    int32_t line;
    std::wstring sourceFile;
};

struct Counts {
    uint64_t allocations = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t opens = 0;
    uint64_t setPalettes = 0;
    uint64_t badReleases = 0;   // releases of blocks the kernel never gave out
    uint64_t badCloses = 0;     // closes of handles that are not open
    uint64_t streamWrites = 0;  // writes to stream files (also counted in writes)
    uint64_t streamBlocks = 0;  // blocks stream files handed on, the last one at close among them
};

// Clears faults, counters, the log and the peak; live blocks and handles stay as they are.
void Reset();

// ---- Accounting ----
size_t LiveBlockCount();
std::vector<LiveBlock> LiveBlocks();
size_t LiveHandleCount();
uint64_t LiveBytes();
// Highest LiveBytes() since the last Reset() or ResetPeak().
uint64_t PeakLiveBytes();
void ResetPeak();
Counts ServiceCounts();
// Large blocks released and kept for reuse: neither live nor counted in LiveBytes().
size_t KeptBlockCount();

// ---- Call log ----
void StartRecording(uint32_t serviceMask = kCoarseServices);
std::vector<Call> StopRecording();

// ---- Fault injection (counted from the moment each is armed; 0 disarms) ----
// The nth allocation from now fails.
void FailAllocation(uint64_t nth);
// Every allocation of at least `bytes` bytes fails.
void FailAllocationsOfAtLeast(uint64_t bytes);
// The nth read from now delivers at most `deliver` bytes.
void ShortRead(uint64_t nth, int64_t deliver);
// The nth write from now stores at most `deliver` bytes.
void ShortWrite(uint64_t nth, int64_t deliver);
// Right after the nth read from now, `action` runs on the reading thread: a file can change
// between two reads, as another program might change it.
void AfterRead(uint64_t nth, std::function<void()> action);
// The nth write to a stream file from now fails with `errorNumber` before any byte of it is
// taken, as the write that meets a full disk does: the file's failure sticks from then on.
void FailStreamWrite(uint64_t nth, int errorNumber);
// The nth block stream files hand on from now (counting the last, sent at close) is refused
// by its target with `errorNumber`.
void FailStreamBlock(uint64_t nth, int errorNumber);

} // namespace kernel_test
#pragma GCC visibility pop
