#!/usr/bin/env python3
"""Conformance of tgatool (and so of the filter behind it) with independent TGA codecs.

Two directions:
  --writer NAME   TGA files written by NAME (pillow, netpbm, imagemagick), in every type, depth,
                  origin and compression it can make, must decode through tgatool to the same
                  pixels as every available independent reader decodes them to.
  --reader NAME   TGA files written by tgatool in all eight forms must decode with NAME
                  (pillow, stb, netpbm, imagemagick) to the source pixels.
  --corpus DIR    the shared corpus of public test files: every file decodes through tgatool or
                  fails with one clean error line; where a reader decodes it, the pixels agree.

A peer that is not installed makes its test skip (exit 77) with a message saying so. On CI
(CI=true) a missing peer is a failure instead, since the set-up installs every one of them.

Pixels are compared as 8-bit RGBA. The peers do not all read TGA alike; where they differ
from each other (and so from us) the rule applied is in PEER_DIFFERENCES of
tests/support/tga_test_support.py (on PYTHONPATH), with the reason, and each rule is applied
only to the files it concerns.
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile

from tga_test_support import (KNOWN_CORPUS_DIFFERENCES, PNG_PALETTE, SIZES, WRITERS, Header, Peers, Picture, Tally,
                              bring_to_terms, corpus_files, decode_with_stb, difference_after_save, exit_code, grey_of,
                              missing, missing_peer, parse_netpbm, pattern_rgba, read_pillow, rows_of, run, save_png,
                              small_palette, write_png, write_sources)
import tga_test_support


# ----------------------------------------------------------------------------- the readers

def read_netpbm_reader(path, work):
    alpha_path = os.path.join(work, "alpha.pgm")
    result = run(["tgatoppm", "-alphaout=" + alpha_path, path])
    if result.returncode != 0:
        return None, result.stderr.decode(errors="replace").strip()
    colour = parse_netpbm(result.stdout)
    with open(alpha_path, "rb") as f:
        alpha = parse_netpbm(f.read())
    data = bytearray(colour.rgba)
    data[3::4] = alpha.rgba[0::4]
    return Picture(colour.width, colour.height, data), None


def read_imagemagick(path):
    # ImageMagick keeps a file's origin as metadata; -auto-orient turns it into pixels.
    result = run(["convert", path, "-auto-orient", "-depth", "8", "pam:-"])
    if result.returncode != 0:
        return None, result.stderr.decode(errors="replace").strip()
    return parse_netpbm(result.stdout), None


def read_many(reader, paths, work, stb_helper):
    """Decodes every path with one reader: {path: (Picture or None, why)}."""
    results = {}
    if reader == "stb":
        return decode_with_stb(stb_helper, paths)
    for path in paths:
        if reader == "pillow":
            results[path] = read_pillow(path)
        elif reader == "netpbm":
            results[path] = read_netpbm_reader(path, work)
        else:
            results[path] = read_imagemagick(path)
    return results




def decode_with_tgatool(tgatool, paths, out_dir):
    """Batch decode: {path: (Picture, None) or (None, tgatool's line about the path)}."""
    decoded = {}
    for path, (pam, line) in tga_test_support.decode_with_tgatool(tgatool, paths, out_dir).items():
        if pam is not None:
            decoded[path] = (pam.picture(), None)
        elif line and line.startswith("tgatool: %s: " % path):
            decoded[path] = (None, line)
        else:
            decoded[path] = (None, line and "only a line about the output: " + line or "no output and no message")
    return decoded


# ----------------------------------------------------------------------------- the checks

def compare_against_readers(paths, ours, readers, work, peers, tally, may_fail=None, known=None):
    for reader in readers:
        theirs_all = read_many(reader, paths, work, peers.stb_helper)
        for path in paths:
            mine, my_error = ours[path]
            theirs, their_error = theirs_all[path]
            header = Header(path)
            name = os.path.basename(path)
            if known and (reader, name) in known:
                tally.notes.add(known[(reader, name)])
                continue
            if mine is None:
                if theirs is not None and not (may_fail and may_fail(path)):
                    tally.fail("%s: tgatool refused what %s decodes: %s" % (name, reader, my_error))
                continue
            if theirs is None:
                tally.notes.add("%s could not read %s: %s" % (reader, name, their_error))
                continue
            a, b, applied = bring_to_terms(reader, header, mine, theirs)
            tally.notes.update(applied)
            if a is None:
                continue
            tally.compared += 1
            difference = a.first_difference(b)
            if difference:
                tally.fail("%s: tgatool and %s differ at %s" % (name, reader, difference))


def check_writer(args, peers):
    writer = args.writer
    if not peers.available(writer):
        missing_peer(writer)
    readers = [r for r in peers.readers()]
    work = tempfile.mkdtemp(prefix="tga-conf-%s-" % writer, dir=args.work)
    try:
        paths = WRITERS[writer](work, write_sources(work, SIZES))
        ours = decode_with_tgatool(args.tgatool, paths, os.path.join(work, "ours"))
        tally = Tally()
        for path in paths:
            if ours[path][0] is None:
                tally.fail("%s: tgatool could not decode it: %s" % (os.path.basename(path), ours[path][1]))
        compare_against_readers(paths, ours, readers, work, peers, tally)
        print("files written by %s: %d; readers: %s" % (writer, len(paths), ", ".join(readers)))
        return tally.finish("writer " + writer)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def check_reader(args, peers):
    reader = args.reader
    if not peers.available(reader):
        missing_peer(reader)
    work = tempfile.mkdtemp(prefix="tga-conf-read-%s-" % reader, dir=args.work)
    try:
        tally = Tally()
        jobs = []
        for index, (w, h) in enumerate(SIZES):
            rgb = pattern_rgba(w, h, 500 + index)
            rgba = pattern_rgba(w, h, 600 + index, alpha=True)
            few = pattern_rgba(w, h, 700 + index, colours=small_palette(50 + index, 256))
            grey = grey_of(pattern_rgba(w, h, 800 + index))
            stem = os.path.join(work, "%dx%d" % (w, h))
            save_png(stem + "_rgb.png", rgb, "rgb")
            save_png(stem + "_rgba.png", rgba, "rgba")
            save_png(stem + "_few.png", few, "few")
            save_png(stem + "_grey.png", grey, "grey")
            # A palette PNG with 256 entries, each index used as it comes.
            colours = small_palette(900 + index, 256)
            indices = bytes(random.Random(index).randrange(256) for _ in range(w * h))
            write_png(stem + "_pal.png", w, h, PNG_PALETTE, rows_of(indices, w, h, 1), palette=colours)
            pal = Picture(w, h, b"".join(bytes(colours[i]) + b"\xff" for i in indices))
            sources = [("rgb", rgb, (16, 24, 32)), ("rgba", rgba, (16, 32)), ("few", few, (8, 16, 24)),
                       ("grey", grey, (8, 24)), ("pal", pal, (8, 32))]
            for kind, picture, depths in sources:
                for depth in depths:
                    for rle in (False, True):
                        out = "%s_%s_%d_%s.tga" % (stem, kind, depth, "rle" if rle else "raw")
                        command = [args.tgatool, "encode", "%s_%s.png" % (stem, kind), out, "--depth", str(depth)]
                        result = run(command + (["--rle"] if rle else []))
                        if result.returncode != 0:
                            tally.fail("tgatool encode %s: %s" % (os.path.basename(out), result.stderr.decode()))
                            continue
                        jobs.append((out, picture, depth))
        decoded = read_many(reader, [out for out, _, _ in jobs], work, peers.stb_helper)
        for out, picture, depth in jobs:
            theirs, why = decoded[out]
            name = os.path.basename(out)
            if theirs is None:
                tally.fail("%s: %s could not read our file: %s" % (name, reader, why))
                continue
            tally.compared += 1
            difference = difference_after_save(picture, theirs, depth, tally)
            if difference:
                tally.fail("%s: %s decodes it wrongly: %s (%s against the source)" % (name, reader, difference,
                                                                                       reader))
        print("files written by tgatool: %d; reader: %s" % (len(jobs), reader))
        return tally.finish("reader " + reader)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def check_corpus(args, peers):
    paths = corpus_files(args.corpus)
    if not paths:
        missing("the shared corpus is not at %s" % args.corpus)
    work = tempfile.mkdtemp(prefix="tga-conf-corpus-", dir=args.work)
    try:
        ours = decode_with_tgatool(args.tgatool, paths, os.path.join(work, "ours"))
        tally = Tally()

        def truncated(path):
            ref = os.path.join(args.corpus, "ref", os.path.basename(path)[:-4] + ".json")
            try:
                with open(ref) as f:
                    return not json.load(f)["rows_complete"]
            except (OSError, ValueError, KeyError):
                return False

        for path in paths:
            mine, error = ours[path]
            if mine is None and not (error and error.startswith("tgatool: ") and "\n" not in error):
                tally.fail("%s: no clean error line: %r" % (os.path.basename(path), error))
        # A file whose data ends early is refused with STATUS_READ_FAILED; stb_image fills the
        # missing pixels with zeros and reports success, so such a refusal is expected.
        tally.notes.add("files whose pixel data ends early: tgatool refuses them, stb_image pads them with zeros")
        readers = [r for r in ("pillow", "stb", "imagemagick") if peers.available(r)]
        refused = sum(1 for p in paths if ours[p][0] is None)
        compare_against_readers(paths, ours, readers, work, peers, tally, may_fail=truncated,
                                known=KNOWN_CORPUS_DIFFERENCES)
        print("corpus files: %d, decoded by tgatool: %d, refused with a message: %d; readers: %s" % (
            len(paths), len(paths) - refused, refused, ", ".join(readers)))
        return tally.finish("corpus")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--stb-helper", default="")
    parser.add_argument("--work", default=None, help="folder for temporary files")
    parser.add_argument("--keep", action="store_true", help="keep the files made")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--writer", choices=sorted(WRITERS))
    group.add_argument("--reader", choices=["pillow", "stb", "netpbm", "imagemagick"])
    group.add_argument("--corpus")
    args = parser.parse_args()
    if args.work:
        os.makedirs(args.work, exist_ok=True)
    peers = Peers(args.stb_helper)
    if args.writer:
        return check_writer(args, peers)
    if args.reader:
        return check_reader(args, peers)
    return check_corpus(args, peers)


if __name__ == "__main__":
    sys.exit(exit_code(main))

