// InputBench.cpp - tga_input_bench: a 24-megapixel picture as JPEG, PNG and WebP, each read
// into a picture through tgatool's reading layer and saved as an uncompressed TGA file, as
// tgatool encode does, against stb_image (+ stb_image_write) and Pillow doing the same from the
// same bytes in memory into a file in the same folder; and the peak memory of `tgatool encode`
// on each file beside its picture's storage.
//
//   tga_input_bench [--width N] [--height N] [--reps N] [--work DIR] [--out FILE]
//
// The inputs are written by Pillow from the benchmark's photo-like picture (JPEG quality 90,
// PNG at zlib's level 6, WebP quality 80). Targets: ours at most 0.6 x stb_image's time for
// JPEG and 0.8 x Pillow's for every form.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchImages.h"
#include "BenchPillow.h"
#include "BenchTiming.h"
#include "TgaHost.h"
#include "readers/Readers.h"
#include "stb_image.h"
#include "stb_image_write.h"

namespace fs = std::filesystem;

namespace {

// Ends the process at once with status 1. Callers rely on it not returning, so the code after a
// failed check can use the host, the pictures and the files without testing them again.
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "tga_input_bench: %s\n", what.c_str());
    std::exit(1);
}

// Reads in binary mode, byte for byte. A file that can't be opened gives an empty vector rather
// than an error.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `tga_input_bench --measure COMMAND...`: runs the command, prints its peak resident bytes and
// exits with its status. A process counts the memory of the one it was forked from until it
// execs, so a command is measured from this small child, never from the benchmark itself.
int Measure(char** command)
{
    pid_t pid = -1;
    // Finds the command through PATH and hands it this process's environment. If it can't start,
    // nothing is printed, so RunMeasured finds no number and returns -1 whatever the status is.
    if (posix_spawnp(&pid, command[0], nullptr, nullptr, command, environ) != 0)
        return 127;
    int status = 0;
    struct rusage usage {};
    // wait4 rather than waitpid, because it also returns the resource usage of the child it
    // reaped.
    if (wait4(pid, &status, 0, &usage) != pid)
        return 127;
    // Linux gives ru_maxrss in KiB, hence the 1024. The command shares this standard output, so it
    // must print nothing there itself: RunMeasured takes the first thing it reads as the peak.
    std::printf("%llu\n", static_cast<unsigned long long>(usage.ru_maxrss) * 1024);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

// Runs a command through `--measure`: its exit status, and its peak resident bytes.
int RunMeasured(const std::vector<std::string>& words, uint64_t& peak)
{
    // popen runs a shell: this program is named by its own path, every word quoted.
    std::vector<std::string> all{fs::read_symlink("/proc/self/exe").string(), "--measure"};
    all.insert(all.end(), words.begin(), words.end());
    std::string line;
    // Each word goes in single quotes, where the shell expands nothing. A quote inside a word
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The
    // Python scripts passed to -c are full of such quotes, and an empty word still arrives as ''.
    for (const std::string& word : all) {
        std::string quoted;
        for (char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += (line.empty() ? "'" : " '") + quoted + "'";
    }
    std::FILE* child = popen(line.c_str(), "r");
    if (child == nullptr)
        return -1;
    unsigned long long bytes = 0;
    const bool got = std::fscanf(child, "%llu", &bytes) == 1;
    // Called whether or not a number was read, since pclose both closes the pipe and reaps the
    // shell. The status is the shell's, which passes on that of the --measure process and so the
    // command's own.
    const int status = pclose(child);
    peak = bytes;
    // The condition covers both tests: without a number, or when the shell died by a signal, the
    // result is -1. Otherwise it is the command's exit status, and peak is valid even if that
    // isn't 0.
    return got && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The default size is 6000 x 4000 = 24,000,000 pixels. An empty `out` means that no results file
// is written.
struct Options {
    int32_t width = 6000;
    int32_t height = 4000;
    int32_t reps = 5;
    std::string work = "bench-input-work";
    std::string out;
};

Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // An option in last place has no value, so it matches no branch below and ends in the
        // usage message instead of reading past the arguments.
        const bool value = i + 1 < argc;
        if (word == "--width" && value)
            options.width = std::atoi(argv[++i]);
        else if (word == "--height" && value)
            options.height = std::atoi(argv[++i]);
        else if (word == "--reps" && value)
            options.reps = std::atoi(argv[++i]);
        else if (word == "--work" && value)
            options.work = argv[++i];
        else if (word == "--out" && value)
            options.out = argv[++i];
        else
            Fail("usage: tga_input_bench [--width N] [--height N] [--reps N] [--work DIR] [--out FILE]");
    }
    // atoi gives 0 for text that isn't a number, so "--reps abc" is refused here too.
    if (options.width <= 0 || options.height <= 0 || options.reps <= 0)
        Fail("sizes and repetitions are counts");
    return options;
}

// One input file. pillowOptions is pasted into Python source, so it must be valid as arguments
// there; `stb` also decides how many contenders the form has.
struct Form {
    const char* name;
    const char* file;
    const char* pillowOptions; // keyword arguments of Image.save
    bool stb;                  // stb_image reads it
};

} // namespace

int main(int argc, char** argv)
{
    // Comes before Parse, which would refuse --measure, and before any picture or library is set
    // up, so the measuring process stays small. argc > 2 ensures there is a command, and argv's
    // closing null ends the list that posix_spawnp needs.
    if (argc > 2 && std::string(argv[1]) == "--measure")
        return Measure(argv + 2);
    const Options options = Parse(argc, argv);
    fs::create_directories(options.work);
    TgaHostError error{};
    // Opened once and shared by all timed saves, so that opening it is in none of the timings.
    TgaHost* host = TgaHostOpen(nullptr, &error);
    if (host == nullptr)
        Fail(std::string("cannot open the filter: ") + error.message);
    bench::Pillow pillow;
    if (!pillow.Start(TGA_BENCH_PYTHON, TGA_BENCH_PILLOW_WORKER))
        Fail("cannot start Pillow; is python3-pil installed?");

    // The picture, red first, as Pillow takes raw RGB.
    const bench::Image photo = bench::MakeImage(bench::Content::Photo, 24, options.width, options.height);
    // Swaps the first and third byte of each pixel. Image.frombytes wants exactly width * height *
    // 3 bytes, 72,000,000 at the default size, so the rows must be packed without padding.
    std::vector<uint8_t> rgb(photo.pixels.size());
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        rgb[i] = photo.pixels[i + 2];
        rgb[i + 1] = photo.pixels[i + 1];
        rgb[i + 2] = photo.pixels[i];
    }
    const std::string raw = options.work + "/photo.rgb";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before Python opens it below.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()),
                                              static_cast<std::streamsize>(rgb.size()));
    const Form forms[] = {{"JPEG", "photo.jpg", "quality=90", true},
                          {"PNG", "photo.png", "compress_level=6", true},
                          {"WebP", "photo.webp", "quality=80", false}};
    for (const Form& form : forms) {
        // Only the numbers and save options become Python source. The paths travel as sys.argv, so
        // they need no Python quoting.
        const std::string script = "import sys; from PIL import Image; Image.frombytes('RGB', (" +
                                   std::to_string(options.width) + ", " + std::to_string(options.height) +
                                   "), open(sys.argv[1], 'rb').read()).save(sys.argv[2], " + form.pillowOptions + ")";
        // RunMeasured serves here just to run the command; the peak of writing an input is of no
        // interest.
        uint64_t unused = 0;
        if (RunMeasured({TGA_BENCH_PYTHON, "-c", script, raw, options.work + "/" + form.file}, unused) != 0)
            Fail(std::string("Pillow could not write ") + form.file);
    }

    const tgatool::ReadLimits limits;
    std::string table;
    char line[512];
    std::snprintf(line, sizeof line, "%-5s %9s %9s %9s %9s %8s %8s %11s %11s %9s\n", "form", "file MB", "ours s",
                  "stb s", "Pillow s", "/stb", "/Pillow", "peak ours", "peak Pillow", "picture");
    table += line;
    bool targetsMet = true;
    std::string results;
    for (const Form& form : forms) {
        const std::string path = options.work + "/" + form.file;
        const std::vector<uint8_t> bytes = ReadAll(path);
        // Sniffed once outside the timed code, as is the reading of the file above.
        const tgatool::InputForm sniffed = tgatool::SniffInputForm(bytes.data(), bytes.size());

        // Checked once before timing: every contender reads the picture of the same size.
        tgatool::Picture check;
        tgatool::ReadFailure failure;
        if (!tgatool::ReadPicture(sniffed, bytes.data(), bytes.size(), limits, check, failure))
            Fail(path + ": " + failure.words);
        if (check->width != options.width || check->height != options.height)
            Fail(path + ": the reading layer's picture is not the file's size");
        // Both factors are widened before multiplying, and the value is taken before the picture
        // is freed on the next line.
        const uint64_t pictureBytes = static_cast<uint64_t>(check->stride) * static_cast<uint64_t>(check->height);
        TgaPictureFree(&check.picture);

        const std::string oursOut = options.work + "/ours.tga";
        const std::string stbOut = options.work + "/stb.tga";
        const std::string pillowOut = options.work + "/pillow.tga";
        // The order matters: ours is first, stb second where present, and Pillow last, which is
        // how the medians are picked out below. The lambdas hold references to this iteration's
        // variables, so they must not outlive it.
        std::vector<bench::Contender> contenders;
        contenders.push_back({"ours", [&] {
                                  tgatool::Picture picture;
                                  tgatool::ReadFailure failed;
                                  if (!tgatool::ReadPicture(sniffed, bytes.data(), bytes.size(), limits, picture,
                                                            failed))
                                      return false;
                                  return TgaHostSave(host, &picture.picture, oursOut.c_str(), nullptr, nullptr) ==
                                         TGA_HOST_OK;
                              },
                              nullptr, {}, nullptr});
        if (form.stb)
            contenders.push_back({"stb", [&] {
                                      int w = 0, h = 0, n = 0;
                                      // The final 0 keeps the file's own channel count, returned
                                      // in n, which stbi_write_tga then needs to interpret the
                                      // pixels.
                                      stbi_uc* pixels = stbi_load_from_memory(
                                          bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 0);
                                      if (pixels == nullptr)
                                          return false;
                                      // stb_image_write compresses TGA files with RLE by default;
                                      // this global turns that off so that the output is
                                      // uncompressed like ours.
                                      stbi_write_tga_with_rle = 0;
                                      const bool saved = stbi_write_tga(stbOut.c_str(), w, h, n, pixels) != 0;
                                      stbi_image_free(pixels);
                                      return saved;
                                  },
                                  nullptr, {}, nullptr});
        contenders.push_back(
            {"Pillow", nullptr, nullptr, {}, [&] { return pillow.Timed("convert " + path + " " + pillowOut); }});
        // The qualifier matters: the Measure of this file runs a child process, while this one
        // fills each contender's `seconds`.
        bench::Measure(contenders, options.reps, form.name);

        uint64_t oursPeak = 0, pillowPeak = 0;
        const std::string tga = options.work + "/out.tga";
        if (RunMeasured({TGA_BENCH_TGATOOL, "encode", "-q", path, tga}, oursPeak) != 0)
            Fail("tgatool encode " + path + " failed");
        // Pillow picks the output format from the .tga extension. Its peak includes the Python
        // interpreter. The output replaces the one tgatool just wrote, which is no longer needed.
        const std::string convert = "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])";
        if (RunMeasured({TGA_BENCH_PYTHON, "-c", convert, path, tga}, pillowPeak) != 0)
            Fail("Pillow could not convert " + path);

        const double ours = bench::Median(contenders[0].seconds);
        // WebP has no stb entry, so contenders[1] would be Pillow there. NaN stands in and carries
        // through to toStb.
        const double stb = form.stb ? bench::Median(contenders[1].seconds) : std::nan("");
        const double theirs = bench::Median(contenders.back().seconds);
        const double toStb = ours / stb;
        const double toPillow = ours / theirs;
        // One miss makes this false for all later forms. The stb ratio counts for JPEG only. JPEG
        // at 0.12 s against 0.24 s for stb and 0.16 s for Pillow passes with 0.5 and 0.75; PNG at
        // 0.18 s against Pillow's 0.20 s gives 0.9 and misses, whatever its stb ratio.
        targetsMet = targetsMet && toPillow <= 0.8 && (!form.stb || std::string(form.name) != "JPEG" || toStb <= 0.6);
        // Counts in units of 1,048,576 bytes, so 72,000,000 bytes come out as 68.7.
        auto mb = [](uint64_t b) { return bench::Fixed(static_cast<double>(b) / (1 << 20), 1); };
        // The column widths repeat those of the heading above, so the two formats must change
        // together.
        std::snprintf(line, sizeof line, "%-5s %9s %9s %9s %9s %8s %8s %11s %11s %9s\n", form.name,
                      mb(bytes.size()).c_str(), bench::Fixed(ours, 3).c_str(), bench::Fixed(stb, 3).c_str(),
                      bench::Fixed(theirs, 3).c_str(), bench::Fixed(toStb, 2).c_str(), bench::Fixed(toPillow, 2).c_str(),
                      (mb(oursPeak) + " MB").c_str(), (mb(pillowPeak) + " MB").c_str(),
                      (mb(pictureBytes) + " MB").c_str());
        table += line;
        // The same figures as key=value pairs, with sizes in whole bytes and times to six
        // decimals, so that nothing has to be recovered from the rounded table.
        results += "tga-input-bench form=" + std::string(form.name) + " width=" + std::to_string(options.width) +
                   " height=" + std::to_string(options.height) + " file_bytes=" + std::to_string(bytes.size()) +
                   " ours_s=" + bench::Fixed(ours, 6) + " stb_s=" + bench::Fixed(stb, 6) +
                   " pillow_s=" + bench::Fixed(theirs, 6) + " peak_ours_bytes=" + std::to_string(oursPeak) +
                   " peak_pillow_bytes=" + std::to_string(pillowPeak) +
                   " picture_bytes=" + std::to_string(pictureBytes) + "\n";
    }
    std::printf("A %d x %d photo-like picture: the file's bytes in memory -> picture -> uncompressed TGA file;\n"
                "median of %d runs after a warm-up. Pillow %s, timed inside Python. Peaks: tgatool encode and a\n"
                "Python one-liner (Image.open(f).save(t)) in a child process, ru_maxrss.\n\n%s\n",
                options.width, options.height, options.reps, pillow.Version().c_str(), table.c_str());
    std::printf("targets (JPEG <= 0.6 x stb_image, every form <= 0.8 x Pillow): %s\n", targetsMet ? "met" : "NOT met");
    // Written only after every form has finished, so a run that ends in Fail leaves an earlier
    // results file as it was.
    if (!options.out.empty())
        std::ofstream(options.out) << results;
    TgaHostClose(host);
    return 0;
}
