// PendingOutput.h - tgatool's hold on an output of the host library (TgaOutput, TgaHost.h): a
// file that appears under its own name only once complete, and is discarded unless committed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "TgaHost.h"

// Two names for one file have one identity.
inline bool operator==(const TgaFileIdentity& a, const TgaFileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode;
}

namespace tgatool {

using FileIdentity = TgaFileIdentity;

// The identity of the file `path` names (following symbolic links); false when there is none.
bool IdentityOf(const std::string& path, FileIdentity& identity);
bool IdentityOfDescriptor(int descriptor, FileIdentity& identity);

// What an output may not do.
struct OutputRules {
    bool noClobber = false;                            // refuse a target that exists
    const std::vector<FileIdentity>* inputs = nullptr; // files the command reads: never written over
};

class PendingOutput {
public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() { TgaOutputDiscard(output_); }

    bool Create(const std::string& finalPath, const OutputRules& rules, std::string& error);
    bool Create(const std::string& finalPath, std::string& error) { return Create(finalPath, OutputRules{}, error); }
    TgaOutput* Get() const { return output_; }
    bool Direct() const { return TgaOutputIsDirect(output_) != 0; }
    int Descriptor() const { return TgaOutputDescriptor(output_); }
    // The open output as a stream, for writers that take one.
    std::FILE* Stream() { return TgaOutputStream(output_); }
    // Closes the output and, unless writing directly, renames it to the final name.
    bool Commit(std::string& error);

    // Removes the temporaries in flight when a fatal signal ends the tool; called once at
    // start-up.
    static void InstallSignalCleanup() { TgaOutputInstallCleanup(); }

private:
    TgaOutput* output_ = nullptr;
    bool noClobber_ = false;
};

// The host library's words for a failed output, with the option that asked for a refusal.
std::string OutputFailure(const TgaHostError& error, bool noClobber);

} // namespace tgatool
