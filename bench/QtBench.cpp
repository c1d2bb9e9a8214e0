// QtBench.cpp - QImageReader::read of 4096 x 4096 TGA files through our Qt plugin, through Qt's
// own qtga and through KDE's kimg_tga (where the Qt version has them), at 8, 24 and 32 bits, raw
// and RLE, noise, photo-like and flat content.
//
// Qt keeps the first plugin it finds for a format, so each plugin is timed in a process of its
// own: this program runs itself as a worker (--worker) with a plugin folder that holds that
// plugin alone. A worker reads each file once and reports a digest of its picture, which is
// checked against the image before anything is timed; then it throws one read away and times
// `reps` more, and reports their median. Every file ends in a TGA 2.0 footer, without which
// qtga reads nothing.
//
// Writes one "tga-qt-bench ..." line per case to stdout and to the file after --out.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "BenchContenders.h"
#include "BenchImages.h"
#include "TgaFormat.h"

using namespace bench;

namespace {

// This limit feeds both the verdict and the target text of the machine line, so changing it here
// keeps the two in step. The ratio is time over time: 15 ms against 60 ms gives 0.25 and meets it,
// 20 ms against 60 ms gives 0.33 and misses.
constexpr double kTarget = 0.3; // ours / the faster of the others

// Ends either role of the program with code 1. In a worker, that code makes RunWorker fail in the
// parent too, and the message still reaches the terminal because the worker's stderr is forwarded.
[[noreturn]] void Fail(const std::string& what)
{
    std::cerr << "tga_qt_bench: " << what << "\n";
    std::exit(1);
}

// FNV-1a over the picture as straight RGBA, row by row.
uint64_t Digest(const QImage& image)
{
    // Plugins may hand back different QImage formats, so the digest is taken after converting to
    // one fixed byte order. A null image has no rows, and its digest is just the starting value
    // below.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    uint64_t hash = 0xCBF29CE484222325ull;
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar* row = rgba.constScanLine(y);
        // The width is widened before it is multiplied by 4, so the byte count of a row is not
        // computed in 32-bit int.
        for (qsizetype i = 0; i < static_cast<qsizetype>(rgba.width()) * 4; ++i)
            hash = (hash ^ row[i]) * 0x100000001B3ull;
    }
    return hash;
}

// The digest the picture of `image` has, as RGBA.
uint64_t ExpectedDigest(const Image& image)
{
    QImage rgba(image.width, image.height, QImage::Format_RGBA8888);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* in = image.Row(y);
        uchar* out = rgba.scanLine(y);
        for (int32_t x = 0; x < image.width; ++x, out += 4) {
            if (image.bitsPerPixel == 8) {
                // An 8-bit pixel is an index used as it stands, so the palette needs an entry for
                // each value from 0 to 255 that occurs.
                const PaletteEntry& entry = image.palette[in[x]];
                out[0] = entry.red, out[1] = entry.green, out[2] = entry.blue, out[3] = 255;
            } else {
                const uint8_t* p = in + static_cast<size_t>(x) * image.BytesPerPixel();
                // Image stores blue first and the digest wants red first: bytes 10, 20, 30 at 24
                // bits become 30, 20, 10, 255. The 255 stands for the opaque alpha of a picture
                // that has no alpha of its own.
                out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = image.bitsPerPixel == 32 ? p[3] : 255;
            }
        }
    }
    return Digest(rgba);
}

// ---- the worker: reads files through the one plugin on its plugin path

// Qt's qtga says on every file it declines why; the benchmark reports failures itself.
void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

int Worker(const QString& plugins, int reps, const QStringList& files)
{
    qInstallMessageHandler(Quiet);
    // Replaces the whole search list instead of adding to it, so that no plugin from the system's
    // folders can answer for the format. It has to come before the first read, when Qt looks for
    // its image plugins.
    QCoreApplication::setLibraryPaths({plugins});
    for (const QString& file : files) {
        QImage image;
        // A file the plugin cannot read gets a short line and the loop goes on, so one unsupported
        // kind does not cost the results of the other files.
        if (!QImageReader(file).read(&image)) {
            std::printf("file=%s ok=0\n", qUtf8Printable(file));
            continue;
        }
        const uint64_t digest = Digest(image);
        std::vector<double> seconds;
        // Round -1 is the warm-up, so the loop makes reps + 1 reads and keeps reps of them: with 5
        // reps, six reads and five times.
        for (int round = -1; round < reps; ++round) {
            QImage timed;
            const auto start = std::chrono::steady_clock::now();
            // The timed span covers building the reader, opening the file and decoding it. The
            // digest stays outside, and `timed` starts as an empty image in each round, so no
            // round writes into the picture of the one before.
            const bool ok = QImageReader(file).read(&timed);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!ok)
                Fail(file.toStdString() + ": a read failed while timed");
            if (round >= 0)
                seconds.push_back(took);
        }
        // RunWorker parses this line with sscanf, so the field names and their order must change
        // in both places together.
        std::printf("file=%s ok=1 digest=%llu seconds=%.6f\n", qUtf8Printable(file),
                    static_cast<unsigned long long>(digest), Median(seconds));
        std::fflush(stdout);
    }
    return 0;
}

// The defaults mean "not read". A file missing from the worker's output therefore counts as a
// failure when main looks it up.
struct Result {
    bool ok = false;
    uint64_t digest = 0;
    double seconds = 0;
};

// Starts this program again with the argument order main expects of a worker: the flag, the plugin
// folder, the reps, then the files. The map's keys are the paths as the worker echoes them.
std::map<std::string, Result> RunWorker(const QString& self, const QString& plugins, int reps,
                                        const QStringList& files)
{
    QProcess worker;
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(self, QStringList{QStringLiteral("--worker"), plugins, QString::number(reps)} + files);
    // -1 waits without a time limit, since a run over big files can take long. The output is read
    // only after the worker has ended.
    if (!worker.waitForFinished(-1) || worker.exitCode() != 0)
        Fail("the worker for " + plugins.toStdString() + " failed");
    std::map<std::string, Result> results;
    for (const QByteArray& line : worker.readAllStandardOutput().split('\n')) {
        char file[4096];
        int ok = 0;
        unsigned long long digest = 0;
        double seconds = 0;
        // Two fields are enough, because an ok=0 line stops after them and leaves digest and
        // seconds at 0. The empty piece after the last newline matches nothing and is skipped. %s
        // ends at white space, so paths must hold none if they are to match main's keys.
        if (std::sscanf(line.constData(), "file=%4095s ok=%d digest=%llu seconds=%lf", file, &ok, &digest,
                        &seconds) >= 2)
            results[file] = Result{ok == 1, digest, seconds};
    }
    return results;
}

// A plugin folder holding `plugin` alone.
QString FolderWith(const QTemporaryDir& work, const QString& name, const QString& plugin)
{
    // Qt looks for image plugins in an "imageformats" subfolder of a library path, so the plugin
    // goes there but the folder above it is returned. QFile::copy does not overwrite, hence `name`
    // must be new within `work`.
    const QString root = work.filePath(name);
    QDir().mkpath(root + QStringLiteral("/imageformats"));
    if (!QFile::copy(plugin, root + QStringLiteral("/imageformats/") + QFileInfo(plugin).fileName()))
        Fail("cannot copy " + plugin.toStdString());
    return root;
}

bool AppendFooter(const std::string& path)
{
    // Bytes other than the signature stay zero, which in a TGA 2.0 footer means there is no
    // extension area and no developer directory. The footer must be the last thing in the file, so
    // it is appended after the image is saved.
    uint8_t footer[TGA_FOOTER_SIZE] = {};
    std::memcpy(footer + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE, TGA_FOOTER_SIGNATURE_SIZE);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(footer), sizeof footer);
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args[0] == QStringLiteral("--worker"))
        return Worker(args[1], args[2].toInt(), args.mid(3));

    int32_t size = 4096;
    int reps = 5;
    std::string outPath;
    QString work = QDir::tempPath();
    if (QDir(QStringLiteral("/dev/shm")).exists())
        work = QStringLiteral("/dev/shm");
    // An option that needs a value but stands last fails its hasValue test and falls through to
    // the usage text, as an unknown option does.
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == QStringLiteral("--quick"))
            size = 1024;
        else if (arg == QStringLiteral("--size") && hasValue)
            size = args[++i].toInt();
        else if (arg == QStringLiteral("--reps") && hasValue)
            reps = args[++i].toInt();
        else if (arg == QStringLiteral("--out") && hasValue)
            outPath = args[++i].toStdString();
        else if (arg == QStringLiteral("--work") && hasValue)
            work = args[++i];
        else {
            std::cerr << "usage: tga_qt_bench [--quick] [--size N] [--reps N] [--out FILE] [--work DIR]\n";
            return 2;
        }
    }

    QTemporaryDir folder(work + QStringLiteral("/tga-qt-bench-XXXXXX"));
    if (!folder.isValid())
        Fail("cannot make a folder in " + work.toStdString());
    const QString self = QCoreApplication::applicationFilePath();
    struct Plugin {
        std::string name;
        QString root;
    };
    // Ours must stay first: the report loop takes the plugins from index 1 on as the rivals. Its
    // folder is used in place, while each rival is copied into a folder of its own.
    std::vector<Plugin> plugins = {{"ours", QStringLiteral(TGA_QT_BENCH_PLUGIN_ROOT)}};
    const QString system = QStringLiteral(TGA_QT_BENCH_SYSTEM_PLUGINS) + QStringLiteral("/imageformats/");
    for (const auto& [name, file] : {std::pair{"qtga", "libqtga.so"}, std::pair{"kimg_tga", "kimg_tga.so"}})
        if (QFile::exists(system + QString::fromLatin1(file)))
            plugins.push_back({name, FolderWith(folder, QString::fromLatin1(name), system + QString::fromLatin1(file))});
    if (plugins.size() == 1)
        Fail("neither Qt's qtga nor KDE's kimg_tga is in " + system.toStdString());

    struct Case {
        std::string name;
        int32_t depth;
        Content content;
        bool rle;
        std::string path;
        uint64_t digest;
        uint64_t fileBytes;
    };
    std::vector<Case> cases;
    for (const int32_t depth : {8, 24, 32})
        for (const Content content : {Content::Noise, Content::Photo, Content::Flat}) {
            // Leaves eight pictures out of the nine combinations, and sixteen cases once each is
            // saved raw and RLE.
            if (depth == 8 && content == Content::Noise)
                continue;
            const Image image = MakeImage(content, depth, size, size);
            HostBitmap source(image.width, image.height, depth);
            std::memcpy(source.storage.data(), image.pixels.data(), image.ByteCount());
            // Raw and RLE files hold the same picture, so one digest serves both cases.
            const uint64_t digest = ExpectedDigest(image);
            for (const bool rle : {false, true}) {
                Case c{"qt-read-" + std::to_string(depth) + "-" + ContentName(content) + (rle ? "-rle" : "-raw"),
                       depth, content, rle, "", digest, 0};
                c.path = folder.filePath(QString::fromStdString(c.name + ".tga")).toStdString();
                if (OursSave(c.path, source, depth == 8 ? image.palette : nullptr, rle) != STATUS_SUCCESS ||
                    !AppendFooter(c.path))
                    Fail(c.name + ": the file could not be written");
                // Taken after the footer is appended, so the size includes it.
                c.fileBytes = FileSize(c.path);
                cases.push_back(c);
            }
        }
    QStringList files;
    for (const Case& c : cases)
        files.append(QString::fromStdString(c.path));

    std::map<std::string, std::map<std::string, Result>> results;
    for (const Plugin& plugin : plugins)
        results[plugin.name] = RunWorker(self, plugin.root, reps, files);

    std::ofstream out;
    if (!outPath.empty()) {
        out.open(outPath, std::ios::trunc);
        if (!out)
            Fail("cannot write " + outPath);
    }
    std::printf("QImageReader::read, %d x %d, median of %d (Qt %s)\n", size, size, reps, qVersion());
    std::printf("%-26s %10s %10s %10s %12s\n", "case", "ours ms", "qtga ms", "kimg ms", "ours/faster");
    for (const Case& c : cases) {
        // operator[] creates a default Result for a path the worker did not report, and its
        // ok=false then ends the run here.
        const Result& ours = results["ours"][c.path];
        if (!ours.ok || ours.digest != c.digest)
            Fail(c.name + ": our plugin's picture differs from the image");
        std::string line = "tga-qt-bench case=" + c.name + " qt=" + qVersion() + " bpp=" + std::to_string(c.depth) +
                           " content=" + ContentName(c.content) + " compression=" + (c.rle ? "rle" : "raw") +
                           " width=" + std::to_string(size) + " height=" + std::to_string(size) +
                           " reps=" + std::to_string(reps) + " file_bytes=" + std::to_string(c.fileBytes) +
                           " ours_s=" + Fixed(ours.seconds, 6);
        // 0 means that no rival has read the right pixels yet. Say qtga takes 80 ms with the right
        // pixels and kimg_tga 50 ms with others: the table shows "80.0" and "50.0*", faster stays
        // at 80 ms, and ours at 20 ms gives 0.25.
        double faster = 0;
        std::string shown[2] = {"-", "-"};
        for (size_t k = 1; k < plugins.size(); ++k) {
            const Result& theirs = results[plugins[k].name][c.path];
            const bool same = theirs.ok && theirs.digest == c.digest;
            // A plugin that reads the file to other pixels (32-bit alpha dropped, say) is shown
            // but not counted as reading it.
            line += " " + plugins[k].name + "_s=" + (theirs.ok ? Fixed(theirs.seconds, 6) : std::string("fail")) +
                    " " + plugins[k].name + "_same=" + (same ? "1" : "0");
            // The columns are fixed by the table's heading, not by the order of the plugins, so a
            // plugin that was not found keeps its "-".
            const size_t column = plugins[k].name == "qtga" ? 0 : 1;
            shown[column] = theirs.ok ? Fixed(theirs.seconds * 1000, 1) + (same ? "" : "*") : "fail";
            if (same && (faster == 0 || theirs.seconds < faster))
                faster = theirs.seconds;
        }
        const double ratio = faster > 0 ? ours.seconds / faster : std::nan("");
        line += " ours_over_faster=" + Fixed(ratio, 4) + " target=ours/faster<=" + Fixed(kTarget, 2) +
                " target_met=" + (faster > 0 ? (ratio <= kTarget ? "1" : "0") : "-");
        std::printf("%-26s %10s %10s %10s %12s\n", c.name.c_str(), Fixed(ours.seconds * 1000, 1).c_str(),
                    shown[0].c_str(), shown[1].c_str(), Fixed(ratio, 3).c_str());
        std::cout << line << std::endl;
        if (out)
            out << line << "\n";
    }
    std::printf("* read to other pixels than the file holds; not counted\n");
    // A missed target is only reported; the exit code is non-zero for bad arguments and failed
    // checks.
    return 0;
}
