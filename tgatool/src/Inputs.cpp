// Inputs.cpp - limits, and inputs read into memory through the host library's streams, as far
// as their headers say they go.
#include "Inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tgatool {

namespace {

// Bytes of storage a pixel takes at most: four 8-bit samples.
constexpr uint64_t kMostBytesPerPixel = 4;

} // namespace

// The command line's 0 for "no limit" becomes the value the host library uses for it.
uint64_t Limits::Pixels() const
{
    return maxPixels == 0 ? TGA_HOST_NO_LIMIT : maxPixels;
}

uint64_t Limits::StorageBytes() const
{
    // Dividing the largest value first keeps the multiplication below from wrapping round to a
    // small limit.
    if (maxPixels == 0 || maxPixels > TGA_HOST_NO_LIMIT / kMostBytesPerPixel)
        return TGA_HOST_NO_LIMIT;
    // A lower --max-pixels never takes storage below the host's default; a higher one lifts it.
    // 1000000000 pixels, for example, ask for at least 4000000000 bytes.
    return std::max<uint64_t>(TGA_HOST_DEFAULT_MAX_BYTES, maxPixels * kMostBytesPerPixel);
}

TgaLoadOptions Limits::Load() const
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.maxPixels = Pixels();
    options.maxBytes = StorageBytes();
    return options;
}

bool ReadLimitsOption(const Context& context, const Arguments& args, Limits& limits, int& usage)
{
    const std::string* value = args.Value("max-pixels");
    // Without the option `limits` keeps its defaults, and that is a success; `usage` is written
    // only on failure.
    if (value == nullptr)
        return true;
    if (!ParseCount(*value, limits.maxPixels)) {
        usage = UsageError(context, "--max-pixels takes a count of pixels (0: no limit), not " + *value);
        return false;
    }
    return true;
}

std::string WithLimitHint(const TgaHostError& error)
{
    std::string words = error.message;
    if (error.code == TGA_HOST_ERROR_LIMIT)
        words += " (--max-pixels raises the limit)";
    return words;
}

namespace {

// The first bytes of an input, enough to recognise every form and to judge most headers.
constexpr uint64_t kFirstBytes = uint64_t{64} << 10;

// The host library's words without the filter's status at their end ("... (STATUS_NAME -9)").
std::string WithoutStatus(const std::string& words)
{
    const size_t status = words.rfind(" (STATUS_");
    return status != std::string::npos && words.back() == ')' ? words.substr(0, status) : words;
}

// Words for a TGA header the host library refused. An input of no form encode reads (one that
// no TGA header fits, or too short for one) says what it is not; a status name would tell the
// user nothing there.
std::string TgaRefusal(const TgaHostError& failure, uint64_t size)
{
    const bool noForm = failure.hasStatus && (failure.status == STATUS_BAD_FORMAT ||
                                              (failure.status == STATUS_FAILURE && size < TGA_HEADER_SIZE));
    if (noForm)
        return "not a PNG, JPEG, GIF, BMP, PNM, PAM, WebP or TIFF file, and " + WithoutStatus(failure.message);
    return WithLimitHint(failure);
}

// The most of the input worth reading, from its first bytes; false with `error` set when the
// header is refused.
bool BoundOf(const TgaHost* host, int descriptor, const Limits& limits, InputBytes& input, bool& ended,
             std::string& error)
{
    TgaHostError failure{};
    if (input.form == InputForm::Tga) {
        const TgaLoadOptions options = limits.Load();
        if (TgaHostStreamBound(host, input.bytes.data, input.bytes.size, &options, &input.bound, &failure) !=
            TGA_HOST_OK) {
            error = TgaRefusal(failure, input.bytes.size);
            return false;
        }
        return true;
    }
    for (;;) {
        const HeaderJudgement judged =
            JudgeHeader(input.form, input.bytes.data, input.bytes.size, limits.Read());
        using Verdict = HeaderJudgement::Verdict;
        if (judged.verdict == Verdict::Refused) {
            error = judged.words;
            return false;
        }
        if (judged.verdict == Verdict::Bounded) {
            input.bound = std::min(judged.bound, limits.InputBytes());
            input.width = judged.width;
            input.height = judged.height;
            return true;
        }
        // A header that is not one: the reader says why from the bytes there are.
        if (judged.verdict == Verdict::Broken || ended || judged.need <= input.bytes.size ||
            judged.need > limits.InputBytes()) {
            input.bound = input.bytes.size;
            input.unjudged = !ended;
            return true;
        }
        int32_t end = 0;
        if (TgaReadUpTo(descriptor, judged.need, &input.bytes, &end, &failure) != TGA_HOST_OK) {
            error = failure.message;
            return false;
        }
        ended = end != 0;
    }
}

bool ReadJudged(const TgaHost* host, int descriptor, const Limits& limits, InputBytes& input, std::string& error)
{
    TgaHostError failure{};
    int32_t end = 0;
    if (TgaReadUpTo(descriptor, kFirstBytes, &input.bytes, &end, &failure) != TGA_HOST_OK) {
        error = failure.message;
        return false;
    }
    bool ended = end != 0;
    input.form = SniffInputForm(input.bytes.data, input.bytes.size);
    if (!BoundOf(host, descriptor, limits, input, ended, error))
        return false;
    if (input.unjudged)
        return true;
    // One byte past the bound tells a file that ends there from one that goes on.
    const uint64_t wanted = input.bound + 1;
    if (!ended && input.bytes.size < wanted &&
        TgaReadUpTo(descriptor, wanted, &input.bytes, &end, &failure) != TGA_HOST_OK) {
        error = failure.message;
        return false;
    }
    if (input.bytes.size > input.bound) {
        if (input.bound >= limits.InputBytes()) {
            error = "the input holds more than " + std::to_string(limits.InputBytes() >> 20) +
                    " MiB, more than a picture within the storage limit needs";
            return false;
        }
        input.cut = true;
        input.bytes.size = input.bound;
    }
    return true;
}

} // namespace

bool ReadPictureInput(const TgaHost* host, const std::string& in, const Limits& limits, InputBytes& input,
                      std::string& error)
{
    if (IsStandardStream(in))
        return ReadJudged(host, STDIN_FILENO, limits, input, error);
    const int descriptor = open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat status {};
    bool read = false;
    // A folder can be opened for reading, so open() does not catch it. When fstat fails, the read
    // goes ahead and reports its own error.
    if (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode))
        error = "is a folder, not a picture";
    else
        read = ReadJudged(host, descriptor, limits, input, error);
    close(descriptor);
    return read;
}

int32_t ReadTgaStandardInput(const TgaHost* host, const Limits& limits, InputBytes& input, TgaHostError& error)
{
    const TgaLoadOptions options = limits.Load();
    return TgaHostReadTgaFile(host, STDIN_FILENO, &options, &input.bytes, &error);
}

std::string ReadFailureWords(const InputBytes& input, const ReadFailure& failure)
{
    // The reader's words are replaced only where it ran out of bytes because reading stopped, not
    // because the file did. A failure of any other sort, or in an input held whole, keeps them.
    if (failure.endsEarly && input.unjudged)
        return std::string("broken ") + InputFormName(input.form) + ": the first " +
               std::to_string(input.bytes.size) + " bytes hold no header of the form";
    if (!failure.endsEarly || !input.cut)
        return failure.words;
    return std::string("the ") + InputFormName(input.form) + " file runs on past the " + std::to_string(input.bound) +
           " bytes a file of " + std::to_string(input.width) + " x " + std::to_string(input.height) +
           " pixels can take, and is not read further";
}

bool OtherFormWords(const std::string& in, const TgaHostError& error, std::string& words)
{
    if (IsStandardStream(in) || !error.hasStatus ||
        (error.status != STATUS_BAD_FORMAT && error.status != STATUS_FAILURE))
        return false;
    // Only a regular file is opened again: a pipe's bytes are gone, a device's may be others.
    struct stat status {};
    if (stat(in.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    const int descriptor = open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return false;
    uint8_t first[16];
    const ssize_t got = pread(descriptor, first, sizeof first, 0);
    close(descriptor);
    const InputForm form = got > 0 ? SniffInputForm(first, static_cast<uint64_t>(got)) : InputForm::Tga;
    if (form == InputForm::Tga)
        return false;
    words = std::string("a ") + InputFormName(form) + " file, not TGA: 'tgatool encode' converts it to TGA";
    return true;
}

void AddIdentity(const std::string& in, std::vector<FileIdentity>& identities)
{
    FileIdentity identity;
    // An input whose identity cannot be found is passed over without an error here; opening it
    // will tell.
    if (IsStandardStream(in) ? IdentityOfDescriptor(STDIN_FILENO, identity) : IdentityOf(in, identity))
        identities.push_back(identity);
}

bool StandardOutputIsAnInput(const std::vector<FileIdentity>& inputs)
{
    struct stat status {};
    // Only a regular file can be written over. Without this test, a terminal serving as both input
    // and output would match itself and be refused.
    if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    // Device and inode are compared, not names, so a hard link or another path to the same file is
    // caught too.
    return std::find(inputs.begin(), inputs.end(), FileIdentity{status.st_dev, status.st_ino}) != inputs.end();
}

} // namespace tgatool
