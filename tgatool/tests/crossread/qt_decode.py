#!/usr/bin/env python3
"""One Qt image plugin as a cross-read reader, through PyQt:

    qt_decode.py --qt 6|5 --plugin qtga|kimg_tga --version
    qt_decode.py --qt 6|5 --plugin qtga|kimg_tga OUTDIR FILE...

The plugin named is the only one on Qt's plugin path: it is linked alone into a folder of its
own (imageformats/), which replaces Qt's library paths, and every file is read as format "tga"
with no guessing from the contents, so neither another plugin nor one of Qt's built-in formats
can stand in for it. Each file decodes to OUTDIR/NAME.pam (8-bit RGB_ALPHA) or gives a line
"FILE: Qt's error string" on stderr, as the C drivers of ReaderDriver.h do.
"""

import argparse
import os
import sys
import tempfile

from tga_test_support import Picture, save_netpbm


def qt_modules(major):
    if major == 6:
        from PyQt6 import QtCore, QtGui
        plugins = QtCore.QLibraryInfo.path(QtCore.QLibraryInfo.LibraryPath.PluginsPath)
        rgba = QtGui.QImage.Format.Format_RGBA8888
    else:
        from PyQt5 import QtCore, QtGui
        plugins = QtCore.QLibraryInfo.location(QtCore.QLibraryInfo.PluginsPath)
        rgba = QtGui.QImage.Format_RGBA8888
    return QtCore, QtGui, plugins, rgba


def plugin_file(plugins, name):
    path = os.path.join(plugins, "imageformats", "lib%s.so" % name)
    return path if os.path.exists(path) else os.path.join(plugins, "imageformats", "%s.so" % name)


def decode(QtGui, rgba_format, path, warnings):
    """(Picture, None), or (None, Qt's error string and what the plugin logged while reading)."""
    del warnings[:]
    reader = QtGui.QImageReader(path, b"tga")
    reader.setAutoDetectImageFormat(False)
    image = reader.read()
    if image.isNull():
        logged = "; ".join(dict.fromkeys(warnings))
        return None, reader.errorString() + (" (%s)" % logged if logged else "")
    image = image.convertToFormat(rgba_format)
    width, height, stride = image.width(), image.height(), image.bytesPerLine()
    bits = image.constBits()
    bits.setsize(image.sizeInBytes() if hasattr(image, "sizeInBytes") else image.byteCount())
    data = bytes(bits)
    rows = b"".join(data[y * stride:y * stride + width * 4] for y in range(height))
    return Picture(width, height, rows), None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qt", type=int, choices=(5, 6), required=True)
    parser.add_argument("--plugin", choices=("qtga", "kimg_tga"), required=True)
    parser.add_argument("--version", action="store_true")
    parser.add_argument("out_dir", nargs="?")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    QtCore, QtGui, plugins, rgba_format = qt_modules(args.qt)
    plugin = plugin_file(plugins, args.plugin)
    if not os.path.exists(plugin):
        print("%s: no such plugin" % plugin, file=sys.stderr)
        return 2
    if args.version:
        print("Qt %s, %s" % (QtCore.QT_VERSION_STR, plugin))
        return 0
    if not args.out_dir or not args.files:
        parser.error("give OUTDIR and at least one FILE")
    with tempfile.TemporaryDirectory(prefix="crossread-qt-plugins-") as alone:
        os.mkdir(os.path.join(alone, "imageformats"))
        os.symlink(plugin, os.path.join(alone, "imageformats", os.path.basename(plugin)))
        os.environ["QT_PLUGIN_PATH"] = alone
        QtCore.QCoreApplication.setLibraryPaths([alone])
        if b"tga" not in [bytes(name) for name in QtGui.QImageReader.supportedImageFormats()]:
            print("%s: Qt did not take the plugin from %s" % (plugin, alone), file=sys.stderr)
            return 2
        # The plugins explain a refusal in Qt's log, not in the reader's error string.
        warnings = []
        QtCore.qInstallMessageHandler(lambda kind, context, text: warnings.append(text))
        refused = 0
        for path in args.files:
            picture, why = decode(QtGui, rgba_format, path, warnings)
            if picture is None:
                print("%s: %s" % (path, why or "refused, without a message"), file=sys.stderr)
                refused = 1
                continue
            name = os.path.basename(path)
            name = name[:-4] if name.endswith(".tga") else name
            save_netpbm(os.path.join(args.out_dir, name + ".pam"), picture, "rgba")
    return refused


if __name__ == "__main__":
    sys.exit(main())
