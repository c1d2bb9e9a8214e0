/*
 * Gives the fuzz targets a scratch file they rewrite per input and checks that stop the process at
 * the first failure. A target calls StartInput before its work and CheckNothingHeld after it, so
 * the counts checked belong to that input. Reads and writes of the scratch file share one path,
 * fixed at first use.
 */
#include "FuzzCommon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tga_fuzz {

void Fail(const char* file, int line, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "%s:%d: check failed: %s %s\n", file, line, what, detail.c_str());
    // abort need not flush stdio, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

namespace {

std::string ChooseScratchPath()
{
    std::string folder = "/dev/shm";
    if (::access(folder.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        folder = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    }
    return folder + "/tga_fuzz_" + std::to_string(::getpid()) + ".tga";
}

void RemoveScratch()
{
    ::unlink(ScratchPath().c_str());
}

} // namespace

const std::string& ScratchPath()
{
    static const std::string path = [] {
        std::string chosen = ChooseScratchPath();
        std::atexit(RemoveScratch);
        return chosen;
    }();
    return path;
}

void WriteScratch(const uint8_t* data, size_t size)
{
    // Truncating keeps the tail of a longer earlier input out of this one; size 0 leaves an empty
    // file.
    const int fd = ::open(ScratchPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        // A short write just advances done; a zero return fails here, since retrying it could loop
        // forever.
        FUZZ_CHECK(put > 0);
        done += static_cast<size_t>(put);
    }
    ::close(fd);
}

Bytes ReadScratch()
{
    Bytes bytes;
    const int fd = ::open(ScratchPath().c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        FUZZ_CHECK(got >= 0);
        if (got == 0)
            break;
        // Appends only what arrived: 70000 bytes may come as 65536, then 4464, then the 0 that
        // ends the loop.
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

void StartInput()
{
    kernel_test::Reset();
}

void CheckNothingHeld()
{
    FUZZ_CHECK_EQ(kernel_test::LiveBlockCount(), size_t{0});
    FUZZ_CHECK_EQ(kernel_test::LiveHandleCount(), size_t{0});
    const kernel_test::Counts counts = kernel_test::ServiceCounts();
    FUZZ_CHECK_EQ(counts.badReleases, uint64_t{0});
    FUZZ_CHECK_EQ(counts.badCloses, uint64_t{0});
}

} // namespace tga_fuzz
