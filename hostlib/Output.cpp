// Output.cpp - outputs that replace a file whole or not at all: a temporary beside the target,
// renamed over it when complete; the temporaries in flight removed when a fatal signal comes.
// The steps that differ on Windows (no folder descriptors, no signals, a rename that replaces
// through ReplaceFileW or MoveFileExW) have their own branch; the output's life is one.
#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "HostInternal.h"
#include "KernelSystem.h"
#include "System.h"

using tgahost::Failure;

struct TgaOutput {
    std::string target;
    std::string temporary; // its path, for messages; empty when writing directly
    int folder = -1;       // the target's folder: the temporary is made and renamed inside it by
                           // name, so a target whose path nears the system's limit still works
    std::string name;      // the target's name in that folder
    std::string temporaryName;
    int slot = -1;         // in the signal handler's table; -1 when none was free
    int descriptor = -1;
    std::FILE* stream = nullptr;
    bool direct = false;
    bool noClobber = false;
    bool replaces = false; // the target exists: the result takes over its mode and owner
#ifndef _WIN32
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
#endif
};

namespace {

#ifndef _WIN32
// ---- The temporaries in flight, for the signal handler: fixed slots it may read safely. A
// slot is armed (its path complete) before the file is created and disarmed only after the file
// is gone or renamed, so a signal at any moment finds every temporary that exists; at worst it
// unlinks a name that no longer exists.
constexpr int kSlots = 256;
enum SlotState : int { kFree = 0, kTaken = 1, kArmed = 2 };
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads slot states");

struct Slot {
    std::atomic<int> state{kFree};
    int folder;
    char name[NAME_MAX + 1];
};
Slot g_slots[kSlots];

int ClaimSlot()
{
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kTaken))
            return i;
    }
    return -1;
}

void Arm(int slot, int folder, const std::string& name)
{
    if (slot < 0)
        return;
    g_slots[slot].folder = folder;
    std::memcpy(g_slots[slot].name, name.c_str(), name.size() + 1);
    g_slots[slot].state.store(kArmed);
}

void Disarm(int slot)
{
    if (slot >= 0)
        g_slots[slot].state.store(kTaken);
}

void FreeSlot(int& slot)
{
    if (slot >= 0)
        g_slots[slot].state.store(kFree);
    slot = -1;
}

extern "C" void RemoveInFlightAndDie(int signalNumber)
{
    const int saved = errno;
    for (Slot& slot : g_slots)
        if (slot.state.load() == kArmed)
            unlinkat(slot.folder, slot.name, 0);
    errno = saved;
    // The signal, blocked while this runs, takes its default action as soon as the handler
    // returns.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// The fatal signals a user, a shell or a limit can send; not the faults (SIGSEGV, SIGBUS,
// SIGABRT, ...) of a program in an unknown state, and not SIGKILL, which cannot be caught.
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,    SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                   SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// ---- Names

size_t NameLimit(const std::filesystem::path& folder)
{
    const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}
#endif

// A prefix of `name` of at most `bytes` bytes that does not end inside a UTF-8 sequence.
std::string Prefix(const std::string& name, size_t bytes)
{
    if (name.size() <= bytes)
        return name;
    size_t length = bytes;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        --length;
    return name.substr(0, length);
}

void RandomSuffix(char (&suffix)[7])
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
#ifdef _WIN32
    // The name is taken with an exclusive create, retried when taken: it needs no better chance.
    const bool random = false;
#else
    const bool random = getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes);
#endif
    if (!random) {
        static std::atomic<uint64_t> counter{0};
        uint64_t v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (static_cast<uint64_t>(getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(v);
            v >>= 8;
        }
    }
    for (size_t i = 0; i < 6; ++i)
        suffix[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
    suffix[6] = 0;
}

Failure FileFailure(const std::string& words, int systemError)
{
    return Failure::Because(TGA_HOST_ERROR_FILE, words, systemError);
}

Failure SystemFailure(const std::string& words, int systemError)
{
    return FileFailure(words + ": " + std::strerror(systemError), systemError);
}

// ---- Steps of an output's life

// The temporary removed, and on POSIX systems the folder it was made in let go.
void RemoveTemporary(TgaOutput& output)
{
#ifdef _WIN32
    if (!output.temporary.empty())
        tgahost::system::RemoveFile(output.temporary);
    output.temporaryName.clear();
    output.temporary.clear();
#else
    if (!output.temporaryName.empty()) {
        unlinkat(output.folder, output.temporaryName.c_str(), 0);
        output.temporaryName.clear();
        output.temporary.clear();
    }
    Disarm(output.slot);
    FreeSlot(output.slot);
    if (output.folder >= 0) {
        close(output.folder);
        output.folder = -1;
    }
#endif
}

void Discard(TgaOutput& output)
{
    if (output.stream != nullptr) {
        std::fclose(output.stream);
        output.stream = nullptr;
    }
    if (output.descriptor >= 0) {
        kernel_system::Close(output.descriptor);
        output.descriptor = -1;
    }
    RemoveTemporary(output);
}

#ifdef _WIN32
bool IsInput(const std::string& path, const TgaOutputRules& rules)
{
    uint64_t volume = 0;
    uint64_t index = 0;
    if (!tgahost::system::IdentityOf(path, volume, index))
        return false;
    for (int32_t i = 0; i < rules.inputCount && rules.inputs != nullptr; ++i)
        if (rules.inputs[i].device == volume && rules.inputs[i].inode == index)
            return true;
    return false;
}

// The temporary beside the target, made with an exclusive create so that no other file is
// ever written. A long name is shortened to 255 UTF-8 bytes with the suffix, which keeps it
// within Windows' limit of 255 UTF-16 units a name.
Failure CreateTemporary(TgaOutput& output)
{
    const std::filesystem::path target(kernel_system::WideName(output.target.c_str()));
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    output.name = tgahost::system::Utf8(target.filename());
    const std::string folderName = tgahost::system::Utf8(folder);
    constexpr size_t kExtra = 1 + 6 + 6; // ".", ".part-", six random characters
    const std::string kept = Prefix(output.name, 255 - kExtra);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[7];
        RandomSuffix(suffix);
        const std::string name = "." + kept + ".part-" + suffix;
        const std::string path = tgahost::system::Utf8(folder / std::filesystem::path(kernel_system::WideName(name.c_str())));
        const int descriptor = tgahost::system::CreateNewFile(path);
        if (descriptor >= 0) {
            output.temporaryName = name;
            output.temporary = path;
            output.descriptor = descriptor;
            return {};
        }
        if (errno != EEXIST)
            return SystemFailure("cannot create a file in " + folderName, errno);
    }
    return FileFailure("cannot create a file in " + folderName + ": no free temporary name", EEXIST);
}

Failure Create(TgaOutput& output, const char* path, const TgaOutputRules& rules)
{
    const tgahost::system::FileKind kind = tgahost::system::KindOf(path);
    const bool exists = kind != tgahost::system::FileKind::Missing;
    if (kind == tgahost::system::FileKind::Folder)
        return FileFailure("is a folder, not a file name", EISDIR);
    if (exists && IsInput(path, rules))
        return FileFailure("is also an input; it is not written over", EINVAL);
    if (exists && rules.noClobber != 0)
        return FileFailure("exists; not replaced", EEXIST);
    output.target = path;
    output.noClobber = rules.noClobber != 0;
    if (kind == tgahost::system::FileKind::Other) {
        output.descriptor = kernel_system::OpenFile(path, false, true, false, true);
        if (output.descriptor < 0)
            return SystemFailure("cannot open for writing", errno);
        output.direct = true;
        return {};
    }
    if (exists)
        if (const int reason = tgahost::system::WhyNotWritable(path); reason != 0)
            return SystemFailure("cannot replace it", reason);
    output.replaces = exists;
    return CreateTemporary(output);
}

// ReplaceFileW gives the result the old file's attributes and security itself.
Failure KeepTargetOwnerAndMode(const TgaOutput&, int)
{
    return {};
}
#else
bool IsInput(const struct stat& status, const TgaOutputRules& rules)
{
    const TgaFileIdentity identity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    for (int32_t i = 0; i < rules.inputCount && rules.inputs != nullptr; ++i)
        if (rules.inputs[i].device == identity.device && rules.inputs[i].inode == identity.inode)
            return true;
    return false;
}

// The temporary beside the target. Its name takes 13 bytes more than the target's; a long name
// is shortened so that the temporary stays within the folder's name limit. A new file is made
// with the mode any new file gets under the user's umask; a replacement privately, until it
// takes over the old file's mode when complete.
Failure CreateTemporary(TgaOutput& output)
{
    const std::filesystem::path target(output.target);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    output.name = target.filename().string();
    output.folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (output.folder < 0)
        return SystemFailure("cannot create a file in " + folder.string(), errno);
    constexpr size_t kExtra = 1 + 6 + 6; // ".", ".part-", six random characters
    const size_t limit = std::min<size_t>(NameLimit(folder), NAME_MAX);
    const std::string kept = Prefix(output.name, limit > kExtra ? limit - kExtra : 1);
    const mode_t creation = output.replaces ? 0600 : 0666;

    output.slot = ClaimSlot();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[7];
        RandomSuffix(suffix);
        const std::string name = "." + kept + ".part-" + suffix;
        Arm(output.slot, output.folder, name);
        const int descriptor =
            openat(output.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation);
        if (descriptor >= 0) {
            output.temporaryName = name;
            output.temporary = (folder / name).string();
            output.descriptor = descriptor;
            return {};
        }
        const int reason = errno;
        Disarm(output.slot);
        if (reason != EEXIST)
            return SystemFailure("cannot create a file in " + folder.string(), reason);
    }
    return FileFailure("cannot create a file in " + folder.string() + ": no free temporary name", EEXIST);
}

Failure Create(TgaOutput& output, const char* path, const TgaOutputRules& rules)
{
    struct stat status {};
    const bool exists = stat(path, &status) == 0;
    if (exists && S_ISDIR(status.st_mode))
        return FileFailure("is a folder, not a file name", EISDIR);
    if (exists && IsInput(status, rules))
        return FileFailure("is also an input; it is not written over", EINVAL);
    if (exists && rules.noClobber != 0)
        return FileFailure("exists; not replaced", EEXIST);
    output.target = path;
    output.noClobber = rules.noClobber != 0;
    if (exists && !S_ISREG(status.st_mode)) {
        output.descriptor = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (output.descriptor < 0)
            return SystemFailure("cannot open for writing", errno);
        output.direct = true;
        return {};
    }
    // As rm and cp do, judge by the effective user: root may replace a read-only file.
    if (exists && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
        return SystemFailure("cannot replace it", errno);
    output.replaces = exists;
    output.mode = static_cast<mode_t>(status.st_mode & 0777);
    output.owner = status.st_uid;
    output.group = status.st_gid;
    return CreateTemporary(output);
}

// A replacement takes over the old file's owner, group and mode. The owner first: a change of
// owner may clear mode bits. Giving the file away is allowed to root only; keeping the group
// may still be possible.
Failure KeepTargetOwnerAndMode(const TgaOutput& output, int descriptor)
{
    if (!output.replaces)
        return {};
    if (fchown(descriptor, output.owner, output.group) != 0 &&
        fchown(descriptor, static_cast<uid_t>(-1), output.group) != 0) {
        // Neither: the file keeps the user's own group.
    }
    if (fchmod(descriptor, output.mode) != 0)
        return SystemFailure("cannot set the permissions", errno);
    return {};
}
#endif

Failure CloseOutput(TgaOutput& output)
{
    int reason = 0;
    if (output.stream != nullptr) {
        if (std::fclose(output.stream) != 0)
            reason = errno;
        output.stream = nullptr;
    }
    if (output.descriptor >= 0) {
        if (kernel_system::Close(output.descriptor) != 0 && reason == 0)
            reason = errno;
        output.descriptor = -1;
    }
    return reason != 0 ? SystemFailure("cannot finish writing", reason) : Failure{};
}

#ifdef _WIN32
Failure PutInPlace(const TgaOutput& output)
{
    std::string reason;
    const int error =
        tgahost::system::MoveIntoPlace(output.temporary, output.target, output.replaces, output.noClobber, reason);
    if (error == EEXIST && output.noClobber)
        return FileFailure("exists; not replaced", EEXIST);
    if (error != 0)
        return FileFailure("cannot put the finished file in place: " + reason, error);
    return {};
}
#else
Failure PutInPlace(const TgaOutput& output)
{
    const int folder = output.folder;
    const char* from = output.temporaryName.c_str();
    const char* to = output.name.c_str();
    if (!output.noClobber) {
        if (renameat(folder, from, folder, to) == 0)
            return {};
        return SystemFailure("cannot put the finished file in place", errno);
    }
    // A file that appeared meanwhile is not replaced either.
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
        return {};
    int reason = errno;
    if (reason == EINVAL || reason == ENOSYS) {
        // A file system without the flag: a hard link fails as well when the name is taken.
        if (linkat(folder, from, folder, to, 0) == 0) {
            unlinkat(folder, from, 0);
            return {};
        }
        reason = errno;
    }
    if (reason == EEXIST)
        return FileFailure("exists; not replaced", EEXIST);
    return SystemFailure("cannot put the finished file in place", reason);
}
#endif

Failure Commit(TgaOutput& output)
{
    const int descriptor = output.stream != nullptr ? fileno(output.stream) : output.descriptor;
    Failure failure;
    if (!output.direct && descriptor >= 0)
        failure = KeepTargetOwnerAndMode(output, descriptor);
    const Failure closed = CloseOutput(output);
    if (!failure.Failed())
        failure = closed;
    if (!failure.Failed() && !output.direct)
        failure = PutInPlace(output);
    if (!failure.Failed()) {
        output.temporaryName.clear();
        output.temporary.clear();
#ifndef _WIN32
        Disarm(output.slot);
        FreeSlot(output.slot);
#endif
    }
    return failure;
}

} // namespace

using namespace tgahost;

extern "C" {

#ifdef _WIN32
int32_t TgaFileIdentityOf(const char* path, TgaFileIdentity* identity)
{
    return path != nullptr && identity != nullptr && system::IdentityOf(path, identity->device, identity->inode) ? 1 : 0;
}

int32_t TgaFileIdentityOfDescriptor(int descriptor, TgaFileIdentity* identity)
{
    return identity != nullptr && system::IdentityOfDescriptor(descriptor, identity->device, identity->inode) ? 1 : 0;
}
#else
int32_t TgaFileIdentityOf(const char* path, TgaFileIdentity* identity)
{
    struct stat status {};
    if (path == nullptr || identity == nullptr || stat(path, &status) != 0)
        return 0;
    *identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return 1;
}

int32_t TgaFileIdentityOfDescriptor(int descriptor, TgaFileIdentity* identity)
{
    struct stat status {};
    if (identity == nullptr || fstat(descriptor, &status) != 0)
        return 0;
    *identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return 1;
}
#endif

void TgaOutputRulesInit(TgaOutputRules* rules)
{
    if (rules != nullptr)
        *rules = TgaOutputRules{};
}

TgaOutput* TgaOutputCreate(const char* path, const TgaOutputRules* rules, TgaHostError* error)
{
    if (path == nullptr || path[0] == 0) {
        Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, path == nullptr ? "a required pointer is null"
                                                                          : "the file name is empty"),
               error);
        return nullptr;
    }
    TgaOutput* output = new (std::nothrow) TgaOutput;
    if (output == nullptr) {
        Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
        return nullptr;
    }
    try {
        TgaOutputRules none;
        TgaOutputRulesInit(&none);
        const Failure failure = Create(*output, path, rules != nullptr ? *rules : none);
        if (!failure.Failed()) {
            Report({}, error);
            return output;
        }
        Report(failure, error);
    } catch (const std::bad_alloc&) {
        Report(Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory"), error);
    }
    Discard(*output);
    delete output;
    return nullptr;
}

int TgaOutputDescriptor(const TgaOutput* output)
{
    if (output == nullptr)
        return -1;
    return output->stream != nullptr ? fileno(output->stream) : output->descriptor;
}

FILE* TgaOutputStream(TgaOutput* output)
{
    if (output == nullptr)
        return nullptr;
    if (output->stream == nullptr && output->descriptor >= 0) {
        output->stream = fdopen(output->descriptor, "wb");
        if (output->stream != nullptr)
            output->descriptor = -1;
    }
    return output->stream;
}

int32_t TgaOutputIsDirect(const TgaOutput* output)
{
    return output != nullptr && output->direct ? 1 : 0;
}

const char* TgaOutputTemporaryPath(const TgaOutput* output)
{
    return output != nullptr ? output->temporary.c_str() : "";
}

int32_t TgaOutputCommit(TgaOutput* output, TgaHostError* error)
{
    if (output == nullptr)
        return Report(Failure::Because(TGA_HOST_ERROR_ARGUMENT, "a required pointer is null"), error);
    Failure failure;
    try {
        failure = Commit(*output);
    } catch (const std::bad_alloc&) {
        failure = Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory");
    }
    Discard(*output);
    delete output;
    return Report(failure, error);
}

void TgaOutputDiscard(TgaOutput* output)
{
    if (output == nullptr)
        return;
    Discard(*output);
    delete output;
}

void TgaOutputInstallCleanup(void)
{
#ifndef _WIN32
    struct sigaction cleanup {};
    cleanup.sa_handler = RemoveInFlightAndDie;
    sigemptyset(&cleanup.sa_mask);
    for (int signalNumber : kCleanupSignals)
        sigaddset(&cleanup.sa_mask, signalNumber);
    for (int signalNumber : kCleanupSignals) {
        struct sigaction previous {};
        if (sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signalNumber, &cleanup, nullptr);
    }
#endif
}

} // extern "C"
