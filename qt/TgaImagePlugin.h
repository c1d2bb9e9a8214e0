// TgaImagePlugin.h - the Qt image-format plugin for TGA files, over the host library.
//
// Qt programs (QImageReader, QImageWriter, QImage::load, QPixmap) reach TGA files through this
// plugin once it is in an imageformats/ folder of their plugin path. The plugin only speaks Qt:
// reading, converting, writing, defaults, limits and the words of every warning are the host
// library's (TgaHost.h), which loads the filter.
#pragma once

#include <QImageIOPlugin>

class TgaImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tgafilter.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};
