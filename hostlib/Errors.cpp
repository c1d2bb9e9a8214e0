// Errors.cpp - failures in words: the filter's statuses with their names, the system's reasons,
// and the caller's TgaHostError filled from them.
#include <cerrno>
#include <cstring>

#include "HostInternal.h"
#include "KernelSystem.h"

namespace tgahost {

// Builds Failure values and turns a finished one into what the caller sees. FromStatus falls back
// on the status's stock phrase when it gets no words, and WhyCannotOpen builds on it. Report comes
// last and adds the status's name and number where there is one.
Failure Failure::FromStatus(int32_t status, std::string words)
{
    return {TGA_HOST_ERROR_FILTER, words.empty() ? std::string(TgaStatusPhrase(status)) : std::move(words), true,
            status, 0};
}

int32_t Report(const Failure& failure, TgaHostError* error)
{
    // The record is optional: with a null pointer the code is still returned.
    if (error != nullptr) {
        std::string message = failure.words;
        if (failure.hasStatus)
            message += std::string(" (") + TgaStatusName(failure.status) + " " + std::to_string(failure.status) + ")";
        *error = TgaHostError{};
        error->code = failure.code;
        error->hasStatus = failure.hasStatus ? 1 : 0;
        error->status = failure.status;
        error->systemError = failure.systemError;
        // Cut at a character boundary, never inside a UTF-8 sequence.
        size_t length = message.size();
        if (length >= sizeof error->message) {
            length = sizeof error->message - 1;
            // message[length] is the first byte dropped. While it is a continuation byte, the cut
            // moves back to that character's lead byte, so the whole character goes.
            while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80)
                --length;
        }
        std::memcpy(error->message, message.data(), length);
        error->message[length] = 0;
    }
    return failure.code;
}

Failure WhyCannotOpen(const std::string& path, const char* purpose)
{
    if (IsFolder(path))
        return Failure::Because(TGA_HOST_ERROR_FILE, "is a folder, not a TGA file", EISDIR);
    const int descriptor = kernel_system::OpenFile(path.c_str(), true, false, false, false);
    // errno is taken before Close, which could overwrite it. If this second open succeeds, the
    // reason stays 0 and the words name none.
    const int reason = descriptor < 0 ? errno : 0;
    if (descriptor >= 0)
        kernel_system::Close(descriptor);
    std::string words = std::string("cannot open the file ") + purpose;
    if (reason != 0)
        words += std::string(": ") + std::strerror(reason);
    Failure failure = Failure::FromStatus(STATUS_OPEN_FAILED, words);
    // FromStatus set the filter's code; the status itself stays for Report to print.
    failure.code = TGA_HOST_ERROR_FILE;
    failure.systemError = reason;
    return failure;
}

} // namespace tgahost
