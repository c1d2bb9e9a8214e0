// PendingOutput.h - an output file that appears under its own name only once complete.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tgatool {

// A file as the system knows it: two names for one file (a hard link, a symbolic link, a
// path spelt another way) have one identity.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names (following symbolic links); false when there is none.
bool IdentityOf(const std::string& path, FileIdentity& identity);
bool IdentityOfDescriptor(int descriptor, FileIdentity& identity);

// What an output may not do.
struct OutputRules {
    bool noClobber = false;                          // refuse a target that exists
    const std::vector<FileIdentity>* inputs = nullptr; // files the command reads: never written over
};

// Creates a temporary file beside the final one; Commit() renames it into place. Until then
// (and if the tool is ended by a signal it can catch) the temporary is removed when the
// object goes, so a failed conversion never leaves a half-written file behind under the
// output's name, nor replaces a good one.
//
// The target is treated as coreutils treat a file they replace: one the user could not write
// is refused, a replaced file keeps its permission bits (and owner, where the user may give
// it), the input is never written over, and an existing device or pipe (/dev/null, a FIFO) is
// written into directly, since renaming over it would replace the device node itself.
class PendingOutput {
public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    bool Create(const std::string& finalPath, const OutputRules& rules, std::string& error);
    bool Create(const std::string& finalPath, std::string& error) { return Create(finalPath, OutputRules{}, error); }
    // The temporary's path, for writers that open a path; empty when writing directly.
    const std::string& TemporaryPath() const { return temporary_; }
    bool Direct() const { return direct_; }
    int Descriptor() const { return descriptor_; }
    // The open output as a stream, for writers that take one.
    std::FILE* Stream();
    // Closes the output and, unless writing directly, renames the temporary to the final name.
    bool Commit(std::string& error);

    // Removes the temporaries in flight when a fatal signal ends the tool; called once at
    // start-up. A signal ignored at start (nohup, a shell's trap '' SIG) stays ignored.
    static void InstallSignalCleanup();

private:
    void Discard();
    bool PutInPlace(std::string& error);

    std::string final_;
    std::string temporary_;
    int slot_ = -1;
    int descriptor_ = -1;
    std::FILE* stream_ = nullptr;
    bool direct_ = false;
    bool noClobber_ = false;
    bool replaces_ = false;   // the target exists: the result takes over its mode and owner
    mode_t mode_ = 0;
    uid_t owner_ = 0;
    gid_t group_ = 0;
};

} // namespace tgatool
