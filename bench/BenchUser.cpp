// BenchUser.cpp - the user-level cases (see BenchUser.h): what a user of each library does to
// get a picture out of a TGA file or a file out of a picture.
#include "BenchUser.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "BenchContenders.h"
#include "BenchImages.h"
#include "BenchPillow.h"
#include "BenchTiming.h"
#include "KernelTestControl.h"
#include "TgaFormat.h"
#include "TgaHost.h"
#include "stb_image.h"

#ifdef TGA_BENCH_HAVE_GDK_PIXBUF
#include <gdk-pixbuf/gdk-pixbuf.h>
#endif

// Measures what a library user waits for: turning a TGA file into an 8-bit RGB(A) picture, and a
// picture into a TGA file. RunUserBench opens the host library and the Pillow process, makes one
// image per depth and content, and hands it with its files to LoadCase and SaveCase. Both check
// the contenders' output before Measure times them, then pass a UserResult to Report, which prints
// it and stores it in the shared Context. Summarise and WritePlot read those stored results, so
// they run after the last case. A failed check of our own, Pillow's or stb's output ends the whole
// process through Fail.
extern char** environ;

namespace fs = std::filesystem;

namespace bench {
namespace {

// Leaves through std::exit, which does not unwind the stack: destructors of the callers' locals do
// not run, and files the current case has put in the work folder stay there.
[[noreturn]] void Fail(const std::string& what)
{
    std::cerr << "tga_bench: " << what << "\n";
    std::exit(1);
}


bool WriteFile(const std::string& path, const void* bytes, size_t size)
{
    // Opening for output truncates, so a longer file left under the same name cannot leave old
    // bytes behind the new ones.
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// ===================================================================== pictures

// 5 bits widened by bit replication, as the host library widens them.
uint8_t Widen5(unsigned v)
{
    // The mask lets callers pass a whole shifted word: UserPicture hands in v >> 5 with the red
    // bits still above the green ones.
    v &= 31u;
    // Copying the top three bits into the low three makes the range reach both ends: 0 gives 0, 16
    // gives 128 | 4 = 132, and 31 gives 248 | 7 = 255.
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}

// The picture a user gets from a file of `image`: RGB, or RGBA for 32 bits, top row first.
std::vector<uint8_t> UserPicture(const Image& image, int32_t& channels)
{
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    // Only 32-bit images carry alpha into the picture; 8, 16 and 24 bits all give three channels.
    channels = image.bitsPerPixel == 32 ? 4 : 3;
    std::vector<uint8_t> out(pixels * static_cast<size_t>(channels));
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t* o = &out[i * static_cast<size_t>(channels)];
        switch (image.bitsPerPixel) {
        case 8: {
            // An index is one byte and the palette has 256 entries, so no index can fall outside
            // it.
            const PaletteEntry& e = image.palette[image.pixels[i]];
            o[0] = e.red, o[1] = e.green, o[2] = e.blue;
            break;
        }
        case 16: {
            // The word is stored low byte first. Bytes 1F 7C give 0x7C1F: red is 31, green 0 and
            // blue 31, which widen to 255, 0, 255. The top bit is dropped by Widen5's mask.
            const unsigned v = image.pixels[2 * i] | unsigned{image.pixels[2 * i + 1]} << 8;
            o[0] = Widen5(v >> 10), o[1] = Widen5(v >> 5), o[2] = Widen5(v);
            break;
        }
        default: {
            const uint8_t* p = &image.pixels[i * image.BytesPerPixel()];
            // The image holds blue first and the picture wants red first, so the outer two bytes
            // change places.
            o[0] = p[2], o[1] = p[1], o[2] = p[0];
            if (channels == 4)
                o[3] = p[3];
        }
        }
    }
    return out;
}

// Whether a decoder's pixels show the picture: exactly, or for 16-bit files in the top five
// bits of each channel only (peers widen 5 bits by 255/31; the host replicates bits).
// `stride` is the decoder's row length in bytes; only `channels` of its pixel size are compared.
bool ShowsPicture(const uint8_t* pixels, int64_t stride, int32_t pixelSize, const std::vector<uint8_t>& want,
                  int32_t width, int32_t height, int32_t channels, bool fiveBits)
{
    for (int32_t y = 0; y < height; ++y) {
        // The stride is 64 bits wide, so the row offset is too; a picture of 16384 x 16384 RGBA is
        // 1 GiB, and larger ones would overflow 32-bit arithmetic.
        const uint8_t* row = pixels + y * stride;
        // The wanted picture has no gap between rows, unlike the decoder's, so its row offset
        // comes from width and channels rather than from `stride`.
        const uint8_t* expected = want.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * static_cast<size_t>(channels);
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c) {
                const uint8_t got = row[x * pixelSize + c], wanted = expected[x * channels + c];
                // A shift by three drops the bits in which widening rules differ. The 5-bit value
                // 3 becomes 24 by replication and 25 by rounding 3 * 255 / 31; both give 3 again
                // here.
                if (fiveBits ? (got >> 3) != (wanted >> 3) : got != wanted)
                    return false;
            }
    }
    return true;
}

// Clamps the hint to the range 2048 to 8192: the 262144 that LoadCase passes gives 8192, and 1000
// would give 2048. LoadCase uses the result as the read buffer's share of the memory allowed for
// an RLE load.
uint64_t RleReadAhead(int32_t hint)
{
    // As an unsigned number a negative hint becomes very large, so it ends at the upper bound, not
    // the lower one.
    const auto requested = static_cast<uint32_t>(hint);
    return requested > 8192 ? 8192 : requested < 2048 ? 2048 : requested;
}

// ===================================================================== gdk-pixbuf

#ifdef TGA_BENCH_HAVE_GDK_PIXBUF
std::string GdkLoaderName(const std::string& path)
{
    // The format record belongs to gdk-pixbuf and is not freed here, whereas the three strings
    // asked of it below are copies that the caller must release with g_free.
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
    if (format == nullptr)
        return "";
    gchar* name = gdk_pixbuf_format_get_name(format);
    gchar* description = gdk_pixbuf_format_get_description(format);
    gchar* license = gdk_pixbuf_format_get_license(format);
    // Copies the strings into `text` before they are freed, with "?" for one that is null, since a
    // std::string cannot be built from a null pointer.
    std::string text = std::string(name ? name : "?") + " (" + (description ? description : "?") + ", " +
                       (license ? license : "?") + ")";
    g_free(name);
    g_free(description);
    g_free(license);
    return text;
}
#endif

// ===================================================================== files

const char* MagickProgram()
{
    // /usr/local may hold a stand-in of the same name; ImageMagick's own binaries live here.
    for (const char* candidate : {"/usr/bin/convert-im6.q16", "/usr/bin/convert", "/usr/bin/magick"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    // With null, RunUserBench writes no ImageMagick files, and the introduction says that none was
    // found.
    return nullptr;
}

// The first word must be the program's path, because posix_spawn does not search PATH, and `words`
// must not be empty. Blocks until the program ends.
bool RunProgram(const std::vector<std::string>& words)
{
    // Holds pointers into the strings of `words`, which therefore have to stay unchanged until the
    // spawn has happened.
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    // The argument list ends at a null pointer; without it the spawn would read past the vector.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // Only a normal exit with code 0 counts. A program killed by a signal has no exit code, so
    // WIFEXITED is tested before WEXITSTATUS is read.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes the binary PAM form that ImageMagick reads as its source. `pixels` must hold exactly
// width x height x channels bytes, rows top first, since the header announces that many samples of
// one byte each.
bool WritePam(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height,
              int32_t channels)
{
    std::ofstream out(path, std::ios::binary);
    // The pixel bytes start right after the newline that follows ENDHDR; one more character here
    // would shift every sample.
    out << "P7\nWIDTH " << width << "\nHEIGHT " << height << "\nDEPTH " << channels << "\nMAXVAL 255\nTUPLTYPE "
        << (channels == 4 ? "RGB_ALPHA" : "RGB") << "\nENDHDR\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    return static_cast<bool>(out);
}

// The image type and depth a TGA file's header gives.
bool HeaderIs(const std::string& path, int32_t depth, bool rle)
{
    std::string bytes;
    // A TGA header is 18 bytes long; the size test also covers the reads at offsets 2 and 16
    // below.
    if (!ReadWholeFile(path, bytes) || bytes.size() < 18)
        return false;
    // Goes through uint8_t because plain char may be signed, which would make bytes of 128 and
    // more negative.
    const int32_t type = static_cast<uint8_t>(bytes[2]);
    // Bit 3 of the image type marks run-length coding: type 2 is raw true colour and 2 + 8 = 10 is
    // the same in RLE, as 1 and 9 are for palette images.
    return static_cast<uint8_t>(bytes[16]) == depth && ((type & 8) != 0) == rle;
}

// ===================================================================== results

struct UserResult {
    std::string op;     // load or save
    std::string writer; // whose file a load reads: ours, pillow, magick
    int32_t depth = 0;
    Content content = Content::Noise;
    bool rle = false;
    uint64_t pictureBytes = 0;
    // NaN means "not measured". It passes through divisions, so a ratio with a missing side is NaN
    // too, and Fixed prints it as "-".
    double host = std::nan(""), pillow = std::nan(""), stb = std::nan(""), gdk = std::nan("");
    // Saves: the floor (the same bytes, one write per MiB), the plain save, a save with a postage
    // stamp, and a save through a caller's writer.
    double floor = std::nan(""), plain = std::nan(""), stamp = std::nan(""), stream = std::nan("");
    double threads[4] = {std::nan(""), std::nan(""), std::nan(""), std::nan("")}; // 1, 2, 4, 8
    std::string notes;
    uint64_t peakBytes = 0, allowedBytes = 0; // saves: beyond the picture, to a disk file
    uint64_t streamPeakBytes = 0;             // saves: beyond the picture, through a writer
    uint64_t fileBytes = 0;

    bool cold = false; // timed after a pause (--cold)

    // The fastest of Pillow, stb_image and gdk-pixbuf where they read the file.
    double FastestPeer() const
    {
        // Starts as NaN, which is also the answer when none of the three peers has a figure.
        double fastest = std::nan("");
        for (const double peer : {pillow, stb, gdk})
            if (!std::isnan(peer) && !(peer >= fastest))
                fastest = peer;
        // The negated comparison above lets the first figure in, since nothing compares >= with
        // NaN. With Pillow at 20 ms, stb at 15 ms and no gdk figure, `fastest` goes from NaN to 20
        // and then to 15.
        return fastest;
    }
    std::string Name() const
    {
        // Loads end in "/" and the writer, since the same picture is loaded from up to three
        // files; saves have no such suffix. RunUserBench builds the part before the slash by hand
        // to test a selection, so both must keep the same shape.
        return op + "-" + std::to_string(depth) + "-" + ContentName(content) + (rle ? "-rle" : "-raw") +
               (op == "load" ? "/" + writer : "");
    }
    // Each target: its ratio (NaN where the case has none) and limit.
    struct Target {
        // Points at a string literal, so a Target can be copied and kept without owning the text.
        const char* what;
        double ratio;
        double limit;
    };
    std::vector<Target> Targets(int32_t size) const
    {
        // Builds the list afresh from the current figures, so it means something only after the
        // medians are stored. Row, MachineLine and Summarise all take their verdicts from it,
        // which keeps the limits in one place.
        std::vector<Target> t;
        if (op == "load")
            t.push_back({"host/fastest", host / FastestPeer(), cold ? 0.8 : 0.5});
        // A ratio at or below its limit is a pass: a host load of 8 ms against Pillow's 20 ms
        // gives 0.4 and meets 0.5, but against stb's 20 ms the same 0.4 misses 0.3.
        if (op == "load" && rle) {
            t.push_back({"host/pillow", host / pillow, 0.5});
            t.push_back({"host/stb", host / stb, 0.3});
        } else if (op == "load") {
            // Raw loads alone have a floor and runs with several threads, and the eight-thread
            // target is asked only from a side of 4096 upward.
            t.push_back({"host/pillow", host / pillow, 0.7});
            t.push_back({"host/floor", host / floor, depth == 16 ? 1.5 : 1.3});
            if (size >= 4096)
                t.push_back({"x8/pillow", threads[3] / pillow, 0.25});
        } else if (rle) {
            t.push_back({"host/pillow", host / pillow, depth == 24 || depth == 32 ? 0.5 : 0.7});
            t.push_back({"host/stb", host / stb, 0.5});
            t.push_back({"host/plain", host / plain, 1.01});
        } else {
            // For a raw save the floor writes the same bytes the host produced, so the share above
            // 1.0 is the cost of making them and of the way the host writes its file.
            t.push_back({"host/floor", host / floor, 1.15});
            t.push_back({"host/plain", host / plain, 1.01});
        }
        return t;
    }
};

std::string Ms(double seconds)
{
    // Below a millisecond one decimal would say too little: 0.0004 s prints as "0.400" and 0.0123
    // s as "12.3". NaN fails the comparison and comes out of Fixed as "-".
    return Fixed(seconds * 1e3, seconds < 1e-3 ? 3 : 1);
}

std::string Header()
{
    // The widths and their order are repeated in Row; a column added or widened here has to change
    // there as well, or the table no longer lines up.
    return Pad("case", 30, true) + Pad("host ms", 9) + Pad("x2 ms", 8) + Pad("x4 ms", 8) + Pad("x8 ms", 8) +
           Pad("pillow", 9) + Pad("stb", 8) + Pad("gdk", 8) + Pad("floor", 8) + Pad("plain", 8) + Pad("stamp", 8) +
           Pad("stream", 8) + Pad("h/pil", 7) + Pad("h/stb", 7) + Pad("x8/pil", 7) + Pad("h/flr", 7) +
           Pad("h/pln", 7) + Pad("met", 5) + Pad("peak mem", 10) + Pad("stream", 10) + Pad("allowed", 10) + "  notes";
}

std::string Row(const UserResult& r, int32_t size)
{
    bool met = true, any = false;
    for (const auto& t : r.Targets(size)) {
        // A missing ratio spoils "yes" without setting `any`. So "yes" means that each target had
        // a figure within its limit, and "-" that no target had a figure at all. Summarise treats
        // it differently and leaves missing ratios out of its count.
        if (std::isnan(t.ratio)) {
            met = false;
            continue;
        }
        any = true;
        met = met && t.ratio <= t.limit;
    }
    // Zero stands for no measurement and prints as "-"; 262144 bytes print as "256.0 kB".
    auto kb = [](uint64_t bytes) { return bytes ? Fixed(static_cast<double>(bytes) / 1024.0, 1) + " kB" : "-"; };
    return Pad(r.Name(), 30, true) + Pad(Ms(r.host), 9) + Pad(Ms(r.threads[1]), 8) + Pad(Ms(r.threads[2]), 8) +
           Pad(Ms(r.threads[3]), 8) + Pad(Ms(r.pillow), 9) + Pad(Ms(r.stb), 8) + Pad(Ms(r.gdk), 8) +
           Pad(Ms(r.floor), 8) + Pad(Ms(r.plain), 8) + Pad(Ms(r.stamp), 8) + Pad(Ms(r.stream), 8) +
           Pad(Fixed(r.host / r.pillow, 3), 7) + Pad(Fixed(r.host / r.stb, 3), 7) +
           Pad(Fixed(r.threads[3] / r.pillow, 3), 7) + Pad(Fixed(r.host / r.floor, 3), 7) +
           Pad(Fixed(r.host / r.plain, 3), 7) + Pad(any ? (met ? "yes" : "NO") : "-", 5) + Pad(kb(r.peakBytes), 10) +
           Pad(kb(r.streamPeakBytes), 10) + Pad(kb(r.allowedBytes), 10) + "  " + r.notes;
}

std::string MachineLine(const UserResult& r, int32_t size, int32_t reps, bool cold)
{
    std::ostringstream line;
    // Writes "nan" where the table shows "-", so that a program reading the line finds something
    // it can parse as a number. Six decimals keep whole microseconds.
    auto number = [](double v) { return std::isnan(v) ? std::string("nan") : Fixed(v, 6); };
    // One line of key=value fields separated by spaces, so no value may contain a space. The
    // free-text notes are left out for that reason.
    line << "tga-bench-user case=" << r.Name() << " op=" << r.op << " writer=" << (r.op == "load" ? r.writer : "-")
         << " bpp=" << r.depth << " content=" << ContentName(r.content) << " compression=" << (r.rle ? "rle" : "raw")
         << " width=" << size << " height=" << size << " reps=" << reps << " cold=" << (cold ? 1 : 0)
         << " picture_bytes=" << r.pictureBytes
         << " host_s=" << number(r.host) << " threads2_s=" << number(r.threads[1])
         << " threads4_s=" << number(r.threads[2]) << " threads8_s=" << number(r.threads[3])
         << " pillow_s=" << number(r.pillow) << " stb_s=" << number(r.stb) << " gdk_s=" << number(r.gdk)
         << " floor_s=" << number(r.floor) << " plain_s=" << number(r.plain) << " stamp_s=" << number(r.stamp)
         << " stream_s=" << number(r.stream) << " file_bytes=" << r.fileBytes << " peak_bytes=" << r.peakBytes
         << " stream_peak_bytes=" << r.streamPeakBytes << " allowed_bytes=" << r.allowedBytes;
    // Each target carries its own limit, ratio and verdict: a host/stb ratio of 0.25 appears as
    // target_host/stb<=0.30=0.250000:met.
    for (const auto& t : r.Targets(size))
        line << " target_" << t.what << "<=" << Fixed(t.limit, 2) << "=" << number(t.ratio) << ":"
             << (std::isnan(t.ratio) ? "nan" : t.ratio <= t.limit ? "met" : "missed");
    return line.str();
}

// ===================================================================== the cases

struct Context {
    // This reference, `table` and `machine` belong to RunUserBench's caller and must outlive the
    // context.
    const UserBenchOptions& options;
    // Opened and closed by RunUserBench; the cases borrow it.
    TgaHost* host = nullptr;
    Pillow pillow;
    const char* magick = nullptr;
    // Whether gdk-pixbuf takes part. RunUserBench decides it for good once it has asked which
    // loader handles our first file.
    bool gdk = false;
    std::ostream& table;
    std::vector<std::string>& machine;
    // Filled by Report in the order the cases run; Summarise and WritePlot keep that order.
    std::vector<UserResult> results;
    bool allChecked = true;
};

bool Selected(const UserBenchOptions& options, const std::string& name)
{
    // An empty list of filters means that everything runs.
    if (options.only.empty())
        return true;
    // One matching part is enough, and it may lie anywhere in the name: "save-24" picks the raw
    // and the RLE saves of all three contents at 24 bits.
    return std::any_of(options.only.begin(), options.only.end(),
                       [&](const std::string& part) { return name.find(part) != std::string::npos; });
}

void Report(Context& context, const UserResult& r)
{
    const std::string row = Row(r, context.options.size);
    context.table << row << "\n";
    // std::endl flushes, so a row can be seen as soon as its case is done, which matters in a run
    // that may take very long.
    std::cout << row << std::endl;
    context.machine.push_back(
        MachineLine(r, context.options.size, context.options.reps, context.options.idleSeconds > 0));
    // Keeps a copy, as the caller's result is a local that ends with the case.
    context.results.push_back(r);
}

TgaLoadOptions UserLoadOptions(int32_t threads)
{
    TgaLoadOptions options;
    // Comes before the assignments, which then replace just the fields that matter here.
    TgaLoadOptionsInit(&options);
    // Asks for RGB or RGBA whatever the file's depth, so palette and 16-bit files can be compared
    // with UserPicture's output byte for byte.
    options.form = TGA_LOAD_RGB_OR_RGBA;
    options.threads = threads;
    // The benchmark's own files: 16384 x 16384 and larger pass the default limits.
    options.maxBytes = options.maxPixels = TGA_HOST_NO_LIMIT;
    return options;
}

// Works in three stages: Pillow's decoding settles what the file holds, then the host library, stb
// and gdk-pixbuf are checked against that, and only then are all of them timed together. `shown`
// is UserPicture's result for `image` and `channels` its channel count.
void LoadCase(Context& context, const Image& image, const std::vector<uint8_t>& shown, int32_t channels,
              const std::string& path, const std::string& writer, bool rle, Content content)
{
    UserResult r;
    r.op = "load";
    r.cold = context.options.idleSeconds > 0;
    r.writer = writer;
    r.depth = image.bitsPerPixel;
    r.content = content;
    r.rle = rle;
    r.pictureBytes = shown.size();
    r.fileBytes = FileSize(path);
    // Taken only now because Name puts together the fields set above.
    const std::string name = r.Name();
    const bool fiveBits = image.bitsPerPixel == 16;

    // What the file holds: our files hold the picture; another writer's file holds what that
    // writer made of it (ImageMagick may merge colours of an 8-bit picture), which Pillow reads
    // as the reference, and in which every decoder must then agree with it.
    std::vector<uint8_t> foreign; // another writer's picture, as Pillow reads it
    // Separate from `fiveBits`: for our own files the host's output must equal `shown` exactly,
    // because Widen5 uses the host's rule. It is relaxed to five bits only when the reference is
    // Pillow's own reading of a 16-bit file.
    bool foreignFiveBits = false;
    {
        const std::string decoded = context.options.work + "/pillow-decoded.raw";
        // The worker writes the pixels to `decoded` and answers with the mode, the width and the
        // height. Ask waits for that answer, so the file can be read straight afterwards.
        std::istringstream words(context.pillow.Ask("decode " + path + " " + decoded));
        std::string mode;
        int32_t w = 0, h = 0;
        words >> mode >> w >> h;
        std::string bytes;
        // Any mode but RGBA is taken as three bytes per pixel.
        const int32_t got = mode == "RGBA" ? 4 : 3;
        if (!ReadWholeFile(decoded, bytes) || w != image.width || h != image.height)
            Fail(name + ": Pillow cannot read the file");
        // The decoded file is as large as the picture, so it goes as soon as its bytes are in
        // memory.
        fs::remove(decoded);
        if (writer != "ours") {
            // A foreign file must have the channel count of our picture, since the later
            // comparisons step through the reference by `channels`.
            if (got != channels)
                Fail(name + ": Pillow reads " + mode + " where the picture is " + (channels == 4 ? "RGBA" : "RGB"));
            foreign.assign(bytes.begin(), bytes.end());
            foreignFiveBits = fiveBits; // Pillow widens 5 bits its own way
        } else if (!ShowsPicture(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t{w} * got, got, shown, w, h,
                                 std::min(got, channels), fiveBits)) {
            Fail(name + ": Pillow's picture is not the file's");
        }
    }
    // The reference for every decoder checked below.
    const std::vector<uint8_t>& want = writer != "ours" ? foreign : shown;

    // Ours, checked, with the filter's peak memory.
    {
        // Resets the peak first and then notes what is live, so that the later difference counts
        // only what this one load adds.
        kernel_test::ResetPeak();
        const uint64_t before = kernel_test::LiveBytes();
        TgaPicture picture{};
        TgaHostError error{};
        const TgaLoadOptions load = UserLoadOptions(1);
        if (TgaHostLoad(context.host, path.c_str(), &load, &picture, &error) != TGA_HOST_OK)
            Fail(name + ": host load: " + error.message);
        r.peakBytes = kernel_test::PeakLiveBytes() - before;
        // One row of up to four bytes a pixel, with four pixels to spare, plus the read buffer. At
        // a width of 4096 that is 16400 + 262144 = 278544 bytes for a raw file and 16400 + 8192 =
        // 24592 for RLE.
        r.allowedBytes = (static_cast<uint64_t>(image.width) + 4) * 4 + (rle ? RleReadAhead(256 * 1024) : 256 * 1024);
        // The channel count is tested first, because ShowsPicture is told to step by `channels`
        // and would misread a picture of another form.
        const bool same = picture.channels == channels &&
                          ShowsPicture(picture.pixels, picture.stride, channels, want, image.width, image.height,
                                       channels, foreignFiveBits);
        // Freed before the verdict is acted on; `same` already holds all that is needed from the
        // pixels.
        TgaPictureFree(&picture);
        if (!same)
            Fail(name + ": the host library's picture is not the file's");
        // A load split into parts has to give the same picture as the load in one part, so each
        // thread count that is timed is checked first. RLE files get one such check, with two
        // threads asked for.
        for (const int32_t threads : {2, 4, 8}) {
            const TgaLoadOptions parts = UserLoadOptions(threads);
            TgaPicture p{};
            const bool ok = TgaHostLoad(context.host, path.c_str(), &parts, &p, &error) == TGA_HOST_OK &&
                            ShowsPicture(p.pixels, p.stride, channels, want, image.width, image.height, channels,
                                         foreignFiveBits);
            TgaPictureFree(&p);
            if (!ok)
                Fail(name + ": the host library's picture in " + std::to_string(threads) + " parts is not the file's");
            if (rle)
                break; // RLE files decode in one call whatever is asked
        }
    }
    // stb_image.
    {
        int32_t w = 0, h = 0, c = 0;
        uint8_t* pixels = StbLoad(path, w, h, c);
        // The null test stands first, so the pixels are looked at only after a successful load.
        // stb's rows have no gap, hence a stride of w * c, and an extra alpha channel is passed
        // over by comparing the smaller channel count.
        const bool same = pixels != nullptr && w == image.width && h == image.height &&
                          ShowsPicture(pixels, int64_t{w} * c, c, want, w, h, std::min(c, channels), fiveBits);
        StbFree(pixels);
        if (!same)
            Fail(name + ": stb_image's picture is not the file's");
    }
    // gdk-pixbuf: a loader that refuses a file or decodes it otherwise is reported, not timed.
    bool gdkTimed = false;
#ifdef TGA_BENCH_HAVE_GDK_PIXBUF
    if (context.gdk) {
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
        if (pixbuf == nullptr) {
            r.notes += std::string("gdk-pixbuf refuses the file (") + (error ? error->message : "?") + "); ";
        } else {
            const int32_t c = gdk_pixbuf_get_n_channels(pixbuf);
            // gdk-pixbuf may pad its rows, so the stride comes from the pixbuf and is not worked
            // out from the width.
            const bool same = gdk_pixbuf_get_width(pixbuf) == image.width &&
                              gdk_pixbuf_get_height(pixbuf) == image.height &&
                              ShowsPicture(gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_rowstride(pixbuf), c, want,
                                           image.width, image.height, std::min(c, channels), fiveBits);
            if (same)
                gdkTimed = true;
            else
                r.notes += "gdk-pixbuf decodes another picture, not timed; ";
            g_object_unref(pixbuf);
        }
        // On failure the error object belongs to the caller, and its message has been copied into
        // the notes by now.
        if (error != nullptr)
            g_error_free(error);
    }
#endif

    // The lambdas added below hold references to locals of this function, so those locals must
    // live until Measure has returned.
    std::vector<Contender> contenders;
    // Raw files: the floor, one read of the file and one copy of its pixel bytes a row, into
    // buffers held from run to run.
    std::string fileBytes;
    uint64_t pixelOffset = 0;
    bool bottomUp = false;
    AlignedBytes fileBuffer;
    // Has the file's own depth, not the picture's, so that the floor copies rows without
    // converting a pixel.
    HostBitmap floorTarget(image.width, image.height, image.bitsPerPixel);
    if (!rle) {
        if (!ReadWholeFile(path, fileBytes) || !RawPixelLayout(fileBytes, pixelOffset, bottomUp))
            Fail(name + ": the file's layout");
        fileBuffer = AlignedBytes(fileBytes.size());
        std::string().swap(fileBytes); // only its size is needed from here on
        // An untimed trial that makes sure the read works before it becomes a contender.
        if (!FloorLoad(path, fileBuffer, r.fileBytes, pixelOffset, bottomUp, floorTarget))
            Fail(name + ": the floor's read");
        contenders.push_back({"floor",
                              [&] {
                                  return FloorLoad(path, fileBuffer, r.fileBytes, pixelOffset, bottomUp,
                                                   floorTarget);
                              },
                              nullptr, {}});
    }
    // Passes the picture from the timed load to the untimed clean-up, so the cost of freeing it
    // stays out of the figure. Each load is followed by its clean-up before the next contender
    // runs, which lets all thread counts share one variable.
    TgaPicture held{};
    auto freeHeld = [&] { TgaPictureFree(&held); };
    for (const int32_t threads : {1, 2, 4, 8}) {
        if (rle && threads > 1)
            break;
        // The number in the name is read back after the timing to find the slot for the median.
        contenders.push_back({"host" + std::to_string(threads),
                              [&, threads] {
                                  // `threads` is captured by value, since the loop variable is
                                  // gone by the time Measure calls this.
                                  const TgaLoadOptions load = UserLoadOptions(threads);
                                  return TgaHostLoad(context.host, path.c_str(), &load, &held, nullptr) == TGA_HOST_OK;
                              },
                              freeHeld, {}});
    }
    // Has no `run`: the worker measures itself and answers in seconds, so the trip through the
    // pipes is not counted.
    contenders.push_back({"pillow", nullptr, nullptr, {}, [&] { return context.pillow.Timed("load " + path); }});
    contenders.push_back(StbLoadContender(path));
#ifdef TGA_BENCH_HAVE_GDK_PIXBUF
    GdkPixbuf* pixbuf = nullptr;
    if (gdkTimed)
        contenders.push_back({"gdk",
                              [&] {
                                  pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
                                  return pixbuf != nullptr;
                              },
                              [&] {
                                  // Measure calls the clean-up before it looks at whether the run
                                  // succeeded, so the pointer can be null here.
                                  if (pixbuf != nullptr)
                                      g_object_unref(pixbuf);
                                  pixbuf = nullptr;
                              },
                              {}});
#endif
    Measure(contenders, context.options.reps, name, context.options.idleSeconds);
    for (const Contender& c : contenders) {
        const double median = Median(c.seconds);
        if (c.name.rfind("host", 0) == 0) {
            const int32_t threads = std::atoi(c.name.c_str() + 4);
            // Thread counts 1, 2, 4 and 8 go to slots 0, 1, 2 and 3: "host4" is read as 4 and
            // lands in slot 2. Another count would fall into the last slot.
            r.threads[threads == 1 ? 0 : threads == 2 ? 1 : threads == 4 ? 2 : 3] = median;
            if (threads == 1)
                r.host = median;
        } else if (c.name == "pillow") {
            r.pillow = median;
        } else if (c.name == "floor") {
            r.floor = median;
        } else if (c.name == "stb") {
            r.stb = median;
        } else if (c.name == "gdk") {
            r.gdk = median;
        }
    }
    Report(context, r);
}

// The floor of a save: the file's own bytes, already made, written into a new file in the same
// folder with one write per MiB.
bool FloorWrites(const std::string& path, const std::string& bytes)
{
    constexpr size_t kPiece = size_t{1} << 20;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = true;
    // A file of 2.5 MiB takes three writes, of 1, 1 and 0.5 MiB; an empty one takes none. A write
    // that stores less than asked ends the loop and counts as a failure.
    for (size_t at = 0; written && at < bytes.size(); at += kPiece) {
        const size_t piece = std::min(kPiece, bytes.size() - at);
        written = ::write(fd, bytes.data() + at, piece) == static_cast<ssize_t>(piece);
    }
    // The close stands first in the condition so that it happens even after a failed write; an
    // error it reports also makes the save fail.
    return ::close(fd) == 0 && written;
}

// A caller's writer for TgaHostSaveWriter that puts each block into a descriptor.
int32_t WriteToDescriptor(void* context, const uint8_t* bytes, uint64_t count)
{
    // The caller passes the address of its descriptor, which must stay valid for the whole save.
    const int fd = *static_cast<int*>(context);
    // A write may accept only part of a block, so the loop carries on from the first byte not yet
    // taken.
    while (count > 0) {
        const ssize_t wrote = ::write(fd, bytes, count);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no error, so EIO stands in for it; trying again could loop
        // without end.
        if (wrote <= 0)
            return wrote < 0 ? errno : EIO;
        bytes += wrote;
        count -= static_cast<uint64_t>(wrote);
    }
    return 0;
}

bool StreamSave(TgaHost* host, const TgaPicture& picture, const TgaSaveOptions& options, const std::string& path)
{
    // Not const, because its address is handed to the writer as a plain void pointer.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool saved = TgaHostSaveWriter(host, &picture, &options, WriteToDescriptor, &fd, nullptr) == TGA_HOST_OK;
    // As in FloorWrites, the close is evaluated first so that a failed save does not leak the
    // descriptor.
    return ::close(fd) == 0 && saved;
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
int64_t StatusBytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(std::string(key) + ":", 0) == 0)
            return std::atoll(line.c_str() + std::strlen(key) + 1) * 1024;
    return -1;
}

// The memory `step` takes beyond what the process holds when it starts, measured in a child
// process of its own: there the allocator hands every block of 64 KiB or more straight from the
// system and gives freed memory back, so that memory an earlier case left in its free lists
// cannot hide what this step takes, and the step runs once before it is measured, so that the
// code it runs is already in the child's resident set. Writing 5 to clear_refs sets the peak
// resident set to the resident set; the peak over the step, less that, is the answer. -1 when
// the system cannot tell.
int64_t ExtraPeakBytes(const std::function<bool()>& step)
{
    // The child sends its one number back through this pipe, since nothing it changes in its own
    // memory reaches the parent.
    int answer[2];
    if (pipe(answer) != 0)
        return -1;
    // The child starts with a copy of the parent's memory, so `step` finds the host, the picture
    // and the paths it refers to without any hand-over.
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        // Setting the threshold by hand also stops glibc from raising it by itself when large
        // blocks are freed, which would move later blocks into the heap.
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        int64_t extra = -1;
        const bool warm = step();
        // Gives back what the warm-up run freed, so that it does not lift the baseline and hide
        // part of the second run.
        malloc_trim(0);
        std::ofstream clear("/proc/self/clear_refs");
        // The flush makes the write happen now, before VmRSS is read; left in the stream's buffer,
        // it would reset the peak too late. If the file cannot be opened or written, `before`
        // becomes -1 and the answer stays -1.
        clear << "5" << std::flush;
        const int64_t before = clear ? StatusBytes("VmRSS") : -1;
        if (warm && before >= 0 && step()) {
            const int64_t peak = StatusBytes("VmHWM");
            // With 40 MiB resident before and a peak of 41 MiB the answer is 1 MiB. A peak below
            // the baseline counts as zero, which keeps -1 free to mean "unknown".
            extra = peak < 0 ? -1 : std::max<int64_t>(0, peak - before);
        }
        const ssize_t sent = write(answer[1], &extra, sizeof extra);
        // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent,
        // whose text would otherwise be printed twice.
        _exit(sent == static_cast<ssize_t>(sizeof extra) ? 0 : 1);
    }
    // The parent has to close its own copy of the writing end, or the read below would wait for
    // ever if the child died without answering.
    close(answer[1]);
    int64_t extra = -1;
    if (child < 0 || read(answer[0], &extra, sizeof extra) != static_cast<ssize_t>(sizeof extra))
        extra = -1;
    close(answer[0]);
    // Collects the child so that it does not stay behind as a zombie for the rest of the run.
    if (child > 0)
        waitpid(child, nullptr, 0);
    return extra;
}

// What the save case checks once, before timing: every contender's file reads back as the
// picture (Pillow's and stb's through their own readers), and ours in every variant is the same
// file but for what the variant changes.
void CheckSaveFiles(Context& context, const Image& image, const TgaPicture& picture, const std::string& name,
                    const std::map<std::string, std::string>& paths, const std::string& pillowName,
                    const std::vector<uint8_t>& stbInput, int32_t stbComponents, bool rle)
{
    TgaPicture back{};
    TgaHostError error{};
    const TgaLoadOptions load = UserLoadOptions(1);
    // At 8 bits the file is loaded with the default options instead of being asked for as RGB(A).
    // TgaPictureColour then gives the colour of a pixel on both sides, so the comparison does not
    // depend on the form of either picture.
    TgaLoadOptions native;
    TgaLoadOptionsInit(&native);
    for (const char* variant : {"host", "stamp", "plain"}) {
        const bool loaded = TgaHostLoad(context.host, paths.at(variant).c_str(),
                                        image.bitsPerPixel == 8 ? &native : &load, &back, &error) == TGA_HOST_OK;
        // The sizes are compared first, since the loops below use the coordinates of `picture` on
        // `back` as well.
        bool same = loaded && back.width == picture.width && back.height == picture.height;
        for (int32_t y = 0; same && y < picture.height; ++y)
            for (int32_t x = 0; same && x < picture.width; ++x) {
                uint8_t a[4], b[4];
                TgaPictureColour(&picture, x, y, a);
                TgaPictureColour(&back, x, y, b);
                for (int c = 0; c < 3; ++c)
                    same = same && (image.bitsPerPixel == 16 ? (a[c] >> 3) == (b[c] >> 3) : a[c] == b[c]);
            }
        TgaPictureFree(&back);
        if (!same)
            Fail(name + ": the host library's " + variant + " file does not load back as the picture");
    }
    std::string host, stream, plain, floor;
    if (!ReadWholeFile(paths.at("host"), host) || !ReadWholeFile(paths.at("stream"), stream) ||
        !ReadWholeFile(paths.at("plain"), plain) || !ReadWholeFile(paths.at("floor"), floor))
        Fail(name + ": our files");
    // These can be equal only because the metadata carries a fixed time; with the current time the
    // two saves could differ in their date fields.
    if (stream != host || floor != host)
        Fail(name + ": the stream save or the floor's writes are not the file TgaHostSave writes");
    // The full file must be longer by exactly the extension area and the footer, and equal to the
    // plain one from just after the descriptor byte to the plain file's end. The size is tested
    // first, so the compared range is known to lie inside both.
    if (host.size() != plain.size() + TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE ||
        host.compare(TGA_DESCRIPTOR_AT + 1, plain.size() - TGA_DESCRIPTOR_AT - 1, plain, TGA_DESCRIPTOR_AT + 1) != 0)
        Fail(name + ": the plain file is not the host library's without its trailer");
    context.pillow.Ask("save " + pillowName + " " + paths.at("pillow") + (rle ? " rle" : " raw"));
    {
        const std::string decoded = context.options.work + "/pillow-decoded.raw";
        std::istringstream words(context.pillow.Ask("decode " + paths.at("pillow") + " " + decoded));
        std::string mode;
        int32_t w = 0, h = 0;
        words >> mode >> w >> h;
        // Checks the dimensions Pillow reads back, and in the header that the file has the depth
        // and compression the case is named after.
        if (w != picture.width || h != picture.height || !HeaderIs(paths.at("pillow"), image.bitsPerPixel, rle))
            Fail(name + ": Pillow's file is not the picture's");
        fs::remove(decoded);
    }
    if (!StbSave(paths.at("stb"), picture.width, picture.height, stbComponents, stbInput.data(), rle))
        Fail(name + ": stb_image_write");
    int32_t w = 0, h = 0, c = 0;
    uint8_t* read = StbLoad(paths.at("stb"), w, h, c);
    // The bytes are compared from three components upward; for one and two components the
    // dimensions alone decide.
    const bool same = read != nullptr && w == picture.width && h == picture.height &&
                      (stbComponents < 3 || std::memcmp(read, stbInput.data(), stbInput.size()) == 0);
    StbFree(read);
    if (!same)
        Fail(name + ": stb_image_write's file does not read back");
}

// Saves every variant once, has CheckSaveFiles compare the files, measures memory in child
// processes, and then times the contenders. They write to the same paths again and again, so a
// timed save replaces an existing file.
void SaveCase(Context& context, const Image& image, const TgaPicture& picture, const std::string& pillowName,
              const std::vector<uint8_t>& stbInput, int32_t stbComponents, bool rle, Content content)
{
    UserResult r;
    r.op = "save";
    r.cold = context.options.idleSeconds > 0;
    r.depth = image.bitsPerPixel;
    r.content = content;
    r.rle = rle;
    r.pictureBytes = static_cast<uint64_t>(picture.stride) * static_cast<uint64_t>(picture.height);
    const std::string name = r.Name();
    const std::string work = context.options.work;
    std::map<std::string, std::string> paths;
    for (const char* who : {"host", "plain", "stamp", "stream", "pillow", "stb", "floor"})
        paths[who] = work + "/user-" + who + ".tga";
    // A fixed date, so that every variant writes the same bytes; the date costs the same.
    TgaMetadata metadata;
    TgaMetadataInit(&metadata);
    metadata.time = 1700000000;
    TgaSaveOptions save;
    TgaSaveOptionsInit(&save);
    save.depth = image.bitsPerPixel;
    save.rle = rle ? 1 : 0;
    // A pointer and not a copy: `metadata` must outlive each save made with these options or with
    // `stamp`, which is copied from them.
    save.metadata = &metadata;
    TgaSaveOptions plain = save;
    plain.plain = 1;
    // The plain file carries no extension area, so there is nowhere for the metadata to go.
    plain.metadata = nullptr;
    TgaSaveOptions stamp = save;
    stamp.thumbnail = 1;
    auto hostSave = [&](const TgaSaveOptions& options, const char* who) {
        return TgaHostSave(context.host, &picture, paths.at(who).c_str(), &options, nullptr) == TGA_HOST_OK;
    };
    TgaHostError error{};
    // The list holds pointers, so the options themselves are not copied, and `who` is both the key
    // of the path and the label in an error message.
    for (const auto& [options, who] : {std::pair{&save, "host"}, {&plain, "plain"}, {&stamp, "stamp"}})
        if (TgaHostSave(context.host, &picture, paths.at(who).c_str(), options, &error) != TGA_HOST_OK)
            Fail(name + ": host save (" + who + "): " + error.message);
    if (!StreamSave(context.host, picture, save, paths.at("stream")))
        Fail(name + ": host stream save");
    std::string ours;
    // The floor writes the very bytes of the host's file, so the host save has to come first.
    // `ours` stays in memory because the timed floor writes it again each round.
    if (!ReadWholeFile(paths.at("host"), ours) || !FloorWrites(paths.at("floor"), ours))
        Fail(name + ": the floor's writes");
    CheckSaveFiles(context, image, picture, name, paths, pillowName, stbInput, stbComponents, rle);
    r.fileBytes = ours.size();

    // The memory a save takes beyond the picture, to a disk file and through a writer.
    r.peakBytes = static_cast<uint64_t>(std::max<int64_t>(0, ExtraPeakBytes([&] { return hostSave(save, "host"); })));
    // An unknown result of -1 becomes 0 here, as for the disk file above, and Row prints 0 as "-".
    r.streamPeakBytes = static_cast<uint64_t>(
        std::max<int64_t>(0, ExtraPeakBytes([&] { return StreamSave(context.host, picture, save, paths.at("stream")); })));
    // 2 MiB, or 2097152 bytes, whatever the size of the picture: a save is meant to work in pieces
    // and not to hold a second copy.
    r.allowedBytes = uint64_t{2} << 20;

    std::vector<Contender> contenders;
    contenders.push_back({"host", [&] { return hostSave(save, "host"); }, nullptr, {}});
    contenders.push_back({"plain", [&] { return hostSave(plain, "plain"); }, nullptr, {}});
    contenders.push_back({"stamp", [&] { return hostSave(stamp, "stamp"); }, nullptr, {}});
    contenders.push_back({"stream", [&] { return StreamSave(context.host, picture, save, paths.at("stream")); },
                          nullptr, {}});
    contenders.push_back({"pillow", nullptr, nullptr, {}, [&] {
                              return context.pillow.Timed("save " + pillowName + " " + paths.at("pillow") +
                                                          (rle ? " rle" : " raw"));
                          }});
    contenders.push_back({"stb",
                          [&] {
                              return StbSave(paths.at("stb"), picture.width, picture.height, stbComponents,
                                             stbInput.data(), rle);
                          },
                          nullptr, {}});
    contenders.push_back({"floor", [&] { return FloorWrites(paths.at("floor"), ours); }, nullptr, {}});
    Measure(contenders, context.options.reps, name, context.options.idleSeconds);
    // Matched by name because the figures go to separate fields. The last branch takes whatever is
    // left, which is the floor, so a new contender needs a branch of its own.
    for (const Contender& c : contenders) {
        const double median = Median(c.seconds);
        if (c.name == "host")
            r.host = median;
        else if (c.name == "plain")
            r.plain = median;
        else if (c.name == "stamp")
            r.stamp = median;
        else if (c.name == "stream")
            r.stream = median;
        else if (c.name == "pillow")
            r.pillow = median;
        else if (c.name == "stb")
            r.stb = median;
        else
            r.floor = median;
    }
    if (image.bitsPerPixel == 16)
        r.notes += "Pillow writes no 5-5-5 files: its 16-bit grey+alpha (LA) file of the same bytes; stb: 2 channels; ";
    if (image.bitsPerPixel == 8)
        r.notes += "Pillow: mode P; stb: the indices as grey; ";
    for (const auto& [who, path] : paths)
        fs::remove(path);
    Report(context, r);
}

// What the host library adds to a save, in absolute terms, where the cases' medians cannot
// resolve it: the extension area and footer (saves of a 16 x 16 picture to /dev/null with and
// without them, many times) and the postage stamp of a picture of the benchmark's size.
void TrailerCost(Context& context)
{
    TgaHostError error{};
    TgaPicture small{}, large{};
    const int32_t side = context.options.size;
    if (TgaPictureAllocate(&small, 16, 16, TGA_FORM_RGBA, 0, &error) != TGA_HOST_OK ||
        TgaPictureAllocate(&large, side, side, TGA_FORM_RGBA, 0, &error) != TGA_HOST_OK)
        Fail(std::string("picture: ") + error.message);
    // Writes to every page of the picture, so that the page faults of its first touch happen here
    // and not inside the first timed save.
    std::memset(large.pixels, 0x5A, static_cast<size_t>(large.stride) * static_cast<size_t>(large.height));
    // /dev/null takes the bytes without storing them, which leaves the work of building them as
    // nearly all that is timed.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    TgaSaveOptions plain, full, stamp;
    TgaSaveOptionsInit(&plain);
    TgaSaveOptionsInit(&full);
    TgaSaveOptionsInit(&stamp);
    plain.depth = full.depth = stamp.depth = 32;
    plain.plain = 1;
    stamp.thumbnail = 1;
    auto save = [&](const TgaPicture& picture, const TgaSaveOptions& options) {
        return TgaHostSaveDescriptor(context.host, &picture, &options, null, nullptr) == TGA_HOST_OK;
    };
    std::vector<Contender> few{{"plain", [&] { return save(small, plain); }, nullptr, {}},
                               {"trailer", [&] { return save(small, full); }, nullptr, {}}};
    // The difference sought is tiny beside the noise of one save, hence the many rounds; an odd
    // count makes the median one real sample and not the mean of two.
    Measure(few, 2001, "trailer cost");
    std::vector<Contender> stamped{{"without", [&] { return save(large, full); }, nullptr, {}},
                                   {"stamp", [&] { return save(large, stamp); }, nullptr, {}}};
    Measure(stamped, context.options.reps, "postage stamp cost");
    ::close(null);
    TgaPictureFree(&small);
    TgaPictureFree(&large);
    // Measure rotates the order of the runs but leaves the vector alone, so index 0 is still the
    // save without the extra part. Noise can make the difference negative.
    const double trailer = Median(few[1].seconds) - Median(few[0].seconds);
    const double stampCost = Median(stamped[1].seconds) - Median(stamped[0].seconds);
    std::ostringstream line;
    line << "what a save adds: extension area and footer " << Fixed(trailer * 1e6, 2)
         << " us a save (16 x 16 RGBA to /dev/null, medians of 2001: " << Fixed(Median(few[0].seconds) * 1e6, 2)
         << " us plain, " << Fixed(Median(few[1].seconds) * 1e6, 2) << " us with them); postage stamp of " << side
         << " x " << side << " RGBA " << Fixed(stampCost * 1e3, 3) << " ms (" << Ms(Median(stamped[0].seconds))
         << " ms without, " << Ms(Median(stamped[1].seconds)) << " ms with, to /dev/null)";
    context.table << line.str() << "\n";
    std::cout << line.str() << std::endl;
    // Nine decimals of a second are nanoseconds; with the six used for the cases, a cost of 1.5 us
    // would lose its fraction.
    context.machine.push_back("tga-bench-user case=trailer-cost trailer_s=" + Fixed(trailer, 9) +
                              " stamp_s=" + Fixed(stampCost, 9));
}

// The first touch of a fresh 64 MiB block, page by page, in small pages and in huge ones.
void FaultCost(Context& context)
{
    constexpr uint64_t kBytes = uint64_t{64} << 20, kHuge = uint64_t{2} << 20;
    auto touch = [&](bool huge) {
        // The extra 2 MiB leave room to move the start up to a boundary and still have 64 MiB
        // behind it.
        const uint64_t reserved = kBytes + (huge ? kHuge : 0);
        void* block = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return false;
        auto* start = static_cast<uint8_t*>(block);
        if (huge) {
            // Rounds the address up to the next multiple of 2 MiB, as a huge page can only start
            // on one: a block at 5 MiB starts at 6 MiB, and one already at 6 MiB stays there.
            start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + kHuge - 1) / kHuge * kHuge);
#ifdef MADV_HUGEPAGE
            // This is only advice, and its result is not looked at: where huge pages are switched
            // off the run goes on with small ones. The system's setting is printed beside the
            // figures for that reason.
            madvise(start, kBytes, MADV_HUGEPAGE);
#endif
        }
        // One write every 4096 bytes, 16384 in all, is enough to bring in each small page; inside
        // a huge page only the first of them faults.
        for (uint64_t at = 0; at < kBytes; at += 4096)
            start[at] = 1;
        // Unmapping is part of the timed run, and it is what makes the next round fault on fresh
        // pages again.
        munmap(block, reserved);
        return true;
    };
    std::vector<Contender> contenders{{"small pages", [&] { return touch(false); }, nullptr, {}},
                                      {"huge pages", [&] { return touch(true); }, nullptr, {}}};
    Measure(contenders, context.options.reps, "first touch", context.options.idleSeconds);
    std::string thp;
    // If the file cannot be opened, `thp` stays empty and the line says "unknown".
    std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), thp);
    const std::string clean = "first touch of 64 MiB, every 4 KiB page written once: small pages " +
                              Ms(Median(contenders[0].seconds)) + " ms, 2 MiB-aligned with MADV_HUGEPAGE " +
                              Ms(Median(contenders[1].seconds)) + " ms (transparent huge pages: " +
                              (thp.empty() ? std::string("unknown") : thp) + ")";
    context.table << clean << "\n";
    std::cout << clean << std::endl;
    context.machine.push_back("tga-bench-user case=first-touch-64MiB small_pages_s=" +
                              Fixed(Median(contenders[0].seconds), 6) +
                              " huge_pages_s=" + Fixed(Median(contenders[1].seconds), 6));
}

void WritePlot(const Context& context)
{
    const fs::path out(context.options.out);
    std::ofstream data(out / "user.dat");
    data << "# index case host_ms threads8_ms pillow_ms stb_ms gdk_ms floor_ms; block 0 loads, block 1 saves\n";
    for (const char* op : {"load", "save"}) {
        // Restarts for each operation, because the two blocks are drawn as separate plots.
        int index = 0;
        for (const UserResult& r : context.results) {
            if (r.op != op)
                continue;
            // gnuplot takes NaN as a missing value and leaves the bar out, where a "-" would not
            // be a number.
            auto ms = [](double s) { return std::isnan(s) ? std::string("NaN") : Fixed(s * 1e3, 2); };
            // Drops the operation and its hyphen, which the plot's title already states: five
            // characters for both "load-" and "save-".
            std::string label = r.Name().substr(r.op.size() + 1);
            data << index++ << " " << label << " " << ms(r.host) << " " << ms(r.threads[3]) << " " << ms(r.pillow)
                 << " " << ms(r.stb) << " " << ms(r.gdk) << " " << ms(r.floor) << "\n";
        }
        // Two blank lines are what gnuplot takes as the end of a block, and the script picks the
        // blocks with `index 0` and `index 1`.
        data << "\n\n";
    }
    std::ofstream plot(out / "user.gp");
    // The column numbers in the plot commands follow the order written to user.dat: 2 is the
    // label, 3 the host, 4 eight threads, 5 Pillow, 6 stb, 7 gdk-pixbuf and 8 the floor. The save
    // plot leaves out 4 and 7, which have no figures for saves.
    plot << "# gnuplot script written by tga_bench; run it in this folder.\n"
            "set terminal pngcairo size 2200,1200 font 'sans,10'\n"
            "set output 'user.png'\n"
            "set multiplot layout 2,1 title 'TGA for users: milliseconds per picture, "
         << context.options.size << " x " << context.options.size << ", median of " << context.options.reps
         << " (log scale; lower is better)' font 'sans,13'\n"
            "set style data histograms\n"
            "set style histogram clustered gap 1\n"
            "set style fill solid 0.85 border -1\n"
            "set boxwidth 0.9\n"
            "set logscale y\n"
            "set ylabel 'ms'\n"
            "set grid ytics mytics\n"
            "set xtics rotate by -45 scale 0 font 'sans,8'\n"
            "set key outside right top\n"
            "set lmargin at screen 0.05\n"
            "set rmargin at screen 0.86\n"
            "set title 'load: file to RGB(A) picture, top row first (case / file writer)'\n"
            "plot 'user.dat' index 0 using 3:xtic(2) title 'host library' lc rgb '#1f77b4', \\\n"
            "     '' index 0 using 4 title 'host library, 8 threads' lc rgb '#17becf', \\\n"
            "     '' index 0 using 5 title 'Pillow' lc rgb '#d62728', \\\n"
            "     '' index 0 using 6 title 'stb\\_image' lc rgb '#ff7f0e', \\\n"
            "     '' index 0 using 7 title 'gdk-pixbuf' lc rgb '#9467bd'\n"
            "set title 'save: picture to TGA file'\n"
            "plot 'user.dat' index 1 using 3:xtic(2) title 'host library' lc rgb '#1f77b4', \\\n"
            "     '' index 1 using 5 title 'Pillow' lc rgb '#d62728', \\\n"
            "     '' index 1 using 6 title 'stb\\_image\\_write' lc rgb '#ff7f0e', \\\n"
            "     '' index 1 using 8 title 'floor: the same bytes, a write per MiB' lc rgb '#2ca02c'\n"
            "unset multiplot\n";
}

void Summarise(Context& context)
{
    struct Tally {
        int met = 0, total = 0;
        double worst = 0;
        std::string worstCase;
    };
    // A vector of pairs and not a map, so that the lines come out in the order in which the
    // targets first appear.
    std::vector<std::pair<std::string, Tally>> tallies;
    // Returns the tally of a key and adds an empty one if it is new. The reference points into the
    // vector, and a later call that adds a key may invalidate it, so it is used up before the next
    // call.
    auto tally = [&](const std::string& key) -> Tally& {
        for (auto& [k, t] : tallies)
            if (k == key)
                return t;
        tallies.emplace_back(key, Tally{});
        return tallies.back().second;
    };
    for (const UserResult& r : context.results)
        for (const auto& t : r.Targets(context.options.size)) {
            // The limit is part of the key, so a target whose limit depends on the depth gets one
            // line per limit: raw loads are counted apart for host/floor <= 1.30 and <= 1.50.
            const std::string key = std::string(r.op) + (r.rle ? " RLE, " : " raw, ") + t.what + " <= " +
                                    Fixed(t.limit, 2) + ":";
            // Looked up before the test for NaN, so a target for which no case had a figure still
            // gets its line, as "0 of 0 met".
            Tally& entry = tally(key);
            if (std::isnan(t.ratio))
                continue;
            ++entry.total;
            entry.met += t.ratio <= t.limit;
            if (t.ratio > entry.worst) {
                entry.worst = t.ratio;
                entry.worstCase = r.Name();
            }
        }
    int memoryMet = 0, memoryTotal = 0, saveMemoryMet = 0, saveMemoryTotal = 0;
    uint64_t worstSave = 0;
    for (const UserResult& r : context.results)
        if (r.op == "load") {
            ++memoryTotal;
            memoryMet += r.peakBytes <= r.allowedBytes;
        } else {
            // A save has two memory figures, to a disk file and through a writer, and each counts
            // by itself against the same allowance.
            saveMemoryTotal += 2;
            saveMemoryMet += (r.peakBytes <= r.allowedBytes) + (r.streamPeakBytes <= r.allowedBytes);
            worstSave = std::max({worstSave, r.peakBytes, r.streamPeakBytes});
        }
    std::ostringstream text;
    text << "\nuser-level targets:\n";
    for (const auto& [key, t] : tallies)
        text << "  " << Pad(key, 40, true) << t.met << " of " << t.total << " met"
             << (t.total ? ", worst " + Fixed(t.worst, 3) + " (" + t.worstCase + ")" : "") << "\n";
    text << "  " << Pad("load, filter peak memory <= allowed:", 40, true) << memoryMet << " of " << memoryTotal
         << " met\n";
    text << "  " << Pad("save, memory beyond the picture <= 2 MiB:", 40, true) << saveMemoryMet << " of "
         << saveMemoryTotal << " met (disk and stream), worst " << Fixed(static_cast<double>(worstSave) / 1024.0, 1)
         << " kB\n";
    context.table << text.str();
    std::cout << text.str();
}

} // namespace

bool RunUserBench(const UserBenchOptions& options, std::ostream& table, std::vector<std::string>& machine)
{
    // Filled by position, so the values must follow the order of Context's members.
    Context context{options, nullptr, {}, MagickProgram(), false, table, machine, {}, true};
    TgaHostError error{};
    context.host = TgaHostOpen(nullptr, &error);
    if (context.host == nullptr)
        Fail(std::string("the host library cannot open the filter: ") + error.message);
    // Started before the first case and kept for the whole run, so Python's start-up time is in
    // none of the figures. Both pipes close when `context` goes out of scope.
    if (!context.pillow.Start(options.python, options.pillowScript))
        Fail("cannot start Pillow (" + options.python + " " + options.pillowScript + "); is python3-pil installed?");
#ifdef TGA_BENCH_HAVE_GDK_PIXBUF
    context.gdk = true;
#endif
    std::ostringstream intro;
    intro << "\nuser level: a file into an 8-bit RGB/RGBA picture, top row first (host library: TgaHostLoad with "
             "TGA_LOAD_RGB_OR_RGBA; x2/x4/x8: threads = 2, 4, 8 for uncompressed files), and a picture into a file "
             "(TgaHostSave: with the extension area and footer, replacing the file atomically; plain: the filter's "
             "bytes alone; stamp: with a postage stamp; stream: TgaHostSaveWriter to a writer that writes a "
             "descriptor; floor: the same file's bytes written with one write per MiB into the same folder); "
             "milliseconds, medians of "
          << options.reps << " after one warm-up, contenders alternating"
          << (options.idleSeconds > 0 ? ", cold: " + Fixed(options.idleSeconds, 1) + " s idle before each run"
                                      : std::string(", warm: runs back to back"))
          << "\n"
          << "Pillow " << context.pillow.Version() << " timed inside Python around Image.open(f).load() and "
             "im.save(f, compression=...); stb_image stbi_load / stbi_write_tga; gdk-pixbuf gdk_pixbuf_new_from_file";
    intro << "; ImageMagick " << (context.magick ? context.magick : "(not found: no ImageMagick files)") << "\n";
    intro << "user-level aims: every load host/fastest peer <= 0.5 warm, <= 0.8 cold; RLE load host/pillow <= 0.5 and "
             "host/stb <= 0.3; raw load host/pillow <= 0.7, host/floor (one read of the file, one copy a row into held "
             "buffers) <= 1.3, at 16 bits 1.5, 8 threads/pillow "
             "<= 0.25 (4096 x 4096 and larger); RLE save host/pillow <= 0.5 (24, 32 bits) or 0.7 (8, 16) and host/stb "
             "<= 0.5; raw save host/floor <= 1.15; every save host/plain <= 1.01 and memory beyond the picture "
             "<= 2 MiB\n";
    table << intro.str();
    std::cout << intro.str();
    // These two print plain lines of their own, so they run before the table's header is written.
    FaultCost(context);
    TrailerCost(context);
    // Becomes true once gdk-pixbuf has been asked about a file of ours, which makes that question
    // and its printed answer happen once per run.
    bool gdkNamed = false;
    table << "\n" << Header() << "\n";
    std::cout << "\n" << Header() << std::endl;

    const std::string work = options.work;
    for (const int32_t depth : options.depths) {
        for (const Content content : {Content::Noise, Content::Photo, Content::Flat}) {
            const std::string stem = std::to_string(depth) + "-" + ContentName(content);
            bool any = false;
            // Tries the four combinations of operation and compression, so that an image is not
            // even made when none of them is selected.
            for (const char* op : {"load-", "save-"})
                for (const char* compression : {"-raw", "-rle"})
                    any = any || Selected(options, op + stem + compression);
            if (!any)
                continue;
            const Image image = MakeImage(content, depth, options.size, options.size);
            int32_t channels = 0;
            const std::vector<uint8_t> want = UserPicture(image, channels);
            // What only some cases need is made only for them: at 16384 x 16384 every copy of the
            // picture is a gigabyte.
            const bool saves = Selected(options, "save-" + stem + "-raw") || Selected(options, "save-" + stem + "-rle");
            const auto writes = [&](const char* writer) {
                return std::find(options.writers.begin(), options.writers.end(), writer) != options.writers.end();
            };
            // Pillow needs the picture for its own saves and also to write the files that loads
            // read. At 16 bits it writes no 5-5-5 file, so there a save is the only reason.
            const bool pillowPicture = saves || (depth != 16 && writes("pillow"));

            // The picture a user holds: indexed for 8 bits, RGB(A) otherwise.
            TgaPicture picture{};
            if (saves && TgaPictureAllocate(&picture, image.width, image.height,
                                   depth == 8 ? TGA_FORM_INDEXED : channels == 4 ? TGA_FORM_RGBA : TGA_FORM_RGB, 0,
                                   &error) != TGA_HOST_OK)
                Fail("picture: " + std::string(error.message));
            // Without a save the picture stays zeroed and no pixels are allocated for it.
            if (!saves) {
            } else if (depth == 8) {
                // One copy for all rows assumes that the allocated picture has no gap between
                // them, as the image has none.
                std::memcpy(picture.pixels, image.pixels.data(), image.pixels.size());
                picture.paletteSize = 256;
                for (int i = 0; i < 256; ++i) {
                    picture.palette[i][0] = image.palette[i].red;
                    picture.palette[i][1] = image.palette[i].green;
                    picture.palette[i][2] = image.palette[i].blue;
                    // The image's palette gives colours only, so every entry is made opaque.
                    picture.palette[i][3] = 255;
                }
            } else {
                std::memcpy(picture.pixels, want.data(), want.size());
            }
            // Pillow's picture of the same: P with the palette, LA of the 16-bit words' bytes,
            // RGB, RGBA; stb_image_write's input as the filter-level cases give it.
            const std::string pillowName = "p" + stem;
            const std::string raw = work + "/pillow-source.raw", pal = work + "/pillow-source.pal";
            if (!pillowPicture) {
            } else if (depth == 8) {
                std::vector<uint8_t> palette;
                for (int i = 0; i < 256; ++i)
                    palette.insert(palette.end(), {image.palette[i].red, image.palette[i].green, image.palette[i].blue});
                WriteFile(pal, palette.data(), palette.size());
                WriteFile(raw, image.pixels.data(), image.pixels.size());
            } else if (depth == 16) {
                // Two bytes per pixel go in unchanged: Pillow sees the low byte of each 5-5-5 word
                // as grey and the high byte as alpha, and so handles as much data as the others.
                WriteFile(raw, image.pixels.data(), image.pixels.size());
            } else {
                WriteFile(raw, want.data(), want.size());
            }
            const char* mode = depth == 8 ? "P" : depth == 16 ? "LA" : depth == 24 ? "RGB" : "RGBA";
            if (pillowPicture)
                context.pillow.Ask("picture " + pillowName + " " + mode + " " + std::to_string(image.width) + " " +
                               std::to_string(image.height) + " " + raw + (depth == 8 ? " " + pal : ""));
            // Ask has returned, so the worker has answered for the picture and the source files
            // can go. Removing a path that was never written does no harm: remove just returns
            // false.
            fs::remove(raw);
            fs::remove(pal);
            int32_t stbComponents = 0;
            const std::vector<uint8_t> stbInput = saves ? StbWriteInput(image, stbComponents) : std::vector<uint8_t>{};

            for (const bool rle : {false, true}) {
                if (!Selected(options, "load-" + stem + (rle ? "-rle" : "-raw")))
                    continue;
                // Ours, through the filter, as the filter-level cases write them; Pillow's and
                // ImageMagick's where they write this depth.
                std::vector<std::pair<std::string, std::string>> files;
                const std::string ours = work + "/file-ours.tga";
                // Our file is also written when it was not asked for as long as gdk-pixbuf's
                // loader is unknown, because GdkLoaderName needs a real file to identify.
                if (writes("ours") || !gdkNamed) {
                    HostBitmap source(image.width, image.height, image.bitsPerPixel);
                    std::memcpy(source.storage.data(), image.pixels.data(), image.ByteCount());
                    if (OursSave(ours, source, depth == 8 ? image.palette : nullptr, rle) != STATUS_SUCCESS)
                        Fail(stem + ": our file");
                    files.emplace_back("ours", ours);
                }
                if (depth != 16 && writes("pillow")) {
                    const std::string pillowFile = work + "/file-pillow.tga";
                    context.pillow.Ask("save " + pillowName + " " + pillowFile + (rle ? " rle" : " raw"));
                    // Kept only if the header shows the depth and compression wanted, so that a
                    // case never times a file of another kind under its name.
                    if (HeaderIs(pillowFile, depth, rle))
                        files.emplace_back("pillow", pillowFile);
                }
                if (context.magick != nullptr && writes("magick")) {
                    // ImageMagick 6 stores rows in the order it holds them and writes the origin its
                    // picture claims; a picture read from PAM claims none, and the file would say
                    // bottom-left over rows stored top first. Told top-left, it writes a true file of
                    // that origin (and 5 bits a channel make its 16-bit files).
                    const std::string pam = work + "/magick-source.pam", magickFile = work + "/file-magick.tga";
                    WritePam(pam, want, image.width, image.height, channels);
                    std::vector<std::string> words{context.magick, pam, "-orient", "TopLeft"};
                    if (depth == 8)
                        words.insert(words.end(), {"-type", "Palette"});
                    else if (depth == 16)
                        words.insert(words.end(), {"-type", "TrueColor", "-depth", "5"});
                    else
                        words.insert(words.end(), {"-type", depth == 24 ? "TrueColor" : "TrueColorAlpha"});
                    // The "tga:" prefix names the output format outright, so it does not depend on
                    // the file's extension.
                    words.insert(words.end(), {"-compress", rle ? "RLE" : "None", "tga:" + magickFile});
                    if (RunProgram(words) &&
                        HeaderIs(magickFile, depth, rle))
                        files.emplace_back("magick", magickFile);
                    else
                        table << "  (" << stem << (rle ? " RLE" : " raw") << ": ImageMagick wrote no such file)\n";
                    fs::remove(pam);
                }
#ifdef TGA_BENCH_HAVE_GDK_PIXBUF
                if (!gdkNamed) {
                    const std::string loader = GdkLoaderName(ours);
                    table << "gdk-pixbuf's loader for .tga files: " << (loader.empty() ? "none" : loader) << "\n";
                    std::cout << "gdk-pixbuf's loader for .tga files: " << (loader.empty() ? "none" : loader) << "\n";
                    // From here on gdk-pixbuf takes part only if it recognised the file; the loads
                    // that follow test this flag.
                    context.gdk = !loader.empty();
                    gdkNamed = true;
                }
#endif
                // Tests the writer again, since our file may be in the list only for the sake of
                // the loader question.
                for (const auto& [writer, path] : files)
                    if (writes(writer.c_str()))
                        LoadCase(context, image, want, channels, path, writer, rle, content);
                // Removed before the next compression reuses the same names.
                for (const auto& file : files)
                    fs::remove(file.second);
            }
            // Saves come after all loads of the same image and share its picture, its Pillow copy
            // and its stb input.
            for (const bool rle : {false, true})
                if (Selected(options, "save-" + stem + (rle ? "-rle" : "-raw")))
                    SaveCase(context, image, picture, pillowName, stbInput, stbComponents, rle, content);
            // Lets the worker forget the picture, so that a run over many depths does not collect
            // all of them in its memory.
            if (pillowPicture)
                context.pillow.Ask("drop " + pillowName);
            TgaPictureFree(&picture);
        }
    }
    (void)gdkNamed;
    // Both this and the plot read the collected results, so they come after the last case.
    Summarise(context);
    WritePlot(context);
    TgaHostClose(context.host);
    return context.allChecked;
}

} // namespace bench
