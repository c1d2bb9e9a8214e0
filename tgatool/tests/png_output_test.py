"""tgatool decode's PNG output read back by libpng: every form, at compression levels 0, 1, 6
(the default) and 9, on pictures small enough for one piece of image data and large enough for
several (the pieces are joined into one zlib stream), pixel for pixel."""
import argparse
import os
import random
import struct
import subprocess
import sys
import unittest

from tga_file import TOP_TO_BOTTOM, tga_file
from tga_test_support import FolderTest

TGATOOL = None
PNG_DECODE = None


def tga(image_type, width, height, depth, attribute_bits, pixels, colour_map=b""):
    """A top-left TGA file; a colour map of 24-bit entries when given."""
    return tga_file(image_type, width, height, depth, attribute_bits | TOP_TO_BOTTOM, pixels=pixels,
                    colour_map=colour_map, map_length=len(colour_map) // 3, entry_size=24 if colour_map else 0)


def samples(width, height, channels, seed):
    """Rows of noise, smooth ramps and flat runs in turn, so that every PNG filter gets chosen."""
    rng = random.Random(seed)
    stride = width * channels
    rows = []
    for y in range(height):
        kind = y % 3
        if kind == 0:
            rows.append(rng.randbytes(stride))
        elif kind == 1:
            rows.append(bytes((x * 3 + y) & 0xFF for x in range(stride)))
        else:
            rows.append(bytes([(y * 7) & 0xFF]) * stride)
    return b"".join(rows)


def rgba_of(channels, data):
    """RGBA bytes of samples of 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) channels."""
    pixels = len(data) // channels
    out = bytearray(b"\xff" * (pixels * 4))
    if channels <= 2:
        for c in range(3):
            out[c::4] = data[0::channels]
        if channels == 2:
            out[3::4] = data[1::2]
    else:
        for c in range(channels):
            out[c::4] = data[c::channels]
    return bytes(out)


def case(name, width, height):
    """(TGA file bytes, the RGBA picture it holds) for a form."""
    if name == "rgb":
        rgb = samples(width, height, 3, 1)
        bgr = bytearray(len(rgb))
        bgr[0::3], bgr[1::3], bgr[2::3] = rgb[2::3], rgb[1::3], rgb[0::3]
        return tga(2, width, height, 24, 0, bytes(bgr)), rgba_of(3, rgb)
    if name == "rgba":
        rgba = samples(width, height, 4, 2)
        bgra = bytearray(rgba)
        bgra[0::4], bgra[2::4] = rgba[2::4], rgba[0::4]
        return tga(2, width, height, 32, 8, bytes(bgra)), rgba
    if name == "grey":
        grey = samples(width, height, 1, 3)
        return tga(3, width, height, 8, 0, grey), rgba_of(1, grey)
    if name == "grey-alpha":
        grey_alpha = samples(width, height, 2, 4)
        return tga(3, width, height, 16, 8, grey_alpha), rgba_of(2, grey_alpha)
    # A colour map that is not a grey ramp, so that the PNG is a palette one.
    colour_map = bytes(random.Random(5).randbytes(256 * 3))
    indices = samples(width, height, 1, 6)
    entries = [bytes(reversed(colour_map[3 * i:3 * i + 3])) for i in range(256)]  # stored as BGR
    rgb = b"".join(entries[i] for i in indices)
    return tga(1, width, height, 8, 0, indices, colour_map), rgba_of(3, rgb)


def idat_chunks(data):
    count, pos = 0, 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        count += kind == b"IDAT"
        pos += 12 + length
    return count


class PngOutput(FolderTest):
    folder_prefix = "tga-png-output-"

    def check(self, name, width, height, levels, several_pieces):
        file, want = case(name, width, height)
        src = self.path(name + ".tga")
        with open(src, "wb") as f:
            f.write(file)
        for level in levels:
            with self.subTest(form=name, size="%dx%d" % (width, height), level=level):
                out = self.path("%s-%s.png" % (name, level))
                flags = [] if level is None else ["--png-level", str(level)]
                subprocess.run([TGATOOL, "decode", "-q", *flags, src, out], check=True)
                with open(out, "rb") as f:
                    data = f.read()
                self.assertEqual(idat_chunks(data) > 1, several_pieces)
                decoded = self.path("decoded.raw")
                run = subprocess.run([PNG_DECODE, out, decoded], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(decoded, "rb") as f:
                    size_line = f.readline()
                    got = f.read()
                self.assertEqual(size_line, b"%d %d\n" % (width, height))
                self.assertTrue(got == want, "libpng reads other pixels")

    def test_one_piece_of_every_form(self):
        for name in ("rgb", "rgba", "grey", "grey-alpha", "palette"):
            self.check(name, 37, 5, (0, 1, None, 9), several_pieces=False)

    def test_several_pieces_of_every_form_join_into_one_stream(self):
        for name, width, height in (("rgb", 700, 600), ("rgba", 640, 900), ("grey", 1500, 1000),
                                    ("grey-alpha", 1000, 800), ("palette", 1500, 900)):
            self.check(name, width, height, (0, 1, None, 9), several_pieces=True)


def main():
    global TGATOOL, PNG_DECODE
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--png-decode", required=True, help="tga_png_decode, libpng's reading")
    args, rest = parser.parse_known_args()
    TGATOOL = os.path.abspath(args.tgatool)
    PNG_DECODE = os.path.abspath(args.png_decode)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)


if __name__ == "__main__":
    main()
