#!/usr/bin/env python3
"""What peers write around their pixels, read back by tgatool: the whole extension area and the
postage stamp that OpenImageIO writes (through its Python module, python3-openimageio), and the
comment that GraphicsMagick (gm convert -comment) writes as the image ID; the pixels of both
decode to the source.

A peer that is not installed makes the test skip (exit 77) with a message; on CI (CI=true) it
fails instead, since the set-up installs them.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tga_test_support import Picture, exit_code, missing, pattern_rgba, read_png, save_png

TGATOOL = None


def tgatool(*args):
    result = subprocess.run([TGATOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise AssertionError("tgatool %s: %s" % (" ".join(args), result.stderr.decode()))
    return result.stdout.decode()


def facts(path):
    return json.loads(tgatool("info", "--json", path))


def decoded(path, work, *options):
    """tgatool's picture of a TGA file (or its postage stamp) as RGBA."""
    out = os.path.join(work, os.path.basename(path) + ".png")
    tgatool("decode", *options, path, out)
    colour_type, width, height, rows, palette, _ = read_png(out)
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    rgba = bytearray()
    for row in rows:
        for x in range(width):
            p = row[x * channels:(x + 1) * channels]
            if colour_type == 3:
                p = bytes(palette[p[0]])
            elif colour_type in (0, 4):
                p = p[:1] * 3 + p[1:]
            rgba += p + (b"\xff" if len(p) == 3 else b"")
    return Picture(width, height, rgba)


def oiio():
    try:
        import OpenImageIO
    except ImportError:
        missing("OpenImageIO's Python module is not installed (Debian: python3-openimageio)")
    return OpenImageIO


class OpenImageIOTest(unittest.TestCase):
    DESCRIPTION = ("A comment longer than one line of the extension area, so that it runs on into the "
                   "second of its four lines")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tga-peer-oiio-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def write(self, name, picture, thumbnail=None, **attributes):
        """A TGA file OpenImageIO writes of `picture` (straight alpha, as given), with its
        extension-area attributes and a square thumbnail of `thumbnail` pixels a side."""
        o = oiio()
        import numpy as np
        spec = o.ImageSpec(picture.width, picture.height, 4, o.UINT8)
        spec.attribute("oiio:UnassociatedAlpha", 1)
        for key, value in attributes.items():
            spec.attribute(key, value)
        if thumbnail:
            small = pattern_rgba(thumbnail, thumbnail, 17, alpha=True)
            spec.attribute("thumbnail_width", thumbnail)
            spec.attribute("thumbnail_height", thumbnail)
            spec.attribute("thumbnail_nchannels", 4)
            spec.attribute("thumbnail_image", o.TypeDesc("uint8[%d]" % len(small.rgba)), small.rgba)
        path = os.path.join(self.work, name)
        out = o.ImageOutput.create(path)
        self.assertTrue(out.open(path, spec), out.geterror())
        pixels = np.frombuffer(picture.rgba, np.uint8).reshape(picture.height, picture.width, 4)
        self.assertTrue(out.write_image(pixels), out.geterror())
        out.close()
        return path

    def test_every_field_it_writes_reads_back(self):
        source = pattern_rgba(40, 30, 5, alpha=True)
        path = self.write("fields.tga", source, thumbnail=8, Artist="Ann Author", ImageDescription=self.DESCRIPTION,
                          DocumentName="Job 12", DateTime="2024:05:06 07:08:09", Software="Peer Paint 3",
                          PixelAspectRatio=1.5, **{"targa:JobTime": "12:34:56", "oiio:ColorSpace": "Gamma2.2",
                                                   "oiio:Gamma": 2.2})
        f = facts(path)
        self.assertEqual((f["tga2_footer"], f["extension_area"], f["problems"]), (True, True, None))
        self.assertEqual(f["author"], "Ann Author")
        self.assertEqual("".join(f["comment_%d" % line] for line in range(1, 5)), self.DESCRIPTION)
        self.assertNotEqual(f["comment_2"], "", "the description runs on into the second line")
        self.assertEqual((f["job_name"], f["job_time"], f["date"]), ("Job 12", "12:34:56", "2024-05-06 07:08:09"))
        self.assertTrue(f["software"].startswith("Peer Paint 3"), f["software"])
        self.assertAlmostEqual(f["pixel_aspect"], 1.5)
        self.assertAlmostEqual(f["gamma"], 2.2)
        self.assertEqual((f["attribute_type"], f["alpha"]), (3, "straight"))
        self.assertEqual((f["postage_stamp_width"], f["postage_stamp_height"]), (8, 8))
        self.assertIsNone(decoded(path, self.work).first_difference(source))

    def test_the_postage_stamp_reads_as_it_reads_it(self):
        # OpenImageIO 2.4's writer stores the thumbnail's bytes as given (red first, top row
        # first); its reader, as ours, takes them as the format has them (blue first, in the
        # picture's row order). Both readers must agree on what the file holds.
        o = oiio()
        path = self.write("stamp.tga", pattern_rgba(70, 50, 6, alpha=True), thumbnail=16)
        buf = o.ImageBuf(path)
        self.assertTrue(buf.has_thumbnail)
        thumbnail = buf.get_thumbnail()
        theirs = Picture(thumbnail.spec().width, thumbnail.spec().height,
                         thumbnail.get_pixels(o.UINT8).tobytes())
        # OpenImageIO hands alpha out premultiplied: compared where it is opaque or clear.
        ours = decoded(path, self.work, "--thumbnail")
        self.assertEqual((ours.width, ours.height), (16, 16))
        for i in range(0, len(ours.rgba), 4):
            alpha = ours.rgba[i + 3]
            self.assertEqual(theirs.rgba[i + 3], alpha, "pixel %d" % (i // 4))
            if alpha == 255:
                self.assertEqual(theirs.rgba[i:i + 3], ours.rgba[i:i + 3], "pixel %d" % (i // 4))

    def test_a_file_without_alpha(self):
        o = oiio()
        import numpy as np
        source = pattern_rgba(9, 4, 7)
        spec = o.ImageSpec(9, 4, 3, o.UINT8)
        path = os.path.join(self.work, "rgb.tga")
        out = o.ImageOutput.create(path)
        out.open(path, spec)
        rgb = bytes(b for i, b in enumerate(source.rgba) if i % 4 != 3)
        out.write_image(np.frombuffer(rgb, np.uint8).reshape(4, 9, 3))
        out.close()
        f = facts(path)
        self.assertEqual((f["bits_per_pixel"], f["alpha"]), (24, "none"))
        self.assertIsNone(decoded(path, self.work).first_difference(source))


class GraphicsMagickTest(unittest.TestCase):
    def test_the_comment_is_the_image_id(self):
        gm = shutil.which("gm")
        if not gm:
            missing("GraphicsMagick's gm is not installed (Debian: graphicsmagick)")
        work = tempfile.mkdtemp(prefix="tga-peer-gm-")
        self.addCleanup(shutil.rmtree, work, True)
        source = pattern_rgba(13, 6, 8, alpha=True)
        png = os.path.join(work, "source.png")
        save_png(png, source, "rgba")
        path = os.path.join(work, "gm.tga")
        result = subprocess.run([gm, "convert", png, "-comment", "Made by a peer", path], stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        f = facts(path)
        self.assertEqual((f["image_id"], f["bits_per_pixel"]), ("Made by a peer", 32))
        self.assertIsNone(decoded(path, work).first_difference(source))


def main():
    global TGATOOL
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tgatool", required=True)
    args, rest = parser.parse_known_args()
    TGATOOL = os.path.abspath(args.tgatool)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=1)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if result.skipped and len(result.skipped) == result.testsRun:
        print("SKIP: %s" % "; ".join(sorted({why for _, why in result.skipped})))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(exit_code(main))
