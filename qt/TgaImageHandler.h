// TgaImageHandler.h - one TGA file read or written through QImageReader / QImageWriter.
//
// Reading gives the picture in its natural QImage format: Indexed8 with its colour table for
// colour-mapped files, Grayscale8 for grey, RGB888 for colour without alpha, ARGB32 (straight
// alpha) where the host library finds alpha. Size, ImageFormat and Description (the texts
// Author, Comment, Creation Time and Software) come from the file's facts, without decoding
// pixels. Writing takes SubType "8", "16", "24" or "32" (the host library's default depth
// otherwise), CompressionRatio 1 for run-length encoding and 0 for none, and the text keys
// Author and Comment for the TGA 2.0 extension area; its Software field is the host
// library's own.
//
// Qt's reader and writer report a handler's failure in their own fixed words; the host
// library's reason, with the filter's status, goes out as a warning in the logging category
// "tgafilter" as Qt's own handlers report theirs.
#pragma once

#include <QByteArray>
#include <QImageIOHandler>
#include <QString>

#include "TgaHost.h"

class TgaImageHandler : public QImageIOHandler {
public:
    TgaImageHandler() = default;

    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;
    bool supportsOption(ImageOption option) const override;

    // Whether the device's first bytes are a header the filter accepts; the device is only peeked.
    static bool DeviceHoldsTga(QIODevice* device);
    // Whether these first bytes of a file are a header the filter accepts.
    static bool IsHeader(const QByteArray& header);
    // The format this plugin reads under Qt's name for it, and the names it answers to.
    static QByteArray Format();
    static bool IsOurFormat(const QByteArray& format);

private:
    // The file being read: the path of the open local file (the host library reads it in its
    // own read-ahead, as from disk), or else its bytes, gathered from the device once: no
    // further than its header allows.
    struct Input {
        bool taken = false;
        bool ok = false;
        QByteArray path;
        QByteArray bytes;
        QString why;
    };

    bool GatherInput() const;
    // Reads on from the device until the input holds `size` bytes or the device ends.
    bool ReadUpTo(QIODevice* from, uint64_t size) const;
    bool LearnFacts() const;
    TgaLoadOptions LoadOptions() const;

    mutable Input input_;
    mutable bool factsTaken_ = false;
    mutable bool factsOk_ = false;
    mutable TgaFileFacts facts_{};

    QByteArray subType_;
    int compression_ = -1;
    QString description_;
};
