// TgaImagePlugin.cpp - which requests the plugin takes: its formats by name, and, asked about
// a device alone, any whose first bytes the filter accepts as a TGA header.
#include "TgaImagePlugin.h"

#include "TgaImageHandler.h"

QImageIOPlugin::Capabilities TgaImagePlugin::capabilities(QIODevice* device, const QByteArray& format) const
{
    // Named, the format is ours whatever the device holds; QImageReader then asks the handler
    // whether the content is a TGA file (canRead), and looks further when it is not.
    if (TgaImageHandler::IsOurFormat(format))
        return Capabilities(CanRead | CanWrite);
    if (!format.isEmpty() || device == nullptr || !device->isOpen())
        return {};
    Capabilities can;
    if (device->isReadable() && TgaImageHandler::DeviceHoldsTga(device))
        can |= CanRead;
    if (device->isWritable())
        can |= CanWrite;
    return can;
}

QImageIOHandler* TgaImagePlugin::create(QIODevice* device, const QByteArray& format) const
{
    auto* handler = new TgaImageHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? TgaImageHandler::Format() : format);
    return handler;
}
