// BenchTiming.h - how every case is timed: contenders run in rounds, one warm-up round thrown
// away, the order rotating from round to round, medians quoted; and how figures are printed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Contender {
    std::string name;
    std::function<bool()> run;   // timed; false when the operation failed
    std::function<void()> after; // untimed clean-up, such as freeing stb's pixels
    std::vector<double> seconds;
    // A contender that times itself (another process, such as Pillow inside Python): its
    // seconds, or a negative value when the operation failed. Used instead of `run`.
    std::function<double()> selfTimed = nullptr;
};

// A figure with `decimals` decimals, "-" for none.
inline std::string Fixed(double value, int decimals)
{
    if (std::isnan(value))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// `text` padded with spaces to `width`: on the left (right-aligned), or on the right.
inline std::string Pad(const std::string& text, size_t width, bool left = false)
{
    if (text.size() >= width)
        return text;
    const std::string fill(width - text.size(), ' ');
    return left ? text + fill : fill + text;
}

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One warm-up round, then `reps` rounds, each contender once per round, the order rotating.
// `idleSeconds` of sleep before each run make every run a first touch after a pause (--cold): on
// a virtual machine free memory that stayed unused for about two seconds may be handed back to
// the hypervisor and costs a second fault at its next touch, which back-to-back runs never see.
inline void Measure(std::vector<Contender>& contenders, int32_t reps, const std::string& caseName,
                    double idleSeconds = 0)
{
    using Clock = std::chrono::steady_clock;
    const size_t n = contenders.size();
    for (int32_t round = -1; round < reps; ++round) {
        for (size_t k = 0; k < n; ++k) {
            Contender& c = contenders[(static_cast<size_t>(round + 1) + k) % n];
            double seconds = 0;
            bool ok = true;
            if (idleSeconds > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
            if (c.selfTimed) {
                seconds = c.selfTimed();
                ok = seconds >= 0;
            } else {
                const auto start = Clock::now();
                ok = c.run();
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            }
            if (c.after)
                c.after();
            if (!ok) {
                std::fprintf(stderr, "tga_bench: %s: %s failed while timed\n", caseName.c_str(), c.name.c_str());
                std::exit(1);
            }
            if (round >= 0)
                c.seconds.push_back(seconds);
        }
    }
}

} // namespace bench
