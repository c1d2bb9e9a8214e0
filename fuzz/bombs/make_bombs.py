#!/usr/bin/env python3
"""Writes the bombs of this folder: for each form tgatool encode reads, a file whose header lies
about its size (it claims a picture within the limits that its bytes cannot hold), one whose
header claims a picture past the default pixel limit, and a decompression bomb (a small,
well-formed file whose pixels would pass the limit). Every one of them must be refused, at a
cost of at most 64 MB (tgatool/tests/inputs_test.py runs them).

    python3 fuzz/bombs/make_bombs.py fuzz/bombs

Needs Pillow for the JPEG, WebP and TIFF ones. The output is the same on every run.
"""

import io
import os
import struct
import sys
import zlib

# Within the default limit of 178956970 pixels, and just past it.
LYING = 12000
PAST = 13400  # 13400 x 13400 = 179560000


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, bit_depth, colour_type, idat, interlace=0, end=True):
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, interlace)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", idat)
    return out + (png_chunk(b"IEND", b"") if end else b"")


def png_bombs():
    yield "png-lying-size.png", png(LYING, LYING, 8, 2, zlib.compress(bytes(1000)), end=False)
    yield "png-past-limit.png", png(2147483647, 1, 8, 6, zlib.compress(bytes(100)))
    yield "png-past-limit-interlaced.png", png(2147483647, 1, 8, 6, zlib.compress(bytes(100)), interlace=1)
    # One-bit grey rows of zeros: 22 MB of filtered rows in a few kilobytes.
    rows = bytes(PAST * (1 + (PAST + 7) // 8))
    yield "png-decompression.png", png(PAST, PAST, 1, 0, zlib.compress(rows, 9))


def jpeg_with_size(data, width, height):
    """The JPEG with its frame header's size replaced."""
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return data[:at + 5] + struct.pack(">HH", height, width) + data[at + 9:]
        at += 2 + length
    raise ValueError("no frame header")


def jpeg_bombs(Image):
    small = Image.new("RGB", (16, 16), (200, 100, 50))
    baseline, progressive = io.BytesIO(), io.BytesIO()
    small.save(baseline, "JPEG", quality=90)
    small.save(progressive, "JPEG", quality=90, progressive=True)
    yield "jpeg-lying-size.jpg", jpeg_with_size(baseline.getvalue(), LYING, LYING)
    yield "jpeg-lying-size-progressive.jpg", jpeg_with_size(progressive.getvalue(), LYING, LYING)
    yield "jpeg-past-limit.jpg", jpeg_with_size(baseline.getvalue(), 65535, 65535)
    # A scan bomb: the last scan of a small progressive file, again and again. Each repetition
    # is a pass over the picture; libjpeg only warns of the progression.
    data = progressive.getvalue()
    last_scan = data.rindex(b"\xff\xda")
    yield "jpeg-decompression.jpg", data[:-2] + data[last_scan:-2] * 1500 + b"\xff\xd9"
    # A work bomb under that cap: 990 scans of a flat 2048 x 2048 grey picture, each a pass over
    # its 65536 blocks, where its picture is worth 50.
    flat = io.BytesIO()
    Image.new("L", (2048, 2048), 128).save(flat, "JPEG", quality=90, progressive=True)
    data = flat.getvalue()
    last_scan = data.rindex(b"\xff\xda")
    repeats = 990 - data.count(b"\xff\xda")
    yield "jpeg-scan-work.jpg", data[:-2] + data[last_scan:-2] * repeats + b"\xff\xd9"


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.value = 0
        self.bits = 0

    def write(self, code, width):
        self.value |= code << self.bits
        self.bits += width
        while self.bits >= 8:
            self.out.append(self.value & 0xFF)
            self.value >>= 8
            self.bits -= 8

    def flush(self):
        if self.bits:
            self.out.append(self.value & 0xFF)
        return bytes(self.out)


def flat_lzw(pixels):
    """GIF LZW codes of `pixels` zeros (minimum code size 2), as an LZW encoder makes them: each
    code the longest run of zeros the table has, each new entry one zero longer; once the table
    is full it is kept (a deferred clear), so each 12-bit code stands for 4090 pixels."""
    clear, end = 4, 5
    writer = BitWriter()
    width, limit = 3, 8
    writer.write(clear, width)
    code_of = {1: 0}  # run length -> code
    longest, next_code, done = 1, 6, 0
    while done < pixels:
        take = min(longest, pixels - done)
        writer.write(code_of[take], width)
        done += take
        if take == longest and next_code < 4096:
            code_of[longest + 1] = next_code
            longest += 1
            next_code += 1
            # The decoder makes each entry a code later than the encoder: it widens its codes
            # once its own next entry reaches the limit.
            if next_code > limit and width < 12:
                width += 1
                limit <<= 1
    writer.write(end, width)
    data = writer.flush()
    return bytes([2]) + b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                                 for i in range(0, len(data), 255)) + b"\0"


def gif(screen, frame, lzw):
    head = b"GIF89a" + struct.pack("<HHBBB", screen[0], screen[1], 0x81, 0, 0) + bytes(12)  # 4 black colours
    descriptor = b"\x2c" + struct.pack("<HHHHB", 0, 0, frame[0], frame[1], 0)
    return head + descriptor + lzw + b"\x3b"


def gif_bombs():
    yield "gif-lying-size.gif", gif((LYING, LYING), (LYING, LYING), flat_lzw(LYING * LYING)[:2000])
    yield "gif-past-limit.gif", gif((65535, 65535), (1, 1), flat_lzw(1))
    yield "gif-decompression.gif", gif((PAST, PAST), (PAST, PAST), flat_lzw(PAST * PAST))


def bmp(width, height, bits, pixels, compression=0, palette=b""):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(pixels), 2835, 2835,
                       len(palette) // 4, 0)
    offset = 14 + len(info) + len(palette)
    return struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset) + info + palette + pixels


def bmp_bombs():
    yield "bmp-lying-size.bmp", bmp(LYING, LYING, 24, bytes(100))
    yield "bmp-past-limit.bmp", bmp(65535, 65535, 24, bytes(100))
    # RLE8 whose codes say only "end of picture": every pixel index 0.
    grey = b"".join(bytes([i, i, i, 0]) for i in range(256))
    yield "bmp-decompression.bmp", bmp(PAST, PAST, 8, b"\0\1", compression=1, palette=grey)


def pnm_bombs():
    yield "pnm-lying-size.ppm", b"P6\n%d %d\n255\n" % (LYING, LYING) + bytes(100)
    yield "pnm-past-limit.pam", b"P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"
    # PNM has no compression; a plain PBM's digits are its smallest claim per pixel.
    yield "pnm-past-limit-plain.pbm", b"P1\n%d %d\n" % (PAST, PAST) + b"0" * 100


def riff(chunks):
    body = b"WEBP" + chunks
    return b"RIFF" + struct.pack("<I", len(body)) + body


def webp_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + bytes(len(data) % 2)


def vp8l_header(width, height):
    bits = (width - 1) | ((height - 1) << 14)
    return b"\x2f" + struct.pack("<I", bits)


def webp_bombs(Image):
    # A lossless bitstream's header claims the size; what should follow is missing.
    # (8000 x 8000: a lossless picture is decoded whole beside ours, and both count.)
    whole = riff(webp_chunk(b"VP8L", vp8l_header(8000, 8000) + bytes(200)))
    yield "webp-lying-size.webp", whole[:60]
    yield "webp-past-limit.webp", riff(webp_chunk(b"VP8L", vp8l_header(16384, 16384) + bytes(20)))
    flat = io.BytesIO()
    Image.new("RGB", (16383, 11000), (10, 20, 30)).save(flat, "WEBP", lossless=True, method=0)
    yield "webp-decompression.webp", flat.getvalue()


def tiff_with_size(data, width, height):
    """A little-endian TIFF with its ImageWidth, ImageLength and RowsPerStrip replaced."""
    ifd = struct.unpack("<I", data[4:8])[0]
    count = struct.unpack("<H", data[ifd:ifd + 2])[0]
    out = bytearray(data)
    for i in range(count):
        at = ifd + 2 + 12 * i
        tag, kind = struct.unpack("<HH", data[at:at + 4])
        value = {256: width, 257: height, 278: height}.get(tag)
        if value is not None:
            out[at + 8:at + 12] = struct.pack("<I", value) if kind == 4 else struct.pack("<HH", value, 0)
    return bytes(out)


def tiff_bombs(Image):
    small = io.BytesIO()
    Image.new("RGB", (16, 16), (1, 2, 3)).save(small, "TIFF")
    yield "tiff-lying-size.tif", tiff_with_size(small.getvalue(), LYING, LYING)
    yield "tiff-past-limit.tif", tiff_with_size(small.getvalue(), 65535, 65535)
    page = io.BytesIO()
    Image.new("1", (PAST, PAST), 1).save(page, "TIFF", compression="group4")
    yield "tiff-decompression.tif", page.getvalue()


def tga(image_type, width, height, depth, pixels):
    return struct.pack("<BBBHHBHHHHBB", 0, 0, image_type, 0, 0, 0, 0, 0, width, height, depth, 0x20) + pixels


def tga_bombs():
    yield "tga-lying-size.tga", tga(2, LYING, LYING, 24, bytes(100))
    yield "tga-past-limit.tga", tga(10, 65535, 65535, 32, b"\xff" + bytes(4))


def main():
    from PIL import Image
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    makers = [png_bombs(), jpeg_bombs(Image), gif_bombs(), bmp_bombs(), pnm_bombs(), webp_bombs(Image),
              tiff_bombs(Image), tga_bombs()]
    for maker in makers:
        for name, data in maker:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            print("%-36s %8d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
