// Batch.cpp - the default number of jobs, outcomes and their reports, the plan of a batch and
// its run, and the progress line.
#include "Batch.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <set>

#include "Cpus.h"

namespace tgatool {

// Clamping keeps the count from 1 to kMaxJobs, so a UsableCpus() of 0 still gives one job.
unsigned DefaultJobs()
{
    return std::clamp(UsableCpus(), 1u, kMaxJobs);
}

// `ok` is left at its default, which must therefore be false: ReportSingle and RunBatch both
// branch on it.
Outcome Failure(const std::string& file, const std::string& words)
{
    Outcome outcome;
    outcome.file = file;
    outcome.words = words;
    return outcome;
}

Outcome Success(const std::string& detail)
{
    Outcome outcome;
    outcome.ok = true;
    outcome.detail = detail;
    return outcome;
}

// Turns std::bad_alloc into a failed outcome for `in`, so one file that is too large doesn't end a
// whole batch. Other exceptions pass through.
Outcome Guarded(const Conversion& convert, const std::string& in, const std::string& out)
{
    try {
        return convert(in, out);
    } catch (const std::bad_alloc&) {
        return Failure(in, "out of memory");
    }
}

namespace {

void ShowWarnings(const Context& context, const Outcome& outcome)
{
    for (const auto& [file, words] : outcome.warnings)
        Warn(context, file, words);
}

} // namespace

// Warnings come first, whether or not the conversion succeeded. The context is not const because a
// lost standard output is noted in it once reported here.
int ReportSingle(Context& context, const Outcome& outcome)
{
    ShowWarnings(context, outcome);
    if (!outcome.ok) {
        Report(outcome.file, outcome.words);
        if (outcome.standardOutputLost)
            context.standardOutputReported = true;
        return kExitFailed;
    }
    if (context.verbose)
        std::fprintf(stderr, "%s\n", outcome.detail.c_str());
    return kExitOk;
}

namespace {

struct Job {
    std::string in;
    std::string out;
    std::string refused; // why it is not converted at all
};

// Decides every output name before a conversion starts. Repeated inputs are dropped and counted in
// `repeated`; clashing outputs stay in the plan as refused jobs, so they count as failures.
std::vector<Job> PlanBatch(const Context& context, const BatchKind& kind, const std::vector<std::string>& files,
                           const std::string& outDir, std::vector<FileIdentity>& inputs, size_t& repeated)
{
    std::vector<Job> batch;
    std::set<std::pair<dev_t, ino_t>> seenFiles;
    std::set<std::string> seenNames;
    std::set<std::string> outputs;
    for (const std::string& in : files) {
        FileIdentity identity;
        const bool known = IdentityOf(in, identity);
        // Device and inode recognise one file under two different paths. Without an identity, only
        // an identical spelling counts as a repeat. The insertion itself is the test: `second` is
        // false when the entry was already there.
        if (known ? !seenFiles.insert({identity.device, identity.inode}).second : !seenNames.insert(in).second) {
            ++repeated;
            if (context.verbose)
                Report(in, std::string("named more than once; ") + kind.done + " once");
            continue;
        }
        if (known)
            inputs.push_back(identity);
        std::filesystem::path out = std::filesystem::path(outDir) / std::filesystem::path(in).filename();
        // Only the last extension is replaced, and the input's folder is dropped. So a/cat.tga and
        // b/cat.tga get the same output, and the later one is refused.
        out.replace_extension(kind.extension);
        Job job{in, out.string(), {}};
        if (!outputs.insert(job.out).second)
            job.refused = "its output " + job.out + " would replace that of an earlier input";
        batch.push_back(std::move(job));
    }
    return batch;
}

} // namespace

// Usage errors return before the output folder is created. Once the batch runs, a failed file
// doesn't stop the rest, but makes the result kExitFailed.
int RunBatch(const Context& context, const BatchKind& kind, const std::vector<std::string>& files,
             const std::string& outDir, unsigned jobs, std::vector<FileIdentity>& inputs, const Conversion& convert)
{
    if (files.empty())
        return UsageError(context, "--out-dir needs at least one input");
    if (std::find_if(files.begin(), files.end(), IsStandardStream) != files.end())
        return UsageError(context, std::string("'-' (standard input) has no name to give its output in --out-dir; ") +
                                       context.command->name + " it alone");
    std::error_code fsError;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(outDir, fsError);
    if (fsError) {
        Report(outDir, "cannot create the folder: " + fsError.message());
        return kExitFailed;
    }
    size_t repeated = 0;
    const std::vector<Job> batch = PlanBatch(context, kind, files, outDir, inputs, repeated);
    // No more workers than jobs: 8 requested for 3 files gives 3. `files` is not empty, so the
    // plan holds at least one job and the result is at least 1.
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(std::max(jobs, 1u), batch.size()));
    if (context.debug)
        std::fprintf(stderr, "%s %zu files into %s, %u at once\n", kind.doing, batch.size(), outDir.c_str(), workers);

    ProgressLine progress(kind.doing, batch.size(), context.quiet);
    size_t failed = 0;
    RunInOrder(
        batch.size(), workers,
        [&](size_t i) {
            const Job& job = batch[i];
            return job.refused.empty() ? Guarded(convert, job.in, job.out) : Failure(job.in, job.refused);
        },
        [&](size_t i, const Outcome& outcome) {
            // `failed` and the progress line are changed here without a lock, so calls of this
            // callback must not overlap.
            progress.Show(i + 1, batch[i].in);
            // Messages go on their own line, not into the progress line.
            if (!outcome.warnings.empty() && !context.quiet) {
                progress.Clear();
                ShowWarnings(context, outcome);
            }
            if (!outcome.ok) {
                progress.Clear();
                Report(outcome.file, outcome.words);
                ++failed;
            } else if (context.verbose) {
                progress.Clear();
                std::fprintf(stderr, "%s\n", outcome.detail.c_str());
            }
        });
    progress.Clear();
    // Repeats are left out of both counts: 5 names with one repeat and one failure give "3 of 4".
    // The temporary string behind c_str() lives until fprintf returns.
    if ((progress.Shown() || context.verbose) && !context.quiet)
        std::fprintf(stderr, "%s %zu of %zu files into %s%s\n", kind.done, batch.size() - failed, batch.size(),
                     outDir.c_str(),
                     repeated == 0 ? ""
                                   : (" (" + std::to_string(repeated) + " named twice, " + kind.done + " once)").c_str());
    return failed == 0 ? kExitOk : kExitFailed;
}

// The line is drawn only on a terminal, so redirected output gets no control sequences.
ProgressLine::ProgressLine(const char* doing, size_t total, bool quiet)
    : doing_(doing), total_(total), shown_(!quiet && isatty(STDERR_FILENO) == 1)
{
}

void ProgressLine::Show(size_t done, const std::string& name)
{
    // Carriage return and erase-to-end overwrite the previous text, so a shorter name leaves no
    // remains. Without a newline, Clear() must run before other messages.
    if (shown_)
        std::fprintf(stderr, "\r\033[K%s %zu/%zu %s", doing_, done, total_, name.c_str());
}

// Does nothing when the line isn't shown, so callers needn't check first.
void ProgressLine::Clear()
{
    if (shown_)
        std::fprintf(stderr, "\r\033[K");
}

} // namespace tgatool
