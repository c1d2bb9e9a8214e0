// QtBoundariesTest.cpp - the plugin where Qt hands it what is not a file on disk: a device read
// once front to back is judged by its header before more of it is read, and read no further
// than that header allows; a save whose bytes do not reach the disk fails.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "HostTestSupport.h"
#include "QtMessages.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;
using namespace tga_qt_test;

namespace {

// Past this a device counts as read to its end: more than any picture of these tests holds.
constexpr qint64 kEndless = qint64{64} << 20;
// What Qt's buffered devices read ahead of what they are asked for.
constexpr qint64 kReadAhead = qint64{64} << 10;

// A device that is read once, front to back, and never ends: `head`, then zeros or noise. It
// counts what it hands out, and refuses to go past kEndless.
class EndlessDevice : public QIODevice {
public:
    EndlessDevice(QByteArray head, bool noise) : head_(std::move(head)), noise_(noise) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 Taken() const { return at_; }

protected:
    qint64 readData(char* data, qint64 most) override
    {
        const qint64 count = std::min(most, kEndless - at_);
        for (qint64 i = 0; i < count; ++i, ++at_)
            data[i] = at_ < head_.size() ? head_.at(static_cast<int>(at_))
                      : noise_           ? static_cast<char>(random_())
                                         : '\0';
        return count > 0 ? count : -1;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray head_;
    bool noise_;
    qint64 at_ = 0;
    std::minstd_rand random_{27};
};

QByteArray HeaderOf(uint16_t width, uint16_t height, uint8_t depth, uint8_t imageType)
{
    TgaBuilder builder;
    builder.width = width;
    builder.height = height;
    builder.pixelDepth = depth;
    builder.imageType = imageType;
    const Bytes header = builder.Header();
    return QByteArray(reinterpret_cast<const char*>(header.data()), static_cast<int>(header.size()));
}

struct JunkCase {
    const char* name;
    QByteArray head;
    bool noise;
};

void PrintTo(const JunkCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class QtJunkStream : public ::testing::TestWithParam<JunkCase> { };

TEST_P(QtJunkStream, IsRefusedByItsHeaderBeforeMoreIsRead)
{
    EndlessDevice device(GetParam().head, GetParam().noise);
    QImageReader reader(&device, "tgafilter");
    QImage image;
    EXPECT_FALSE(reader.read(&image));
    EXPECT_LE(device.Taken(), kReadAhead);
    const QStringList warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("Cannot read the TGA image: "))) << warnings[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, QtJunkStream,
                         ::testing::Values(JunkCase{"zeros", {}, false}, JunkCase{"noise", {}, true},
                                           JunkCase{"refused_depth", HeaderOf(100, 80, 13, TGA_TYPE_TRUE_COLOUR), true},
                                           JunkCase{"past_the_limits", HeaderOf(65535, 65535, 32, TGA_TYPE_TRUE_COLOUR),
                                                    false}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(QtSoundStream, IsReadNoFurtherThanItsHeaderAllows)
{
    for (const uint8_t type : {uint8_t{TGA_TYPE_TRUE_COLOUR}, uint8_t{TGA_TYPE_TRUE_COLOUR | TGA_TYPE_RLE_BIT}}) {
        const QByteArray head = HeaderOf(300, 200, 24, type);
        EndlessDevice device(head, false);
        QImageReader reader(&device, "tgafilter");
        QImage image;
        ASSERT_TRUE(reader.read(&image)) << TakeWarnings().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(image.size(), QSize(300, 200));
        EXPECT_LE(static_cast<uint64_t>(device.Taken()), TgaHeaderInputBound(head.constData()) + kReadAhead);
        TakeWarnings();
    }
}

// A FIFO fed junk by a writer that stops when nobody reads any more.
TEST(QtJunkFifo, IsRefusedAtOnce)
{
    const std::string path = TempPath("junk.fifo");
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    qint64 written = 0;
    std::thread writer([&] {
        const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (out < 0)
            return;
        const std::string junk(size_t{1} << 16, '\x7f');
        for (ssize_t got = 0; written < kEndless && (got = ::write(out, junk.data(), junk.size())) > 0;)
            written += got;
        ::close(out);
    });
    {
        QFile fifo(QString::fromStdString(path));
        ASSERT_TRUE(fifo.open(QIODevice::ReadOnly));
        QImageReader reader(&fifo, "tgafilter");
        QImage image;
        EXPECT_FALSE(reader.read(&image));
    }
    writer.join();
    // What the pipe holds besides what was read.
    EXPECT_LE(written, qint64{1} << 20);
    EXPECT_EQ(TakeWarnings().size(), 1);
    ::unlink(path.c_str());
}

// The host library loads no picture of no pixels, and says so in its words.
TEST(QtNoPixels, IsRefusedInTheHostLibrarysWords)
{
    for (const auto& [width, height] : {std::pair<uint16_t, uint16_t>{0, 3}, {3, 0}}) {
        QByteArray file = HeaderOf(width, height, 24, TGA_TYPE_TRUE_COLOUR);
        file += QByteArray(9, '\0');
        EndlessDevice device(file, false);
        QImageReader reader(&device, "tgafilter");
        QImage image;
        EXPECT_FALSE(reader.read(&image));
        const QStringList warnings = TakeWarnings();
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_EQ(
            warnings[0],
            QStringLiteral("Cannot read the TGA image: the picture has no pixels (%1 x %2)").arg(width).arg(height));
    }
}

// ---- saves whose bytes do not reach the disk

QImage NoiseImage(int side)
{
    QImage image(side, side, QImage::Format_RGB888);
    std::minstd_rand random(static_cast<unsigned>(side));
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < image.bytesPerLine(); ++x)
            image.scanLine(y)[x] = static_cast<uchar>(random());
    return image;
}

// Fills the file system under `folder` to its last byte.
void FillUp(const std::string& folder)
{
    const int out = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const std::string block(4096, 'x');
    while (::write(out, block.data(), block.size()) > 0) {
    }
    while (::write(out, block.data(), 1) > 0) {
    }
    ::close(out);
}

std::string FreshFolder(const std::string& name)
{
    const std::string folder = TempPath(name);
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

// A small picture on a full disk: its bytes wait in the QFile's buffer, and the write fails
// once they cannot be written there, with the system's reason. QImageWriter(path) empties an
// old file before the plugin runs; a QSaveFile keeps it.
TEST(QtFullDisk, ASmallSaveFailsWithTheReasonAndASaveFileKeepsTheOldFile)
{
    const std::string folder = FreshFolder("qt-full-disk");
    SmallFileSystem small(folder);
    if (!small.Mounted())
        GTEST_SKIP() << small.WhyNot();
    const QString path = QString::fromStdString(folder + "/old.tga");
    ASSERT_TRUE(QImageWriter(path, "tga").write(NoiseImage(40)));
    const Bytes original = ReadWholeFile(path.toStdString());
    FillUp(folder);

    for (const bool keeping : {false, true}) {
        SCOPED_TRACE(keeping ? "through a QSaveFile over the old file" : "through QImageWriter(path) of a new file");
        QSaveFile replacement(path);
        if (keeping) {
            ASSERT_TRUE(replacement.open(QIODevice::WriteOnly));
            EXPECT_FALSE(QImageWriter(&replacement, "tga").write(NoiseImage(8)));
            EXPECT_FALSE(replacement.commit());
            EXPECT_EQ(ReadWholeFile(path.toStdString()), original);
        } else {
            EXPECT_FALSE(QImageWriter(QString::fromStdString(folder + "/new.tga"), "tga").write(NoiseImage(8)));
        }
        const QStringList warnings = TakeWarnings();
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings[0].contains(QStringLiteral("No space left on device"))) << warnings[0].toStdString();
    }
    // No temporary of the QSaveFile; the empty new.tga is QImageWriter's.
    EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({"filler", "new.tga", "old.tga"}));
}

// Under `ulimit -f` with SIGXFSZ ignored (a program that does not ignore it is killed by the
// system), a save past the limit fails with the system's reason; run in a child, whose exit
// code says what the write answered.
TEST(QtFileSizeLimit, ASavePastItFails)
{
    const std::string path = TempPath("limited.tga");
    ASSERT_TRUE(QImageWriter(QString::fromStdString(path), "tga").write(NoiseImage(4)));
    TakeWarnings();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
        const bool written = QImageWriter(QString::fromStdString(path), "tga").write(NoiseImage(64));
        const QStringList warnings = TakeWarnings();
        const bool said = warnings.size() == 1 && warnings[0].contains(QStringLiteral("File too large"));
        if (!said)
            std::fprintf(stderr, "warnings: %s\n", qUtf8Printable(warnings.join(QLatin1Char('|'))));
        ::_exit(written ? 1 : said ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded; 2: it failed without the system's reason";
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qInstallMessageHandler(CollectMessage);
    // The FIFO's writer learns from EPIPE that its reader has gone.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setLibraryPaths({QStringLiteral(TGA_QT_PLUGIN_ROOT)});
    if (Host() == nullptr) {
        std::fprintf(stderr, "the host library cannot open the filter\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
