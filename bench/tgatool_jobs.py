#!/usr/bin/env python3
"""How much `tgatool decode -j N` gains on a batch: wall time of one batch against N.

Makes a batch of photo-like 24-bit TGA files (a gradient with noise, so that zlib has work as
on a photograph), checks once that every -j gives the same output files byte for byte, then
times each -j (median of --reps runs) for PNG at the default level, PNG with --fast, and PAM,
and prints the table with the speed-up against -j 1.

    python3 bench/tgatool_jobs.py --tgatool build/bin/tgatool [--files 48] [--size 1600x1200]
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def photo_like_tga(width, height, seed):
    rng = random.Random(seed)
    noise = rng.randbytes(width * 3 + 997)
    gradient = bytes((x * 255) // (width * 3) for x in range(width * 3))
    rows = []
    for y in range(height):
        start = (y * 131) % 997
        # A gradient that moves down the picture, plus a few levels of noise.
        rows.append(bytes((g + (n & 15) + y // 8) & 0xFF for g, n in zip(gradient, noise[start:start + width * 3])))
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 24, 0x20)
    return header + b"".join(rows)


def run_batch(tool, inputs, out_dir, jobs, options):
    shutil.rmtree(out_dir, ignore_errors=True)
    start = time.perf_counter()
    result = subprocess.run([tool, "decode", "-q", "-j", str(jobs), "--out-dir", out_dir] + options + inputs,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("tgatool failed: %s" % result.stderr.decode())
    return elapsed


def outputs(out_dir):
    files = {}
    for name in sorted(os.listdir(out_dir)):
        with open(os.path.join(out_dir, name), "rb") as f:
            files[name] = f.read()
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--files", type=int, default=48)
    parser.add_argument("--size", default="1600x1200")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--jobs", default="", help="comma-separated -j values (default: 1, 2, 4, ... and the cores)")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    cores = os.cpu_count() or 1
    jobs_list = [int(j) for j in args.jobs.split(",")] if args.jobs else sorted(
        {1, cores} | {j for j in (2, 4, 8, 16, 32) if j < cores})

    work = tempfile.mkdtemp(prefix="tgatool-jobs-")
    try:
        inputs = []
        for i in range(min(args.files, 4)):
            data = photo_like_tga(width, height, i)
            path = os.path.join(work, "in%03d.tga" % i)
            with open(path, "wb") as f:
                f.write(data)
            inputs.append(path)
        # The rest are copies: separate files, as a batch of photographs would be.
        for i in range(len(inputs), args.files):
            path = os.path.join(work, "in%03d.tga" % i)
            shutil.copyfile(inputs[i % 4], path)
            inputs.append(path)
        out_dir = os.path.join(work, "out")

        print("tgatool decode of %d files of %d x %d, 24-bit (%.0f MB of TGA); %d cores; median of %d runs"
              % (args.files, width, height, args.files * (width * height * 3 + 18) / 1e6, cores, args.reps))
        for label, options in (("PNG (level 6)", []), ("PNG --fast", ["--fast"]), ("PAM", ["--format", "pam"])):
            # Checked before timed: every -j writes the same files.
            run_batch(args.tgatool, inputs, out_dir, 1, options)
            reference = outputs(out_dir)
            run_batch(args.tgatool, inputs, out_dir, jobs_list[-1], options)
            if outputs(out_dir) != reference or len(reference) != args.files:
                sys.exit("-j %d wrote other files than -j 1 (%s)" % (jobs_list[-1], label))
            print("\n%s\n%6s %10s %10s %9s" % (label, "-j", "seconds", "files/s", "speed-up"))
            base = None
            for jobs in jobs_list:
                times = [run_batch(args.tgatool, inputs, out_dir, jobs, options) for _ in range(args.reps)]
                median = statistics.median(times)
                base = base or median
                print("%6d %10.2f %10.1f %8.2fx" % (jobs, median, args.files / median, base / median))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
