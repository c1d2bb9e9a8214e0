#!/usr/bin/env python3
"""Conformance of tgatool (and so of the filter behind it) with independent TGA codecs.

Two directions:
  --writer NAME   TGA files written by NAME (pillow, netpbm, imagemagick), in every type, depth,
                  origin and compression it can make, must decode through tgatool to the same
                  pixels as every available independent reader decodes them to.
  --reader NAME   TGA files written by tgatool in all eight forms must decode with NAME
                  (pillow, stb, netpbm, imagemagick) to the source pixels.
  --corpus DIR    the shared corpus of public test files: every file decodes through tgatool or
                  fails with one clean error line; where a reader decodes it, the pixels agree.

A peer that is not installed makes its test skip (exit 77) with a message saying so. On CI
(CI=true) a missing peer is a failure instead, since the set-up installs every one of them.

Pixels are compared as 8-bit RGBA. The peers do not all read TGA alike; where they differ
from each other (and so from us) the rule applied is in PEER_DIFFERENCES below, with the
reason, and each rule is applied only to the files it concerns.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77

# ----------------------------------------------------------------------------- pictures


class Picture:
    """Width, height and 8-bit RGBA bytes, top row first."""

    def __init__(self, width, height, rgba):
        assert len(rgba) == width * height * 4, (width, height, len(rgba))
        self.width, self.height, self.rgba = width, height, bytes(rgba)

    def with_opaque_alpha(self):
        data = bytearray(self.rgba)
        data[3::4] = b"\xff" * (self.width * self.height)
        return Picture(self.width, self.height, data)

    def top_five_bits(self):
        return Picture(self.width, self.height, self.rgba.translate(FIVE_BIT_TABLE))

    def mirrored(self):
        rows = []
        for y in range(self.height):
            row = self.rgba[y * self.width * 4:(y + 1) * self.width * 4]
            rows.append(b"".join(row[x * 4:x * 4 + 4] for x in reversed(range(self.width))))
        return Picture(self.width, self.height, b"".join(rows))

    def first_difference(self, other):
        if (self.width, self.height) != (other.width, other.height):
            return "size %dx%d against %dx%d" % (self.width, self.height, other.width, other.height)
        if self.rgba == other.rgba:
            return None
        for i in range(0, len(self.rgba), 4):
            if self.rgba[i:i + 4] != other.rgba[i:i + 4]:
                p = i // 4
                return "pixel (%d, %d): %s against %s" % (
                    p % self.width, p // self.width, tuple(self.rgba[i:i + 4]), tuple(other.rgba[i:i + 4]))
        return None


# 5-bit channels widened by different rules (bit replication, v * 255 / 31, v << 3) share
# their top five bits; alpha is masked the same way, which costs nothing where it is 255.
FIVE_BIT_TABLE = bytes(v & 0xF8 for v in range(256))


def parse_netpbm(data):
    """P5, P6 or P7 (any tuple type of 1 to 4 channels, maxval 255) as a Picture."""
    magic = data[:2]
    pos = 2
    fields = {}
    if magic == b"P7":
        while True:
            end = data.index(b"\n", pos)
            line = data[pos:end].strip()
            pos = end + 1
            if line == b"ENDHDR":
                break
            if not line or line.startswith(b"#"):
                continue
            key, _, value = line.partition(b" ")
            fields[key.decode()] = value.strip().decode()
        width, height = int(fields["WIDTH"]), int(fields["HEIGHT"])
        depth, maxval = int(fields["DEPTH"]), int(fields["MAXVAL"])
    elif magic in (b"P5", b"P6"):
        numbers = []
        while len(numbers) < 3:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos) + 1
                continue
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            numbers.append(int(data[start:pos]))
        pos += 1
        width, height, maxval = numbers
        depth = 1 if magic == b"P5" else 3
    else:
        raise ValueError("not a netpbm file")
    if maxval > 255:
        raise ValueError("maxval %d" % maxval)
    body = data[pos:pos + width * height * depth]
    if len(body) != width * height * depth:
        raise ValueError("short netpbm body")
    if maxval != 255:
        # tgatoppm gives 15/16-bit files maxval 31, the stored five bits as they are.
        if maxval == 31:
            table = bytes(((v << 3) | (v >> 2)) & 0xFF for v in range(256))
        else:
            table = bytes(min(255, (v * 255 + maxval // 2) // maxval) for v in range(256))
        body = body.translate(table)
    return Picture(width, height, expand_channels(body, depth))


def expand_channels(body, depth):
    out = bytearray(len(body) // depth * 4)
    if depth == 4:
        return bytes(body)
    if depth == 3:
        out[0::4], out[1::4], out[2::4] = body[0::3], body[1::3], body[2::3]
        out[3::4] = b"\xff" * (len(body) // 3)
    elif depth == 2:
        out[0::4] = out[1::4] = out[2::4] = body[0::2]
        out[3::4] = body[1::2]
    else:
        out[0::4] = out[1::4] = out[2::4] = body
        out[3::4] = b"\xff" * len(body)
    return bytes(out)


def write_png(path, width, height, channels, body, palette=None, alpha=None):
    """A plain PNG, written here so the reader tests need no imaging library."""
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels] if palette is None else 3

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(
            ">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)

    stride = width * channels
    raw = b"".join(b"\0" + body[y * stride:(y + 1) * stride] for y in range(height))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    if palette is not None:
        png += chunk(b"PLTE", bytes(palette))
        if alpha:
            png += chunk(b"tRNS", bytes(alpha))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# ----------------------------------------------------------------------------- test pictures

# Widths around the 128-pixel packet limit and the 256-pixel mark, and 1-pixel images.
SIZES = [(1, 1), (1, 5), (5, 1), (127, 3), (128, 2), (129, 3), (255, 2), (256, 3), (257, 2), (40, 31)]


def pattern_rgba(width, height, seed, colours=None, alpha=False):
    """Rows of alternating runs and noise, with run and stretch lengths up to 300 pixels so
    that RLE packets of every length up to 128 and runs across the 128 limit all occur.
    With `colours`, every pixel is one of those; with `alpha`, alpha takes 0, 255, 128 and
    random values."""
    rng = random.Random(seed)
    palette = colours or [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(4096)]
    out = bytearray()
    for _ in range(height):
        x = 0
        while x < width:
            length = rng.choice([1, 2, 3, 127, 128, 129, 130, 200, 255, 256, 300, rng.randrange(1, 40)])
            length = min(length, width - x)
            run = rng.random() < 0.5
            colour = rng.choice(palette)
            a = rng.choice([0, 128, 255, 255, rng.randrange(256)]) if alpha else 255
            for _ in range(length):
                if not run:
                    colour = rng.choice(palette)
                    a = rng.choice([0, 255, rng.randrange(256)]) if alpha else 255
                out += bytes(colour) + bytes([a])
            x += length
    return Picture(width, height, out)


def grey_of(picture):
    return Picture(picture.width, picture.height, expand_channels(picture.rgba[0::4], 1))


def small_palette(seed, count):
    rng = random.Random(seed)
    return [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(count)]


# ----------------------------------------------------------------------------- the codecs

def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


class Peers:
    def __init__(self, stb_helper):
        self.stb_helper = stb_helper if stb_helper and os.access(stb_helper, os.X_OK) else None
        try:
            from PIL import Image  # noqa: F401
            import PIL
            self.pillow = PIL.__version__
        except ImportError:
            self.pillow = None
        self.netpbm = shutil.which("tgatoppm") and shutil.which("ppmtotga") and shutil.which("pamtotga")
        self.imagemagick = shutil.which("convert")
        if self.imagemagick and b"TGA" not in run([self.imagemagick, "-list", "format"]).stdout:
            self.imagemagick = None

    def available(self, name):
        return bool({"pillow": self.pillow, "stb": self.stb_helper, "netpbm": self.netpbm,
                     "imagemagick": self.imagemagick}[name])

    def readers(self):
        return [name for name in ("pillow", "stb", "netpbm", "imagemagick") if self.available(name)]


INSTALL_HINT = {
    "pillow": "python3-pil (Pillow) is not installed for %s" % sys.executable,
    "stb": "the stb_image helper was not built (libstb-dev was missing when CMake ran)",
    "netpbm": "netpbm (tgatoppm, ppmtotga, pamtotga) is not installed",
    "imagemagick": "ImageMagick's convert with TGA support is not installed",
}


def read_pillow(path):
    from PIL import Image
    try:
        with Image.open(path) as image:
            image.load()
            if image.format != "TGA":
                return None, "not read as TGA"
            return Picture(image.width, image.height, image.convert("RGBA").tobytes()), None
    except Exception as error:  # Pillow signals a refusal with several exception types
        return None, "%s: %s" % (type(error).__name__, error)


def read_netpbm_reader(path, work):
    alpha_path = os.path.join(work, "alpha.pgm")
    result = run(["tgatoppm", "-alphaout=" + alpha_path, path])
    if result.returncode != 0:
        return None, result.stderr.decode(errors="replace").strip()
    colour = parse_netpbm(result.stdout)
    with open(alpha_path, "rb") as f:
        alpha = parse_netpbm(f.read())
    data = bytearray(colour.rgba)
    data[3::4] = alpha.rgba[0::4]
    return Picture(colour.width, colour.height, data), None


def read_imagemagick(path):
    # ImageMagick keeps a file's origin as metadata; -auto-orient turns it into pixels.
    result = run(["convert", path, "-auto-orient", "-depth", "8", "pam:-"])
    if result.returncode != 0:
        return None, result.stderr.decode(errors="replace").strip()
    return parse_netpbm(result.stdout), None


def read_many(reader, paths, work, stb_helper):
    """Decodes every path with one reader: {path: (Picture or None, why)}."""
    results = {}
    if reader == "stb":
        for start in range(0, len(paths), 200):
            run([stb_helper, "--beside"] + paths[start:start + 200])
        for path in paths:
            out = path + ".stb.pam"
            if os.path.exists(out):
                with open(out, "rb") as f:
                    results[path] = (parse_netpbm(f.read()), None)
                os.remove(out)
            else:
                results[path] = (None, "stb_image refused it")
        return results
    for path in paths:
        if reader == "pillow":
            results[path] = read_pillow(path)
        elif reader == "netpbm":
            results[path] = read_netpbm_reader(path, work)
        else:
            results[path] = read_imagemagick(path)
    return results


def decode_with_tgatool(tgatool, paths, out_dir):
    """Batch decode to PAM: {path: (Picture or None, error line)}."""
    os.makedirs(out_dir, exist_ok=True)
    result = run([tgatool, "decode", "--format", "pam", "--out-dir", out_dir] + paths)
    errors = result.stderr.decode(errors="replace").splitlines()
    # Every message is one line naming its file; anything else (a sanitizer's report, a
    # crash) is a fault of the tool or the filter.
    strays = [line for line in errors if not line.startswith("tgatool: ")]
    if strays or result.returncode not in (0, 1):
        raise SystemExit("FAIL: tgatool decode exited %d with unexpected output:\n%s" % (
            result.returncode, "\n".join(strays[:40])))
    decoded = {}
    for path in paths:
        out = os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0] + ".pam")
        if os.path.exists(out):
            with open(out, "rb") as f:
                decoded[path] = (parse_netpbm(f.read()), None)
        else:
            line = next((e for e in errors if e.startswith("tgatool: " + path + ":")), None)
            decoded[path] = (None, line or "no output and no message")
    return decoded, result.returncode


# ----------------------------------------------------------------------------- TGA facts


class Header:
    def __init__(self, path):
        with open(path, "rb") as f:
            b = f.read(18)
        if len(b) < 18:
            self.valid = False
            return
        self.valid = True
        self.image_type = b[2]
        self.map_type = b[1]
        self.first_entry = b[3] | b[4] << 8
        self.map_length = b[5] | b[6] << 8
        self.entry_size = b[7]
        self.depth = b[16]
        self.descriptor = b[17]

    @property
    def right_to_left(self):
        return bool(self.descriptor & 0x10)

    @property
    def five_bit(self):
        """Colours that come from 5-bit fields: 15/16-bit pixels or colour-map entries."""
        true_colour = self.image_type in (2, 10)
        mapped = self.image_type in (1, 9)
        return (true_colour and self.depth in (15, 16)) or (mapped and self.entry_size in (15, 16))


# How each reader's picture is brought to the terms of ours before comparing, and why. Each
# rule names the files it applies to; everything else must match byte for byte. The reasons
# were found by decoding crafted and peer-written files with each reader and comparing.
PEER_DIFFERENCES = [
    # 5-bit channels: tgatool widens 15/16-bit pixels and colour-map entries by bit
    # replication (31 -> 255; the filter's palette holds v << 3, which the tool re-widens);
    # Pillow, stb_image and ImageMagick scale by 255/31 (4 -> 32, not 33); tgatoppm writes the
    # five bits with maxval 31. They agree on the five bits the file holds: those are compared.
    ("any", lambda h: h.five_bit, "top_five_bits",
     "15/16-bit colours are widened to 8 bits by different rules; only the stored 5 bits are compared"),
    # Bit 15 of a 16-bit pixel: tgatool treats 16-bit pixels as colour only, as do Pillow and
    # stb_image; ImageMagick reads bit 15 as one bit of alpha when the descriptor announces an
    # attribute bit. Alpha of 16-bit true-colour files is not compared.
    ("any", lambda h: h.image_type in (2, 10) and h.depth in (15, 16), "opaque",
     "bit 15 of 16-bit pixels is alpha to ImageMagick and nothing to the others"),
    # stb_image and tgatoppm read only the vertical origin bit; they ignore bit 4 (pixels run
    # right to left), so their picture of such a file is the mirror image of what the file
    # means. Pillow, ImageMagick (with -auto-orient) and tgatool mirror it.
    ("stb", lambda h: h.right_to_left, "mirror",
     "stb_image ignores descriptor bit 4 (right-to-left) and leaves such rows unmirrored"),
    ("netpbm", lambda h: h.right_to_left, "mirror",
     "tgatoppm ignores descriptor bit 4 (right-to-left) and leaves such rows unmirrored"),
    # tgatoppm's -alphaout carries the fourth byte of 32-bit pixels and zeros for every
    # other file: there no alpha reads as transparent, so it is not compared.
    ("netpbm", lambda h: h.depth != 32, "opaque",
     "tgatoppm has alpha for 32-bit pixels only, and writes zero alpha for other files"),
    # 16-bit grey is a grey byte and an alpha byte (Pillow, stb_image and tgatool agree);
    # tgatoppm and ImageMagick read such pixels as 5-5-5 colour, ImageMagick then as the
    # luma of that colour.
    ("netpbm", lambda h: h.image_type in (3, 11) and h.depth == 16, "skip",
     "tgatoppm reads 16-bit grey+alpha pixels as 15-bit colour"),
    ("imagemagick", lambda h: h.image_type in (3, 11) and h.depth == 16, "skip",
     "ImageMagick reads 16-bit grey+alpha pixels as the luma of 15-bit colour"),
    # Pillow reads colour maps of 16, 24 and 32-bit entries only: with 15-bit entries it does
    # not take the colour map (used or not), so its pixels start inside the map.
    ("pillow", lambda h: h.map_type == 1 and h.map_length and h.entry_size == 15, "skip",
     "Pillow does not read colour maps of 15-bit entries and decodes the map as pixels"),
    # Pillow reads colour maps of 16, 24 and 32-bit entries only: with 8-bit entries (netpbm's
    # grey colour maps) it takes no palette and decodes the map's bytes as pixels.
    ("pillow", lambda h: h.map_type == 1 and h.map_length and h.entry_size == 8, "skip",
     "Pillow does not read colour maps of 8-bit entries and decodes the map as pixels"),
    # A colour-mapped image whose colour-map type byte says 0 but which gives a map length:
    # the filter takes the map as present and reads it; Pillow ignores it (and then reads the
    # map's bytes as pixels), stb_image refuses the file.
    ("pillow", lambda h: h.image_type in (1, 9) and h.map_type == 0, "skip",
     "Pillow ignores the colour map of a colour-mapped file whose colour-map type is 0"),
    # The colour map's first entry index is read three ways. The filter keeps file entry i as
    # palette index i and leaves the entries below the first index black; Pillow puts file
    # entry 0 at palette index `first` (the published layout's reading); stb_image skips
    # `first` bytes before the map and indexes it from 0. No two agree, so such files are not
    # compared.
    ("any", lambda h: h.image_type in (1, 9) and h.first_entry != 0, "skip",
     "a non-zero first entry index: the filter, Pillow and stb_image each apply it differently"),
]


def bring_to_terms(reader, header, ours, theirs):
    applied = []
    for who, applies, action, why in PEER_DIFFERENCES:
        if who not in ("any", reader) or not header.valid or not applies(header):
            continue
        applied.append(why)
        if action == "top_five_bits":
            ours, theirs = ours.top_five_bits(), theirs.top_five_bits()
        elif action == "opaque":
            ours, theirs = ours.with_opaque_alpha(), theirs.with_opaque_alpha()
        elif action == "mirror":
            theirs = theirs.mirrored()
        elif action == "skip":
            return None, None, applied
    return ours, theirs, applied


# ----------------------------------------------------------------------------- writers


def write_sources(work, sizes):
    """Source pictures, as PNG (for tgatool and ImageMagick) and netpbm files."""
    sources = []
    for index, (w, h) in enumerate(sizes):
        many = pattern_rgba(w, h, 100 + index)
        few = pattern_rgba(w, h, 200 + index, colours=small_palette(index, 40))
        alpha = pattern_rgba(w, h, 300 + index, alpha=True)
        grey = grey_of(pattern_rgba(w, h, 400 + index))
        sources.append((w, h, {"rgb": many, "few": few, "rgba": alpha, "grey": grey}))
    return sources


def save_netpbm(path, picture, kind):
    body = picture.rgba
    if kind == "grey":
        data = b"P5\n%d %d\n255\n" % (picture.width, picture.height) + body[0::4]
    elif kind == "rgba":
        data = (b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                % (picture.width, picture.height)) + body
    else:
        rgb = bytearray(picture.width * picture.height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = body[0::4], body[1::4], body[2::4]
        data = b"P6\n%d %d\n255\n" % (picture.width, picture.height) + bytes(rgb)
    with open(path, "wb") as f:
        f.write(data)


def save_png(path, picture, kind):
    if kind == "grey":
        write_png(path, picture.width, picture.height, 1, picture.rgba[0::4])
    elif kind == "rgba":
        write_png(path, picture.width, picture.height, 4, picture.rgba)
    else:
        rgb = bytearray(picture.width * picture.height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = picture.rgba[0::4], picture.rgba[1::4], picture.rgba[2::4]
        write_png(path, picture.width, picture.height, 3, bytes(rgb))


def files_by_pillow(work, sources):
    from PIL import Image
    made = []
    for w, h, pictures in sources:
        for mode in ("L", "LA", "P", "RGB", "RGBA"):
            if mode == "L":
                image = Image.frombytes("L", (w, h), pictures["grey"].rgba[0::4])
            elif mode == "LA":
                rgba = pictures["rgba"].rgba
                la = bytearray(w * h * 2)
                la[0::2], la[1::2] = rgba[0::4], rgba[3::4]
                image = Image.frombytes("LA", (w, h), bytes(la))
            elif mode == "P":
                image = Image.frombytes("RGBA", (w, h), pictures["few"].rgba).convert("RGB").quantize(
                    colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
            else:
                image = Image.frombytes("RGBA", (w, h), pictures["rgba" if mode == "RGBA" else "rgb"].rgba)
                image = image.convert(mode)
            for rle in (False, True):
                for orientation in (-1, 1):
                    name = "pillow_%s_%dx%d_%s_%s.tga" % (mode.lower(), w, h, "rle" if rle else "raw",
                                                         "tl" if orientation > 0 else "bl")
                    path = os.path.join(work, name)
                    image.save(path, format="TGA", rle=rle, orientation=orientation)
                    made.append(path)
    return made


def files_by_netpbm(work, sources):
    made = []
    for w, h, pictures in sources:
        stem = os.path.join(work, "src_%dx%d" % (w, h))
        for kind in ("rgb", "few", "rgba", "grey"):
            save_netpbm("%s_%s.pnm" % (stem, kind), pictures[kind], kind)
        jobs = [("ppmtotga", "few", ["-cmap"]), ("ppmtotga", "few", ["-cmap", "-norle"]),
                ("ppmtotga", "few", ["-cmap16"]), ("ppmtotga", "few", ["-cmap16", "-norle"]),
                ("ppmtotga", "rgb", ["-rgb"]), ("ppmtotga", "rgb", ["-rgb", "-norle"]),
                ("ppmtotga", "grey", ["-mono"]), ("ppmtotga", "grey", ["-mono", "-norle"]),
                # A grey picture colour-mapped: a map of 8-bit entries, each a grey level.
                ("pamtotga", "grey", ["-cmap"]), ("pamtotga", "grey", ["-cmap", "-norle"]),
                ("pamtotga", "rgba", []), ("pamtotga", "rgba", ["-norle"])]
        for program, kind, options in jobs:
            name = "netpbm_%s_%s%s_%dx%d.tga" % (program, kind, "".join(options).replace("-", "_"), w, h)
            path = os.path.join(work, name)
            result = run([program] + options + ["%s_%s.pnm" % (stem, kind)])
            if result.returncode != 0:
                raise RuntimeError("%s %s failed: %s" % (program, " ".join(options), result.stderr.decode()))
            with open(path, "wb") as f:
                f.write(result.stdout)
            made.append(path)
    return made


def files_by_imagemagick(work, sources):
    made = []
    for w, h, pictures in sources:
        stem = os.path.join(work, "src_%dx%d" % (w, h))
        for kind in ("rgb", "few", "rgba", "grey"):
            save_png("%s_%s.png" % (stem, kind), pictures[kind], kind)
        jobs = [("rgb", []), ("rgb", ["-compress", "RLE"]),
                ("few", ["-type", "Palette"]), ("few", ["-type", "Palette", "-compress", "RLE"]),
                ("few", ["-type", "Palette", "-depth", "5"]),
                ("grey", ["-type", "Grayscale"]), ("grey", ["-type", "Grayscale", "-compress", "RLE"]),
                ("rgba", []), ("rgba", ["-compress", "RLE"]),
                ("rgb", ["-depth", "5"]), ("rgb", ["-depth", "5", "-compress", "RLE"]),
                ("rgba", ["-depth", "5"])]
        for orient in ("TopLeft", "TopRight", "BottomRight"):
            jobs += [("rgb", ["-orient", orient]), ("rgba", ["-orient", orient, "-compress", "RLE"])]
        for kind, options in jobs:
            name = "im_%s%s_%dx%d.tga" % (kind, "_".join([""] + options).replace("-", ""), w, h)
            path = os.path.join(work, name)
            result = run(["convert", "%s_%s.png" % (stem, kind)] + options + ["tga:" + path])
            if result.returncode != 0:
                raise RuntimeError("convert %s failed: %s" % (" ".join(options), result.stderr.decode()))
            made.append(path)
    return made


WRITERS = {"pillow": files_by_pillow, "netpbm": files_by_netpbm, "imagemagick": files_by_imagemagick}


# ----------------------------------------------------------------------------- the checks


class Tally:
    """Comparisons made, failures (the first 40 shown), and notes on the rules applied."""

    def __init__(self, note_label="rule applied"):
        self.compared = 0
        self.failures = []
        self.notes = set()
        self.note_label = note_label

    def fail(self, text):
        self.failures.append(text)

    def finish(self, title):
        for note in sorted(self.notes):
            print("  %s: %s" % (self.note_label, note))
        for failure in self.failures[:40]:
            print("FAIL " + failure)
        if len(self.failures) > 40:
            print("... and %d more failures" % (len(self.failures) - 40))
        print("%s: %d comparisons, %d failed" % (title, self.compared, len(self.failures)))
        return 1 if self.failures else 0


def difference_after_save(source, theirs, depth, tally):
    """Where a reader's picture of our file saved at `depth` differs from the source, in what the
    depth keeps: alpha only at 32 bits, the top five bits of each channel at 16; None if nowhere."""
    expected = source
    if depth != 32:
        expected, theirs = expected.with_opaque_alpha(), theirs.with_opaque_alpha()
    if depth == 16:
        expected, theirs = expected.top_five_bits(), theirs.top_five_bits()
        tally.notes.add("16-bit files: the stored five bits of each channel are compared")
    return theirs.first_difference(expected)


def compare_against_readers(paths, ours, readers, work, peers, tally, may_fail=None, known=None):
    for reader in readers:
        theirs_all = read_many(reader, paths, work, peers.stb_helper)
        for path in paths:
            mine, my_error = ours[path]
            theirs, their_error = theirs_all[path]
            header = Header(path)
            name = os.path.basename(path)
            if known and (reader, name) in known:
                tally.notes.add(known[(reader, name)])
                continue
            if mine is None:
                if theirs is not None and not (may_fail and may_fail(path)):
                    tally.fail("%s: tgatool refused what %s decodes: %s" % (name, reader, my_error))
                continue
            if theirs is None:
                tally.notes.add("%s could not read %s: %s" % (reader, name, their_error))
                continue
            a, b, applied = bring_to_terms(reader, header, mine, theirs)
            tally.notes.update(applied)
            if a is None:
                continue
            tally.compared += 1
            difference = a.first_difference(b)
            if difference:
                tally.fail("%s: tgatool and %s differ at %s" % (name, reader, difference))


def check_writer(args, peers):
    writer = args.writer
    if not peers.available(writer):
        return missing(writer)
    readers = [r for r in peers.readers()]
    work = tempfile.mkdtemp(prefix="tga-conf-%s-" % writer, dir=args.work)
    try:
        paths = WRITERS[writer](work, write_sources(work, SIZES))
        ours, _ = decode_with_tgatool(args.tgatool, paths, os.path.join(work, "ours"))
        tally = Tally()
        for path in paths:
            if ours[path][0] is None:
                tally.fail("%s: tgatool could not decode it: %s" % (os.path.basename(path), ours[path][1]))
        compare_against_readers(paths, ours, readers, work, peers, tally)
        print("files written by %s: %d; readers: %s" % (writer, len(paths), ", ".join(readers)))
        return tally.finish("writer " + writer)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def check_reader(args, peers):
    reader = args.reader
    if not peers.available(reader):
        return missing(reader)
    work = tempfile.mkdtemp(prefix="tga-conf-read-%s-" % reader, dir=args.work)
    try:
        tally = Tally()
        jobs = []
        for index, (w, h) in enumerate(SIZES):
            rgb = pattern_rgba(w, h, 500 + index)
            rgba = pattern_rgba(w, h, 600 + index, alpha=True)
            few = pattern_rgba(w, h, 700 + index, colours=small_palette(50 + index, 256))
            grey = grey_of(pattern_rgba(w, h, 800 + index))
            stem = os.path.join(work, "%dx%d" % (w, h))
            save_png(stem + "_rgb.png", rgb, "rgb")
            save_png(stem + "_rgba.png", rgba, "rgba")
            save_png(stem + "_few.png", few, "few")
            save_png(stem + "_grey.png", grey, "grey")
            # A palette PNG with 256 entries, each index used as it comes.
            colours = small_palette(900 + index, 256)
            indices = bytes(random.Random(index).randrange(256) for _ in range(w * h))
            write_png(stem + "_pal.png", w, h, 1, indices, palette=[c for rgb3 in colours for c in rgb3])
            pal = Picture(w, h, b"".join(bytes(colours[i]) + b"\xff" for i in indices))
            sources = [("rgb", rgb, (16, 24, 32)), ("rgba", rgba, (16, 32)), ("few", few, (8, 16, 24)),
                       ("grey", grey, (8, 24)), ("pal", pal, (8, 32))]
            for kind, picture, depths in sources:
                for depth in depths:
                    for rle in (False, True):
                        out = "%s_%s_%d_%s.tga" % (stem, kind, depth, "rle" if rle else "raw")
                        command = [args.tgatool, "encode", "%s_%s.png" % (stem, kind), out, "--depth", str(depth)]
                        result = run(command + (["--rle"] if rle else []))
                        if result.returncode != 0:
                            tally.fail("tgatool encode %s: %s" % (os.path.basename(out), result.stderr.decode()))
                            continue
                        jobs.append((out, picture, depth))
        decoded = read_many(reader, [out for out, _, _ in jobs], work, peers.stb_helper)
        for out, picture, depth in jobs:
            theirs, why = decoded[out]
            name = os.path.basename(out)
            if theirs is None:
                tally.fail("%s: %s could not read our file: %s" % (name, reader, why))
                continue
            tally.compared += 1
            difference = difference_after_save(picture, theirs, depth, tally)
            if difference:
                tally.fail("%s: %s decodes it wrongly: %s (%s against the source)" % (name, reader, difference,
                                                                                       reader))
        print("files written by tgatool: %d; reader: %s" % (len(jobs), reader))
        return tally.finish("reader " + reader)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def check_corpus(args, peers):
    import json
    folder = os.path.join(args.corpus, "tga")
    if not os.path.isdir(folder):
        print("SKIP: the shared corpus is not at %s" % args.corpus)
        return SKIP
    work = tempfile.mkdtemp(prefix="tga-conf-corpus-", dir=args.work)
    try:
        paths = sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".tga"))
        ours, _ = decode_with_tgatool(args.tgatool, paths, os.path.join(work, "ours"))
        tally = Tally()

        def truncated(path):
            ref = os.path.join(args.corpus, "ref", os.path.basename(path)[:-4] + ".json")
            try:
                with open(ref) as f:
                    return not json.load(f)["rows_complete"]
            except (OSError, ValueError, KeyError):
                return False

        for path in paths:
            mine, error = ours[path]
            if mine is None and not (error and error.startswith("tgatool: ") and "\n" not in error):
                tally.fail("%s: no clean error line: %r" % (os.path.basename(path), error))
        # A file whose data ends early is refused with STATUS_READ_FAILED; stb_image fills the
        # missing pixels with zeros and reports success, so such a refusal is expected.
        tally.notes.add("files whose pixel data ends early: tgatool refuses them, stb_image pads them with zeros")
        readers = [r for r in ("pillow", "stb", "imagemagick") if peers.available(r)]
        refused = sum(1 for p in paths if ours[p][0] is None)
        compare_against_readers(paths, ours, readers, work, peers, tally, may_fail=truncated,
                                known=KNOWN_CORPUS_DIFFERENCES)
        print("corpus files: %d, decoded by tgatool: %d, refused with a message: %d; readers: %s" % (
            len(paths), len(paths) - refused, refused, ", ".join(readers)))
        return tally.finish("corpus")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


# Corpus files on which a reader and tgatool differ for a reason the header does not show.
KNOWN_CORPUS_DIFFERENCES = {
    # Pixel indices beyond the colour map's length: the filter's palette is black there;
    # stb_image uses entry 0 instead; Pillow refuses the file.
    ("stb", "ext_gdkpixbuf_colormap-too-small.tga"):
        "indices outside the colour map: black to tgatool, entry 0 to stb_image",
}


def missing(name):
    message = "peer %s unavailable: %s" % (name, INSTALL_HINT[name])
    if os.environ.get("CI") == "true":
        print("FAIL: " + message + " (scripts/setup.sh should have installed it)")
        return 1
    print("SKIP: " + message)
    return SKIP


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--stb-helper", default="")
    parser.add_argument("--work", default=None, help="folder for temporary files")
    parser.add_argument("--keep", action="store_true", help="keep the files made")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--writer", choices=sorted(WRITERS))
    group.add_argument("--reader", choices=["pillow", "stb", "netpbm", "imagemagick"])
    group.add_argument("--corpus")
    args = parser.parse_args()
    if args.work:
        os.makedirs(args.work, exist_ok=True)
    peers = Peers(args.stb_helper)
    if args.writer:
        return check_writer(args, peers)
    if args.reader:
        return check_reader(args, peers)
    return check_corpus(args, peers)


if __name__ == "__main__":
    sys.exit(main())
