#!/usr/bin/env python3
"""What tgatool encode reads, as a hostile world hands it over: every input form read as Pillow
reads it, cut files refused with one story, streams judged by their first bytes, and the bombs
of fuzz/bombs refused within 64 MB.

The inputs are made here with Pillow (and crafted byte by byte where Pillow writes no such
file); Pillow is also the reference reader. Without Pillow the test skips (CI=true: fails).
"""

import argparse
import io
import os
import shutil
import struct
import subprocess
import sys
import unittest
import zlib

from tga_file import TOP_TO_BOTTOM, TRUE_COLOUR, header, tga_file
from tga_test_support import TGA, FolderTest, missing, pillow

COLOUR_MAPPED = TGA["TGA_TYPE_COLOUR_MAPPED"]

TGATOOL = None
BOMBS = None
PEAK = None
SANITIZED = bool(os.environ.get("TGA_SANITIZE"))
# A refused input's peak memory, and what an accepted one may add to its picture's storage.
REFUSED_PEAK = 64 << 20


def pattern(Image, mode, size=(37, 23), seed=3):
    """A picture with a gradient, a pattern and (in the modes that have it) varied alpha."""
    width, height = size
    rgba = Image.new("RGBA", size)
    rgba.putdata([((x * 7 + seed) & 0xFF, (y * 11 + seed) & 0xFF, ((x ^ y) * 5) & 0xFF,
                   (x * 255 // max(width - 1, 1)) if (x + y) % 5 else 255)
                  for y in range(height) for x in range(width)])
    if mode == "RGBA":
        return rgba
    if mode == "LA":
        return rgba.convert("LA")
    if mode == "P":
        return rgba.convert("RGB").quantize(colors=40)
    if mode == "1":
        return rgba.convert("L").point(lambda v: 255 if v > 100 else 0).convert("1")
    return rgba.convert(mode)


def rgba_of(image):
    """Pillow's reading as RGBA bytes, transparent pixels made black (colours under alpha 0 are
    anyone's)."""
    image = image.convert("RGBA")
    data = bytearray(image.tobytes())
    for i in range(0, len(data), 4):
        if data[i + 3] == 0:
            data[i:i + 3] = b"\0\0\0"
    return image.size, bytes(data)


def bmp_bytes(width, height, bits, pixels, palette=b"", compression=0, masks=None, header_size=40,
              top_down=False):
    """A BMP file: `pixels` as stored (rows padded, bottom-up unless top_down), `palette` of BGRX
    entries, `masks` (red, green, blue[, alpha]) in the header (V3 and up) or after a 40-byte one."""
    extra = b""
    if masks is not None and header_size == 40:
        extra = struct.pack("<%dI" % len(masks), *masks)
    info = struct.pack("<IiiHHIIiiII", header_size, width, -height if top_down else height, 1, bits, compression,
                       len(pixels), 2835, 2835, len(palette) // 4, 0)
    if header_size > 40:
        values = list(masks or ()) + [0] * (4 - len(masks or ()))
        info += struct.pack("<4I", *values)
        info += bytes(header_size - len(info))
    offset = 14 + len(info) + len(extra) + len(palette)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return head + info + extra + palette + pixels


def rows_padded(rows):
    return b"".join(row + bytes((-len(row)) % 4) for row in rows)


def rle8(rows):
    """RLE8 codes of index rows (stored order): runs, literal spans, an end of row each, the end."""
    out = bytearray()
    for row in rows:
        x = 0
        while x < len(row):
            run = 1
            while x + run < len(row) and run < 255 and row[x + run] == row[x]:
                run += 1
            if run >= 2 or len(row) - x < 3:
                out += bytes([run, row[x]])
                x += run
                continue
            span = row[x:x + min(255, len(row) - x)]
            out += bytes([0, len(span)]) + bytes(span) + bytes(len(span) % 2)
            x += len(span)
        out += b"\0\0"
    return bytes(out + b"\0\1")


def rle4(rows):
    """RLE4 codes: a run of two alternating indices per pair, literal spans, ends as RLE8."""
    out = bytearray()
    for row in rows:
        x = 0
        while x < len(row):
            if len(row) - x >= 4 and x % 3 == 0:
                span = row[x:x + 4]
                packed = bytes([(span[0] << 4) | span[1], (span[2] << 4) | span[3]])
                out += bytes([0, 4]) + packed
                x += 4
                continue
            count = min(2, len(row) - x)
            pair = (row[x] << 4) | (row[x + 1] if count == 2 else 0)
            out += bytes([count, pair])
            x += count
        out += b"\0\0"
    return bytes(out + b"\0\1")


class Tool(FolderTest):
    folder_prefix = "tgatool-inputs-"

    def setUp(self):
        self.Image = pillow()
        super().setUp()

    def run_tool(self, args, stdin=None, input_bytes=None):
        """(exit status, standard error, peak resident bytes) of tgatool in a child process."""
        # The peak is measured by a small program that forks the tool: a child forked from this
        # process would count this process's memory as its own until it execs.
        peak_file = self.path("peak")
        process = subprocess.Popen([PEAK, peak_file, TGATOOL] + args,
                                   stdin=stdin if input_bytes is None else subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if input_bytes is not None:
            try:
                process.stdin.write(input_bytes)
            except BrokenPipeError:
                pass  # the tool stopped reading, as it may
            process.stdin.close()
        err = process.stderr.read()
        process.stderr.close()
        process.wait()
        with open(peak_file) as f:
            peak = int(f.read())
        return process.returncode, err.decode(), peak

    def encode(self, src, *options, expect=0):
        out = self.path(os.path.basename(src) + ".tga")
        result = subprocess.run([TGATOOL, "encode", src, out] + list(options), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, expect, "%s: %s" % (src, result.stderr.decode()))
        return out, result.stderr.decode()


class FormsTest(Tool):
    """Each form, as Pillow writes it or as crafted here, encodes to the picture Pillow reads."""

    def check_same(self, src, tolerance=0, reference=None):
        """Our reading of `src` against Pillow's, or against `reference`, the picture written."""
        out, _ = self.encode(src)
        if reference is not None:
            size, expected = rgba_of(reference)
        else:
            with self.Image.open(src) as theirs:
                theirs.load()
                size, expected = rgba_of(theirs)
        with self.Image.open(out) as ours:
            ours_size, got = rgba_of(ours)
        self.assertEqual(ours_size, size, src)
        worst = max((abs(a - b) for a, b in zip(got, expected)), default=0)
        self.assertLessEqual(worst, tolerance, "%s differs from Pillow's reading by up to %d" % (src, worst))

    def test_pillow_written_files(self):
        Image = self.Image
        cases = []  # (name, image, save arguments, tolerance)
        for mode in ("1", "L", "LA", "P", "RGB", "RGBA", "I;16"):
            cases.append(("png-%s.png" % mode.replace(";", ""), mode, {}, 0))
        cases.append(("png-interlaced.png", "RGBA", {"interlace": True}, 0))
        for mode, options in (("L", {}), ("RGB", {}), ("RGB", {"progressive": True}), ("CMYK", {}),
                              ("RGB", {"subsampling": 0})):
            cases.append(("jpeg-%s-%d.jpg" % (mode, len(cases)), mode, dict(quality=90, **options), 2))
        for mode, options in (("P", {}), ("P", {"transparency": 0}), ("L", {}), ("P", {"interlace": True})):
            cases.append(("gif-%d.gif" % len(cases), mode, options, 0))
        for mode in ("1", "L", "P", "RGB", "RGBA"):
            cases.append(("bmp-%s.bmp" % mode, mode, {}, 0))
        for mode, options in (("RGB", {"lossless": True}), ("RGBA", {"lossless": True}),
                              ("RGB", {"quality": 80}), ("RGBA", {"quality": 80})):
            cases.append(("webp-%d.webp" % len(cases), mode, options, 0))
        for mode in ("1", "L", "LA", "P", "RGB", "RGBA", "I;16"):
            for compression in (None, "tiff_lzw", "tiff_adobe_deflate", "packbits"):
                cases.append(("tiff-%s-%s.tif" % (mode.replace(";", ""), compression), mode,
                              {"compression": compression} if compression else {}, 0))
        cases.append(("tiff-jpeg.tif", "RGB", {"compression": "jpeg"}, 2))
        for mode in ("1", "L", "RGB"):
            cases.append(("pnm-%s.pnm" % mode, mode, {}, 0))
        for name, mode, options, tolerance in cases:
            with self.subTest(name=name):
                reference = None
                if mode == "I;16":
                    # Sixteen-bit grey keeps its high byte: v * 257 reads as v.
                    reference = pattern(Image, "L")
                    image = Image.frombytes("I;16", reference.size,
                                            b"".join(struct.pack("<H", v * 257) for v in reference.tobytes()))
                elif mode == "P" and name.endswith(".gif"):
                    image = pattern(Image, "RGB").quantize(colors=30)
                else:
                    image = pattern(Image, mode)
                # Pillow writes RGBA into a 32-bit BMP's fourth byte but reads that byte as
                # padding; a BMP with a fourth byte that holds something keeps it as alpha.
                if name == "bmp-RGBA.bmp":
                    reference = image
                path = self.path(name)
                image.save(path, **options)
                self.check_same(path, tolerance, reference)

    def test_every_png_filter_at_every_sample_width(self):
        # Rows filtered by each of PNG's five filters in turn, for one to four bytes a pixel and
        # for palettes, against Pillow's reading.
        width, height = 11, 10
        for colour_type, channels in ((0, 1), (4, 2), (2, 3), (6, 4), (3, 1)):
            raw = pattern(self.Image, "RGBA", (width, height)).tobytes()
            rows = [bytes(raw[(y * width + x) * 4 + c] for x in range(width) for c in range(channels))
                    for y in range(height)]
            if colour_type == 3:
                rows = [bytes(v % 7 for v in row) for row in rows]
            stride = width * channels
            data = bytearray()
            prior = bytes(stride)
            for y, row in enumerate(rows):
                kind = y % 5
                out = bytearray()
                for i, v in enumerate(row):
                    a = row[i - channels] if i >= channels else 0
                    b = prior[i]
                    c = prior[i - channels] if i >= channels else 0
                    if kind == 4:
                        p = a + b - c
                        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                        predictor = a if pa <= pb and pa <= pc else b if pb <= pc else c
                    else:
                        predictor = [0, a, b, (a + b) // 2][kind]
                    out.append((v - predictor) & 0xFF)
                data += bytes([kind]) + out
                prior = row
            chunks = [(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))]
            if colour_type == 3:
                chunks.append((b"PLTE", bytes(range(0, 21))))
            chunks += [(b"IDAT", zlib.compress(bytes(data))), (b"IEND", b"")]
            png = b"\x89PNG\r\n\x1a\n" + b"".join(struct.pack(">I", len(d)) + t + d +
                                                  struct.pack(">I", zlib.crc32(t + d)) for t, d in chunks)
            with self.subTest(colour_type=colour_type):
                self.check_same(self.write("filters-%d.png" % colour_type, png))

    def test_animations_give_their_first_frame(self):
        Image = self.Image
        frames = [pattern(Image, "RGB", seed=s) for s in (1, 90)]
        for name, options in (("anim.gif", {}), ("anim.webp", {"lossless": True})):
            path = self.path(name)
            frames[0].save(path, save_all=True, append_images=frames[1:], duration=100, **options)
            self.check_same(path)

    def test_crafted_bmps(self):
        width, height = 13, 7
        indices = [[(x * 3 + y * 5) % 16 for x in range(width)] for y in range(height)]
        palette = b"".join(bytes([(i * 16) & 0xFF, (i * 40) & 0xFF, (i * 90) & 0xFF, 0]) for i in range(16))
        stored = list(reversed(indices))  # bottom-up
        colours = [[(x * 19 & 0xFF, y * 33 & 0xFF, (x * y * 7) & 0xFF) for x in range(width)] for y in range(height)]

        def rgb555(r, g, b):
            return struct.pack("<H", ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3))

        def rgb565(r, g, b):
            return struct.pack("<H", ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3))

        def rows16(encode, rows):
            return rows_padded([b"".join(encode(*c) for c in row) for row in rows])

        def argb32(r, g, b, a):
            return struct.pack("<I", (a << 24) | (r << 16) | (g << 8) | b)

        alpha_rows = [[(r, g, b, (x * 20) & 0xFF) for x, (r, g, b) in enumerate(row)] for row in colours]
        nibbles = [bytes((row[x] << 4) | (row[x + 1] if x + 1 < width else 0) for x in range(0, width, 2))
                   for row in stored]
        cases = {
            "rle8.bmp": bmp_bytes(width, height, 8, rle8(stored), palette, compression=1),
            "rle4.bmp": bmp_bytes(width, height, 4, rle4(stored), palette, compression=2),
            "raw4.bmp": bmp_bytes(width, height, 4, rows_padded(nibbles), palette),
            "top-down-8.bmp": bmp_bytes(width, height, 8, rows_padded([bytes(r) for r in indices]), palette,
                                        top_down=True),
            "555.bmp": bmp_bytes(width, height, 16, rows16(rgb555, reversed(colours))),
            "565.bmp": bmp_bytes(width, height, 16, rows16(rgb565, reversed(colours)), compression=3,
                                 masks=(0xF800, 0x07E0, 0x001F)),
            "565-v4.bmp": bmp_bytes(width, height, 16, rows16(rgb565, reversed(colours)), compression=3,
                                    masks=(0xF800, 0x07E0, 0x001F), header_size=108),
            "argb-v5.bmp": bmp_bytes(width, height, 32,
                                     rows_padded([b"".join(argb32(*p) for p in row) for row in reversed(alpha_rows)]),
                                     compression=3, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), header_size=124),
            "top-down-24.bmp": bmp_bytes(width, height, 24, rows_padded(
                [b"".join(bytes([b, g, r]) for r, g, b in row) for row in colours]), top_down=True),
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                # Fields of five and six bits are widened by repeating their bits, as the host
                # library widens 16-bit TGA pixels; Pillow scales and rounds down, one lower at most.
                self.check_same(self.write(name, data), tolerance=1 if name[0] == "5" else 0)
        # Pillow reads a 32-bit BI_RGB file's fourth byte as padding; an all-zero one is, and
        # the picture is opaque RGB.
        zero = bmp_bytes(2, 1, 32, b"\x01\x02\x03\x00\x04\x05\x06\x00")
        out, _ = self.encode(self.write("x32.bmp", zero))
        with open(out, "rb") as f:
            self.assertEqual(f.read(18)[16], 24)

    def test_what_the_libraries_pass_over_the_judges_pass_over_too(self):
        # The first bytes are judged before the rest is read: a judge stricter than the library
        # would refuse files the library reads. Stray bytes between a JPEG's segments, and a
        # TIFF whose size entries are of a type the judge does not take, both past 64 KiB.
        noise = self.Image.effect_noise((400, 300), 90).convert("RGB")
        jpeg = self.path("noise.jpg")
        noise.save(jpeg, quality=95)
        with open(jpeg, "rb") as f:
            data = f.read()
        self.assertGreater(len(data), 64 << 10)
        first = 4 + struct.unpack(">H", data[4:6])[0]  # past the first segment
        stray = self.write("stray.jpg", data[:first] + b"\x01\x02\x03" + data[first:])
        self.encode(stray)
        tiff = self.path("noise.tif")
        noise.save(tiff)
        with open(tiff, "rb") as f:
            data = bytearray(f.read())
        self.assertGreater(len(data), 64 << 10)
        directory = struct.unpack("<I", data[4:8])[0]
        for i in range(struct.unpack("<H", data[directory:directory + 2])[0]):
            at = directory + 2 + 12 * i
            tag, kind = struct.unpack("<HH", data[at:at + 4])
            if tag in (256, 257) and kind == 3:  # SHORT sizes become SSHORT ones, which libtiff takes
                data[at + 2:at + 4] = struct.pack("<H", 8)
        self.check_same(self.write("sshort.tif", bytes(data)), reference=noise)

    def test_rle_bmps_from_imagemagick(self):
        if not shutil.which("convert"):
            missing("ImageMagick's convert is not installed")
        src = self.path("source.png")
        pattern(self.Image, "RGB", size=(45, 31)).quantize(colors=200).save(src)
        for name, options in (("im-rle8.bmp", ["-type", "Palette", "-compress", "RLE"]),
                              ("im-raw8.bmp", ["-type", "Palette"]), ("im-rgb.bmp", [])):
            with self.subTest(name=name):
                out = self.path(name)
                subprocess.run(["convert", src] + options + ["bmp3:" + out], check=True)
                self.check_same(out)

    def test_pam_with_alpha_and_sixteen_bit_samples(self):
        for name, data in (
                ("ga.pam", b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\1\2\3\4"),
                ("rgba16.pam", b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\n# note\nENDHDR\n"
                 b"\xff\xff\x80\x00\x00\x00\xff\xff")):
            out, _ = self.encode(self.write(name, data))
            with self.Image.open(out) as ours:
                self.assertEqual(ours.mode, "RGBA", name)


class CutFilesTest(Tool):
    """Every form, cut anywhere past its header, is refused: the file ends too early."""

    def sources(self):
        Image = self.Image
        image = pattern(Image, "RGB", size=(64, 48))
        made = []
        for name, options in (("a.png", {}), ("a.jpg", {"quality": 90}), ("p.jpg", {"progressive": True}),
                              ("a.gif", {}), ("a.bmp", {}), ("a.ppm", {}), ("a.webp", {"lossless": True}),
                              ("l.webp", {"quality": 70}), ("a.tif", {}), ("z.tif", {"compression": "tiff_lzw"})):
            path = self.path(name)
            (image.quantize(colors=64) if name.endswith(".gif") else image).save(path, **options)
            made.append(path)
        palette = b"".join(bytes([i, i, i, 0]) for i in range(256))
        made.append(self.write("rle.bmp", bmp_bytes(64, 48, 8, rle8([[(x + y) % 256 for x in range(64)]
                                                                      for y in range(48)]), palette, compression=1)))
        return made

    def test_every_cut_past_the_header(self):
        for src in self.sources():
            with open(src, "rb") as f:
                whole = f.read()
            # GIF: the last byte is the trailer, which a complete first frame does without.
            end = len(whole) - (1 if src.endswith(".gif") else 0)
            for cut in sorted({len(whole) // 2, len(whole) * 3 // 4, end - 7, end - 1}):
                with self.subTest(src=src, cut=cut):
                    part = self.write("cut-" + os.path.basename(src), whole[:cut])
                    out = self.path("cut.tga")
                    status, err, _ = self.run_tool(["encode", part, out])
                    self.assertEqual(status, 1, err)
                    self.assertIn("the file ends too early", err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertFalse(os.path.exists(out))


class StreamsTest(Tool):
    """Standard input, pipes and devices: judged by their first bytes, read no further than the
    header implies."""

    def test_info_on_what_cannot_be_sought(self):
        data = header(TRUE_COLOUR, 3, 2, 24, TOP_TO_BOTTOM) + bytes(18)
        src = self.write("a.tga", data)
        expected = subprocess.run([TGATOOL, "info", src], stdout=subprocess.PIPE, check=True).stdout
        expected = expected.split(b"\n", 1)[1]  # without the "file:" line
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", src, fifo])
        for args, stdin in ((["info", fifo], None), (["info", "/dev/stdin"], "pipe"),
                            (["bash", "-c", 'exec "$0" info <(cat "$1")', TGATOOL, src], None)):
            with self.subTest(args=args[:2]):
                command = args if args[0] == "bash" else [TGATOOL] + args
                if stdin == "pipe":
                    result = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                else:
                    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout.split(b"\n", 1)[1], expected)
        writer.wait()

    def test_endless_streams_are_refused_from_their_first_bytes(self):
        cases = [
            # (command, what is fed, words)
            (["info", "-"], "yes", "not a TGA variant this filter reads (STATUS_BAD_FORMAT -9)"),
            (["decode", "-", self.path("x.png")], "zeros", "(STATUS_BAD_FORMAT -9)"),
            (["encode", "-", self.path("x.tga")], "yes", "not a PNG, JPEG, GIF, BMP, PNM, PAM, WebP or TIFF file"),
            (["decode", "/dev/zero", self.path("y.png")], None, "(STATUS_BAD_FORMAT -9)"),
            (["info", "/dev/zero"], None, "(STATUS_BAD_FORMAT -9)"),
        ]
        for args, feed, words in cases:
            with self.subTest(args=args, feed=feed):
                source = None
                if feed == "yes":
                    source = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
                elif feed == "zeros":
                    source = subprocess.Popen(["cat", "/dev/zero"], stdout=subprocess.PIPE)
                status, err, peak = self.run_tool(args, stdin=source.stdout if source else None)
                if source:
                    source.stdout.close()
                    source.kill()
                    source.wait()
                self.assertEqual(status, 1, err)
                self.assertIn(words, err)
                if not SANITIZED:
                    self.assertLess(peak, REFUSED_PEAK)

    def test_an_empty_stream_tells_the_empty_files_story(self):
        words = "shorter than the 18 bytes of a TGA header (STATUS_FAILURE 0)"
        encode_words = "not a PNG, JPEG, GIF, BMP, PNM, PAM, WebP or TIFF file, and shorter than the 18 bytes of a TGA header"
        for args, said in ((["info", "-"], words), (["decode", "-", self.path("e.png")], words),
                           (["encode", "-", self.path("e.tga")], encode_words)):
            with self.subTest(args=args):
                status, err, _ = self.run_tool(args, input_bytes=b"")
                self.assertEqual((status, err), (1, "tgatool: -: %s\n" % said))

    def test_a_header_past_the_limit_is_refused_before_the_stream_is_read(self):
        # Each form's claim past the limit, followed by zeros without end: judged by its header.
        names = [name for name in sorted(os.listdir(BOMBS)) if "-past-limit" in name]
        self.assertGreater(len(names), 6)
        for name in names:
            with self.subTest(name=name):
                source = subprocess.Popen(["sh", "-c", 'cat "$1"; exec cat /dev/zero', "sh",
                                           os.path.join(BOMBS, name)], stdout=subprocess.PIPE)
                status, err, peak = self.run_tool(["encode", "-", self.path("p.tga")], stdin=source.stdout)
                source.stdout.close()
                source.kill()
                source.wait()
                self.assertEqual(status, 1, err)
                self.assertIn("pass the limit of 178956970 pixels", err)
                if not SANITIZED:
                    self.assertLess(peak, REFUSED_PEAK)

    def test_a_valid_header_bounds_what_is_read(self):
        # 1000 x 1000 pixels of 24 bits, then zeros without end: the picture takes 3 MB; the
        # stream is read no further than what such a file can hold.
        start = header(TRUE_COLOUR, 1000, 1000, 24, TOP_TO_BOTTOM)
        script = 'head -c 18 "$1"; exec cat /dev/zero'
        for args in (["decode", "-", self.path("z.png")], ["encode", "-", self.path("z.tga")], ["info", "-"]):
            with self.subTest(args=args):
                source = subprocess.Popen(["sh", "-c", script, "sh", self.write("h", start)], stdout=subprocess.PIPE)
                status, err, peak = self.run_tool(args, stdin=source.stdout)
                source.stdout.close()
                source.kill()
                source.wait()
                self.assertEqual(status, 0, err)
                if not SANITIZED:
                    self.assertLess(peak, REFUSED_PEAK)

    def test_every_form_through_a_pipe_as_from_a_file(self):
        image = pattern(self.Image, "RGBA", size=(50, 40))
        for name, options in (("s.png", {}), ("s.jpg", {}), ("s.gif", {}), ("s.bmp", {}), ("s.webp", {}),
                              ("s.tif", {}), ("s.ppm", {}), ("s.tga", {})):
            with self.subTest(name=name):
                path = self.path(name)
                (image.convert("RGB") if name.endswith((".jpg", ".gif", ".ppm")) else image).save(path, **options)
                from_file, _ = self.encode(path)
                with open(from_file, "rb") as f:
                    expected = f.read()
                with open(path, "rb") as f:
                    result = subprocess.run([TGATOOL, "encode", "-", "-"], stdin=f, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, expected)

    def test_a_file_longer_than_its_header_allows_is_read_to_the_bound(self):
        # A PNG followed by more than any file of its size can hold: the picture reads, and the
        # rest is never read.
        path = self.path("tail.png")
        pattern(self.Image, "RGB", size=(8, 8)).save(path)
        with open(path, "ab") as f:
            f.write(bytes(20 << 20))
        self.encode(path)
        # A PNG cut by that bound (its IEND beyond it) says so, not that it ends too early.
        with open(path, "rb") as f:
            png = f.read(33)
        pixels = zlib.compress(bytes(20 << 20), 0)
        idat = struct.pack(">I", len(pixels) + (10 << 20)) + b"IDAT" + pixels
        status, err, _ = self.run_tool(["encode", self.write("long.png", png + idat), self.path("long.tga")])
        self.assertEqual(status, 1, err)
        self.assertIn("runs on past the", err)

    def run_on_endless(self, args, start):
        """run_tool with `start` and then zeros without end on standard input."""
        source = subprocess.Popen(["sh", "-c", 'cat "$1"; exec cat /dev/zero', "sh", self.write("start", start)],
                                  stdout=subprocess.PIPE)
        try:
            return self.run_tool(args, stdin=source.stdout)
        finally:
            source.stdout.close()
            source.kill()
            source.wait()

    def test_a_header_its_reader_refuses_is_refused_before_the_stream_is_read(self):
        # Headers of 10000 x 10000 pixels, within the limit, that their readers refuse by their
        # own fields: nothing after them is needed to say so.
        def png_chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        side = 10000
        cases = [
            ("PAM of depth 9", b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 9\nMAXVAL 255\nTUPLTYPE WHATEVER\nENDHDR\n" % (side, side),
             'PAM tuple type "WHATEVER" of depth 9 is not a picture tgatool reads (grey or RGB, with or without alpha)'),
            ("PNG RGB of 3 bits", b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 3, 2, 0, 0, 0)),
             "broken PNG: Invalid IHDR data"),
            ("PNG interlace 2", b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 2)),
             "broken PNG: Invalid IHDR data"),
            ("BMP compression 9", bmp_bytes(side, side, 24, b"", compression=9),
             "broken BMP: 24-bit pixels with compression 9 are not a form of BMP"),
            ("GIF without a colour table", b"GIF89a" + struct.pack("<HHBBB", side, side, 0, 0, 0) + b"!\xfe\x02hi\x00" +
             b"," + struct.pack("<HHHHB", 0, 0, side, side, 0) + b"\x08",
             "broken GIF: a frame has no colour table"),
        ]
        for name, start, words in cases:
            with self.subTest(name=name):
                status, err, peak = self.run_on_endless(["encode", "-", self.path("r.tga")], start)
                self.assertEqual((status, err), (1, "tgatool: -: %s\n" % words))
                if not SANITIZED:
                    self.assertLess(peak, REFUSED_PEAK)

    def test_info_of_an_endless_stream_holds_no_more_than_its_ends(self):
        # 12000 x 12000 pixels, raw and RLE, then zeros without end: read to the bound (432 and
        # 576 MB), holding the header and the last bytes only.
        for image_type in (TRUE_COLOUR, TRUE_COLOUR + 8):
            with self.subTest(image_type=image_type):
                status, err, peak = self.run_on_endless(["info", "-"],
                                                        header(image_type, 12000, 12000, 24, TOP_TO_BOTTOM))
                self.assertEqual(status, 0, err)
                if not SANITIZED:
                    self.assertLess(peak, REFUSED_PEAK)


def jpeg_scans(data):
    """A JPEG file split as its markers lie: (the part before its first scan, [each scan with the
    tables before it], the end of image and what follows)."""
    at, scans, start, head = 2, [], None, None
    while True:
        while data[at] != 0xFF:
            at += 1
        while data[at] == 0xFF:
            at += 1
        marker, at = data[at], at + 1
        if marker == 0xD9:
            return head, scans, data[at - 2:]
        if marker in (0x00, 0x01) or 0xD0 <= marker <= 0xD7:
            continue
        begins = at - 2 if start is None else start
        at += int.from_bytes(data[at:at + 2], "big")
        if marker != 0xDA:
            if head is not None and start is None:
                start = begins
            continue
        if head is None:
            head = data[:begins]
        while True:  # the entropy-coded data, up to a marker that is no stuffed zero or restart
            at = data.index(b"\xff", at)
            following = at + 1
            while data[following] == 0xFF:
                following += 1
            if data[following] != 0 and not 0xD0 <= data[following] <= 0xD7:
                break
            at = following + 1
        scans.append(data[begins:at])
        start = None


class ClaimsTest(Tool):
    """Headers that claim more than the bytes behind them can hold, and files that would cost
    more decoding than their picture is worth: refused before the memory or the time is spent."""

    def test_a_claim_the_data_cannot_hold_costs_no_more_than_the_data(self):
        def png_chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        # 44,000,000 x 4 pixels of 16-bit RGBA, 17 bytes of image data.
        wide = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 44000000, 4, 16, 6, 0, 0, 0)) +
                png_chunk(b"IDAT", zlib.compress(bytes(1000), 9)) + png_chunk(b"IEND", b""))
        # A progressive 6000 x 6000 JPEG without subsampling (216 MB of coefficients), cut in half.
        progressive = self.path("p.jpg")
        self.Image.effect_noise((6000, 6000), 60).convert("RGB").save(progressive, progressive=True, subsampling=0)
        with open(progressive, "rb") as f:
            jpeg = f.read()
        cases = [
            ("wide.png", wide, "broken PNG: 17 bytes of image data cannot hold the 1408000000 bytes of its rows"),
            ("wide-cut.png", wide[:-12], "broken PNG: the file ends too early"),
            ("cut.jpg", jpeg[:len(jpeg) // 2], "broken JPEG: the file ends too early"),
        ]
        for name, data, words in cases:
            with self.subTest(name=name):
                status, err, peak = self.run_tool(["encode", self.write(name, data), self.path("c.tga")])
                self.assertEqual((status, err.strip()), (1, "tgatool: %s: %s" % (self.path(name), words)))
                if not SANITIZED:
                    self.assertLess(peak, REFUSED_PEAK)
        # The whole file reads.
        self.encode(progressive)

    def test_scans_past_the_work_of_their_picture_are_refused(self):
        # A progressive grey 2048 x 2048 JPEG (65536 blocks, 2^24 block scans always allowed):
        # its smallest scan repeated up to 300 and 400 scans in all, under the 1000-scan cap.
        source = self.path("g.jpg")
        self.Image.effect_noise((2048, 2048), 60).save(source, progressive=True)
        with open(source, "rb") as f:
            head, scans, tail = jpeg_scans(f.read())
        self.assertGreater(len(scans), 1)
        smallest = min(scans, key=len)
        for total, words in ((len(scans), None), (250, None),
                             (400, "the JPEG's 400 scans make 400 passes over its 65536 blocks of coefficients, "
                                   "more than the 50 tgatool decodes")):
            with self.subTest(scans=total):
                data = head + b"".join(scans) + smallest * (total - len(scans)) + tail
                src = self.write("s%d.jpg" % total, data)
                if words is None:
                    self.encode(src)
                    continue
                status, err, _ = self.run_tool(["encode", src, self.path("s.tga")])
                self.assertEqual((status, err.strip()), (1, "tgatool: %s: %s" % (src, words)))


class BombsTest(Tool):
    """fuzz/bombs: for each form a lying size, a claim past the limit and a decompression bomb.
    Each is refused, costing at most 64 MB."""

    def test_every_bomb_is_refused_cheaply(self):
        names = sorted(name for name in os.listdir(BOMBS) if not name.endswith((".py", ".md")))
        self.assertGreater(len(names), 0)
        forms = {name.split("-")[0] for name in names}
        self.assertTrue({"png", "jpeg", "gif", "bmp", "pnm", "webp", "tiff", "tga"} <= forms, forms)
        for name in names:
            with self.subTest(name=name):
                out = self.path(name + ".tga")
                status, err, peak = self.run_tool(["encode", os.path.join(BOMBS, name), out])
                self.assertEqual(status, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertFalse(os.path.exists(out))
                if not SANITIZED:
                    self.assertLess(peak, REFUSED_PEAK, "%s: %d MB" % (name, peak >> 20))


def with_colours_used(bmp, count):
    """A BMP with its header's count of colours used (biClrUsed) set to `count`."""
    return bmp[:46] + struct.pack("<I", count) + bmp[50:]


class HeaderRulesTest(Tool):
    """A colour table larger than its format holds (a BMP's count of colours past what its pixels
    index, a TGA colour map of entries past 32 bits) is refused by one rule, and a header no host
    reads in the same words by encode, decode, info of the file and info of standard input."""

    def tool(self, *args, input_bytes=None):
        result = subprocess.run([TGATOOL] + list(args), input=input_bytes, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        return result.returncode, result.stderr.decode()

    def test_bmp_colour_tables_past_what_the_pixels_index_are_refused(self):
        palette = bytes(range(4 * 16))
        four = bmp_bytes(2, 1, 4, rows_padded([b"\x01"]), palette)
        eight = bmp_bytes(2, 1, 8, rows_padded([b"\x01\x02"]), palette)
        for name, data, words in (
                ("all.bmp", with_colours_used(eight, 0xFFFFFFFF),
                 "broken BMP: a colour table of 4294967295 entries, more than the 256 a BMP of 8-bit pixels holds"),
                ("seventeen.bmp", with_colours_used(four, 17),
                 "broken BMP: a colour table of 17 entries, more than the 16 a BMP of 4-bit pixels holds"),
                ("sixteen.bmp", with_colours_used(four, 16), None),
                ("256.bmp", with_colours_used(eight, 256), None)):
            src = self.write(name, data)
            status, err = self.tool("encode", src, self.path(name + ".tga"))
            if words is None:
                self.assertEqual((status, err), (0, ""), name)
            else:
                self.assertEqual((status, err), (1, "tgatool: %s: %s\n" % (src, words)), name)

    def test_refused_headers_say_the_same_on_every_command(self):
        map_33 = tga_file(COLOUR_MAPPED, 2, 1, 8, colour_map=bytes(2 * 5), map_length=2, entry_size=33, pixels=b"\x00\x01")
        for name, data, words in (
                ("entries-33.tga", map_33,
                 "a colour map of 33-bit entries, more than the 32 bits a TGA colour-map entry holds"),
                ("colour-31.tga", tga_file(TRUE_COLOUR, 2, 1, 31, pixels=bytes(8)),
                 "31-bit colour pixels are not read: TGA colour is read at 15, 16, 24 and 32 bits a pixel, grey at "
                 "8 and 16")):
            src = self.write(name, data)
            for args, named, stdin in ((["info", src], src, None), (["info", "-"], "-", data),
                                       (["decode", src, self.path(name + ".png")], src, None),
                                       (["encode", src, self.path(name + ".out.tga")], src, None)):
                self.assertEqual(self.tool(*args, input_bytes=stdin), (1, "tgatool: %s: %s\n" % (named, words)),
                                 args)


def riff_webp(chunk, payload):
    body = b"WEBP" + chunk + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) % 2)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def webp_header(side, lossless):
    """A WebP of side x side pixels without alpha that holds only its header: VP8L (lossless) or
    VP8 (lossy) key frame."""
    if lossless:
        return riff_webp(b"VP8L", b"\x2f" + struct.pack("<I", (side - 1) | (side - 1) << 14) + bytes(16))
    frame_tag = (1 << 4) | (10 << 5)  # a key frame, shown, a first partition of 10 bytes
    return riff_webp(b"VP8 ", struct.pack("<I", frame_tag)[:3] + b"\x9d\x01\x2a" + struct.pack("<HH", side, side) +
                     bytes(16))


class WorkingMemoryTest(Tool):
    """A decoder's working memory beside the picture counts against the storage limit, for the
    files that take it: a lossless WebP (decoded whole into libwebp's pixels first), a JPEG of
    several scans (its coefficients kept to the last scan). The same picture in the form that
    takes no such memory is not refused by that rule."""

    def refusal(self, name, data):
        src = self.write(name, data)
        result = subprocess.run([TGATOOL, "encode", src, "/dev/null"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        return result.stderr.decode()

    def test_a_lossless_webp_past_the_limit_with_its_working_memory(self):
        # 12500 x 12500 RGB: 448 MiB of picture, and as much again and a third in libwebp's RGBA.
        words = "a lossless WebP is decoded whole beside the picture: 448 MiB of picture and 597 MiB beside it " \
                "pass the storage limit of 1024 MiB"
        self.assertIn(words, self.refusal("lossless.webp", webp_header(12500, True)))
        self.assertNotIn("beside", self.refusal("lossy.webp", webp_header(12500, False)))

    def test_a_jpeg_of_several_scans_past_the_limit_with_its_coefficients(self):
        # 11000 x 11000 RGB, no subsampling: 347 MiB of picture and 693 MiB of coefficients.
        def jpeg(progressive, side=11000):
            made = io.BytesIO()
            self.Image.new("RGB", (16, 16), (200, 30, 90)).save(made, "JPEG", progressive=progressive,
                                                                subsampling=0)
            data = bytearray(made.getvalue())
            frame = data.index(b"\xff\xc2" if progressive else b"\xff\xc0")
            struct.pack_into(">HH", data, frame + 5, side, side)
            # As many bytes as the picture's blocks need at the least, so that it is not cut.
            return bytes(data) + bytes(side * side // 64 // 8)
        words = "a JPEG of several scans keeps its picture's coefficients: 347 MiB of picture and 693 MiB beside " \
                "it pass the storage limit of 1024 MiB"
        self.assertIn(words, self.refusal("progressive.jpg", jpeg(True)))
        self.assertNotIn("coefficients", self.refusal("baseline.jpg", jpeg(False)))


def main():
    global TGATOOL, BOMBS, PEAK
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--bombs", required=True)
    parser.add_argument("--peak-memory", required=True, help="tga_peak_memory, which measures a child's peak")
    args, rest = parser.parse_known_args()
    TGATOOL = os.path.abspath(args.tgatool)
    BOMBS = os.path.abspath(args.bombs)
    PEAK = os.path.abspath(args.peak_memory)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)


if __name__ == "__main__":
    main()
