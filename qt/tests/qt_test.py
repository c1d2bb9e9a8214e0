#!/usr/bin/env python3
"""The Qt image-format plugin against tgatool, Pillow, a real Qt program and Qt's own TGA plugins.

Every check but --coexist runs Qt with the build tree's plugin folder as its only plugin path
(the probe's --plugins), or first on it (QT_PLUGIN_PATH, for a program run as it is).

  --corpus DIR     every file of the shared corpus, and
  --writer NAME    the files Pillow, netpbm or ImageMagick write (tgatool's conformance writers),
                   read through QImageReader to the pixels tgatool decodes them to; a file tgatool
                   refuses fails, and where the plugin was asked, it says the same reason.
  --saves          pictures written through QImageWriter with every SubType and compression
                   decode with Pillow and with tgatool to the source pixels, within what the depth
                   keeps; 8 bits is refused exactly for pictures with transparency or more than
                   256 colours.
  --viewer P       the image viewer P (qimgv, Gwenview; --viewer-name names its package), under
                   xvfb-run, shows a TGA that Qt's own plugins
                   cannot read: a screenshot holds the picture's colours where the picture has
                   them, and the viewer loaded our plugin and neither of the system's.
  --coexist        our plugin in one folder with the system's TGA plugins (Qt's qtga, KDE's
                   kimg_tga): the handler QImageReader picks for a .tga file is that of the
                   plugin Qt lists first, by name (Qt 5) or in the folder's order (Qt 6), and the
                   format "tgafilter" is ours whatever the order.

A tool that is not installed makes its check skip (exit 77), or fail when CI=true.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from tga_file import footer
from tga_test_support import (FOOTER_SIGNATURE, SKIP, TRUE_COLOUR_TYPES, Header, Tally, check_read_by_pillow,
                              check_saved_type, decode_with_tgatool, difference_after_save, exit_code, files_to_decode,
                              fresh_user, missing, parse_netpbm, pattern_rgba, pillow, quadrant_tga, require_programs,
                              run_on_virtual_screen, save_png, save_sources, small_palette, stop_session, tgatool_reason,
                              watch_screen)

OUR_PREFIX = "tgafilter: Cannot read the TGA image: "


class Context:
    def __init__(self, args):
        self.args = args
        os.makedirs(args.work, exist_ok=True)

    def workdir(self, name):
        return tempfile.mkdtemp(prefix="qt%s-%s-" % (self.args.qt, name), dir=self.args.work)

    def probe(self, command, plugins=None):
        """The probe's JSON lines; its stderr must be empty."""
        done = subprocess.run([self.args.probe, "--plugins", plugins or self.args.plugins] + command,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0 or done.stderr.strip():
            raise SystemExit("FAIL: the probe exited %d:\n%s" % (done.returncode,
                                                                 done.stderr.decode(errors="replace")[-4000:]))
        return [json.loads(line) for line in done.stdout.decode().splitlines()]


# ----------------------------------------------------------------------------- reading


def compare_decodes(ctx, paths, tally, work):
    theirs = decode_with_tgatool(ctx.args.tgatool, paths, os.path.join(work, "tgatool"))
    out = os.path.join(work, "qt")
    os.makedirs(out)
    records = {}
    for start in range(0, len(paths), 100):
        for record in ctx.probe(["decode", out] + paths[start:start + 100]):
            records[record["file"]] = record
    for path in paths:
        name = os.path.basename(path)
        pam, refusal = theirs[path]
        r = records.get(path)
        if r is None:
            tally.fail("%s: the probe said nothing about it" % name)
            continue
        if r["ok"] and not r["subtypes"]:
            tally.fail("%s: read by a handler that is not ours" % name)
        if pam is None:
            ours = [w for w in r["warnings"] if w.startswith(OUR_PREFIX)]
            if r["ok"]:
                tally.fail("%s: Qt read what tgatool refuses (%s)" % (name, refusal))
            elif ours:
                tally.compared += 1
                reason = tgatool_reason(refusal, path)
                if ours[0][len(OUR_PREFIX):] != reason:
                    tally.fail("%s: refused for another reason: %r, tgatool: %r" % (name, ours[0], reason))
            elif r["warnings"]:
                tally.fail("%s: refused with other words: %s" % (name, r["warnings"]))
            else:
                # No handler took the file: too short for a header, or no header the filter takes.
                tally.compared += 1
                tally.notes.add("files without a header the filter accepts find no handler (\"%s\")" % r["error"])
            continue
        if not r["ok"]:
            tally.fail("%s: Qt refused what tgatool decodes: %s %s" % (name, r.get("error"), r["warnings"]))
            continue
        tally.compared += 1
        if r["warnings"]:
            tally.fail("%s: warnings on a good read: %s" % (name, r["warnings"]))
        with open(r["pam"], "rb") as f:
            mine = parse_netpbm(f.read())
        difference = mine.first_difference(pam.picture())
        if difference:
            tally.fail("%s: Qt and tgatool differ at %s" % (name, difference))
        os.remove(r["pam"])


def check_decodes(ctx):
    work = ctx.workdir(ctx.args.writer or "corpus")
    try:
        paths, counted, title = files_to_decode(ctx.args.corpus, ctx.args.writer, work)
        tally = Tally(note_label="note")
        compare_decodes(ctx, paths, tally, work)
        print("%s: %d" % (counted, len(paths)))
        return tally.finish("%s through QImageReader (Qt %s)" % (title, ctx.args.qt))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ----------------------------------------------------------------------------- writing


def check_saves(ctx):
    pillow()
    work = ctx.workdir("saves")
    tally = Tally(note_label="note")
    try:
        jobs = []
        for source in save_sources(work, 2500, 190):
            for depth in (None, 8, 16, 24, 32):
                for compression in (None, 0, 1):
                    options = []
                    if depth is not None:
                        options += ["subtype", str(depth)]
                    if compression is not None:
                        options += ["compression", str(compression)]
                    out = source.png[:-4] + "_%s_%s.tga" % (depth or "default", {None: "default", 1: "rle",
                                                                                   0: "raw"}[compression])
                    jobs.append((source, out, options, depth, compression))
        written = []
        for source, out, options, depth, compression in jobs:
            name = os.path.basename(out)
            record = ctx.probe(["save", source.png, out] + options)[0]
            refuse = source.refused_at(depth)
            loses_alpha = source.transparent and depth in (16, 24)
            expected_warnings = 1 if (loses_alpha or refuse) else 0
            if len(record["warnings"]) != expected_warnings:
                tally.fail("%s: warnings %s" % (name, record["warnings"]))
            if not record["ok"]:
                if not refuse:
                    tally.fail("%s: refused: %s %s" % (name, record.get("error"), record["warnings"]))
                else:
                    tally.compared += 1
                continue
            if refuse:
                source.fail_saved(tally, name)
                continue
            chosen = source.depth_saved(depth)
            check_saved_type(tally, name, out, chosen, compression == 1)
            check_read_by_pillow(tally, name, out, source.picture, chosen)
            written.append((out, source.picture, chosen))
        ours = decode_with_tgatool(ctx.args.tgatool, [out for out, _, _ in written], os.path.join(work, "tgatool"))
        for out, picture, chosen in written:
            pam, refusal = ours[out]
            if pam is None:
                tally.fail("%s: tgatool cannot read it: %s" % (os.path.basename(out), refusal))
                continue
            tally.compared += 1
            difference = difference_after_save(picture, pam.picture(), chosen, tally)
            if difference:
                tally.fail("%s: tgatool decodes it to something else: %s" % (os.path.basename(out), difference))
        print("saves through QImageWriter: %d" % len(jobs))
        return tally.finish("QImageWriter saves read by Pillow and tgatool (Qt %s)" % ctx.args.qt)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ----------------------------------------------------------------------------- a real program

def check_viewer(ctx):
    args = ctx.args
    if args.sanitize:
        # An instrumented plugin loads into a program built without the sanitizers only with
        # their runtime preloaded; the plugin runs under them in the probe, the API tests and
        # the fuzz target.
        print("SKIP: the viewer cannot load a plugin built with %s; the build without sanitizers runs "
              "this test" % args.sanitize)
        return SKIP
    require_programs(((args.viewer, args.viewer_name), (args.xvfb_run, "xvfb-run (xvfb, xauth)"),
                      (shutil.which("import"), "ImageMagick's import")))
    pillow()
    work = ctx.workdir("viewer")
    try:
        # An 8-bit RLE colour-mapped file: one Qt's own plugin cannot read.
        tga = quadrant_tga(ctx.args.tgatool, work, 800, 600, "--depth", "8", "--rle")
        return run_on_virtual_screen(args.xvfb_run,
                                     [sys.executable, os.path.abspath(__file__), "--viewer-inner", tga] + sys.argv[1:])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def mapped_plugins(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {line.split()[-1] for line in f if "/imageformats/" in line}


def viewer_inner(ctx, tga):
    """Runs inside xvfb-run: starts the viewer on the file and takes screenshots until it shows."""
    work = os.path.dirname(tga)
    env = dict(os.environ)
    # A fresh user with our plugin first on Qt's plugin path, as docs/qt.md tells a user.
    env.update(fresh_user(work))
    env.update({"QT_PLUGIN_PATH": ctx.args.plugins, "QT_QPA_PLATFORM": "xcb", "NO_AT_BRIDGE": "1"})
    log = open(os.path.join(work, "viewer.log"), "wb")
    viewer = subprocess.Popen([ctx.args.viewer, tga], stdout=log, stderr=subprocess.STDOUT, env=env,
                              start_new_session=True)
    shot = os.path.join(work, "screen.png")
    plugins = set()

    def note_plugins():
        plugins.clear()
        plugins.update(mapped_plugins(viewer.pid))

    try:
        shown, shares = watch_screen(viewer, shot, each=note_plugins)
        if shown:
            kept = os.path.join(ctx.args.work, "qt%s-%s-screen.png" % (ctx.args.qt, ctx.args.viewer_name))
            shutil.copy(shot, kept)
            # Ours from the plugin folder the viewer was given, not from anywhere else.
            ours = [p for p in plugins if os.path.basename(p).startswith("imageformat-tgafilter")
                    and os.path.realpath(p).startswith(os.path.realpath(ctx.args.plugins) + os.sep)]
            theirs = [p for p in plugins if os.path.basename(p) in ("libqtga.so", "kimg_tga.so")]
            if not ours or theirs:
                print("FAIL: the viewer showed the picture with the plugins %s" % sorted(plugins))
                return 1
            print("%s shows the TGA through %s: screen shares of the four colours %s (screenshot %s)" % (
                os.path.basename(ctx.args.viewer), ours[0], ", ".join("%.1f%%" % (100 * s) for s in shares), kept))
            return 0
    finally:
        stop_session(viewer)
        log.close()
    with open(os.path.join(work, "viewer.log"), "rb") as f:
        output = f.read().decode(errors="replace")
    print("FAIL: the viewer did not show the picture (%s; colour shares %s; plugins %s)\n%s" % (
        "exited %s" % viewer.returncode if viewer.returncode is not None else "ran", shares, sorted(plugins),
        output[-4000:]))
    return 1


# ----------------------------------------------------------------------------- Qt's own TGA plugins


def qtga_takes(path):
    """Whether Qt's qtga reads the file itself: uncompressed true colour that ends in a footer."""
    with open(path, "rb") as f:
        data = f.read()
    return Header(path).image_type == TRUE_COLOUR_TYPES[0] and data.endswith(FOOTER_SIGNATURE)


def check_coexist(ctx):
    system = ctx.args.system_plugins
    rivals = [name for name in ("libqtga.so", "kimg_tga.so") if os.path.exists(os.path.join(system, "imageformats",
                                                                                            name))]
    if not rivals:
        missing("no TGA plugin of the system's in %s/imageformats (qt%s-image-formats-plugins%s)" % (
            system, ctx.args.qt, ", kimageformat-plugins" if ctx.args.qt == "5" else ""))
    work = ctx.workdir("coexist")
    tally = Tally(note_label="found")
    try:
        files = []
        for name, depth, rle in (("ours-24-raw", "24", False), ("ours-8-rle", "8", True)):
            png = os.path.join(work, name + ".png")
            save_png(png, pattern_rgba(30, 20, 11, colours=small_palette(3, 20)), "rgb")
            files.append(os.path.join(work, name + ".tga"))
            subprocess.run([ctx.args.tgatool, "encode", png, files[-1], "--depth", depth] + (["--rle"] if rle else []),
                           check=True, stdout=subprocess.PIPE)
        # The same 24-bit file with a TGA 2.0 footer: one Qt's qtga reads itself.
        with open(files[0], "rb") as f:
            footered = f.read() + footer()
        files.append(os.path.join(work, "with-footer-24-raw.tga"))
        with open(files[-1], "wb") as f:
            f.write(footered)
        ours = os.path.join(ctx.args.plugins, "imageformats", "imageformat-tgafilter.so")
        theirs = [os.path.join(system, "imageformats", name) for name in rivals]
        # Ours put in a folder before the system's and after them. tmpfs lists a folder's files
        # newest first, so there the two folders are read in different orders.
        shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else work
        folders = tempfile.mkdtemp(prefix="tga-qt-plugins-", dir=shm)
        try:
            for arrangement, copies in (("ours-first", [ours] + theirs), ("ours-last", theirs + [ours])):
                root = os.path.join(folders, arrangement)
                folder = os.path.join(root, "imageformats")
                os.makedirs(folder)
                for path in copies:
                    shutil.copy(path, folder)
                listed = os.listdir(folder)
                # Qt 5 reads the folder sorted by name, Qt 6 as the file system lists it; of
                # plugins with the same key, the first one read is the one asked.
                order = sorted(listed, key=str.lower) if ctx.args.qt == "5" else listed
                first = order[0]
                for record in ctx.probe(["decode", work] + files, plugins=root):
                    name = os.path.basename(record["file"])
                    loaded = [os.path.basename(p) for p in record["plugins_loaded"]]
                    read_by_ours = bool(record["subtypes"])
                    chosen = os.path.basename(ours) if read_by_ours else ", ".join(p for p in loaded if p in rivals)
                    tally.compared += 1
                    if not record["ok"]:
                        tally.fail("%s: not read with %s first: %s" % (name, first, record))
                    elif first == os.path.basename(ours) and not read_by_ours:
                        tally.fail("%s: our plugin comes first (%s) but %s read it" % (name, order, chosen))
                    elif first != os.path.basename(ours) and read_by_ours == qtga_takes(record["file"]):
                        # A plugin asked first by the file's name that finds the content is not
                        # its own hands the file on: Qt then asks every plugin about the content.
                        tally.fail("%s: with %s first (%s), read by %s" % (name, first, order, chosen))
                    tally.notes.add("Qt %s, folder order %s: %s read by %s" % (
                        ctx.args.qt, ", ".join(order), name, chosen or "none"))
                # Asked for by its own format name, our plugin reads every file whatever the order.
                for record in ctx.probe(["decode", "--format", "tgafilter", work] + files, plugins=root):
                    tally.compared += 1
                    if not record["ok"] or not record["subtypes"]:
                        tally.fail("%s: not read by our plugin as format tgafilter: %s" % (
                            os.path.basename(record["file"]), record))
        finally:
            shutil.rmtree(folders, ignore_errors=True)
        return tally.finish("Qt %s's choice among the TGA plugins" % ctx.args.qt)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qt", required=True, help="the Qt major version of the probe and plugin")
    parser.add_argument("--probe", required=True)
    parser.add_argument("--plugins", required=True, help="the build tree's plugin folder (with imageformats/)")
    parser.add_argument("--system-plugins", default="", help="Qt's own plugin folder")
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--xvfb-run", default="")
    parser.add_argument("--viewer-name", default="qimgv")
    parser.add_argument("--viewer-inner", default=None, help=argparse.SUPPRESS)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--corpus")
    group.add_argument("--writer", choices=["pillow", "netpbm", "imagemagick"])
    group.add_argument("--saves", action="store_true")
    group.add_argument("--viewer")
    group.add_argument("--coexist", action="store_true")
    args = parser.parse_args()
    ctx = Context(args)
    if args.viewer_inner:
        return viewer_inner(ctx, args.viewer_inner)
    if args.corpus or args.writer:
        return check_decodes(ctx)
    if args.saves:
        return check_saves(ctx)
    if args.coexist:
        return check_coexist(ctx)
    return check_viewer(ctx)


if __name__ == "__main__":
    sys.exit(exit_code(main))
