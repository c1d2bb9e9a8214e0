#!/usr/bin/env python3
"""`tgatool info --check`: every file read to its end and its problems named, exit 1 when one
is damaged. Crafted files with each fault (cut short, the last RLE packet past the picture,
indices no colour-map entry holds, bytes nothing accounts for, unsound TGA 2.0 areas), the
saves of every form tgatool writes (all sound), the shared corpus held to the list of files the
check calls damaged, and the memory of a check of a file that claims a huge picture.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import unittest

from tga_file import RLE, TOP_TO_BOTTOM, TRUE_COLOUR, extension_area, footer, raw_packet, run_packet, tga_file
from tga_test_support import TGA, FolderTest, missing, pattern_rgba, pillow, save_png

TGATOOL = None
CORPUS = None
PEAK = None
# A check's peak memory, whatever the picture its header claims.
CHECK_PEAK = 64 << 20

GREY, MAPPED = TGA["TGA_TYPE_GREY"], TGA["TGA_TYPE_COLOUR_MAPPED"]


def grey_map(entries):
    return b"".join(bytes([v, v, v]) for v in range(entries))


def mapped(width, height, pixels, entries, first=0, image_type=MAPPED, map_type=None, map_bytes=None):
    """An 8-bit colour-mapped file whose map holds `entries` greys of 24 bits from `first`."""
    return tga_file(image_type, width, height, 8, TOP_TO_BOTTOM, pixels,
                    grey_map(entries) if map_bytes is None else map_bytes, map_type, entries, 24, first)


RAW_24 = tga_file(TRUE_COLOUR, 4, 3, 24, TOP_TO_BOTTOM, bytes(range(36)))
EXTENSION = extension_area()

# name, the file's bytes, the phrases its damage must name (none: sound).
CASES = [
    ("sound_raw_24", RAW_24, []),
    ("sound_rle_grey", tga_file(GREY | RLE, 10, 3, 8, TOP_TO_BOTTOM, run_packet(30, b"\x07")), []),
    ("sound_rle_runs_and_literals",
     tga_file(TRUE_COLOUR | RLE, 5, 2, 24, TOP_TO_BOTTOM,
              run_packet(3, b"abc") + raw_packet(*(bytes(range(i, i + 3)) for i in range(0, 21, 3)))), []),
    ("sound_mapped", mapped(3, 2, bytes([0, 1, 2, 3, 4, 5]), 6), []),
    ("sound_with_extension_and_footer", RAW_24 + EXTENSION + footer(len(RAW_24)), []),
    # A header that claims 16383 x 16383 and 100 bytes of pixels: 118 bytes in all.
    ("huge_claim_118_bytes", tga_file(TRUE_COLOUR, 16383, 16383, 24, TOP_TO_BOTTOM, bytes(100)),
     ["cut short: it ends at byte 118 with 33 of the 268402689 pixels of the 16383 x 16383 picture"]),
    ("raw_cut_in_half", RAW_24[:18 + 18], ["cut short: it ends at byte 36 with 6 of the 12 pixels", "(50.0%)"]),
    ("rle_cut_in_a_packet",
     tga_file(TRUE_COLOUR | RLE, 4, 4, 24, TOP_TO_BOTTOM, run_packet(8, b"xyz") + raw_packet(*[b"abc"] * 4)[:7]),
     ["cut short: it ends at byte", "with 8 of the 16 pixels"]),
    # As a writer's 8-bit RLE grey file did: its last packet runs 19 pixels past the picture.
    ("last_rle_packet_past_the_picture",
     tga_file(GREY | RLE, 10, 3, 8, TOP_TO_BOTTOM, run_packet(11, b"\x05") + run_packet(38, b"\x09")),
     ["the last RLE packet runs 19 pixels past the 10 x 3 picture"]),
    ("literal_packet_past_the_picture", tga_file(GREY | RLE, 2, 2, 8, TOP_TO_BOTTOM, raw_packet(*[b"\0"] * 5)),
     ["the last RLE packet runs 1 pixel past the 2 x 2 picture"]),
    ("trailing_bytes_without_footer", RAW_24 + bytes(7),
     ["7 bytes follow the pixels, which end at byte 54, and no TGA 2.0 footer accounts for them"]),
    ("gap_before_the_extension_area", RAW_24 + bytes(3) + EXTENSION + footer(len(RAW_24) + 3),
     ["3 bytes lie between the pixels, which end at byte 54, and the first TGA 2.0 area (byte 57)"]),
    ("gap_before_the_footer", RAW_24 + bytes(5) + footer(),
     ["5 bytes lie between the pixels, which end at byte 54, and the footer (byte 59)"]),
    ("indices_past_the_map", mapped(3, 2, bytes([0, 2, 3, 4, 5, 9]), 3, first=2),
     ["3 pixels index no colour-map entry (the map holds entries 2 to 4)"]),
    ("rle_run_past_the_map", mapped(4, 1, run_packet(4, b"\x07"), 2, image_type=MAPPED | RLE),
     ["4 pixels index no colour-map entry (the map holds entries 0 to 1)"]),
    # Colour-map type 0 with a length, which the filter reads as no map.
    ("mapped_without_a_map", mapped(2, 1, bytes([0, 1]), 2, map_type=TGA["TGA_NO_COLOUR_MAP"], map_bytes=b""),
     ["2 pixels index no colour-map entry (the file has no colour map)"]),
    ("cut_in_the_colour_map", mapped(2, 1, b"", 256, map_bytes=bytes(10)),
     ["cut short in its image ID or colour map: it has 28 bytes, the pixels would begin at byte 786"]),
    ("extension_area_inside_the_pixels", RAW_24 + EXTENSION + footer(20),
     ["the extension area at byte 20 lies inside the header, colour map or pixels",
      "bytes lie between the pixels, which end at byte 54, and the footer"]),
    ("every_fault_at_once", tga_file(GREY | RLE, 2, 2, 8, TOP_TO_BOTTOM, raw_packet(*[b"\0"] * 5) + bytes(2)),
     ["runs 1 pixel past", "2 bytes follow the pixels"]),
]


def tool(*args, stdin=None):
    return subprocess.run([TGATOOL] + list(args), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class CheckTest(FolderTest):
    folder_prefix = "tgatool-check-"

    def checked(self, path, *more):
        result = tool("info", "--check", "--json", path, *more)
        records = [json.loads(line) for line in result.stdout.decode().splitlines()]
        return result, records

    def test_each_fault_is_named_and_sound_files_pass(self):
        for name, data, phrases in CASES:
            with self.subTest(name):
                path = self.write(name + ".tga", data)
                result, records = self.checked(path)
                self.assertEqual(result.returncode, 1 if phrases else 0, result.stderr.decode())
                record = records[0]
                self.assertEqual(record["damaged"], bool(phrases), record["damage"])
                if not phrases:
                    self.assertIsNone(record["damage"])
                for phrase in phrases:
                    self.assertIn(phrase, record["damage"])
                # The same from standard input (where info reads it there: not a picture past the
                # limits of a load), and in the text form.
                if tool("info", "-", stdin=data).returncode == 0:
                    piped = tool("info", "--check", "--json", "-", stdin=data)
                    self.assertEqual(json.loads(piped.stdout)["damage"], record["damage"])
                text = tool("info", "--check", path).stdout.decode()
                self.assertIn("damaged: %s\n" % ("yes" if phrases else "no"), text)

    def test_without_check_nothing_changes(self):
        path = self.write("cut.tga", RAW_24[:30])
        result = tool("info", "--json", path)
        self.assertEqual(result.returncode, 0)
        self.assertNotIn("damaged", json.loads(result.stdout))
        # With it, the facts are the same and the check's keys follow them.
        checked = json.loads(tool("info", "--json", "--check", path).stdout)
        facts = json.loads(result.stdout)
        self.assertEqual({k: v for k, v in checked.items() if k not in ("damaged", "damage")}, facts)
        self.assertEqual(list(checked)[-2:], ["damaged", "damage"])

    def test_a_named_pipe_is_read_once(self):
        fifo = self.path("pipe.tga")
        os.mkfifo(fifo)
        data = CASES[[c[0] for c in CASES].index("last_rle_packet_past_the_picture")][1]
        writer = subprocess.Popen(["sh", "-c", 'cat > "$1"', "sh", fifo], stdin=subprocess.PIPE)
        writer.stdin.write(data)
        writer.stdin.close()
        result = subprocess.run([TGATOOL, "info", "--check", "--json", fifo], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=20)
        writer.wait(timeout=20)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        record = json.loads(result.stdout)
        self.assertEqual((record["width"], record["damage"]), (10, "the last RLE packet runs 19 pixels past the "
                                                                    "10 x 3 picture"))

    def test_one_damaged_file_among_several_fails_the_run(self):
        sound, cut = self.write("sound.tga", RAW_24), self.write("cut.tga", RAW_24[:30])
        result, records = self.checked(sound, cut, sound)
        self.assertEqual(result.returncode, 1)
        self.assertEqual([r["damaged"] for r in records], [False, True, False])
        # A file the filter refuses is said so, as info says it, and fails the run too.
        result, records = self.checked(sound, self.write("short.tga", b"\0" * 5))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(records), 1)
        self.assertIn("shorter than the 18 bytes of a TGA header", result.stderr.decode())

    def test_every_form_tgatool_writes_is_sound(self):
        source = os.path.join(self.dir.name, "source.png")
        save_png(source, pattern_rgba(131, 7, 11, alpha=True), "rgba")
        variants = [[], ["--origin", "bottom-left"], ["--thumbnail"], ["--author", "A", "--comment", "c"],
                    ["--plain"], ["--plain", "--origin", "bottom-left"]]
        count = 0
        for depth in ("8", "16", "24", "32"):
            for rle in ([], ["--rle"]):
                for variant in variants:
                    out = os.path.join(self.dir.name, "out-%s-%d-%d.tga" % (depth, len(rle), count))
                    # An 8-bit save of a picture of more than 256 colours is refused: grey it.
                    made = tool("encode", "-q", source, out, "--depth", depth, *rle, *variant)
                    if depth == "8":
                        self.assertEqual(made.returncode, 1)
                        grey = os.path.join(self.dir.name, "grey.png")
                        save_png(grey, pattern_rgba(131, 7, 12), "grey")
                        made = tool("encode", "-q", grey, out, "--depth", depth, *rle, *variant)
                    self.assertEqual(made.returncode, 0, made.stderr.decode())
                    result, records = self.checked(out)
                    self.assertEqual((result.returncode, records[0]["damage"]), (0, None), (depth, rle, variant))
                    count += 1
        self.assertEqual(count, 48)

    def test_what_other_writers_make_is_sound(self):
        Image = pillow()
        source = Image.frombytes("RGBA", (131, 7), pattern_rgba(131, 7, 13, alpha=True).rgba)
        png = os.path.join(self.dir.name, "source.png")
        source.save(png)
        written = []
        for mode in ("L", "LA", "P", "RGB", "RGBA"):
            picture = source.convert("RGB").quantize(200) if mode == "P" else source.convert(mode)
            for rle in (False, True):
                for orientation in (1, -1):
                    out = os.path.join(self.dir.name, "pillow-%s-%d-%d.tga" % (mode, rle, orientation))
                    picture.save(out, rle=rle, orientation=orientation)
                    written.append(out)
        # The program, its words before the input, after it, and its Debian package.
        for program, before, after, package in (("convert", [], [], "imagemagick"),
                                                ("convert", [], ["-compress", "RLE"], "imagemagick"),
                                                ("gm", ["convert"], [], "graphicsmagick"),
                                                ("gm", ["convert"], ["-compress", "RLE"], "graphicsmagick")):
            path = shutil.which(program, path="/usr/bin:" + os.environ.get("PATH", ""))
            if not path:
                missing("%s is not installed (Debian: %s)" % (program, package))
            out = os.path.join(self.dir.name, "%s-%d.tga" % (program, len(after)))
            command = [path] + before + [png] + after + [out]
            self.assertEqual(subprocess.run(command).returncode, 0, command)
            written.append(out)
        for out in written:
            result, records = self.checked(out)
            self.assertEqual((result.returncode, records[0]["damage"]), (0, None), out)
        self.assertEqual(len(written), 24)

    def test_the_corpus_is_damaged_only_where_listed(self):
        if not CORPUS or not os.path.isdir(CORPUS):
            missing("no shared corpus at %r" % CORPUS)
        # The files the check calls damaged, each with the start of its first problem. Every
        # other file that tgatool info reads must be sound.
        expected = {
            "ext_gdkpixbuf_androstanrezeptor.tga": "the file is cut short",
            "ext_gdkpixbuf_colormap-image-without-colormap.tga": "2304 pixels index no colour-map entry",
            "ext_gdkpixbuf_colormap-too-small.tga": "1207 pixels index no colour-map entry",
            "ext_gdkpixbuf_dos.tga": "the file is cut short",
            "ext_gdkpixbuf_gtk-logo-16bpp-bottom-left.tga": "16 bytes follow the pixels",
            "ext_gdkpixbuf_gtk-logo-16bpp-bottom-right.tga": "16 bytes follow the pixels",
            "ext_gdkpixbuf_gtk-logo-16bpp-top-left.tga": "16 bytes follow the pixels",
            "ext_gdkpixbuf_gtk-logo-16bpp-top-right.tga": "16 bytes follow the pixels",
            "ext_gdkpixbuf_overflow.tga": "the file is cut short",
            "ext_gdkpixbuf_rle-too-many-pixels-2.tga": "the last RLE packet runs 1 pixel past",
            "ext_gdkpixbuf_rle-too-many-pixels.tga": "the last RLE packet runs 4 pixels past",
            "ext_gdkpixbuf_valid.2.tga": "17049 bytes follow the pixels",
            "ext_imagers_overfull-image.tga": "the file is cut short",
            "ext_imagers_slice-copy-length.tga": "the file is cut short",
            "ext_oiioimages_round_grill.tga": "the postage stamp at byte 263701 is 64 x 0 pixels",
            "ext_pillow_cross_scan_line_truncated.tga": "the file is cut short",
            "ext_pillow_p_8.tga": "the file is cut short in its image ID or colour map",
        }
        files = sorted(os.path.join(root, name) for root, _, names in os.walk(CORPUS) for name in names
                       if name.lower().endswith(".tga"))
        self.assertGreater(len(files), 100)
        found, sound = {}, 0
        for path in files:
            result, records = self.checked(path)
            if not records:
                continue  # refused by info itself, which says so
            if records[0]["damaged"]:
                found[os.path.basename(path)] = records[0]["damage"]
                self.assertEqual(result.returncode, 1)
            else:
                sound += 1
                self.assertEqual(result.returncode, 0, path)
        self.assertEqual(sorted(found), sorted(expected))
        for name, start in expected.items():
            self.assertTrue(found[name].startswith(start), "%s: %s" % (name, found[name]))
        print("corpus: %d files checked, %d sound, %d damaged" % (len(files), sound, len(found)))

    def test_the_check_of_a_huge_claim_keeps_to_a_block_of_memory(self):
        if not PEAK or not os.access(PEAK, os.X_OK):
            missing("no peak-memory helper at %r" % PEAK)
        # 65535 x 65535 at 32 bits claims 16 GiB; 4 MiB of runs of 128 pixels follow.
        runs = run_packet(128, b"\1\2\3\4") * ((4 << 20) // 5)
        data = tga_file(TRUE_COLOUR | RLE, 65535, 65535, 32, TOP_TO_BOTTOM, runs)
        path = self.write("huge.tga", data)
        peak_file = os.path.join(self.dir.name, "peak")
        result = subprocess.run([PEAK, peak_file, TGATOOL, "info", "--check", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertIn("damage: the file is cut short", result.stdout.decode())
        with open(peak_file) as f:
            peak = int(f.read())
        print("check of a 65535 x 65535 claim: peak %d KiB" % (peak >> 10))
        self.assertLess(peak, CHECK_PEAK)


def main():
    global TGATOOL, CORPUS, PEAK
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--corpus", default="")
    parser.add_argument("--peak-memory", default="")
    args, rest = parser.parse_known_args()
    TGATOOL, CORPUS, PEAK = args.tgatool, args.corpus, args.peak_memory
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)


if __name__ == "__main__":
    main()
