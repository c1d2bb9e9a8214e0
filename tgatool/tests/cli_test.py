#!/usr/bin/env python3
"""tgatool as a person uses it: commands, conversions, messages, exit codes, outputs.

Files are crafted here byte by byte; PNG outputs are checked with the small PNG reader of
tests/support/tga_test_support.py (on PYTHONPATH), so this test needs nothing but python3 and
the tool, except Pillow for making the JPEG and GIF inputs of one test (skipped without it, a
failure on CI, whose set-up installs it).
"""

import argparse
import os
import pty
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

from tga_file import extension_area, header, postage_stamp, run_packet, tga_file, with_tga2_ending
from tga_test_support import FOOTER_SIGNATURE, TGA, FolderTest, missing, pillow, read_netpbm, read_png, write_png

TGATOOL = None
KERNEL = None
CORPUS = None


def read_pam(path):
    """(tuple type, width, height, depth, the bytes after the header) of a PAM file."""
    with open(path, "rb") as f:
        pam = read_netpbm(f.read())
    return (pam.tuple_type, pam.width, pam.height, pam.depth, pam.body)


class ToolTest(FolderTest):
    folder_prefix = "tgatool-test-"

    def tool(self, *args, expect=0):
        result = subprocess.run([TGATOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, expect, "tgatool %s\nstdout: %s\nstderr: %s" % (
            " ".join(args), result.stdout.decode(), result.stderr.decode()))
        return result.stdout.decode(), result.stderr.decode()

    def listing(self):
        return sorted(os.listdir(self.dir.name))

    def on_terminal(self, args):
        """Runs tgatool with its standard error on a terminal: (exit status, what it showed)."""
        leader, follower = pty.openpty()
        result = subprocess.run([TGATOOL] + args, stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        shown = b""
        try:
            while True:
                piece = os.read(leader, 4096)
                if not piece:
                    break
                shown += piece
        except OSError:
            pass  # the terminal is gone once the tool and its output are
        os.close(leader)
        return result.returncode, shown


class UsageTest(ToolTest):
    def test_help_and_version(self):
        out, err = self.tool("--help")
        self.assertIn("Usage: tgatool", out)
        for command in ("info", "decode", "encode", "demo", "--filter"):
            self.assertIn(command, out)
        self.assertEqual(err, "")
        out, _ = self.tool("--version")
        self.assertRegex(out, r"^tgatool \d+\.\d+\.\d+\n$")

    def test_usage_errors_exit_2_with_a_hint(self):
        cases = [[], ["frobnicate"], ["decode", "a.tga"], ["decode", "a.tga", "b.gif"], ["encode", "a.png"],
                 ["encode", "a.png", "b.tga", "--depth", "15"], ["decode", "--out-dir"], ["info"],
                 ["decode", "--bogus", "a", "b"], ["--filter"]]
        for args in cases:
            _, err = self.tool(*args, expect=2)
            self.assertEqual(len(err.strip().splitlines()), 2, args)
            self.assertTrue(err.startswith("tgatool: "), args)
            self.assertRegex(err, r"Try 'tgatool (\w+ )?--help'", args)

    def test_a_filter_that_cannot_be_loaded(self):
        _, err = self.tool("--filter", self.path("missing.so"), "info", "x.tga", expect=1)
        self.assertRegex(err, r"^tgatool: .*missing\.so: cannot load the filter: ")
        # The kernel is a real shared library, but not a filter.
        _, err = self.tool("--filter", KERNEL, "info", "x.tga", expect=1)
        self.assertIn("not a filter library: it has no entry point fltInfo", err)


class InfoTest(ToolTest):
    def test_every_field_as_key_value(self):
        rle = self.write("rle.tga", tga_file(10, 3, 2, 24, descriptor=0x20, pixels=run_packet(6, bytes([1, 2, 3]))))
        grey16 = self.write("g16.tga", tga_file(3, 5, 1, 16, pixels=bytes(10)))
        out, err = self.tool("info", rle, grey16)
        self.assertEqual(err, "")
        pairs = [[tuple(line.split(": ", 1)) for line in block.splitlines()] for block in out.strip().split("\n\n")]
        blocks = [dict(block) for block in pairs]
        # What fltInfo reports comes first, in this order; the file's own facts follow.
        self.assertEqual(pairs[0][:10], [
            ("file", rle), ("format_id", "262 (TGA, run-length encoded)"), ("width", "3"), ("height", "2"),
            ("bits_per_pixel", "24"), ("image_size", "24"), ("compression", "Run Length"),
            ("view_perspective", "1 (top-left)"), ("palette_flag", "1 (pixels are colours)"), ("flags", "0x0")])
        self.assertEqual(blocks[1]["format_id"], "4 (TGA)")
        self.assertEqual(blocks[1]["compression"], "none")
        self.assertEqual(blocks[1]["view_perspective"], "4 (bottom-left)")
        self.assertEqual(blocks[1]["flags"], "0x800 (16-bit)")
        self.assertEqual(blocks[1]["image_size"], "12")

    def test_a_bad_file_among_good_ones(self):
        good = self.write("good.tga", tga_file(1, 1, 1, 8, colour_map=bytes(3), map_length=1, entry_size=24,
                                          pixels=b"\0"))
        bad = self.write("bad.tga", tga_file(1, 1, 1, 8, map_type=2, pixels=b"\0"))
        short = self.write("short.tga", b"\0" * 10)
        odd = self.write("odd.tga", tga_file(2, 1, 1, 15, pixels=b"\0\0"))
        out, err = self.tool("info", bad, good, short, odd, self.path("absent.tga"), expect=1)
        self.assertEqual(out.count("file: "), 1)
        self.assertIn("palette_flag: 0 (pixels index the colour map)", out)
        self.assertEqual(err.splitlines(), [
            "tgatool: %s: not a TGA variant this filter reads (STATUS_BAD_FORMAT -9)" % bad,
            "tgatool: %s: shorter than the 18 bytes of a TGA header (STATUS_FAILURE 0)" % short,
            "tgatool: %s: file information covers pixels of 8, 16, 24 and 32 bits; this file has 15-bit pixels "
            "(STATUS_FAILURE 0)" % odd,
            "tgatool: %s: cannot open the file for reading: No such file or directory (STATUS_OPEN_FAILED -10)"
            % self.path("absent.tga")])


# A 3 x 2 picture, top row first, as (r, g, b, a).
PICTURE = [[(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 0)],
           [(10, 20, 30, 255), (40, 50, 60, 255), (70, 80, 90, 40)]]


def stored_rows(descriptor, pixel):
    """PICTURE's rows as a file with this origin stores them."""
    rows = PICTURE if descriptor & 0x20 else list(reversed(PICTURE))
    return b"".join(b"".join(pixel(p) for p in (reversed(row) if descriptor & 0x10 else row)) for row in rows)


def bgra(p):
    return bytes([p[2], p[1], p[0], p[3]])


class DecodeTest(ToolTest):
    def decode_pam(self, name, data):
        src = self.write(name, data)
        self.tool("decode", src, self.path(name + ".pam"))
        return read_pam(self.path(name + ".pam"))

    def test_all_four_origins_give_the_same_picture(self):
        expected = b"".join(bytes(p) for row in PICTURE for p in row)
        for descriptor in (0x00, 0x08, 0x10, 0x20, 0x28, 0x30, 0x38):
            for rle in (False, True):
                pixels = stored_rows(descriptor, bgra)
                if rle:  # one raw packet per pixel, so the test says nothing about run lengths
                    pixels = b"".join(b"\0" + pixels[i:i + 4] for i in range(0, len(pixels), 4))
                kind, w, h, depth, body = self.decode_pam("o%x%d.tga" % (descriptor, rle),
                                                          tga_file(10 if rle else 2, 3, 2, 32, descriptor, pixels))
                self.assertEqual((kind, w, h, depth), ("RGB_ALPHA", 3, 2, 4))
                self.assertEqual(body, expected, "descriptor 0x%02x rle %s" % (descriptor, rle))

    def test_sixteen_bit_pixels_are_widened_by_bit_replication(self):
        values = [0x7FFF, 0x0421, 0x001F, 0x03E0, 0x7C00, 0x8000, 0x1234]
        pixels = b"".join(struct.pack("<H", v) for v in values)
        kind, w, _, _, body = self.decode_pam("p16.tga", tga_file(2, len(values), 1, 16, 0x20, pixels))
        self.assertEqual((kind, w), ("RGB", len(values)))
        widen = lambda v: ((v & 31) << 3) | ((v & 31) >> 2)  # noqa: E731
        expected = b"".join(bytes([widen(v >> 10), widen(v >> 5), widen(v)]) for v in values)
        self.assertEqual(body, expected)
        self.assertEqual(body[:6], bytes([255, 255, 255, 8, 8, 8]))

    def test_grey_and_grey_alpha(self):
        kind, _, _, depth, body = self.decode_pam("g8.tga", tga_file(3, 3, 1, 8, 0x20, bytes([0, 128, 255])))
        self.assertEqual((kind, depth, body), ("GRAYSCALE", 1, bytes([0, 128, 255])))
        kind, _, _, depth, body = self.decode_pam("g16.tga", tga_file(11, 2, 1, 16, 0x20, run_packet(2, bytes([9, 200]))))
        self.assertEqual((kind, depth, body), ("GRAYSCALE_ALPHA", 2, bytes([9, 200, 9, 200])))

    def test_colour_maps_and_their_alpha(self):
        # Entries of 24 bits: opaque. Entries of 32 bits: the fourth byte is alpha.
        map24 = bytes([1, 2, 3, 4, 5, 6])
        kind, _, _, _, body = self.decode_pam("m24.tga", tga_file(1, 3, 1, 8, 0x20, bytes([1, 0, 1]), map24,
                                                             map_length=2, entry_size=24))
        self.assertEqual((kind, body), ("RGB", bytes([6, 5, 4, 3, 2, 1, 6, 5, 4])))
        # Entries of 16 bits: 5-bit fields widened by bit replication, like 16-bit pixels.
        map16 = struct.pack("<HH", 0x7FFF, 0x1084)
        kind, _, _, _, body = self.decode_pam("m16.tga", tga_file(1, 2, 1, 8, 0x20, bytes([0, 1]), map16,
                                                             map_length=2, entry_size=16))
        self.assertEqual((kind, body), ("RGB", bytes([255, 255, 255, 33, 33, 33])))
        map32 = bytes([1, 2, 3, 255, 4, 5, 6, 7])
        kind, _, _, _, body = self.decode_pam("m32.tga", tga_file(9, 2, 1, 8, 0x20, run_packet(2, bytes([1])), map32,
                                                             map_length=2, entry_size=32))
        self.assertEqual((kind, body), ("RGB_ALPHA", bytes([6, 5, 4, 7, 6, 5, 4, 7])))

    def test_natural_png_of_every_kind(self):
        cases = [
            ("pal.tga", tga_file(1, 2, 1, 8, 0x20, bytes([1, 0]), bytes([1, 2, 3, 4, 5, 6]), map_length=2, entry_size=24),
             3, [bytes([1, 0])]),
            ("grey.tga", tga_file(3, 2, 1, 8, 0x20, bytes([7, 9])), 0, [bytes([7, 9])]),
            ("ga.tga", tga_file(3, 1, 1, 16, 0x20, bytes([7, 9])), 4, [bytes([7, 9])]),
            ("rgb.tga", tga_file(2, 1, 2, 24, 0x00, bytes([1, 2, 3, 4, 5, 6])), 2, [bytes([6, 5, 4]), bytes([3, 2, 1])]),
            ("rgba.tga", tga_file(2, 1, 1, 32, 0x28, bytes([1, 2, 3, 4])), 6, [bytes([3, 2, 1, 4])]),
        ]
        for name, data, colour_type, rows in cases:
            src = self.write(name, data)
            self.tool("decode", src, self.path(name + ".png"))
            got_type, _, _, got_rows, palette, _ = read_png(self.path(name + ".png"))
            self.assertEqual((got_type, got_rows), (colour_type, rows), name)
            if colour_type == 3:
                self.assertEqual(palette, [(3, 2, 1), (6, 5, 4)])

    def test_failures_name_the_status_and_leave_no_output(self):
        full = tga_file(2, 4, 4, 24, pixels=bytes(48))
        cases = [
            ("short.tga", full[:-5], "the file ends too early (STATUS_READ_FAILED -7)"),
            ("rle-short.tga", tga_file(10, 4, 4, 24, pixels=bytes([0x83, 1, 2])), "the file ends too early "
             "(STATUS_READ_FAILED -7)"),
            ("type.tga", tga_file(32, 1, 1, 8, pixels=b"\0"), "not a TGA variant this filter reads (STATUS_BAD_FORMAT -9)"),
            ("bigmap.tga", tga_file(1, 1, 1, 8, colour_map=bytes(900), map_length=300, entry_size=24, pixels=b"\0"),
             "not a TGA variant this filter reads (STATUS_BAD_FORMAT -9)"),
            ("empty.tga", b"", "shorter than the 18 bytes of a TGA header (STATUS_FAILURE 0)"),
            ("huge.tga", tga_file(10, 65535, 65535, 32, pixels=b"\xff" + bytes(4)), "pass the limit of 178956970 pixels"),
            ("deep.tga", tga_file(2, 1, 1, 40, pixels=bytes(5)), "40-bit true-colour pixels"),
        ]
        for name, data, words in cases:
            src = self.write(name, data)
            for out in (name + ".png", name + ".pam"):
                _, err = self.tool("decode", src, self.path(out), expect=1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("tgatool: %s: " % src), err)
                self.assertIn(words, err)
                self.assertFalse(os.path.exists(self.path(out)))
        _, err = self.tool("decode", self.path("absent.tga"), self.path("x.png"), expect=1)
        self.assertIn("No such file or directory (STATUS_OPEN_FAILED -10)", err)
        _, err = self.tool("decode", self.dir.name, self.path("x.png"), expect=1)
        self.assertIn("is a folder", err)
        # A picture without pixels loads, but neither format can hold it: the output is named.
        empty = self.write("empty-picture.tga", tga_file(2, 0, 3, 24))
        for out, format_name in (("empty-picture.png", "PNG"), ("empty-picture.pam", "PAM")):
            _, err = self.tool("decode", empty, self.path(out), expect=1)
            self.assertEqual(err, "tgatool: %s: a %s cannot hold an image with no pixels\n" % (self.path(out),
                                                                                           format_name))
        # Nothing but the inputs is left: no temporary either.
        self.assertEqual(self.listing(), sorted([name for name, _, _ in cases] + ["empty-picture.tga"]))

    def test_every_truncation_fails_cleanly(self):
        whole = [
            tga_file(10, 5, 3, 24, 0x20, bytes([0x84, 1, 2, 3, 0x04]) + bytes(range(15)) + bytes([0x84, 9, 9, 9])),
            tga_file(9, 4, 2, 8, 0x00, bytes([0x83, 1, 0x03, 0, 1, 0, 1]), bytes(range(6)), map_length=2,
                entry_size=24, image_id=b"id"),
            tga_file(2, 3, 2, 16, 0x10, bytes(range(12))),
        ]
        paths = []
        for n, data in enumerate(whole):
            for length in range(len(data) + 1):
                paths.append(self.write("t%d_%03d.tga" % (n, length), data[:length]))
        out_dir = self.path("out")
        result = subprocess.run([TGATOOL, "decode", "--format", "pam", "--out-dir", out_dir] + paths,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.decode().splitlines()
        made = set(os.listdir(out_dir))
        for n, data in enumerate(whole):
            # Only the complete file decodes; every shorter one fails with exactly one line.
            for length in range(len(data) + 1):
                path = self.path("t%d_%03d.tga" % (n, length))
                complete = length == len(data)
                self.assertEqual(os.path.basename(path)[:-4] + ".pam" in made, complete, path)
                mine = [line for line in lines if line.startswith("tgatool: %s: " % path)]
                self.assertEqual(len(mine), 0 if complete else 1, path)
        self.assertEqual(len(lines), len(paths) - len(whole), "\n".join(lines[:5]))

    def test_a_failed_decode_keeps_an_existing_output(self):
        src = self.write("bad.tga", tga_file(2, 4, 4, 24, pixels=bytes(10)))
        self.write("out.png", b"precious")
        self.tool("decode", src, self.path("out.png"), expect=1)
        with open(self.path("out.png"), "rb") as f:
            self.assertEqual(f.read(), b"precious")

    def test_batch_with_progress_only_on_a_terminal(self):
        good = [self.write("a%d.tga" % i, tga_file(3, 1, 1, 8, pixels=bytes([i]))) for i in range(3)]
        bad = self.write("b.tga", b"junk")
        out_dir = self.path("out")
        _, err = self.tool("decode", "--out-dir", out_dir, good[0], bad, good[1], good[2], expect=1)
        self.assertEqual(err.splitlines(), ["tgatool: %s: shorter than the 18 bytes of a TGA header (STATUS_FAILURE 0)"
                                            % bad])
        self.assertEqual(sorted(os.listdir(out_dir)), ["a0.png", "a1.png", "a2.png"])
        self.assertEqual(read_png(os.path.join(out_dir, "a2.png"))[3], [b"\x02"])
        # On a terminal, a progress line that is cleared at the end, then a summary.
        returncode, shown = self.on_terminal(["decode", "--format", "pam", "--out-dir", out_dir] + good)
        self.assertEqual(returncode, 0)
        self.assertIn(b"decoding 3/3 ", shown)
        self.assertIn(b"decoded 3 of 3 files into ", shown)
        self.assertEqual(sorted(os.listdir(out_dir)), ["a0.pam", "a0.png", "a1.pam", "a1.png", "a2.pam", "a2.png"])


class EncodeTest(ToolTest):
    def header(self, path):
        with open(path, "rb") as f:
            data = f.read()
        return data[2], data[16], data[17], data

    def test_depth_defaults_from_the_png(self):
        self.write_pngs()
        for name, image_type, depth in [("grey", 1, 8), ("pal", 1, 8), ("rgb", 2, 24), ("rgba", 2, 32),
                                        ("trns", 2, 32), ("ga", 2, 32)]:
            for rle in (False, True):
                out = self.path("%s%d.tga" % (name, rle))
                self.tool("encode", self.path(name + ".png"), out, *(["--rle"] if rle else []))
                got_type, got_depth, descriptor, _ = self.header(out)
                # The descriptor declares the alpha bits of 32-bit files; the origin stays bottom-left.
                self.assertEqual((got_type, got_depth, descriptor),
                                 (image_type + (8 if rle else 0), depth, 8 if depth == 32 else 0), name)

    def write_pngs(self):
        write_png(self.path("grey.png"), 2, 1, 0, [bytes([5, 250])])
        write_png(self.path("pal.png"), 2, 1, 3, [bytes([1, 0])], palette=[(1, 2, 3), (4, 5, 6)])
        write_png(self.path("trns.png"), 2, 1, 3, [bytes([1, 0])], palette=[(1, 2, 3), (4, 5, 6)], trns=[0])
        write_png(self.path("rgb.png"), 2, 1, 2, [bytes([1, 2, 3, 4, 5, 6])])
        write_png(self.path("rgba.png"), 2, 1, 6, [bytes([1, 2, 3, 4, 5, 6, 7, 8])])
        write_png(self.path("ga.png"), 2, 1, 4, [bytes([1, 2, 3, 4])])
        many = bytes(v for i in range(300) for v in (i & 0xFF, i >> 8, 7))
        write_png(self.path("many.png"), 300, 1, 2, [many])

    def test_round_trip_of_every_depth(self):
        self.write_pngs()
        for name, depth, kind, body in [
                ("rgb", 24, "RGB", bytes([1, 2, 3, 4, 5, 6])),
                # an opaque picture's 32-bit file says its fourth byte is no alpha
                ("rgb", 32, "RGB", bytes([1, 2, 3, 4, 5, 6])),
                ("rgba", 32, "RGB_ALPHA", bytes([1, 2, 3, 4, 5, 6, 7, 8])),
                ("rgb", 16, "RGB", bytes([0, 0, 0, 0, 0, 0])),
                ("pal", 8, "RGB", bytes([4, 5, 6, 1, 2, 3])),
                ("rgb", 8, "RGB", bytes([1, 2, 3, 4, 5, 6])),
                ("grey", 8, "GRAYSCALE", bytes([5, 250])),
                ("grey", 24, "RGB", bytes([5, 5, 5, 250, 250, 250]))]:
            for rle in (False, True):
                out = self.path("%s%d%d.tga" % (name, depth, rle))
                self.tool("encode", self.path(name + ".png"), out, "--depth", str(depth), *(["--rle"] if rle else []))
                self.tool("decode", out, out + ".pam")
                got = read_pam(out + ".pam")
                self.assertEqual((got[0], got[4]), (kind, body), (name, depth, rle))

    def test_refusals(self):
        self.write_pngs()
        write_png(self.path("not.png"), 1, 1, 0, [b"\0"])
        with open(self.path("not.png"), "r+b") as f:
            f.write(b"GIF89a")
        cases = [("many.png", ["--depth", "8"], "at most 256 colours"),
                 ("rgba.png", ["--depth", "8"], "no transparency"),
                 ("trns.png", ["--depth", "8"], "no transparency"),
                 ("not.png", [], "broken GIF: "),
                 ("absent.png", [], "No such file or directory")]
        for name, options, words in cases:
            _, err = self.tool("encode", self.path(name), self.path("out.tga"), *options, expect=1)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.startswith("tgatool: %s: " % self.path(name)), err)
            self.assertIn(words, err)
            self.assertFalse(os.path.exists(self.path("out.tga")))
        _, err = self.tool("encode", self.path("rgb.png"), self.path("no/such/dir/out.tga"), expect=1)
        self.assertIn("cannot create a file in", err)
        self.assertNotIn("out.tga", self.listing())

    def test_sixteen_bits_keep_alpha_as_bit_15(self):
        # Alpha 128 and above sets the attribute bit; the colour keeps its top five bits.
        alphas = [0, 127, 128, 255]
        pixels = [(0xF8, 0x08, 0x80, a) for a in alphas]
        write_png(self.path("alpha.png"), len(pixels), 1, 6, [bytes(c for p in pixels for c in p)])
        out = self.path("alpha16.tga")
        self.tool("encode", self.path("alpha.png"), out, "--depth", "16")
        image_type, depth, _, data = self.header(out)
        self.assertEqual((image_type, depth), (2, 16))
        stored = struct.unpack("<%dH" % len(alphas), data[18:18 + 2 * len(alphas)])
        self.assertEqual([v >> 15 for v in stored], [0, 0, 1, 1])
        self.assertEqual({v & 0x7FFF for v in stored}, {(0x1F << 10) | (0x01 << 5) | 0x10})

    def test_outputs_are_written_beside_the_target_not_in_the_working_folder(self):
        # The tool runs in a working folder that no longer exists, where no file can be made:
        # each output still arrives, so its temporary was made beside it.
        self.write_pngs()
        src = self.write("src.tga", tga_file(2, 2, 1, 24, pixels=bytes(range(6))))
        away = self.path("away")
        os.mkdir(away)
        gone = self.path("gone")

        def run_in_gone():
            os.mkdir(gone)
            os.chdir(gone)
            os.rmdir(gone)

        for args in (["encode", self.path("rgb.png"), os.path.join(away, "out.tga")],
                     ["decode", src, os.path.join(away, "out.png")],
                     ["decode", "--format", "pam", "--out-dir", away, src]):
            result = subprocess.run([TGATOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    preexec_fn=run_in_gone)
            self.assertEqual(result.returncode, 0, "%s: %s" % (args, result.stderr.decode()))
        self.assertEqual(sorted(os.listdir(away)), ["out.png", "out.tga", "src.pam"])

    def test_encode_keeps_usual_permissions(self):
        self.write_pngs()
        out = self.path("perm.tga")
        old = os.umask(0o022)
        try:
            self.tool("encode", self.path("rgb.png"), out)
        finally:
            os.umask(old)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o644)


class DemoTest(ToolTest):
    def test_demo_writes_checks_and_tabulates_every_form(self):
        out, err = self.tool("demo", self.path("demo"))
        self.assertEqual(err, "")
        rows = [line for line in out.splitlines() if line.endswith("  ok")]
        self.assertEqual([r.split()[0] + " " + r.split()[1] for r in rows],
                         ["%d-bit %s" % (d, k) for d in (8, 16, 24, 32) for k in ("raw", "RLE")])
        names = sorted(os.listdir(self.path("demo")))
        for depth in (8, 16, 24, 32):
            for form in ("raw", "rle"):
                self.assertIn("demo-%d-%s.tga" % (depth, form), names)
                self.assertIn("demo-%d-%s.png" % (depth, form), names)
                size = os.path.getsize(self.path("demo/demo-%d-%s.tga" % (depth, form)))
                self.assertIn(" %d " % size, out)
        # Raw files are exactly header (+ colour map) + rows + extension area and footer; RLE ones
        # are smaller on this picture.
        raw24 = os.path.getsize(self.path("demo/demo-24-raw.tga"))
        self.assertEqual(raw24, 18 + 640 * 400 * 3 + 495 + 26)
        self.assertLess(os.path.getsize(self.path("demo/demo-24-rle.tga")), raw24)
        self.assertEqual(read_png(self.path("demo/demo-32-rle.png"))[0], 6)


class StreamsTest(ToolTest):
    """Standard input and output, pipes, and what a load reserves before the filter speaks."""

    def run_tool(self, args, stdin=b"", expect=0, limit=None):
        def limit_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        result = subprocess.run([TGATOOL] + args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=limit_address_space if limit else None)
        self.assertEqual(result.returncode, expect, "tgatool %s\nstderr: %s" % (" ".join(args), result.stderr.decode()))
        return result.stdout, result.stderr.decode()

    def test_dash_is_standard_input_and_output(self):
        data = tga_file(10, 3, 2, 24, descriptor=0x20, pixels=bytes([0x82, 1, 2, 3, 0x02, 4, 5, 6, 7, 8, 9, 10, 11, 12]))
        src = self.write("in.tga", data)
        self.tool("decode", src, self.path("file.png"))
        with open(self.path("file.png"), "rb") as f:
            png = f.read()
        out, _ = self.run_tool(["decode", "-", self.path("piped.png")], stdin=data)
        self.assertEqual(read_png(self.path("piped.png")), read_png(self.path("file.png")))
        out, _ = self.run_tool(["decode", src, "-"])
        self.assertEqual(out, png)
        out, _ = self.run_tool(["decode", "--format", "pam", "-", "-"], stdin=data)
        self.assertEqual(out[:3], b"P7\n")
        out, _ = self.run_tool(["info", "-"], stdin=data)
        self.assertIn(b"width: 3\nheight: 2\n", out)
        # encode: from a PNG on standard input, to a TGA on standard output.
        self.tool("encode", self.path("file.png"), self.path("file.tga"), "--rle")
        with open(self.path("file.tga"), "rb") as f:
            tga_bytes = f.read()
        out, _ = self.run_tool(["encode", "-", "-", "--rle"], stdin=png)
        self.assertEqual(out, tga_bytes)
        _, err = self.run_tool(["decode", "-", self.path("x.png")], stdin=data[:20], expect=1)
        self.assertEqual(err, "tgatool: -: the file ends too early (STATUS_READ_FAILED -7)\n")

    def test_a_pipe_named_as_a_file_is_read_once(self):
        # The header and the load would read a pipe twice: the second reading would see the
        # bytes after the first's. Read once, the pipe gives the same picture as the file.
        data = tga_file(2, 300, 4, 32, pixels=bytes(range(256)) * 18 + bytes(192))
        self.tool("decode", self.write("in.tga", data), self.path("file.png"))
        reader, writer = os.pipe()
        os.write(writer, data)  # smaller than a pipe's buffer
        os.close(writer)
        result = subprocess.run([TGATOOL, "decode", "/dev/stdin", self.path("pipe.png")], stdin=reader,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(reader)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(read_png(self.path("pipe.png")), read_png(self.path("file.png")))

    def test_no_storage_is_reserved_before_the_filter_accepts_the_file(self):
        # Under a 256 MiB address space, a picture of 11000 x 11000 x 4 bytes could not even be
        # reserved: the filter's refusal must come first.
        if os.environ.get("TGA_SANITIZE"):
            self.skipTest("a sanitizer's shadow memory does not fit a limited address space")
        junk = header(42, 11000, 11000, 32) + b"not a TGA file " * 3
        cut = tga_file(2, 11000, 11000, 32, pixels=bytes(40))
        for name, data, words in (("junk.tga", junk[:58], "(STATUS_BAD_FORMAT -9)"),
                                  ("cut.tga", cut, "the file ends too early (STATUS_READ_FAILED -7)")):
            self.assertEqual(len(data), 58)
            src = self.write(name, data)
            _, err = self.run_tool(["decode", src, self.path(name + ".png")], expect=1, limit=256 << 20)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.startswith("tgatool: %s: " % src), err)
            self.assertIn(words, err)



# ----------------------------------------------------------------------------- daily use

NOBODY = 65534


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def grey_tga(width, height, values, descriptor=0x20):
    return tga_file(3, width, height, 8, descriptor, bytes(values))


def rgb_tga(width, height, seed=1):
    pixels = bytes((x * 7 + y * 13 + seed) & 0xFF for y in range(height) for x in range(width * 3))
    return tga_file(2, width, height, 24, 0x20, pixels)


def write_bmp(path, width, height, rows):
    """A 24-bit bottom-up BMP of rows of (r, g, b) tuples, top row first."""
    stride = (width * 3 + 3) & ~3
    body = b"".join(b"".join(bytes([b, g, r]) for r, g, b in row).ljust(stride, b"\0") for row in reversed(rows))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + body)


class DailyTest(ToolTest):
    def run_tool(self, args, expect=None, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        result = subprocess.run([TGATOOL] + list(args), **kwargs)
        if expect is not None:
            self.assertEqual(result.returncode, expect, "tgatool %s\nstderr: %s" % (
                " ".join(args), result.stderr.decode() if result.stderr else ""))
        return result

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def leftovers(self):
        return [name for name in self.listing() if ".part-" in name]


class TargetFileTest(DailyTest):
    """Outputs are treated as coreutils treat a file they replace."""

    def test_modes_owners_and_links_of_a_replaced_file(self):
        src = self.write("in.tga", grey_tga(2, 1, [1, 2]))
        cases = [
            # (mode of the existing target, owner to give it, expected mode afterwards)
            dict(mode=0o600, owner=None, kept=0o600),
            dict(mode=0o640, owner=None, kept=0o640),
            dict(mode=0o755, owner=None, kept=0o755),
            dict(mode=0o4755, owner=None, kept=0o755),  # a set-user-ID bit is not carried over
        ]
        if os.geteuid() == 0:
            # As root, like cp and rm: a read-only file is replaced, and keeps its mode and owner.
            cases.append(dict(mode=0o444, owner=NOBODY, kept=0o444))
        for case in cases:
            out = self.write("out.png", b"old")
            os.chmod(out, case["mode"])
            if case["owner"] is not None:
                os.chown(out, case["owner"], case["owner"])
            self.tool("decode", src, out)
            status = os.stat(out)
            self.assertEqual(status.st_mode & 0o7777, case["kept"], case)
            if case["owner"] is not None:
                self.assertEqual((status.st_uid, status.st_gid), (NOBODY, NOBODY), case)
            self.assertEqual(read_png(out)[3], [bytes([1, 2])], case)
            os.chmod(out, 0o644)
            os.unlink(out)
        # A hard link is replaced, as mv replaces it: the other name keeps the old bytes.
        out = self.write("out.png", b"old")
        os.link(out, self.path("other-name.png"))
        self.tool("decode", src, out)
        self.assertEqual(self.read("other-name.png"), b"old")
        self.assertEqual(self.leftovers(), [])

    def test_a_target_the_user_cannot_write_is_refused(self):
        os.chown(self.dir.name, NOBODY, NOBODY) if os.geteuid() == 0 else None
        src = self.write("in.tga", grey_tga(1, 1, [9]))
        for command in (["decode", src], ["encode", src]):
            name = "locked.png" if command[0] == "decode" else "locked.tga"
            out = self.write(name, b"precious")
            os.chmod(out, 0o444)
            if os.geteuid() == 0:
                os.chown(src, NOBODY, NOBODY)
                os.chown(out, NOBODY, NOBODY)
            result = self.run_tool(command + [out], expect=1, preexec_fn=drop_to_nobody if os.geteuid() == 0 else None)
            self.assertEqual(result.stderr.decode(), "tgatool: %s: cannot replace it: Permission denied\n" % out)
            self.assertEqual(self.read(name), b"precious")
            self.assertEqual(os.stat(out).st_mode & 0o777, 0o444)
        self.assertEqual(self.leftovers(), [])

    def test_an_output_that_is_an_input_is_refused(self):
        tga_data = rgb_tga(3, 2)
        src = self.write("s.tga", tga_data)
        disguised = self.write("tga-named.png", tga_data)
        os.link(src, self.path("hard.tga"))
        os.symlink(src, self.path("soft.tga"))
        cases = [
            (["encode", src, src, "--depth", "16"], src),
            (["encode", src, self.path("hard.tga")], self.path("hard.tga")),
            (["encode", src, self.path("soft.tga"), "--rle"], self.path("soft.tga")),
            (["encode", os.path.join(self.dir.name, ".", "s.tga"), src], src),
            (["decode", disguised, disguised], disguised),
        ]
        for args, out in cases:
            _, err = self.tool(*args, expect=1)
            self.assertEqual(err, "tgatool: %s: is also an input; it is not written over\n" % out, args)
        self.assertEqual(self.read("s.tga"), tga_data)
        self.assertEqual(self.read("tga-named.png"), tga_data)
        # In a batch, the one input whose output would be itself is refused; the rest decode.
        os.mkdir(self.path("here"))
        inside = os.path.join(self.path("here"), "x.png")
        with open(inside, "wb") as f:
            f.write(tga_data)
        _, err = self.tool("decode", "--out-dir", self.path("here"), inside, src, expect=1)
        self.assertEqual(err, "tgatool: %s: is also an input; it is not written over\n" % inside)
        self.assertTrue(os.path.exists(os.path.join(self.path("here"), "s.png")))
        # Standard output appended to the input is refused as cat refuses it.
        with open(src, "ab") as appended:
            result = self.run_tool(["encode", src, "-"], expect=1, stdout=appended)
        self.assertEqual(result.stderr.decode(), "tgatool: -: standard output is the input file; it is not written over\n")
        self.assertEqual(self.read("s.tga"), tga_data)
        with self.subTest("chdir"), open(src, "rb") as reading:
            # The same file reached through standard input counts too.
            result = self.run_tool(["encode", "-", src, "--rle"], expect=1, stdin=reading)
            self.assertIn("is also an input", result.stderr.decode())

    def test_output_names_and_their_forms(self):
        src = self.write("in.png", b"")
        write_png(src, 2, 1, 0, [bytes([3, 4])])
        tga_src = self.write("in.tga", grey_tga(2, 1, [3, 4]))
        cases = [
            # (arguments, exit status, what stderr holds, an output that exists afterwards)
            (["encode", src, self.path("out.jpg")], 2, "names a JPEG file, but encode writes TGA; name it .tga", None),
            (["encode", src, self.path("out.PNG")], 2, "names a PNG file, but encode writes TGA", None),
            (["encode", src, self.path("out.dat")], 0,
             "tgatool: %s: warning: the name does not end in .tga; TGA data is written to it\n" % self.path("out.dat"),
             "out.dat"),
            (["encode", "-q", src, self.path("quiet.dat")], 0, "", "quiet.dat"),
            (["encode", src, self.path("out.TGA")], 0, "", "out.TGA"),
            (["encode", src, self.path("out.vda")], 0, "", "out.vda"),
            (["encode", src, self.path("out.targa")], 0, "", "out.targa"),
            (["decode", tga_src, self.path("out.gif")], 2, "cannot tell the output format", None),
            (["decode", tga_src, self.path("noext")], 2, "name it .png or .pam", None),
        ]
        for args, status, words, made in cases:
            _, err = self.tool(*args, expect=status)
            if words == "":
                self.assertEqual(err, "", args)
            else:
                self.assertIn(words, err, args)
            if made is not None:
                self.assertEqual(self.read(made)[:3], bytes([0, 1, 1]), args)  # a colour-mapped TGA header
        self.assertFalse(os.path.exists(self.path("out.jpg")))

    def test_devices_are_written_into_not_replaced(self):
        src = self.write("in.tga", rgb_tga(4, 4))
        self.tool("encode", src, "/dev/null")
        self.assertTrue(stat_is_char_device("/dev/null"))
        _, err = self.tool("encode", src, "/dev/full", expect=1)
        self.assertEqual(err, "tgatool: /dev/full: cannot write: No space left on device\n")
        self.assertTrue(stat_is_char_device("/dev/full"))
        self.assertEqual([n for n in os.listdir("/dev") if ".part-" in n], [])

    def test_long_names_stay_within_the_name_limit(self):
        src = self.write("in.tga", grey_tga(1, 1, [7]))
        for stem in ("a" * 239, "b" * 246, "c" * 251, "\u00e9" * 125):
            for command, extension in (("decode", ".png"), ("encode", ".tga")):
                name = stem + extension
                self.assertLessEqual(len(name.encode()), 255)
                self.tool(command, src, self.path(name))
                self.assertIn(name, self.listing())
                os.unlink(self.path(name))
        _, err = self.tool("decode", src, self.path("d" * 252 + ".png"), expect=1)
        self.assertIn("File name too long", err)
        self.assertEqual(self.leftovers(), [])

    def test_no_clobber(self):
        src = self.write("in.tga", grey_tga(1, 1, [5]))
        png = self.path("in.png")
        write_png(png, 1, 1, 0, [b"\5"])
        for args, out in ((["decode", "--no-clobber", src], "kept.png"), (["encode", "-n", png], "kept.tga")):
            self.write(out, b"precious")
            _, err = self.tool(*(args + [self.path(out)]), expect=1)
            self.assertEqual(err, "tgatool: %s: exists; not replaced (--no-clobber)\n" % self.path(out))
            self.assertEqual(self.read(out), b"precious")
            self.tool(*(args + [self.path("new-" + out)]))
            self.assertTrue(os.path.getsize(self.path("new-" + out)) > 18)
        # A batch skips what exists, with a message for each, and writes the rest.
        out_dir = self.path("batch")
        os.mkdir(out_dir)
        with open(os.path.join(out_dir, "a.png"), "wb") as f:
            f.write(b"precious")
        a = self.write("a.tga", grey_tga(1, 1, [1]))
        b = self.write("b.tga", grey_tga(1, 1, [2]))
        _, err = self.tool("decode", "-n", "--out-dir", out_dir, a, b, expect=1)
        self.assertEqual(err, "tgatool: %s: exists; not replaced (--no-clobber)\n" % os.path.join(out_dir, "a.png"))
        self.assertEqual(read_png(os.path.join(out_dir, "b.png"))[3], [b"\2"])
        self.assertEqual(self.leftovers(), [])


def stat_is_char_device(path):
    import stat
    return stat.S_ISCHR(os.stat(path).st_mode)


class SignalTest(DailyTest):
    """A temporary in flight while the tool waits on a FIFO it reads its input from."""

    def start_waiting(self, preexec=None):
        fifo = self.path("in.fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        self.write("out.png", b"precious")

        def prepare():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if preexec:
                preexec()
        process = subprocess.Popen([TGATOOL, "decode", fifo, self.path("out.png")], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=prepare)
        for _ in range(500):
            if self.leftovers():
                break
            time.sleep(0.01)
        self.assertEqual(len(self.leftovers()), 1, "no temporary appeared")
        return process, fifo

    def test_fatal_signals_remove_the_temporary(self):
        for signal_number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                              signal.SIGUSR2, signal.SIGALRM, signal.SIGXFSZ, signal.SIGXCPU, signal.SIGPIPE,
                              signal.SIGVTALRM, signal.SIGPROF):
            process, _ = self.start_waiting()
            process.send_signal(signal_number)
            process.communicate()
            self.assertEqual(process.returncode, -signal_number, signal.Signals(signal_number).name)
            self.assertEqual(self.leftovers(), [], signal.Signals(signal_number).name)
            self.assertEqual(self.read("out.png"), b"precious")

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # As nohup leaves the tool: SIGHUP ignored before it starts.
        process, fifo = self.start_waiting(lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        process.send_signal(signal.SIGHUP)
        time.sleep(0.1)
        self.assertIsNone(process.poll())
        with open(fifo, "wb") as f:
            f.write(grey_tga(2, 1, [3, 4]))
        _, err = process.communicate()
        self.assertEqual((process.returncode, err), (0, b""))
        self.assertEqual(read_png(self.path("out.png"))[3], [bytes([3, 4])])
        self.assertEqual(self.leftovers(), [])

    def test_a_file_size_limit(self):
        # ulimit -f: SIGXFSZ ends the tool and its temporary goes; with SIGXFSZ ignored the
        # write fails with the reason instead.
        src = self.write("big.tga", rgb_tga(200, 100))
        for output in ("out.png", "out.pam"):
            for ignored in (False, True):
                def limit(ignored=ignored):
                    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
                    if ignored:
                        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                self.write(output, b"precious")
                result = self.run_tool(["decode", "--png-level", "0", src, self.path(output)], preexec_fn=limit)
                if ignored:
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(len(result.stderr.decode().splitlines()), 1)
                    self.assertIn("File too large", result.stderr.decode())
                else:
                    self.assertEqual(result.returncode, -signal.SIGXFSZ)
                self.assertEqual(self.leftovers(), [], (output, ignored))
                self.assertEqual(self.read(output), b"precious")


class StandardOutputTest(DailyTest):
    def test_a_lost_standard_output_fails_the_command(self):
        src = self.write("in.tga", rgb_tga(64, 64))
        png = self.path("in.png")
        write_png(png, 1, 1, 0, [b"\5"])
        for args in (["info", src], ["info", "--json", src], ["decode", src, "-"],
                     ["decode", "--format", "pam", src, "-"], ["encode", png, "-"], ["--help"],
                     ["decode", "--help"]):
            with open("/dev/full", "wb") as full:
                result = self.run_tool(args, stdout=full)
            err = result.stderr.decode()
            self.assertEqual(result.returncode, 1, args)
            self.assertEqual(len(err.splitlines()), 1, (args, err))
            self.assertIn("No space left on device", err, args)
        # A closed pipe: the tool ends by SIGPIPE, as cat does, or reports the broken pipe when
        # SIGPIPE is ignored.
        for ignored in (False, True):
            reader, writer = os.pipe()
            os.close(reader)
            result = self.run_tool(["decode", src, "-"], stdout=writer,
                                   preexec_fn=(lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignored
                                   else None)
            os.close(writer)
            if ignored:
                self.assertEqual(result.returncode, 1)
                self.assertIn("Broken pipe", result.stderr.decode())
            else:
                self.assertEqual(result.returncode, -signal.SIGPIPE)


class OptionTest(DailyTest):
    def test_each_command_has_its_own_help(self):
        own = {"info": ["--json"], "decode": ["--out-dir", "--png-level", "--fast", "--jobs", "--max-pixels",
                                              "--no-clobber", "--alpha", "--thumbnail"],
               "encode": ["--depth", "--rle", "--author", "--comment", "--origin", "--thumbnail", "--plain",
                          "--max-pixels", "--no-clobber"], "demo": []}
        for command, options in own.items():
            for spelling in ("--help", "-h"):
                for args in ([command, spelling], [command, "x", spelling], [command, "-q", spelling]):
                    out, err = self.tool(*args)
                    self.assertEqual(err, "")
                    self.assertTrue(out.startswith("Usage: tgatool %s" % command), (args, out[:60]))
                    for option in options + ["--filter", "--quiet", "--verbose"]:
                        self.assertIn(option, out, args)
                    own_part = out.split("Options of every command:")[0]
                    others = [o for c, opts in own.items() if c != command for o in opts if o not in options]
                    for option in others:
                        self.assertNotIn(option + " ", own_part, (args, option))
        out, _ = self.tool("--help")
        self.assertIn("'tgatool COMMAND --help'", out)

    def test_one_parser_for_every_command(self):
        grey = grey_tga(1, 1, [5])
        dash = self.write("-odd.tga", grey)
        self.write("--odder.tga", grey)
        os.chdir(self.dir.name)
        self.addCleanup(os.chdir, "/")
        usage = [
            ["info", "--bogus", dash], ["decode", "--bogus", "a", "b"], ["encode", "--bogus", "a", "b.tga"],
            ["demo", "--rle"], ["info", "-z", dash], ["encode", "--rle=1", "a", "b.tga"],
            ["decode", "--out-dir"], ["decode", "-j", "0", "--out-dir", "o", "a"], ["decode", "--jobs=x", "a", "b.png"],
            ["decode", "--png-level", "10", "a", "b.png"], ["decode", "--fast", "--png-level", "3", "a", "b.png"],
            ["decode", "--max-pixels", "-1", "a", "b.png"], ["encode", "--max-pixels=1e6", "a", "b.tga"],
            ["encode", "--depth=15", "a", "b.tga"], ["--json", "info", dash], ["decode", "-", "--out-dir", "o"],
        ]
        for args in usage:
            _, err = self.tool(*args, expect=2)
            self.assertEqual(len(err.strip().splitlines()), 2, args)
            self.assertRegex(err, r"^tgatool: ", args)
        self.assertFalse(os.path.exists("--rle"))
        self.assertFalse(os.path.exists("o"))
        # "--" ends the options everywhere; what follows is a file even when it starts with '-'.
        out, _ = self.tool("info", "--", "-odd.tga", "--odder.tga")
        self.assertEqual(out.count("width: 1\n"), 2)
        out, _ = self.tool("-q", "--", "info", "--odder.tga")
        self.assertEqual(out.count("width: 1\n"), 1)
        self.tool("decode", "--", "-odd.tga", "-odd.png")
        self.assertEqual(read_png("-odd.png")[3], [b"\5"])
        self.tool("encode", "--rle", "--", "-odd.png", "--odd.tga")
        self.tool("demo", "-q", "--", "--demo-folder")
        self.assertTrue(os.path.isdir("--demo-folder"))
        # Values in every spelling, options before and after operands, clusters of letters.
        for args in (["decode", "--out-dir=j1", "-j1", "--", "-odd.tga"], ["decode", "-qj", "2", "--out-dir", "j2", "--", "-odd.tga"],
                     ["encode", "--depth=16", "--", "-odd.png", "d16.tga"], ["-q", "encode", "./-odd.png", "--depth", "16", "e16.tga"],
                     ["--filter=" + os.path.join(os.path.dirname(TGATOOL), "..", "lib", "libtgafilter.so"), "info", dash]):
            self.tool(*args)
        self.assertEqual(self.read("d16.tga"), self.read("e16.tga"))
        self.assertEqual(self.read("d16.tga")[16], 16)

    def test_quiet_and_verbose(self):
        good = [self.write("a%d.tga" % i, grey_tga(1, 1, [i])) for i in range(3)]
        out_dir = self.path("out")
        _, err = self.tool("decode", "-v", "--out-dir", out_dir, *good)
        self.assertEqual(err.splitlines(), ["%s -> %s: 1 x 1 grey, PNG" % (g, os.path.join(out_dir, os.path.basename(g)[:-4] + ".png"))
                                            for g in good] + ["decoded 3 of 3 files into %s" % out_dir])
        png = os.path.join(out_dir, "a1.png")
        _, err = self.tool("encode", "--verbose", png, self.path("v.tga"), "--rle")
        self.assertEqual(err, "%s (PNG) -> %s: 1 x 1 grey, 8-bit TGA, RLE\n" % (png, self.path("v.tga")))
        # On a terminal: progress and summary, none with -q; errors always.
        for quiet in (False, True):
            returncode, shown = self.on_terminal(["decode"] + (["-q"] if quiet else []) + ["--out-dir", out_dir]
                                                 + good + [self.path("absent.tga")])
            self.assertEqual(returncode, 1)
            self.assertIn(b"No such file or directory", shown)
            self.assertEqual(b"decoding " in shown, not quiet, shown)
            self.assertEqual(b"decoded 3 of 4 files" in shown, not quiet, shown)


class FormsInTest(DailyTest):
    def encoded_pam(self, src, *options):
        out = self.path(os.path.basename(src) + ".tga")
        self.tool("encode", src, out, *options)
        self.tool("decode", out, out + ".pam")
        with open(out, "rb") as f:
            header = f.read(18)
        return header, read_pam(out + ".pam")

    def test_every_form_encode_reads(self):
        def pnm(name, data):
            return self.write(name, data)
        cases = [
            # (file, expected TGA type and depth, PAM tuple type, PAM body)
            (pnm("plain.pbm", b"P1\n2 1\n1 0\n"), (1, 8), "GRAYSCALE", bytes([0, 255])),
            (pnm("raw.pbm", b"P4\n3 1\n\xa0"), (1, 8), "GRAYSCALE", bytes([0, 255, 0])),
            (pnm("plain.pgm", b"P2\n3 1\n15\n0 15 7\n"), (1, 8), "GRAYSCALE", bytes([0, 255, 119])),
            (pnm("raw.pgm", b"P5\n2 1\n255\n\x10\xf0"), (1, 8), "GRAYSCALE", bytes([16, 240])),
            (pnm("plain.ppm", b"P3\n1 1\n255\n1 2 3\n"), (2, 24), "RGB", bytes([1, 2, 3])),
            (pnm("wide.ppm", b"P6\n1 1\n65535\n\xff\xff\x00\x00\x80\x00"), (2, 24), "RGB", bytes([255, 0, 128])),
            (pnm("ga.pam", b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x01\x02\x03\x04"),
             (2, 32), "RGB_ALPHA", bytes([1, 1, 1, 2, 3, 3, 3, 4])),
            (pnm("rgba.pam", b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x05\x06\x07\x08"),
             (2, 32), "RGB_ALPHA", bytes([5, 6, 7, 8])),
            (self.write("raw.tga", rgb_tga(3, 2)), (2, 24), "RGB", None),
            (self.write("p16.tga", tga_file(2, 2, 1, 16, 0x20, struct.pack("<HH", 0x7FFF, 0x001F))), (2, 16), "RGB",
             bytes([255, 255, 255, 0, 0, 255])),
            # 15-bit pixels, raw or run-length encoded, are re-encoded at 16 bits, not at a picture's 24.
            (self.write("p15.tga", tga_file(2, 2, 1, 15, 0x20, struct.pack("<HH", 0x7FFF, 0x001F))), (2, 16), "RGB",
             bytes([255, 255, 255, 0, 0, 255])),
            (self.write("r15.tga", tga_file(10, 2, 1, 15, 0x20, run_packet(2, struct.pack("<H", 0x001F)))), (2, 16),
             "RGB", bytes([0, 0, 255, 0, 0, 255])),
            (self.write("map.tga", tga_file(1, 2, 1, 8, 0x20, bytes([1, 0]), bytes([1, 2, 3, 4, 5, 6]), map_length=2,
                                       entry_size=24)), (1, 8), "RGB", bytes([6, 5, 4, 3, 2, 1])),
        ]
        bmp = self.path("rgb.bmp")
        write_bmp(bmp, 2, 2, [[(1, 2, 3), (4, 5, 6)], [(7, 8, 9), (10, 11, 12)]])
        cases.append((bmp, (2, 24), "RGB", bytes(range(1, 13))))
        for src, (image_type, depth), kind, body in cases:
            header, (got_kind, _, _, _, got_body) = self.encoded_pam(src)
            self.assertEqual((header[2], header[16], got_kind), (image_type, depth, kind), src)
            if body is not None:
                self.assertEqual(got_body, body, src)
        # TGA in, TGA out: recompressed with the same pixels.
        raw = self.path("raw.tga")
        self.tool("encode", raw, self.path("rle.tga"), "--rle")
        self.assertEqual(self.read("rle.tga")[2], 10)
        self.tool("decode", raw, self.path("raw.pam"))
        self.tool("decode", self.path("rle.tga"), self.path("rle.pam"))
        self.assertEqual(self.read("raw.pam"), self.read("rle.pam"))

    def test_jpeg_and_gif_through_pillow(self):
        Image = pillow()
        Image.new("RGB", (16, 16), (200, 100, 50)).save(self.path("flat.jpg"), quality=95)
        Image.new("L", (16, 16), 77).save(self.path("grey.jpg"), quality=95)
        gif = Image.new("P", (4, 1))
        gif.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255] + [0] * 756)
        gif.putdata([0, 1, 2, 3])
        gif.save(self.path("opaque.gif"))
        gif.save(self.path("clear.gif"), transparency=0)
        header, (kind, _, _, _, body) = self.encoded_pam(self.path("flat.jpg"))
        self.assertEqual((header[16], kind), (24, "RGB"))
        self.assertTrue(all(abs(a - b) <= 3 for a, b in zip(body, bytes([200, 100, 50]) * 256)), body[:6])
        header, (kind, _, _, _, body) = self.encoded_pam(self.path("grey.jpg"))
        self.assertEqual((header[16], kind), (8, "GRAYSCALE"))
        self.assertTrue(all(abs(v - 77) <= 2 for v in body))
        header, (kind, _, _, _, body) = self.encoded_pam(self.path("opaque.gif"))
        self.assertEqual((header[16], kind, body), (24, "RGB", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255])))
        header, (kind, _, _, _, body) = self.encoded_pam(self.path("clear.gif"))
        self.assertEqual((header[16], kind), (32, "RGB_ALPHA"))
        self.assertEqual(body[3::4], bytes([0, 255, 255, 255]))

    def test_broken_and_unknown_inputs(self):
        cases = [
            ("bad.png", b"\x89PNG\r\n\x1a\n" + b"\0" * 30, "broken PNG: "),
            ("bad.jpg", b"\xff\xd8\xff\xe0" + b"\0" * 30, "broken JPEG: "),
            ("bad.bmp", b"BM" + b"\0" * 30, "broken BMP: "),
            ("bad.gif", b"GIF89a" + b"\0" * 30, "broken GIF: "),
            ("cut.ppm", b"P6\n2 2\n255\n\1\2\3", "broken PNM/PAM file: "),
            ("odd.pam", b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n\1\2",
             'PAM tuple type "FOO" of depth 2 is not a picture tgatool reads'),
            ("text.txt", b"hello, this is not a picture of any kind", "not a PNG, JPEG, GIF, BMP, PNM, PAM, WebP or TIFF file, "
             "and not a TGA variant this filter reads (STATUS_BAD_FORMAT -9)"),
            ("cut.tga", rgb_tga(4, 4)[:-3], "the file ends too early (STATUS_READ_FAILED -7)"),
        ]
        for name, data, words in cases:
            src = self.write(name, data)
            _, err = self.tool("encode", src, self.path("out.tga"), expect=1)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.startswith("tgatool: %s: " % src), err)
            self.assertIn(words, err, name)
            self.assertFalse(os.path.exists(self.path("out.tga")))
        self.assertEqual(self.leftovers(), [])

    def test_an_empty_file_is_one_story(self):
        empty = self.write("empty.tga", b"")
        words = "tgatool: %s: shorter than the 18 bytes of a TGA header (STATUS_FAILURE 0)\n" % empty
        for args in (["info", empty], ["info", "--json", empty], ["decode", empty, self.path("e.png")],
                     ["decode", "--out-dir", self.path("o"), empty], ["encode", empty, self.path("e.tga")]):
            _, err = self.tool(*args, expect=1)
            self.assertEqual(err, words, args)

    def test_the_pixel_limit_names_its_option(self):
        tga_src = self.write("p.tga", rgb_tga(100, 50))
        rle_src = self.write("r.tga", tga_file(10, 100, 50, 24, 0x20, run_packet(128, bytes([1, 2, 3])) * 39 + run_packet(20, bytes([1, 2, 3]))))
        png = self.path("p.png")
        write_png(png, 100, 50, 0, [bytes(100)] * 50)
        pgm = self.write("p.pgm", b"P5\n100 50\n255\n" + bytes(5000))
        bmp = self.path("p.bmp")
        write_bmp(bmp, 100, 50, [[(0, 0, 0)] * 100] * 50)
        for args in (["decode", tga_src, self.path("o.png")], ["decode", rle_src, self.path("o.png")],
                     ["encode", tga_src, self.path("o.tga")], ["encode", png, self.path("o.tga")],
                     ["encode", pgm, self.path("o.tga")], ["encode", bmp, self.path("o.tga")]):
            _, err = self.tool(*(args + ["--max-pixels", "4999"]), expect=1)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertIn("limit of 4999 pixels", err, args)
            self.assertIn("--max-pixels", err, args)
            self.tool(*(args + ["--max-pixels", "5000"]))
            self.tool(*(args + ["--max-pixels", "0"]))
        _, err = self.tool("decode", self.write("huge.tga", tga_file(10, 65535, 65535, 32, pixels=b"\xff" + bytes(4))),
                           self.path("h.png"), expect=1)
        self.assertIn("pass the limit of 178956970 pixels a load may decode (--max-pixels raises the limit)", err)


class EncodeDepthTest(DailyTest):
    def test_a_depth_that_loses_alpha_says_so(self):
        write_png(self.path("rgba.png"), 2, 1, 6, [bytes([1, 2, 3, 0, 4, 5, 6, 255])])
        write_png(self.path("half.png"), 2, 1, 6, [bytes([1, 2, 3, 100, 4, 5, 6, 255])])
        write_png(self.path("opaque.png"), 2, 1, 6, [bytes([1, 2, 3, 255, 4, 5, 6, 255])])
        write_png(self.path("ga.png"), 1, 1, 4, [bytes([9, 0])])
        write_png(self.path("trns.png"), 2, 1, 3, [bytes([1, 0])], palette=[(1, 2, 3), (4, 5, 6)], trns=[0])
        lost24 = "warning: 24-bit TGA holds no alpha: the picture's transparency is dropped (a 32-bit save keeps it)"
        lost16 = "warning: 16-bit TGA holds one bit of alpha"
        cases = [("rgba.png", "24", lost24), ("ga.png", "24", lost24), ("trns.png", "24", lost24),
                 ("half.png", "16", lost16), ("rgba.png", "16", None), ("opaque.png", "24", None),
                 ("rgba.png", "32", None), ("half.png", "32", None)]
        for name, depth, words in cases:
            src = self.path(name)
            _, err = self.tool("encode", src, self.path("out.tga"), "--depth", depth)
            if words is None:
                self.assertEqual(err, "", (name, depth))
                continue
            self.assertEqual(len(err.splitlines()), 1, (name, depth))
            self.assertTrue(err.startswith("tgatool: %s: %s" % (src, words)), err)
            _, err = self.tool("encode", "-q", src, self.path("out.tga"), "--depth", depth)
            self.assertEqual(err, "")


class GreyRampTest(DailyTest):
    def test_a_colour_map_that_is_the_grey_ramp_decodes_to_grey(self):
        ramp = bytes(v for i in range(256) for v in (i, i, i))
        ramp16 = bytes(v for i in range(16) for v in (i, i, i))
        ramp32 = bytes(v for i in range(256) for v in (i, i, i, 255))
        off = bytearray(ramp)
        off[3 * 200] = 7
        cases = [
            # (colour map, entry size, pixels, PNG colour type, rows)
            (ramp, 24, [0, 128, 255], 0, [bytes([0, 128, 255])]),
            (ramp16, 24, [3, 15, 200], 0, [bytes([3, 15, 0])]),  # an index past the map is black
            (ramp32, 32, [9, 250, 1], 0, [bytes([9, 250, 1])]),
            (bytes(off), 24, [0, 200, 1], 3, [bytes([0, 200, 1])]),
        ]
        for n, (colour_map, entry_size, pixels, colour_type, rows) in enumerate(cases):
            for image_type in (1, 9):
                data = pixels if image_type == 1 else [b for p in pixels for b in (0, p)]
                src = self.write("m%d-%d.tga" % (n, image_type),
                                 tga_file(image_type, 3, 1, 8, 0x20, bytes(data), colour_map,
                                     map_length=len(colour_map) // (entry_size // 8), entry_size=entry_size))
                self.tool("decode", src, src + ".png")
                got_type, _, _, got_rows, _, _ = read_png(src + ".png")
                self.assertEqual((got_type, got_rows), (colour_type, rows), (n, image_type))
        # Grey survives a round trip: grey PNG, 8-bit TGA (written colour-mapped), grey PNG.
        write_png(self.path("grey.png"), 3, 2, 0, [bytes([0, 7, 255]), bytes([128, 1, 2])])
        self.tool("encode", self.path("grey.png"), self.path("grey.tga"), "--rle")
        self.assertEqual(self.read("grey.tga")[1:3], bytes([1, 9]))
        self.tool("decode", self.path("grey.tga"), self.path("back.png"))
        self.assertEqual(read_png(self.path("back.png"))[:4], read_png(self.path("grey.png"))[:4])


class BatchTest(DailyTest):
    def test_the_same_input_twice_is_decoded_once(self):
        a = self.write("a.tga", grey_tga(1, 1, [4]))
        os.symlink(a, self.path("link.tga"))
        out_dir = self.path("out")
        for names in ([a, a], [a, os.path.join(self.dir.name, ".", "a.tga")], [a, self.path("link.tga")]):
            shutil.rmtree(out_dir, ignore_errors=True)
            _, err = self.tool("decode", "--out-dir", out_dir, *names)
            self.assertEqual(err, "")
            self.assertEqual(os.listdir(out_dir), ["a.png"], names)
        _, err = self.tool("decode", "-v", "--out-dir", out_dir, a, a)
        self.assertIn("tgatool: %s: named more than once; decoded once\n" % a, err)
        self.assertIn("(1 named twice, decoded once)", err)
        # Two different files whose outputs share a name still are not both written.
        os.mkdir(self.path("other"))
        b = os.path.join(self.path("other"), "a.tga")
        with open(b, "wb") as f:
            f.write(grey_tga(1, 1, [5]))
        _, err = self.tool("decode", "--out-dir", out_dir, a, b, expect=1)
        self.assertEqual(err, "tgatool: %s: its output %s would replace that of an earlier input\n"
                         % (b, os.path.join(out_dir, "a.png")))

    def test_jobs_give_the_same_files_and_messages_in_the_same_order(self):
        inputs = []
        for i in range(24):
            data = rgb_tga(40 + i, 30, seed=i) if i % 5 else rgb_tga(40, 30)[:-7 - i]
            inputs.append(self.write("f%02d.tga" % i, data))
        umask = os.umask(0o022)
        os.umask(umask)
        results = {}
        for jobs in ("1", "8"):
            for form in ("png", "pam"):
                out_dir = self.path("out-%s-%s" % (jobs, form))
                _, err = self.tool("decode", "-v", "-j", jobs, "--format", form, "--out-dir", out_dir, *inputs,
                                   expect=1)
                files = {}
                for name in sorted(os.listdir(out_dir)):
                    with open(os.path.join(out_dir, name), "rb") as f:
                        files[name] = f.read()
                    # Every job's file gets the user's usual permissions.
                    self.assertEqual(os.stat(os.path.join(out_dir, name)).st_mode & 0o777, 0o666 & ~umask, name)
                results[(jobs, form)] = (err.replace(out_dir, "OUT"), files)
        for form in ("png", "pam"):
            self.assertEqual(results[("1", form)], results[("8", form)], form)
            err, files = results[("1", form)]
            self.assertEqual(len(files), 19)
            lines = err.splitlines()
            self.assertEqual(len(lines), 25)
            self.assertEqual([line.split(": ")[1] for line in lines if line.startswith("tgatool: ")],
                             [self.path("f%02d.tga" % i) for i in range(0, 24, 5)])
            self.assertEqual([line.split(" -> ")[0] for line in lines[:-1] if " -> " in line],
                             [self.path("f%02d.tga" % i) for i in range(24) if i % 5])

    def test_threads_read_a_file_in_parts_to_the_same_picture(self):
        # Every origin, raw; an RLE file and a cut raw file decode on one thread whatever is asked.
        cases = [("d%02x.tga" % d, tga_file(2, 37, 23, 24, d, bytes((i * 11) & 0xFF for i in range(37 * 23 * 3))))
                 for d in (0x00, 0x10, 0x20, 0x30)]
        cases.append(("rle.tga", tga_file(10, 5, 9, 24, 0, run_packet(5, bytes([1, 2, 3])) * 9)))
        cases.append(("cut.tga", tga_file(2, 37, 23, 24, 0, bytes(37 * 3 * 10))))
        for name, data in cases:
            src = self.write(name, data)
            outcomes = []
            for threads in ("1", "4", "64"):
                out = self.path("%s-%s.png" % (name, threads))
                result = subprocess.run([TGATOOL, "decode", "--threads", threads, src, out], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                outcomes.append((result.returncode, result.stderr,
                                 read_png(out) if os.path.exists(out) else None))
            self.assertEqual(outcomes[1], outcomes[0], name)
            self.assertEqual(outcomes[2], outcomes[0], name)
            self.assertEqual(outcomes[0][0], 1 if name == "cut.tga" else 0, outcomes[0][1])
        for bad in ("0", "65", "x"):
            _, err = self.tool("decode", "--threads", bad, self.path(cases[0][0]), self.path("x.png"), expect=2)
            self.assertIn("--threads takes a count from 1 to 64", err)

    def test_png_levels(self):
        src = self.write("flat.tga", tga_file(2, 64, 64, 24, 0x20, bytes([10, 20, 30]) * 4096))
        sizes = {}
        for options in (["--png-level", "0"], ["--png-level", "9"], ["--png-level=1"], ["--fast"], []):
            out = self.path("o%s.png" % "".join(options))
            self.tool("decode", *(options + [src, out]))
            self.assertEqual(read_png(out)[3], [bytes([30, 20, 10]) * 64] * 64)
            sizes[" ".join(options)] = self.read(os.path.basename(out))
        self.assertGreater(len(sizes["--png-level 0"]), 3 * 64 * 64)
        self.assertLess(len(sizes["--png-level 9"]), len(sizes["--png-level 0"]) / 20)
        self.assertEqual(sizes["--fast"], sizes["--png-level=1"])
        self.assertNotEqual(sizes["--fast"], sizes[""])



def tga2_file(image_id, descriptor, author, date, software, version, letter):
    """A 2 x 1 32-bit TGA 2.0 file with an image ID, an extension area and a footer."""
    body = tga_file(2, 2, 1, 32, descriptor, bytes([1, 2, 3, 4, 5, 6, 7, 8]), image_id=image_id, x_origin=3, y_origin=4)
    return with_tga2_ending(body, author=author, date=date, software=software, version=version, letter=letter)


def text_records(out):
    # Not strip(): a value may be empty, and its line end in ": ".
    return [[tuple(line.split(": ", 1)) for line in block.split("\n")] for block in out.rstrip("\n").split("\n\n")]


class FullerInfoTest(DailyTest):
    def assert_same_facts(self, text_pairs, record):
        """One file's 'key: value' lines and its JSON object: the same keys, in the same order,
        with the same values."""
        import json
        obj = json.loads(record)
        self.assertEqual([k for k, _ in text_pairs], list(obj.keys()))
        for key, shown in text_pairs:
            value = obj[key]
            if value is None:
                self.assertEqual(shown, "none", key)
            elif isinstance(value, bool):
                self.assertEqual(shown, "yes" if value else "no", key)
            elif isinstance(value, int):
                self.assertEqual(int(shown.split(" ")[0], 0), value, key)
            elif isinstance(value, float):
                self.assertEqual(float(shown.split(" ")[0]), value, key)
            else:
                self.assertEqual(shown, value, key)
        return obj

    def test_text_and_json_tell_the_same_facts(self):
        import json
        first = self.write("first.tga", tga2_file(b"made here\0", 0x38, b"Ann Example", (12, 24, 2026, 10, 20, 30),
                                                  b"Paint", 210, b"b"))
        second = self.write("second.tga", tga_file(9, 3, 2, 8, 0x20, bytes([0x85, 1]), bytes(range(12)), map_length=3,
                                              entry_size=32, first_entry=5, image_id=b"\x01\x02\xff"))
        bad = self.write("bad.tga", b"\0" * 5)
        out, err = self.tool("info", first, second, bad, expect=1)
        json_out, json_err = self.tool("info", "--json", first, second, bad, expect=1)
        self.assertEqual(err, json_err)
        self.assertEqual(err, "tgatool: %s: shorter than the 18 bytes of a TGA header (STATUS_FAILURE 0)\n" % bad)
        lines = json_out.splitlines()
        self.assertEqual(len(lines), 2)
        records = text_records(out)
        one = self.assert_same_facts(records[0], lines[0])
        two = self.assert_same_facts(records[1], lines[1])
        self.assertEqual({k: one[k] for k in ("file", "origin", "x_origin", "y_origin", "attribute_bits", "image_id",
                                               "image_id_hex", "tga2_footer", "extension_area", "author", "date",
                                               "software")},
                         {"file": first, "origin": "top-right", "x_origin": 3, "y_origin": 4, "attribute_bits": 8,
                          "image_id": "made here", "image_id_hex": None, "tga2_footer": True, "extension_area": True,
                          "author": "Ann Example", "date": "2026-12-24 10:20:30", "software": "Paint 2.10b"})
        self.assertEqual({k: two[k] for k in ("image_type", "origin", "colour_map_type", "colour_map_first",
                                               "colour_map_length", "colour_map_entry_size", "image_id",
                                               "image_id_hex", "tga2_footer", "author")},
                         {"image_type": 9, "origin": "top-left", "colour_map_type": 1, "colour_map_first": 5,
                          "colour_map_length": 3, "colour_map_entry_size": 32, "image_id": None,
                          "image_id_hex": "0102ff", "tga2_footer": False, "author": None})
        # Standard input: the same facts, under the name '-'.
        with open(first, "rb") as f:
            piped = self.run_tool(["info", "--json", "-"], expect=0, stdin=f).stdout.decode()
        self.assertEqual(json.loads(piped), dict(one, file="-"))

    def test_info_agrees_with_the_corpus_reference(self):
        import json
        if not CORPUS or not os.path.isdir(os.path.join(CORPUS, "ref")):
            missing("the shared corpus's reference records are not at %s (--corpus)" % CORPUS)
        keys = {"width": "width", "height": "height", "bits_per_pixel": "depth", "image_type": "image_type",
                "origin": "origin", "x_origin": "x_origin", "y_origin": "y_origin",
                "attribute_bits": "attribute_bits", "colour_map_type": "colormap_type",
                "colour_map_first": "cmap_first_index", "colour_map_length": "cmap_length",
                "colour_map_entry_size": "cmap_entry_size", "image_id_length": "id_length",
                "file_size": "file_bytes", "tga2_footer": "tga2_footer"}
        refs = sorted(name for name in os.listdir(os.path.join(CORPUS, "ref")) if name.endswith(".json"))
        described = 0
        for name in refs:
            with open(os.path.join(CORPUS, "ref", name)) as f:
                ref = json.load(f)
            path = os.path.join(CORPUS, "tga", ref["file"])
            result = self.run_tool(["info", "--json", path])
            if result.returncode != 0:
                self.assertEqual(len(result.stderr.decode().splitlines()), 1, name)
                continue
            described += 1
            obj = json.loads(result.stdout)
            self.assertEqual({k: obj[k] for k in keys}, {k: ref[r] for k, r in keys.items()}, name)
            if obj["image_id"] is not None:
                self.assertEqual(obj["image_id"], ref["image_id_text"], name)
            elif ref["id_length"]:
                self.assertEqual(obj["image_id_hex"], ref["image_id_hex"], name)
            text = self.run_tool(["info", path], expect=0).stdout.decode()
            self.assert_same_facts(text_records(text)[0], result.stdout.decode())
        self.assertGreater(described, len(refs) * 9 // 10)


class AlphaAndStampTest(DailyTest):
    """What info tells of the extension area, the alpha decode gives (--alpha), and the
    postage stamp (--thumbnail)."""

    def info(self, name, data):
        import json
        path = self.write(name, data)
        out = self.run_tool(["info", "--json", path], expect=0).stdout.decode()
        text = self.run_tool(["info", path], expect=0).stdout.decode()
        FullerInfoTest.assert_same_facts(self, text_records(text)[0], out)
        return json.loads(out), text

    def decode_png(self, name, data, *options, expect=0):
        src = self.write(name, data)
        out = self.path(name + ".png")
        result = self.run_tool(["decode"] + list(options) + [src, out], expect=expect)
        if expect != 0:
            self.assertFalse(os.path.exists(out))
            return result.stderr.decode()
        colour_type, width, height, rows, _, _ = read_png(out)
        return colour_type, width, height, rows

    def test_info_tells_the_whole_extension_area(self):
        body = tga_file(2, 2, 1, 24, 0x20, bytes(range(6)))
        stamp = postage_stamp(1, 1, bytes([9, 8, 7]))
        data = with_tga2_ending(body, stamp=stamp, author=b"Ann", comments=(b"one", b"", b"", b"four\x1b[2J"),
                                date=(7, 4, 2025, 1, 2, 3), job=b"Proof", job_time=(2, 30, 0), software=b"Paint",
                                version=123, letter=b"a", key_colour=0xFF00FF00, pixel_aspect=(16, 15),
                                gamma=(22, 10))
        facts, text = self.info("full.tga", data)
        self.assertEqual({k: facts[k] for k in (
            "author", "comment_1", "comment_2", "comment_4", "date", "job_name", "job_time", "software",
            "key_colour", "pixel_aspect", "gamma", "attribute_type", "postage_stamp_offset", "postage_stamp_width",
            "postage_stamp_height", "colour_correction_offset", "scan_line_offset", "alpha", "problems")},
            {"author": "Ann", "comment_1": "one", "comment_2": "", "comment_4": "four?[2J",
             "date": "2025-07-04 01:02:03", "job_name": "Proof", "job_time": "2:30:00", "software": "Paint 1.23a",
             "key_colour": 0xFF00FF00, "pixel_aspect": round(16 / 15, 5), "gamma": 2.2, "attribute_type": 0,
             "postage_stamp_offset": len(body), "postage_stamp_width": 1, "postage_stamp_height": 1,
             "colour_correction_offset": 0, "scan_line_offset": 0, "alpha": "none", "problems": None})
        # The text form starts as it always has; the extension area's keys come after.
        self.assertTrue(text.startswith("file: %s\nformat_id: 4 (TGA)\nwidth: 2\nheight: 1\nbits_per_pixel: 24\n"
                                        % self.path("full.tga")), text)
        self.assertIn("\nsoftware: Paint 1.23a\ncomment_1: one\n", text)
        self.assertIn("\npixel_aspect: 1.06667 (16/15)\n", text)

        # What lies is left out and said.
        lying = with_tga2_ending(body, area=extension_area(size=300))
        facts, text = self.info("lying.tga", lying)
        self.assertEqual((facts["tga2_footer"], facts["extension_area"], facts["author"]), (True, False, None))
        self.assertEqual(facts["problems"], "the extension area's size field says 300, not 495")
        self.assertIn("\nproblems: the extension area's size field says 300, not 495\n", text)

    def test_sixteen_bit_alpha_where_the_file_declares_it(self):
        pixels = struct.pack("<HH", 0x7C00, 0x83E0)  # red with bit 15 clear, green with it set
        rgba = [bytes([255, 0, 0, 0, 0, 255, 0, 255])]
        rgb = [bytes([255, 0, 0, 0, 255, 0])]
        cases = [
            ("declared", tga_file(2, 2, 1, 16, 0x21, pixels), (), 6, rgba),
            ("declared by the extension area", with_tga2_ending(tga_file(2, 2, 1, 16, 0x20, pixels), attribute_type=3),
             (), 6, rgba),
            ("undeclared", tga_file(2, 2, 1, 16, 0x20, pixels), (), 2, rgb),
            ("undeclared, kept", tga_file(2, 2, 1, 16, 0x20, pixels), ("--alpha", "keep"), 6, rgba),
            ("declared, made opaque", tga_file(2, 2, 1, 16, 0x21, pixels), ("--alpha=opaque",), 2, rgb),
            ("declared, RLE", tga_file(10, 2, 1, 16, 0x21, b"\x01" + pixels), (), 6, rgba),
        ]
        for name, data, options, colour_type, rows in cases:
            got_type, _, _, got_rows = self.decode_png(name.replace(" ", "_") + ".tga", data, *options)
            self.assertEqual((got_type, got_rows), (colour_type, rows), name)

    def test_alpha_policies_of_32_bit_files(self):
        zero = tga_file(2, 2, 1, 32, 0x20, bytes([10, 20, 30, 0, 40, 50, 60, 0]))
        premultiplied = with_tga2_ending(tga_file(2, 2, 1, 32, 0x28, bytes([40, 80, 120, 128, 1, 2, 3, 0])),
                                         attribute_type=4)
        cases = [
            ("all zero", zero, (), 6, [bytes([30, 20, 10, 255, 60, 50, 40, 255])]),
            ("all zero, kept", zero, ("--alpha", "keep"), 6, [bytes([30, 20, 10, 0, 60, 50, 40, 0])]),
            ("all zero, made opaque", zero, ("--alpha", "opaque"), 2, [bytes([30, 20, 10, 60, 50, 40])]),
            ("all zero, declared", tga_file(2, 2, 1, 32, 0x28, bytes([10, 20, 30, 0, 40, 50, 60, 0])), (), 6,
             [bytes([30, 20, 10, 0, 60, 50, 40, 0])]),
            ("attribute type 0", with_tga2_ending(tga_file(2, 2, 1, 32, 0x28, bytes([10, 20, 30, 9, 40, 50, 60, 0])),
                                                  attribute_type=0), (), 2, [bytes([30, 20, 10, 60, 50, 40])]),
            ("premultiplied", premultiplied, (), 6, [bytes([239, 159, 80, 128, 3, 2, 1, 0])]),
        ]
        for name, data, options, colour_type, rows in cases:
            got_type, _, _, got_rows = self.decode_png(name.replace(" ", "_") + ".tga", data, *options)
            self.assertEqual((got_type, got_rows), (colour_type, rows), name)
        self.assertIn("--alpha takes auto, keep or opaque, not none",
                      self.decode_png("bad.tga", zero, "--alpha", "none", expect=2))

    def test_thumbnail_writes_the_postage_stamp(self):
        body = tga_file(2, 4, 4, 24, 0x00, bytes(range(48)))
        stamp = postage_stamp(2, 1, bytes([1, 2, 3, 4, 5, 6]))
        data = with_tga2_ending(body, stamp=stamp, software=b"Stamper")
        colour_type, width, height, rows = self.decode_png("stamped.tga", data, "--thumbnail")
        self.assertEqual((colour_type, width, height, rows), (2, 2, 1, [bytes([3, 2, 1, 6, 5, 4])]))
        # Standard input, and a batch, give the same stamp.
        with open(self.path("stamped.tga"), "rb") as f:
            piped = self.run_tool(["decode", "--thumbnail", "-", self.path("piped.png")], expect=0, stdin=f)
        self.assertEqual(piped.stderr, b"")
        self.assertEqual(read_png(self.path("piped.png"))[3], rows)
        self.run_tool(["decode", "--thumbnail", "--out-dir", self.path("stamps"), self.path("stamped.tga")], expect=0)
        self.assertEqual(read_png(os.path.join(self.path("stamps"), "stamped.png"))[3], rows)
        # Without a stamp there is nothing to write, and the tool says why.
        plain = self.write("plain.tga", body)
        result = self.run_tool(["decode", "--thumbnail", plain, self.path("plain.png")], expect=1)
        self.assertEqual(result.stderr.decode(), "tgatool: %s: the file has no postage stamp\n" % plain)
        self.assertFalse(os.path.exists(self.path("plain.png")))
        broken = self.write("broken.tga", with_tga2_ending(body, stamp=postage_stamp(9, 9, bytes(6))))
        self.assertIn("the postage stamp is not sound: the postage stamp at byte 66, 9 x 9 pixels, overlaps the "
                      "extension area", self.run_tool(["decode", "--thumbnail", broken, self.path("b.png")],
                                                      expect=1).stderr.decode())
class EncodeTrailerTest(DailyTest):
    """What encode writes after the pixels, the origin it writes them from, and saves that do
    not fit where they go."""

    EXTENSION = TGA["TGA_EXTENSION_SIZE"]
    FOOTER = TGA["TGA_FOOTER_SIZE"]

    def rgba_png(self, name, width, height):
        rows = [bytes((x * 5 + y * 3 + c * 50) & 0xFF for x in range(width) for c in range(4)) for y in range(height)]
        write_png(self.path(name), width, height, 6, rows)
        return self.path(name)

    def extension(self, data):
        footer = data[-self.FOOTER:]
        self.assertEqual(footer[TGA["TGA_FOOTER_SIGNATURE_AT"]:], FOOTER_SIGNATURE)
        at = struct.unpack_from("<I", footer, TGA["TGA_FOOTER_EXTENSION_OFFSET_AT"])[0]
        return data[at:at + self.EXTENSION]

    @staticmethod
    def text(area, at, size):
        return area[at:at + size].split(b"\0")[0].decode()

    def test_author_comments_origin_and_thumbnail_are_written(self):
        png = self.rgba_png("in.png", 90, 45)
        out = self.path("out.tga")
        self.tool("encode", "--author", "A. Painter", "--comment", "first line", "--comment", "second line",
                  "--origin", "top-left", "--thumbnail", png, out)
        data = self.read("out.tga")
        self.assertEqual(data[TGA["TGA_DESCRIPTOR_AT"]], TGA["TGA_DESCRIPTOR_TOP_TO_BOTTOM"] | 8)
        area = self.extension(data)
        self.assertEqual(self.text(area, TGA["TGA_EXTENSION_AUTHOR_AT"], 41), "A. Painter")
        comments = [self.text(area, TGA["TGA_EXTENSION_COMMENTS_AT"] + 81 * i, 81) for i in range(4)]
        self.assertEqual(comments, ["first line", "second line", "", ""])
        self.assertEqual(self.text(area, TGA["TGA_EXTENSION_SOFTWARE_AT"], 41), "tgafilter")
        self.assertEqual(area[TGA["TGA_EXTENSION_ATTRIBUTE_TYPE_AT"]], TGA["TGA_ATTRIBUTES_ALPHA"])
        stamp = struct.unpack_from("<I", area, TGA["TGA_EXTENSION_POSTAGE_STAMP_AT"])[0]
        self.assertEqual(stamp, TGA["TGA_HEADER_SIZE"] + 90 * 45 * 4)
        self.assertEqual((data[stamp], data[stamp + 1]), (64, 32))
        # The pixels are the same as those of a bottom-left file, top row first.
        self.tool("encode", png, self.path("bottom.tga"))
        self.tool("decode", out, self.path("top.png"))
        self.tool("decode", self.path("bottom.tga"), self.path("bottom.png"))
        self.assertEqual(read_png(self.path("top.png")), read_png(self.path("bottom.png")))
        info, _ = self.tool("info", "--json", out)
        self.assertIn('"author": "A. Painter"', info)

    def test_plain_writes_the_filters_bytes_alone(self):
        png = self.rgba_png("in.png", 7, 3)
        self.tool("encode", "--plain", png, self.path("plain.tga"))
        self.tool("encode", png, self.path("full.tga"))
        plain, full = self.read("plain.tga"), self.read("full.tga")
        self.assertEqual(len(plain), TGA["TGA_HEADER_SIZE"] + 7 * 3 * 4)
        self.assertEqual(plain[TGA["TGA_DESCRIPTOR_AT"]], 0)
        self.assertEqual(len(full), len(plain) + self.EXTENSION + self.FOOTER)
        descriptor = TGA["TGA_DESCRIPTOR_AT"]
        self.assertEqual(full[:descriptor] + full[descriptor + 1:len(plain)], plain[:descriptor] + plain[descriptor + 1:])

    def test_refused_options_are_usage_errors(self):
        png = self.rgba_png("in.png", 2, 2)
        cases = [(["--author", "x" * 41], "the author holds at most 40 characters; this one has 41"),
                 (["--comment", "\u00e9t\u00e9"], "printable ASCII"),
                 (["--comment", "c" * 81], "comment line 1 holds at most 80 characters"),
                 (["--comment", "1", "--comment", "2", "--comment", "3", "--comment", "4", "--comment", "5"],
                  "--comment is given at most four times"),
                 (["--origin", "middle"], "--origin takes bottom-left or top-left, not middle"),
                 (["--plain", "--author", "me"], "a plain save"),
                 (["--plain", "--origin", "top-left"], "a plain save"),
                 (["--plain", "--thumbnail"], "a plain save")]
        for options, words in cases:
            _, err = self.tool("encode", *options, png, self.path("out.tga"), expect=2)
            self.assertTrue(err.startswith("tgatool: encode: "), err)
            self.assertIn(words, err, options)
            self.assertNotIn("out.tga", self.listing())

    def test_a_full_file_system_keeps_the_old_file(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        small = self.path("small")
        os.mkdir(small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small], stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", small])
        good = os.path.join(small, "good.tga")
        self.tool("encode", self.rgba_png("good.png", 200, 200), good)
        with open(good, "rb") as f:
            original = f.read()
        large = self.rgba_png("large.png", 600, 600)
        _, err = self.tool("encode", large, good, expect=1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("tgatool: %s: cannot write: No space left on device" % good), err)
        self.assertEqual(os.listdir(small), ["good.tga"])
        with open(good, "rb") as f:
            self.assertEqual(f.read(), original)

    def test_a_file_size_limit_keeps_the_old_file(self):
        png = self.rgba_png("in.png", 100, 100)
        for ignored in (False, True):
            def limit(ignored=ignored):
                resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
                if ignored:
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            self.write("kept.tga", b"precious")
            result = self.run_tool(["encode", png, self.path("kept.tga")], preexec_fn=limit)
            if ignored:
                self.assertEqual(result.returncode, 1)
                self.assertIn("cannot write: File too large", result.stderr.decode())
            else:
                self.assertEqual(result.returncode, -signal.SIGXFSZ)
            self.assertEqual(self.leftovers(), [], ignored)
            self.assertEqual(self.read("kept.tga"), b"precious")

    def test_dev_full_fails_however_large_the_file(self):
        # Within one block the failure shows when the file is closed; past it, at the write.
        for side in (8, 700):
            _, err = self.tool("encode", self.rgba_png("in.png", side, side), "/dev/full", expect=1)
            self.assertTrue(err.startswith("tgatool: /dev/full: cannot write: No space left on device"), err)


def main():
    global TGATOOL, KERNEL, CORPUS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--corpus", help="the shared corpus of public TGA files, with ref/*.json")
    args, rest = parser.parse_known_args()
    TGATOOL, KERNEL = os.path.abspath(args.tgatool), os.path.abspath(args.kernel)
    CORPUS = os.path.abspath(args.corpus) if args.corpus else None
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)


if __name__ == "__main__":
    main()
