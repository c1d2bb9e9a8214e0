#!/usr/bin/env python3
"""tgatool for daily work with photos: batch encodes, EXIF orientation, jobs that fit the CPUs
the tool may use, and the guards and messages that steer a new user.

Inputs are made with Pillow (and crafted byte by byte where that shows a fault better);
Pillow is also the reference for orientation. Without Pillow the tests that need it skip
(CI=true: fail).
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import unittest

from tga_file import tga_file
from tga_test_support import FolderTest, missing, pillow, run_on_terminal

TGATOOL = None


class Tool(FolderTest):
    folder_prefix = "tgatool-photos-"

    def tool(self, *args, expect=0, **kwargs):
        result = subprocess.run([TGATOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=self.dir.name, **kwargs)
        self.assertEqual(result.returncode, expect, "tgatool %s\nstderr: %s" % (" ".join(args),
                                                                                result.stderr.decode()))
        return result.stdout.decode(errors="replace"), result.stderr.decode()

    def read(self, path):
        with open(self.path(path), "rb") as f:
            return f.read()

    def on_terminal(self, args, stdout_too=False, **kwargs):
        """Runs tgatool with its standard error (and, asked, its standard output) on a terminal:
        (exit status, what the terminal showed, standard output when it was a pipe)."""
        returncode, shown, stdout = run_on_terminal([TGATOOL] + args, stdout_too, cwd=self.dir.name, **kwargs)
        return returncode, shown.decode(errors="replace"), stdout

    def photos(self, count, folder=""):
        """`count` small PNGs of different sizes and colours, by name."""
        Image = pillow()
        names = []
        for i in range(count):
            name = os.path.join(folder, "p%d.png" % i)
            os.makedirs(self.path(folder) if folder else self.dir.name, exist_ok=True)
            picture = Image.new("RGB", (5 + i, 3 + i % 3), (40 * i, 200 - 30 * i, 7))
            picture.putpixel((0, 0), (255, 255, 255))
            picture.save(self.path(name))
            names.append(name)
        return names


class BatchEncodeTest(Tool):
    def test_a_batch_gives_what_single_encodes_give(self):
        names = self.photos(5) + ["bad.png"]
        self.write("bad.png", b"hello!")
        for name in names[:5]:
            self.tool("encode", "--rle", name, name.replace(".png", ".tga"))
        results = {}
        for jobs in ("1", "4"):
            out_dir = "out" + jobs
            _, err = self.tool("encode", "-v", "--rle", "-j", jobs, "--out-dir", out_dir, *names, expect=1)
            files = {name: self.read(os.path.join(out_dir, name)) for name in sorted(os.listdir(self.path(out_dir)))}
            results[jobs] = (err.replace(out_dir, "OUT"), files)
        self.assertEqual(results["1"], results["4"])
        err, files = results["1"]
        self.assertEqual(sorted(files), ["p%d.tga" % i for i in range(5)])
        for i in range(5):
            self.assertEqual(files["p%d.tga" % i], self.read("p%d.tga" % i), i)
        lines = err.splitlines()
        self.assertEqual(lines[:5], ["p%d.png (PNG) -> OUT/p%d.tga: %d x %d RGB, 24-bit TGA, RLE"
                                     % (i, i, 5 + i, 3 + i % 3) for i in range(5)])
        self.assertTrue(lines[5].startswith("tgatool: bad.png: "), lines[5])
        self.assertEqual(lines[6:], ["encoded 5 of 6 files into OUT"])

    def test_outputs_that_may_not_be_written(self):
        self.photos(2)
        os.mkdir(self.path("other"))
        shutil.copy(self.path("p1.png"), self.path("other/p0.png"))
        # A file named twice is encoded once; two inputs whose outputs share a name are not both
        # written; -n keeps what is there.
        _, err = self.tool("encode", "-v", "--out-dir", "out", "p0.png", "./p0.png", "other/p0.png", "p1.png",
                           expect=1)
        self.assertIn("tgatool: ./p0.png: named more than once; encoded once\n", err)
        self.assertIn("tgatool: other/p0.png: its output out/p0.tga would replace that of an earlier input\n", err)
        self.assertIn("encoded 2 of 3 files into out (1 named twice, encoded once)\n", err)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["p0.tga", "p1.tga"])
        self.write("out/p1.tga", b"precious")
        os.remove(self.path("out/p0.tga"))
        _, err = self.tool("encode", "-n", "--out-dir", "out", "p0.png", "p1.png", expect=1)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("tgatool: out/p1.tga: ", err)
        self.assertIn("(--no-clobber)", err)
        self.assertEqual(self.read("out/p1.tga"), b"precious")
        self.assertTrue(os.path.exists(self.path("out/p0.tga")))
        # An input is never written over, even when the folder is its own.
        self.tool("encode", "p0.png", "keep.tga")
        before = self.read("keep.tga")
        _, err = self.tool("encode", "--out-dir", ".", "keep.tga", expect=1)
        self.assertIn("tgatool: ./keep.tga: ", err)
        self.assertEqual(self.read("keep.tga"), before)

    def test_usage_of_a_batch(self):
        self.photos(1)
        for args, words in ((["--out-dir", "out"], "--out-dir needs at least one input"),
                            (["--out-dir", "out", "p0.png", "-"], "encode it alone"),
                            (["-j", "0", "--out-dir", "out", "p0.png"], "--jobs takes a count from 1 to 256, not 0"),
                            (["p0.png", "a.tga", "b.tga"], "or --out-dir DIR with inputs")):
            _, err = self.tool("encode", *args, expect=2)
            self.assertIn(words, err, args)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_warnings_come_in_the_order_of_the_inputs(self):
        Image = pillow()
        names = ["t%d.png" % i for i in range(6)]
        for i, name in enumerate(names):
            Image.new("RGBA", (40 * (6 - i), 30), (i, 2, 3, 100)).save(self.path(name))
        _, err = self.tool("encode", "-j", "6", "--depth", "24", "--out-dir", "out", *names)
        self.assertEqual([line.split(":")[1].strip() for line in err.splitlines()], names)
        self.assertTrue(all("transparency is dropped" in line for line in err.splitlines()), err)
        _, err = self.tool("encode", "-q", "-j", "6", "--depth", "24", "--out-dir", "out", *names)
        self.assertEqual(err, "")

    def test_progress_and_summary_on_a_terminal(self):
        names = self.photos(3)
        status, shown, _ = self.on_terminal(["encode", "--out-dir", "out"] + names)
        self.assertEqual(status, 0, shown)
        self.assertIn("encoding 3/3 p2.png", shown)
        self.assertIn("encoded 3 of 3 files into out", shown)
        status, shown, _ = self.on_terminal(["encode", "-q", "--out-dir", "out"] + names)
        self.assertEqual((status, shown), (0, ""))


class JobsTest(Tool):
    """A batch's default number of jobs is the CPUs the tool may use, not the machine's."""

    def at_once(self, cpus, *args):
        if shutil.which("taskset") is None:
            missing("taskset (util-linux)")
        result = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), TGATOOL, "-vv"] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir.name, check=True)
        return result.stderr.decode().splitlines()[0]

    def test_the_affinity_sets_the_default(self):
        names = self.photos(6)
        allowed = sorted(os.sched_getaffinity(0))
        self.assertEqual(self.at_once(allowed[:1], "encode", "--out-dir", "tga", *names),
                         "encoding 6 files into tga, 1 at once")
        tgas = [os.path.join("tga", "p%d.tga" % i) for i in range(6)]
        self.assertEqual(self.at_once(allowed[:1], "decode", "--out-dir", "png", *tgas),
                         "decoding 6 files into png, 1 at once")
        # -j is the user's, whatever the affinity.
        self.assertEqual(self.at_once(allowed[:1], "decode", "-j", "3", "--out-dir", "png", *tgas),
                         "decoding 6 files into png, 3 at once")
        if len(allowed) >= 2:
            self.assertEqual(self.at_once(allowed[-2:], "encode", "--out-dir", "tga", *names),
                             "encoding 6 files into tga, 2 at once")


class GuardsTest(Tool):
    """Messages that tell a new user what the input is and what to do instead."""

    def test_picture_data_is_not_written_to_a_terminal(self):
        self.photos(1)
        self.tool("encode", "p0.png", "p0.tga")
        for args, form in ((["decode", "p0.tga", "-"], "PNG"), (["decode", "--format", "pam", "p0.tga", "-"], "PAM"),
                           (["encode", "p0.png", "-"], "TGA")):
            with self.subTest(args=args):
                status, shown, _ = self.on_terminal(args, stdout_too=True)
                self.assertEqual(status, 2, shown)
                self.assertTrue(shown.startswith("tgatool: %s: %s data is not written to a terminal; redirect "
                                                 "standard output" % (args[0], form)), shown)
                self.assertEqual(len(shown.splitlines()), 2, shown)
        # Standard output that is not a terminal is written as before.
        out = subprocess.run([TGATOOL, "decode", "p0.tga", "-"], stdout=subprocess.PIPE, cwd=self.dir.name,
                             check=True).stdout
        self.assertTrue(out.startswith(b"\x89PNG"))

    def test_decode_and_info_of_another_form_name_it_and_encode(self):
        Image = pillow()
        picture = Image.new("RGB", (4, 3), (9, 8, 7))
        for name, form in (("a.png", "PNG"), ("b.jpg", "JPEG"), ("c.gif", "GIF"), ("d.bmp", "BMP"),
                           ("e.ppm", "PNM/PAM"), ("f.webp", "WebP"), ("g.tif", "TIFF")):
            picture.save(self.path(name))
            words = "tgatool: %s: a %s file, not TGA: 'tgatool encode' converts it to TGA\n" % (name, form)
            for args in (["decode", name, "x.png"], ["info", name], ["info", "--json", name]):
                with self.subTest(args=args):
                    self.assertEqual(self.tool(*args, expect=1)[1], words)
            _, err = self.tool("decode", "--out-dir", "out", name, expect=1)
            self.assertEqual(err, words)
        # A TGA file the filter does not read keeps the filter's words, and so does a picture
        # that comes through a pipe, whose first bytes are gone once read.
        self.write("huffman.tga", tga_file(32, 1, 1, 8, pixels=b"\0"))
        self.assertEqual(self.tool("decode", "huffman.tga", "x.png", expect=1)[1],
                         "tgatool: huffman.tga: not a TGA variant this filter reads (STATUS_BAD_FORMAT -9)\n")
        with open(self.path("a.png"), "rb") as png:
            _, err = self.tool("decode", "-", "x.png", stdin=png, expect=1)
        self.assertIn("(STATUS_BAD_FORMAT -9)", err)

    def test_encode_says_what_an_input_is_not(self):
        self.write("note.txt", b"hello!")
        self.assertEqual(self.tool("encode", "note.txt", "x.tga", expect=1)[1],
                         "tgatool: note.txt: not a PNG, JPEG, GIF, BMP, PNM, PAM, WebP or TIFF file, and shorter "
                         "than the 18 bytes of a TGA header\n")
        # A TGA file that is one, cut short, keeps the filter's status.
        self.photos(1)
        self.tool("encode", "p0.png", "p0.tga")
        self.write("cut.tga", self.read("p0.tga")[:30])
        self.assertIn("(STATUS_READ_FAILED -7)", self.tool("encode", "cut.tga", "x.tga", expect=1)[1])

    def test_usage_errors_point_at_what_was_meant(self):
        self.photos(1)
        os.mkdir(self.path("tga"))
        for args, words in (
                (["decode", "a.tga", "b.tga"], "cannot tell the output format from b.tga; name it .png or .pam "
                                               "(several inputs go with --out-dir DIR)"),
                (["encode", "p0.png", "tga/"], "tga/ names a folder: name the output (tga/p0.tga), or give --out-dir "
                                               "tga/ for any number of inputs"),
                (["encode", "p0.png", "tga"], "tga names a folder: name the output (tga/p0.tga), or give --out-dir "
                                              "tga for any number of inputs"),
                (["encode", "-", "tga"], "tga names a folder: name the output file in it")):
            with self.subTest(args=args):
                _, err = self.tool(*args, expect=2)
                self.assertEqual(err.splitlines()[0], "tgatool: %s: %s" % (args[0], words))
        self.assertEqual(os.listdir(self.path("tga")), [])


class ShortInfoTest(Tool):
    def test_one_line_a_file_as_identify_gives(self):
        self.photos(3)
        self.tool("encode", "p0.png", "plain.tga", "--plain", "--origin", "bottom-left")
        self.tool("encode", "p1.png", "rle.tga", "--rle", "--thumbnail")
        self.tool("encode", "p2.png", "mapped.tga", "--depth", "8")
        self.write("bad.tga", b"short")
        out, err = self.tool("info", "--short", "plain.tga", "rle.tga", "bad.tga", "mapped.tga", "-", expect=1,
                             input=self.read("plain.tga"))
        sizes = {name: os.path.getsize(self.path(name)) for name in ("plain.tga", "rle.tga", "mapped.tga")}
        self.assertEqual(out.splitlines(), [
            "plain.tga: 5 x 3 RGB, 24-bit, uncompressed, bottom-left, %d bytes" % sizes["plain.tga"],
            "rle.tga: 6 x 4 RGB, 24-bit, RLE, top-left, postage stamp 6 x 4, TGA 2.0, %d bytes" % sizes["rle.tga"],
            "mapped.tga: 7 x 5 palette, 8-bit colour-mapped (256 entries), uncompressed, top-left, TGA 2.0, %d bytes"
            % sizes["mapped.tga"],
            "-: 5 x 3 RGB, 24-bit, uncompressed, bottom-left, %d bytes" % sizes["plain.tga"]])
        self.assertEqual(err, "tgatool: bad.tga: shorter than the 18 bytes of a TGA header (STATUS_FAILURE 0)\n")
        # -s is --short; --json and --short do not go together.
        self.assertEqual(self.tool("info", "-s", "plain.tga")[0], out.splitlines()[0] + "\n")
        _, err = self.tool("info", "--short", "--json", "plain.tga", expect=2)
        self.assertIn("give one of them", err)


def rgba_bytes(picture):
    """RGBA bytes, the colour of a transparent pixel made black (anyone's under alpha 0)."""
    data = bytearray(picture.convert("RGBA").tobytes())
    for i in range(0, len(data), 4):
        if data[i + 3] == 0:
            data[i:i + 3] = b"\0\0\0"
    return bytes(data)


class FramesTest(Tool):
    """Files of several pictures: a warning names the one taken, and --frame takes another,
    painted as the peers paint it."""

    def frame_by_tgatool(self, name, number):
        self.tool("encode", "-q", "--frame", str(number), name, "frame.tga")
        self.tool("decode", "frame.tga", "frame.png")
        with pillow().open(self.path("frame.png")) as decoded:
            decoded.load()
            return decoded

    def gifs(self):
        """Animated GIFs whose frames ask for each disposal: full frames with transparent holes,
        and frames of only the part that changed (left in place, or restored to what was under
        them), each file with how many frames it has."""
        Image = pillow()
        width, height = 12, 9
        holes = []
        for i in range(5):
            frame = Image.new("RGBA", (width, height), (0, 0, 0, 0))
            for y in range(height):
                for x in range(width):
                    if (x + y + i) % 4:
                        frame.putpixel((x, y), ((x * 20 + i * 40) % 256, (y * 25) % 256, (i * 60) % 256, 255))
            holes.append(frame)
        base = Image.new("RGB", (width, height))
        base.putdata([((x * 20) % 256, (y * 25) % 256, ((x ^ y) * 30) % 256) for y in range(height) for x in range(width)])
        moving = []
        for i in range(4):
            frame = base.copy()
            for y in range(2, 5):
                for x in range(i * 2, i * 2 + 3):
                    frame.putpixel((x, y), (255, 255, 0))
            moving.append(frame)
        made = []
        for disposal in (0, 1, 2, 3):
            name = "holes-%d.gif" % disposal
            holes[0].save(self.path(name), save_all=True, append_images=holes[1:], disposal=disposal, transparency=0)
            made.append((name, 5))
        for disposal, options in ((1, {}), (1, {"transparency": 0}), (3, {"transparency": 0})):
            name = "moving-%d-%d.gif" % (disposal, len(options))
            moving[0].save(self.path(name), save_all=True, append_images=moving[1:], disposal=disposal, **options)
            made.append((name, 4))
        return made

    def test_every_frame_of_an_animated_gif_as_the_peers_paint_it(self):
        Image = pillow()
        if shutil.which("convert") is None:
            missing("ImageMagick's convert (apt-get install imagemagick)")
        for name, count in self.gifs():
            geometry = subprocess.run(["identify", "-format", "%w %h|", self.path(name)], stdout=subprocess.PIPE,
                                      check=True).stdout.decode()
            if name.startswith("moving"):
                self.assertIn("5 3|", geometry, "the fixture has frames of only what changed")
            subprocess.run(["convert", self.path(name), "-coalesce", self.path("co-%d.png")], check=True)
            for number in range(1, count + 1):
                with self.subTest(name=name, frame=number):
                    ours = rgba_bytes(self.frame_by_tgatool(name, number))
                    with Image.open(self.path("co-%d.png" % (number - 1))) as coalesced:
                        self.assertEqual(ours, rgba_bytes(coalesced))
                    with Image.open(self.path(name)) as animation:
                        animation.seek(number - 1)
                        self.assertEqual(ours, rgba_bytes(animation))

    def test_a_frame_of_a_webp_and_a_page_of_a_tiff(self):
        Image = pillow()
        frames = [Image.new("RGBA", (8, 6), colour) for colour in ((255, 0, 0, 255), (0, 255, 0, 128),
                                                                  (0, 0, 255, 255))]
        frames[0].save(self.path("anim.webp"), save_all=True, append_images=frames[1:], lossless=True)
        pages = [Image.new("RGB", (5 + i, 4), (60 * i, 9, 200)) for i in range(3)]
        pages[0].save(self.path("pages.tif"), save_all=True, append_images=pages[1:])
        for name in ("anim.webp", "pages.tif"):
            for number in (1, 2, 3):
                with self.subTest(name=name, frame=number), Image.open(self.path(name)) as peer:
                    peer.seek(number - 1)
                    ours = self.frame_by_tgatool(name, number)
                    self.assertEqual(ours.size, peer.size)
                    self.assertEqual(rgba_bytes(ours), rgba_bytes(peer))

    def test_a_warning_names_the_frame_taken(self):
        Image = pillow()
        frames = [Image.new("RGB", (4, 4), (80 * i, 0, 0)) for i in range(3)]
        frames[0].save(self.path("three.gif"), save_all=True, append_images=frames[1:])
        frames[0].save(self.path("webp3.webp"), save_all=True, append_images=frames[1:], lossless=True)
        frames[0].save(self.path("two.tif"), save_all=True, append_images=frames[1:2])
        frames[0].save(self.path("one.gif"))
        frames[0].save(self.path("one.webp"), save_all=True, append_images=[], lossless=True)
        words = {"three.gif": "an animated GIF of 3 frames: frame 1 is taken (--frame N takes another)",
                 "webp3.webp": "an animated WebP of 3 frames: frame 1 is taken (--frame N takes another)",
                 "two.tif": "a TIFF of 2 pages: page 1 is taken (--frame N takes another)"}
        for name, said in words.items():
            with self.subTest(name=name):
                self.assertEqual(self.tool("encode", name, "x.tga")[1], "tgatool: %s: warning: %s\n" % (name, said))
                self.assertEqual(self.tool("encode", "-q", name, "x.tga")[1], "")
                self.assertEqual(self.tool("encode", "--frame", "1", name, "x.tga")[1], "")
                unit = "page" if name.endswith(".tif") else "frame"
                self.assertIn(", %s 2 of " % unit, self.tool("encode", "-v", "--frame", "2", name, "x.tga")[1])
        for name in ("one.gif", "one.webp"):
            self.assertEqual(self.tool("encode", name, "x.tga")[1], "")
        # A batch's warnings come in the order of its inputs.
        _, err = self.tool("encode", "-j", "4", "--out-dir", "out", "one.gif", *words)
        self.assertEqual(err.splitlines(), ["tgatool: %s: warning: %s" % item for item in words.items()])

    def test_a_frame_past_the_last(self):
        Image = pillow()
        frames = [Image.new("RGB", (4, 4), (80 * i, 0, 0)) for i in range(3)]
        frames[0].save(self.path("three.gif"), save_all=True, append_images=frames[1:])
        frames[0].save(self.path("three.webp"), save_all=True, append_images=frames[1:], lossless=True)
        frames[0].save(self.path("two.tif"), save_all=True, append_images=frames[1:2])
        frames[0].save(self.path("one.png"))
        self.tool("encode", "one.png", "one.tga")
        for name, number, words in (("three.gif", 4, "--frame 4: the file holds 3 frames"),
                                    ("three.webp", 9, "--frame 9: the file holds 3 frames"),
                                    ("two.tif", 3, "--frame 3: the file holds 2 pages"),
                                    ("one.png", 2, "--frame 2: the file holds one picture"),
                                    ("one.tga", 2, "--frame 2: a TGA file holds one picture")):
            with self.subTest(name=name):
                self.assertEqual(self.tool("encode", "--frame", str(number), name, "x.tga", expect=1)[1],
                                 "tgatool: %s: %s\n" % (name, words))
        self.assertFalse(os.path.exists(self.path("x.tga")))
        self.assertIn("--frame takes a count from 1", self.tool("encode", "--frame", "0", "one.png", "x.tga",
                                                                expect=2)[1])


def exif_app1(orientation, big_endian):
    """A JPEG APP1 segment of EXIF holding only the orientation, in either byte order."""
    order = ">" if big_endian else "<"
    tiff = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(order + "I", 8)
    tiff += struct.pack(order + "H", 1) + struct.pack(order + "HHIHH", 0x0112, 3, 1, orientation, 0)
    tiff += struct.pack(order + "I", 0)
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


class OrientationTest(Tool):
    """Every EXIF orientation of every form that holds one, against a peer that applies it:
    Pillow's exif_transpose, and ImageMagick's -auto-orient for TIFF (Pillow 9 does not turn a
    TIFF by its tag)."""

    def picture(self, mode="RGB"):
        Image = pillow()
        picture = Image.new("RGB", (6, 4))
        picture.putdata([(x * 40, y * 60, (x * y * 9) & 255) for y in range(4) for x in range(6)])
        return picture.quantize(colors=24) if mode == "P" else picture.convert(mode)

    def save(self, picture, name, orientation, **options):
        Image = pillow()
        if name.endswith(".tif"):
            picture.save(self.path(name), tiffinfo={274: orientation}, **options)
        else:
            exif = Image.Exif()
            exif[0x0112] = orientation
            picture.save(self.path(name), exif=exif.tobytes(), **options)
        return name

    def decoded(self, name, *options):
        """tgatool's reading of `name`, through a TGA file, as a Pillow picture."""
        Image = pillow()
        target = name + ".tga"
        self.tool("encode", *options, name, target)
        self.tool("decode", target, target + ".png")
        with Image.open(self.path(target + ".png")) as decoded:
            decoded.load()
            return decoded

    def by_peer(self, name):
        Image = pillow()
        if name.endswith(".tif"):
            if shutil.which("convert") is None:
                missing("ImageMagick's convert (apt-get install imagemagick)")
            subprocess.run(["convert", self.path(name), "-auto-orient", self.path("peer.png")], check=True)
            with Image.open(self.path("peer.png")) as peer:
                peer.load()
                return peer
        from PIL import ImageOps
        with Image.open(self.path(name)) as stored:
            return ImageOps.exif_transpose(stored)

    def test_all_eight_orientations_of_every_form(self):
        cases = [("jpg", "RGB", {"quality": 100}), ("png", "RGB", {}), ("png", "P", {}), ("png", "LA", {}),
                 ("webp", "RGB", {"lossless": True}), ("webp", "RGBA", {"lossless": True}),
                 ("tif", "RGB", {}), ("tif", "RGBA", {}),
                 # Read through libtiff's RGBA interface rather than row by row.
                 ("tif", "P", {}), ("tif", "1", {})]
        for extension, mode, options in cases:
            stored = self.picture(mode)
            for orientation in range(1, 9):
                with self.subTest(form=extension, mode=mode, orientation=orientation):
                    name = self.save(stored, "%s-%s-%d.%s" % (mode.replace(";", ""), extension, orientation,
                                                             extension), orientation, **options)
                    shown = self.decoded(name)
                    peer = self.by_peer(name)
                    self.assertEqual(shown.size, peer.size)
                    self.assertEqual(shown.size, (6, 4) if orientation < 5 else (4, 6))
                    want = "RGBA" if "A" in mode else "RGB"
                    # ImageMagick takes a TIFF palette's 16-bit samples to 8 bits one lower
                    # than libtiff does.
                    off_by = max(abs(a - b) for a, b in zip(shown.convert(want).tobytes(),
                                                            peer.convert(want).tobytes()))
                    self.assertLessEqual(off_by, 1 if (extension, mode) == ("tif", "P") else 0)
                    # --no-auto-orient keeps the rows as stored: the picture as it was saved
                    # (a JPEG's as Pillow decodes it).
                    kept = self.decoded(name, "--no-auto-orient")
                    if extension == "jpg":
                        with pillow().open(self.path(name)) as unturned:
                            unturned.load()
                            stored = unturned
                    self.assertEqual(kept.convert(want).tobytes(), stored.convert(want).tobytes())

    def test_exif_of_either_byte_order_in_a_jpeg(self):
        Image = pillow()
        self.picture().save(self.path("plain.jpg"), quality=100)
        plain = self.read("plain.jpg")
        for big_endian in (False, True):
            for orientation in (3, 6, 8):
                with self.subTest(big_endian=big_endian, orientation=orientation):
                    name = "be%d-%d.jpg" % (big_endian, orientation)
                    self.write(name, plain[:2] + exif_app1(orientation, big_endian) + plain[2:])
                    _, err = self.tool("encode", "-v", name, "out.tga")
                    self.assertIn("EXIF orientation %d applied" % orientation, err)
                    self.assertEqual(self.decoded(name).tobytes(), self.by_peer(name).convert("RGB").tobytes())

    def test_a_batch_turns_each_photo_and_says_so_with_v(self):
        names = [self.save(self.picture(), "b%d.jpg" % o, o, quality=100) for o in (1, 6, 8)]
        _, err = self.tool("encode", "-v", "-j", "3", "--out-dir", "out", *names)
        self.assertIn("b1.jpg (JPEG) -> out/b1.tga: 6 x 4 RGB, 24-bit TGA\n", err)
        self.assertIn("b6.jpg (JPEG) -> out/b6.tga: 4 x 6 RGB, 24-bit TGA, EXIF orientation 6 applied\n", err)
        _, err = self.tool("encode", "-v", "--no-auto-orient", "b8.jpg", "kept.tga")
        self.assertIn("6 x 4 RGB, 24-bit TGA, EXIF orientation 8 kept as stored\n", err)


def main():
    global TGATOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgatool", required=True)
    args, rest = parser.parse_known_args()
    TGATOOL = os.path.abspath(args.tgatool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)


if __name__ == "__main__":
    main()
