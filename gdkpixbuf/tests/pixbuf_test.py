#!/usr/bin/env python3
"""The gdk-pixbuf loader module against tgatool and independent programs.

Every check runs gdk-pixbuf with a module cache from the build tree that lists our module and
not gdk-pixbuf's own TGA loader (--cache; --desktop-cache adds the system's other modules for
a desktop program's icons).

  --corpus DIR     every file of the shared corpus, and
  --writer NAME    the files Pillow, netpbm or ImageMagick write (tgatool's conformance writers),
                   decode through gdk_pixbuf_new_from_file and through a GdkPixbufLoader fed in
                   chunks of 1, 7 and 4096 bytes and whole, to the pixels tgatool decodes them to
                   (and with alpha exactly where tgatool's picture has it); a file tgatool
                   refuses fails with a GError in GDK_PIXBUF_ERROR, for the same reason.
  --saves          pictures saved through gdk-pixbuf at every depth and compression, in both
                   origins, with and without a postage stamp and texts, and plain, decode with
                   Pillow to the source pixels (16 bits: their top five bits), upright, with the
                   origin the file declares; 8 bits is refused exactly for pictures with
                   transparency or more than 256 colours.
  --thumbnailer P  gdk-pixbuf-thumbnailer makes a PNG thumbnail of a TGA through our module, and
                   cannot without it.
  --eog P          the image viewer eog, under xvfb-run, shows a TGA: a screenshot of the screen
                   holds the picture's colours; with --loaded and --not-loaded, eog has loaded
                   (or not) the libraries named, e.g. the host library that only our module
                   brings.

A cache of "system" (--cache, --desktop-cache) is gdk-pixbuf's own, as installed: programs run
without GDK_PIXBUF_MODULE_FILE, as a user's do (the installed packages' test).

A tool that is not installed makes its check skip (exit 77), or fail when CI=true. The helpers
shared with the other parts' tests are tests/support/tga_test_support.py, on PYTHONPATH.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from tga_test_support import (QUADRANTS, SKIP, TGA, Header, Tally, check_read_by_pillow, check_saved_type,
                              decode_with_tgatool, exit_code, files_to_decode, fresh_user, missing, near, parse_netpbm,
                              pillow, quadrant_tga, require_programs, run_on_virtual_screen, save_sources, stop_session,
                              tgatool_reason, watch_screen)

WAYS = ["file", "chunks-1", "chunks-7", "chunks-4096", "whole"]
OUR_PREFIX = "Cannot read the TGA image: "
BAD_OPTION, UNKNOWN_TYPE = 2, 3  # GDK_PIXBUF_ERROR_*
SYSTEM_CACHE = "system"


class Context:
    def __init__(self, args):
        self.args = args
        os.makedirs(args.work, exist_ok=True)

    def env(self, cache=None, preload=False):
        env = dict(os.environ)
        cache = cache or self.args.cache
        if cache == SYSTEM_CACHE:
            # A user's program: none of the settings a build tree lives by.
            for name in ("GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR", "LD_LIBRARY_PATH", "LD_PRELOAD"):
                env.pop(name, None)
        else:
            env["GDK_PIXBUF_MODULE_FILE"] = cache
        if preload and self.args.preload:
            # A program built without the sanitizers loads our instrumented module only with
            # the runtime loaded first; its own leaks are not ours to report.
            env["LD_PRELOAD"] = self.args.preload
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        return env

    def workdir(self, name):
        return tempfile.mkdtemp(prefix="pixbuf-%s-" % name, dir=self.args.work)


# ----------------------------------------------------------------------------- decoding


def probe_decode(ctx, paths, out_dir):
    """{path: {way: record}} from the probe, in batches."""
    os.makedirs(out_dir, exist_ok=True)
    results = {}
    for start in range(0, len(paths), 100):
        batch = paths[start:start + 100]
        batch_dir = os.path.join(out_dir, str(start))
        os.makedirs(batch_dir)
        done = subprocess.run([ctx.args.probe, "decode", batch_dir] + batch, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=ctx.env())
        # Anything on stderr (a GLib critical, a sanitizer's report) is a fault in itself.
        if done.returncode != 0 or done.stderr.strip():
            raise SystemExit("FAIL: the probe exited %d:\n%s" % (done.returncode,
                                                                 done.stderr.decode(errors="replace")[-4000:]))
        for line in done.stdout.decode().splitlines():
            record = json.loads(line)
            results.setdefault(record["file"], {})[record["way"]] = record
    return results


def compare_decodes(ctx, paths, tally, work):
    """Each path five ways through gdk-pixbuf against tgatool's decode of it."""
    theirs = decode_with_tgatool(ctx.args.tgatool, paths, os.path.join(work, "tgatool"))
    probed = probe_decode(ctx, paths, os.path.join(work, "pixbuf"))
    for path in paths:
        name = os.path.basename(path)
        pam, refusal = theirs[path]
        reference = pam.picture() if pam is not None else None
        records = probed.get(path, {})
        if sorted(records) != sorted(WAYS):
            tally.fail("%s: the probe reported %s" % (name, sorted(records)))
            continue
        reference_alpha = pam is not None and pam.depth in (2, 4)
        for way in WAYS:
            r = records[way]
            what = "%s (%s)" % (name, way)
            if reference is None:
                if r["ok"]:
                    tally.fail("%s: gdk-pixbuf loaded what tgatool refuses (%s)" % (what, refusal))
                elif r["domain"] != "gdk-pixbuf-error-quark":
                    tally.fail("%s: the error is in domain %s: %s" % (what, r["domain"], r["message"]))
                elif OUR_PREFIX in r["message"] and os.path.getsize(path) == 0:
                    tally.notes.add("%s is empty: a loader given no bytes says so in its own words" % name)
                elif OUR_PREFIX in r["message"]:
                    # gdk_pixbuf_new_from_file puts the file's name before the module's words.
                    tally.compared += 1
                    reason = tgatool_reason(refusal, path)
                    if r["message"].split(OUR_PREFIX, 1)[1] != reason:
                        tally.fail("%s: refused for another reason: %r, tgatool: %r" % (what, r["message"], reason))
                else:
                    tally.notes.add("%s is refused by gdk-pixbuf before our module: %s" % (what, r["message"]))
                continue
            if not r["ok"]:
                if way == "file" and r["code"] == UNKNOWN_TYPE and r["content_type"] != "image/x-tga":
                    # gdk_pixbuf_new_from_file picks a module by MIME type, and the shared MIME
                    # database takes some TGA headers for another format (a type 2 header with
                    # no colour map and a depth of 15 starts like a Windows cursor).
                    tally.notes.add("gdk-pixbuf takes %s for %s and never asks our module" % (
                        name, r["content_type"]))
                    continue
                tally.fail("%s: gdk-pixbuf refused what tgatool decodes: %s" % (what, r["message"]))
                continue
            tally.compared += 1
            # Pixels are compared as RGBA below. An alpha channel that tgatool's picture lacks is
            # wasted, except for colour maps of 32-bit entries: those carry alpha, which tgatool
            # leaves out of its picture when every entry is opaque.
            if r["channels"] == 4 and not reference_alpha:
                if Header(path).colour_mapped:
                    tally.notes.add("colour-mapped files with opaque 32-bit entries: RGBA here, RGB from tgatool")
                else:
                    tally.fail("%s: an alpha channel that tgatool's picture has not" % what)
            with open(r["pam"], "rb") as f:
                mine = parse_netpbm(f.read())
            difference = mine.first_difference(reference)
            if difference:
                tally.fail("%s: gdk-pixbuf and tgatool differ at %s" % (what, difference))


def check_decodes(ctx):
    work = ctx.workdir(ctx.args.writer or "corpus")
    try:
        paths, counted, title = files_to_decode(ctx.args.corpus, ctx.args.writer, work)
        tally = Tally(note_label="note")
        compare_decodes(ctx, paths, tally, work)
        print("%s: %d, each %d ways" % (counted, len(paths), len(WAYS)))
        return tally.finish("%s through gdk-pixbuf" % title)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ----------------------------------------------------------------------------- saving


# Save options besides depth and compression, taken in turn by the saves: the origin Pillow
# reads, and options it passes over (the postage stamp and the texts follow the pixels; a plain
# file has no extension area).
SAVE_EXTRAS = [
    [],
    ["origin", "top-left"],
    ["origin", "bottom-left", "thumbnail", "yes"],
    ["origin", "top-left", "thumbnail", "true", "author", "A. Painter", "comment", "one\ntwo"],
    ["plain", "yes"],
    ["plain", "yes", "origin", "bottom-left"],
]


def pillow_orientation(path):
    from PIL import Image
    with Image.open(path) as image:
        return image.info.get("orientation")


def check_saves(ctx):
    pillow()
    work = ctx.workdir("saves")
    tally = Tally(note_label="note")
    try:
        jobs = []
        for source in save_sources(work, 1500, 90):
            for depth in (None, 8, 16, 24, 32):
                for rle in ((None,) if depth is None else (False, True)):
                    options = []
                    if depth is not None:
                        options = ["depth", str(depth), "compression", "rle" if rle else "none"]
                    # The other options in turn, so that every depth and compression meets each.
                    extra = SAVE_EXTRAS[len(jobs) % len(SAVE_EXTRAS)]
                    out = source.png[:-4] + "_%s_%s_%d.tga" % (depth or "default", {None: "default", True: "rle",
                                                                                      False: "raw"}[rle],
                                                                len(jobs) % len(SAVE_EXTRAS))
                    jobs.append((source, out, options + extra, depth, rle))
        for source, out, options, depth, rle in jobs:
            name = os.path.basename(out)
            done = subprocess.run([ctx.args.probe, "save", source.png, out] + options, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=ctx.env())
            # A depth that loses alpha says so, in the host library's words; nothing else is said.
            said = [line for line in done.stderr.decode().splitlines()
                    if line.strip() and not re.match(r"tgafilter-Message: [0-9:.]+: (16|24)-bit TGA holds ", line)]
            if done.returncode != 0 or said:
                tally.fail("%s: the probe exited %d: %s" % (name, done.returncode, done.stderr.decode()[-2000:]))
                continue
            record = json.loads(done.stdout.decode())
            refuse = source.refused_at(depth)
            if not record["ok"]:
                if not refuse:
                    tally.fail("%s: refused: %s" % (name, record["message"]))
                elif record["domain"] != "gdk-pixbuf-error-quark" or record["code"] != BAD_OPTION:
                    tally.fail("%s: refused with %s %d: %s" % (name, record["domain"], record["code"],
                                                               record["message"]))
                else:
                    tally.compared += 1
                continue
            if refuse:
                source.fail_saved(tally, name)
                continue
            chosen = source.depth_saved(depth)
            header = check_saved_type(tally, name, out, chosen, rle)
            top_left = "bottom-left" not in options  # the default origin is top-left
            if bool(header.descriptor & TGA["TGA_DESCRIPTOR_TOP_TO_BOTTOM"]) != top_left:
                tally.fail("%s: descriptor %#x for options %s" % (name, header.descriptor, options))
            if ("plain" in options) != (header.attribute_type is None):
                tally.fail("%s: %s extension area for options %s" % (
                    name, "no" if header.attribute_type is None else "an", options))
            if not check_read_by_pillow(tally, name, out, source.picture, chosen):
                continue
            # Pillow reads the origin (1: top row first, -1: bottom row first) and turns the rows upright.
            orientation = pillow_orientation(out)
            if orientation != (1 if top_left else -1):
                tally.fail("%s: Pillow reads orientation %s for options %s" % (name, orientation, options))
        print("saves through gdk-pixbuf: %d" % len(jobs))
        return tally.finish("gdk-pixbuf saves read by Pillow")
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ----------------------------------------------------------------------------- desktop programs


def make_quadrant_tga(ctx, work, width, height):
    """The quadrant picture as a 24-bit RLE TGA."""
    return quadrant_tga(ctx.args.tgatool, work, width, height, "--depth", "24", "--rle")


def check_thumbnailer(ctx):
    thumbnailer = ctx.args.thumbnailer
    if not thumbnailer or not os.access(thumbnailer, os.X_OK):
        missing("gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) is not installed")
    Image = pillow()
    work = ctx.workdir("thumbnailer")
    tally = Tally(note_label="note")
    try:
        tga = make_quadrant_tga(ctx, work, 480, 360)
        out = os.path.join(work, "thumbnail.png")
        done = subprocess.run([thumbnailer, "-s", "128", tga, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=ctx.env(preload=True), timeout=120)
        if done.returncode != 0 or not os.path.exists(out):
            tally.fail("the thumbnailer exited %d: %s" % (done.returncode, done.stderr.decode(errors="replace")))
        else:
            with Image.open(out) as image:
                tally.compared += 1
                if image.format != "PNG" or image.size != (128, 96):
                    tally.fail("thumbnail is %s %s, expected a 128 x 96 PNG" % (image.format, image.size))
                else:
                    rgb = image.convert("RGB")
                    for colour, (x, y) in zip(QUADRANTS, [(32, 24), (96, 24), (32, 72), (96, 72)]):
                        tally.compared += 1
                        if not near(rgb.getpixel((x, y)), colour, 12):
                            tally.fail("thumbnail pixel (%d, %d) is %s, expected about %s" % (
                                x, y, rgb.getpixel((x, y)), colour))
        # Without our module in the cache nothing reads the file: the thumbnail above was ours.
        empty = os.path.join(work, "empty-loaders.cache")
        with open(empty, "w") as f:
            f.write("# no modules\n")
        without = os.path.join(work, "without.png")
        done = subprocess.run([thumbnailer, "-s", "128", tga, without], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=ctx.env(cache=empty, preload=True), timeout=120)
        tally.compared += 1
        if done.returncode == 0 or os.path.exists(without):
            tally.fail("the thumbnailer made a thumbnail with no TGA module in its cache")
        return tally.finish("gdk-pixbuf-thumbnailer")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def session_libraries(session):
    """The file names of the libraries mapped into the processes of a session."""
    names = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                # The command name, in parentheses, may hold spaces; the fields after it do not.
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != session:
                continue
            with open("/proc/%s/maps" % pid) as f:
                names.update(os.path.basename(line.split(None, 5)[5].strip())
                             for line in f if len(line.split(None, 5)) == 6)
        except (OSError, IndexError, ValueError):
            continue  # gone, or not ours to read
    return names


def loaded_as_asked(ctx, session):
    """None when eog's session has loaded every --loaded library and no --not-loaded one, else
    what is wrong."""
    names = session_libraries(session)

    def mapped(name):  # a library's soname maps as the file it names, libx.so.1 as libx.so.1.0.0
        return any(n == name or n.startswith(name + ".") for n in names)

    wrong = ["%s is not loaded" % n for n in ctx.args.loaded if not mapped(n)]
    wrong += ["%s is loaded" % n for n in ctx.args.not_loaded if mapped(n)]
    if wrong:
        wrong.append("the modules loaded: %s" % ", ".join(sorted(n for n in names if "pixbufloader" in n)))
    return "; ".join(wrong) or None


def check_eog(ctx):
    args = ctx.args
    if args.preload:
        # Preloaded, the sanitizer's runtime deadlocks eog before main (libpeas's constructor
        # waits on a gettext lock the runtime holds; `eog --version` hangs too). The module
        # itself runs under the sanitizers in the probe, the API tests and the fuzz target.
        print("SKIP: eog cannot run with the %s runtime preloaded, which an instrumented module needs; "
              "the build without sanitizers runs this test" % args.sanitize)
        return SKIP
    require_programs(((args.eog, "eog"), (args.xvfb_run, "xvfb-run (xvfb, xauth)"),
                      (args.dbus_run_session, "dbus-run-session (dbus-bin, dbus-daemon)"),
                      (shutil.which("import"), "ImageMagick's import")))
    pillow()
    work = ctx.workdir("eog")
    try:
        tga = make_quadrant_tga(ctx, work, 800, 600)
        return run_on_virtual_screen(args.xvfb_run,
                                     [sys.executable, os.path.abspath(__file__), "--eog-inner", tga] + sys.argv[1:],
                                     env=ctx.env(cache=args.desktop_cache))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def eog_inner(ctx, tga):
    """Runs inside xvfb-run: starts eog on the file and takes screenshots until it shows."""
    work = os.path.dirname(tga)
    env = ctx.env(cache=ctx.args.desktop_cache, preload=True)
    if ctx.args.desktop_cache == SYSTEM_CACHE:
        # Nor what this script needs for itself.
        for name in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE"):
            env.pop(name, None)
    # A fresh user: no settings daemon, no saved state, no accessibility bus.
    env.update(fresh_user(work))
    env.update({"GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "GDK_BACKEND": "x11"})
    log = open(os.path.join(work, "eog.log"), "wb")
    viewer = subprocess.Popen([ctx.args.dbus_run_session, "--", ctx.args.eog, "--new-instance",
                               "--disable-gallery", tga],
                              stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
    shot = os.path.join(work, "screen.png")
    try:
        # The picture fills much of the 1280 x 1024 screen; each quadrant some percent of it.
        shown, shares = watch_screen(viewer, shot)
        if shown:
            kept = os.path.join(ctx.args.work, "eog-screen.png")
            shutil.copy(shot, kept)
            print("eog shows the TGA: screen shares of the four colours %s (screenshot %s)" % (
                ", ".join("%.1f%%" % (100 * s) for s in shares), kept))
            wrong = loaded_as_asked(ctx, viewer.pid)
            if wrong:
                print("FAIL: eog showed the picture through another module than expected: %s" % wrong)
                return 1
            if ctx.args.loaded or ctx.args.not_loaded:
                print("eog loaded %s and not %s" % (", ".join(ctx.args.loaded) or "-",
                                                    ", ".join(ctx.args.not_loaded) or "-"))
            return 0
    finally:
        stop_session(viewer)
        log.close()
    with open(os.path.join(work, "eog.log"), "rb") as f:
        output = f.read().decode(errors="replace")
    kept = os.path.join(ctx.args.work, "eog-screen.png")
    if os.path.exists(shot):
        shutil.copy(shot, kept)
    print("FAIL: eog did not show the picture (eog %s; colour shares %s; last screenshot %s)\n%s" % (
        "exited %s" % viewer.returncode if viewer.returncode is not None else "ran", shares, kept, output[-4000:]))
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--desktop-cache", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--preload", default="")
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--xvfb-run", default="")
    parser.add_argument("--dbus-run-session", default="")
    parser.add_argument("--loaded", action="append", default=[], metavar="LIBRARY")
    parser.add_argument("--not-loaded", action="append", default=[], metavar="LIBRARY")
    parser.add_argument("--eog-inner", default=None, help=argparse.SUPPRESS)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--corpus")
    group.add_argument("--writer", choices=["pillow", "netpbm", "imagemagick"])
    group.add_argument("--saves", action="store_true")
    group.add_argument("--thumbnailer")
    group.add_argument("--eog")
    args = parser.parse_args()
    ctx = Context(args)
    if args.eog_inner:
        return eog_inner(ctx, args.eog_inner)
    if args.corpus or args.writer:
        return check_decodes(ctx)
    if args.saves:
        return check_saves(ctx)
    if args.thumbnailer is not None:
        return check_thumbnailer(ctx)
    return check_eog(ctx)


if __name__ == "__main__":
    sys.exit(exit_code(main))
