// Inputs.cpp - limits, and inputs read into memory through the host library's TgaReadStream.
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

int32_t FileFailure(const std::string& words, int systemError, TgaHostError& error)
{
    error = TgaHostError{};
    error.code = TGA_HOST_ERROR_FILE;
    error.systemError = systemError;
    std::snprintf(error.message, sizeof error.message, "%s", words.c_str());
    return error.code;
}

} // namespace

uint64_t Limits::Pixels() const
{
    return maxPixels == 0 ? TGA_HOST_NO_LIMIT : maxPixels;
}

uint64_t Limits::StorageBytes() const
{
    if (maxPixels == 0 || maxPixels > TGA_HOST_NO_LIMIT / kMostBytesPerPixel)
        return TGA_HOST_NO_LIMIT;
    return std::max<uint64_t>(TGA_HOST_DEFAULT_MAX_BYTES, maxPixels * kMostBytesPerPixel);
}

TgaLoadOptions Limits::Load() const
{
    TgaLoadOptions options = TgaLoadOptionsDefault();
    options.maxPixels = Pixels();
    options.maxBytes = StorageBytes();
    return options;
}

bool ReadLimitsOption(const Context& context, const Arguments& args, Limits& limits, int& usage)
{
    const std::string* value = args.Value("max-pixels");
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

int32_t ReadInput(const std::string& in, const Limits& limits, InputBytes& input, TgaHostError& error)
{
    if (IsStandardStream(in))
        return TgaReadStream(STDIN_FILENO, limits.InputBytes(), &input.bytes, &error);
    const int descriptor = open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        const int reason = errno;
        return FileFailure(std::string("cannot open: ") + std::strerror(reason), reason, error);
    }
    struct stat status {};
    const int32_t result = fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)
                               ? FileFailure("is a folder, not a picture", EISDIR, error)
                               : TgaReadStream(descriptor, limits.InputBytes(), &input.bytes, &error);
    close(descriptor);
    return result;
}

void AddIdentity(const std::string& in, std::vector<FileIdentity>& identities)
{
    FileIdentity identity;
    if (IsStandardStream(in) ? IdentityOfDescriptor(STDIN_FILENO, identity) : IdentityOf(in, identity))
        identities.push_back(identity);
}

bool StandardOutputIsAnInput(const std::vector<FileIdentity>& inputs)
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    return std::find(inputs.begin(), inputs.end(), FileIdentity{status.st_dev, status.st_ino}) != inputs.end();
}

} // namespace tgatool
