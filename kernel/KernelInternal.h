// KernelInternal.h - what the parts of the stand-in kernel share: its state, and the call log.
//
// One lock guards the whole state, so that a call is counted, checked against the fault armed
// for it and entered in the tables in one step, whatever other threads are doing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KernelTestControl.h"

namespace kernel_internal {

// ---- Blocks given out, and blocks kept for reuse (Blocks.cpp) ----
struct BlockRecord {
    uint64_t bytes;    // as asked for: what the accounting counts
    uint64_t capacity; // as allocated: a reused block may be larger than asked for
    int32_t line;
    std::wstring sourceFile;
};

struct KeptBlock {
    void* block = nullptr;
    uint64_t capacity = 0;
};

constexpr size_t kReusableBlocks = 4;

struct BlockTable {
    std::unordered_map<const void*, BlockRecord> live;
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;
    KeptBlock kept[kReusableBlocks];
    size_t keptCount = 0; // kept[0] is the oldest
};

// ---- Open handles of every kind, the memory files (MemoryFiles.cpp) and the stream files
// (StreamFiles.cpp) ----
struct MemoryFile;
struct MemoryHandle;
struct StreamFile;

// Handles of files a host made sit far above any file descriptor, so the kinds never meet.
constexpr int64_t kFirstMemoryHandle = int64_t{1} << 40;

struct FileTable {
    std::set<int64_t> open; // disk, memory and stream handles alike
    std::unordered_map<std::string, std::shared_ptr<MemoryFile>> memoryFiles;
    std::unordered_map<int64_t, std::shared_ptr<MemoryHandle>> memoryHandles;
    std::unordered_map<std::string, std::shared_ptr<StreamFile>> streamFiles;
    std::unordered_map<int64_t, std::shared_ptr<StreamFile>> streamHandles;
    uint64_t memoryFilesMade = 0;
    uint64_t streamFilesMade = 0;
    int64_t nextMemoryHandle = kFirstMemoryHandle; // memory and stream handles
};

// ---- What the tests arm and record (TestControl.cpp) ----
// Call numbers are absolute (the count of that service at which the fault fires); 0 is none.
struct Faults {
    uint64_t failAllocationAt = 0;
    uint64_t failAllocationsFrom = 0; // bytes
    uint64_t shortReadAt = 0;
    int64_t shortReadBytes = 0;
    uint64_t shortWriteAt = 0;
    int64_t shortWriteBytes = 0;
    uint64_t afterReadAt = 0;
    std::function<void()> afterRead;
    uint64_t failStreamWriteAt = 0;
    int failStreamWriteErrno = 0;
    uint64_t failStreamBlockAt = 0;
    int failStreamBlockErrno = 0;
};

struct CallLog {
    uint32_t mask = 0;
    std::vector<kernel_test::Call> calls;
};

struct State {
    std::mutex mutex;
    BlockTable blocks;
    FileTable files;
    kernel_test::Counts counts;
    CallLog log;
    Faults faults;
};

inline State& TheState()
{
    static State state;
    return state;
}

// A copy of the log's mask, read without the lock so that fill, copy and compare cost nothing
// extra when nobody records.
inline std::atomic<uint32_t> g_recordMask{0};

inline bool Recording(kernel_test::Service service)
{
    return (g_recordMask.load(std::memory_order_relaxed) & static_cast<uint32_t>(service)) != 0;
}

// Logs one call of `service` when it is being recorded; `describe` fills in its arguments.
template <typename Describe>
void Record(kernel_test::Service service, Describe describe)
{
    if (!Recording(service))
        return;
    kernel_test::Call call;
    call.service = service;
    describe(call);
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.log.mask & static_cast<uint32_t>(service))
        state.log.calls.push_back(std::move(call));
}

// ---- The file table, and memory files as the file services reach them (MemoryFiles.cpp) ----
struct ClosedHandle {
    bool wasOpen;
    bool descriptor; // a disk file's, for the caller to close
    std::shared_ptr<StreamFile> lastOfStream; // a stream file whose last handle this was: to flush
};
// Enter and remove a handle of either kind; the caller holds the lock.
void EnterOpenHandle(State& state, int64_t handle);
ClosedHandle RemoveOpenHandle(State& state, int64_t handle);

bool IsMemoryName(const char* fileName);
// A new handle on the named memory file, or -1. The caller holds the lock.
int64_t OpenMemoryFile(State& state, const char* fileName, int32_t flags);
// The memory handle with this number, or null for any other handle.
std::shared_ptr<MemoryHandle> FindMemoryHandle(int64_t handle);
// One read or write at the handle's position: the bytes moved, or -1 for a handle that may
// not write.
int64_t MemoryTransfer(MemoryHandle& handle, bool isRead, void* buffer, int64_t count);
// The new position, or -1.
int64_t SeekMemory(MemoryHandle& handle, int64_t offset, int32_t origin);

// ---- Stream files as the file services reach them (StreamFiles.cpp) ----
bool IsStreamName(const char* fileName);
// A new handle on the named stream file, or -1. The caller holds the lock.
int64_t OpenStreamFile(State& state, const char* fileName, int32_t flags);
// The stream file this handle writes, or null for any other handle.
std::shared_ptr<StreamFile> FindStreamHandle(int64_t handle);
// Forgets a closed handle: false when it is no stream file's; `last` gets the file when no
// handle is left on it. The caller holds the lock.
bool CloseStreamHandle(State& state, int64_t handle, std::shared_ptr<StreamFile>& last);
// One write: the bytes taken (all of them, or 0 once the file has failed).
int64_t StreamWrite(StreamFile& file, const void* buffer, int64_t count);
// Sends what is gathered, once no handle is left on the file. Takes no lock of the state's.
void FlushStreamFile(StreamFile& file);

// ---- Counting calls and the faults armed for them (TestControl.cpp) ----
// Counts one allocation of `bytes`; true when an armed fault makes it fail. The caller holds
// the lock.
bool CountAllocation(State& state, uint64_t bytes);
// Counts one read or write and gives the bytes it may move; hands over the action armed to
// follow it. Takes the lock.
int64_t CountAndLimit(bool isRead, int64_t count, std::function<void()>& after);
// Counts one write to a stream file, or one block a stream file hands on; the errno of the
// failure armed for it, else 0. Take the lock.
int CountStreamWrite();
int CountStreamBlock();

} // namespace kernel_internal
