#!/usr/bin/env python3
"""The Python package against Pillow, in one process, on 4096 x 4096 pictures.

Loads: tgafilter.load(path) against numpy.asarray(Image.open(path)), of 24 and 32-bit files,
raw and RLE, of noise, photo-like and flat content, each written once by Pillow and once by
tgafilter. Saves: tgafilter.save against Image.fromarray(array).save(path), to a file that does
not exist yet (removed before each run, untimed), and tgafilter.dumps against Pillow's save into
a BytesIO (the encoders alone). The two sides alternate, and each figure is the median of the
runs. Band memory: the peak resident memory a child process adds while reading 100 rows of a
16384 x 16384 24-bit raw file (a sparse file), against the band's bytes.

Pillow plugin: Image.open(path).load() with tgafilter.pillow registered against the same with
Pillow's own TGA plugin (unregistered between the runs, outside the timing), of 8-bit
colour-mapped and grey, 24 and 32-bit files, raw and RLE, written by Pillow and by tgafilter,
each checked once to give Pillow's pixels.

Prints a table and writes it to OUT/python-table.txt, with one "tgafilter-bench key=value ..."
line per case in OUT/python-results.txt. --plugin-only runs the plugin's cases alone.
"""
import argparse
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

import tgafilter

TARGETS = {"load-raw": 0.7, "load-rle": 0.5, "save": 0.5, "plugin": 0.5}


def photo_like(size, rng):
    """Soft colour fields under a light vignette, with a grain of -2..+2 per channel."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    sky = 0.5 + 0.5 * np.sin(3.1 * x + 1.3 * y)
    hill = 0.5 + 0.5 * np.cos(2.3 * y - 1.7 * x * x)
    vignette = 1.0 - 0.6 * ((x - 0.5) ** 2 + (y - 0.45) ** 2)
    rgb = np.stack([(40 + 170 * sky * y + 40 * hill) * vignette,
                    (60 + 120 * hill + 50 * x) * vignette,
                    (90 + 140 * sky * (1 - y) + 20 * hill) * vignette], axis=-1)
    grain = rng.binomial(4, 0.5, rgb.shape).astype(np.float32) - 2
    return np.clip(rgb + grain, 0, 255).astype(np.uint8)


def flat(size, rng):
    """A desktop: a background and overlapping windows of a few colours, with title bars."""
    colours = np.array([[0, 96, 128], [200, 208, 212], [255, 255, 255], [10, 36, 128], [20, 20, 20]], np.uint8)
    picture = np.empty((size, size, 3), np.uint8)
    picture[:] = colours[0]
    for _ in range(30):
        w, h = rng.integers(size // 10, size * 2 // 5, 2)
        x, y = rng.integers(0, size - w), rng.integers(0, size - h)
        picture[y:y + h, x:x + w] = colours[1]
        picture[y + 20:y + h - 4, x + 4:x + w - 4] = colours[2]
        picture[y:y + 20, x:x + w] = colours[3]
        for line in range(y + 30, y + h - 12, 13):  # lines of "text": short dark dashes
            picture[line:line + 2, x + 10:x + w - 10:7] = colours[4]
    return picture


def pictures(size):
    rng = np.random.default_rng(2024)
    made = {"noise": rng.integers(0, 256, (size, size, 3), dtype=np.uint8),
            "photo": photo_like(size, rng), "flat": flat(size, rng)}
    alpha = {"noise": rng.integers(0, 256, (size, size), dtype=np.uint8),
             "photo": np.broadcast_to(np.linspace(0, 255, size).astype(np.uint8), (size, size)),
             "flat": np.full((size, size), 255, np.uint8)}
    out = {}
    for name, rgb in made.items():
        out[(name, 24)] = rgb
        out[(name, 32)] = np.ascontiguousarray(np.dstack([rgb, alpha[name]]))
    return out


def plugin_pictures(source):
    """The plugin's cases: the 24 and 32-bit pictures, and 8-bit ones as Pillow holds them ("P"
    of the flat desktop's few colours, "L" of the photo's green)."""
    out = {(content, depth): Image.fromarray(array) for (content, depth), array in source.items()}
    out[("flat", 8)] = Image.fromarray(source[("flat", 24)]).quantize(colors=256, method=Image.Quantize.MEDIANCUT,
                                                                      dither=Image.Dither.NONE)
    out[("photo-grey", 8)] = Image.fromarray(np.ascontiguousarray(source[("photo", 24)][..., 1]))
    return out


def plugin_loads(folder, source, reps, say, results, missed, quick):
    import tgafilter.pillow

    def opened_and_loaded(path):
        with Image.open(path) as image:
            image.load()

    def opened_loaded_and_read(path):
        # Pillow maps raw 8-bit files rather than read them, leaving the reading to the first
        # use of the pixels: tobytes() reads every pixel once.
        with Image.open(path) as image:
            image.load()
            image.tobytes()

    def timed(run, path):
        a, b = [], []
        for _ in range(reps):
            for register, times in ((tgafilter.pillow.register, a), (tgafilter.pillow.unregister, b)):
                register()
                start = time.perf_counter()
                run(path)
                times.append(time.perf_counter() - start)
        tgafilter.pillow.register()
        return statistics.median(a), statistics.median(b)

    say()
    say("%-24s %-9s %10s %10s %7s %7s   %10s %10s %7s" % (
        "Image.open().load()", "writer", "plugin ms", "Pillow ms", "ratio", "target", "+tobytes", "Pillow", "ratio"))
    for (content, depth), image in plugin_pictures(source).items():
        for rle in (False, True):
            for writer in ("pillow", "tgafilter"):
                path = os.path.join(folder, "plugin-%s-%d-%s-%s.tga" % (content, depth, "rle" if rle else "raw", writer))
                tgafilter.pillow.unregister()
                if writer == "pillow":
                    image.save(path, format="TGA", rle=rle)
                else:
                    tgafilter.save(path, np.asarray(image.convert("RGB") if image.mode == "P" else image),
                                   depth=depth, rle=rle)
                with Image.open(path) as theirs:
                    expected = theirs.convert("RGBA").tobytes()
                tgafilter.pillow.register()
                with Image.open(path) as ours:
                    assert type(ours) is tgafilter.pillow.TgaImageFile
                    assert ours.convert("RGBA").tobytes() == expected, path
                t_ours, t_theirs = timed(opened_and_loaded, path)
                r_ours, r_theirs = timed(opened_loaded_and_read, path)
                ratio = t_ours / t_theirs
                name = "%s-%d-%s" % (content, depth, "rle" if rle else "raw")
                met = quick or ratio <= TARGETS["plugin"]
                if not met:
                    missed.append("plugin %s (%s) %.2f" % (name, writer, ratio))
                say("%-24s %-9s %10.1f %10.1f %7.2f %7s   %10.1f %10.1f %7.2f%s" % (
                    name, writer, t_ours * 1e3, t_theirs * 1e3, ratio, "<= %.1f" % TARGETS["plugin"], r_ours * 1e3,
                    r_theirs * 1e3, r_ours / r_theirs, "" if met else "  missed"))
                results.append("tgafilter-bench case=plugin-%s op=plugin-load writer=%s plugin_ms=%.2f pillow_ms=%.2f "
                               "ratio=%.3f read_plugin_ms=%.2f read_pillow_ms=%.2f read_ratio=%.3f"
                               % (name, writer, t_ours * 1e3, t_theirs * 1e3, ratio, r_ours * 1e3, r_theirs * 1e3,
                                  r_ours / r_theirs))
                os.remove(path)
    tgafilter.pillow.unregister()


def median_pair(ours, theirs, reps):
    """Alternating runs of two callables: the median seconds of each."""
    a, b = [], []
    for _ in range(reps):
        for run, times in ((ours, a), (theirs, b)):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
    return statistics.median(a), statistics.median(b)


# Resident memory at its peak, from a point on: Linux resets the peak (VmHWM) to the current
# resident size when 5 is written to clear_refs.
BAND_CHILD = r"""
import sys
import numpy as np
import tgafilter

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

path, first = sys.argv[1], int(sys.argv[2])
tgafilter.loads(tgafilter.dumps(np.zeros((4, 4, 3), np.uint8)))  # every page of code touched once
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
band = tgafilter.load(path, rows=(first, first + 100))
print(band.nbytes, status("VmHWM") - before, band.shape[0])
"""


def band_memory(folder, side):
    rows = []
    for origin, descriptor in (("bottom-left", 0x00), ("top-left", 0x20)):
        path = os.path.join(folder, "band-%s.tga" % origin)
        header = bytearray(18)
        header[2], header[16], header[17] = 2, 24, descriptor
        header[12:14] = side.to_bytes(2, "little")
        header[14:16] = side.to_bytes(2, "little")
        with open(path, "wb") as f:
            f.write(header)
            f.truncate(18 + side * side * 3)  # sparse: the pixels read as zeros
        result = subprocess.run([sys.executable, "-c", BAND_CHILD, path, str(side // 2)], stdout=subprocess.PIPE,
                                check=True)
        band_bytes, grown, count = map(int, result.stdout.split())
        os.remove(path)
        rows.append((origin, band_bytes, grown, count, side * side * 3))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="bench-out")
    parser.add_argument("--quick", action="store_true", help="1024 x 1024 pictures, 3 runs: a smoke run")
    parser.add_argument("--reps", type=int, default=0, help="runs per case (default 7, 3 with --quick)")
    parser.add_argument("--plugin-only", action="store_true", help="only the Pillow plugin's cases")
    args, _ = parser.parse_known_args()  # the C benchmark's own options pass through bench.sh
    size = 1024 if args.quick else 4096
    reps = args.reps or (3 if args.quick else 7)
    os.makedirs(args.out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="tgafilter-bench-", dir=args.out)

    lines, results = [], []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    say("tgafilter %s against Pillow %s, %d x %d, median of %d alternating runs" % (
        tgafilter.__version__, Image.__version__, size, size, reps))
    say()
    source = pictures(size)
    missed = []
    plugin_loads(folder, source, reps, say, results, missed, args.quick)
    if args.plugin_only:
        return finish(args, folder, lines, results, missed, say)
    say()
    say("%-24s %-9s %10s %10s %7s %7s" % ("load", "writer", "ours ms", "Pillow ms", "ratio", "target"))
    for (content, depth), array in source.items():
        for rle in (False, True):
            for writer in ("pillow", "tgafilter"):
                path = os.path.join(folder, "%s-%d-%s-%s.tga" % (content, depth, "rle" if rle else "raw", writer))
                if writer == "pillow":
                    Image.fromarray(array).save(path, format="TGA", rle=rle)
                else:
                    tgafilter.save(path, array, rle=rle)
                ours = tgafilter.load(path)
                theirs = np.asarray(Image.open(path))
                assert np.array_equal(ours, theirs.reshape(ours.shape)), path
                del ours, theirs
                t_ours, t_theirs = median_pair(lambda: tgafilter.load(path), lambda: np.asarray(Image.open(path)), reps)
                kind = "load-rle" if rle else "load-raw"
                ratio = t_ours / t_theirs
                name = "%s-%d-%s" % (content, depth, "rle" if rle else "raw")
                met = args.quick or ratio <= TARGETS[kind]
                if not met:
                    missed.append("%s (%s) %.2f" % (name, writer, ratio))
                say("%-24s %-9s %10.1f %10.1f %7.2f %7s%s" % (name, writer, t_ours * 1e3, t_theirs * 1e3, ratio,
                                                              "<= %.1f" % TARGETS[kind], "" if met else "  missed"))
                results.append("tgafilter-bench case=%s-%s op=load writer=%s ours_ms=%.2f pillow_ms=%.2f ratio=%.3f"
                               % (kind, name, writer, t_ours * 1e3, t_theirs * 1e3, ratio))
                os.remove(path)

    say()
    say("%-24s %10s %10s %7s %7s   %10s %10s %7s" % ("save (to a new file)", "ours ms", "Pillow ms", "ratio", "target",
                                                    "dumps ms", "BytesIO ms", "ratio"))
    for (content, depth), array in source.items():
        for rle in (False, True):
            name = "%s-%d-%s" % (content, depth, "rle" if rle else "raw")
            ours_path, their_path = os.path.join(folder, "ours.tga"), os.path.join(folder, "theirs.tga")

            def fresh(path):
                if os.path.exists(path):
                    os.remove(path)

            def ours():
                tgafilter.save(ours_path, array, rle=rle)

            def theirs():
                Image.fromarray(array).save(their_path, format="TGA", rle=rle)

            a, b = [], []
            for _ in range(reps):
                for run, path, times in ((ours, ours_path, a), (theirs, their_path, b)):
                    fresh(path)
                    start = time.perf_counter()
                    run()
                    times.append(time.perf_counter() - start)
            t_ours, t_theirs = statistics.median(a), statistics.median(b)
            m_ours, m_theirs = median_pair(lambda: tgafilter.dumps(array, rle=rle),
                                           lambda: Image.fromarray(array).save(io.BytesIO(), format="TGA", rle=rle),
                                           reps)
            ratio = t_ours / t_theirs
            met = args.quick or ratio <= TARGETS["save"]
            if not met:
                missed.append("save %s %.2f" % (name, ratio))
            say("%-24s %10.1f %10.1f %7.2f %7s   %10.1f %10.1f %7.2f%s" % (
                name, t_ours * 1e3, t_theirs * 1e3, ratio, "<= 0.5", m_ours * 1e3, m_theirs * 1e3, m_ours / m_theirs,
                "" if met else "  missed"))
            results.append("tgafilter-bench case=save-%s op=save ours_ms=%.2f pillow_ms=%.2f ratio=%.3f dumps_ms=%.2f "
                           "pillow_bytesio_ms=%.2f" % (name, t_ours * 1e3, t_theirs * 1e3, ratio, m_ours * 1e3,
                                                       m_theirs * 1e3))
            for path in (ours_path, their_path):
                fresh(path)

    side = 4096 if args.quick else 16384
    say()
    say("band of 100 rows of a %d x %d 24-bit raw file (%.0f MiB of pixels)" % (side, side, side * side * 3 / 2**20))
    say("%-14s %12s %14s %10s" % ("origin", "band bytes", "peak grew by", "ratio"))
    for origin, band_bytes, grown, count, whole in band_memory(folder, side):
        assert count == 100
        say("%-14s %12d %14d %10.2f" % (origin, band_bytes, grown, grown / band_bytes))
        results.append("tgafilter-bench case=band-memory-%s band_bytes=%d peak_growth_bytes=%d picture_bytes=%d"
                       % (origin, band_bytes, grown, whole))
    return finish(args, folder, lines, results, missed, say)


def finish(args, folder, lines, results, missed, say):
    os.rmdir(folder)
    say()
    if args.quick:
        say("a quick run: the targets are for 4096 x 4096 pictures and are not judged here")
    else:
        say("targets: plugin <= 0.5 x Pillow's own plugin; load <= 0.7 x Pillow raw, <= 0.5 x RLE; save <= 0.5 x; %s"
            % ("all met" if not missed else "missed: " + ", ".join(missed)))
    with open(os.path.join(args.out, "python-table.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(args.out, "python-results.txt"), "w") as f:
        f.write("\n".join(results) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
