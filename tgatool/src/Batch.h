// Batch.h - what decode and encode share: the outcome of one conversion and how it is
// reported, and a batch into a folder, whose jobs run on several threads with their outcomes
// taken in order and a progress line shown on a terminal meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Command.h"
#include "PendingOutput.h"

namespace tgatool {

// Each job holds one picture and one temporary in flight.
constexpr unsigned kMaxJobs = 256;

// The CPUs the process may use (its affinity, within its cgroup's quota), within 1 to kMaxJobs.
unsigned DefaultJobs();

// What became of one conversion: on failure, which of its files the message names (the
// input when the input is at fault, the output when writing failed) and why. Warnings are
// kept to be shown in the order of the jobs, not as the threads meet them.
struct Outcome {
    bool ok = false;
    std::string file;
    std::string words;
    std::string detail;              // for -v
    bool standardOutputLost = false; // writing standard output failed
    std::vector<std::pair<std::string, std::string>> warnings; // (file, words)
};

Outcome Failure(const std::string& file, const std::string& words);
Outcome Success(const std::string& detail);

// One conversion of `in` into `out`.
using Conversion = std::function<Outcome(const std::string& in, const std::string& out)>;

// The conversion, with running out of memory its failure rather than the tool's end.
Outcome Guarded(const Conversion& convert, const std::string& in, const std::string& out);

// Shows a single conversion's outcome: its warnings, then its failure or (with -v) its detail.
// The command's exit status.
int ReportSingle(Context& context, const Outcome& outcome);

// What a batch makes of each input.
struct BatchKind {
    const char* doing;     // "decoding", in the progress line
    const char* done;      // "decoded", in the summary
    const char* extension; // of every output: ".png"
};

// COMMAND --out-dir DIR IN...: every input converted into DIR/NAME.EXTENSION, `jobs` files at
// once, reported in the order given, with a summary. A file named twice (by the same name or
// another) is converted once; two different inputs whose outputs would share a name are not
// both written. The identities of the inputs go into `inputs`, which `convert` keeps from
// being written over. The command's exit status.
int RunBatch(const Context& context, const BatchKind& kind, const std::vector<std::string>& files,
             const std::string& outDir, unsigned jobs, std::vector<FileIdentity>& inputs, const Conversion& convert);

// Runs convert(i) for every job on `workers` threads and hands each outcome to report(i, …)
// on this thread, in the order of the jobs, as soon as it and those before it are done.
template <typename Convert, typename ReportOutcome>
void RunInOrder(size_t count, unsigned workers, Convert convert, ReportOutcome report)
{
    using Result = std::invoke_result_t<Convert&, size_t>;
    if (workers <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i)
            report(i, convert(i));
        return;
    }
    std::vector<Result> outcomes(count);
    std::vector<char> done(count, 0);
    std::mutex lock;
    std::condition_variable finished;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) {
            Result outcome = convert(i);
            std::lock_guard<std::mutex> hold(lock);
            outcomes[i] = std::move(outcome);
            done[i] = 1;
            finished.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::min<size_t>(workers, count); ++t)
        threads.emplace_back(work);
    for (size_t i = 0; i < count; ++i) {
        Result outcome;
        {
            std::unique_lock<std::mutex> hold(lock);
            finished.wait(hold, [&] { return done[i] != 0; });
            outcome = std::move(outcomes[i]);
        }
        report(i, outcome);
    }
    for (std::thread& thread : threads)
        thread.join();
}

// "decoding 3/24 NAME", rewritten in place on standard error when it is a terminal and the
// command is not quiet; nothing otherwise.
class ProgressLine {
public:
    ProgressLine(const char* doing, size_t total, bool quiet);
    void Show(size_t done, const std::string& name);
    void Clear();
    bool Shown() const { return shown_; }

private:
    const char* doing_;
    size_t total_;
    bool shown_;
};

} // namespace tgatool
