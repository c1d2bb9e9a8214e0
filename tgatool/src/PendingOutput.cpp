// PendingOutput.cpp - temporary file, rename when complete, clean-up on interruption.
#include "PendingOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace tgatool {

namespace {

// The temporary in flight, for the signal handler: a fixed buffer it may read safely.
char g_inFlight[4096];
volatile sig_atomic_t g_inFlightSet = 0;

void RememberInFlight(const std::string& path)
{
    g_inFlightSet = 0;
    if (path.size() < sizeof g_inFlight) {
        std::memcpy(g_inFlight, path.c_str(), path.size() + 1);
        g_inFlightSet = 1;
    }
}

void ForgetInFlight()
{
    g_inFlightSet = 0;
}

extern "C" void RemoveInFlightAndExit(int signalNumber)
{
    if (g_inFlightSet != 0)
        unlink(g_inFlight);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

mode_t CreationMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

PendingOutput::~PendingOutput()
{
    Discard();
}

bool PendingOutput::Create(const std::string& finalPath, std::string& error)
{
    Discard();
    std::error_code ignored;
    if (std::filesystem::is_directory(finalPath, ignored)) {
        error = "is a folder, not a file name";
        return false;
    }
    const std::filesystem::path target(finalPath);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string hiddenName = ".";
    hiddenName.append(target.filename().string()).append(".part-XXXXXX");
    std::string pattern = (folder / hiddenName).string();
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) {
        error = std::string("cannot create a file in ") + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; the finished file gets the usual permissions.
    fchmod(descriptor, CreationMode());
    final_ = finalPath;
    temporary_ = pattern;
    descriptor_ = descriptor;
    RememberInFlight(temporary_);
    return true;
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
    bool closed = true;
    if (stream_ != nullptr) {
        closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
    }
    if (descriptor_ >= 0) {
        closed = close(descriptor_) == 0 && closed;
        descriptor_ = -1;
    }
    if (!closed) {
        error = std::string("cannot finish writing: ") + std::strerror(errno);
        Discard();
        return false;
    }
    if (std::rename(temporary_.c_str(), final_.c_str()) != 0) {
        error = std::string("cannot put the finished file in place: ") + std::strerror(errno);
        Discard();
        return false;
    }
    temporary_.clear();
    ForgetInFlight();
    return true;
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
        ForgetInFlight();
    }
}

void PendingOutput::InstallSignalCleanup()
{
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signalNumber, RemoveInFlightAndExit);
}

} // namespace tgatool
