// PixbufChildTest.cpp - what runs in child processes of this program: saves onto a full disk and
// under a file size limit, and the saving of a large picture with its peak memory; loads on
// several threads at once; and the program's main, which runs either the tests or a child.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#define GDK_PIXBUF_ENABLE_BACKEND // GdkPixbufFormat's fields, for the signature patterns
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <gmodule.h>
#include <gtest/gtest.h>

#include "PixbufModuleTestSupport.h"
#include "PixbufSupport.h"
#include "HostTestSupport.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_pixbuf;
using namespace pixbuf_module_test;
using tga_test::FactsOf;
using tga_test::Host;
using tga_test::TgaBuilder;
using tga_test::WithId;
using tga_test::WithPixels;

namespace {

// ---- a full disk, and a file size limit

std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string FreshFolder(const std::string& name)
{
    const std::string folder = tga_test::TempPath(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// How a save ended, as one line: "saved=0 domain=... code=... message=...".
struct SaveReport {
    bool saved = false;
    std::string domain;
    int code = 0;
    std::string message;
};

std::string ReportLine(const SaveReport& r)
{
    return "saved=" + std::to_string(r.saved ? 1 : 0) + " domain=" + r.domain + " code=" + std::to_string(r.code) +
           " message=" + r.message;
}

SaveReport ParseReport(const std::string& output)
{
    SaveReport r;
    const size_t at = output.find("saved=");
    if (at == std::string::npos)
        return r;
    std::istringstream line(output.substr(at));
    std::string saved, domain, code;
    line >> saved >> domain >> code;
    r.saved = saved == "saved=1";
    r.domain = domain.substr(std::strlen("domain="));
    r.code = std::atoi(code.c_str() + std::strlen("code="));
    const size_t message = output.find(" message=", at);
    if (message != std::string::npos)
        r.message = output.substr(message + std::strlen(" message="));
    while (!r.message.empty() && r.message.back() == '\n')
        r.message.pop_back();
    return r;
}

SaveReport Reported(gboolean saved, const GError* error)
{
    SaveReport r;
    r.saved = saved;
    if (error != nullptr) {
        r.domain = g_quark_to_string(error->domain);
        r.code = error->code;
        r.message = error->message;
    }
    return r;
}

// gdk_pixbuf_save over `path`.
SaveReport SaveWithGdkPixbufSave(GdkPixbuf* pixbuf, const std::string& path)
{
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), kFormat, &error, nullptr);
    SaveReport r = Reported(saved, error);
    g_clear_error(&error);
    return r;
}

// What a program does that means to keep the file: GIO writes a replacement beside it, and a
// failed save closes the stream cancelled, which removes the replacement (closing it in any
// other way, or dropping it, would put the part written in the file's place).
SaveReport SaveReplacingThroughGio(GdkPixbuf* pixbuf, const std::string& path)
{
    GError* error = nullptr;
    GFile* file = g_file_new_for_path(path.c_str());
    GFileOutputStream* stream = g_file_replace(file, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &error);
    gboolean saved = FALSE;
    if (stream != nullptr) {
        saved = gdk_pixbuf_save_to_stream(pixbuf, G_OUTPUT_STREAM(stream), kFormat, nullptr, &error, nullptr);
        GCancellable* cancelled = g_cancellable_new();
        if (!saved)
            g_cancellable_cancel(cancelled);
        saved = g_output_stream_close(G_OUTPUT_STREAM(stream), cancelled, saved ? &error : nullptr) && saved;
        g_object_unref(cancelled);
        g_object_unref(stream);
    }
    g_object_unref(file);
    SaveReport r = Reported(saved, error);
    g_clear_error(&error);
    return r;
}

GdkPixbuf* NoisePixbuf(int side, uint32_t seed)
{
    return PixbufOf(side, side, 3, Noise(side, side, 3, seed));
}

// A folder on a 1 MiB file system holding a good file, and a save of about 1.5 MB over it. What
// is the module's to keep: the save fails, says why and leaves no temporary. gdk_pixbuf_save
// opens the file for writing (emptying it) before the module is called, and removes it when the
// save fails: the old file is gone whatever the module does. A program that writes a
// replacement through GIO keeps the old file byte for byte.
TEST(PixbufFullDisk, ASaveThatDoesNotFitSaysWhyAndAReplacementKeepsTheOldFile)
{
    const std::string folder = FreshFolder("pixbuf-full-disk");
    tga_test::SmallFileSystem small(folder);
    if (!small.Mounted())
        GTEST_SKIP() << small.WhyNot();
    const std::string path = folder + "/good.tga";
    GdkPixbuf* good = NoisePixbuf(300, 51);
    GdkPixbuf* large = NoisePixbuf(700, 53);
    ASSERT_TRUE(SaveWithGdkPixbufSave(good, path).saved);
    const Bytes original = ReadFile(path);

    const SaveReport direct = SaveWithGdkPixbufSave(large, path);
    EXPECT_FALSE(direct.saved);
    EXPECT_EQ(direct.domain, g_quark_to_string(G_FILE_ERROR));
    EXPECT_EQ(direct.code, G_FILE_ERROR_NOSPC);
    EXPECT_NE(direct.message.find("No space left on device"), std::string::npos) << direct.message;
    // No temporary, and no part of a file: gdk-pixbuf has removed what the module began.
    EXPECT_EQ(Listing(folder), std::vector<std::string>{}) << "after gdk_pixbuf_save";

    ASSERT_TRUE(SaveWithGdkPixbufSave(good, path).saved);
    const SaveReport replaced = SaveReplacingThroughGio(large, path);
    EXPECT_FALSE(replaced.saved);
    EXPECT_EQ(replaced.domain, g_quark_to_string(G_IO_ERROR));
    EXPECT_EQ(replaced.code, G_IO_ERROR_NO_SPACE);
    EXPECT_NE(replaced.message.find("No space left on device"), std::string::npos) << replaced.message;
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"good.tga"}) << "after a replacement through GIO";
    EXPECT_EQ(ReadFile(path), original);
    g_object_unref(large);
    g_object_unref(good);
}

// This program again, as a child that does one thing and reports it (see RunChild); `limit`
// bytes of file size for it when not 0, with SIGXFSZ ignored so that a write past it fails
// with EFBIG as ulimit -f makes it fail.
struct ChildRun {
    bool ran = false;
    int status = -1;
    std::string output;
    std::string errors;
};

ChildRun RunThisProgram(const std::vector<std::string>& args, rlim_t limit = 0)
{
    // The path is resolved here: in the child, /proc/self/exe would name the spawning helper.
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    std::vector<gchar*> argv{self, const_cast<gchar*>("--child")};
    for (const std::string& arg : args)
        argv.push_back(const_cast<gchar*>(arg.c_str()));
    argv.push_back(nullptr);
    static rlim_t childLimit;
    childLimit = limit;
    const GSpawnChildSetupFunc setup = [](gpointer) {
        if (childLimit == 0)
            return;
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small{childLimit, childLimit};
        setrlimit(RLIMIT_FSIZE, &small);
    };
    ChildRun run;
    gchar* output = nullptr;
    gchar* errors = nullptr;
    GError* error = nullptr;
    run.ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, setup, nullptr, &output, &errors,
                           &run.status, &error);
    run.output = output != nullptr ? output : "";
    run.errors = errors != nullptr ? errors : (error != nullptr ? error->message : "");
    g_free(self);
    g_free(output);
    g_free(errors);
    g_clear_error(&error);
    return run;
}

TEST(PixbufFullDisk, AFileSizeLimitFailsTheSaveAndAReplacementKeepsTheOldFile)
{
    const std::string folder = FreshFolder("pixbuf-file-size-limit");
    const std::string path = folder + "/good.tga";
    GdkPixbuf* good = NoisePixbuf(30, 55);
    ASSERT_TRUE(SaveWithGdkPixbufSave(good, path).saved);
    g_object_unref(good);
    const Bytes original = ReadFile(path);
    struct Way {
        const char* name;
        std::vector<std::string> listing; // what the folder holds after the failed save
    };
    for (const Way& way : {Way{"gdk-pixbuf-save", {}}, Way{"replace-through-gio", {"good.tga"}}}) {
        if (!std::filesystem::exists(path)) {
            ASSERT_TRUE(WriteFile(path, original));
        }
        const ChildRun run = RunThisProgram({"save", way.name, path, "300"}, 64 * 1024);
        ASSERT_TRUE(run.ran) << run.errors;
        const SaveReport r = ParseReport(run.output);
        EXPECT_FALSE(r.saved) << way.name << ": " << run.output << run.errors;
        EXPECT_NE(r.message.find("File too large"), std::string::npos) << way.name << ": " << r.message;
        EXPECT_EQ(Listing(folder), way.listing) << way.name;
        if (!way.listing.empty()) {
            EXPECT_EQ(ReadFile(path), original) << way.name;
        }
    }
}

// ---- a large picture

// The pixels of the large picture: every row and column different.
uint8_t LargeSample(uint32_t x, uint32_t y, uint32_t c)
{
    return static_cast<uint8_t>(c == 0 ? x : c == 1 ? y : c == 2 ? (x >> 8) ^ (y >> 4) : (x + 3 * y) >> 2);
}

GdkPixbuf* LargePixbuf(int side)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    if (pixbuf == nullptr)
        return nullptr;
    guint8* base = gdk_pixbuf_get_pixels(pixbuf);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    for (uint32_t y = 0; y < static_cast<uint32_t>(side); ++y) {
        guint8* row = base + y * stride;
        for (uint32_t x = 0; x < static_cast<uint32_t>(side); ++x)
            for (uint32_t c = 0; c < 4; ++c)
                row[x * 4 + c] = LargeSample(x, y, c);
    }
    return pixbuf;
}

int64_t MeminfoBytes(const char* key)
{
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind(std::string(key) + ":", 0) == 0)
            return std::atoll(line.c_str() + std::strlen(key) + 1) * 1024;
    return -1;
}

constexpr int kLargeSide = 16384;
constexpr int64_t kLargeBytes = int64_t{kLargeSide} * kLargeSide * 4;

// Saved in a child of its own, through gdk_pixbuf_save and through a callback: the save's peak
// resident set (getrusage) past what the child held with the pixbuf made is a few MiB, and the
// file holds the picture.
TEST(PixbufLargeSave, A16384SquareRgbaPixbufSavesHoldingItAndAFewMiB)
{
    // The child holds the pixbuf; leave as much again to the machine.
    const int64_t available = MeminfoBytes("MemAvailable");
    if (available < 2 * kLargeBytes + (int64_t{512} << 20))
        GTEST_SKIP() << "a 16384 x 16384 RGBA pixbuf is 1 GiB and this machine has " << (available >> 20)
                     << " MiB available (MemAvailable); the benchmark (tga_pixbuf_bench) measures it elsewhere";
    const std::string folder = FreshFolder("pixbuf-large-save");
    struct statvfs disk {};
    if (statvfs(folder.c_str(), &disk) != 0 ||
        static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize) < kLargeBytes + (int64_t{256} << 20))
        GTEST_SKIP() << folder << " has no room for a 1 GiB file";
    const std::string path = folder + "/large.tga";
    for (const char* way : {"file", "callback"}) {
        const ChildRun run = RunThisProgram({"large-save", way, path});
        ASSERT_TRUE(run.ran) << run.errors;
        const SaveReport r = ParseReport(run.output);
        ASSERT_TRUE(r.saved) << way << ": " << run.output << run.errors;
        long before = -1, after = -1;
        ASSERT_EQ(std::sscanf(r.message.c_str(), "peak_kib_before=%ld peak_kib_after=%ld", &before, &after), 2)
            << r.message;
        const double extraMiB = static_cast<double>(after - before) / 1024.0;
        std::printf("a %d x %d RGBA save through %s: peak resident set %.1f MiB before, %.1f MiB beyond it\n",
                    kLargeSide, kLargeSide, way, static_cast<double>(before) / 1024.0, extraMiB);
        EXPECT_GE(before * 1024, kLargeBytes) << way << ": the pixbuf was not resident";
        EXPECT_LE(extraMiB, 4.0) << way;

        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)),
                  TGA_HEADER_SIZE + kLargeBytes + TGA_EXTENSION_SIZE + TGA_FOOTER_SIZE)
            << way;
        for (const int32_t row : {0, 1, kLargeSide / 2 - 1, kLargeSide - 1}) {
            TgaLoadOptions options;
            TgaLoadOptionsInit(&options);
            options.form = TGA_LOAD_RGBA;
            options.firstRow = row;
            options.rowCount = 1;
            TgaPicture band{};
            TgaHostError error{};
            ASSERT_EQ(TgaHostLoad(Host(), path.c_str(), &options, &band, &error), TGA_HOST_OK) << error.message;
            int wrong = 0;
            for (uint32_t x = 0; x < static_cast<uint32_t>(kLargeSide); ++x)
                for (uint32_t c = 0; c < 4; ++c)
                    wrong += band.pixels[x * 4 + c] != LargeSample(x, static_cast<uint32_t>(row), c);
            EXPECT_EQ(wrong, 0) << way << ", row " << row;
            TgaPictureFree(&band);
        }
        std::filesystem::remove(path);
    }
}

// ---- the children's side

long PeakKiB()
{
    rusage usage{};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

gboolean WriteToDescriptor(const gchar* buffer, gsize count, GError** error, gpointer data)
{
    const int descriptor = *static_cast<int*>(data);
    for (gsize done = 0; done < count;) {
        const ssize_t wrote = write(descriptor, buffer + done, count - done);
        if (wrote < 0) {
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "%s", g_strerror(errno));
            return FALSE;
        }
        done += static_cast<gsize>(wrote);
    }
    return TRUE;
}

// large-save file|callback PATH: the large picture saved to PATH, with the peak resident set
// before and after the save as the report's message.
int LargeSaveChild(const std::string& way, const std::string& path)
{
    // The module and the libraries it brings are loaded and their code run before measuring.
    GdkPixbuf* small = NoisePixbuf(16, 1);
    const Saved warm = SaveToBuffer(small, {});
    g_object_unref(small);
    GdkPixbuf* pixbuf = LargePixbuf(kLargeSide);
    SaveReport r;
    if (!warm.ok || pixbuf == nullptr) {
        r.message = warm.ok ? "no memory for the pixbuf" : warm.message;
        std::printf("%s\n", ReportLine(r).c_str());
        return 1;
    }
    const long before = PeakKiB();
    if (way == "file") {
        r = SaveWithGdkPixbufSave(pixbuf, path);
    } else {
        int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        GError* error = nullptr;
        gboolean saved = FALSE;
        if (descriptor < 0) {
            g_set_error(&error, G_FILE_ERROR, g_file_error_from_errno(errno), "%s: %s", path.c_str(), g_strerror(errno));
        } else {
            saved = gdk_pixbuf_save_to_callback(pixbuf, WriteToDescriptor, &descriptor, kFormat, &error, nullptr);
            saved = close(descriptor) == 0 && saved;
        }
        r = Reported(saved, error);
        g_clear_error(&error);
    }
    const long after = PeakKiB();
    if (r.saved)
        r.message = "peak_kib_before=" + std::to_string(before) + " peak_kib_after=" + std::to_string(after);
    std::printf("%s\n", ReportLine(r).c_str());
    g_object_unref(pixbuf);
    return 0;
}

// save gdk-pixbuf-save|replace-through-gio PATH SIDE: a noise picture of SIDE x SIDE saved over
// PATH one of the two ways.
int SaveChild(const std::string& way, const std::string& path, int side)
{
    GdkPixbuf* pixbuf = NoisePixbuf(side, 57);
    const SaveReport r =
        way == "gdk-pixbuf-save" ? SaveWithGdkPixbufSave(pixbuf, path) : SaveReplacingThroughGio(pixbuf, path);
    std::printf("%s\n", ReportLine(r).c_str());
    g_object_unref(pixbuf);
    return 0;
}

int RunChild(const std::vector<std::string>& args)
{
    if (args.size() == 3 && args[0] == "large-save")
        return LargeSaveChild(args[1], args[2]);
    if (args.size() == 4 && args[0] == "save")
        return SaveChild(args[1], args[2], std::atoi(args[3].c_str()));
    std::fprintf(stderr, "tga_pixbuf_tests --child: large-save WAY PATH | save WAY PATH SIDE\n");
    return 2;
}

// ---- threads

TEST(PixbufThreads, LoadsOnSeveralThreadsAtOnceGiveEachItsPicture)
{
    std::vector<Pixels> expected;
    for (const FileCase& f : Files())
        expected.push_back(HostDecode(f.file));
    std::array<int, 4> wrong{};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (size_t round = 0; round < 15; ++round) {
                const size_t i = (t + round) % Files().size();
                const Outcome o = LoadThroughLoader(Files()[i].file, Feed{t == 0 ? size_t{7} : size_t{4096}});
                if (o.Failed() || !(*o.pixels == expected[i]))
                    ++wrong[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < wrong.size(); ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace

int main(int argc, char** argv)
{
    // Before gdk-pixbuf reads any module cache: ours alone, from the build tree.
    g_setenv("GDK_PIXBUF_MODULE_FILE", TGA_PIXBUF_CACHE, TRUE);
    // Saves compared byte for byte store one date, whatever second each runs in.
    g_setenv("SOURCE_DATE_EPOCH", "1766620800", TRUE);
    // A test that needs a process of its own runs this program again with --child.
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(std::vector<std::string>(argv + 2, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
