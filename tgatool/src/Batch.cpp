// Batch.cpp - the default number of jobs, and the progress line.
#include "Batch.h"

#include <unistd.h>

#include <cstdio>

namespace tgatool {

// Picks a batch's default thread count and draws its progress line on standard error.
unsigned DefaultJobs()
{
    const unsigned cores = std::thread::hardware_concurrency();
    // An unknown core count comes back as 0 and becomes 1; 300 becomes 256.
    return std::clamp(cores, 1u, kMaxJobs);
}

ProgressLine::ProgressLine(size_t total, bool quiet) : total_(total), shown_(!quiet && isatty(STDERR_FILENO) == 1)
{
}

void ProgressLine::Show(size_t done, const std::string& name)
{
    // The erase sequence wipes what a longer earlier name left behind.
    if (shown_)
        std::fprintf(stderr, "\r\033[Kdecoding %zu/%zu %s", done, total_, name.c_str());
}

void ProgressLine::Clear()
{
    if (shown_)
        std::fprintf(stderr, "\r\033[K");
}

} // namespace tgatool
