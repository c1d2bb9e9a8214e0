// Batch.h - a batch's jobs run on several threads with their outcomes taken in order, and the
// progress line shown on a terminal meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tgatool {

// Each job holds one picture and one temporary in flight.
constexpr unsigned kMaxJobs = 256;

// The number of cores, within 1 to kMaxJobs.
unsigned DefaultJobs();

// Runs convert(i) for every job on `workers` threads and hands each outcome to report(i, …)
// on this thread, in the order of the jobs, as soon as it and those before it are done.
template <typename Convert, typename ReportOutcome>
void RunInOrder(size_t count, unsigned workers, Convert convert, ReportOutcome report)
{
    using Outcome = std::invoke_result_t<Convert&, size_t>;
    if (workers <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i)
            report(i, convert(i));
        return;
    }
    std::vector<Outcome> outcomes(count);
    std::vector<char> done(count, 0);
    std::mutex lock;
    std::condition_variable finished;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) {
            Outcome outcome = convert(i);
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
        Outcome outcome;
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
    ProgressLine(size_t total, bool quiet);
    void Show(size_t done, const std::string& name);
    void Clear();
    bool Shown() const { return shown_; }

private:
    size_t total_;
    bool shown_;
};

} // namespace tgatool
