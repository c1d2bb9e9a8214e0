"""tgatool in daily use: replaced and refused targets, signals, a lost standard output, the
options of every command, the forms encode reads, depths, the grey ramp and batches. Run by
cli_test.py."""

import os
import resource
import shutil
import signal
import struct
import subprocess
import time

from tga_file import run_packet, tga_file
from tga_test_support import pillow, read_png, write_png

import cli_support as cli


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


class TargetFileTest(cli.DailyTest):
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


class SignalTest(cli.DailyTest):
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
        process = subprocess.Popen([cli.TGATOOL, "decode", fifo, self.path("out.png")], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=prepare)
        for _ in range(500):
            if self.leftovers():
                break
            time.sleep(0.01)
        self.assertEqual(len(self.leftovers()), 1, "no temporary appeared")
        return process, fifo

    def test_fatal_signals_remove_the_temporary(self):
        for signal_number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                              signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU, signal.SIGPIPE,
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
        # ulimit -f, whether the shell left SIGXFSZ to end the tool or ignored it: the tool
        # ignores it, so the write past the limit fails and the tool says why.
        src = self.write("big.tga", rgb_tga(200, 100))
        for output in ("out.png", "out.pam"):
            for ignored in (False, True):
                def limit(ignored=ignored):
                    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)
                self.write(output, b"precious")
                result = self.run_tool(["decode", "--png-level", "0", src, self.path(output)], preexec_fn=limit)
                self.assertEqual(result.returncode, 1, (output, ignored))
                self.assertEqual(len(result.stderr.decode().splitlines()), 1)
                self.assertIn("File too large (file size limit exceeded)", result.stderr.decode())
                self.assertEqual(self.leftovers(), [], (output, ignored))
                self.assertEqual(self.read(output), b"precious")


class StandardOutputTest(cli.DailyTest):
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


class OptionTest(cli.DailyTest):
    def test_each_command_has_its_own_help(self):
        own = {"info": ["--json", "--short"], "decode": ["--out-dir", "--png-level", "--fast", "--jobs", "--max-pixels",
                                              "--no-clobber", "--alpha", "--thumbnail"],
               "encode": ["--depth", "--rle", "--author", "--comment", "--origin", "--thumbnail", "--plain",
                          "--out-dir", "--jobs", "--max-pixels", "--no-clobber"], "demo": []}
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
                     ["--filter=" + os.path.join(os.path.dirname(cli.TGATOOL), "..", "lib", "libtgafilter.so"), "info", dash]):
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


class FormsInTest(cli.DailyTest):
    def encoded_pam(self, src, *options):
        out = self.path(os.path.basename(src) + ".tga")
        self.tool("encode", src, out, *options)
        self.tool("decode", out, out + ".pam")
        with open(out, "rb") as f:
            header = f.read(18)
        return header, cli.read_pam(out + ".pam")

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
             "and not a TGA variant this filter reads\n"),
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
                     ["decode", "--out-dir", self.path("o"), empty]):
            _, err = self.tool(*args, expect=1)
            self.assertEqual(err, words, args)
        # encode, which reads every form, says what the input is not, and no status.
        _, err = self.tool("encode", empty, self.path("e.tga"), expect=1)
        self.assertEqual(err, "tgatool: %s: not a PNG, JPEG, GIF, BMP, PNM, PAM, WebP or TIFF file, and shorter than "
                         "the 18 bytes of a TGA header\n" % empty)

    def test_the_pixel_limit_names_its_option(self):
        tga_src = self.write("p.tga", rgb_tga(100, 50))
        runs = run_packet(128, bytes([1, 2, 3])) * 39 + run_packet(20, bytes([1, 2, 3]))
        rle_src = self.write("r.tga", tga_file(10, 100, 50, 24, 0x20, runs))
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


class EncodeDepthTest(cli.DailyTest):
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


class GreyRampTest(cli.DailyTest):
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


class BatchTest(cli.DailyTest):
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
                result = subprocess.run([cli.TGATOOL, "decode", "--threads", threads, src, out], stdout=subprocess.PIPE,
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
