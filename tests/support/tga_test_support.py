"""What the Python tests of every part share: the skip rule, pictures and the netpbm and PNG
files that carry them, the TGA header's facts, the independent codecs (peers) with the files
they write and the rules for where they read TGA differently, tgatool as the reference decoder,
the shared corpus, the tally of a comparison script, the files and checks of a host's decodes
and saves, and a desktop program showing a picture on a screen of its own.

CTest puts this folder on each Python test's PYTHONPATH; run by hand, a test needs
PYTHONPATH=tests/support (with the build's python/ too for the package's tests).
"""

import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# ----------------------------------------------------------------------------- the skip rule

SKIP = 77


def on_ci():
    return os.environ.get("CI") == "true"


class MissingOnCi(AssertionError):
    """What a test needs is absent where the set-up installs everything: a failure."""


def missing(what):
    """A peer, tool or input that is not there: the test skips saying what, and fails instead
    on CI (CI=true), whose set-up provides every one of them. In a pytest or unittest test this
    is the test's skip or failure; a script run through exit_code() exits 77, or 1 on CI."""
    if on_ci():
        raise MissingOnCi("%s (CI=true, where the set-up provides it)" % what)
    # pytest sets PYTEST_CURRENT_TEST while it runs a test (and its fixtures).
    if "PYTEST_CURRENT_TEST" in os.environ:
        import pytest
        pytest.skip(what)
    raise unittest.SkipTest(what)


class FolderTest(unittest.TestCase):
    """A test case with a temporary folder of its own, named from `folder_prefix` and removed
    after the test."""

    folder_prefix = "tga-test-"

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix=self.folder_prefix)
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)


def exit_code(main):
    """A test script's main() run for CTest: its result, or for what missing() found absent the
    exit code of a skip (SKIP_RETURN_CODE 77), or of a failure on CI, with a line saying why."""
    try:
        return main()
    except unittest.SkipTest as skip:
        print("SKIP: %s" % skip)
        return SKIP
    except MissingOnCi as absent:
        print("FAIL: %s" % absent)
        return 1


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



def run_on_terminal(command, stdout_too=False, **kwargs):
    """Runs `command` with its standard error (and, asked, its standard output) on a terminal:
    (exit status, what the terminal showed, standard output when it was a pipe)."""
    import pty
    leader, follower = pty.openpty()
    result = subprocess.run(command, stdout=follower if stdout_too else subprocess.PIPE, stderr=follower, **kwargs)
    os.close(follower)
    shown = b""
    try:
        while True:
            piece = os.read(leader, 4096)
            if not piece:
                break
            shown += piece
    except OSError:
        pass  # the terminal is gone once the program and its output are
    os.close(leader)
    return result.returncode, shown, result.stdout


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



# ----------------------------------------------------------------------------- netpbm files


class Netpbm:
    """A P5, P6 or P7 file's header fields and the bytes after its header (P5 and P6 have no
    tuple type)."""

    def __init__(self, width, height, depth, maxval, tuple_type, body):
        self.width, self.height, self.depth, self.maxval = width, height, depth, maxval
        self.tuple_type, self.body = tuple_type, body

    def picture(self):
        """The pixels as a Picture (any tuple type of 1 to 4 channels, maxval up to 255)."""
        width, height, depth, maxval = self.width, self.height, self.depth, self.maxval
        if maxval > 255:
            raise ValueError("maxval %d" % maxval)
        body = self.body[:width * height * depth]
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


def read_netpbm(data):
    """The Netpbm of a file's bytes."""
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
        return Netpbm(int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"]), int(fields["MAXVAL"]),
                      fields.get("TUPLTYPE"), data[pos:])
    if magic in (b"P5", b"P6"):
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
        return Netpbm(width, height, 1 if magic == b"P5" else 3, maxval, None, data[pos:])
    raise ValueError("not a netpbm file")


def parse_netpbm(data):
    """P5, P6 or P7 (any tuple type of 1 to 4 channels, maxval 255) as a Picture."""
    return read_netpbm(data).picture()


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



# ----------------------------------------------------------------------------- PNG files

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# PNG colour types, and the channels of each
PNG_GREY, PNG_RGB, PNG_PALETTE, PNG_GREY_ALPHA, PNG_RGBA = 0, 2, 3, 4, 6
PNG_CHANNELS = {PNG_GREY: 1, PNG_RGB: 3, PNG_PALETTE: 1, PNG_GREY_ALPHA: 2, PNG_RGBA: 4}


def write_png(path, width, height, colour_type, rows, palette=None, trns=None):
    """A plain 8-bit PNG of `rows` (bytes each), written here so the tests need no imaging
    library; `palette` is (red, green, blue) entries, `trns` their alpha."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    data = PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    if palette:
        data += chunk(b"PLTE", bytes(c for entry in palette for c in entry))
    if trns:
        data += chunk(b"tRNS", bytes(trns))
    data += chunk(b"IDAT", zlib.compress(b"".join(b"\0" + r for r in rows))) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def rows_of(body, width, height, channels):
    stride = width * channels
    return [body[y * stride:(y + 1) * stride] for y in range(height)]


def png_chunks(data):
    assert data[:len(PNG_SIGNATURE)] == PNG_SIGNATURE
    pos = len(PNG_SIGNATURE)
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def read_png(path):
    """(colour type, width, height, rows of samples, palette, trns) of an 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    idat, palette, trns = b"", None, None
    for kind, body in png_chunks(data):
        if kind == b"IHDR":
            width, height, bit_depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert bit_depth == 8 and interlace == 0
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"tRNS":
            trns = list(body)
        elif kind == b"IDAT":
            idat += body
    channels = PNG_CHANNELS[colour_type]
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return colour_type, width, height, rows, palette, trns


def save_png(path, picture, kind):
    """A Picture as a grey, RGBA or (any other kind) RGB PNG."""
    width, height = picture.width, picture.height
    if kind == "grey":
        write_png(path, width, height, PNG_GREY, rows_of(picture.rgba[0::4], width, height, 1))
    elif kind == "rgba":
        write_png(path, width, height, PNG_RGBA, rows_of(picture.rgba, width, height, 4))
    else:
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = picture.rgba[0::4], picture.rgba[1::4], picture.rgba[2::4]
        write_png(path, width, height, PNG_RGB, rows_of(bytes(rgb), width, height, 3))


# ----------------------------------------------------------------------------- TGA facts

def _format_constants():
    """The TGA_* values of include/TgaFormat.h, the one description of the format."""
    with open(os.path.join(SOURCE, "include", "TgaFormat.h")) as f:
        text = f.read()
    return {name: int(value, 0) for name, value in re.findall(r"\b(TGA_\w+) = (0x[0-9A-Fa-f]+|\d+)\b", text)}


TGA = _format_constants()


def _footer_signature():
    """TGA_FOOTER_SIGNATURE of include/TgaFormat.h with its NUL, as a footer ends."""
    with open(os.path.join(SOURCE, "include", "TgaFormat.h")) as f:
        signature = re.search(r'#define TGA_FOOTER_SIGNATURE "([^"]*)"', f.read()).group(1).encode("ascii") + b"\0"
    assert len(signature) == TGA["TGA_FOOTER_SIGNATURE_SIZE"]
    return signature


FOOTER_SIGNATURE = _footer_signature()
COLOUR_MAPPED_TYPES = (TGA["TGA_TYPE_COLOUR_MAPPED"], TGA["TGA_TYPE_COLOUR_MAPPED"] | TGA["TGA_TYPE_RLE_BIT"])
TRUE_COLOUR_TYPES = (TGA["TGA_TYPE_TRUE_COLOUR"], TGA["TGA_TYPE_TRUE_COLOUR"] | TGA["TGA_TYPE_RLE_BIT"])
GREY_TYPES = (TGA["TGA_TYPE_GREY"], TGA["TGA_TYPE_GREY"] | TGA["TGA_TYPE_RLE_BIT"])
# The date and time of the save: six 16-bit fields of the extension area.
SAVE_DATE_SIZE = 6 * 2


def without_save_date(data):
    """A saved file's bytes with the date of the save in its extension area cleared, so that two
    saves of one picture a second apart compare equal. A file without a TGA 2.0 footer, or whose
    footer points at no extension area, comes back as it is."""
    footer = len(data) - TGA["TGA_FOOTER_SIZE"]
    signature = data[footer + TGA["TGA_FOOTER_SIGNATURE_AT"]:]
    if footer < 0 or signature != FOOTER_SIGNATURE:
        return data
    extension = struct.unpack_from("<I", data, footer + TGA["TGA_FOOTER_EXTENSION_OFFSET_AT"])[0]
    if extension == 0 or extension + TGA["TGA_EXTENSION_SIZE"] > footer:
        return data
    at = extension + TGA["TGA_EXTENSION_DATE_AT"]
    return data[:at] + bytes(SAVE_DATE_SIZE) + data[at + SAVE_DATE_SIZE:]


class Header:
    """The header fields of a TGA file that decide how peers read it; `valid` is False for a
    file shorter than a header."""

    def __init__(self, path):
        with open(path, "rb") as f:
            whole = f.read()
        b = whole[:TGA["TGA_HEADER_SIZE"]]
        if len(b) < TGA["TGA_HEADER_SIZE"]:
            self.valid = False
            return
        self.valid = True
        self.attribute_type = self._attribute_type(whole)

        def word(at):
            return b[at] | b[at + 1] << 8

        self.image_type = b[TGA["TGA_IMAGE_TYPE_AT"]]
        self.map_type = b[TGA["TGA_COLOUR_MAP_TYPE_AT"]]
        self.first_entry = word(TGA["TGA_FIRST_ENTRY_INDEX_AT"])
        self.map_length = word(TGA["TGA_COLOUR_MAP_LENGTH_AT"])
        self.entry_size = b[TGA["TGA_ENTRY_SIZE_AT"]]
        self.depth = b[TGA["TGA_PIXEL_DEPTH_AT"]]
        self.descriptor = b[TGA["TGA_DESCRIPTOR_AT"]]

    @staticmethod
    def _attribute_type(whole):
        """The extension area's attribute type, or None without a footer that points at an
        extension area of the right size inside the file."""
        footer_size, area_size = TGA["TGA_FOOTER_SIZE"], TGA["TGA_EXTENSION_SIZE"]
        if len(whole) < TGA["TGA_HEADER_SIZE"] + footer_size:
            return None
        footer = whole[-footer_size:]
        signature = footer[TGA["TGA_FOOTER_SIGNATURE_AT"]:]
        if signature != FOOTER_SIGNATURE:
            return None
        at = int.from_bytes(footer[TGA["TGA_FOOTER_EXTENSION_OFFSET_AT"]:][:4], "little")
        area = whole[at:at + area_size] if at else b""
        if len(area) != area_size or at + area_size > len(whole) - footer_size:
            return None
        if int.from_bytes(area[TGA["TGA_EXTENSION_SIZE_AT"]:][:2], "little") != area_size:
            return None
        return area[TGA["TGA_EXTENSION_ATTRIBUTE_TYPE_AT"]]

    @property
    def right_to_left(self):
        return bool(self.descriptor & TGA["TGA_DESCRIPTOR_RIGHT_TO_LEFT"])

    @property
    def colour_mapped(self):
        return self.image_type in COLOUR_MAPPED_TYPES

    @property
    def true_colour(self):
        return self.image_type in TRUE_COLOUR_TYPES

    @property
    def grey(self):
        return self.image_type in GREY_TYPES

    @property
    def five_bit(self):
        """Colours that come from 5-bit fields: 15/16-bit pixels or colour-map entries."""
        return (self.true_colour and self.depth in (15, 16)) or (self.colour_mapped and self.entry_size in (15, 16))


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
    # Bit 15 of a 16-bit pixel: tgatool and ImageMagick read it as one bit of alpha when the
    # descriptor announces attribute bits (and no extension area says otherwise); Pillow,
    # stb_image and tgatoppm read 16-bit pixels as colour only. Their alpha of 16-bit
    # true-colour files is not compared.
    ("pillow", lambda h: h.true_colour and h.depth in (15, 16), "opaque",
     "Pillow reads 16-bit pixels as colour only; bit 15 is not compared"),
    ("stb", lambda h: h.true_colour and h.depth in (15, 16), "opaque",
     "stb_image reads 16-bit pixels as colour only; bit 15 is not compared"),
    ("netpbm", lambda h: h.true_colour and h.depth in (15, 16), "opaque",
     "tgatoppm reads 16-bit pixels as colour only; bit 15 is not compared"),
    # The extension area's attribute type 0, 1 or 2 says the fourth byte of a 32-bit pixel is
    # not alpha: tgatool (as GraphicsMagick) loads such files opaque; Pillow, stb_image and
    # ImageMagick use the fourth byte whatever the file says. Alpha is not compared.
    ("any", lambda h: h.depth == 32 and h.attribute_type in (0, 1, 2), "opaque",
     "attribute type 0-2 (not alpha): tgatool loads the file opaque, the others use the fourth byte"),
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
    ("netpbm", lambda h: h.grey and h.depth == 16, "skip",
     "tgatoppm reads 16-bit grey+alpha pixels as 15-bit colour"),
    ("imagemagick", lambda h: h.grey and h.depth == 16, "skip",
     "ImageMagick reads 16-bit grey+alpha pixels as the luma of 15-bit colour"),
    # Pillow reads colour maps of 16, 24 and 32-bit entries only: with 15-bit entries it does
    # not take the colour map (used or not), so its pixels start inside the map.
    ("pillow", lambda h: h.map_type == TGA["TGA_HAS_COLOUR_MAP"] and h.map_length and h.entry_size == 15, "skip",
     "Pillow does not read colour maps of 15-bit entries and decodes the map as pixels"),
    # Pillow reads colour maps of 16, 24 and 32-bit entries only: with 8-bit entries (netpbm's
    # grey colour maps) it takes no palette and decodes the map's bytes as pixels.
    ("pillow", lambda h: h.map_type == TGA["TGA_HAS_COLOUR_MAP"] and h.map_length and h.entry_size == 8, "skip",
     "Pillow does not read colour maps of 8-bit entries and decodes the map as pixels"),
    # A colour-mapped image whose colour-map type byte says 0 but which gives a map length:
    # the filter takes the map as present and reads it; Pillow ignores it (and then reads the
    # map's bytes as pixels), stb_image refuses the file.
    ("pillow", lambda h: h.colour_mapped and h.map_type == TGA["TGA_NO_COLOUR_MAP"], "skip",
     "Pillow ignores the colour map of a colour-mapped file whose colour-map type is 0"),
    # The colour map's first entry index is read three ways. The filter keeps file entry i as
    # palette index i and leaves the entries below the first index black; Pillow puts file
    # entry 0 at palette index `first` (the published layout's reading); stb_image skips
    # `first` bytes before the map and indexes it from 0. No two agree, so such files are not
    # compared.
    ("any", lambda h: h.colour_mapped and h.first_entry != 0, "skip",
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


# Corpus files on which a reader and tgatool differ for a reason the header does not show.
KNOWN_CORPUS_DIFFERENCES = {
    # Pixel indices beyond the colour map's length: the filter's palette is black there;
    # stb_image uses entry 0 instead; Pillow refuses the file.
    ("stb", "ext_gdkpixbuf_colormap-too-small.tga"):
        "indices outside the colour map: black to tgatool, entry 0 to stb_image",
}


# ----------------------------------------------------------------------------- the peers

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
    """Pillow's decode of a TGA file: (Picture, None), or (None, why it refused)."""
    from PIL import Image
    try:
        with Image.open(path) as image:
            image.load()
            if image.format != "TGA":
                return None, "not read as TGA"
            return Picture(image.width, image.height, image.convert("RGBA").tobytes()), None
    except Exception as error:  # Pillow signals a refusal with several exception types
        return None, "%s: %s" % (type(error).__name__, error)


def messages_by_file(text, paths):
    """Lines "FILE: message" of a program's stderr, by file: the first about each."""
    messages = {}
    for line in text.splitlines():
        for path in paths:
            if line.startswith(path + ": ") and path not in messages:
                messages[path] = line[len(path) + 2:]
    return messages


def decode_with_stb(stb_helper, paths):
    """stb_image's decode of each path through the helper tga_stb_decode, 200 files a run:
    {path: (Picture, None), or (None, why it refused)}. The helper writes IN.stb.pam beside each
    input it reads, and names the others on stderr."""
    results = {}
    for start in range(0, len(paths), 200):
        batch = paths[start:start + 200]
        result = run([stb_helper, "--beside"] + batch)
        messages = messages_by_file(result.stderr.decode(errors="replace").replace("tga_stb_decode: ", ""), batch)
        for path in batch:
            out = path + ".stb.pam"
            if os.path.exists(out):
                with open(out, "rb") as f:
                    results[path] = (parse_netpbm(f.read()), None)
                os.remove(out)
            else:
                results[path] = (None, messages.get(path, "stb_image refused it"))
    return results


def missing_peer(name):
    missing("peer %s unavailable: %s" % (name, INSTALL_HINT[name]))


def pillow():
    """Pillow's Image module, or missing() when it is not installed."""
    try:
        from PIL import Image
    except ImportError:
        missing(INSTALL_HINT["pillow"])
    return Image


# ----------------------------------------------------------------------------- files the peers write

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
        stem = "src_%dx%d" % (w, h)
        for kind in ("rgb", "few", "rgba", "grey"):
            save_netpbm(os.path.join(work, "%s_%s.pnm" % (stem, kind)), pictures[kind], kind)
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
            # Run in the folder with a short relative name: the tools store the input's name as
            # the image ID, and a path's length would make the files differ by where the tests run.
            result = run([program] + options + ["%s_%s.pnm" % (stem, kind)], cwd=work)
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



# ----------------------------------------------------------------------------- tgatool

# What tgatool adds to a limit's message: the option of its own that lifts it.
TOOL_OPTION_HINT = " (--max-pixels raises the limit)"


def tgatool_words(line):
    """tgatool's line without its name and without what only a tgatool user can act on."""
    prefix = "tgatool: "
    words = line[len(prefix):] if line.startswith(prefix) else line
    return words[:-len(TOOL_OPTION_HINT)] if words.endswith(TOOL_OPTION_HINT) else words


def tgatool_reason(line, path):
    """tgatool's words about `path`, without the path (None for no line)."""
    if line is None:
        return None
    words = tgatool_words(line)
    return words[len(path) + 2:] if words.startswith(path + ": ") else words


def decode_with_tgatool(tgatool, paths, out_dir):
    """tgatool decode --format pam of every path into out_dir in one run (paths must have
    distinct base names): {path: (Netpbm of what it wrote, or None; its line about the file or
    about the output it could not write, or None)}. Each PAM file is removed once read, so a
    later run into the same folder finds only its own."""
    os.makedirs(out_dir, exist_ok=True)
    result = run([tgatool, "decode", "--format", "pam", "--out-dir", out_dir] + list(paths))
    lines = result.stderr.decode(errors="replace").splitlines()
    # Every message is one line naming its file; anything else (a sanitizer's report, a
    # crash) is a fault of the tool or the filter.
    strays = [line for line in lines if not line.startswith("tgatool: ")]
    assert not strays and result.returncode in (0, 1), "tgatool decode exited %d with unexpected output:\n%s" % (
        result.returncode, "\n".join(strays[:40]))
    decoded = {}
    for path in paths:
        out = os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0] + ".pam")
        about = [line for line in lines if line.startswith(("tgatool: %s: " % path, "tgatool: %s: " % out))]
        line = about[0] if about else None
        if os.path.exists(out):
            with open(out, "rb") as f:
                decoded[path] = (read_netpbm(f.read()), line)
            os.remove(out)
        else:
            decoded[path] = (None, line)
    return decoded


# ----------------------------------------------------------------------------- the shared corpus

def corpus_files(corpus):
    """The TGA files of the shared corpus at `corpus` (its tga/ folder), sorted; none when it is
    not there."""
    folder = os.path.join(corpus, "tga")
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".tga"))


# ----------------------------------------------------------------------------- comparing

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




# ----------------------------------------------------------------------------- a host's decodes and saves

def files_to_decode(corpus, writer, work):
    """The files a host's decodes are compared on: the shared corpus's (`corpus`), or those the
    peer `writer` writes into `work`; with their name in a count ("corpus files") and in a title
    ("corpus"). A corpus or peer that is not there makes the test skip (missing)."""
    if corpus:
        paths = corpus_files(corpus)
        if not paths:
            missing("the shared corpus is not at %s" % corpus)
        return paths, "corpus files", "corpus"
    if not Peers("").available(writer):
        missing_peer(writer)
    return WRITERS[writer](work, write_sources(work, SIZES)), "files written by %s" % writer, "%s's files" % writer


class SaveSource:
    """A picture a host saves from a PNG file, with opaque alpha where the file has none, and
    what decides its saves."""

    def __init__(self, png, picture, alpha):
        self.png, self.alpha = png, alpha
        self.picture = picture if alpha else picture.with_opaque_alpha()
        rgba = self.picture.rgba
        self.transparent = any(a != 255 for a in rgba[3::4])
        self.colours = len({rgba[i:i + 3] for i in range(0, len(rgba), 4)})

    def refused_at(self, depth):
        """8 bits hold neither transparency nor more than 256 colours."""
        return depth == 8 and (self.transparent or self.colours > 256)

    def depth_saved(self, depth):
        """The depth a save asked for `depth` writes (None: the default, 32 bits for alpha)."""
        return depth or (32 if self.alpha else 24)

    def fail_saved(self, tally, name):
        tally.fail("%s: saved at 8 bits with %d colours%s" % (
            name, self.colours, " and transparency" if self.transparent else ""))


def save_sources(work, seed, palette_seed):
    """For each of SIZES a picture of many colours, one with alpha and one of 200 colours, each
    as a PNG file in `work`."""
    sources = []
    for index, (w, h) in enumerate(SIZES):
        pictures = {
            "rgb": pattern_rgba(w, h, seed + index),
            "rgba": pattern_rgba(w, h, seed + 100 + index, alpha=True),
            "few": pattern_rgba(w, h, seed + 200 + index, colours=small_palette(palette_seed + index, 200)),
        }
        for kind, picture in pictures.items():
            png = os.path.join(work, "%dx%d_%s.png" % (w, h, kind))
            save_png(png, picture, "rgba" if kind == "rgba" else "rgb")
            sources.append(SaveSource(png, picture, kind == "rgba"))
    return sources


def check_saved_type(tally, name, path, depth, rle):
    """Whether a saved file holds the image type of `depth` (colour-mapped at 8 bits, true colour
    above; RLE or not) at that depth; its Header, for further checks."""
    header = Header(path)
    expected_type = (COLOUR_MAPPED_TYPES if depth == 8 else TRUE_COLOUR_TYPES)[1 if rle else 0]
    if header.image_type != expected_type or header.depth != depth:
        tally.fail("%s: image type %d at %d bits, expected type %d at %d" % (
            name, header.image_type, header.depth, expected_type, depth))
    return header


def check_read_by_pillow(tally, name, path, source, depth):
    """Pillow's decode of a file saved at `depth` against the source picture, in what the depth
    keeps; False when Pillow cannot read the file."""
    theirs, why = read_pillow(path)
    if theirs is None:
        tally.fail("%s: Pillow cannot read it: %s" % (name, why))
        return False
    tally.compared += 1
    difference = difference_after_save(source, theirs, depth, tally)
    if difference:
        tally.fail("%s: Pillow decodes it to something else: %s" % (name, difference))
    return True


# ----------------------------------------------------------------------------- a program on a screen

# Bold colours that no theme draws, one a quadrant: top left, top right, bottom left, bottom right.
QUADRANTS = [(230, 30, 40), (20, 200, 60), (30, 60, 220), (250, 210, 20)]


def quadrant_tga(tgatool, work, width, height, *encode_options):
    """A picture of the four quadrant colours as a TGA that tgatool writes with `encode_options`
    (not the host under test)."""
    rgba = bytearray()
    for y in range(height):
        for x in range(width):
            rgba += bytes(QUADRANTS[(2 if y >= height // 2 else 0) + (1 if x >= width // 2 else 0)]) + b"\xff"
    png = os.path.join(work, "quadrants.png")
    tga = os.path.join(work, "quadrants.tga")
    save_png(png, Picture(width, height, rgba), "rgb")
    subprocess.run([tgatool, "encode", png, tga] + list(encode_options), check=True)
    return tga


def near(pixel, colour, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def screen_matches(shot):
    """The share of the screen in each quadrant colour, and where each lies (its centre)."""
    from PIL import Image
    with Image.open(shot) as image:
        # Every other pixel each way is plenty for shares and centres.
        rgb = image.convert("RGB")
        small = rgb.resize((rgb.width // 2, rgb.height // 2), Image.NEAREST)
        data = small.load()
        counts = [0] * len(QUADRANTS)
        sums = [[0, 0] for _ in QUADRANTS]
        for y in range(small.height):
            for x in range(small.width):
                pixel = data[x, y]
                for i, colour in enumerate(QUADRANTS):
                    if near(pixel, colour):
                        counts[i] += 1
                        sums[i][0] += x
                        sums[i][1] += y
        total = small.width * small.height
        centres = [(s[0] / c, s[1] / c) if c else None for s, c in zip(sums, counts)]
        return [c / total for c in counts], centres


def laid_out_as_drawn(centres):
    """Red left of green and above blue, yellow right of blue and below green."""
    if None in centres:
        return False
    red, green, blue, yellow = centres
    return red[0] < green[0] and blue[0] < yellow[0] and red[1] < blue[1] and green[1] < yellow[1]


def require_programs(programs):
    """missing() for the first (path, what it is) whose program is not there."""
    for path, hint in programs:
        if not path or not os.access(path, os.X_OK):
            missing("%s is not installed" % hint)


def run_on_virtual_screen(xvfb_run, command, env=None):
    """`command` under xvfb-run, which gives it a 1280 x 1024 screen on a free display and stops
    the server after; its exit code."""
    done = subprocess.run([xvfb_run, "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp"] + command, env=env,
                          timeout=240)
    return done.returncode


def fresh_user(work):
    """The variables of a user with no settings, saved state or caches yet: a home and a runtime
    folder of its own in `work`."""
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "runtime")
    for folder in (home, runtime):
        os.makedirs(folder, mode=0o700, exist_ok=True)
    return {"HOME": home, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_DATA_HOME": os.path.join(home, ".local/share")}


def watch_screen(program, shot, each=None):
    """Screenshots of the screen into `shot` every two seconds while `program` runs, for up to
    150 s, until one holds each quadrant colour on 3% of it or more where the picture puts it
    (a mirrored or upside-down picture has them elsewhere): (True, the shares of the colours),
    or (False, the last shares, None without a screenshot). `each` runs before every one."""
    shares = None
    deadline = time.monotonic() + 150
    while time.monotonic() < deadline:
        time.sleep(2)
        if program.poll() is not None:
            break
        if each is not None:
            each()
        grab = subprocess.run(["import", "-window", "root", shot], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        if grab.returncode != 0:
            continue
        shares, centres = screen_matches(shot)
        if all(share >= 0.03 for share in shares) and laid_out_as_drawn(centres):
            return True, shares
    return False, shares


def stop_session(program):
    """Ends a program started in a session of its own and everything it started there: TERM,
    and KILL after 20 s."""
    if program.poll() is None:
        os.killpg(program.pid, 15)
        try:
            program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(program.pid, 9)
            program.wait()
