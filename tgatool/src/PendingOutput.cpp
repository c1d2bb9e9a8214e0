// PendingOutput.cpp - temporary file, rename when complete, clean-up on fatal signals.
#include "PendingOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tgatool {

namespace {

// The temporaries in flight, for the signal handler: fixed slots it may read safely. A
// slot is armed (its path complete) before the file is created and disarmed only after the
// file is gone or renamed, so a signal at any moment finds every temporary that exists; at
// worst it unlinks a name that no longer exists.
constexpr int kSlots = 256;
enum SlotState : int { kFree = 0, kTaken = 1, kArmed = 2 };
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads slot states");

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
Slot g_slots[kSlots];

int TakeSlot()
{
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kTaken))
            return i;
    }
    return -1;
}

void Arm(int slot, const std::string& path)
{
    std::memcpy(g_slots[slot].path, path.c_str(), path.size() + 1);
    g_slots[slot].state.store(kArmed);
}

void Disarm(int slot)
{
    g_slots[slot].state.store(kTaken);
}

void FreeSlot(int slot)
{
    g_slots[slot].state.store(kFree);
}

extern "C" void RemoveInFlightAndDie(int signalNumber)
{
    const int saved = errno;
    for (Slot& slot : g_slots)
        if (slot.state.load() == kArmed)
            unlink(slot.path);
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

// The mode a new file gets under the user's umask. The umask can only be read by setting it,
// which must not race another thread doing the same: it is read once, the first time, and
// InstallSignalCleanup asks for it at start-up, before any thread is started.
mode_t CreationMode()
{
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

size_t NameLimit(const std::filesystem::path& folder)
{
    const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}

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
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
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

} // namespace

bool IdentityOf(const std::string& path, FileIdentity& identity)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return false;
    identity = {status.st_dev, status.st_ino};
    return true;
}

bool IdentityOfDescriptor(int descriptor, FileIdentity& identity)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0)
        return false;
    identity = {status.st_dev, status.st_ino};
    return true;
}

PendingOutput::~PendingOutput()
{
    Discard();
}

bool PendingOutput::Create(const std::string& finalPath, const OutputRules& rules, std::string& error)
{
    Discard();
    struct stat status {};
    const bool exists = stat(finalPath.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) {
        error = "is a folder, not a file name";
        return false;
    }
    if (exists && rules.inputs != nullptr &&
        std::find(rules.inputs->begin(), rules.inputs->end(), FileIdentity{status.st_dev, status.st_ino}) !=
            rules.inputs->end()) {
        error = "is also an input; it is not written over";
        return false;
    }
    if (exists && rules.noClobber) {
        error = "exists; not replaced (--no-clobber)";
        return false;
    }
    final_ = finalPath;
    noClobber_ = rules.noClobber;
    if (exists && !S_ISREG(status.st_mode)) {
        descriptor_ = open(finalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (descriptor_ < 0) {
            error = std::string("cannot open for writing: ") + std::strerror(errno);
            return false;
        }
        direct_ = true;
        return true;
    }
    // As rm and cp do, judge by the effective user: root may replace a read-only file.
    if (exists && faccessat(AT_FDCWD, finalPath.c_str(), W_OK, AT_EACCESS) != 0) {
        error = std::string("cannot replace it: ") + std::strerror(errno);
        return false;
    }
    replaces_ = exists;
    mode_ = exists ? static_cast<mode_t>(status.st_mode & 0777) : CreationMode();
    owner_ = status.st_uid;
    group_ = status.st_gid;

    // The hidden name takes 13 bytes more than the target's; a long name is shortened so
    // that the temporary stays within the folder's name limit.
    const std::filesystem::path target(finalPath);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string base = target.filename().string();
    constexpr size_t kExtra = 1 + 6 + 6; // ".", ".part-", six random characters
    const size_t limit = NameLimit(folder);
    const std::string kept = Prefix(base, limit > kExtra ? limit - kExtra : 1);

    slot_ = TakeSlot();
    if (slot_ < 0) {
        error = "too many outputs in flight";
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[7];
        RandomSuffix(suffix);
        const std::string path = (folder / ("." + kept + ".part-" + suffix)).string();
        if (path.size() >= PATH_MAX) {
            error = "cannot create a file in " + folder.string() + ": " + std::strerror(ENAMETOOLONG);
            break;
        }
        Arm(slot_, path);
        const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            temporary_ = path;
            descriptor_ = descriptor;
            return true;
        }
        const int reason = errno;
        Disarm(slot_);
        if (reason != EEXIST) {
            error = "cannot create a file in " + folder.string() + ": " + std::strerror(reason);
            break;
        }
    }
    if (error.empty())
        error = "cannot create a file in " + folder.string() + ": no free temporary name";
    FreeSlot(slot_);
    slot_ = -1;
    return false;
}

std::FILE* PendingOutput::Stream()
{
    if (stream_ == nullptr && descriptor_ >= 0) {
        stream_ = fdopen(descriptor_, "wb");
        if (stream_ != nullptr)
            descriptor_ = -1;
    }
    return stream_;
}

bool PendingOutput::Commit(std::string& error)
{
    const int descriptor = stream_ != nullptr ? fileno(stream_) : descriptor_;
    if (!direct_ && descriptor >= 0) {
        // The owner first: a change of owner may clear mode bits. Giving the file away is
        // allowed to root only; keeping the group may still be possible.
        if (replaces_ && fchown(descriptor, owner_, group_) != 0 &&
            fchown(descriptor, static_cast<uid_t>(-1), group_) != 0) {
            // Neither: the file keeps the user's own group, as a file the user creates would.
        }
        if (fchmod(descriptor, mode_) != 0) {
            error = std::string("cannot set the permissions: ") + std::strerror(errno);
            Discard();
            return false;
        }
    }
    bool closed = true;
    int reason = 0;
    if (stream_ != nullptr) {
        closed = std::fclose(stream_) == 0;
        reason = closed ? 0 : errno;
        stream_ = nullptr;
    }
    if (descriptor_ >= 0) {
        if (close(descriptor_) != 0 && closed) {
            closed = false;
            reason = errno;
        }
        descriptor_ = -1;
    }
    if (!closed) {
        error = std::string("cannot finish writing: ") + std::strerror(reason);
        Discard();
        return false;
    }
    if (direct_) {
        direct_ = false;
        return true;
    }
    if (!PutInPlace(error)) {
        Discard();
        return false;
    }
    Disarm(slot_);
    FreeSlot(slot_);
    slot_ = -1;
    temporary_.clear();
    return true;
}

bool PendingOutput::PutInPlace(std::string& error)
{
    if (!noClobber_) {
        if (std::rename(temporary_.c_str(), final_.c_str()) == 0)
            return true;
        error = std::string("cannot put the finished file in place: ") + std::strerror(errno);
        return false;
    }
    // A file that appeared meanwhile is not replaced either.
    if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int reason = errno;
    if (reason == EINVAL || reason == ENOSYS) {
        // A file system without the flag: a hard link fails as well when the name is taken.
        if (link(temporary_.c_str(), final_.c_str()) == 0) {
            unlink(temporary_.c_str());
            return true;
        }
        reason = errno;
    }
    error = reason == EEXIST ? std::string("exists; not replaced (--no-clobber)")
                             : std::string("cannot put the finished file in place: ") + std::strerror(reason);
    return false;
}

void PendingOutput::Discard()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
    if (slot_ >= 0) {
        Disarm(slot_);
        FreeSlot(slot_);
        slot_ = -1;
    }
    direct_ = false;
    replaces_ = false;
}

void PendingOutput::InstallSignalCleanup()
{
    CreationMode();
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
}

} // namespace tgatool
