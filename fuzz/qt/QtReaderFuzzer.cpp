// QtReaderFuzzer.cpp - the Qt plugin through QImageReader on arbitrary bytes: what any Qt
// program does with a file from anywhere. The plugin is linked in as a static plugin and is
// the only one Qt has.
//
// Input: the file's bytes. Its last byte (when there are two or more) also plays the program:
//   bit 0  the device is sequential (a pipe, a socket) rather than a buffer
//   bit 1  the program names the format ("tga") rather than leaving Qt to find it by content
//   bit 2  the program asks for the size, format and texts before it reads
//   bit 3  a sequential device does not end with the file: zeros follow without end
// The last byte stays in the file: bytes after a TGA's pixels are ignored by its readers.
//
// What is not a file on disk is judged by its header before more is read, and read no further
// than the most a file of that header holds (TgaHostStreamBound): the plugin takes no more of a
// sequential device than that and Qt's read-ahead. The host library's own load of as much of
// the bytes, within the same limit, says what must happen: a picture it decodes arrives with
// every pixel the same, in the format natural for it, and a file it refuses fails; and after
// every input the kernel holds no block and no open file. (Followed by zeros, the picture is
// not compared: the zeros are part of it.)
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QtPlugin>

#include <algorithm>
#include <cstring>
#include <string>

#include "FuzzCommon.h"
#include "TgaHost.h"
#include "TgaQtHost.h"

Q_IMPORT_PLUGIN(TgaImagePlugin)

using namespace tga_fuzz;

namespace {

// One picture's memory, as a program sets QImageReader's allocation limit (Qt 6).
constexpr int kAllocationLimitMiB = 64;

// More than the most a file within the allocation limit can hold (TgaInputLimit of 64 MiB).
constexpr qint64 kEndless = qint64{256} << 20;
// What Qt's buffered devices read ahead of what they are asked for, and more.
constexpr uint64_t kReadAhead = uint64_t{64} << 10;

class SequentialDevice : public QIODevice {
public:
    SequentialDevice(const uint8_t* data, size_t size, bool endless)
        : data_(data),
          size_(static_cast<qint64>(size)),
          end_(endless ? kEndless : size_)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return end_ - at_ + QIODevice::bytesAvailable(); }
    uint64_t Taken() const { return static_cast<uint64_t>(at_); }

protected:
    qint64 readData(char* out, qint64 most) override
    {
        const qint64 count = std::min<qint64>({most, end_ - at_, 4096});
        const qint64 copied = std::clamp<qint64>(size_ - at_, 0, count);
        std::memcpy(out, data_ + at_, static_cast<size_t>(copied));
        std::memset(out + copied, 0, static_cast<size_t>(count - copied));
        at_ += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const uint8_t* data_;
    qint64 size_;
    qint64 end_;
    qint64 at_ = 0;
};

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

const TgaHost* Host()
{
    static const TgaHost* host = [] {
        // Only the linked-in plugin: none of the system's may answer.
        QCoreApplication::setLibraryPaths({});
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QImageReader::setAllocationLimit(kAllocationLimitMiB);
#endif
        qInstallMessageHandler(Quiet);
        TgaHostError error{};
        const TgaHost* opened = TgaQtHost(&error);
        if (opened == nullptr)
            Fail(__FILE__, __LINE__, "the host library has no filter", error.message);
        return opened;
    }();
    return host;
}

QImage::Format NaturalFormat(int32_t form)
{
    switch (form) {
    case TGA_FORM_INDEXED: return QImage::Format_Indexed8;
    case TGA_FORM_GREY: return QImage::Format_Grayscale8;
    case TGA_FORM_RGB: return QImage::Format_RGB888;
    default: return QImage::Format_ARGB32;
    }
}

void CheckSamePixels(const QImage& image, const TgaPicture& picture)
{
    FUZZ_CHECK_EQ(image.width(), picture.width);
    FUZZ_CHECK_EQ(image.height(), picture.height);
    FUZZ_CHECK_EQ(static_cast<int>(image.format()), static_cast<int>(NaturalFormat(picture.form)));
    for (int32_t y = 0; y < picture.height; ++y)
        for (int32_t x = 0; x < picture.width; ++x) {
            uint8_t rgba[4];
            TgaPictureColour(&picture, x, y, rgba);
            FUZZ_CHECK_EQ(image.pixel(x, y), qRgba(rgba[0], rgba[1], rgba[2], rgba[3]));
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TgaHost* host = Host();
    StartInput();
    const uint8_t choice = size >= 2 ? data[size - 1] : 0;

    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    options.maxBytes = uint64_t{kAllocationLimitMiB} << 20;
#endif
    uint64_t bound = 0;
    const bool judged = TgaHostStreamBound(host, data, size, &options, &bound, nullptr) == TGA_HOST_OK;
    const bool endless = (choice & 1) != 0 && (choice & 8) != 0;
    TgaPicture reference{};
    const bool loaded = judged && !endless && size > 0 &&
                        TgaHostLoadMemory(host, data, std::min<uint64_t>(size, bound), &options, &reference, nullptr) ==
                            TGA_HOST_OK;
    const bool wanted = loaded && reference.width > 0 && reference.height > 0;

    QBuffer buffer;
    SequentialDevice sequential(data, size, endless);
    QIODevice* device = &sequential;
    if ((choice & 1) == 0) {
        buffer.setData(reinterpret_cast<const char*>(data), static_cast<int>(size));
        buffer.open(QIODevice::ReadOnly);
        device = &buffer;
    }
    {
        QImageReader reader(device, (choice & 2) != 0 ? QByteArray("tga") : QByteArray());
        if ((choice & 4) != 0) {
            const QSize told = reader.size();
            (void)reader.imageFormat();
            (void)reader.textKeys();
            // Told before decoding, the size is the header's, which the picture has.
            if (wanted && told.isValid())
                FUZZ_CHECK(told == QSize(reference.width, reference.height));
        }
        // Found by content, bytes that are no TGA file may still be another format Qt reads.
        const bool ours = (choice & 2) != 0 || reader.format() == "tga";
        QImage image;
        const bool read = reader.read(&image);
        if (wanted)
            FUZZ_CHECK(read && ours);
        else if (ours && !endless)
            FUZZ_CHECK(!read);
        if (read && wanted)
            CheckSamePixels(image, reference);
        if (ours && !judged)
            FUZZ_CHECK(!read);
        // Qt's own readers, which may claim bytes found by content, are none of ours to bound.
        if (ours && device == &sequential)
            FUZZ_CHECK(sequential.Taken() <= std::max<uint64_t>(bound, TGA_HEADER_SIZE) + kReadAhead);
    }
    if (loaded)
        TgaPictureFree(&reference);
    CheckNothingHeld();
    return 0;
}
