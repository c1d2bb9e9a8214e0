// PendingOutput.h - an output file that appears under its own name only once complete.
#pragma once

#include <cstdio>
#include <string>

namespace tgatool {

// Creates a temporary file beside the final one; Commit() renames it into place. Until then
// (and if the tool is interrupted by SIGINT, SIGTERM or SIGHUP) the temporary is removed
// when the object goes, so a failed conversion never leaves a half-written file behind
// under the output's name, nor replaces a good one.
class PendingOutput {
public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    bool Create(const std::string& finalPath, std::string& error);
    const std::string& TemporaryPath() const { return temporary_; }
    // The open temporary as a stream, for writers that take one.
    std::FILE* Stream();
    // Closes the stream (when one was taken) and renames the temporary to the final name.
    bool Commit(std::string& error);

    // Removes interrupted temporaries; called once at start-up.
    static void InstallSignalCleanup();

private:
    void Discard();

    std::string final_;
    std::string temporary_;
    int descriptor_ = -1;
    std::FILE* stream_ = nullptr;
};

} // namespace tgatool
