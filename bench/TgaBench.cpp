// TgaBench.cpp - loads and saves 4096 x 4096 images at 8 (colour-mapped), 16, 24 and 32 bits,
// raw and RLE, with three kinds of content, through three contenders side by side: our filter
// behind a host, stb_image / stb_image_write, and the floor (one read of the file plus one copy
// per row to load; one write of the image's bytes to save).
//
// Every contender's output is checked once before anything is timed. Then one warm-up round is
// run and thrown away, and each timed round runs every contender once, the order rotating from
// round to round; the figures are medians over the rounds. Files live on a tmpfs (/dev/shm) and
// are therefore in memory throughout.
//
// Writes a table to stdout and into <out>/table.txt, one "tga-bench ..." line per case into
// <out>/results.txt (and stdout), and <out>/bench.dat plus <out>/bench.gp for gnuplot.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchContenders.h"
#include "BenchImages.h"
#include "BenchTiming.h"
#include "BenchUser.h"
#include "KernelTestControl.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

// The host's read buffer for raw files. Large enough that reads cost little per byte, small
// enough to stay in the core's L2 cache while the rows are copied out of it.
constexpr int32_t kDefaultReadBuffer = 256 * 1024;
// Long enough for this machine's hypervisor to take back memory freed by the previous run.
constexpr double kColdIdleSeconds = 2.5;

// Settings of one run, filled from the command line by ParseOptions and read by the rest of the
// program. The defaults are what a run without arguments uses.
struct Options {
    // Width and height in one, as the images are square. ParseOptions keeps it within 16 to 65535,
    // since a TGA header has 16 bits for each side.
    int32_t size = 4096;
    // Timed rounds per case, not counting the warm-up round. The reported figure is the median
    // over them, and ParseOptions refuses fewer than 5.
    int32_t reps = 7;
    double idleSeconds = 0; // --cold
    int32_t readBuffer = kDefaultReadBuffer;
    std::string out = "bench-out";
    // Parent of the work folder. While it is empty, main takes the folder from DefaultWorkFolder.
    // Either way the files go into a subfolder named after the process.
    std::string work;
    // Substrings matched against case names by Selected. An empty list selects every case.
    std::vector<std::string> only;
    std::string pixbufResults; // tga_pixbuf_bench's lines, to put in the table and the plot
    // Which contenders are timed. Switching one off does not skip its checks in LoadCase and
    // SaveCase; it only leaves its time as NaN, which the reports show as missing.
    bool ours = true, stb = true, floor = true, rows = true;
    bool keep = false; // leave the work folder and its files behind, for a look or a profile
    bool filterLevel = true, userLevel = true;
    std::vector<std::string> writers{"ours", "pillow", "magick"};
    // Bits per pixel to run, in this order. No command-line flag changes it, and the user-level
    // cases get the same list.
    std::vector<int32_t> depths{8, 16, 24, 32};
};

// Goes to stderr, so it never mixes with results read from stdout. ParseOptions calls it both for
// --help, which then exits with 0, and for an unknown argument, which ends the run with 2.
void Usage()
{
    std::cerr << "usage: tga_bench [--quick] [--size N] [--reps N] [--read-buffer BYTES] [--out DIR]\n"
                 "                 [--work DIR] [--only SUBSTRING[,SUBSTRING...]] [--contenders ours,stb,floor,rows]\n"
                 "                 [--keep] [--pixbuf-results FILE] [--filter-only | --user-only]\n"
                 "                 [--writers ours,pillow,magick] [--cold]\n"
                 "  --quick        a smoke run: 1024 x 1024 images\n"
                 "  --cold         user-level cases: 2.5 s idle before each timed run (the first load after\n"
                 "                 a pause), the filter-level ones as usual\n"
                 "  --only         run only cases whose name (e.g. load-24-noise-rle) contains a substring\n"
                 "  --contenders   time only these contenders (outputs of all are still checked)\n"
                 "  --keep         leave the images in the work folder\n"
                 "  --pixbuf-results  tga_pixbuf_bench's results, added to the table and the plot\n"
                 "  --filter-only  only the filter's own cases; --user-only: only the user-level ones\n"
                 "  --writers      user-level loads read only files of these writers (ours,pillow,magick)\n";
}

// Reads the arguments from left to right into options, so a later flag overrides an earlier one:
// "--quick --size 2048" runs at 2048. Returns false for an unknown flag or an out-of-range number,
// and main then exits with 2. The ranges are checked once, after all flags are in.
bool ParseOptions(int argc, char** argv, Options& options)
{
    // Empty parts are dropped, so "a,,b" gives two entries and an empty text gives none. For
    // --only, no entries means no filter, while for --contenders it switches every contender off.
    auto split = [](const std::string& text) {
        std::vector<std::string> parts;
        std::stringstream stream(text);
        for (std::string part; std::getline(stream, part, ',');)
            if (!part.empty())
                parts.push_back(part);
        return parts;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the flag and moves i past it, so the loop does not read the
        // value as a flag of its own. A flag at the very end of the line has no value and stops
        // the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--quick") {
            options.size = 1024;
        } else if (arg == "--size") {
            // atoi gives 0 for text that is not a number. The range check after the loop refuses 0
            // here, and equally for --reps and --read-buffer.
            options.size = std::atoi(value().c_str());
        } else if (arg == "--reps") {
            options.reps = std::atoi(value().c_str());
        } else if (arg == "--cold") {
            options.idleSeconds = kColdIdleSeconds;
        } else if (arg == "--read-buffer") {
            options.readBuffer = std::atoi(value().c_str());
        } else if (arg == "--out") {
            options.out = value();
        } else if (arg == "--work") {
            options.work = value();
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--pixbuf-results") {
            options.pixbufResults = value();
        } else if (arg == "--writers") {
            options.writers = split(value());
        } else if (arg == "--filter-only") {
            options.userLevel = false;
        } else if (arg == "--user-only") {
            options.filterLevel = false;
        } else if (arg == "--only") {
            options.only = split(value());
        } else if (arg == "--contenders") {
            const auto names = split(value());
            auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
            // The list replaces the default set instead of adding to it: "--contenders ours,floor"
            // switches stb and rows off. Ratios against a contender that is off come out as NaN.
            options.ours = has("ours"), options.stb = has("stb"), options.floor = has("floor");
            options.rows = has("rows");
        } else if (arg == "--help") {
            Usage();
            std::exit(0);
        } else {
            Usage();
            return false;
        }
    }
    if (options.size < 16 || options.size > 65535 || options.reps < 5 || options.readBuffer < 1) {
        std::cerr << "size must be 16 to 65535, reps at least 5, read buffer at least 1 byte\n";
        return false;
    }
    return true;
}

// Ends the process at once with status 1. std::exit skips the rest of main, so neither the removal
// of the work folder nor the writing of the result files takes place.
[[noreturn]] void Fail(const std::string& what)
{
    std::cerr << "tga_bench: " << what << "\n";
    std::exit(1);
}

// Guards what the timings stand on: a contender with wrong output stops the whole run, so no speed
// is reported for it. The text names the case and the step, because it is all that reaches the
// user.
void Check(bool ok, const std::string& what)
{
    if (!ok)
        Fail("check failed: " + what);
}

// ===================================================================== timing

// ===================================================================== cases

struct CaseResult {
    // Also decides, together with rle, which contender the case is measured against and which
    // tally in main it counts towards, so it must be exactly "load" or "save".
    std::string op;      // load or save
    int32_t bitsPerPixel = 0;
    // LoadCase and SaveCase leave this at its default; main sets it after they return, before Name
    // is used for a row.
    Content content = Content::Noise;
    bool rle = false;
    uint64_t imageBytes = 0;
    // NaN stands for "not timed". It carries through every division, so a ratio with an untimed
    // side is NaN too, and the reports test for that instead of keeping separate flags.
    double ours = std::nan(""), stb = std::nan(""), floor = std::nan(""); // median seconds
    double rows = std::nan(""); // raw saves: header, then one write per row, no encoder
    uint64_t oursFileBytes = 0;
    uint64_t stbFileBytes = 0;    // stb's file for this case's compression
    uint64_t stbRleFileBytes = 0; // stb's RLE file of the same image
    // Growth of the filter's live bytes during one checked call, taken before the timing starts.
    uint64_t peakBytes = 0;       // the filter's peak allocated bytes
    uint64_t allowanceBytes = 0;  // one row buffer plus its read-ahead (loads), the row's scratch (saves)

    std::string Name() const
    {
        // Gives names such as "load-24-noise-rle". main builds the same text by itself to match it
        // against --only before the case has run, so the two must be changed together.
        return op + "-" + std::to_string(bitsPerPixel) + "-" + ContentName(content) + (rle ? "-rle" : "-raw");
    }
    // Raw: against the floor, 1.5; RLE load: against stb, 0.3; RLE save: against stb, 0.8.
    bool AgainstFloor() const { return !rle; }
    // Largest accepted ratio of our time to the opponent's, where smaller is better. With ours at
    // 12 ms and the floor at 10 ms, a raw case has ratio 1.2 and meets 1.5. The same numbers are
    // written out as text in main's heading and summary, so a change here has to be made there
    // too.
    double TargetRatio() const { return !rle ? 1.5 : op == "load" ? 0.3 : 0.8; }
    // The opponent has to match TargetRatio: the floor for raw cases, stb for RLE ones. It is NaN
    // when either side was not timed.
    double Ratio() const { return AgainstFloor() ? ours / floor : ours / stb; }
    // A comparison with NaN is false, so an untimed case would look like a miss. Callers test
    // Ratio for NaN first and show "-" or leave the case out of the tally.
    bool TimeMet() const { return Ratio() <= TargetRatio(); }
    bool MemoryMet() const { return peakBytes <= allowanceBytes; }
};

double MBps(uint64_t bytes, double seconds)
{
    // Decimal megabytes, not 2^20 bytes. A 4096 x 4096 image at 24 bits has 50,331,648 bytes;
    // loaded in 10 ms, that is about 5033 MB/s. NaN seconds give NaN.
    return static_cast<double>(bytes) / 1e6 / seconds;
}

bool Selected(const Options& options, const std::string& name)
{
    // Without --only everything runs. Otherwise one matching part is enough: "load-24" picks six
    // cases, three kinds of content times raw and RLE, and "save-8,flat" picks the 8-bit saves
    // plus all flat images.
    if (options.only.empty())
        return true;
    return std::any_of(options.only.begin(), options.only.end(),
                       [&](const std::string& part) { return name.find(part) != std::string::npos; });
}

bool SameBytes(const uint8_t* a, const uint8_t* b, uint64_t count)
{
    // Reads count bytes from both sides without knowing their sizes, so the caller has to make
    // sure that both buffers are at least that long.
    return std::memcmp(a, b, count) == 0;
}

// The RLE read-ahead the filter takes for a size hint.
uint64_t RleReadAhead(int32_t hint)
{
    // Limits the hint to 2048 to 8192 bytes: the default 262144 gives 8192, 4096 stays as it is
    // and 1 becomes 2048. LoadCase adds the result to the memory allowance, so it has to follow
    // the filter's own limits. ParseOptions has already ruled out zero and negative hints.
    const auto requested = static_cast<uint32_t>(hint);
    return requested > 8192 ? 8192 : requested < 2048 ? 2048 : requested;
}

// Everything one image needs: the picture, the host's bitmaps, our two files, stb's input.
struct Group {
    // Declared first because members are initialised in the order of their declaration, and source
    // and target take their dimensions from the image, not from the parameter that was moved into
    // it.
    Image image;
    HostBitmap source;   // the picture in a host bitmap, top row first
    // Shared by our loads and the floor's. The checks zero it before each load, as it may still
    // hold the right pixels from the load before.
    HostBitmap target;   // where loads put their rows
    // Both names are the same for each group in the work folder, so main removes or renames the
    // files before the next group writes its own.
    std::string rawPath, rlePath;
    std::vector<uint8_t> stbInput;
    int32_t stbComponents = 0;
    // Differs from stbInput in purpose: this is compared with what stb_image makes of our files,
    // while stbInput is what stb_image_write is given and what its own raw and RLE files must
    // decode to.
    std::vector<uint8_t> stbDecoded; // what stb_image should hand back for our files
    int32_t stbDecodedComponents = 0;
    uint64_t stbRleBytes = 0;
    // Stays empty until the first load case needs it and is kept for the group's other load case,
    // so the floor's timed rounds do not include an allocation.
    AlignedBytes fileBuffer; // the floor's whole-file buffer

    // Prepares everything that does not depend on load or save, raw or RLE, so that up to four
    // cases can share it. It only sets the two paths; main writes the files afterwards.
    Group(Image picture, const std::string& work)
        : image(std::move(picture)),
          source(image.width, image.height, image.bitsPerPixel),
          target(image.width, image.height, image.bitsPerPixel),
          rawPath(work + "/ours-raw.tga"),
          rlePath(work + "/ours-rle.tga")
    {
        // One copy for the whole picture relies on the host bitmap laying out its rows as the
        // image does, top row first and without gaps. The checks that compare the whole target
        // with the image rely on the same layout.
        std::memcpy(source.storage.data(), image.pixels.data(), image.ByteCount());
        stbInput = StbWriteInput(image, stbComponents);
        stbDecoded = StbDecodedForm(image, stbDecodedComponents);
    }
};

bool StbDecodes(const std::string& path, const std::vector<uint8_t>& expected, int32_t width, int32_t height,
                int32_t components)
{
    // The dimensions and component count are compared before the bytes, and && stops at the first
    // difference, so the comparison does not run over a picture of another shape. expected has to
    // hold width x height x components bytes, as its size alone sets the length compared.
    int32_t w = 0, h = 0, c = 0;
    uint8_t* pixels = StbLoad(path, w, h, c);
    const bool same = pixels != nullptr && w == width && h == height && c == components &&
                      SameBytes(pixels, expected.data(), expected.size());
    // Runs on a mismatch too, which is why the result is kept in a variable instead of being
    // returned at once.
    StbFree(pixels);
    return same;
}

// Runs one load case in two stages. First each contender loads once and its pixels are compared
// with the picture, with the filter's memory use recorded for ours; then Measure times the chosen
// contenders. Needs both of our files on disk and stbRleBytes set, which main does beforehand. The
// returned content is still the default.
CaseResult LoadCase(const Options& options, Group& g, bool rle)
{
    CaseResult result;
    result.op = "load";
    result.bitsPerPixel = g.image.bitsPerPixel;
    result.rle = rle;
    result.imageBytes = g.image.ByteCount();
    const std::string& path = rle ? g.rlePath : g.rawPath;
    const std::string name = "load-" + std::to_string(g.image.bitsPerPixel) + (rle ? " RLE" : " raw");

    // Ours, with the kernel's accounting of what the filter holds.
    std::memset(g.target.storage.data(), 0, g.target.storage.size());
    // The peak has to be reset before the call, or an earlier, larger case would count against
    // this one. Bytes already live are taken off, so peakBytes covers this load alone.
    kernel_test::ResetPeak();
    const uint64_t liveBefore = kernel_test::LiveBytes();
    Check(OursLoad(path, g.target, options.readBuffer) == STATUS_SUCCESS, name + ": our load");
    result.peakBytes = kernel_test::PeakLiveBytes() - liveBefore;
    // The load must give back all it took: live bytes return to the level before the call, and no
    // handle stays open.
    Check(kernel_test::LiveBytes() == liveBefore && kernel_test::LiveHandleCount() == 0, name + ": nothing held");
    Check(SameBytes(g.target.storage.data(), g.image.pixels.data(), g.image.ByteCount()), name + ": our pixels");
    // Equal pixels at 8 bits only mean equal indices, so the colours behind them are compared as
    // well. All 256 entries must match in blue, green and red.
    if (g.image.bitsPerPixel == 8) {
        Check(g.target.record.colourCount == 256, name + ": colour count");
        for (int i = 0; i < 256; ++i) {
            const PaletteEntry a = g.target.record.palette[i], b = g.image.palette[i];
            Check(a.blue == b.blue && a.green == b.green && a.red == b.red, name + ": our palette");
        }
    }
    const uint64_t pixelSize = g.image.BytesPerPixel();
    // One row with four spare pixels plus the read-ahead. At width 4096 and 24 bits the row part
    // is 4100 x 3 = 12,300 bytes; with the default read buffer that allows 274,444 bytes for raw
    // and 20,492 for RLE.
    result.allowanceBytes = (static_cast<uint64_t>(g.image.width) + 4) * pixelSize +
                            (rle ? RleReadAhead(options.readBuffer) : static_cast<uint64_t>(options.readBuffer));

    // stb_image on the same file.
    Check(StbDecodes(path, g.stbDecoded, g.image.width, g.image.height, g.stbDecodedComponents),
          name + ": stb_image's pixels");

    // The floor reads our raw file of the same image, whichever file the case loads.
    std::string raw;
    // The offset and row order are worked out once, outside the timed rounds, so the floor's time
    // holds only the read and the row copies. Its result is the lower bound that a raw load is
    // judged against.
    uint64_t pixelOffset = 0;
    bool bottomUp = false;
    Check(ReadWholeFile(g.rawPath, raw) && RawPixelLayout(raw, pixelOffset, bottomUp), name + ": raw file");
    const uint64_t rawBytes = raw.size();
    // Grows the buffer only when it is too small, so the second load case of a group normally
    // reuses that of the first.
    if (g.fileBuffer.size() < rawBytes)
        g.fileBuffer = AlignedBytes(rawBytes);
    std::memset(g.target.storage.data(), 0, g.target.storage.size());
    Check(FloorLoad(g.rawPath, g.fileBuffer, rawBytes, pixelOffset, bottomUp, g.target) &&
              SameBytes(g.target.storage.data(), g.image.pixels.data(), g.image.ByteCount()),
          name + ": floor's pixels");

    result.oursFileBytes = FileSize(path);
    result.stbRleFileBytes = g.stbRleBytes;

    // The lambdas capture the group and this function's locals by reference. That works because
    // Measure runs them before the function returns; the list must not outlive this call.
    std::vector<Contender> contenders;
    if (options.ours)
        contenders.push_back({"ours", [&] { return OursLoad(path, g.target, options.readBuffer) == STATUS_SUCCESS; },
                              nullptr, {}});
    if (options.stb)
        contenders.push_back(StbLoadContender(path));
    if (options.floor)
        contenders.push_back(
            {"floor", [&] { return FloorLoad(g.rawPath, g.fileBuffer, rawBytes, pixelOffset, bottomUp, g.target); },
             nullptr, {}});
    Measure(contenders, options.reps, name);
    for (const Contender& c : contenders) {
        // Any name other than "ours" or "stb" is taken as the floor, so a new contender needs its
        // own branch here. Contenders that were not timed keep their NaN.
        const double median = Median(c.seconds);
        (c.name == "ours" ? result.ours : c.name == "stb" ? result.stb : result.floor) = median;
    }
    return result;
}

// What our raw file of the picture holds: header, 768-byte colour map for 8 bits, rows bottom first.
bool RawFileMatches(const std::string& path, const Group& g)
{
    // Checks the file byte by byte without going through a TGA reader, so an error shared by our
    // loader and saver would still show up.
    std::string file;
    if (!ReadWholeFile(path, file))
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    const bool mapped = g.image.bitsPerPixel == 8;
    const uint64_t mapBytes = mapped ? 768 : 0;
    // The size comes first, since the header bytes may only be read once the file is known to be
    // long enough. At 4096 x 4096 and 8 bits it must be 18 + 768 + 16,777,216 = 16,778,002 bytes.
    // Type 1 is colour-mapped and 2 true-colour; width and height are stored low byte first, so
    // 4096 is 00 10 in hex. Byte 17 at zero means rows run from the bottom up.
    if (file.size() != 18 + mapBytes + g.image.ByteCount() || bytes[2] != (mapped ? 1 : 2) ||
        bytes[16] != g.image.bitsPerPixel || (bytes[12] | bytes[13] << 8) != g.image.width ||
        (bytes[14] | bytes[15] << 8) != g.image.height || bytes[17] != 0)
        return false;
    for (int i = 0; mapped && i < 256; ++i) {
        // Three bytes per entry, in the order blue, green, red, right after the 18-byte header.
        const uint8_t* entry = bytes + 18 + 3 * i;
        const PaletteEntry& p = g.image.palette[i];
        if (entry[0] != p.blue || entry[1] != p.green || entry[2] != p.red)
            return false;
    }
    const uint8_t* row = bytes + 18 + mapBytes;
    // Walks the file forwards and the picture backwards, because the first row in the file is the
    // bottom one. y is signed so that it can reach -1 and end the loop.
    for (int64_t y = g.image.height - 1; y >= 0; --y, row += g.image.RowBytes())
        if (!SameBytes(row, g.image.Row(y), g.image.RowBytes()))
            return false;
    return true;
}

// Runs one save case like LoadCase: each contender saves once and its file is checked, then the
// chosen ones are timed writing to the same paths. Uses the group's target as scratch for reading
// an RLE file back. Its files are removed at the end, even with --keep.
CaseResult SaveCase(const Options& options, Group& g, const std::string& work, bool rle)
{
    CaseResult result;
    result.op = "save";
    result.bitsPerPixel = g.image.bitsPerPixel;
    result.rle = rle;
    result.imageBytes = g.image.ByteCount();
    const std::string name = "save-" + std::to_string(g.image.bitsPerPixel) + (rle ? " RLE" : " raw");
    const std::string oursPath = work + "/save-ours.tga", stbPath = work + "/save-stb.tga",
                      floorPath = work + "/save-floor.bin", rowsPath = work + "/save-rows.tga";
    // Only 8-bit pictures carry a colour map; for the other depths the saver is given a null
    // palette.
    const PaletteEntry* palette = g.image.bitsPerPixel == 8 ? g.image.palette : nullptr;

    kernel_test::ResetPeak();
    const uint64_t liveBefore = kernel_test::LiveBytes();
    Check(OursSave(oursPath, g.source, palette, rle) == STATUS_SUCCESS, name + ": our save");
    result.peakBytes = kernel_test::PeakLiveBytes() - liveBefore;
    Check(kernel_test::LiveBytes() == liveBefore && kernel_test::LiveHandleCount() == 0, name + ": nothing held");
    // A raw file has one expected form and is compared byte for byte. RLE allows many encodings of
    // the same row, so that file is judged by decoding it twice, with our loader and with
    // stb_image.
    if (rle) {
        std::memset(g.target.storage.data(), 0, g.target.storage.size());
        Check(OursLoad(oursPath, g.target, options.readBuffer) == STATUS_SUCCESS &&
                  SameBytes(g.target.storage.data(), g.image.pixels.data(), g.image.ByteCount()),
              name + ": our file loads back");
        Check(StbDecodes(oursPath, g.stbDecoded, g.image.width, g.image.height, g.stbDecodedComponents),
              name + ": stb_image reads our file");
    } else {
        Check(RawFileMatches(oursPath, g), name + ": our file's bytes");
    }
    // The encoder's scratch for one row: output buffer (width + row bytes), raw-stretch buffer
    // (row bytes) and two pixels. A raw save writes straight from the host's row buffer.
    const uint64_t pixelSize = g.image.BytesPerPixel();
    // At width 4096 and 24 bits an RLE save may use 4096 + 2 x 12,288 + 6 = 28,678 bytes. For a
    // raw save the allowance is zero, so a single byte allocated by the filter already counts as a
    // miss.
    result.allowanceBytes = rle ? static_cast<uint64_t>(g.image.width) + 2 * g.image.RowBytes() + 2 * pixelSize : 0;

    Check(StbSave(stbPath, g.image.width, g.image.height, g.stbComponents, g.stbInput.data(), rle),
          name + ": stb_image_write");
    Check(StbDecodes(stbPath, g.stbInput, g.image.width, g.image.height, g.stbComponents),
          name + ": stb_image_write's file reads back");

    // The floor's file has no header, just the image's bytes, so its size has to equal the byte
    // count exactly.
    std::string written;
    Check(FloorSave(floorPath, g.source.storage.data(), g.image.ByteCount()) && ReadWholeFile(floorPath, written) &&
              written.size() == g.image.ByteCount() &&
              SameBytes(reinterpret_cast<const uint8_t*>(written.data()), g.image.pixels.data(), g.image.ByteCount()),
          name + ": floor's file");

    // Raw saves also get the writes any row-at-a-time saver makes: our header, then one write
    // per row. It must give our file byte for byte.
    std::string rowsHeader;
    // Stays empty for RLE, where rows of fixed size do not exist and the "rows" contender is not
    // timed.
    if (!rle) {
        std::string ours;
        Check(ReadWholeFile(oursPath, ours) && ours.size() >= g.image.ByteCount(), name + ": our file");
        // Everything before the pixels: 18 bytes, or 786 with the colour map. The size check above
        // keeps this subtraction from wrapping around.
        rowsHeader = ours.substr(0, ours.size() - g.image.ByteCount());
        std::string rows;
        Check(RowWritesSave(rowsPath, rowsHeader, g.source) && ReadWholeFile(rowsPath, rows) && rows == ours,
              name + ": row writes give our file");
    }

    result.oursFileBytes = FileSize(oursPath);
    result.stbFileBytes = FileSize(stbPath);
    result.stbRleFileBytes = g.stbRleBytes;

    std::vector<Contender> contenders;
    if (options.ours)
        contenders.push_back(
            {"ours", [&] { return OursSave(oursPath, g.source, palette, rle) == STATUS_SUCCESS; }, nullptr, {}});
    if (options.stb)
        contenders.push_back({"stb",
                              [&] {
                                  return StbSave(stbPath, g.image.width, g.image.height, g.stbComponents,
                                                 g.stbInput.data(), rle);
                              },
                              nullptr, {}});
    if (options.floor)
        contenders.push_back(
            {"floor", [&] { return FloorSave(floorPath, g.source.storage.data(), g.image.ByteCount()); }, nullptr, {}});
    if (options.rows && !rle)
        contenders.push_back({"rows", [&] { return RowWritesSave(rowsPath, rowsHeader, g.source); }, nullptr, {}});
    Measure(contenders, options.reps, name);
    for (const Contender& c : contenders) {
        const double median = Median(c.seconds);
        (c.name == "ours" ? result.ours : c.name == "stb" ? result.stb : c.name == "rows" ? result.rows : result.floor) =
            median;
    }
    // Removing a file that does not exist is no error for fs::remove, so the rows file needs no
    // special case after an RLE save, which never writes it.
    fs::remove(oursPath);
    fs::remove(rowsPath);
    fs::remove(stbPath);
    fs::remove(floorPath);
    return result;
}

// ===================================================================== reporting

std::string Size(uint64_t bytes)
{
    char text[64];
    // Decimal units, each starting at 10 of its kind so that small values keep their digits: 9999
    // prints as "9999 B", 12,300 as "12.3 kB" and 50,331,648 as "50.3 MB".
    if (bytes >= 10'000'000)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 10'000)
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    return text;
}

std::string TableHeader()
{
    // The order and widths of the columns are repeated in TableRow; a column added here has to be
    // added there at the same place.
    return Pad("case", 20, true) + Pad("ours MB/s", 11) + Pad("stb MB/s", 10) + Pad("floor MB/s", 11) +
           Pad("rows MB/s", 10) + Pad("ours/stb", 10) + Pad("ours/floor", 11) + Pad("ours/rows", 10) +
           Pad("target", 14) + Pad("met", 5) + Pad("our file", 11) +
           Pad("stb RLE file", 13) + Pad("peak mem", 10) + Pad("allowed", 10) + Pad("mem", 5);
}

std::string TableRow(const CaseResult& r)
{
    const std::string target = std::string(r.AgainstFloor() ? "floor" : "stb") + " <= " + Fixed(r.TargetRatio(), 1);
    // False when ours or the opponent for this case was switched off. The time verdict is then
    // "-", while the memory verdict still appears, since the checked run always measures it.
    const bool timed = !std::isnan(r.Ratio());
    return Pad(r.Name(), 20, true) + Pad(Fixed(MBps(r.imageBytes, r.ours), 1), 11) +
           Pad(Fixed(MBps(r.imageBytes, r.stb), 1), 10) + Pad(Fixed(MBps(r.imageBytes, r.floor), 1), 11) +
           Pad(Fixed(MBps(r.imageBytes, r.rows), 1), 10) + Pad(Fixed(r.ours / r.stb, 3), 10) +
           Pad(Fixed(r.ours / r.floor, 3), 11) + Pad(Fixed(r.ours / r.rows, 3), 10) + Pad(target, 14) +
           Pad(timed ? (r.TimeMet() ? "yes" : "NO") : "-", 5) + Pad(Size(r.oursFileBytes), 11) +
           Pad(Size(r.stbRleFileBytes), 13) + Pad(Size(r.peakBytes), 10) + Pad(Size(r.allowanceBytes), 10) +
           Pad(r.MemoryMet() ? "yes" : "NO", 5);
}

// One line of key=value fields without spaces inside a field, so that it can be split at spaces.
// Both file sizes of stb are given: the one for this case's compression and the RLE one.
std::string MachineLine(const CaseResult& r, const Options& options)
{
    std::ostringstream line;
    // Spells a missing time as "nan" and otherwise keeps six decimals, that is, microseconds for
    // the fields in seconds.
    auto number = [](double value) { return std::isnan(value) ? std::string("nan") : Fixed(value, 6); };
    line << "tga-bench case=" << r.Name() << " op=" << r.op << " bpp=" << r.bitsPerPixel
         << " content=" << ContentName(r.content) << " compression=" << (r.rle ? "rle" : "raw")
         << " width=" << options.size << " height=" << options.size << " reps=" << options.reps
         << " read_buffer=" << options.readBuffer << " image_bytes=" << r.imageBytes
         << " ours_s=" << number(r.ours) << " stb_s=" << number(r.stb) << " floor_s=" << number(r.floor)
         << " rows_s=" << number(r.rows)
         << " ours_mbps=" << Fixed(MBps(r.imageBytes, r.ours), 1) << " stb_mbps=" << Fixed(MBps(r.imageBytes, r.stb), 1)
         << " floor_mbps=" << Fixed(MBps(r.imageBytes, r.floor), 1) << " ours_over_stb=" << number(r.ours / r.stb)
         << " ours_over_floor=" << number(r.ours / r.floor) << " ours_over_rows=" << number(r.ours / r.rows)
         << " ours_file_bytes=" << r.oursFileBytes
         << " stb_file_bytes=" << (r.stbFileBytes ? std::to_string(r.stbFileBytes) : "nan")
         << " stb_rle_file_bytes=" << r.stbRleFileBytes << " peak_bytes=" << r.peakBytes
         << " allowed_bytes=" << r.allowanceBytes << " target=ours/" << (r.AgainstFloor() ? "floor" : "stb")
         << "<=" << Fixed(r.TargetRatio(), 1) << " target_met=" << (std::isnan(r.Ratio()) ? "nan" : r.TimeMet() ? "1" : "0")
         << " memory_met=" << (r.MemoryMet() ? 1 : 0);
    return line.str();
}

// ===================================================================== gdk-pixbuf

// A case of tga_pixbuf_bench: gdk_pixbuf_new_from_file through our module and through
// gdk-pixbuf's own TGA loader.
struct PixbufResult {
    // Kept whole so that main can copy it unchanged into results.txt.
    std::string line; // as tga_pixbuf_bench wrote it
    std::string name;
    uint64_t imageBytes = 0;
    uint64_t fileBytes = 0;
    double ours = std::nan(""), theirs = std::nan("");
    double target = std::nan("");

    double Ratio() const { return ours / theirs; }
    // Needs no test for NaN, unlike its counterpart in CaseResult: ReadPixbufResults refuses a
    // line without both times and a target.
    bool TimeMet() const { return Ratio() <= target; }
};

// Picks out the lines that start with "tga-pixbuf-bench " and ignores all others, so the file may
// hold other output too. Unknown keys are skipped. A file that cannot be opened, or a line without
// one of the needed fields, ends the program.
std::vector<PixbufResult> ReadPixbufResults(const std::string& path)
{
    std::vector<PixbufResult> results;
    std::ifstream in(path);
    if (!in)
        Fail("cannot read " + path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("tga-pixbuf-bench ", 0) != 0)
            continue;
        PixbufResult r;
        r.line = line;
        // 17 is the length of the prefix with its trailing space.
        std::istringstream fields(line.substr(17));
        for (std::string field; fields >> field;) {
            // Splits at the first equals sign, which matters for the target:
            // "target=ours/theirs<=0.25" gives the value "ours/theirs<=0.25", and the number is
            // then taken from behind its "<=".
            const size_t equals = field.find('=');
            const std::string key = field.substr(0, equals), value = field.substr(equals + 1);
            if (key == "case")
                r.name = value;
            else if (key == "image_bytes")
                r.imageBytes = std::stoull(value);
            else if (key == "file_bytes")
                r.fileBytes = std::stoull(value);
            else if (key == "ours_s")
                r.ours = std::stod(value);
            else if (key == "theirs_s")
                r.theirs = std::stod(value);
            else if (key == "target")
                r.target = std::stod(value.substr(value.find("<=") + 2));
        }
        // The file size is not required; without it the table shows 0 B.
        Check(!r.name.empty() && r.imageBytes > 0 && !std::isnan(r.ours) && !std::isnan(r.theirs) &&
                  !std::isnan(r.target),
              "a whole line in " + path + ": " + line);
        results.push_back(r);
    }
    return results;
}

std::string PixbufTableHeader()
{
    // Shares its column order and widths with PixbufTableRow.
    return Pad("case", 28, true) + Pad("ours MB/s", 11) + Pad("theirs MB/s", 13) + Pad("ours ms", 10) +
           Pad("theirs ms", 11) + Pad("ours/theirs", 13) + Pad("target", 10) + Pad("met", 5) + Pad("file", 11);
}

std::string PixbufTableRow(const PixbufResult& r)
{
    return Pad(r.name, 28, true) + Pad(Fixed(MBps(r.imageBytes, r.ours), 1), 11) +
           Pad(Fixed(MBps(r.imageBytes, r.theirs), 1), 13) + Pad(Fixed(r.ours * 1e3, 1), 10) +
           Pad(Fixed(r.theirs * 1e3, 1), 11) + Pad(Fixed(r.Ratio(), 3), 13) + Pad("<= " + Fixed(r.target, 2), 10) +
           Pad(r.TimeMet() ? "yes" : "NO", 5) + Pad(Size(r.fileBytes), 11);
}

// Writes the numbers and the gnuplot script that draws them. The script refers to the data by
// block and column number, so a column inserted in bench.dat also changes the "using" parts below.
void WritePlotFiles(const std::vector<CaseResult>& results, const std::vector<PixbufResult>& pixbuf,
                    const Options& options)
{
    std::ofstream data(fs::path(options.out) / "bench.dat");
    data << "# index case ours_mbps stb_mbps floor_mbps rows_mbps; block 0 loads, block 1 saves\n";
    // Loads and saves go into separate blocks, each with its own index from 0, whatever order the
    // results are in.
    for (const char* op : {"load", "save"}) {
        int index = 0;
        for (const CaseResult& r : results) {
            if (r.op != op)
                continue;
            // gnuplot reads "NaN" as a missing value, so a contender that was not timed leaves a
            // gap instead of a bar.
            auto mbps = [&](double seconds) { return std::isnan(seconds) ? std::string("NaN") : Fixed(MBps(r.imageBytes, seconds), 1); };
            data << index++ << " " << std::to_string(r.bitsPerPixel) << "-" << ContentName(r.content)
                 << (r.rle ? "-rle" : "-raw") << " " << mbps(r.ours) << " " << mbps(r.stb) << " " << mbps(r.floor)
                 << " " << mbps(r.rows) << "\n";
        }
        // The last row has ended its own line, so these two line ends make two blank lines, which
        // is how gnuplot tells one index block from the next.
        data << "\n\n";
    }
    if (!pixbuf.empty()) {
        data << "# block 2: gdk_pixbuf_new_from_file; index case ours_mbps theirs_mbps\n";
        int index = 0;
        // The label is the name without its first 12 characters, so names are expected to begin
        // with "pixbuf-load-".
        for (const PixbufResult& r : pixbuf)
            data << index++ << " " << r.name.substr(std::string("pixbuf-load-").size()) << " "
                 << Fixed(MBps(r.imageBytes, r.ours), 1) << " " << Fixed(MBps(r.imageBytes, r.theirs), 1) << "\n";
        data << "\n\n";
    }

    std::ofstream plot(fs::path(options.out) / "bench.gp");
    // With gdk-pixbuf results the picture gets a third panel and is made taller to fit it. The
    // doubled backslashes leave one in the script: before an underscore it stops gnuplot from
    // setting a subscript, at the end of a line it continues the plot command.
    plot << "# gnuplot script written by tga_bench; run it in this folder.\n"
         << "set terminal pngcairo size 1800," << (pixbuf.empty() ? 1150 : 1650) << " font 'sans,10'\n"
            "set output 'bench.png'\n"
            "set multiplot layout " << (pixbuf.empty() ? 2 : 3) << ",1 title 'TGA: MB/s of image bytes, "
         << options.size << " x " << options.size << ", median of " << options.reps
         << " (log scale; higher is better)' font 'sans,13'\n"
            "set style data histograms\n"
            "set style histogram clustered gap 1\n"
            "set style fill solid 0.85 border -1\n"
            "set boxwidth 0.9\n"
            "set logscale y\n"
            "set yrange [10:*]\n"
            "set ylabel 'MB/s'\n"
            "set grid ytics mytics\n"
            "set xtics rotate by -40 scale 0 font 'sans,9'\n"
            "set key outside right top\n"
            "set lmargin at screen 0.06\n"
            "set rmargin at screen 0.84\n"
            "set title 'load (our filter + host callback | stbi\\_load | one read + row copies)'\n"
            "plot 'bench.dat' index 0 using 3:xtic(2) title 'ours' lc rgb '#1f77b4', \\\n"
            "     '' index 0 using 4 title 'stb\\_image' lc rgb '#ff7f0e', \\\n"
            "     '' index 0 using 5 title 'floor' lc rgb '#7f7f7f'\n"
            "set title 'save (our filter + host callbacks | stbi\\_write\\_tga | one write)'\n"
            "plot 'bench.dat' index 1 using 3:xtic(2) title 'ours' lc rgb '#1f77b4', \\\n"
            "     '' index 1 using 4 title 'stb\\_image\\_write' lc rgb '#ff7f0e', \\\n"
            "     '' index 1 using 5 title 'floor' lc rgb '#7f7f7f', \\\n"
            "     '' index 1 using 6 title 'header + one write per row' lc rgb '#2ca02c'\n";
    if (!pixbuf.empty())
        plot << "set title 'gdk\\_pixbuf\\_new\\_from\\_file (our loader module | the gdk-pixbuf TGA loader)'\n"
                "plot 'bench.dat' index 2 using 3:xtic(2) title 'ours (module)' lc rgb '#1f77b4', \\\n"
                "     '' index 2 using 4 title 'gdk-pixbuf TGA loader' lc rgb '#9467bd'\n";
    plot << "unset multiplot\n";
}

std::string DefaultWorkFolder()
{
    // The error_code form makes a missing /dev/shm a plain "no" instead of an exception. Write
    // access is tested as well, since the folder may exist without being usable; the system's
    // temporary folder is the fallback.
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return fs::temp_directory_path().string();
}

std::string CpuName()
{
    std::ifstream info("/proc/cpuinfo");
    // Takes the first "model name" line, as the file repeats it for each logical processor. The +
    // 2 steps over the colon and the space after it. On machines without such a line the result is
    // "unknown".
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

} // namespace

// Runs the filter-level cases, then the user-level ones, then adds the gdk-pixbuf results and the
// summary. The result files are written last, after everything has been measured. A missed target
// does not change the exit status, which is 0 for a completed run.
int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    fs::create_directories(options.out);
    // The process id keeps runs side by side out of each other's files. It also means that the
    // clean-up at the end removes only this subfolder and not the folder given with --work.
    const std::string work =
        (fs::path(options.work.empty() ? DefaultWorkFolder() : options.work) / ("tga-bench-" + std::to_string(getpid())))
            .string();
    fs::create_directories(work);

    // Collects the whole report for table.txt. The parts are also printed as they are produced, so
    // that a long run shows its progress.
    std::ostringstream table;
    table << "tga_bench: " << options.size << " x " << options.size << ", " << options.reps
          << " timed rounds after one warm-up, medians; host read buffer " << options.readBuffer
          << " bytes; files in " << work << "\n"
          << "cpu: " << CpuName() << "\n"
          << "MB/s = image bytes (width x height x bytes per pixel) / 1e6 / median seconds. "
             "Loads: floor = one read of the raw file + one copy per row;\n"
             "saves: floor = one write of the image's bytes; rows (raw saves) = our header, then one write per row\n"
             "straight from the bitmap. Targets: raw ours/floor <= 1.5, RLE load "
             "ours/stb <= 0.3, RLE save ours/stb <= 0.8.\n\n";
    if (options.filterLevel)
        table << TableHeader() << "\n";
    std::cout << table.str() << std::flush;

    std::vector<CaseResult> results;
    // With --user-only the list is empty and the filter-level part is skipped.
    for (const int32_t depth : options.filterLevel ? options.depths : std::vector<int32_t>{}) {
        for (const Content content : {Content::Noise, Content::Photo, Content::Flat}) {
            const std::string stem = std::to_string(depth) + "-" + ContentName(content);
            // Making a picture and its files is the costly part, so it is skipped when --only
            // rules out all four cases of this depth and content.
            const bool anySelected = Selected(options, "load-" + stem + "-raw") ||
                                     Selected(options, "load-" + stem + "-rle") ||
                                     Selected(options, "save-" + stem + "-raw") ||
                                     Selected(options, "save-" + stem + "-rle");
            if (!anySelected)
                continue;
            // Lives for one pass of the loop, so the buffers are freed before the next picture is
            // made. At 32 bits and 4096 x 4096, the picture alone takes 67,108,864 bytes.
            Group g(MakeImage(content, depth, options.size, options.size), work);
            const PaletteEntry* palette = depth == 8 ? g.image.palette : nullptr;
            // Both files are needed whichever cases are selected: the floor reads the raw one even
            // in an RLE load. Their contents are checked by LoadCase.
            Check(OursSave(g.rawPath, g.source, palette, false) == STATUS_SUCCESS, stem + ": raw file");
            Check(OursSave(g.rlePath, g.source, palette, true) == STATUS_SUCCESS, stem + ": RLE file");
            const std::string stbRlePath = work + "/stb-rle.tga";
            Check(StbSave(stbRlePath, g.image.width, g.image.height, g.stbComponents, g.stbInput.data(), true),
                  stem + ": stb RLE file");
            // Every case of the group reports this size next to ours, so it is taken once here,
            // before the first case copies it. The file itself is not needed after that.
            g.stbRleBytes = FileSize(stbRlePath);
            fs::remove(stbRlePath);

            for (const char* op : {"load", "save"}) {
                for (const bool rle : {false, true}) {
                    const std::string name = std::string(op) + "-" + stem + (rle ? "-rle" : "-raw");
                    if (!Selected(options, name))
                        continue;
                    CaseResult r = std::string(op) == "load" ? LoadCase(options, g, rle) : SaveCase(options, g, work, rle);
                    // Has to come before the row is made, because the name in it includes the
                    // content.
                    r.content = content;
                    results.push_back(r);
                    const std::string row = TableRow(r);
                    table << row << "\n";
                    std::cout << row << std::endl;
                }
            }
            if (!options.keep) {
                fs::remove(g.rawPath);
                fs::remove(g.rlePath);
            } else {
                // The next group writes to the same two paths, so files to be kept get a name of
                // their own, such as "24-noise-raw.tga".
                fs::rename(g.rawPath, work + "/" + stem + "-raw.tga");
                fs::rename(g.rlePath, work + "/" + stem + "-rle.tga");
            }
        }
    }
    std::vector<std::string> userLines;
    if (options.userLevel) {
        // The user-level cases share the size, rounds, folders and filters of this run. Their rows
        // go into the same table, and their result lines come back in userLines to be written at
        // the end.
        UserBenchOptions user;
        user.size = options.size;
        user.reps = options.reps;
        user.idleSeconds = options.idleSeconds;
        user.work = work;
        user.out = options.out;
        user.only = options.only;
        user.pillowScript = TGA_BENCH_PILLOW_WORKER;
        user.depths = options.depths;
        user.writers = options.writers;
        RunUserBench(user, table, userLines);
    }
    // Must wait until the user-level cases are done, as they are given the same folder.
    if (!options.keep)
        fs::remove_all(work);

    // gdk-pixbuf's rows, measured by tga_pixbuf_bench in a process of its own.
    std::vector<PixbufResult> pixbuf;
    if (!options.pixbufResults.empty()) {
        pixbuf = ReadPixbufResults(options.pixbufResults);
        std::ostringstream block;
        block << "\ngdk_pixbuf_new_from_file through our loader module against the gdk-pixbuf TGA loader (one "
                 "process, alternating, medians):\n"
              << PixbufTableHeader() << "\n";
        for (const PixbufResult& r : pixbuf)
            block << PixbufTableRow(r) << "\n";
        table << block.str();
        std::cout << block.str() << std::flush;
    }

    // Summary per target.
    struct Tally { int met = 0, total = 0; double worst = 0; };
    Tally rawLoad, rawSave, rleLoad, rleSave, memory;
    for (const CaseResult& r : results) {
        Tally& t = !r.rle ? (r.op == "load" ? rawLoad : rawSave) : (r.op == "load" ? rleLoad : rleSave);
        // Cases without a ratio are left out of the time totals, so "3 of 3 met" speaks only of
        // what was timed. Memory is counted for every case, since it is measured whether or not a
        // contender is timed.
        if (!std::isnan(r.Ratio())) {
            ++t.total;
            t.met += r.TimeMet();
            t.worst = std::max(t.worst, r.Ratio());
        }
        ++memory.total;
        memory.met += r.MemoryMet();
    }
    auto summary = [&](const char* what, const Tally& t) {
        table << "  " << Pad(what, 34, true) << t.met << " of " << t.total << " met";
        // With no timed case there is no worst ratio to show, and the line ends after "0 of 0
        // met".
        if (t.total)
            table << ", worst ratio " << Fixed(t.worst, 3);
        table << "\n";
    };
    table << "\ntargets:\n";
    summary("raw load, ours/floor <= 1.5:", rawLoad);
    summary("raw save, ours/floor <= 1.5:", rawSave);
    summary("RLE load, ours/stb <= 0.3:", rleLoad);
    summary("RLE save, ours/stb <= 0.8:", rleSave);
    table << "  " << Pad("peak filter memory <= allowed:", 34, true) << memory.met << " of " << memory.total
          << " met\n";
    if (!pixbuf.empty()) {
        Tally pixbufLoad;
        // Each line is judged by the target it carries. The 0.25 in the label below is fixed text
        // and has to be kept in step with tga_pixbuf_bench.
        for (const PixbufResult& r : pixbuf) {
            ++pixbufLoad.total;
            pixbufLoad.met += r.TimeMet();
            pixbufLoad.worst = std::max(pixbufLoad.worst, r.Ratio());
        }
        summary("gdk-pixbuf, ours/theirs <= 0.25:", pixbufLoad);
    }

    std::ofstream machine(fs::path(options.out) / "results.txt");
    // The rows above the summary have already been printed, so only the part from the targets on
    // goes to stdout here. The search relies on the exact heading written above.
    std::cout << table.str().substr(table.str().find("\ntargets:")) << "\n";
    for (const CaseResult& r : results) {
        const std::string line = MachineLine(r, options);
        machine << line << "\n";
        std::cout << line << "\n";
    }
    for (const PixbufResult& r : pixbuf) {
        machine << r.line << "\n";
        std::cout << r.line << "\n";
    }
    // These lines come last in results.txt, after the filter-level and gdk-pixbuf ones; each kind
    // is written in the order it was measured or read.
    for (const std::string& line : userLines) {
        machine << line << "\n";
        std::cout << line << "\n";
    }
    std::ofstream(fs::path(options.out) / "table.txt") << table.str();
    WritePlotFiles(results, pixbuf, options);
    std::cout << "\nwrote " << (fs::path(options.out) / "table.txt").string() << ", results.txt, bench.dat, bench.gp\n";
    return 0;
}
