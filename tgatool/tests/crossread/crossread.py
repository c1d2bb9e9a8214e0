#!/usr/bin/env python3
"""The cross-read test: the files tgatool writes, in every form, read by every independent TGA
reader Debian offers, each reader's picture compared with the source in what the file's depth
keeps, and the result held to the table of expectations in expectations.json.

Commands:
  write   --tgatool T --work DIR      the sources and every case file, and DIR/manifest.json
  read    --reader R --work DIR       one reader over all files of DIR (one batch), judged,
                                      printed and held to the table; exit 77 when R is absent
  update  --tgatool T --work DIR      write, then read with every reader present, and rewrite the
                                      table's results and the table in docs/conformance.md
  readers                             the readers' keys, for CMake to register a test for each
  doc                                 rewrite the table in docs/conformance.md from the table file
                                      (after editing its "why" notes), measuring nothing
  table                               check that the table and docs/conformance.md agree and that
                                      every case a reader does not read has its reason

A case is a source (grey, palette, RGB, RGBA), a depth, raw or RLE, and a variant of the
writer (its default; bottom-left, plain or both when `tgatool encode --help` offers --origin and
--plain), in six sizes; the table records one result per case and reader:
  read         every size decodes to the source within what the depth keeps
  wrong-alpha  the colours are right but alpha is not
  wrong        a colour is wrong (the first difference is recorded: the reader's pixel, then
               the source's)
  refused      the reader refused the file (its message is recorded)
or, where sizes differ, each result with its sizes. The results are held to the table, and so
are the pixels: a digest of every picture the reader decoded for the case, so that a reader
that reads our files differently, within the same result, fails too. The messages and
differences are recorded for the reader of the table.

What a depth keeps: 8 and 24 bits every colour bit, opaque; 16 bits the top five bits of
each channel and one bit of alpha (set where the source's alpha is 128 or more); 32 bits every
byte. Alpha at 16 and 32 bits is compared where the reader reads alpha at that depth: where it
shows the alpha of a probe file that declares it every way the format can (attribute bits, the
extension area's attribute type, the footer).

read and update find the readers' programs through --stb-helper, --sdl-driver, --imlib2-driver,
--pixbuf-driver and --pixbuf-cache (CMake passes those it built); run by hand, the script needs
tests/support on PYTHONPATH.
"""

import argparse
import concurrent.futures
import fnmatch
import hashlib
import json
import os
import random
import re
import shutil
import struct
import sys

from tga_file import TRUE_COLOUR, tga_file, with_tga2_ending
from tga_test_support import (FIVE_BIT_TABLE, PNG_PALETTE, TGA, Picture, decode_with_stb, exit_code,
                              expand_channels, grey_of, messages_by_file, missing, parse_netpbm, pattern_rgba,
                              read_pillow, rows_of, run, save_netpbm, save_png, small_palette, write_png)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
EXPECTATIONS = os.path.join(HERE, "expectations.json")
DOC = os.path.join(SOURCE_ROOT, "docs", "conformance.md")
UPDATE_COMMAND = "cmake --build build --target crossread_update"
DOC_COMMAND = "cmake --build build --target crossread_doc"

# ----------------------------------------------------------------------------- the cases

# Widths of one pixel, either side of the 128-pixel packet limit and a common width, and 1 x 1.
SIZES = [(1, 1), (1, 5), (127, 3), (128, 3), (129, 3), (640, 4)]
# Each source and the depths tgatool writes it at.
FORMS = [("grey", (8, 16, 24, 32)), ("palette", (8, 16, 24, 32)), ("rgb", (16, 24, 32)), ("rgba", (16, 24, 32))]
# The writer's variants: name, the options, and the options tgatool's help must list for them.
VARIANTS = [("default", []),
            ("bottom-left", ["--origin", "bottom-left"]),
            ("plain", ["--plain"]),
            ("plain+bottom-left", ["--plain", "--origin", "bottom-left"])]
OUTCOMES = ("read", "wrong-alpha", "wrong", "refused")


def case_name(kind, depth, rle, variant):
    return "%s_%d_%s_%s" % (kind, depth, "rle" if rle else "raw", variant)


def size_name(size):
    return "%dx%d" % size


def offered_variants(tgatool, work):
    """The variants whose options `tgatool encode --help` lists and that tgatool takes together
    (a usage error, exit 2, for a pair of them leaves that variant out, saying so)."""
    help_text = run([tgatool, "encode", "--help"]).stdout.decode(errors="replace")
    listed = [(name, options) for name, options in VARIANTS
              if all(re.search(r"(^|\s)%s\b" % re.escape(o), help_text) for o in options if o.startswith("--"))]
    trial = os.path.join(work, "variant-trial.png")
    save_png(trial, pattern_rgba(2, 2, 1), "rgb")
    offered = []
    for name, options in listed:
        result = run([tgatool, "encode", "-q", trial, trial[:-len(".png")] + ".tga"] + options)
        if result.returncode == 2:
            print("tgatool takes no %s together: %s" % (" ".join(options), result.stderr.decode(errors="replace")
                                                        .strip()))
            continue
        offered.append((name, options))
    return offered


def source_pictures(index, width, height):
    """The four source pictures of one size, and how each is written as PNG."""
    rgb = pattern_rgba(width, height, 1500 + index)
    rgba = pattern_rgba(width, height, 1600 + index, alpha=True)
    # Translucent at the first pixel, so that even a 1 x 1 picture tells whether alpha was read.
    rgba = Picture(width, height, rgba.rgba[:3] + bytes([64]) + rgba.rgba[4:])
    grey = grey_of(pattern_rgba(width, height, 1700 + index))
    colours = small_palette(1800 + index, TGA["TGA_MAX_COLOURS"])
    rng = random.Random(1900 + index)
    indices = bytes(rng.randrange(len(colours)) for _ in range(width * height))
    palette = Picture(width, height, b"".join(bytes(colours[i]) + b"\xff" for i in indices))

    def palette_png(path):
        write_png(path, width, height, PNG_PALETTE, rows_of(indices, width, height, 1), palette=colours)

    return {"grey": (grey, lambda path: save_png(path, grey, "grey")),
            "palette": (palette, palette_png),
            "rgb": (rgb, lambda path: save_png(path, rgb, "rgb")),
            "rgba": (rgba, lambda path: save_png(path, rgba, "rgba"))}


def write_probes(work):
    """Two 2 x 1 files that declare their alpha every way the format can: an opaque red pixel
    and a transparent blue one, at 16 and at 32 bits. {depth: path}."""
    probes = {}
    for depth in (16, 32):
        if depth == 16:
            five = (1 << 5) - 1
            red, blue = TGA["TGA_SIXTEEN_BIT_ALPHA"] | five << 10, five
            pixels, attribute_bits = struct.pack("<HH", red, blue), 1
        else:
            pixels, attribute_bits = bytes([0, 0, 255, 255, 255, 0, 0, 0]), 8
        body = tga_file(TRUE_COLOUR, 2, 1, depth, attribute_bits, pixels)
        path = os.path.join(work, "probe_alpha_%d.tga" % depth)
        with open(path, "wb") as f:
            f.write(with_tga2_ending(body, attribute_type=TGA["TGA_ATTRIBUTES_ALPHA"]))
        probes[depth] = path
    return probes


def command_write(args):
    """Writes the sources, every case file and the manifest into a fresh work folder."""
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    variants = offered_variants(args.tgatool, work)
    jobs = []
    for index, (width, height) in enumerate(SIZES):
        size = size_name((width, height))
        for kind, (picture, write_source) in source_pictures(index, width, height).items():
            stem = os.path.join(work, "%s_%s" % (kind, size))
            write_source(stem + ".png")
            save_netpbm(stem + ".source.pam", picture, "rgba")
            for depth in dict(FORMS)[kind]:
                for rle in (False, True):
                    for variant, options in variants:
                        case = case_name(kind, depth, rle, variant)
                        out = os.path.join(work, "%s_%s.tga" % (case, size))
                        command = [args.tgatool, "encode", "-q", stem + ".png", out, "--depth", str(depth)]
                        command += (["--rle"] if rle else []) + options
                        jobs.append(({"file": out, "case": case, "size": size, "kind": kind, "depth": depth,
                                      "rle": rle, "variant": variant, "source": stem + ".source.pam"}, command))
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        for (entry, command), result in zip(jobs, pool.map(lambda job: run(job[1]), jobs)):
            if result.returncode != 0:
                failures.append("%s: %s" % (" ".join(command[1:]), result.stderr.decode(errors="replace").strip()))
    for failure in failures[:20]:
        print("FAIL tgatool %s" % failure)
    if failures:
        print("tgatool could not write %d of %d case files" % (len(failures), len(jobs)))
        return 1
    manifest = {"variants": [name for name, _ in variants], "files": [entry for entry, _ in jobs],
                "probes": {str(depth): path for depth, path in write_probes(work).items()}}
    with open(os.path.join(work, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print("wrote %d case files (%d cases x %d sizes), variants: %s" % (
        len(jobs), len(jobs) // len(SIZES), len(SIZES), ", ".join(manifest["variants"])))
    return 0


def load_manifest(work):
    path = os.path.join(work, "manifest.json")
    if not os.path.exists(path):
        raise SystemExit("FAIL: no %s: the fixture crossread.files (crossread.py write) did not run or failed" % path)
    with open(path) as f:
        return json.load(f)


# ----------------------------------------------------------------------------- the readers

class Reader:
    """One independent reader: its key (crossread.KEY), the column label of the table, what it
    is, the Debian packages it comes from, and how to run it over a batch of files."""

    def __init__(self, key, label, title, packages, batch, present, associated=False):
        self.key, self.label, self.title, self.packages = key, label, title, packages
        self._batch, self._present = batch, present
        # Whether it hands on colours multiplied by alpha, as OpenImageIO does with every file.
        self.associated = associated

    def absent(self, tools):
        """None when the reader can run here, else what is missing."""
        return self._present(tools)

    def read(self, paths, out_dir, tools):
        """{path: (Picture, None) or (None, the reader's message)}."""
        os.makedirs(out_dir, exist_ok=True)
        return self._batch(paths, out_dir, tools)


def pam_name(out_dir, path):
    return os.path.join(out_dir, os.path.basename(path)[:-len(".tga")] + ".pam")


def collect_pams(paths, out_dir, messages):
    """{path: (Picture, None)} for each PAM the reader wrote (removed once read), and
    {path: (None, message)} for each file it named in `messages`; other files are left out."""
    pictures = {}
    for path in paths:
        pam = pam_name(out_dir, path)
        if os.path.exists(pam):
            with open(pam, "rb") as f:
                pictures[path] = (parse_netpbm(f.read()), None)
            os.remove(pam)
        elif path in messages:
            pictures[path] = (None, messages[path])
    return pictures


def run_driver(command, paths, out_dir, env=None):
    """A driver of ReaderDriver.h's command line over every path in one run; when the reader
    crashes, the file it was on is recorded so and the rest are read in a new run."""
    results, pending = {}, list(paths)
    while pending:
        result = run(command + [out_dir] + pending, env=env)
        stderr = result.stderr.decode(errors="replace")
        results.update(collect_pams(pending, out_dir, messages_by_file(stderr, pending)))
        unaccounted = [p for p in pending if p not in results]
        if result.returncode in (0, 1):
            if unaccounted:
                raise RuntimeError("%s exited %d saying nothing about %s:\n%s" % (
                    " ".join(command), result.returncode, unaccounted[0], stderr[-2000:]))
            break
        if result.returncode == 2 or not unaccounted:
            raise RuntimeError("%s failed (exit %d):\n%s" % (" ".join(command), result.returncode, stderr[-2000:]))
        how = "signal %d" % -result.returncode if result.returncode < 0 else "exit %d" % result.returncode
        results[unaccounted[0]] = (None, "the reader crashed (%s)" % how)
        pending = unaccounted[1:]
    return results


def run_magick(command, paths, out_dir, by_name=False):
    """ImageMagick's or GraphicsMagick's mogrify over every path in one run: PAM files into
    out_dir, and its messages, which name the file they are about. GraphicsMagick puts an
    output under the name it was given, folders and all, so it is given names in their folder."""
    folder = os.path.dirname(paths[0])
    names = [os.path.basename(p) if by_name else p for p in paths]
    assert not by_name or all(os.path.dirname(p) == folder for p in paths)
    result = run(command + names, cwd=folder if by_name else None)
    stderr = result.stderr.decode(errors="replace")
    messages = {}
    for line in stderr.splitlines():
        for path, name in zip(paths, names):
            if re.search(r"(^|[^\w.])%s\b" % re.escape(name), line) and path not in messages:
                messages[path] = line
    results = collect_pams(paths, out_dir, messages)
    for path in paths:
        if path not in results:
            results[path] = (None, "no picture, exit %d: %s" % (result.returncode, stderr.strip()[-300:]))
    return results


def read_with_pillow(paths, out_dir, tools):
    return {path: read_pillow(path) for path in paths}


def read_openimageio(paths, out_dir, tools):
    import OpenImageIO as oiio
    results = {}
    for path in paths:
        image = oiio.ImageInput.open(path)
        if image is None:
            results[path] = (None, oiio.geterror())
            continue
        shape = image.spec()
        pixels = image.read_image(0, 0, 0, shape.nchannels, "uint8")
        why = image.geterror() if pixels is None else None
        format_name = image.format_name()
        image.close()
        if pixels is None or format_name != "targa":
            results[path] = (None, why or "read as %s, not as TGA" % format_name)
            continue
        results[path] = (Picture(shape.width, shape.height, expand_channels(pixels.tobytes(), shape.nchannels)), None)
    return results


def read_stb(paths, out_dir, tools):
    return decode_with_stb(tools.stb_helper, paths)


def python_module(name, package):
    def check(tools):
        try:
            __import__(name)
        except ImportError:
            return "%s is not installed for %s (Debian: %s)" % (name, sys.executable, package)
        return None
    return check


def program_path(name):
    """A Debian package's program: /usr/bin's before any other of that name on PATH."""
    return shutil.which(name, path="/usr/bin:" + os.environ.get("PATH", ""))


def program(name, package, format_check=None):
    def check(tools):
        path = program_path(name)
        if not path:
            return "%s is not installed (Debian: %s)" % (name, package)
        if format_check and b"TGA" not in run([path] + format_check).stdout.upper():
            return "%s has no TGA reader" % name
        return None
    return check


def built(attribute, package):
    def check(tools):
        path = getattr(tools, attribute)
        if not path or not os.access(path, os.X_OK):
            return "its driver was not built: %s was not found when CMake ran" % package
        return None
    return check


def qt(major, plugin, packages):
    command = lambda tools: [sys.executable, os.path.join(HERE, "qt_decode.py"), "--qt", str(major), "--plugin", plugin]

    def check(tools):
        absent = python_module("PyQt%d.QtGui" % major, packages[0])(tools)
        if absent:
            return absent
        result = run(command(tools) + ["--version"])
        return None if result.returncode == 0 else "%s (Debian: %s)" % (
            result.stderr.decode(errors="replace").strip(), packages[1])

    return (lambda paths, out_dir, tools: run_driver(command(tools), paths, out_dir)), check


def mogrify(prefix, out_option, by_name):
    # -depth 8 for PAM samples of one byte; -auto-orient puts the rows the file's origin names
    # where they belong, as a viewer shows them.
    return lambda paths, out_dir, tools: run_magick(
        [program_path(prefix[0])] + prefix[1:] + [out_option, out_dir, "-format", "pam", "-depth", "8",
                                                   "-auto-orient"], paths, out_dir, by_name)


def read_png_with_pillow(path):
    from PIL import Image
    with Image.open(path) as image:
        return Picture(image.width, image.height, image.convert("RGBA").tobytes())


def convert_each(command):
    """A program run once a file, as `PROGRAM [OPTIONS] IN.tga OUT.png`: {path: (Picture, None) or
    (None, its message)}. The PNG carries no origin: what the program does with the file's
    origin bits shows in the rows."""
    def batch(paths, out_dir, tools):
        def one(path):
            png = pam_name(out_dir, path)[:-len(".pam")] + ".png"
            result = run([program_path(command[0])] + command[1:] + [path, png])
            if result.returncode != 0 or not os.path.exists(png):
                return path, (None, "exit %d: %s" % (result.returncode, result.stderr.decode(errors="replace")
                                                     .strip()[-300:]))
            picture = read_png_with_pillow(png)
            os.remove(png)
            return path, (picture, None)
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 1)) as pool:
            return dict(pool.map(one, paths))
    return batch


def pixbuf_env(tools):
    env = dict(os.environ)
    env["GDK_PIXBUF_MODULE_FILE"] = tools.pixbuf_cache
    return env


def pixbuf_present(tools):
    absent = built("pixbuf_driver", "gdk-pixbuf-2.0 (libgdk-pixbuf-2.0-dev)")(tools)
    if absent:
        return absent
    if not tools.pixbuf_cache or not os.path.exists(tools.pixbuf_cache):
        return "no module cache of the system's TGA loader (libpixbufloader-tga.so, libgdk-pixbuf-2.0-0) was made"
    return None


READERS = [
    Reader("qt6", "Qt 6", "Qt 6 `qtga`", ["python3-pyqt6", "qt6-image-formats-plugins"],
           *qt(6, "qtga", ["python3-pyqt6", "qt6-image-formats-plugins"])),
    Reader("qt5", "Qt 5", "Qt 5 `qtga`", ["python3-pyqt5", "qt5-image-formats-plugins"],
           *qt(5, "qtga", ["python3-pyqt5", "qt5-image-formats-plugins"])),
    Reader("kimg_tga", "KDE", "KDE's `kimg_tga` (Qt 5)", ["python3-pyqt5", "kimageformat-plugins"],
           *qt(5, "kimg_tga", ["python3-pyqt5", "kimageformat-plugins"])),
    Reader("openimageio", "OIIO", "OpenImageIO", ["python3-openimageio"],
           read_openimageio, python_module("OpenImageIO", "python3-openimageio"), associated=True),
    Reader("graphicsmagick", "GM", "GraphicsMagick", ["graphicsmagick"],
           mogrify(["gm", "mogrify"], "-output-directory", True), program("gm", "graphicsmagick")),
    Reader("imagemagick", "IM", "ImageMagick 6", ["imagemagick"],
           mogrify(["mogrify"], "-path", False), program("mogrify", "imagemagick", ["-list", "format"])),
    # What a user's `convert x.tga x.png` gives: without -auto-orient the rows stay as stored.
    Reader("imagemagick_convert", "IM convert", "ImageMagick 6 `convert x.tga x.png`", ["imagemagick"],
           convert_each(["convert"]), program("convert", "imagemagick", ["-list", "format"])),
    Reader("vips", "vips", "vips `vips copy x.tga x.png`", ["libvips-tools"],
           convert_each(["vips", "copy"]), program("vips", "libvips-tools")),
    Reader("pillow", "Pillow", "Pillow", ["python3-pil"], read_with_pillow,
           python_module("PIL.Image", "python3-pil")),
    Reader("stb", "stb", "stb_image", ["libstb-dev"], read_stb, built("stb_helper", "stb_image (libstb-dev)")),
    Reader("sdl_image", "SDL", "SDL_image 2", ["libsdl2-image-dev"],
           lambda paths, out_dir, tools: run_driver([tools.sdl_driver], paths, out_dir),
           built("sdl_driver", "SDL2_image (libsdl2-image-dev)")),
    Reader("gdk_pixbuf", "pixbuf", "gdk-pixbuf's own loader", ["libgdk-pixbuf-2.0-0"],
           lambda paths, out_dir, tools: run_driver([tools.pixbuf_driver], paths, out_dir, env=pixbuf_env(tools)),
           pixbuf_present),
    Reader("imlib2", "imlib2", "imlib2", ["libimlib2-dev"],
           lambda paths, out_dir, tools: run_driver([tools.imlib2_driver], paths, out_dir),
           built("imlib2_driver", "imlib2 (libimlib2-dev)")),
]
READER = {reader.key: reader for reader in READERS}


def package_versions(packages):
    result = run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n"] + packages)
    return ", ".join(result.stdout.decode().split("\n")[:len(packages)]).strip(", ") or ", ".join(packages)


# ----------------------------------------------------------------------------- judging

ONE_BIT = bytes(255 if v >= 128 else 0 for v in range(256))


def channels_mapped(picture, colour_table=None, alpha_table=None, opaque=False):
    data = bytearray(picture.rgba)
    if colour_table:
        for c in range(3):
            data[c::4] = data[c::4].translate(colour_table)
    if opaque:
        data[3::4] = b"\xff" * (len(data) // 4)
    elif alpha_table:
        data[3::4] = data[3::4].translate(alpha_table)
    return Picture(picture.width, picture.height, data)


def premultiplied(picture):
    """The picture with each colour multiplied by its alpha, as readers that keep associated
    alpha hand it on (rounded; such a reader may round either way)."""
    data = bytearray(picture.rgba)
    for i in range(0, len(data), 4):
        alpha = data[i + 3]
        if alpha != 255:
            data[i:i + 3] = bytes((c * alpha + 127) // 255 for c in data[i:i + 3])
    return Picture(picture.width, picture.height, data)


def first_difference(got, expected, tolerance):
    """The pixel where `got` first differs from `expected` by more than `tolerance` in a byte, or
    None."""
    if got.rgba == expected.rgba:
        return None
    for i, (a, b) in enumerate(zip(got.rgba, expected.rgba)):
        if abs(a - b) > tolerance:
            return i // 4
    return None


def pixel_words(pixel, theirs, source):
    """A pixel as the reader gave it and as the source has it, unmapped: what a user sees."""
    at = slice(pixel * 4, pixel * 4 + 4)
    return "pixel (%d, %d): %s for %s (reader, source)" % (pixel % source.width, pixel // source.width,
                                                         tuple(theirs.rgba[at]), tuple(source.rgba[at]))


def judge(source, depth, theirs, reads_alpha, associated=False):
    """(outcome, detail) of a reader's picture of a file written at `depth` from `source`; an
    `associated` reader hands on colours multiplied by alpha. A file without alpha must look
    opaque; alpha at 16 or 32 bits is compared only where the reader reads it at that depth."""
    if theirs is None:
        return "refused", None
    if (theirs.width, theirs.height) != (source.width, source.height):
        return "wrong", "size %dx%d, not %dx%d" % (theirs.width, theirs.height, source.width, source.height)
    has_alpha = depth in (16, 32)
    unseen = has_alpha and not reads_alpha.get(str(depth), False)
    five = FIVE_BIT_TABLE if depth == 16 else None
    expected = channels_mapped(source, five, ONE_BIT if depth == 16 else None, opaque=not has_alpha or unseen)
    tolerance = 0
    if associated and has_alpha and not unseen:
        expected, tolerance = premultiplied(expected), 1
    got = channels_mapped(theirs, five, opaque=unseen)
    difference = first_difference(got, expected, tolerance)
    if difference is None:
        return "read", None
    colours_only = first_difference(channels_mapped(got, opaque=True), channels_mapped(expected, opaque=True),
                                    tolerance)
    return ("wrong-alpha" if colours_only is None else "wrong"), pixel_words(difference, theirs, source)


def alpha_read(manifest, decoded):
    """{depth: whether the reader showed the alpha of the probe file of that depth}."""
    reads = {}
    for depth, path in sorted(manifest["probes"].items(), key=lambda item: int(item[0])):
        picture = decoded[path][0]
        reads[depth] = bool(picture and picture.rgba[3::4] == b"\xff\x00")
    return reads


def plain_words(text, paths):
    """A reader's message without the work folder's paths, which differ from run to run."""
    if text is None:
        return None
    for path in sorted(paths, key=len, reverse=True):
        text = text.replace(path, "FILE").replace(os.path.basename(path), "FILE")
    return " ".join(text.split())[:300]


def measure(reader, manifest, work, tools):
    """The reader's results: {"alpha": {...}, "cases": {case: [outcome, detail]}}."""
    out_dir = os.path.join(work, "out-" + reader.key)
    shutil.rmtree(out_dir, ignore_errors=True)
    files = manifest["files"]
    decoded = reader.read(list(manifest["probes"].values()) + [entry["file"] for entry in files], out_dir, tools)
    reads_alpha = alpha_read(manifest, decoded)
    sources = {}
    by_case = {}
    for entry in files:
        if entry["source"] not in sources:
            with open(entry["source"], "rb") as f:
                sources[entry["source"]] = parse_netpbm(f.read())
        theirs, why = decoded[entry["file"]]
        outcome, difference = judge(sources[entry["source"]], entry["depth"], theirs, reads_alpha, reader.associated)
        detail = plain_words(why, [entry["file"]]) if outcome == "refused" else difference
        by_case.setdefault(entry["case"], []).append((entry["size"], outcome, detail, theirs))
    return {"alpha": reads_alpha, "cases": {case: case_result(sizes) for case, sizes in by_case.items()}}


def pixels_digest(sizes):
    """What the reader decoded of every size of a case, in a few characters: its pictures' sizes
    and bytes, or that it refused."""
    digest = hashlib.sha256()
    for size, _, _, theirs in sizes:
        digest.update(("%s:" % size).encode())
        digest.update(b"refused;" if theirs is None else b"%dx%d:" % (theirs.width, theirs.height) + theirs.rgba)
    return digest.hexdigest()[:16]


def case_result(sizes):
    """[outcome, detail, pixels] of a case from its sizes' results: one outcome when all agree,
    else each outcome with its sizes; the detail is the first size's that was not read; the
    digest of the pixels is of every size."""
    outcomes = {}
    for size, outcome, _, _ in sizes:
        outcomes.setdefault(outcome, []).append(size)
    if len(outcomes) == 1:
        text = next(iter(outcomes))
    else:
        text = "; ".join("%s %s" % (o, ",".join(outcomes[o])) for o in OUTCOMES if o in outcomes)
    details = [(size, detail) for size, outcome, detail, _ in sizes if outcome != "read"]
    return [text, "%s: %s" % details[0] if details else "", pixels_digest(sizes)]


def outcome_words(text):
    """The outcomes a result names (one, or several with sizes)."""
    return [part.split(" ")[0] for part in text.split("; ")]


# ----------------------------------------------------------------------------- the table

def load_table(path=EXPECTATIONS):
    with open(path) as f:
        return json.load(f)


def dump_table(table, path=EXPECTATIONS):
    """The table with one case a line, so that a change of results is a readable diff."""
    lines = ["{", '  "about": %s,' % json.dumps(table["about"]), '  "readers": {']
    readers = [key for key in (r.key for r in READERS) if key in table["readers"]]
    for n, key in enumerate(readers):
        entry = table["readers"][key]
        lines.append("    %s: {" % json.dumps(key))
        lines.append('      "measured_with": %s,' % json.dumps(entry.get("measured_with", "")))
        lines.append('      "alpha": %s,' % json.dumps(entry.get("alpha", {}), sort_keys=True))
        lines.append('      "why": [')
        notes = entry.get("why", [])
        for i, note in enumerate(notes):
            lines.append("        %s%s" % (json.dumps(note, ensure_ascii=False), "," if i + 1 < len(notes) else ""))
        lines.append("      ],")
        lines.append('      "cases": {')
        cases = sorted(entry.get("cases", {}).items(), key=lambda item: case_order(item[0]))
        for i, (case, result) in enumerate(cases):
            lines.append("        %s: %s%s" % (json.dumps(case), json.dumps(result, ensure_ascii=False),
                                               "," if i + 1 < len(cases) else ""))
        lines.append("      }")
        lines.append("    }%s" % ("," if n + 1 < len(readers) else ""))
    lines += ["  }", "}"]
    with open(path + ".part", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".part", path)


def case_order(case):
    kind, depth, compression, variant = case.split("_", 3)
    kinds = [k for k, _ in FORMS]
    variants = [v for v, _ in VARIANTS]
    return (variants.index(variant) if variant in variants else len(variants), kinds.index(kind) if kind in kinds
            else len(kinds), int(depth), compression)


def note_problems(table):
    """Cases a reader does not read without a reason, reasons that match no such case, and
    readers whose cases are not the others'."""
    problems = []
    all_cases = set()
    for entry in table["readers"].values():
        all_cases |= set(entry["cases"])
    for key, entry in table["readers"].items():
        missing_cases = all_cases - set(entry["cases"])
        if missing_cases:
            problems.append("%s has no results for %d cases (e.g. %s): run the update where it is installed" % (
                key, len(missing_cases), sorted(missing_cases, key=case_order)[0]))
        unread = [case for case, result in entry["cases"].items() if outcome_words(result[0]) != ["read"]]
        bare = [case for case in sorted(unread, key=case_order)
                if not any(fnmatch.fnmatchcase(case, note["cases"]) for note in entry["why"])]
        if bare:
            problems.append("%s: no reason in \"why\" matches %d cases it does not read: %s" % (
                key, len(bare), ", ".join("%s (%s)" % (case, entry["cases"][case][0]) for case in bare)))
        for note in entry["why"]:
            if not any(fnmatch.fnmatchcase(case, note["cases"]) for case in unread):
                problems.append("%s: the reason for %r matches no case it does not read" % (key, note["cases"]))
    return problems


SYMBOL = {"read": "✓", "wrong-alpha": "α", "wrong": "≠", "refused": "✗"}
DOC_BEGIN = "<!-- crossread table: generated from tgatool/tests/crossread/expectations.json -->"
DOC_END = "<!-- end of the crossread table -->"


def cell(result):
    parts = result.split("; ")
    if len(parts) == 1:
        return SYMBOL[parts[0]]
    return " ".join("%s %s" % (SYMBOL[p.split(" ")[0]], p.split(" ")[1].replace("x", "×").replace(",", ", "))
                    for p in parts)


def render_table(table):
    """The Markdown that docs/conformance.md holds between DOC_BEGIN and DOC_END."""
    readers = [r for r in READERS if r.key in table["readers"]]
    cases = sorted(set().union(*(table["readers"][r.key]["cases"] for r in readers)), key=case_order)
    variants = []
    for case in cases:
        variant = case.split("_", 3)[3]
        if variant not in variants:
            variants.append(variant)
    options = dict(VARIANTS)
    out = [DOC_BEGIN, ""]
    for variant in variants:
        words = " ".join(options.get(variant, [variant]))
        out.append("Files of `tgatool encode%s`:" % (" " + words if words else ""))
        out.append("")
        out.append("| source | bits | | " + " | ".join(r.label for r in readers) + " |")
        out.append("|---|---:|---|" + "---|" * len(readers))
        for case in cases:
            kind, depth, compression, case_variant = case.split("_", 3)
            if case_variant != variant:
                continue
            row = [kind, depth, compression.upper() if compression == "rle" else compression]
            row += [cell(table["readers"][r.key]["cases"].get(case, ["?"])[0]) if case in table["readers"][r.key]
                    ["cases"] else "?" for r in readers]
            out.append("| " + " | ".join(row) + " |")
        out.append("")
    out.append("✓ the source's pixels within what the depth keeps; α right colours, wrong alpha; ≠ wrong "
               "colours; ✗ refused. Files of 8 and 24 bits must look opaque; alpha at 16 and 32 bits is "
               "compared where the reader reads it (*alpha read at*: where it shows the alpha of a probe file "
               "that declares it every way the format can).")
    out.append("")
    out.append("| reader | measured with | alpha read at | where it does not read our files, why |")
    out.append("|---|---|---|---|")
    for r in readers:
        entry = table["readers"][r.key]
        alpha = ", ".join("%s bits" % d for d, on in sorted(entry["alpha"].items(), key=lambda i: int(i[0])) if on)
        reasons = "<br>".join("%s (`%s`)" % (note["text"], note["cases"]) for note in entry["why"]) or "—"
        out.append("| %s | %s | %s | %s |" % (r.title, entry.get("measured_with", ""), alpha or "none", reasons))
    out += ["", DOC_END]
    return "\n".join(out)


def doc_section(text):
    start, end = text.find(DOC_BEGIN), text.find(DOC_END)
    if start < 0 or end < start:
        return None
    return text[start:end + len(DOC_END)]


def write_doc(table, path=DOC):
    with open(path) as f:
        text = f.read()
    old = doc_section(text)
    rendered = render_table(table)
    text = text.replace(old, rendered) if old else text.rstrip("\n") + "\n\n" + rendered + "\n"
    with open(path + ".part", "w") as f:
        f.write(text)
    os.replace(path + ".part", path)


def command_doc(args):
    table = load_table(args.expect)
    write_doc(table, args.doc)
    problems = note_problems(table)
    for problem in problems:
        print("REASON NEEDED " + problem)
    print("wrote the table in %s from %s" % (args.doc, args.expect))
    return 1 if problems else 0


def command_table(args):
    table = load_table(args.expect)
    problems = note_problems(table)
    with open(args.doc) as f:
        section = doc_section(f.read())
    if section is None:
        problems.append("%s has no crossread table (between %s and %s)" % (args.doc, DOC_BEGIN, DOC_END))
    elif section != render_table(table):
        problems.append("the table in %s is not the one %s gives" % (args.doc, args.expect))
    for problem in problems:
        print("FAIL " + problem)
    if problems:
        print("after the results change: %s, then give each case a reader does not read its reason in the "
              "reader's \"why\" of %s (a glob over case names), and rewrite the table with %s" % (
                  UPDATE_COMMAND, os.path.relpath(args.expect, SOURCE_ROOT), DOC_COMMAND))
        return 1
    print("the table of %d readers and docs/conformance.md agree; every case not read has its reason" % len(
        table["readers"]))
    return 0


# ----------------------------------------------------------------------------- read and update

def print_results(reader, results, expected):
    print("%s, %s; alpha read at: %s" % (reader.title, package_versions(reader.packages),
                                          ", ".join(d for d, on in results["alpha"].items() if on) or "no depth"))
    for case in sorted(results["cases"], key=case_order):
        result, detail, _ = results["cases"][case]
        mark = "" if expected.get(case, [None])[0] == result else "   <- the table says %s" % (
            expected[case][0] if case in expected else "nothing")
        print("  %-29s %-12s %s%s" % (case, result, detail, mark))


def differences(results, entry):
    found = []
    if results["alpha"] != entry.get("alpha"):
        found.append("alpha read at %s, the table says %s" % (results["alpha"], entry.get("alpha")))
    expected = entry.get("cases", {})
    for case in sorted(set(results["cases"]) | set(expected), key=case_order):
        got = results["cases"].get(case, ["not written"])
        want = expected.get(case, ["not in the table"])
        if got[0] != want[0]:
            found.append("%s: %s, the table says %s" % (case, got[0], want[0]))
        elif got[2:] != want[2:]:
            found.append("%s: %s as the table says, but other pixels: digest %s, the table's %s (first wrong pixel "
                         "now %s; the table's %s)" % (case, got[0], got[2], want[2] if len(want) > 2 else "none",
                                                      got[1] or "none", want[1] or "none"))
    return found


def command_read(args):
    reader = READER[args.reader]
    absent = reader.absent(args)
    if absent:
        missing("%s: %s" % (reader.title, absent))
    manifest = load_manifest(args.work)
    results = measure(reader, manifest, args.work, args)
    entry = load_table(args.expect)["readers"].get(reader.key, {})
    print_results(reader, results, entry.get("cases", {}))
    found = differences(results, entry)
    for difference in found:
        print("FAIL %s: %s" % (reader.key, difference))
    if found:
        print("what tgatool writes (or what %s reads) changed; if that is meant, run %s and review the diff of "
              "expectations.json and docs/conformance.md" % (reader.title, UPDATE_COMMAND))
        return 1
    print("%s: %d cases as the table says" % (reader.key, len(results["cases"])))
    return 0


def command_update(args):
    if command_write(args) != 0:
        return 1
    manifest = load_manifest(args.work)
    table = load_table(args.expect)
    for reader in READERS:
        absent = reader.absent(args)
        if absent:
            print("%s not measured, its old results kept: %s" % (reader.key, absent))
            continue
        results = measure(reader, manifest, args.work, args)
        entry = table["readers"].setdefault(reader.key, {"why": []})
        changed = differences(results, entry)
        entry.update(results)
        entry["measured_with"] = package_versions(reader.packages)
        print("%s: %d cases measured, %d changed" % (reader.key, len(results["cases"]), len(changed)))
        for change in changed:
            print("  " + change)
    dump_table(table, args.expect)
    write_doc(table, args.doc)
    problems = note_problems(table)
    for problem in problems:
        print("REASON NEEDED " + problem)
    print("wrote %s and the table in %s" % (args.expect, args.doc))
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("write", "read", "update", "doc", "table", "readers"))
    parser.add_argument("--tgatool")
    parser.add_argument("--work", help="the folder of the case files and the readers' outputs")
    parser.add_argument("--reader", choices=sorted(READER))
    parser.add_argument("--expect", default=EXPECTATIONS)
    parser.add_argument("--doc", default=DOC)
    parser.add_argument("--stb-helper", default="")
    parser.add_argument("--sdl-driver", default="")
    parser.add_argument("--imlib2-driver", default="")
    parser.add_argument("--pixbuf-driver", default="")
    parser.add_argument("--pixbuf-cache", default="")
    args = parser.parse_args()
    if args.command == "readers":
        print(";".join(reader.key for reader in READERS))
        return 0
    if args.work:
        args.work = os.path.abspath(args.work)
    if args.command in ("write", "update") and not (args.tgatool and args.work):
        parser.error("%s needs --tgatool and --work" % args.command)
    if args.command == "read" and not (args.reader and args.work):
        parser.error("read needs --reader and --work")
    return {"write": command_write, "read": command_read, "update": command_update, "doc": command_doc,
            "table": command_table}[args.command](args)


if __name__ == "__main__":
    sys.exit(exit_code(main))
