#!/usr/bin/env python3
"""`tgatool decode` to PNG at its default settings against `vips copy` (its default settings)
and ImageMagick, on a photo-like 24-bit TGA: wall time (median of --reps runs, alternating),
the file's size, and the targets: ours/vips <= 0.5 and our file no larger than 1.05 x
ImageMagick's. Every PNG is first checked to hold the TGA's pixels (Pillow reads them). Also
times tgatool held to one core (taskset), where the pieces of image data are made one at a
time. One "tga-png-bench key=value ..." line per contender.

    python3 bench/png_output_bench.py --tgatool build-bench/bin/tgatool [--size 4096] [--reps 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tgatool_jobs import photo_like_tga  # noqa: E402


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (command[0], result.stderr.decode()))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--out", help="folder for png-table.txt and png-results.txt")
    args = parser.parse_args()
    try:
        from PIL import Image
    except ImportError:
        sys.exit("png_output_bench: Pillow (python3-pil) is needed to check the files")

    magick = next((p for p in ("/usr/bin/convert-im6.q16", "/usr/bin/convert", "/usr/bin/magick")
                   if os.access(p, os.X_OK)), None)
    vips = shutil.which("vips")
    work = tempfile.mkdtemp(prefix="tga-png-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        src = os.path.join(work, "photo.tga")
        with open(src, "wb") as f:
            f.write(photo_like_tga(args.size, args.size, 7))
        out = {name: os.path.join(work, name + ".png") for name in ("ours", "ours-1-core", "vips", "magick")}
        contenders = {"ours": [args.tgatool, "decode", "-q", src, out["ours"]],
                      "ours-1-core": ["taskset", "-c", str(min(os.sched_getaffinity(0))), args.tgatool, "decode",
                                      "-q", src, out["ours-1-core"]]}
        if vips:
            contenders["vips"] = [vips, "copy", src, out["vips"]]
        if magick:
            contenders["magick"] = [magick, src, out["magick"]]
        want = Image.open(src).convert("RGB").tobytes()
        for name, command in contenders.items():
            timed(command)
            if Image.open(out[name]).convert("RGB").tobytes() != want:
                sys.exit("png_output_bench: %s's PNG does not hold the picture" % name)
        seconds = {name: [] for name in contenders}
        names = list(contenders)
        for rep in range(args.reps):
            for k in range(len(names)):
                name = names[(rep + k) % len(names)]
                seconds[name].append(timed(contenders[name]))
        median = {name: statistics.median(s) for name, s in seconds.items()}
        size = {name: os.path.getsize(out[name]) for name in contenders}
        lines = ["PNG output of a %d x %d photo-like 24-bit TGA, medians of %d runs, alternating"
                 % (args.size, args.size, args.reps),
                 "%-12s %10s %12s %10s %10s" % ("contender", "seconds", "bytes", "/vips", "size/magick")]
        machine = []
        for name in contenders:
            against_vips = median[name] / median["vips"] if "vips" in median else float("nan")
            against_magick = size[name] / size["magick"] if "magick" in size else float("nan")
            lines.append("%-12s %10.3f %12d %10.3f %10.3f" % (name, median[name], size[name], against_vips,
                                                               against_magick))
            machine.append("tga-png-bench contender=%s width=%d height=%d reps=%d seconds=%.6f bytes=%d "
                           "over_vips=%.4f size_over_magick=%.4f"
                           % (name, args.size, args.size, args.reps, median[name], size[name], against_vips,
                              against_magick))
        if "vips" in median and "magick" in size:
            time_met = median["ours"] / median["vips"] <= 0.5
            size_met = size["ours"] / size["magick"] <= 1.05
            lines.append("targets: ours/vips <= 0.5: %s; ours' file <= 1.05 x ImageMagick's: %s"
                         % ("met" if time_met else "MISSED", "met" if size_met else "MISSED"))
        text = "\n".join(lines)
        print(text)
        print("\n".join(machine))
        if args.out:
            os.makedirs(args.out, exist_ok=True)
            with open(os.path.join(args.out, "png-table.txt"), "w") as f:
                f.write(text + "\n")
            with open(os.path.join(args.out, "png-results.txt"), "w") as f:
                f.write("\n".join(machine) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
