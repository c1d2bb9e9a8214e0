// StreamFuzzer.cpp - the host library's facts of a stream, which keep its header, image ID and
// colour map and only its last bytes, against the facts of the same bytes in memory.
//
// The input is the file, then 4 bytes: a count of KiB of zeros (up to 4 MiB) and where in the
// file they go, so that streams run long enough past their colour map for their middle to be
// passed over, and past their header's bound. Whatever the bytes: the stream is refused where
// the memory is, or by the load limits its judge applies; its facts are those of the memory
// unless it says it passed over an area or ran on past its bound; nothing stays held.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "FuzzCommon.h"
#include "TgaHost.h"

using namespace tga_fuzz;

namespace {

constexpr size_t kOptionBytes = 4;
constexpr size_t kMostZeroKiB = 4096;

TgaHost* Host()
{
    static TgaHost* host = TgaHostOpenEntryPoints(fltInfo, fltLoad, fltSave, nullptr);
    return host;
}

// The stream's bytes behind a descriptor read from its start, as a pipe would give them.
struct StreamFile {
    int descriptor = memfd_create("tga-fuzz-stream", MFD_CLOEXEC);
    explicit StreamFile(const Bytes& bytes)
    {
        FUZZ_CHECK(descriptor >= 0);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
            FUZZ_CHECK(wrote > 0);
            done += static_cast<size_t>(wrote);
        }
        FUZZ_CHECK(lseek(descriptor, 0, SEEK_SET) == 0);
    }
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;
    ~StreamFile() { close(descriptor); }
};

bool Says(const TgaFileFacts& facts, const char* words)
{
    return std::strstr(facts.problems, words) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kOptionBytes)
        return 0;
    StartInput();
    const size_t fileSize = size - kOptionBytes;
    ByteReader options(data + fileSize, kOptionBytes);
    const size_t zeros = size_t{options.U16() % kMostZeroKiB} << 10;
    const size_t at = fileSize == 0 ? 0 : options.U16() % (fileSize + 1);
    Bytes stream(data, data + at);
    stream.resize(stream.size() + zeros, 0);
    stream.insert(stream.end(), data + at, data + fileSize);

    TgaFileFacts whole{};
    TgaHostError wholeError{};
    const int32_t inMemory = stream.empty()
                                 ? TGA_HOST_ERROR_ARGUMENT
                                 : TgaHostInfoMemory(Host(), stream.data(), stream.size(), &whole, &wholeError);
    TgaFileFacts facts{};
    TgaHostError error{};
    int32_t streamed = 0;
    {
        const StreamFile file(stream);
        streamed = TgaHostInfoDescriptor(Host(), file.descriptor, &facts, &error);
    }
    FUZZ_CHECK_EQ(streamed, error.code);
    FUZZ_CHECK(error.message[sizeof error.message - 1] == 0);
    FUZZ_CHECK(facts.problems[sizeof facts.problems - 1] == 0);
    if (inMemory != TGA_HOST_OK) {
        // An empty stream is a short one, not a missing argument.
        FUZZ_CHECK(streamed != TGA_HOST_OK);
        if (!stream.empty())
            FUZZ_CHECK(std::string(error.message) == wholeError.message);
    } else if (streamed != TGA_HOST_OK) {
        // Only the limits of a load, which a stream's judge applies, refuse what memory reads.
        FUZZ_CHECK_EQ(streamed, TGA_HOST_ERROR_LIMIT);
    } else if (Says(facts, "runs on past the")) {
        FUZZ_CHECK(facts.fileSize < stream.size());
    } else {
        FUZZ_CHECK_EQ(facts.fileSize, stream.size());
        if (!Says(facts, "which alone are kept"))
            FUZZ_CHECK(std::memcmp(&facts, &whole, sizeof facts) == 0);
    }
    CheckNothingHeld();
    return 0;
}
