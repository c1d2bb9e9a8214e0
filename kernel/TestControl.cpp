// TestControl.cpp - the kernel's controls for tests (KernelTestControl.h): the account of live
// blocks and handles, the call log, and the faults armed for the services to meet.
#include "KernelInternal.h"

namespace kernel_internal {

// Takes no lock itself, unlike the counters below, so the caller must already hold the state's
// lock. A failed allocation is counted too, so later ones keep their numbers.
bool CountAllocation(State& state, uint64_t bytes)
{
    // Counting first makes the number at least 1, so a disarmed fault, stored as 0, can't match.
    // With five allocations counted, FailAllocation(2) stores 7 and the second call from then
    // fails.
    const uint64_t number = ++state.counts.allocations;
    return number == state.faults.failAllocationAt ||
           (state.faults.failAllocationsFrom != 0 && bytes >= state.faults.failAllocationsFrom);
}

// A short-transfer fault applies to exactly the call it was armed for. Counting and checking
// share one lock, so a fault lands on that call even while other threads do I/O.
int64_t CountAndLimit(bool isRead, int64_t count, std::function<void()>& after)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    Faults& faults = state.faults;
    const uint64_t number = isRead ? ++state.counts.reads : ++state.counts.writes;
    if (isRead && faults.afterReadAt != 0 && number == faults.afterReadAt) {
        // The action is moved out rather than run here, because the lock is held and an action
        // that called these controls would deadlock.
        after = std::move(faults.afterRead);
        faults.afterReadAt = 0;
    }
    const uint64_t at = isRead ? faults.shortReadAt : faults.shortWriteAt;
    const int64_t deliver = isRead ? faults.shortReadBytes : faults.shortWriteBytes;
    // A limit at or above the request changes nothing: with 5 armed, a call for 10 is cut to 5 but
    // a call for 4 stays 4. A negative limit counts as 0.
    if (at != 0 && number == at && deliver < count)
        return deliver < 0 ? 0 : deliver;
    return count;
}

int CountStreamWrite()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const uint64_t number = ++state.counts.streamWrites;
    return number == state.faults.failStreamWriteAt ? state.faults.failStreamWriteErrno : 0;
}

// HandOn calls this with the stream file's lock held, so the order is file first, then state.
// Taking a stream file's lock while holding the state's could deadlock. Blocks of a file that has
// already failed never get here and aren't counted.
int CountStreamBlock()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const uint64_t number = ++state.counts.streamBlocks;
    return number == state.faults.failStreamBlockAt ? state.faults.failStreamBlockErrno : 0;
}

} // namespace kernel_internal

using namespace kernel_internal;

namespace kernel_test {

void Reset()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counters and faults must go together: armed faults hold absolute call numbers, which would
    // hit the wrong call once counting restarts from zero.
    state.counts = Counts{};
    state.log.mask = 0;
    // Repeats the log's mask outside the state, so each change must set both.
    g_recordMask.store(0);
    state.log.calls.clear();
    state.blocks.peakBytes = state.blocks.liveBytes;
    state.faults = Faults{};
}

size_t LiveBlockCount()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.blocks.live.size();
}

std::vector<LiveBlock> LiveBlocks()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::vector<LiveBlock> blocks;
    for (const auto& [block, record] : state.blocks.live)
        blocks.push_back(LiveBlock{block, record.bytes, record.line, record.sourceFile});
    return blocks;
}

size_t LiveHandleCount()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.files.open.size();
}

uint64_t LiveBytes()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.blocks.liveBytes;
}

uint64_t PeakLiveBytes()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.blocks.peakBytes;
}

void ResetPeak()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Starts from what is live now, not from zero, since a peak can't lie below the current total.
    state.blocks.peakBytes = state.blocks.liveBytes;
}

size_t KeptBlockCount()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.blocks.keptCount;
}

Counts ServiceCounts()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.counts;
}

void StartRecording(uint32_t serviceMask)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Calls from a recording that was never stopped are dropped here.
    state.log.calls.clear();
    state.log.mask = serviceMask;
    g_recordMask.store(serviceMask);
}

std::vector<Call> StopRecording()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.log.mask = 0;
    g_recordMask.store(0);
    std::vector<Call> log;
    // Swapping hands over the calls without copying their strings and leaves the log empty.
    log.swap(state.log.calls);
    return log;
}

void FailAllocation(uint64_t nth)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Turns a relative count into an absolute call number. There is one slot, so arming again
    // replaces the earlier fault.
    state.faults.failAllocationAt = nth == 0 ? 0 : state.counts.allocations + nth;
}

void FailAllocationsOfAtLeast(uint64_t bytes)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A threshold, not a call number: it stays in force until set to 0 or Reset().
    state.faults.failAllocationsFrom = bytes;
}

void ShortRead(uint64_t nth, int64_t deliver)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.faults.shortReadAt = nth == 0 ? 0 : state.counts.reads + nth;
    state.faults.shortReadBytes = deliver;
}

void ShortWrite(uint64_t nth, int64_t deliver)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.faults.shortWriteAt = nth == 0 ? 0 : state.counts.writes + nth;
    state.faults.shortWriteBytes = deliver;
}

void AfterRead(uint64_t nth, std::function<void()> action)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.faults.afterReadAt = nth == 0 ? 0 : state.counts.reads + nth;
    // Replaces an action still waiting, which then never runs.
    state.faults.afterRead = std::move(action);
}

void FailStreamWrite(uint64_t nth, int errorNumber)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.faults.failStreamWriteAt = nth == 0 ? 0 : state.counts.streamWrites + nth;
    state.faults.failStreamWriteErrno = errorNumber;
}

void FailStreamBlock(uint64_t nth, int errorNumber)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counts blocks across all stream files. With a block size of 4, a first write of 10 bytes
    // hands on two blocks and close sends the last 2 bytes, so an nth of 3 fails at close.
    state.faults.failStreamBlockAt = nth == 0 ? 0 : state.counts.streamBlocks + nth;
    state.faults.failStreamBlockErrno = errorNumber;
}

} // namespace kernel_test
