"""tgatool and TGA 2.0 metadata: info in text and JSON, the extension area, the alpha decode and
the postage stamp, and what encode writes after the pixels. Run by cli_test.py."""

import os
import resource
import signal
import struct
import subprocess

from tga_file import extension_area, postage_stamp, tga_file, with_tga2_ending
from tga_test_support import FOOTER_SIGNATURE, TGA, missing, read_png, write_png

import cli_support as cli


def tga2_file(image_id, descriptor, author, date, software, version, letter):
    """A 2 x 1 32-bit TGA 2.0 file with an image ID, an extension area and a footer."""
    body = tga_file(2, 2, 1, 32, descriptor, bytes([1, 2, 3, 4, 5, 6, 7, 8]), image_id=image_id, x_origin=3, y_origin=4)
    return with_tga2_ending(body, author=author, date=date, software=software, version=version, letter=letter)


def text_records(out):
    # Not strip(): a value may be empty, and its line end in ": ".
    return [[tuple(line.split(": ", 1)) for line in block.split("\n")] for block in out.rstrip("\n").split("\n\n")]


class FullerInfoTest(cli.DailyTest):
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
        if not cli.CORPUS or not os.path.isdir(os.path.join(cli.CORPUS, "ref")):
            missing("the shared corpus's reference records are not at %s (--corpus)" % cli.CORPUS)
        keys = {"width": "width", "height": "height", "bits_per_pixel": "depth", "image_type": "image_type",
                "origin": "origin", "x_origin": "x_origin", "y_origin": "y_origin",
                "attribute_bits": "attribute_bits", "colour_map_type": "colormap_type",
                "colour_map_first": "cmap_first_index", "colour_map_length": "cmap_length",
                "colour_map_entry_size": "cmap_entry_size", "image_id_length": "id_length",
                "file_size": "file_bytes", "tga2_footer": "tga2_footer"}
        refs = sorted(name for name in os.listdir(os.path.join(cli.CORPUS, "ref")) if name.endswith(".json"))
        described = 0
        for name in refs:
            with open(os.path.join(cli.CORPUS, "ref", name)) as f:
                ref = json.load(f)
            path = os.path.join(cli.CORPUS, "tga", ref["file"])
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


class AlphaAndStampTest(cli.DailyTest):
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

    def test_a_map_type_zero_file_has_its_map_for_info_and_thumbnail(self):
        # Colour-mapped, map type 0 but a map of 3 entries: the map lies before the pixels.
        body = tga_file(1, 3, 2, 8, 0x00, bytes([0, 1, 2, 2, 1, 0]), colour_map=bytes(range(1, 10)), map_type=0,
                        map_length=3, entry_size=24)
        stamp = postage_stamp(2, 2, bytes([2, 0, 1, 2]))
        data = with_tga2_ending(body, stamp=stamp, software=b"Stamper")
        facts, _ = self.info("map0.tga", data)
        self.assertEqual({k: facts[k] for k in ("colour_map_type", "colour_map_length", "extension_area",
                                                 "postage_stamp_offset", "postage_stamp_width",
                                                 "postage_stamp_height", "problems")},
                         {"colour_map_type": 0, "colour_map_length": 3, "extension_area": True,
                          "postage_stamp_offset": len(body), "postage_stamp_width": 2, "postage_stamp_height": 2,
                          "problems": None})
        first, second, third = (3, 2, 1), (6, 5, 4), (9, 8, 7)  # the map's entries, as RGB
        for name, options, colours in (("map0", (), [[third, second, first], [first, second, third]]),
                                       ("map0-stamp", ("--thumbnail",), [[second, third], [third, first]])):
            self.decode_png(name + ".tga", data, *options)
            colour_type, _, _, rows, palette, _ = read_png(self.path(name + ".tga.png"))
            self.assertEqual(colour_type, 3, name)
            self.assertEqual([[palette[i] for i in row] for row in rows], colours, name)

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
class EncodeTrailerTest(cli.DailyTest):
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
        # Pixels, extension area, stamp, footer: GraphicsMagick reads a stamp straight after the
        # pixels as more of them.
        stamp = struct.unpack_from("<I", area, TGA["TGA_EXTENSION_POSTAGE_STAMP_AT"])[0]
        self.assertEqual(stamp, TGA["TGA_HEADER_SIZE"] + 90 * 45 * 4 + self.EXTENSION)
        self.assertEqual((data[stamp], data[stamp + 1]), (64, 32))
        self.assertEqual(stamp + 2 + 64 * 32 * 4, len(data) - self.FOOTER)
        # The pixels are the same as those of a bottom-left file, top row first.
        self.tool("encode", "--origin", "bottom-left", png, self.path("bottom.tga"))
        self.assertEqual(self.read("bottom.tga")[TGA["TGA_DESCRIPTOR_AT"]], 8)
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
        # Top-left, as every save is unless asked: the descriptor says the origin and nothing else.
        descriptor = TGA["TGA_DESCRIPTOR_AT"]
        self.assertEqual(plain[descriptor], TGA["TGA_DESCRIPTOR_TOP_TO_BOTTOM"])
        self.assertEqual(len(full), len(plain) + self.EXTENSION + self.FOOTER)
        self.assertEqual(full[:descriptor] + full[descriptor + 1:len(plain)], plain[:descriptor] + plain[descriptor + 1:])
        # Plain takes an origin; bottom-left is the filter's own bytes: descriptor 0, rows bottom first.
        self.tool("encode", "--plain", "--origin", "bottom-left", png, self.path("bottom.tga"))
        bottom = self.read("bottom.tga")
        self.assertEqual(bottom[:descriptor], plain[:descriptor])
        self.assertEqual(bottom[descriptor], 0)
        row = 7 * 4
        pixels = TGA["TGA_HEADER_SIZE"]
        rows = [plain[pixels + y * row:pixels + (y + 1) * row] for y in range(3)]
        self.assertEqual(bottom[pixels:], b"".join(reversed(rows)))
        self.tool("decode", self.path("bottom.tga"), self.path("bottom.png"))
        self.tool("decode", self.path("plain.tga"), self.path("plain.png"))
        self.assertEqual(read_png(self.path("bottom.png")), read_png(self.path("plain.png")))

    def test_refused_options_are_usage_errors(self):
        png = self.rgba_png("in.png", 2, 2)
        cases = [(["--author", "x" * 41], "the author holds at most 40 characters; this one has 41"),
                 (["--comment", "\u00e9t\u00e9"], "printable ASCII"),
                 (["--comment", "c" * 81], "comment line 1 holds at most 80 characters"),
                 (["--comment", "1", "--comment", "2", "--comment", "3", "--comment", "4", "--comment", "5"],
                  "--comment is given at most four times"),
                 (["--origin", "middle"], "--origin takes bottom-left or top-left, not middle"),
                 (["--plain", "--author", "me"], "a plain save"),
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
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)
            self.write("kept.tga", b"precious")
            result = self.run_tool(["encode", png, self.path("kept.tga")], preexec_fn=limit)
            self.assertEqual(result.returncode, 1, ignored)
            self.assertEqual(result.stderr.decode(), "tgatool: %s: cannot write: File too large (file size limit "
                             "exceeded)\n" % self.path("kept.tga"))
            self.assertEqual(self.leftovers(), [], ignored)
            self.assertEqual(self.read("kept.tga"), b"precious")

    def test_dev_full_fails_however_large_the_file(self):
        # Within one block the failure shows when the file is closed; past it, at the write.
        for side in (8, 700):
            _, err = self.tool("encode", self.rgba_png("in.png", side, side), "/dev/full", expect=1)
            self.assertTrue(err.startswith("tgatool: /dev/full: cannot write: No space left on device"), err)
