#!/usr/bin/env python3
"""tgatool as a person uses it: commands, conversions, messages, exit codes, outputs. Here the
commands one by one; daily use (targets, signals, options, inputs, batches) in
cli_daily_test.py and the TGA 2.0 metadata (info, alpha, stamps, what encode writes after the
pixels) in cli_tga2_test.py, which this program runs too.

Files are crafted here byte by byte; PNG outputs are checked with the small PNG reader of
tests/support/tga_test_support.py (on PYTHONPATH), so this test needs nothing but python3 and
the tool, except Pillow for making the JPEG and GIF inputs of one test (skipped without it, a
failure on CI, whose set-up installs it).
"""

import os
import resource
import struct
import subprocess

from tga_file import header, raw_packet, run_packet, tga_file
from tga_test_support import read_png, write_png

import cli_daily_test
import cli_support as cli
import cli_tga2_test


class UsageTest(cli.ToolTest):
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
        _, err = self.tool("--filter", cli.KERNEL, "info", "x.tga", expect=1)
        self.assertIn("not a filter library: it has no entry point fltInfo", err)


class InfoTest(cli.ToolTest):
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


class DecodeTest(cli.ToolTest):
    def decode_pam(self, name, data):
        src = self.write(name, data)
        self.tool("decode", src, self.path(name + ".pam"))
        return cli.read_pam(self.path(name + ".pam"))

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
            ("deep.tga", tga_file(2, 1, 1, 40, pixels=bytes(5)), "40-bit colour pixels are not read"),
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
        # A picture without pixels is not loaded, as no path loads or saves one.
        empty = self.write("empty-picture.tga", tga_file(2, 0, 3, 24))
        for out in ("empty-picture.png", "empty-picture.pam"):
            _, err = self.tool("decode", empty, self.path(out), expect=1)
            self.assertEqual(err, "tgatool: %s: the picture has no pixels (0 x 3)\n" % empty)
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
        result = subprocess.run([cli.TGATOOL, "decode", "--format", "pam", "--out-dir", out_dir] + paths,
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


class EncodeTest(cli.ToolTest):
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
                # The descriptor declares the alpha bits of 32-bit files and the default origin, top-left.
                self.assertEqual((got_type, got_depth, descriptor),
                                 (image_type + (8 if rle else 0), depth, (8 if depth == 32 else 0) | 0x20), name)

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
                got = cli.read_pam(out + ".pam")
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
            result = subprocess.run([cli.TGATOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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


class DemoTest(cli.ToolTest):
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


class StreamsTest(cli.ToolTest):
    """Standard input and output, pipes, and what a load reserves before the filter speaks."""

    def run_tool(self, args, stdin=b"", expect=0, limit=None):
        def limit_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        result = subprocess.run([cli.TGATOOL] + args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=limit_address_space if limit else None)
        self.assertEqual(result.returncode, expect, "tgatool %s\nstderr: %s" % (" ".join(args), result.stderr.decode()))
        return result.stdout, result.stderr.decode()

    def test_dash_is_standard_input_and_output(self):
        pixels = run_packet(3, bytes([1, 2, 3])) + raw_packet(bytes([4, 5, 6]), bytes([7, 8, 9]), bytes([10, 11, 12]))
        data = tga_file(10, 3, 2, 24, descriptor=0x20, pixels=pixels)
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
        result = subprocess.run([cli.TGATOOL, "decode", "/dev/stdin", self.path("pipe.png")], stdin=reader,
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


def load_tests(loader, tests, pattern):
    for module in (cli_daily_test, cli_tga2_test):
        tests.addTests(loader.loadTestsFromModule(module))
    return tests


if __name__ == "__main__":
    cli.main()
