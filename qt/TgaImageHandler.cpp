// TgaImageHandler.cpp - reading and writing one TGA file for Qt, through the host library.
#include "TgaImageHandler.h"

#include <QFileDevice>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QThreadPool>
#include <QVariant>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

#include "TgaFormat.h"
#include "TgaQtHost.h"

Q_LOGGING_CATEGORY(lcTgaFilter, "tgafilter")

namespace {

const QByteArray kFormat = QByteArrayLiteral("tga");
const QByteArray kOwnFormat = QByteArrayLiteral("tgafilter");
const QList<QByteArray> kSubTypes = {"8", "16", "24", "32"};
// Past eight parts a read is bound by memory, not by the cores that convert it.
constexpr int kMostParts = 8;

// The texts a TGA file's extension area holds, under the keys QImage::text uses for them.
const QString kAuthorKey = QStringLiteral("Author");
const QString kCommentKey = QStringLiteral("Comment");
const QString kSoftwareKey = QStringLiteral("Software");
const QString kDateKey = QStringLiteral("Creation Time");

const TgaHost* Host(TgaHostError& failure)
{
    return TgaQtHost(&failure);
}

// ---- pictures into images

struct PictureDeleter {
    void operator()(TgaPicture* picture) const
    {
        TgaPictureFree(picture);
        delete picture;
    }
};
using OwnedPicture = std::unique_ptr<TgaPicture, PictureDeleter>;

void FreePicture(void* picture)
{
    PictureDeleter{}(static_cast<TgaPicture*>(picture));
}

// An image over the picture's own pixels, which it frees when the last copy goes; null when
// Qt refuses the layout, and the picture is then still the caller's.
QImage Wrap(OwnedPicture& picture, QImage::Format format)
{
    QImage image(picture->pixels, picture->width, picture->height, static_cast<int>(picture->stride), format,
                 FreePicture, picture.get());
    if (!image.isNull())
        picture.release();
    return image;
}

// The highest byte of a row: a plain loop, which the compiler makes a vector reduction (the
// scan touches every pixel of the picture where the palette is short).
uint8_t HighestIndex(const uint8_t* __restrict row, int32_t width)
{
    uint8_t highest = 0;
    for (int32_t x = 0; x < width; ++x)
        highest = std::max(highest, row[x]);
    return highest;
}

// The palette in use, and black for any index past it that the pixels hold. A full palette
// holds every index, so the pixels need no look.
QVector<QRgb> ColourTable(const TgaPicture& picture)
{
    int used = picture.paletteSize;
    for (int32_t y = 0; y < picture.height && used < TGA_MAX_COLOURS; ++y)
        used = std::max(used, 1 + static_cast<int>(HighestIndex(picture.pixels + y * picture.stride, picture.width)));
    QVector<QRgb> table(used, qRgb(0, 0, 0));
    for (int i = 0; i < picture.paletteSize; ++i)
        table[i] = qRgba(picture.palette[i][0], picture.palette[i][1], picture.palette[i][2], picture.palette[i][3]);
    return table;
}

// RGBA samples made ARGB32 (a QRgb a pixel) where they are: Qt's own conversion would make a
// second picture, in fresh memory, at several times the cost.
void RowsToArgb32(TgaPicture& picture, int32_t first, int32_t end)
{
    for (int32_t y = first; y < end; ++y) {
        uint8_t* p = picture.pixels + y * picture.stride;
        for (int32_t x = 0; x < picture.width; ++x, p += 4) {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
            // R, G, B, A in memory is 0xAABBGGRR as a word; a QRgb is 0xAARRGGBB.
            uint32_t word;
            std::memcpy(&word, p, sizeof word);
            word = (word & 0xFF00FF00u) | ((word >> 16) & 0xFFu) | ((word & 0xFFu) << 16);
#else
            const QRgb word = qRgba(p[0], p[1], p[2], p[3]);
#endif
            std::memcpy(p, &word, sizeof word);
        }
    }
}

// The rows in as many bands at once as the load had parts, for a picture worth the threads.
void ToArgb32(TgaPicture& picture, int parts)
{
    constexpr int64_t kPixelsWorthAThread = int64_t{1} << 20;
    const int64_t pixels = int64_t{picture.width} * picture.height;
    const auto bands = static_cast<int32_t>(std::clamp<int64_t>(pixels / kPixelsWorthAThread, 1, parts));
    std::vector<std::thread> helpers;
    for (int32_t band = 1; band < bands; ++band) {
        const int32_t first = picture.height * band / bands, end = picture.height * (band + 1) / bands;
        try {
            helpers.emplace_back(RowsToArgb32, std::ref(picture), first, end);
        } catch (const std::system_error&) {
            // No thread to be had: this one does the band.
            RowsToArgb32(picture, first, end);
        }
    }
    RowsToArgb32(picture, 0, picture.height / bands);
    for (std::thread& helper : helpers)
        helper.join();
}

// QImage has no grey-and-alpha format: such pictures come as ARGB32.
QImage GreyAlphaImage(const TgaPicture& picture)
{
    QImage image(picture.width, picture.height, QImage::Format_ARGB32);
    if (image.isNull())
        return image;
    for (int32_t y = 0; y < picture.height; ++y) {
        const uint8_t* in = picture.pixels + y * picture.stride;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int32_t x = 0; x < picture.width; ++x, in += 2)
            out[x] = qRgba(in[0], in[0], in[0], in[1]);
    }
    return image;
}

// The QImage format natural for each of the host library's forms.
QImage::Format QtFormatOf(int32_t form)
{
    switch (form) {
    case TGA_FORM_INDEXED: return QImage::Format_Indexed8;
    case TGA_FORM_GREY: return QImage::Format_Grayscale8;
    case TGA_FORM_RGB: return QImage::Format_RGB888;
    case TGA_FORM_GREY_ALPHA:
    case TGA_FORM_RGBA: return QImage::Format_ARGB32;
    default: return QImage::Format_Invalid;
    }
}

// The host library's picture as the QImage format natural for it; the picture is taken.
QImage ImageOf(TgaPicture& loaded, int parts, QString& why)
{
    OwnedPicture picture(new TgaPicture(loaded));
    loaded = TgaPicture{};
    if (picture->stride > INT_MAX) {
        why = QStringLiteral("its rows of %1 bytes are longer than a QImage holds").arg(picture->stride);
        return {};
    }
    const QImage::Format format = QtFormatOf(picture->form);
    QImage image;
    switch (picture->form) {
    case TGA_FORM_INDEXED: {
        const QVector<QRgb> table = ColourTable(*picture);
        image = Wrap(picture, format);
        image.setColorTable(table);
        break;
    }
    case TGA_FORM_GREY_ALPHA: image = GreyAlphaImage(*picture); break;
    case TGA_FORM_RGBA:
        ToArgb32(*picture, parts);
        image = Wrap(picture, format);
        break;
    default:
        if (format != QImage::Format_Invalid)
            image = Wrap(picture, format);
        break;
    }
    if (image.isNull())
        why = QStringLiteral("no QImage of %1 x %2 pixels of form %3 could be made (out of memory?)")
                  .arg(picture != nullptr ? picture->width : 0)
                  .arg(picture != nullptr ? picture->height : 0)
                  .arg(picture != nullptr ? picture->form : 0);
    return image;
}

// The comment's lines as one text, up to its last line that holds anything: a line left
// empty between two others keeps their places.
QString CommentOf(const TgaFileFacts& facts)
{
    QStringList lines;
    for (const auto& line : facts.comments)
        lines.append(QString::fromUtf8(line));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.join(QLatin1Char('\n'));
}

// The facts' texts as key and value pairs, in the file's order.
QList<QPair<QString, QString>> TextsOf(const TgaFileFacts& facts)
{
    QList<QPair<QString, QString>> texts;
    if (facts.author[0] != 0)
        texts.append({kAuthorKey, QString::fromUtf8(facts.author)});
    if (const QString comment = CommentOf(facts); !comment.isEmpty())
        texts.append({kCommentKey, comment});
    if (facts.date[0] != 0)
        texts.append({kDateKey, QString::fromUtf8(facts.date)});
    if (facts.software[0] != 0)
        texts.append({kSoftwareKey, QString::fromUtf8(facts.software)});
    return texts;
}

// The texts as QImageReader parses a handler's description: "Key: value" pairs two newlines
// apart. A value's lines are joined with spaces (as QImageReader would make them), so that
// an empty comment line cannot split a pair.
QString DescriptionOf(const TgaFileFacts& facts)
{
    QStringList pairs;
    for (const auto& [key, value] : TextsOf(facts))
        pairs.append(key + QStringLiteral(": ") +
                     value.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char(' ')));
    return pairs.join(QStringLiteral("\n\n"));
}

// ---- images into pictures

// The image in a format the host library saves from: its palette, its grey levels, or 8-bit
// RGB, with straight RGBA where it has an alpha channel.
QImage SavableImage(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_Indexed8:
        return image;
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        return image.convertToFormat(QImage::Format_Indexed8);
    case QImage::Format_Grayscale8:
    case QImage::Format_RGB888:
        return image;
    case QImage::Format_Grayscale16:
        return image.convertToFormat(QImage::Format_Grayscale8);
    default:
        return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    }
}

// A picture over the image's pixels, which the save only reads.
TgaPicture PictureOf(const QImage& image)
{
    TgaPicture picture{};
    picture.width = image.width();
    picture.height = image.height();
    picture.imageHeight = picture.height;
    picture.stride = image.bytesPerLine();
    picture.pixels = const_cast<uint8_t*>(image.constBits());
    switch (image.format()) {
    case QImage::Format_Indexed8: {
        picture.form = TGA_FORM_INDEXED;
        const QVector<QRgb> table = image.colorTable();
        picture.paletteSize = static_cast<int32_t>(std::min<qsizetype>(table.size(), TGA_MAX_COLOURS));
        for (int32_t i = 0; i < picture.paletteSize; ++i) {
            const QRgb colour = table[i];
            picture.palette[i][0] = static_cast<uint8_t>(qRed(colour));
            picture.palette[i][1] = static_cast<uint8_t>(qGreen(colour));
            picture.palette[i][2] = static_cast<uint8_t>(qBlue(colour));
            picture.palette[i][3] = static_cast<uint8_t>(qAlpha(colour));
        }
        break;
    }
    case QImage::Format_Grayscale8: picture.form = TGA_FORM_GREY; break;
    case QImage::Format_RGB888: picture.form = TGA_FORM_RGB; break;
    default: picture.form = TGA_FORM_RGBA; break;
    }
    picture.channels = TgaFormChannels(picture.form);
    return picture;
}

// QImageWriter's texts ("Key: value" lines, two newlines apart) and then the image's own.
QString TextFor(const QImage& image, const QString& description, const QString& key)
{
    const QString prefix = key + QStringLiteral(": ");
    for (const QString& pair : description.split(QStringLiteral("\n\n"))) {
        if (pair.startsWith(prefix))
            return pair.mid(prefix.size());
    }
    return image.text(key);
}

// The device's first bytes, up to a header's worth, left to be read. A pipe or a socket may
// give a peek fewer bytes than it will have: it is asked again while it brings more.
QByteArray PeekHeader(QIODevice* device)
{
    QByteArray header = device->peek(TGA_HEADER_SIZE);
    while (header.size() < TGA_HEADER_SIZE && device->isSequential()) {
        QByteArray more = device->peek(TGA_HEADER_SIZE);
        if (more.size() <= header.size() && (!device->waitForReadyRead(-1) ||
                                             (more = device->peek(TGA_HEADER_SIZE)).size() <= header.size()))
            break;
        header = more;
    }
    return header;
}

// A file's device keeps what it is given in its own buffer, so that a small picture on a full
// disk would fail only after the save had answered; its buffer is written now. A file at its
// size limit takes part of the buffer at the first attempt and says why only at the next.
bool Flushed(QIODevice* device)
{
    auto* file = qobject_cast<QFileDevice*>(device);
    return file == nullptr || file->flush() || file->flush();
}

// The author and the comment's lines as the save hands them to the host library.
struct SaveTexts {
    QByteArray author;
    QList<QByteArray> comments;
};

SaveTexts SaveTextsOf(const QImage& image, const QString& description)
{
    SaveTexts texts;
    texts.author = TextFor(image, description, kAuthorKey).toUtf8();
    const QString comment = TextFor(image, description, kCommentKey);
    if (!comment.isEmpty())
        for (const QString& line : comment.split(QLatin1Char('\n')))
            texts.comments.append(line.toUtf8());
    return texts;
}

} // namespace

// ---- the handler

QByteArray TgaImageHandler::Format()
{
    return kFormat;
}

bool TgaImageHandler::IsOurFormat(const QByteArray& format)
{
    const QByteArray name = format.toLower();
    if (name == kOwnFormat)
        return true;
    for (int i = 0; TgaFileExtension(i) != nullptr; ++i)
        if (name == TgaFileExtension(i))
            return true;
    return false;
}

bool TgaImageHandler::DeviceHoldsTga(QIODevice* device)
{
    return device != nullptr && IsHeader(PeekHeader(device));
}

bool TgaImageHandler::IsHeader(const QByteArray& header)
{
    if (header.size() < TGA_HEADER_SIZE)
        return false;
    TgaHostError failure{};
    const TgaHost* host = Host(failure);
    if (host == nullptr)
        return false;
    TgaFileFacts facts{};
    if (TgaHostInfoMemory(host, header.constData(), static_cast<uint64_t>(header.size()), &facts, &failure) ==
        TGA_HOST_OK)
        return true;
    // File information covers pixels of 8, 16, 24 and 32 bits; a whole header it declines
    // for its depth alone (15-bit colour, above all) is one the load reads.
    return failure.code == TGA_HOST_ERROR_FILTER && failure.hasStatus && failure.status == STATUS_FAILURE;
}

bool TgaImageHandler::canRead() const
{
    // Once the bytes are gathered (for the size, say), the device has none left to peek at.
    const bool can = input_.taken && input_.path.isEmpty() ? input_.ok && IsHeader(input_.bytes.left(TGA_HEADER_SIZE))
                                                           : DeviceHoldsTga(device());
    if (!can)
        return false;
    // QImageReader may have found this handler by the file's name; it is a TGA file by content.
    setFormat(kFormat);
    return true;
}

bool TgaImageHandler::GatherInput() const
{
    if (input_.taken)
        return input_.ok;
    input_.taken = true;
    QIODevice* from = device();
    if (from == nullptr || !from->isReadable()) {
        input_.why = QStringLiteral("no readable device");
        return false;
    }
    auto* file = qobject_cast<QFileDevice*>(from);
    if (file != nullptr && file->handle() >= 0 && !file->isSequential() && file->pos() == 0) {
        const QByteArray path = "/proc/self/fd/" + QByteArray::number(file->handle());
        if (::access(path.constData(), R_OK) == 0) {
            input_.path = path;
            input_.ok = true;
            return true;
        }
    }
    // Anything else is gathered as a stream: its header judged before more is read (junk is
    // refused at its 18th byte), then in pieces up to the most a file of that header holds.
    if (!ReadUpTo(from, TGA_HEADER_SIZE))
        return false;
    TgaHostError failure{};
    const TgaHost* host = Host(failure);
    const TgaLoadOptions options = LoadOptions();
    uint64_t bound = 0;
    if (host == nullptr ||
        TgaHostStreamBound(host, input_.bytes.constData(), static_cast<uint64_t>(input_.bytes.size()), &options, &bound,
                           &failure) != TGA_HOST_OK) {
        input_.why = QString::fromUtf8(failure.message);
        input_.bytes = QByteArray();
        return false;
    }
    if (!ReadUpTo(from, bound))
        return false;
    input_.ok = true;
    return true;
}

bool TgaImageHandler::ReadUpTo(QIODevice* from, uint64_t size) const
{
    constexpr uint64_t kPiece = uint64_t{1} << 20;
    while (static_cast<uint64_t>(input_.bytes.size()) < size) {
        const uint64_t wanted = std::min(kPiece, size - static_cast<uint64_t>(input_.bytes.size()));
        const QByteArray got = from->read(static_cast<qint64>(wanted));
        if (got.isEmpty() && !from->waitForReadyRead(-1))
            break;
        input_.bytes += got;
    }
    if (input_.bytes.isEmpty()) {
        input_.why = QStringLiteral("no bytes were given");
        return false;
    }
    return true;
}

bool TgaImageHandler::LearnFacts() const
{
    if (factsTaken_)
        return factsOk_;
    factsTaken_ = true;
    TgaHostError failure{};
    const TgaHost* host = Host(failure);
    if (host == nullptr || !GatherInput())
        return false;
    const int32_t result =
        !input_.path.isEmpty()
            ? TgaHostInfo(host, input_.path.constData(), &facts_, &failure)
            : TgaHostInfoMemory(host, input_.bytes.constData(), static_cast<uint64_t>(input_.bytes.size()), &facts_,
                                &failure);
    factsOk_ = result == TGA_HOST_OK;
    return factsOk_;
}

TgaLoadOptions TgaImageHandler::LoadOptions() const
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    // An uncompressed file is read in parts at once, as many as the program lets its global
    // thread pool run (a program that allows one gets one), and no more than kMostParts.
    options.threads = std::clamp(QThreadPool::globalInstance()->maxThreadCount(), 1, kMostParts);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // The program's own limit on one image's memory, where it set one lower than the host's.
    const int limit = QImageReader::allocationLimit();
    const uint64_t most = options.maxBytes != 0 ? options.maxBytes : TGA_HOST_DEFAULT_MAX_BYTES;
    if (limit > 0)
        options.maxBytes = std::min(most, static_cast<uint64_t>(limit) << 20);
#endif
    return options;
}

bool TgaImageHandler::read(QImage* image)
{
    TgaHostError failure{};
    const TgaHost* host = Host(failure);
    if (host == nullptr) {
        qCWarning(lcTgaFilter, "Cannot start the TGA filter: %s", failure.message);
        return false;
    }
    if (!GatherInput()) {
        qCWarning(lcTgaFilter, "Cannot read the TGA image: %s", qUtf8Printable(input_.why));
        return false;
    }
    const TgaLoadOptions options = LoadOptions();
    TgaPicture picture{};
    const int32_t loaded =
        !input_.path.isEmpty()
            ? TgaHostLoad(host, input_.path.constData(), &options, &picture, &failure)
            : TgaHostLoadMemory(host, input_.bytes.constData(), static_cast<uint64_t>(input_.bytes.size()), &options,
                                &picture, &failure);
    if (loaded != TGA_HOST_OK) {
        qCWarning(lcTgaFilter, "Cannot read the TGA image: %s", failure.message);
        return false;
    }
    QString why;
    QImage result = ImageOf(picture, options.threads, why);
    if (result.isNull()) {
        qCWarning(lcTgaFilter, "Cannot read the TGA image: %s", qUtf8Printable(why));
        return false;
    }
    if (LearnFacts())
        for (const auto& [key, value] : TextsOf(facts_))
            result.setText(key, value);
    // The bytes are of no more use; the image may live long.
    input_.bytes = QByteArray();
    *image = result;
    return true;
}

QVariant TgaImageHandler::option(ImageOption option) const
{
    switch (option) {
    case SupportedSubTypes: return QVariant::fromValue(kSubTypes);
    case SubType:
        if (!subType_.isEmpty())
            return subType_;
        return LearnFacts() ? QVariant(QByteArray::number(facts_.bitsPerPixel)) : QVariant();
    case CompressionRatio:
        if (compression_ >= 0)
            return compression_;
        return LearnFacts() ? QVariant(facts_.formatId == FORMAT_TGA_RLE ? 1 : 0) : QVariant();
    default: break;
    }
    if (!LearnFacts())
        return {};
    switch (option) {
    case Size: return QSize(facts_.width, facts_.height);
    case ImageFormat: return QtFormatOf(facts_.form);
    case Description: return DescriptionOf(facts_);
    default: return {};
    }
}

void TgaImageHandler::setOption(ImageOption option, const QVariant& value)
{
    switch (option) {
    case SubType: subType_ = value.toByteArray(); break;
    case CompressionRatio: compression_ = value.toInt(); break;
    case Description: description_ = value.toString(); break;
    default: break;
    }
}

bool TgaImageHandler::supportsOption(ImageOption option) const
{
    switch (option) {
    case Size:
    case ImageFormat:
    case Description:
    case SubType:
    case SupportedSubTypes:
    case CompressionRatio: return true;
    default: return false;
    }
}

bool TgaImageHandler::write(const QImage& image)
{
    TgaHostError failure{};
    const TgaHost* host = Host(failure);
    if (host == nullptr) {
        qCWarning(lcTgaFilter, "Cannot start the TGA filter: %s", failure.message);
        return false;
    }
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.rle = TGA_HOST_DEFAULT_RLE;
    if (!subType_.isEmpty()) {
        if (!kSubTypes.contains(subType_)) {
            qCWarning(lcTgaFilter, "Cannot save the TGA image: its sub-type (depth) must be 8, 16, 24 or 32, not \"%s\"",
                      subType_.constData());
            return false;
        }
        options.depth = subType_.toInt();
    }
    if (compression_ != -1) {
        if (compression_ != 0 && compression_ != 1) {
            qCWarning(lcTgaFilter,
                      "Cannot save the TGA image: its compression must be 0 (none) or 1 (run-length encoded), not %d",
                      compression_);
            return false;
        }
        options.rle = compression_;
    }
    // The extension area's texts. The host library checks them (printable ASCII, their
    // lengths) with the other options before anything is made.
    const SaveTexts texts = SaveTextsOf(image, description_);
    TgaMetadata metadata;
    TgaMetadataInit(&metadata);
    metadata.author = texts.author.isEmpty() ? nullptr : texts.author.constData();
    const auto lines = static_cast<int>(std::min<qsizetype>(texts.comments.size(), TGA_EXTENSION_COMMENT_LINES));
    for (int i = 0; i < lines; ++i)
        metadata.comments[i] = texts.comments[i].constData();
    options.metadata = &metadata;
    if (TgaSaveOptionsCheck(&options, &failure) != TGA_HOST_OK) {
        qCWarning(lcTgaFilter, "Cannot save the TGA image: %s", failure.message);
        return false;
    }

    const QImage source = SavableImage(image);
    if (source.isNull()) {
        qCWarning(lcTgaFilter, "Cannot save the TGA image: no copy of it in 8-bit samples could be made (out of memory?)");
        return false;
    }
    const TgaPicture picture = PictureOf(source);
    TgaSavePlan plan{};
    if (TgaPictureCheckSave(&picture, options.depth, &plan, &failure) != TGA_HOST_OK) {
        qCWarning(lcTgaFilter, "Cannot save the TGA image: %s", failure.message);
        return false;
    }
    // What the depth loses is said in the host library's words, as every host says it.
    if (plan.warning[0] != 0)
        qCWarning(lcTgaFilter, "%s", plan.warning);
    options.plan = &plan;
    TgaBytes file{};
    const int32_t saved = TgaHostSaveMemory(host, &picture, &options, &file, &failure);
    TgaSavePlanFree(&plan);
    if (saved != TGA_HOST_OK) {
        qCWarning(lcTgaFilter, "Cannot save the TGA image: %s", failure.message);
        return false;
    }
    // A device may take fewer bytes than it is given (a file at its size limit takes what fits):
    // it is asked for the rest, and says why when it takes none.
    const auto size = static_cast<qint64>(file.size);
    qint64 written = 0;
    for (qint64 got = 0; written < size && (got = device()->write(reinterpret_cast<const char*>(file.data) + written,
                                                                  size - written)) > 0;)
        written += got;
    TgaBytesFree(&file);
    if (written != size || !Flushed(device())) {
        qCWarning(lcTgaFilter, "Cannot save the TGA image: %s", qUtf8Printable(device()->errorString()));
        // A QSaveFile would otherwise put the part written in place of the file it replaces.
        if (auto* replacement = qobject_cast<QSaveFile*>(device()))
            replacement->cancelWriting();
        return false;
    }
    // What of the texts the file does not hold is said once it is saved.
    if (texts.comments.size() > TGA_EXTENSION_COMMENT_LINES)
        qCWarning(lcTgaFilter, "TGA image saved with the first %d lines of its comment: the format holds no more",
                  int{TGA_EXTENSION_COMMENT_LINES});
    // The software field is the host library's own: it names what wrote the file. An image
    // read from a file this library wrote names it already, and loses nothing.
    if (const QString software = TextFor(image, description_, kSoftwareKey);
        !software.isEmpty() && software.section(QLatin1Char(' '), 0, 0) != QLatin1String(TGA_HOST_SOFTWARE_ID))
        qCWarning(lcTgaFilter, "TGA image saved without its Software text: the file names the software that wrote "
                               "it, " TGA_HOST_SOFTWARE_ID);
    return true;
}
