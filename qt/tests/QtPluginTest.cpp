// QtPluginTest.cpp - the plugin through QImageReader and QImageWriter, with only the build
// tree's plugin folder on Qt's plugin path, and the host library as the reference for pixels.
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageIOPlugin>
#include <QImageWriter>
#include <QPluginLoader>
#include <QStringList>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "QtMessages.h"
#include "TgaFormat.h"
#include "TgaHost.h"

using namespace tga_test;
using namespace tga_qt_test;

namespace {

// The QByteArray constructor with a length copies the bytes, so the result does not depend on the
// vector living on. Zero bytes are kept as data, because the length is given and not searched for.
QByteArray ToQt(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// A device that can only be read once, front to back, a few bytes at a time: a pipe, a socket.
class SequentialDevice : public QIODevice {
public:
    // The bytes are in place before open() runs, as members are initialised before the
    // constructor's body. The device is thus ready to read as soon as it exists, and callers do
    // not open it.
    explicit SequentialDevice(QByteArray bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }
    // Makes QIODevice keep what a peek has taken from readData in its own buffer, and makes the
    // handler's PeekHeader ask again after a short peek.
    bool isSequential() const override { return true; }
    // The base class counts the bytes a peek has already moved into QIODevice's buffer, which at_
    // has passed but the reader has not had yet. With 40 bytes, 14 of them peeked, this gives 26 +
    // 14 = 40; without the base's part the 14 would seem lost.
    qint64 bytesAvailable() const override { return bytes_.size() - at_ + QIODevice::bytesAvailable(); }

protected:
    // At the end of the bytes the count is 0. The handler's TakeInput then gets an empty read, and
    // as this class leaves waitForReadyRead to the base, which returns false, the gathering stops
    // there.
    qint64 readData(char* data, qint64 most) override
    {
        // At most 7 bytes a call: an 18-byte TGA header needs at least three calls (7 + 7 + 4).
        // One peek can therefore come back short, which is the case PeekHeader's loop has to
        // handle.
        const qint64 count = std::min<qint64>({most, bytes_.size() - at_, 7});
        std::memcpy(data, bytes_.constData() + at_, static_cast<size_t>(count));
        at_ += count;
        return count;
    }
    // QIODevice declares this pure, so it must exist for the class to be usable; -1 reports a
    // failed write on a device that is opened for reading alone.
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 at_ = 0;
};

// The ways lead into different branches of the handler's TakeInput. An open file has a descriptor
// and can be handed to the host library as a path; the other two are no QFileDevice, so their
// bytes are gathered in memory first.
enum class Way { File, Buffer, Sequential };

// The name becomes part of temporary file names and of test names, so each way needs a different
// one.
const char* NameOf(Way way)
{
    switch (way) {
    case Way::File: return "file";
    case Way::Buffer: return "buffer";
    case Way::Sequential: return "sequential";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can still point out an enumerator added later and not handled.
    return "";
}

// Holds the image by value, so it can be looked at after the reader and the device are gone: the
// pixels belong to the QImage and its copies, not to the reader.
struct ReadResult {
    bool ok = false;
    QImage image;
    QStringList warnings;
};

// Reads `bytes` as a program would: a .tga file by name, or a device with the format not given.
ReadResult ReadThrough(Way way, const Bytes& bytes, const std::string& name)
{
    ReadResult result;
    if (way == Way::File) {
        // The name ends in .tga, which gives QImageReader a suffix to choose the plugin by. The
        // other two ways have no file name to go by.
        QImageReader reader(QString::fromStdString(WriteTempFile(name + ".tga", bytes)));
        result.ok = reader.read(&result.image);
    } else if (way == Way::Buffer) {
        QBuffer buffer;
        buffer.setData(ToQt(bytes));
        buffer.open(QIODevice::ReadOnly);
        // With neither a format nor a name, the plugin's capabilities() has to peek at the header
        // to claim the bytes. A cut shorter than a header is claimed by nobody, and the read fails
        // without a word from the handler.
        QImageReader reader(&buffer);
        result.ok = reader.read(&result.image);
    } else {
        SequentialDevice device(ToQt(bytes));
        // This way does name the format, so capabilities() answers from the name alone and does
        // not touch the device. A handler is therefore made even for bytes too short to be a
        // header.
        QImageReader reader(&device, "tga");
        result.ok = reader.read(&result.image);
    }
    // Taken once the read is over, whichever way it went, so a caller finds the warnings in the
    // result and a later TakeWarnings() does not give them again.
    result.warnings = TakeWarnings();
    return result;
}

// The QImage format each of the host library's forms comes in.
QImage::Format ExpectedFormat(int32_t form)
{
    // Kept apart from the handler's own QtFormatOf on purpose of comparison: a format changed
    // there shows up as a failed test until it is changed here too. Grey with alpha has no case of
    // its own and shares ARGB32 with RGBA.
    switch (form) {
    case TGA_FORM_INDEXED: return QImage::Format_Indexed8;
    case TGA_FORM_GREY: return QImage::Format_Grayscale8;
    case TGA_FORM_RGB: return QImage::Format_RGB888;
    default: return QImage::Format_ARGB32;
    }
}

// Every pixel of the image against the host library's picture of the same bytes.
::testing::AssertionResult SamePixels(const QImage& image, const TgaPicture& picture)
{
    // The sizes are compared first because the loop below runs over the picture's size, and asking
    // a smaller image for a pixel outside it gives no usable colour.
    if (image.width() != picture.width || image.height() != picture.height)
        return ::testing::AssertionFailure() << "size " << image.width() << " x " << image.height() << ", expected "
                                             << picture.width << " x " << picture.height;
    for (int32_t y = 0; y < picture.height; ++y)
        for (int32_t x = 0; x < picture.width; ++x) {
            uint8_t rgba[4];
            // The host library turns the stored sample into RGBA and QImage::pixel does the same
            // on the other side, through the colour table where there is one. One comparison thus
            // serves every form, whatever the layout in memory.
            TgaPictureColour(&picture, x, y, rgba);
            const QRgb mine = image.pixel(x, y);
            const QRgb expected = qRgba(rgba[0], rgba[1], rgba[2], rgba[3]);
            // Stops at the first difference. The values are printed in hexadecimal as 0xAARRGGBB
            // without leading zeros: red 12, green 34, blue 56 and full alpha read as ff123456.
            if (mine != expected)
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex << mine
                                                     << ", expected " << expected;
        }
    return ::testing::AssertionSuccess();
}

// ---- files of every type, depth and origin

Bytes RowsOf(size_t width, size_t height, size_t pixelSize, uint32_t seed)
{
    return MixedPixels(width * height, pixelSize, seed);
}

// Holds the builder and not the finished bytes; the test calls Build() itself.
struct ReadCase {
    std::string name;
    TgaBuilder file;
};

// Fills in the pixels and leaves the image type alone, so `rle` has to agree with the type the
// builder was made with. Packed pixels under an uncompressed type, or the reverse, would make a
// file that says one thing and holds another.
TgaBuilder WithMixedPixels(TgaBuilder file, uint32_t seed, bool rle = false)
{
    // A 15-bit pixel takes two whole bytes in the file, so the size comes from rounding the depth
    // up and not from dividing it by 8, which would give 1.
    const size_t pixelSize = TgaWholeBytes(file.pixelDepth);
    Bytes pixels = RowsOf(file.width, file.height, pixelSize, seed);
    // Keeps each index inside the colour map: with 200 colours a byte of 230 becomes 30. The max
    // with 1 avoids a division by zero for an empty map. Each byte is taken as one index, so this
    // holds for 8-bit indexes. It must come before the packing, as afterwards the bytes include
    // packet headers.
    if (TgaPixelKind(file.imageType) == TGA_TYPE_COLOUR_MAPPED)
        for (uint8_t& index : pixels)
            index = static_cast<uint8_t>(index % std::max<uint16_t>(file.colourMapLength, 1));
    file.pixels = rle ? PackRle(pixels, pixelSize) : pixels;
    return file;
}

TgaBuilder WithOrigin(TgaBuilder file, uint8_t originBits)
{
    // The old origin bits are cleared before the new ones are set, so the result does not depend
    // on the origin the builder had, and the descriptor's other bits stay as they were. The cast
    // is needed because ~ and | work on int.
    file.descriptor = static_cast<uint8_t>((file.descriptor & ~TGA_DESCRIPTOR_ORIGIN_BITS) | originBits);
    return file;
}

// `rle` is used twice, once for the image type and once for packing the pixels, and the two must
// match. The picture is always 37 x 9; the parameters vary the map.
TgaBuilder Mapped(uint16_t colours, uint8_t entrySize, bool rle)
{
    TgaBuilder file = ColourMapped(37, 9, colours, entrySize, rle);
    // The map's length in bytes follows from the entry size rounded up to whole bytes: 200 entries
    // of 24 bits make 600 bytes, 12 entries of 15 bits make 24. The seed depends on the entry
    // size, so maps of different depths get different seeds.
    file.colourMap = PatternBytes(static_cast<size_t>(colours) * TgaWholeBytes(entrySize), 77 + entrySize);
    return WithMixedPixels(file, 5 + entrySize, rle);
}

std::vector<ReadCase> ReadCases()
{
    std::vector<ReadCase> cases = {
        {.name = "mapped-24-entries", .file = Mapped(200, 24, false)},
        {.name = "mapped-32-entries-alpha", .file = Mapped(256, 32, false)},
        {.name = "mapped-16-entries-rle", .file = Mapped(30, 16, true)},
        {.name = "mapped-15-entries", .file = Mapped(12, 15, false)},
        {.name = "grey-8", .file = WithMixedPixels(Greyscale(33, 7, 8), 1)},
        {.name = "grey-8-rle", .file = WithMixedPixels(Greyscale(33, 7, 8, true), 2, true)},
        {.name = "grey-16-alpha", .file = WithMixedPixels(Greyscale(19, 5, 16), 3)},
        {.name = "colour-15", .file = WithMixedPixels(TrueColour(21, 6, 15), 4)},
        {.name = "colour-16", .file = WithMixedPixels(TrueColour(21, 6, 16), 5)},
        {.name = "colour-24", .file = WithMixedPixels(TrueColour(130, 4, 24), 6)},
        {.name = "colour-24-rle", .file = WithMixedPixels(TrueColour(130, 4, 24, true), 7, true)},
        {.name = "colour-32", .file = WithMixedPixels(TrueColour(40, 5, 32), 8)},
        {.name = "colour-32-rle", .file = WithMixedPixels(TrueColour(40, 5, 32, true), 9, true)},
        {.name = "one-pixel", .file = WithMixedPixels(TrueColour(1, 1, 24), 10)},
    };
    // Every origin: the rows from the top or the bottom, each row left to right or mirrored.
    const struct {
        // The name ends up in the test's name, so it must differ for each row. Bottom-left is not
        // in the table, since it is the origin with neither bit set.
        const char* name;
        uint8_t bits;
    } origins[] = {{"top-left", TGA_DESCRIPTOR_TOP_TO_BOTTOM},
                   {"top-right", TGA_DESCRIPTOR_TOP_TO_BOTTOM | TGA_DESCRIPTOR_RIGHT_TO_LEFT},
                   {"bottom-right", TGA_DESCRIPTOR_RIGHT_TO_LEFT}};
    // Each origin is tried on plain 24-bit pixels and on run-length packed indexes, because
    // turning the rows round has to work on unpacked pixels of either size.
    for (const auto& origin : origins) {
        cases.push_back({.name = std::string("colour-24-") + origin.name,
                         .file = WithOrigin(WithMixedPixels(TrueColour(11, 6, 24), 20), origin.bits)});
        cases.push_back({.name = std::string("mapped-rle-") + origin.name,
                         .file = WithOrigin(Mapped(50, 24, true), origin.bits)});
    }
    return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the type. Without it a failure would print the struct as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* out)
{
    *out << c.name;
}

// The 20 files of ReadCases, each read in the 3 ways, make 60 tests.
class QtRead : public ::testing::TestWithParam<std::tuple<ReadCase, Way>> {};

// The host library decodes the same bytes directly, and that picture is the measure for the
// plugin's. What is tested is therefore the plugin's part (choosing the format, wrapping, swapping
// channels, the colour table) and not whether the library decodes a file correctly.
TEST_P(QtRead, GivesTheHostLibrarysPictureInItsNaturalFormat)
{
    const auto& [c, way] = GetParam();
    const Bytes bytes = c.file.Build();
    TgaPicture reference{};
    TgaHostError error{};
    ASSERT_EQ(TgaHostLoadMemory(Host(), bytes.data(), bytes.size(), nullptr, &reference, &error), TGA_HOST_OK)
        << error.message;
    // The way is part of the file's name, so the tests of one case do not share a temporary file
    // name.
    const ReadResult read = ReadThrough(way, bytes, c.name + "-" + NameOf(way));
    ASSERT_TRUE(read.ok) << read.warnings.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(read.warnings.isEmpty()) << read.warnings.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(read.image.format(), ExpectedFormat(reference.form));
    EXPECT_TRUE(SamePixels(read.image, reference));
    // The table may be longer than the palette, hence "at least" and not "equal": the handler's
    // ColourTable adds black entries when a pixel holds an index past the palette. Checking the
    // entries separately also covers colours that no pixel uses, which SamePixels cannot see.
    if (reference.form == TGA_FORM_INDEXED) {
        // The colour table is the palette itself, alpha included, not a palette widened.
        ASSERT_GE(read.image.colorCount(), reference.paletteSize);
        for (int32_t i = 0; i < reference.paletteSize; ++i)
            EXPECT_EQ(read.image.color(i), qRgba(reference.palette[i][0], reference.palette[i][1],
                                                 reference.palette[i][2], reference.palette[i][3]))
                << "entry " << i;
    }
    // SamePixels and the palette check read from the reference, so it is freed only after them,
    // and before the leak check.
    TgaPictureFree(&reference);
    EXPECT_TRUE(NothingLeaked());
}

INSTANTIATE_TEST_SUITE_P(Files, QtRead,
                         ::testing::Combine(::testing::ValuesIn(ReadCases()),
                                            ::testing::Values(Way::File, Way::Buffer, Way::Sequential)),
                         [](const auto& test) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, and the case names have hyphens, so they go
                             // through SafeTestName.
                             return SafeTestName(std::get<0>(test.param).name + "_" + NameOf(std::get<1>(test.param)));
                         });

// A picture large enough to be read, and made ARGB32, in parts at once; and the same with the
// program's global thread pool held to one thread.
TEST(QtReadLarge, InPartsOrOnOneThreadGivesTheSamePicture)
{
    // 2048 x 2100 is 4,300,800 pixels, a little over four times the 2^20 that ToArgb32 wants for
    // each band. With 8 threads allowed it makes 4 bands of 525 rows; with 1 it makes a single
    // band. A picture under 2 x 2^20 pixels would not be split at all, and the test would prove
    // nothing about bands.
    const Bytes bytes = WithMixedPixels(TrueColour(2048, 2100, 32), 70).Build();
    TgaPicture reference{};
    ASSERT_EQ(TgaHostLoadMemory(Host(), bytes.data(), bytes.size(), nullptr, &reference, nullptr), TGA_HOST_OK);
    // The limit belongs to the whole process, so the old value is kept and put back after the loop
    // for the tests that follow.
    const int before = QThreadPool::globalInstance()->maxThreadCount();
    for (const int threads : {8, 1}) {
        // Has to be set before the read: the handler's LoadOptions asks the global pool for its
        // limit at each read and passes it on as the number of parts.
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
        const ReadResult read = ReadThrough(Way::File, bytes, "large-" + std::to_string(threads));
        ASSERT_TRUE(read.ok) << read.warnings.join(QStringLiteral("; ")).toStdString();
        EXPECT_EQ(read.image.format(), QImage::Format_ARGB32);
        EXPECT_TRUE(SamePixels(read.image, reference)) << threads << " threads";
    }
    QThreadPool::globalInstance()->setMaxThreadCount(before);
    TgaPictureFree(&reference);
    EXPECT_TRUE(NothingLeaked());
}

// ---- Qt finds the plugin under its names

// The colour table covers every index the pixels hold: a short palette's entries, then black up
// to the highest index met, wherever in the picture it stands; a full palette as it is.
TEST(QtReadIndexed, TheColourTableReachesTheHighestIndexInThePixels)
{
    const struct {
        uint16_t colours;
        int32_t x, y; // where the highest index stands
        uint8_t highest;
    } cases[] = {{4, 0, 0, 3}, {4, 299, 2, 200}, {4, 0, 1, 255}, {4, 150, 2, 4}, {256, 17, 1, 255}};
    for (const auto& c : cases) {
        TgaBuilder file = ColourMapped(300, 3, c.colours, 24);
        file.descriptor = TGA_DESCRIPTOR_TOP_TO_BOTTOM;
        file.pixels.assign(300 * 3, 0);
        for (size_t i = 0; i < file.pixels.size(); ++i)
            file.pixels[i] = static_cast<uint8_t>(i % 4 % (c.highest + 1));
        file.pixels[static_cast<size_t>(c.y) * 300 + static_cast<size_t>(c.x)] = c.highest;
        const ReadResult read = ReadThrough(Way::Buffer, file.Build(), "indexed-" + std::to_string(c.highest));
        ASSERT_TRUE(read.ok) << read.warnings.join(QStringLiteral("; ")).toStdString();
        ASSERT_EQ(read.image.format(), QImage::Format_Indexed8);
        EXPECT_EQ(read.image.colorCount(), std::max<int>(c.colours, c.highest + 1)) << int(c.highest);
        for (int i = c.colours; i < read.image.colorCount(); ++i)
            EXPECT_EQ(read.image.color(i), qRgb(0, 0, 0)) << "entry " << i;
        EXPECT_EQ(read.image.pixelIndex(c.x, c.y), c.highest);
    }
    EXPECT_TRUE(NothingLeaked());
}

TEST(QtPlugin, IsFoundUnderItsFormatsAndMimeType)
{
    // Qt asks the plugin about each format it lists with no device at all, so this also relies on
    // capabilities() answering by name before it looks at the device.
    const QList<QByteArray> readable = QImageReader::supportedImageFormats();
    const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    // Walks the host library's list of extensions up to its null end, the same list IsOurFormat
    // goes through, so an extension added there is also expected from Qt here.
    for (int i = 0; TgaFileExtension(i) != nullptr; ++i) {
        EXPECT_TRUE(readable.contains(TgaFileExtension(i))) << TgaFileExtension(i);
        EXPECT_TRUE(writable.contains(TgaFileExtension(i))) << TgaFileExtension(i);
    }
    // This name is not taken from the extension list; IsOurFormat answers to it separately.
    EXPECT_TRUE(readable.contains("tgafilter"));
    // The MIME type and the format names reach Qt through the plugin's metadata file and not
    // through its code, so a mistake in that file shows up here.
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains(TGA_MIME_TYPE));
    EXPECT_TRUE(QImageReader::imageFormatsForMimeType(TGA_MIME_TYPE).contains("tga"));
}

// ---- content, facts and texts

// A file that ends in a TGA 2.0 extension area with texts, and the footer.
Bytes WithTexts(Bytes file, const std::string& author, const std::array<std::string, TGA_EXTENSION_COMMENT_LINES>& comments,
                const std::string& software, uint16_t version)
{
    ExtensionArea area;
    area.author = author;
    area.comments = comments;
    area.software = software;
    // The version is counted in hundredths: the tests give 210 and read back 2.10, and give 100
    // and read back 1.00.
    area.version = version;
    return Tga2Ending{.extension = area}.AppendTo(std::move(file));
}

TEST(QtFacts, SizeFormatAndTextsComeWithoutDecodingPixels)
{
    // Only the header is sound: the pixel rows are cut away, so none can have been decoded.
    const Bytes whole = WithMixedPixels(TrueColour(300, 200, 32), 30).Build();
    // Of the 300 x 200 x 4 = 240,000 bytes of pixels 100 are left, so the facts can be had but a
    // load must fail.
    const Bytes cut(whole.begin(), whole.begin() + TGA_HEADER_SIZE + 100);
    QImageReader reader(QString::fromStdString(WriteTempFile("facts-only.tga", cut)));
    EXPECT_EQ(reader.size(), QSize(300, 200));
    EXPECT_EQ(reader.imageFormat(), QImage::Format_ARGB32);
    EXPECT_EQ(reader.subType(), QByteArray("32"));
    QImage image;
    // Shows that the cut matters: the same reader that has just given the size cannot give the
    // picture. This is where the one warning counted at the end comes from.
    EXPECT_FALSE(reader.read(&image));

    // The texts come from the extension area after the pixels, which the facts read without
    // them (an area that claims to lie inside the pixels is not sound, and is not read).
    const Bytes file = WithTexts(whole, "Ann Example", {"first", "", "third", ""}, "Paint", 210);
    QImageReader texts(QString::fromStdString(WriteTempFile("facts-texts.tga", file)));
    EXPECT_EQ(texts.text(QStringLiteral("Author")), QStringLiteral("Ann Example"));
    // Qt's reader takes every text as one line.
    EXPECT_EQ(texts.text(QStringLiteral("Comment")), QStringLiteral("first third"));
    EXPECT_EQ(texts.text(QStringLiteral("Software")), QStringLiteral("Paint 2.10"));
    // Taken after both readers are done. Exactly one warning means that asking for facts says
    // nothing, neither for the cut file nor for the whole one.
    const QStringList warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("Cannot read the TGA image: "))) << warnings[0].toStdString();
    EXPECT_TRUE(NothingLeaked());
}

// Asking for the size gathers a pipe's bytes; the content is still known to be TGA after it.
TEST(QtFacts, TheFormatIsKnownAfterTheSizeGatheredAPipe)
{
    // A packed 16-bit picture, small enough that the bytes gathered for the size are the whole
    // file.
    const Bytes file = WithMixedPixels(TrueColour(9, 4, 16, true), 32, true).Build();
    for (const QByteArray& format : {QByteArray(), QByteArray("tga")}) {
        SCOPED_TRACE(format.isEmpty() ? "found by content" : "format named");
        // A new device for each round, since the first reader uses its bytes up.
        SequentialDevice device(ToQt(file));
        QImageReader reader(&device, format);
        // This call makes the handler's TakeInput read the device to its end. With the format not
        // named, the next line has to look at the gathered bytes, as there is nothing left to peek
        // at, and read() must decode those same bytes.
        EXPECT_EQ(reader.size(), QSize(9, 4));
        EXPECT_EQ(reader.format(), QByteArray("tga"));
        QImage image;
        EXPECT_TRUE(reader.read(&image));
        EXPECT_EQ(image.size(), QSize(9, 4));
    }
    EXPECT_TRUE(TakeWarnings().isEmpty());
}

TEST(QtFacts, TextsOfTheFileReachTheImage)
{
    const Bytes file =
        WithTexts(WithMixedPixels(TrueColour(4, 3, 24), 31).Build(), "Bo", {"", "second", "", "fourth"}, "Tool", 100);
    QImage image;
    // The reader is a temporary and is gone after this line; the texts checked below are those
    // that read() set on the image itself.
    ASSERT_TRUE(QImageReader(QString::fromStdString(WriteTempFile("texts.tga", file))).read(&image));
    EXPECT_EQ(image.text(QStringLiteral("Author")), QStringLiteral("Bo"));
    // Every line in its place: an empty one is kept between two others.
    EXPECT_EQ(image.text(QStringLiteral("Comment")), QStringLiteral("\nsecond\n\nfourth"));
    EXPECT_EQ(image.text(QStringLiteral("Software")), QStringLiteral("Tool 1.00"));
}

struct ContentCase {
    std::string name;
    Bytes bytes;
    // Whether the plugin should claim the bytes. It says nothing about whether they could then be
    // decoded.
    bool tga;
};

void PrintTo(const ContentCase& c, std::ostream* out)
{
    *out << c.name;
}

class QtContent : public ::testing::TestWithParam<ContentCase> {};

// Without a name or a format, Qt asks every plugin about the bytes; TGA has no magic number,
// so the plugin takes what the filter takes as a header.
TEST_P(QtContent, IsRecognisedByItsHeaderAlone)
{
    QBuffer buffer;
    buffer.setData(ToQt(GetParam().bytes));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.canRead(), GetParam().tga);
    EXPECT_EQ(reader.format(), GetParam().tga ? QByteArray("tga") : QByteArray());
    // Other plugins may be asked about the same device afterwards, so a look at the header must
    // leave the position where it was.
    EXPECT_EQ(buffer.pos(), 0) << "the content was read, not peeked";
}

std::vector<ContentCase> ContentCases()
{
    // Each bad file differs from a good 2 x 2 picture in one header field, so a refusal can only
    // come from that field. Among the other cases, a header with no pixels is accepted because
    // only the header is judged, and the text is 24 bytes long, more than a header's 18, so it is
    // not refused for being short.
    TgaBuilder badType = TrueColour(2, 2, 24);
    badType.imageType = 4;
    TgaBuilder badMap = TrueColour(2, 2, 24);
    badMap.colourMapType = 2;
    const Bytes header = WithMixedPixels(TrueColour(2, 2, 24), 40).Build();
    return {
        {.name = "colour-24", .bytes = header, .tga = true},
        {.name = "mapped-rle", .bytes = Mapped(20, 24, true).Build(), .tga = true},
        {.name = "colour-15-which-file-information-leaves-to-the-load",
         .bytes = WithMixedPixels(TrueColour(3, 2, 15), 41).Build(), .tga = true},
        {.name = "header-alone", .bytes = Bytes(header.begin(), header.begin() + TGA_HEADER_SIZE), .tga = true},
        {.name = "image-type-4", .bytes = badType.Build(), .tga = false},
        {.name = "colour-map-type-2", .bytes = badMap.Build(), .tga = false},
        {.name = "shorter-than-a-header", .bytes = Bytes(header.begin(), header.begin() + TGA_HEADER_SIZE - 1),
         .tga = false},
        {.name = "text", .bytes = Bytes({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', ',', ' ', 'h', 'o',
                                         'w', ' ', 'a', 'r', 'e', ' ', 'y', 'o', 'u'}),
         .tga = false},
    };
}

INSTANTIATE_TEST_SUITE_P(Bytes, QtContent, ::testing::ValuesIn(ContentCases()), NameOfCase<ContentCase>);

// ---- cut files

TEST(QtCutFiles, FailAtEveryLengthWithTheReason)
{
    // Between them the three files have cuts in the header, in a colour map, inside run-length
    // packets and in plain pixels. Each file has to end with the last byte its picture needs, or a
    // cut of the bytes after it would still read.
    const std::vector<Bytes> files = {WithMixedPixels(TrueColour(9, 4, 24, true), 50, true).Build(),
                                      Mapped(16, 24, false).Build(), WithMixedPixels(Greyscale(5, 3, 16), 51).Build()};
    for (const Bytes& file : files) {
        // Starts with no bytes at all and stops one short of the whole file, which is read on its
        // own after the loop to show that the file is good.
        for (size_t length = 0; length < file.size(); ++length) {
            const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
            for (const Way way : {Way::Buffer, Way::Sequential}) {
                const ReadResult read = ReadThrough(way, cut, "cut");
                ASSERT_FALSE(read.ok) << length << " of " << file.size() << " bytes, " << NameOf(way);
                // A device too short for a header finds no handler; one with a header, ours says why.
                if (length >= TGA_HEADER_SIZE) {
                    ASSERT_FALSE(read.warnings.isEmpty()) << length << " bytes, " << NameOf(way);
                }
                // Below a header's length the two ways may differ in whether the handler is
                // reached, so no warning is demanded there. Whatever is said must still carry the
                // handler's own opening words.
                for (const QString& warning : read.warnings)
                    ASSERT_TRUE(warning.startsWith(QStringLiteral("Cannot read the TGA image: ")))
                        << warning.toStdString();
            }
        }
        const ReadResult whole = ReadThrough(Way::Buffer, file, "whole");
        EXPECT_TRUE(whole.ok);
    }
    EXPECT_TRUE(NothingLeaked());
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Only for Qt 6, where QImageReader has an allocation limit; the handler's LoadOptions asks for it
// under the same condition.
TEST(QtLimits, TheProgramsAllocationLimitHolds)
{
    const Bytes file = WithMixedPixels(TrueColour(1024, 600, 24), 60).Build(); // 1.8 MiB of pixels
    const int before = QImageReader::allocationLimit();
    // The limit is in MiB. The pixels take 1024 x 600 x 3 = 1,843,200 bytes, more than the
    // 1,048,576 that 1 MiB allows.
    QImageReader::setAllocationLimit(1);
    const ReadResult refused = ReadThrough(Way::Buffer, file, "limit");
    // Put back before the first check, so that a failed ASSERT, which leaves the test at once,
    // cannot leave the small limit behind for other tests.
    QImageReader::setAllocationLimit(before);
    EXPECT_FALSE(refused.ok);
    ASSERT_EQ(refused.warnings.size(), 1);
    EXPECT_TRUE(refused.warnings[0].contains(QStringLiteral("limit"))) << refused.warnings[0].toStdString();
    // The same bytes are read under the old limit, which shows that it was the limit that refused
    // them and nothing in the file.
    EXPECT_TRUE(ReadThrough(Way::Buffer, file, "limit").ok);
}
#endif

// ---- writing

enum class Source { Rgb, Rgba, FewColours, Grey };

const char* NameOf(Source source)
{
    switch (source) {
    case Source::Rgb: return "rgb";
    case Source::Rgba: return "rgba";
    case Source::FewColours: return "indexed";
    case Source::Grey: return "grey";
    }
    return "";
}

QImage SourceImage(Source source)
{
    // The width is odd so that rows have padding: QImage aligns rows to 4 bytes, and at 3 bytes a
    // pixel 131 pixels take 393 bytes in a row of 396. Code that took the width for the stride
    // would shift every row after the first.
    const int width = 131, height = 5;
    const Bytes noise = PatternBytes(static_cast<size_t>(width * height) * 4, 90);
    QImage image(width, height, source == Source::Rgba ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The row is cut into blocks of 9 pixels, and every other block repeats its first one.
            // x = 20 lies in block 2, which is even, so it takes the colour of x = 18, as do 18 to
            // 26; x = 12 lies in block 1 and keeps its own.
            const uint8_t* p = noise.data() + (y * width + x) * 4;
            // Runs of one colour as well as noise, so that RLE has runs to pack.
            const uint8_t* q = (x / 9) % 2 == 0 ? noise.data() + (y * width + x / 9 * 9) * 4 : p;
            image.setPixel(x, y, qRgba(q[0], q[1], q[2], source == Source::Rgba ? q[3] : 255));
        }
    if (source == Source::FewColours) {
        QImage few(width, height, QImage::Format_Indexed8);
        QVector<QRgb> table;
        for (int i = 0; i < 40; ++i)
            table.append(qRgb(i * 6, 255 - i * 5, (i * 37) % 256));
        // The table has to be set before any pixel, as setPixel refuses an index that the table
        // does not have. The remainder by 40 below keeps each index within its 40 entries.
        few.setColorTable(table);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                few.setPixel(x, y, static_cast<uint>(qRed(image.pixel(x, y)) % 40));
        return few;
    }
    if (source == Source::Grey)
        return image.convertToFormat(QImage::Format_Grayscale8);
    return image;
}

// What the depth keeps of a colour and the host library reads back: alpha at 32 bits (and
// through an 8-bit palette), the top five bits of each channel at 16. Whether bit 15 of a 16-bit
// pixel reads back as alpha is the host library's rule for loads, so 16-bit alpha is left out.
QRgb Kept(QRgb colour, int depth)
{
    // Both sides of a comparison go through here, so it does not matter how the low three bits are
    // filled when 5 bits are widened to 8: 0x9D may come back as 0x98 or 0x9C, and each becomes
    // 0x98. qRgb sets full alpha on both sides, which takes alpha out of the comparison.
    if (depth == 16)
        return qRgb(qRed(colour) & 0xF8, qGreen(colour) & 0xF8, qBlue(colour) & 0xF8);
    // At 24 bits the file has no alpha, so the source's is set to 255 to match what is read back.
    // At 8 bits alpha is compared, as the palette can hold it.
    if (depth == 24 || depth == 8)
        return qRgba(qRed(colour), qGreen(colour), qBlue(colour), depth == 8 ? qAlpha(colour) : 255);
    return colour;
}

struct WriteCase {
    Source source;
    QByteArray subType; // empty: the default
    int compression;    // -1: not set
};

void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << NameOf(c.source) << " depth " << (c.subType.isEmpty() ? "default" : c.subType.constData())
         << " compression " << c.compression;
}

class QtWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(QtWrite, WritesWhatTheOptionsAskAndReadsBack)
{
    const WriteCase& c = GetParam();
    const QImage source = SourceImage(c.source);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tga");
    if (!c.subType.isEmpty())
        writer.setSubType(c.subType);
    if (c.compression != -1)
        writer.setCompression(c.compression);
    const bool written = writer.write(source);
    const QStringList warnings = TakeWarnings();

    const int defaultDepth = c.source == Source::Rgba ? 32 : c.source == Source::Rgb ? 24 : 8;
    const int depth = c.subType.isEmpty() ? defaultDepth : c.subType.toInt();
    // 8 bits keeps at most 256 opaque colours; the RGB and RGBA sources have more.
    if (depth == 8 && (c.source == Source::Rgb || c.source == Source::Rgba)) {
        EXPECT_FALSE(written);
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("Cannot save the TGA image: "))) << warnings[0].toStdString();
        return;
    }
    ASSERT_TRUE(written) << warnings.join(QStringLiteral("; ")).toStdString();
    // The only warning is what the depth loses, in the host library's words.
    const bool losesAlpha = c.source == Source::Rgba && depth != 32;
    ASSERT_EQ(warnings.size(), losesAlpha ? 1 : 0) << warnings.join(QStringLiteral("; ")).toStdString();

    const QByteArray file = buffer.data();
    TgaFileFacts facts{};
    TgaHostError error{};
    ASSERT_EQ(TgaHostInfoMemory(Host(), file.constData(), static_cast<uint64_t>(file.size()), &facts, &error),
              TGA_HOST_OK)
        << error.message;
    EXPECT_EQ(facts.bitsPerPixel, depth);
    EXPECT_EQ(facts.formatId == FORMAT_TGA_RLE, c.compression == 1);
    // The host library's default origin: top-left, which readers that ignore the origin bits
    // show upright too.
    EXPECT_EQ(facts.topToBottom, 1);
    if (losesAlpha) {
        TgaPicture picture{};
        const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
        picture.width = rgba.width();
        picture.height = picture.imageHeight = rgba.height();
        picture.form = TGA_FORM_RGBA;
        picture.channels = 4;
        picture.stride = rgba.bytesPerLine();
        picture.pixels = const_cast<uint8_t*>(rgba.constBits());
        TgaSavePlan plan{};
        ASSERT_EQ(TgaPictureCheckSave(&picture, depth, &plan, nullptr), TGA_HOST_OK);
        EXPECT_EQ(warnings[0], QString::fromUtf8(plan.warning));
        TgaSavePlanFree(&plan);
    }

    QBuffer back;
    back.setData(file);
    back.open(QIODevice::ReadOnly);
    QImage read;
    ASSERT_TRUE(QImageReader(&back).read(&read));
    ASSERT_EQ(read.size(), source.size());
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            ASSERT_EQ(Kept(read.pixel(x, y), depth), Kept(source.pixel(x, y), depth))
                << "pixel (" << x << ", " << y << ") at " << depth << " bits";
    EXPECT_TRUE(NothingLeaked());
}

std::vector<WriteCase> WriteCases()
{
    // 4 sources x 5 depths x 3 compressions make 60 cases. Six of them, RGB and RGBA at a depth of
    // 8, are the ones the test expects to be refused.
    std::vector<WriteCase> cases;
    for (const Source source : {Source::Rgb, Source::Rgba, Source::FewColours, Source::Grey})
        for (const QByteArray& subType : {QByteArray(), QByteArray("8"), QByteArray("16"), QByteArray("24"),
                                          QByteArray("32")})
            for (const int compression : {-1, 0, 1})
                cases.push_back({.source = source, .subType = subType, .compression = compression});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Options, QtWrite, ::testing::ValuesIn(WriteCases()), [](const auto& test) {
    const WriteCase& c = test.param;
    // "default" can stand for the depth or for the compression, and its place tells which:
    // rgb_depth_default_rle against rgb_depth_24_default. The names must be unique within the
    // suite.
    return SafeTestName(std::string(NameOf(c.source)) + "_depth_" +
                        (c.subType.isEmpty() ? std::string("default") : c.subType.toStdString()) + "_" +
                        (c.compression == -1 ? "default" : c.compression == 1 ? "rle" : "raw"));
});

TEST(QtWrite, TheSubTypesOnOffer)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The handler answers this from a constant before it looks for any facts, so it works on a
    // device that is open for writing and holds no file.
    const QList<QByteArray> offered = QImageWriter(&buffer, "tga").supportedSubTypes();
    EXPECT_EQ(offered, (QList<QByteArray>{"8", "16", "24", "32"}));
}

struct RefusalCase {
    std::string name;
    QByteArray subType;
    int compression;
    std::string reason; // what the warning says
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class QtWriteRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QtWriteRefusal, FailsAndSaysWhy)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tga");
    writer.setSubType(GetParam().subType);
    writer.setCompression(GetParam().compression);
    // The handler checks the depth and the compression itself, in its own words, before it calls
    // the library's checks. The case with too many colours passes both and is refused by the host
    // library.
    EXPECT_FALSE(writer.write(SourceImage(Source::Rgb)));
    const QStringList warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_NE(warnings[0].indexOf(QString::fromStdString(GetParam().reason)), -1) << warnings[0].toStdString();
    // The handler makes the whole file in memory and writes to the device only as its last step,
    // so a refused save must not leave even a header behind.
    EXPECT_TRUE(buffer.data().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Options, QtWriteRefusal,
                         ::testing::Values(RefusalCase{.name = "depth-12", .subType = "12", .compression = 0,
                                                       .reason = "must be 8, 16, 24 or 32, not \"12\""},
                                           RefusalCase{.name = "compression-5", .subType = "24", .compression = 5,
                                                       .reason = "must be 0 (none) or 1 (run-length encoded), not 5"},
                                           RefusalCase{.name = "too-many-colours-for-8-bits", .subType = "8",
                                                       .compression = 1, .reason = "Cannot save the TGA image: "}),
                         NameOfCase<RefusalCase>);

// ---- texts through the extension area

struct TextCase {
    // The members below have empty initialisers so that a case can name just those it needs. A
    // member left out is still checked: no fileAuthor means that the file's author must be empty.
    std::string name;
    QString author{};                   // the image's own Author text
    QString comment{};                  // the image's own Comment text, lines apart at newlines
    QString software{};                 // the image's own Software text
    QList<QPair<QString, QString>> writerTexts{}; // QImageWriter::setText, which goes before the image's
    QString fileAuthor{};               // what the file must hold
    std::vector<std::string> fileComments{};
    QStringList warnings{};             // a fragment of each warning the save gives, in order
};

void PrintTo(const TextCase& c, std::ostream* out)
{
    *out << c.name;
}

// The comment the facts must give a read image: the file's lines up to the last that holds
// anything.
QString CommentOfLines(const std::vector<std::string>& lines)
{
    QStringList kept;
    for (const std::string& line : lines)
        kept.append(QString::fromStdString(line));
    // Only empty lines at the end go: "", "second", "", "" becomes an empty line and then
    // "second", so that the second line stays the second.
    while (!kept.isEmpty() && kept.last().isEmpty())
        kept.removeLast();
    return kept.join(QLatin1Char('\n'));
}

// What QImageReader::text gives of the same: it parses the handler's description, whose
// values are one line each.
QString ReaderCommentOfLines(const std::vector<std::string>& lines)
{
    // Every empty line is dropped, also between two others: "first", "", "third" becomes "first
    // third". This follows DescriptionOf, where an empty line would look like the gap between two
    // texts.
    QStringList kept;
    for (const std::string& line : lines)
        if (!line.empty())
            kept.append(QString::fromStdString(line));
    return kept.join(QLatin1Char(' '));
}

class QtTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(QtTexts, GoIntoTheExtensionAreaAndReadBack)
{
    const TextCase& c = GetParam();
    // A grey image loses nothing at its default depth, so any warning counted below is about the
    // texts.
    QImage image = SourceImage(Source::Grey);
    for (const auto& [key, value] : {QPair<QString, QString>{QStringLiteral("Author"), c.author},
                                     {QStringLiteral("Comment"), c.comment},
                                     {QStringLiteral("Software"), c.software}})
        if (!value.isEmpty())
            image.setText(key, value);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tga");
    for (const auto& [key, value] : c.writerTexts)
        writer.setText(key, value);
    // The warnings are taken inside the message only if the write failed; otherwise the streamed
    // part is not evaluated and the next line gets them.
    ASSERT_TRUE(writer.write(image)) << TakeWarnings().join(QLatin1Char('\n')).toStdString();
    const QStringList warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), c.warnings.size()) << warnings.join(QLatin1Char('\n')).toStdString();
    for (int i = 0; i < static_cast<int>(warnings.size()); ++i)
        EXPECT_NE(warnings[i].indexOf(c.warnings[i]), -1) << warnings[i].toStdString();

    // The file as the host library's facts see it.
    const QByteArray file = buffer.data();
    TgaFileFacts facts{};
    ASSERT_EQ(TgaHostInfoMemory(Host(), file.constData(), static_cast<uint64_t>(file.size()), &facts, nullptr),
              TGA_HOST_OK);
    // Checked for every case, including the one with no texts: the file has an extension area all
    // the same, for the software field.
    ASSERT_EQ(facts.hasExtension, 1);
    EXPECT_EQ(QString::fromUtf8(facts.author), c.fileAuthor);
    ASSERT_LE(c.fileComments.size(), size_t{TGA_EXTENSION_COMMENT_LINES});
    // Goes through all the lines of the area and not just the expected ones, so that a line which
    // should have been left empty is checked too.
    for (size_t i = 0; i < TGA_EXTENSION_COMMENT_LINES; ++i)
        EXPECT_EQ(std::string(facts.comments[i]), i < c.fileComments.size() ? c.fileComments[i] : "")
            << "comment line " << i + 1;
    // The software field names the host library whatever the image said.
    const std::string software = facts.software;
    // rfind with position 0 matches only at the start of the string. The space after the
    // identifier is part of the match, so a longer name that merely begins the same way does not
    // pass.
    EXPECT_EQ(software.rfind(TGA_HOST_SOFTWARE_ID " ", 0), 0u) << software;

    // The same texts through Qt's reader: before the read, from the facts, and on the image read.
    QBuffer back;
    back.setData(file);
    back.open(QIODevice::ReadOnly);
    QImageReader reader(&back);
    EXPECT_EQ(reader.text(QStringLiteral("Author")), c.fileAuthor);
    EXPECT_EQ(reader.text(QStringLiteral("Comment")), ReaderCommentOfLines(c.fileComments));
    EXPECT_EQ(reader.text(QStringLiteral("Software")), QString::fromStdString(software));
    QImage read;
    // Before this line the texts come from the handler's description, on one line each; after it
    // they come from the image, where the comment keeps its line breaks. That is why the two
    // comments have different expected values.
    ASSERT_TRUE(reader.read(&read));
    EXPECT_EQ(read.text(QStringLiteral("Author")), c.fileAuthor);
    EXPECT_EQ(read.text(QStringLiteral("Comment")), CommentOfLines(c.fileComments));
    EXPECT_EQ(read.text(QStringLiteral("Software")), QString::fromStdString(software));
    EXPECT_TRUE(TakeWarnings().isEmpty());
    EXPECT_TRUE(NothingLeaked());
}

// One less than the field's size, which leaves room for the terminating zero. These are the
// longest texts that must be accepted; the refusal cases add a single character to them.
const QString kLongestAuthor(TGA_EXTENSION_TEXT_SIZE - 1, QLatin1Char('a'));
const std::string kLongestLine(TGA_EXTENSION_COMMENT_SIZE - 1, 'c');
const std::string kAuthorTooLong = "author holds at most " + std::to_string(TGA_EXTENSION_TEXT_SIZE - 1) + " characters";
// Line `line` (from 1) holds too many characters.
std::string LineTooLong(int line)
{
    return "comment line " + std::to_string(line) + " holds at most " + std::to_string(TGA_EXTENSION_COMMENT_SIZE - 1) +
           " characters";
}

// For the software text the handler compares the first word, up to a space, with the library's
// identifier. The identifier followed by " 0.90" matches and gives no warning; followed by "-fork
// 2.0" its first word is a different one, and the warning comes.
INSTANTIATE_TEST_SUITE_P(
    Keys, QtTexts,
    ::testing::Values(
        TextCase{.name = "author-and-a-line",
                 .author = QStringLiteral("Ann Example"),
                 .comment = QStringLiteral("one line"),
                 .fileAuthor = QStringLiteral("Ann Example"),
                 .fileComments = {"one line"}},
        TextCase{.name = "four-lines",
                 .comment = QStringLiteral("first\nsecond\nthird\nfourth"),
                 .fileComments = {"first", "second", "third", "fourth"}},
        TextCase{.name = "an-empty-line-between",
                 .comment = QStringLiteral("first\n\nthird"),
                 .fileComments = {"first", "", "third"}},
        TextCase{.name = "the-last-line-alone",
                 .comment = QStringLiteral("\n\n\nfourth"),
                 .fileComments = {"", "", "", "fourth"}},
        TextCase{.name = "five-lines-keep-four",
                 .comment = QStringLiteral("1\n2\n3\n4\n5"),
                 .fileComments = {"1", "2", "3", "4"},
                 .warnings = {QStringLiteral("with the first %1 lines of its comment").arg(TGA_EXTENSION_COMMENT_LINES)}},
        TextCase{.name = "the-longest-texts",
                 .author = kLongestAuthor,
                 .comment = QString::fromStdString(kLongestLine + "\n" + kLongestLine),
                 .fileAuthor = kLongestAuthor,
                 .fileComments = {kLongestLine, kLongestLine}},
        TextCase{.name = "software-is-the-librarys",
                 .author = QStringLiteral("Bo"),
                 .software = QStringLiteral("Paint"),
                 .fileAuthor = QStringLiteral("Bo"),
                 .warnings = {QStringLiteral("without its Software text")}},
        // Read from a file of this library's, an image names it already.
        TextCase{.name = "software-of-this-library",
                 .software = QStringLiteral(TGA_HOST_SOFTWARE_ID " 0.90")},
        TextCase{.name = "software-named-like-this-library",
                 .software = QStringLiteral(TGA_HOST_SOFTWARE_ID "-fork 2.0"),
                 .warnings = {QStringLiteral("without its Software text")}},
        // QImageWriter::setText makes a text one line; its texts go before the image's own.
        TextCase{.name = "the-writers-texts-first",
                 .author = QStringLiteral("Image"),
                 .comment = QStringLiteral("image's"),
                 .writerTexts = {{QStringLiteral("Author"), QStringLiteral("Writer")},
                                 {QStringLiteral("Comment"), QStringLiteral("two\nlines")}},
                 .fileAuthor = QStringLiteral("Writer"),
                 .fileComments = {"two lines"}},
        TextCase{.name = "no-texts"}),
    NameOfCase<TextCase>);

struct TextRefusalCase {
    std::string name;
    QString author{};
    QString comment{};
    QByteArray subType{};
    std::string reason; // the host library's words in the warning
};

void PrintTo(const TextRefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class QtTextRefusal : public ::testing::TestWithParam<TextRefusalCase> {};

// A text the extension area cannot hold fails the save in the host library's words, and
// nothing is written; a save refused for any reason says nothing of the texts it would leave out.
TEST_P(QtTextRefusal, FailsTheSaveAndSaysWhy)
{
    const TextRefusalCase& c = GetParam();
    QImage image = SourceImage(Source::Rgb);
    // Set even when the case leaves it empty, which the handler treats like no text at all.
    image.setText(QStringLiteral("Author"), c.author);
    image.setText(QStringLiteral("Comment"), c.comment);
    // Would draw a warning of its own after a successful save. As the test allows exactly one
    // warning, it also shows that a refused save does not mention it.
    image.setText(QStringLiteral("Software"), QStringLiteral("Paint"));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tga");
    // Most cases leave this empty and so use the default depth; the last one asks for 8 bits to be
    // refused for its colours while its texts are acceptable.
    writer.setSubType(c.subType);
    EXPECT_FALSE(writer.write(image));
    const QStringList warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("Cannot save the TGA image: ")))
        << warnings[0].toStdString();
    EXPECT_NE(warnings[0].indexOf(QString::fromStdString(c.reason)), -1) << warnings[0].toStdString();
    EXPECT_TRUE(buffer.data().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, QtTextRefusal,
    ::testing::Values(
        TextRefusalCase{.name = "author-too-long",
                        .author = kLongestAuthor + QLatin1Char('a'),
                        .reason = kAuthorTooLong},
        TextRefusalCase{.name = "author-not-ascii", .author = QStringLiteral("\u00c4nne"), .reason = "author holds printable ASCII"},
        TextRefusalCase{.name = "comment-line-too-long",
                        .comment = QString::fromStdString("short\n" + kLongestLine + "c"),
                        .reason = LineTooLong(2)},
        TextRefusalCase{.name = "comment-line-with-a-tab",
                        .comment = QStringLiteral("a\tb"),
                        .reason = "comment line 1 holds printable ASCII"},
        // The fifth line is left out, but the save still refuses what it keeps.
        TextRefusalCase{.name = "fourth-of-five-lines-too-long",
                        .comment = QString::fromStdString("1\n2\n3\n" + kLongestLine + "c\n5"),
                        .reason = LineTooLong(4)},
        TextRefusalCase{.name = "five-lines-and-too-many-colours-for-8-bits",
                        .comment = QStringLiteral("1\n2\n3\n4\n5"),
                        .subType = "8",
                        .reason = "8-bit TGA files hold at most"}),
    NameOfCase<TextRefusalCase>);

TEST(QtWrite, AFullDeviceFailsTheWrite)
{
    // On Linux this device opens for writing but fails each write as if the disk were full, which
    // makes the handler's last step fail after all its checks have passed.
    QFile full(QStringLiteral("/dev/full"));
    // Without Unbuffered, QFile could take the bytes into its own buffer and report them as
    // written, and the failure would come only at a later flush, when the handler has already
    // returned success.
    if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        GTEST_SKIP() << "/dev/full cannot be opened";
    QImageWriter writer(&full, "tga");
    EXPECT_FALSE(writer.write(SourceImage(Source::Rgb)));
    const QStringList warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("Cannot save the TGA image: "))) << warnings[0].toStdString();
}

// An indexed image whose colour table has transparent and half-transparent entries keeps their
// alpha at 32 bits, the depth chosen for it by default; 8 bits, which hold no transparency,
// refuse it and say why.
TEST(QtWrite, AColourTablesAlphaIsKept)
{
    QImage indexed(4, 1, QImage::Format_Indexed8);
    indexed.setColorTable({qRgba(10, 20, 30, 0), qRgba(40, 50, 60, 255), qRgba(70, 80, 90, 128), qRgb(1, 2, 3)});
    for (int x = 0; x < 4; ++x)
        indexed.setPixel(x, 0, static_cast<uint>(x));
    for (const QByteArray& depth : {QByteArray(), QByteArray("32")}) {
        SCOPED_TRACE(depth.isEmpty() ? "the default depth" : depth.constData());
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "tga");
        if (!depth.isEmpty())
            writer.setSubType(depth);
        ASSERT_TRUE(writer.write(indexed)) << TakeWarnings().join(QLatin1Char('\n')).toStdString();
        const QByteArray& bytes = buffer.data();
        Loaded loaded;
        TgaLoadOptions options;
        TgaLoadOptionsInit(&options);
        options.form = TGA_LOAD_RGBA;
        LoadInto(loaded, Bytes(bytes.begin(), bytes.end()), options);
        ASSERT_EQ(loaded.result, TGA_HOST_OK) << loaded.error.message;
        const std::vector<Rgba> expected = {{10, 20, 30, 0}, {40, 50, 60, 255}, {70, 80, 90, 128}, {1, 2, 3, 255}};
        EXPECT_EQ(Colours(loaded.picture), expected);
        EXPECT_EQ(TakeWarnings(), QStringList());
    }
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tga");
    writer.setSubType("8");
    EXPECT_FALSE(writer.write(indexed));
    const QStringList warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("transparen"))) << warnings[0].toStdString();
}

// CompressionRatio of a file being read says how it is stored: 1 run-length encoded, 0 not.
// QImageReader has no getter for it, so the plugin's handler is asked as Qt would ask it.
TEST(QtFacts, CompressionRatioTellsHowTheFileIsStored)
{
    QPluginLoader loader(QStringLiteral(TGA_QT_PLUGIN_ROOT "/imageformats/imageformat-tgafilter.so"));
    auto* plugin = qobject_cast<QImageIOPlugin*>(loader.instance());
    ASSERT_NE(plugin, nullptr) << loader.errorString().toStdString();
    for (const int rle : {0, 1}) {
        QBuffer written;
        written.open(QIODevice::WriteOnly);
        QImageWriter writer(&written, "tga");
        writer.setCompression(rle);
        ASSERT_TRUE(writer.write(SourceImage(Source::Rgb)));
        QBuffer buffer;
        buffer.setData(written.data());
        buffer.open(QIODevice::ReadOnly);
        const std::unique_ptr<QImageIOHandler> handler(plugin->create(&buffer, "tga"));
        ASSERT_NE(handler, nullptr);
        EXPECT_TRUE(handler->supportsOption(QImageIOHandler::CompressionRatio));
        EXPECT_EQ(handler->option(QImageIOHandler::CompressionRatio), QVariant(rle)) << "compression " << rle;
        EXPECT_EQ(handler->option(QImageIOHandler::SubType), QVariant(QByteArray("24")));
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Installed before the application object and before any test, so that no warning of the
    // plugin's can be missed.
    qInstallMessageHandler(CollectMessage);
    QCoreApplication app(argc, argv);
    // Only the build tree's plugin: no TGA plugin of the system's may answer instead.
    QCoreApplication::setLibraryPaths({QStringLiteral(TGA_QT_PLUGIN_ROOT)});
    // Without the filter the tests that need it would fail one by one; checking once here gives a
    // single reason and a non-zero exit code.
    if (Host() == nullptr) {
        std::fprintf(stderr, "the host library cannot open the filter\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
