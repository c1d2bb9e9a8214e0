#!/usr/bin/env python3
"""Writes the seed corpus of the reader fuzz targets: small files of each form tgatool encode
reads, in the variants its readers tell apart, into corpus/<form>/ beside this script.

    python3 fuzz/make_reader_seeds.py

Needs Pillow; the crafted BMPs come from tgatool/tests/inputs_test.py. Each file stays well
below the fuzzers' -max_len.
"""

import io
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "support"), os.path.join(HERE, "..", "tgatool", "tests")]

from PIL import Image  # noqa: E402

from inputs_test import bmp_bytes, pattern, rle4, rle8, rows_padded  # noqa: E402


def saved(image, form, **options):
    out = io.BytesIO()
    image.save(out, form, **options)
    return out.getvalue()


def seeds():
    small = (12, 9)
    for mode in ("1", "L", "LA", "P", "RGB", "RGBA"):
        yield "png", "%s.png" % mode, saved(pattern(Image, mode, small), "PNG")
    yield "png", "interlaced.png", saved(pattern(Image, "RGBA", small), "PNG", interlace=True)
    grey16 = pattern(Image, "L", small)
    yield "png", "grey16.png", saved(Image.frombytes("I;16", small, b"".join(
        struct.pack("<H", v * 257) for v in grey16.tobytes())), "PNG")
    for name, mode, options in (("grey", "L", {}), ("rgb", "RGB", {}), ("progressive", "RGB", {"progressive": True}),
                                ("cmyk", "CMYK", {}), ("444", "RGB", {"subsampling": 0})):
        yield "jpeg", name + ".jpg", saved(pattern(Image, mode, small), "JPEG", quality=75, **options)
    yield "gif", "opaque.gif", saved(pattern(Image, "RGB", small).quantize(colors=16), "GIF")
    yield "gif", "clear.gif", saved(pattern(Image, "RGB", small).quantize(colors=16), "GIF", transparency=0)
    yield "gif", "interlaced.gif", saved(pattern(Image, "RGB", small).quantize(colors=16), "GIF", interlace=True)
    frames = [pattern(Image, "RGB", small, seed=s).quantize(colors=8) for s in (1, 50)]
    yield "gif", "animated.gif", saved(frames[0], "GIF", save_all=True, append_images=frames[1:])
    # Frames of only what changed, restored to what was under them; frames with holes, cleared.
    moving = [pattern(Image, "RGB", small, seed=1) for _ in range(3)]
    for i, frame in enumerate(moving):
        frame.paste((255, 255, 0), (i * 3, 2, i * 3 + 3, 5))
    yield "gif", "restored.gif", saved(moving[0], "GIF", save_all=True, append_images=moving[1:], disposal=3)
    yield "gif", "cleared.gif", saved(frames[0], "GIF", save_all=True, append_images=frames[1:], disposal=2,
                                      transparency=0)
    for mode in ("1", "L", "P", "RGB", "RGBA"):
        yield "bmp", "%s.bmp" % mode, saved(pattern(Image, mode, small), "BMP")
    width, height = small
    stored = [[(x + 2 * y) % 16 for x in range(width)] for y in range(height)]
    palette = b"".join(bytes([i * 16, 255 - i * 16, i * 8, 0]) for i in range(16))
    yield "bmp", "rle8.bmp", bmp_bytes(width, height, 8, rle8(stored), palette, compression=1)
    yield "bmp", "rle4.bmp", bmp_bytes(width, height, 4, rle4(stored), palette, compression=2)
    words = rows_padded([b"".join(struct.pack("<H", (x * 2000 + y * 77) & 0xFFFF) for x in range(width))
                         for y in range(height)])
    yield "bmp", "565.bmp", bmp_bytes(width, height, 16, words, compression=3, masks=(0xF800, 0x07E0, 0x001F))
    yield "bmp", "555-top-down.bmp", bmp_bytes(width, height, 16, words, top_down=True)
    argb = rows_padded([b"".join(struct.pack("<I", (x * 0x01020304 + y) & 0xFFFFFFFF) for x in range(width))
                        for y in range(height)])
    yield "bmp", "argb-v5.bmp", bmp_bytes(width, height, 32, argb, compression=3,
                                          masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), header_size=124)
    for mode, name in (("1", "raw.pbm"), ("L", "raw.pgm"), ("RGB", "raw.ppm")):
        yield "pnm", name, saved(pattern(Image, mode, small), "PPM")
    yield "pnm", "plain.pbm", b"P1\n# a comment\n4 2\n1 0 1 0\n0 1 0 1\n"
    yield "pnm", "plain.pgm", b"P2\n3 2\n15\n0 5 10\n15 7 3\n"
    yield "pnm", "plain.ppm", b"P3\n2 1\n65535\n65535 0 0 0 32768 65535\n"
    yield "pnm", "grey-alpha.pam", b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\1\2\3\4"
    yield "pnm", "rgba16.pam", (b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                                bytes(range(8)))
    for name, mode, options in (("lossless.webp", "RGB", {"lossless": True}),
                                ("lossless-alpha.webp", "RGBA", {"lossless": True}),
                                ("lossy.webp", "RGB", {"quality": 50}), ("lossy-alpha.webp", "RGBA", {"quality": 50})):
        yield "webp", name, saved(pattern(Image, mode, small), "WEBP", **options)
    webp_frames = [pattern(Image, "RGBA", small, seed=s) for s in (1, 50)]
    yield "webp", "animated.webp", saved(webp_frames[0], "WEBP", save_all=True, append_images=webp_frames[1:],
                                         lossless=True)
    for mode in ("1", "L", "LA", "P", "RGB", "RGBA"):
        yield "tiff", "%s.tif" % mode, saved(pattern(Image, mode, small), "TIFF")
    for compression in ("tiff_lzw", "tiff_adobe_deflate", "packbits", "jpeg"):
        yield "tiff", "%s.tif" % compression, saved(pattern(Image, "RGB", small), "TIFF", compression=compression)
    yield "tiff", "group4.tif", saved(pattern(Image, "1", small), "TIFF", compression="group4")
    yield "tiff", "pages.tif", saved(pattern(Image, "RGB", small), "TIFF", save_all=True,
                                     append_images=[pattern(Image, "L", (5, 4))])
    # Pictures turned by their EXIF orientation (a TIFF's Orientation tag).
    exif = Image.Exif()
    exif[0x0112] = 6
    for form, name, kind, options in (("jpeg", "exif-6.jpg", "JPEG", {"quality": 75}), ("png", "exif-6.png", "PNG", {}),
                                      ("webp", "exif-6.webp", "WEBP", {"lossless": True})):
        yield form, name, saved(pattern(Image, "RGB", small), kind, exif=exif.tobytes(), **options)
    yield "tiff", "orientation-7.tif", saved(pattern(Image, "P", small), "TIFF", tiffinfo={274: 7})
    # Big-endian and tiled files come from ImageMagick, where it is there.
    if shutil.which("convert"):
        for name, options in (("big-endian.tif", ["-define", "tiff:endian=msb"]),
                              ("tiled.tif", ["-define", "tiff:tile-geometry=16x16", "-compress", "zip"])):
            png = saved(pattern(Image, "RGB", (20, 18)), "PNG")
            made = subprocess.run(["convert", "png:-"] + options + ["tiff:-"], input=png, stdout=subprocess.PIPE,
                                  check=True)
            yield "tiff", name, made.stdout


def exif_seeds(Image):
    """EXIF data as the readers hand it over: the TIFF structure alone (PNG's eXIf), behind
    "Exif\\0\\0" (JPEG's APP1), in both byte orders, with the orientation among other tags, of
    another type than SHORT, and cut short."""
    def structure(orientation, big_endian, kind=3, extra=()):
        order = ">" if big_endian else "<"
        entries = sorted([(0x0112, kind, 1, orientation)] + list(extra))
        body = struct.pack(order + "H", len(entries))
        for tag, entry_kind, count, value in entries:
            packed = struct.pack(order + "HH", value, 0) if entry_kind == 3 else struct.pack(order + "I", value)
            body += struct.pack(order + "HHI", tag, entry_kind, count) + packed
        return (b"MM\0*" if big_endian else b"II*\0") + struct.pack(order + "I", 8) + body + bytes(4)
    yield "exif", "le-6.exif", structure(6, False)
    yield "exif", "be-8.exif", structure(8, True)
    yield "exif", "app1-3.exif", b"Exif\0\0" + structure(3, False, extra=[(0x0100, 4, 1, 640), (0x0131, 2, 4, 0)])
    yield "exif", "long-5.exif", structure(5, True, kind=4)
    yield "exif", "cut-7.exif", structure(7, False)[:17]
    exif = Image.Exif()
    exif[0x0112] = 2
    exif[0x010F] = "maker"
    exif[0x0132] = "2026:01:04 05:00:00"
    yield "exif", "pillow-2.exif", exif.tobytes()


def main():
    for form, name, data in list(seeds()) + list(exif_seeds(Image)):
        folder = os.path.join(HERE, "corpus", form)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        print("%-6s %-22s %6d bytes" % (form, name, len(data)))


if __name__ == "__main__":
    main()
