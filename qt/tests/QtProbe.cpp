// QtProbe.cpp - Qt's side of the plugin's tests against tgatool, Pillow and the system's own
// TGA plugins: what QImageReader and QImageWriter do with files, as one JSON line each. It links
// Qt only; the plugin it loads brings its own host library, as in any Qt program.
//
//   probe [--plugins DIR[:DIR...]] decode [--format NAME] OUT_DIR FILE...
//       Reads each FILE through QImageReader (format from the file's name and content, as a
//       program does, or the format NAME) and writes what it read as a PAM (RGB_ALPHA, straight alpha) into OUT_DIR:
//       {"file", "ok", "width", "height", "qt_format", "subtypes", "pam", "error", "warnings"}.
//       "subtypes" is the reader's SupportedSubTypes: only our plugin has any; "plugins_loaded"
//       the image-format plugins the process has loaded so far.
//   probe [--plugins ...] save SOURCE OUT [subtype N] [compression N] [text KEY VALUE]...
//       Reads SOURCE (any format Qt reads) and writes it through QImageWriter as "tga":
//       {"ok", "error", "warnings"}.
//   probe [--plugins ...] libraries FILE
//       Reads FILE and lists the shared objects of ours the process then holds:
//       {"ok", "libraries": [...]}.
// --plugins replaces Qt's plugin path (QT_PLUGIN_PATH and Qt's own folder) with DIR...
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

QStringList g_warnings;

void CollectMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    g_warnings.append(QString::fromUtf8(context.category != nullptr ? context.category : "default") +
                      QStringLiteral(": ") + message);
}

void Print(const QJsonObject& record)
{
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QJsonArray TakeWarnings()
{
    QJsonArray warnings;
    for (const QString& warning : g_warnings)
        warnings.append(warning);
    g_warnings.clear();
    return warnings;
}

// The shared objects the process holds whose path has `part` in it.
QJsonArray Mapped(const QString& part)
{
    QJsonArray found;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at == std::string::npos)
            continue;
        const QString path = QString::fromStdString(line.substr(at));
        if (path.contains(part) && !found.contains(path))
            found.append(path);
    }
    return found;
}

bool WritePam(const QImage& image, const QString& path)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    const QByteArray header = "P7\nWIDTH " + QByteArray::number(rgba.width()) + "\nHEIGHT " +
                              QByteArray::number(rgba.height()) +
                              "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    bool ok = out.write(header) == header.size();
    for (int y = 0; ok && y < rgba.height(); ++y) {
        const auto length = static_cast<qint64>(rgba.width()) * 4;
        ok = out.write(reinterpret_cast<const char*>(rgba.constScanLine(y)), length) == length;
    }
    return ok;
}

int Decode(QStringList args)
{
    QByteArray format;
    if (args.size() >= 2 && args[0] == QStringLiteral("--format")) {
        format = args[1].toLatin1();
        args = args.mid(2);
    }
    if (args.size() < 2)
        return 2;
    const QDir out(args[0]);
    for (int i = 1; i < args.size(); ++i) {
        const QString& path = args[i];
        QImageReader reader(path, format);
        QJsonArray subtypes;
        QImage image;
        const bool ok = reader.read(&image);
        for (const QByteArray& subtype : reader.supportedSubTypes())
            subtypes.append(QString::fromLatin1(subtype));
        QJsonObject record{{QStringLiteral("file"), path}, {QStringLiteral("ok"), ok},
                           {QStringLiteral("subtypes"), subtypes}};
        if (ok) {
            const QString pam = out.filePath(QStringLiteral("%1-%2.pam").arg(i).arg(QFileInfo(path).completeBaseName()));
            if (!WritePam(image, pam)) {
                std::fprintf(stderr, "probe: cannot write %s\n", qUtf8Printable(pam));
                return 1;
            }
            record.insert(QStringLiteral("width"), image.width());
            record.insert(QStringLiteral("height"), image.height());
            record.insert(QStringLiteral("qt_format"), static_cast<int>(image.format()));
            record.insert(QStringLiteral("colours"), image.colorCount());
            record.insert(QStringLiteral("pam"), pam);
            QJsonObject texts;
            for (const QString& key : image.textKeys())
                texts.insert(key, image.text(key));
            record.insert(QStringLiteral("texts"), texts);
        } else {
            record.insert(QStringLiteral("error"), reader.errorString());
        }
        record.insert(QStringLiteral("warnings"), TakeWarnings());
        record.insert(QStringLiteral("plugins_loaded"), Mapped(QStringLiteral("/imageformats/")));
        Print(record);
    }
    return 0;
}

int Save(const QStringList& args)
{
    if (args.size() < 2)
        return 2;
    QImage image(args[0]);
    if (image.isNull()) {
        std::fprintf(stderr, "probe: cannot read %s\n", qUtf8Printable(args[0]));
        return 1;
    }
    QImageWriter writer(args[1], "tga");
    for (int i = 2; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("subtype") && i + 1 < args.size()) {
            writer.setSubType(args[++i].toLatin1());
        } else if (args[i] == QStringLiteral("compression") && i + 1 < args.size()) {
            writer.setCompression(args[++i].toInt());
        } else if (args[i] == QStringLiteral("text") && i + 2 < args.size()) {
            writer.setText(args[i + 1], args[i + 2]);
            i += 2;
        } else {
            std::fprintf(stderr, "probe: unknown save option %s\n", qUtf8Printable(args[i]));
            return 2;
        }
    }
    const bool ok = writer.write(image);
    QJsonObject record{{QStringLiteral("ok"), ok}, {QStringLiteral("warnings"), TakeWarnings()}};
    if (!ok)
        record.insert(QStringLiteral("error"), writer.errorString());
    Print(record);
    return 0;
}

int Libraries(const QStringList& args)
{
    if (args.size() != 1)
        return 2;
    QImage image;
    const bool ok = QImageReader(args[0]).read(&image);
    QJsonArray libraries;
    for (const char* part : {"tgafilter", "tgahost", "imgkernel"})
        for (const auto& path : Mapped(QString::fromLatin1(part)))
            libraries.append(path);
    Print({{QStringLiteral("ok"), ok}, {QStringLiteral("libraries"), libraries},
           {QStringLiteral("warnings"), TakeWarnings()}});
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(CollectMessage);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    QCoreApplication app(argc, argv);
    if (args.size() >= 2 && args[0] == QStringLiteral("--plugins")) {
        QCoreApplication::setLibraryPaths(args[1].split(QLatin1Char(':')));
        args = args.mid(2);
    }
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: probe [--plugins DIR] decode|save|libraries ...\n");
        return 2;
    }
    const QString command = args.takeFirst();
    const int result = command == QStringLiteral("decode")      ? Decode(args)
                       : command == QStringLiteral("save")      ? Save(args)
                       : command == QStringLiteral("libraries") ? Libraries(args)
                                                                : 2;
    if (result == 2)
        std::fprintf(stderr, "probe: bad arguments to %s\n", qUtf8Printable(command));
    return result;
}
