// Saves through the host library's pipeline that cannot complete: a failure of any write or
// block, a full disk or a file size limit leaves the old file as it was, no temporary, and the
// system's reason; replaced files keep their mode and devices are written into.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImgKernelFiles.h"
#include "HostTestSupport.h"
#include "SaveTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;
namespace kt = kernel_test;
namespace fs = std::filesystem;
using namespace save_test;

namespace {

// Creates the file, or empties and refills an existing one. O_TRUNC keeps an existing file's mode,
// so 0644 less the umask counts only for a new file. The ASSERT macros return from this helper
// alone: the calling test goes on, with the failure recorded.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(descriptor);
}

// ===================================================================== failures on the way out

// The targets a save can have, each made to replace or receive a file that holds `original`.
struct Target {
    // Labels failure messages, and is also how the full disk test picks the targets that write to
    // a file system.
    std::string name;
    // Runs the save; the folder holds only the target file before and must after a failure.
    std::function<int32_t(const TgaPicture&, const TgaSaveOptions&, const std::string& path, TgaHostError&)> save;
};

// Gives the fault tests one list to loop over, so the same checks run on four ways out. Each
// lambda returns the save's code and leaves the reason in the error. "memory" and "stream" ignore
// the path, so for them an untouched old file shows that nothing went to the folder.
std::vector<Target> Targets()
{
    return {
        {"disk", [](const TgaPicture& p, const TgaSaveOptions& o, const std::string& path,
                    TgaHostError& e) { return TgaHostSave(Host(), &p, path.c_str(), &o, &e); }},
        {"output",
         [](const TgaPicture& p, const TgaSaveOptions& o, const std::string& path, TgaHostError& e) {
             // Output targets take three steps: create, save into, then commit. A failed create
             // leaves nothing to discard.
             TgaOutput* output = TgaOutputCreate(path.c_str(), nullptr, &e);
             if (output == nullptr)
                 return e.code;
             if (TgaHostSaveOutput(Host(), &p, &o, output, &e) != TGA_HOST_OK) {
                 // The save has already put its reason in `e`, and discard is not handed `e`, so
                 // the code returned below is still that of the save.
                 TgaOutputDiscard(output);
                 return e.code;
             }
             // Commit ends the output whether it succeeds or fails, so no discard follows it.
             return TgaOutputCommit(output, &e);
         }},
        {"memory",
         [](const TgaPicture& p, const TgaSaveOptions& o, const std::string&, TgaHostError& e) {
             // Zeroed first because the free below runs after a failed save as well as a good one.
             TgaBytes file{};
             const int32_t code = TgaHostSaveMemory(Host(), &p, &o, &file, &e);
             TgaBytesFree(&file);
             return code;
         }},
        {"stream",
         [](const TgaPicture& p, const TgaSaveOptions& o, const std::string&, TgaHostError& e) {
             Collector sink;
             return TgaHostSaveWriter(Host(), &p, &o, Collector::Write, &sink, &e);
         }},
    };
}

// The returned code is kept apart from the error so that a failed save can be checked on both.
struct FailedSave {
    int32_t code;
    TgaHostError error;
};

// What every failed save must show: the old file as it was, no temporary, nothing held, and
// the reason with its errno.
void ExpectLeftAsItWas(const FailedSave& failed, int systemError, const std::string& folder, const Bytes& original,
                       const std::string& what)
{
    // The first two checks tie a failure to the file error code and to the exact errno that was
    // injected or met.
    EXPECT_EQ(failed.code, TGA_HOST_ERROR_FILE) << what << ": " << failed.error.message;
    EXPECT_EQ(failed.error.systemError, systemError) << what;
    // rfind with position 0 is a "starts with" test. The message may go on after the reason, for
    // instance with " (STATUS_WRITE_FAILED -5)" when the filter met the failure.
    EXPECT_EQ(std::string(failed.error.message).rfind(std::string("cannot write: ") + std::strerror(systemError), 0),
              0u)
        << what << ": " << failed.error.message;
    // The listing must match exactly, so a leftover temporary shows up as a second name. Callers
    // must therefore use a folder whose only file is good.tga.
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"good.tga"}) << what;
    EXPECT_EQ(ReadWholeFile(folder + "/good.tga"), original) << what;
    EXPECT_TRUE(NothingLeaked()) << what;
}

// The writes and blocks of a clean save of `picture` through `target`.
kt::Counts CleanSave(const Target& target, const TgaPicture& picture, const TgaSaveOptions& options,
                     const std::string& folder)
{
    // Zeroes the counters, and drops a fault still armed from the previous round, which would
    // otherwise fail this save.
    kt::Reset();
    TgaHostError error{};
    // Saves beside good.tga under another name, so the old file needed by the following checks is
    // not replaced.
    EXPECT_EQ(target.save(picture, options, folder + "/scratch.tga", error), TGA_HOST_OK) << error.message;
    // The scratch file must go before the folder is next listed. Targets that made no file are
    // fine here: removing a missing file returns false without an error.
    fs::remove(folder + "/scratch.tga");
    return kt::ServiceCounts();
}

// Counts the writes of a clean save, then repeats the save once per write with that write failing.
// With 51 writes, two forms and four targets this makes 408 failed saves.
TEST(SaveFaults, AFailureAtEveryWriteFailsTheSaveAndKeepsTheOldFile)
{
    // The height of 50 sets the expected count below: one header write plus 50 row writes.
    const Picture source = MakePicture(300, 50, TGA_FORM_RGB, 17);
    const std::string folder = Folder("write-faults");
    const std::string path = folder + "/good.tga";
    const Bytes original = PatternBytes(1000, 5);
    for (const Target& target : Targets()) {
        for (const bool rle : {false, true}) {
            TgaSaveOptions options;
            TgaSaveOptionsInit(&options);
            options.rle = rle ? 1 : 0;
            const std::string form = target.name + (rle ? " RLE" : " raw");
            // Written afresh for each target and form, so one round does not depend on what the
            // previous one left.
            WriteFile(path, original);
            const kt::Counts clean = CleanSave(target, source.picture, options, folder);
            // An ASSERT, because the loop below takes its range from this count: with a wrong
            // count it would miss writes or arm faults that are not reached.
            ASSERT_EQ(clean.streamWrites, 51u) << form; // the header and every row
            for (uint64_t n = 1; n <= clean.streamWrites; ++n) {
                // Write n is numbered from the reset, as in the clean run, so the reset has to
                // come before the fault is armed.
                kt::Reset();
                kt::FailStreamWrite(n, ENOSPC);
                FailedSave failed{};
                failed.code = target.save(source.picture, options, path, failed.error);
                ExpectLeftAsItWas(failed, ENOSPC, folder, original, form + ", write " + std::to_string(n));
                // The filter met it at that write, and its status arrives too.
                EXPECT_EQ(failed.error.hasStatus, 1) << form;
                EXPECT_EQ(failed.error.status, STATUS_WRITE_FAILED) << form;
            }
        }
    }
    // The last fault is still armed after the loops and would otherwise carry over into later
    // tests.
    kt::Reset();
}

// Same method as for the writes, but the fault hits the blocks passed on by the stream. It covers
// the case where the filter has already succeeded and only the final block fails, which must still
// fail the save.
TEST(SaveFaults, AFailureOfAnyBlockFailsTheSaveEvenOnceTheFilterHasFinished)
{
    // Big enough for several blocks at 24 bits, raw and RLE.
    const Picture source = MakePicture(1000, 1100, TGA_FORM_RGB, 19);
    const std::string folder = Folder("block-faults");
    const std::string path = folder + "/good.tga";
    const Bytes original = PatternBytes(1000, 5);
    for (const Target& target : Targets()) {
        for (const bool rle : {false, true}) {
            TgaSaveOptions options;
            TgaSaveOptionsInit(&options);
            options.rle = rle ? 1 : 0;
            const std::string form = target.name + (rle ? " RLE" : " raw");
            WriteFile(path, original);
            const kt::Counts clean = CleanSave(target, source.picture, options, folder);
            // At least two blocks are needed so that both outcomes below occur: a block that fails
            // while the filter runs, and the last one that fails after it.
            ASSERT_GT(clean.streamBlocks, 1u) << form;
            // The last block goes only when the filter closes the file, after which the filter
            // has nothing left to fail.
            for (uint64_t n = 1; n <= clean.streamBlocks; ++n) {
                kt::Reset();
                kt::FailStreamBlock(n, EIO);
                FailedSave failed{};
                failed.code = target.save(source.picture, options, path, failed.error);
                ExpectLeftAsItWas(failed, EIO, folder, original, form + ", block " + std::to_string(n));
                // With four blocks, for example, failures of blocks 1 to 3 carry a filter status
                // and a failure of block 4 carries only the errno.
                EXPECT_EQ(failed.error.hasStatus, n == clean.streamBlocks ? 0 : 1) << form << ", block " << n;
            }
        }
    }
    kt::Reset();
}

// Here the caller's own callback refuses, with no injected kernel fault. A clean run gives the
// number of calls and the full size, then each call is refused in turn.
TEST(SaveFaults, AWriterThatRefusesAnyCallFailsTheSaveWithItsReason)
{
    const Picture source = MakePicture(700, 700, TGA_FORM_RGB, 23);
    // The metadata holds a pointer to these bytes, so they must outlive every save in the test.
    const uint8_t id[] = {'I', 'D'};
    TgaMetadata metadata;
    TgaMetadataInit(&metadata);
    metadata.imageId = id;
    metadata.imageIdLength = 2;
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    // The thumbnail and the image ID add further parts to the file, giving the writer more kinds
    // of calls to refuse.
    options.thumbnail = 1;
    options.metadata = &metadata;
    Collector clean;
    TgaHostError error{};
    ASSERT_EQ(TgaHostSaveWriter(Host(), &source.picture, &options, Collector::Write, &clean, &error), TGA_HOST_OK);
    // The header, the image ID, the rest of the first block, later blocks and the trailer.
    ASSERT_GE(clean.calls, 5u);
    for (uint64_t n = 1; n <= clean.calls; ++n) {
        // A positive answer is taken as an errno. A negative one names no reason, and is reported
        // as EIO.
        for (const int32_t answer : {int32_t{ENOSPC}, int32_t{-1}}) {
            Collector refusing;
            refusing.failAt = n;
            refusing.failWith = answer;
            EXPECT_EQ(TgaHostSaveWriter(Host(), &source.picture, &options, Collector::Write, &refusing, &error),
                      TGA_HOST_ERROR_FILE)
                << "call " << n;
            const int expected = answer > 0 ? answer : EIO;
            EXPECT_EQ(error.systemError, expected) << "call " << n;
            EXPECT_NE(std::string(error.message).find(std::strerror(expected)), std::string::npos) << error.message;
            // Once the writer has refused, it must not be called again for the rest of the save.
            EXPECT_FALSE(refusing.calledAfterFailure) << "call " << n;
            // Even a refusal of the last call leaves the collected bytes short of the clean file.
            EXPECT_EQ(refusing.bytes.size() < clean.bytes.size(), true);
        }
    }
    EXPECT_TRUE(NothingLeaked());
}

// A file that outgrows maxBytes must report the limit code and its own wording, so callers can
// tell it from a failed write.
TEST(SaveFaults, TheMemoryLimitIsALimitNotAWriteFailure)
{
    const Picture source = MakePicture(100, 100, TGA_FORM_RGB, 29);
    // The limits are 10, inside the 18-byte header; 30018, the header and pixels with no room for
    // what follows; and 30538, still short of the whole file.
    for (const uint64_t limit : {uint64_t{10}, uint64_t{18 + 100 * 100 * 3}, uint64_t{18 + 100 * 100 * 3 + 520}}) {
        TgaSaveOptions options;
        TgaSaveOptionsInit(&options);
        options.maxBytes = limit;
        TgaHostError error{};
        SaveToMemory(source.picture, options, &error);
        EXPECT_EQ(error.code, TGA_HOST_ERROR_LIMIT) << limit << ": " << error.message;
        EXPECT_NE(std::string(error.message).find("passes the limit"), std::string::npos) << error.message;
    }
    TgaSaveOptions exact;
    TgaSaveOptionsInit(&exact);
    // The limit is inclusive: a file of exactly maxBytes is saved whole.
    exact.maxBytes = 18 + 100 * 100 * 3 + kTrailerSize;
    TgaHostError error{};
    EXPECT_EQ(SaveToMemory(source.picture, exact, &error).size(), exact.maxBytes) << error.message;
    EXPECT_TRUE(NothingLeaked());
}

// ===================================================================== a full disk

// The check every saving host makes of its own saves (the module and Python mirror it): a
// 1 MiB file system holding good.tga, a save of about 1.5 MB over it, and then the old file
// byte for byte, no temporary, and "No space left on device".
TEST(FullDisk, ASaveThatDoesNotFitLeavesTheOldFileAndSaysWhy)
{
    const std::string folder = Folder("full-disk");
    SmallFileSystem small(folder);
    // Where the small file system cannot be mounted the test is skipped with the reason, not
    // failed.
    if (!small.Mounted())
        GTEST_SKIP() << small.WhyNot();
    // 300 x 300 x 3 is 270,000 bytes of pixels, which fits in 1 MiB (1,048,576). The 700 x 700
    // picture below needs 1,470,000 and cannot fit, even with the old file gone.
    const Picture good = MakePicture(300, 300, TGA_FORM_RGB, 31);
    const std::string path = folder + "/good.tga";
    TgaHostError error{};
    ASSERT_EQ(TgaHostSave(Host(), &good.picture, path.c_str(), nullptr, &error), TGA_HOST_OK) << error.message;
    const Bytes original = ReadWholeFile(path);
    const Picture large = MakePicture(700, 700, TGA_FORM_RGB, 37);
    for (const Target& target : Targets()) {
        // The other two targets do not write to this file system, so a full disk would not make
        // them fail.
        if (target.name != "disk" && target.name != "output")
            continue;
        FailedSave failed{};
        failed.code = target.save(large.picture, DefaultSaveOptions(), path, failed.error);
        ExpectLeftAsItWas(failed, ENOSPC, folder, original, target.name);
    }
}

// /dev/full accepts an open but fails writes with ENOSPC. The device is written directly, so the
// error has to surface from the write or the final flush.
TEST(FullDisk, DevFullIsNeverASuccess)
{
    for (const int32_t height : {10, 700}) { // within one block, and past it
        // 10 rows are 21,000 bytes and 700 rows are 1,470,000.
        const Picture picture = MakePicture(700, height, TGA_FORM_RGB, 41);
        TgaHostError error{};
        EXPECT_EQ(TgaHostSave(Host(), &picture.picture, "/dev/full", nullptr, &error), TGA_HOST_ERROR_FILE);
        EXPECT_EQ(error.systemError, ENOSPC);
        // The small picture goes out only when the file is closed, after the filter has succeeded,
        // so no status is added. The large one fails while the filter is still writing.
        EXPECT_STREQ(error.message, height == 10 ? "cannot write: No space left on device"
                                                 : "cannot write: No space left on device (STATUS_WRITE_FAILED -5)");
        const int descriptor = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(TgaHostSaveDescriptor(Host(), &picture.picture, nullptr, descriptor, &error), TGA_HOST_ERROR_FILE);
        EXPECT_EQ(error.systemError, ENOSPC);
        // The descriptor stays the caller's after a failed save, so the test closes it.
        close(descriptor);
    }
    EXPECT_TRUE(NothingLeaked());
}

// ulimit -f: with SIGXFSZ ignored, a write past the limit fails with EFBIG.
TEST(FullDisk, AFileSizeLimitLeavesTheOldFile)
{
    const std::string folder = Folder("file-size-limit");
    const std::string path = folder + "/good.tga";
    const Bytes original = PatternBytes(5000, 3);
    WriteFile(path, original);
    const Picture large = MakePicture(300, 300, TGA_FORM_RGB, 43);

    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // The default action of SIGXFSZ ends the process, so it must be ignored before the limit is
    // lowered.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit drops, so it can be raised again without privilege. 65,536 bytes is well
    // below the picture's 270,000.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    FailedSave failed{};
    failed.code = TgaHostSave(Host(), &large.picture, path.c_str(), nullptr, &failed.error);
    // Limit and signal action belong to the whole process, so both are put back before the checks,
    // which may print or write files themselves.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    ExpectLeftAsItWas(failed, EFBIG, folder, original, "ulimit -f");
}

// ===================================================================== outputs

TEST(Outputs, AReplacedFileKeepsItsModeAndNoTemporaryStays)
{
    const std::string folder = Folder("outputs-mode");
    const std::string path = folder + "/kept.tga";
    WriteFile(path, Bytes{1, 2, 3});
    // 0640 differs from the 0644 that WriteFile asks for, so a mode taken from a fresh file under
    // a common umask would be noticed.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const Picture picture = MakePicture(3, 3, TGA_FORM_RGB, 47);
    TgaHostError error{};
    ASSERT_EQ(TgaHostSave(Host(), &picture.picture, path.c_str(), nullptr, &error), TGA_HOST_OK) << error.message;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"kept.tga"});

    // A new file gets the mode new files get under the umask.
    const mode_t mask = umask(027);
    const std::string fresh = folder + "/fresh.tga";
    // New files start from 0666, and 0666 without the bits of 027 is 0640.
    ASSERT_EQ(TgaHostSave(Host(), &picture.picture, fresh.c_str(), nullptr, &error), TGA_HOST_OK);
    // The umask is shared by the whole process, so it is restored as soon as the save is done.
    umask(mask);
    ASSERT_EQ(stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(Outputs, RulesAreKeptAndSaidWithTheirErrno)
{
    const std::string folder = Folder("outputs-rules");
    const std::string existing = folder + "/there.tga";
    WriteFile(existing, Bytes{9});
    TgaFileIdentity input{};
    ASSERT_EQ(TgaFileIdentityOf(existing.c_str(), &input), 1);
    // The rules keep a pointer to the identity, not a copy, so `input` has to live as long as the
    // rules do.
    const auto Rules = [](int32_t noClobber, const TgaFileIdentity* kept) {
        TgaOutputRules rules = NoOutputRules();
        rules.noClobber = noClobber;
        rules.inputCount = kept != nullptr ? 1 : 0;
        rules.inputs = kept;
        return rules;
    };
    struct Case {
        std::string name;
        std::string path;
        TgaOutputRules rules;
        int systemError;
        const char* words;
    };
    // The "no clobber" and "input" cases use the same existing path. The input case leaves
    // noClobber at 0, so only the identity match can refuse it.
    const Case cases[] = {
        {.name = "folder", .path = folder, .rules = NoOutputRules(), .systemError = EISDIR, .words = "is a folder"},
        {.name = "no clobber",
         .path = existing,
         .rules = Rules(1, nullptr),
         .systemError = EEXIST,
         .words = "exists; not replaced"},
        {.name = "input",
         .path = existing,
         .rules = Rules(0, &input),
         .systemError = EINVAL,
         .words = "is also an input"},
        {.name = "no folder",
         .path = folder + "/none/a.tga",
         .rules = NoOutputRules(),
         .systemError = ENOENT,
         .words = "cannot create a file in"},
    };
    for (const Case& c : cases) {
        TgaHostError error{};
        EXPECT_EQ(TgaOutputCreate(c.path.c_str(), &c.rules, &error), nullptr) << c.name;
        EXPECT_EQ(error.code, TGA_HOST_ERROR_FILE) << c.name;
        EXPECT_EQ(error.systemError, c.systemError) << c.name;
        EXPECT_NE(std::string(error.message).find(c.words), std::string::npos) << c.name << ": " << error.message;
    }
    // A refused create must not have truncated or replaced the file.
    EXPECT_EQ(ReadWholeFile(existing), Bytes{9});

    // A file that appears while a no-clobber output is written is not replaced either.
    const std::string late = folder + "/late.tga";
    const TgaOutputRules noClobber = Rules(1, nullptr);
    TgaHostError error{};
    TgaOutput* output = TgaOutputCreate(late.c_str(), &noClobber, &error);
    ASSERT_NE(output, nullptr) << error.message;
    ASSERT_EQ(write(TgaOutputDescriptor(output), "new", 3), 3);
    // The file appears between create and commit, so a check at create time cannot catch it:
    // commit itself must refuse to replace.
    WriteFile(late, Bytes{7});
    EXPECT_EQ(TgaOutputCommit(output, &error), TGA_HOST_ERROR_FILE);
    EXPECT_EQ(error.systemError, EEXIST);
    EXPECT_EQ(ReadWholeFile(late), Bytes{7});
    // No discard was called after the failed commit, so this also shows that commit removed its
    // own temporary.
    EXPECT_EQ(Listing(folder), (std::vector<std::string>{"late.tga", "there.tga"}));
}

TEST(Outputs, ADeviceIsWrittenIntoAndALongNameKeepsItsTemporaryWithinTheLimit)
{
    TgaHostError error{};
    TgaOutput* device = TgaOutputCreate("/dev/null", nullptr, &error);
    ASSERT_NE(device, nullptr) << error.message;
    EXPECT_EQ(TgaOutputIsDirect(device), 1);
    EXPECT_STREQ(TgaOutputTemporaryPath(device), "");
    EXPECT_EQ(TgaOutputCommit(device, &error), TGA_HOST_OK) << error.message;
    struct stat status {};
    ASSERT_EQ(stat("/dev/null", &status), 0);
    // Had the output been renamed into place, /dev/null would now be a regular file.
    EXPECT_TRUE(S_ISCHR(status.st_mode));

    const std::string folder = Folder("outputs-long");
    // 251 letters plus ".tga" make 255, the usual longest file name, so a temporary named by
    // adding to the target's full name would be too long.
    const std::string name(255 - 4, 'n');
    const std::string path = folder + "/" + name + ".tga";
    TgaOutput* output = TgaOutputCreate(path.c_str(), nullptr, &error);
    ASSERT_NE(output, nullptr) << error.message;
    // Copied into a string because the path is still needed after the output is discarded.
    const std::string temporary = TgaOutputTemporaryPath(output);
    EXPECT_EQ(fs::path(temporary).parent_path(), fs::path(folder));
    EXPECT_LE(fs::path(temporary).filename().string().size(), 255u);
    EXPECT_TRUE(fs::exists(temporary));
    TgaOutputDiscard(output);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(Listing(folder).empty());
}

// A target whose path is just within the system's limit saves, though its temporary's path,
// longer by the temporary's suffix, would not be: the temporary is made and renamed by name
// inside the folder.
TEST(Outputs, ATargetWhosePathNearsTheLimitSaves)
{
    const std::string folder = Folder("outputs-deep");
    std::string deep = folder;
    const std::string name = "a.tga";
    // PATH_MAX counts the ending null, so the longest usable path is one shorter, 4095 where
    // PATH_MAX is 4096.
    const size_t longest = PATH_MAX - 1;
    // Each round adds 201 characters and stops while a slash, a last folder, a slash and the name
    // still fit. From a folder of 30 characters, 20 rounds reach 4050.
    while (deep.size() + 1 + 200 + 1 + name.size() < longest)
        deep.append(1, '/').append(200, 'd');
    const size_t used = deep.size() + 1 + 1 + name.size();
    ASSERT_LT(used, longest);
    // The last folder takes up the remainder. In that example `used` is 4057, so 38 letters are
    // added and the full path comes to 4095. The remainder is at most 200, within the limit for
    // one name.
    deep.append(1, '/').append(longest - used, 'e');
    std::error_code made;
    fs::create_directories(deep, made);
    ASSERT_FALSE(made) << made.message();
    const std::string path = deep + "/" + name;
    ASSERT_EQ(path.size(), longest); // the longest path the system takes
    const Picture picture = MakePicture(5, 3, TGA_FORM_RGB, 9);
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    TgaHostError error{};
    ASSERT_EQ(TgaHostSave(Host(), &picture.picture, path.c_str(), &options, &error), TGA_HOST_OK) << error.message;
    TgaPicture loaded{};
    // Loading through the same path shows that the file arrived under its full name and is
    // readable.
    ASSERT_EQ(TgaHostLoad(Host(), path.c_str(), nullptr, &loaded, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(loaded.width, 5);
    TgaPictureFree(&loaded);
    // The first save made a new file; this one has to replace an existing file at the same depth.
    ASSERT_EQ(TgaHostSave(Host(), &picture.picture, path.c_str(), &options, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(Listing(deep), std::vector<std::string>{name}) << "no temporary is left beside it";
    fs::remove_all(folder);
}

} // namespace
