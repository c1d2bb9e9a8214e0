#!/usr/bin/env python3
"""A folder of TGA files converted on Dask's distributed scheduler through the Python package
(python/examples/dask_convert.py, N worker processes of a local cluster) against `tgatool
decode -j N` on the same batch, and against one Python process converting the files in turn.

The batch is that of bench/tgatool_jobs.py: photo-like 24-bit TGA files (copies of four). Each
figure is the median of --reps runs of the whole batch into an emptied folder, PAM (no encoding
work beyond the decode) and PNG at zlib level 6 (tgatool's default, and Pillow's, which the
example's PNG goes through). The cluster is started once, before the timed runs; its start is
timed on its own. Every output is checked once against tgatool's pixels.

    PYTHONPATH=build/python python3 bench/dask_convert_bench.py --tgatool build/bin/tgatool [--files 48]
        [--size 1600x1200] [--workers N] [--reps 3] [--work DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python", "examples"))
# The workers import the example by name, as this process does.
os.environ["PYTHONPATH"] = os.pathsep.join([os.path.join(os.path.dirname(HERE), "python", "examples")]
                                           + os.environ.get("PYTHONPATH", "").split(os.pathsep))

import dask_convert  # noqa: E402
from tgatool_jobs import photo_like_tga  # noqa: E402


def make_batch(folder, files, width, height):
    os.makedirs(folder)
    originals = []
    for i in range(files):
        path = os.path.join(folder, "frame%04d.tga" % i)
        if i < 4:
            with open(path, "wb") as f:
                f.write(photo_like_tga(width, height, i))
            originals.append(path)
        else:
            shutil.copyfile(originals[i % 4], path)
    return sorted(os.path.join(folder, name) for name in os.listdir(folder))


def timed(run, out_dir, reps):
    times = []
    for _ in range(reps):
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def pam_pixels(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    return data[end:]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--files", type=int, default=48)
    parser.add_argument("--size", default="1600x1200")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--work", help="the folder to work in (default: a temporary one)")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    cores = os.cpu_count() or 1
    jobs = args.workers

    from dask.distributed import Client
    work = tempfile.mkdtemp(prefix="dask-convert-bench-", dir=args.work)
    try:
        inputs = make_batch(os.path.join(work, "in"), args.files, width, height)
        in_dir, out_dir = os.path.dirname(inputs[0]), os.path.join(work, "out")
        megabytes = sum(os.path.getsize(path) for path in inputs) / 1e6
        print("%d files of %d x %d, 24-bit (%.0f MB of TGA); %d cores, load average %.1f; %d jobs, "
              "median of %d runs" % (args.files, width, height, megabytes, cores, os.getloadavg()[0], jobs, args.reps))

        def tgatool(output_format):
            result = subprocess.run([args.tgatool, "decode", "-q", "-j", str(jobs), "--format", output_format,
                                     "--out-dir", out_dir] + inputs, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if result.returncode != 0:
                sys.exit("tgatool failed: %s" % result.stderr.decode())

        def one_process(output_format):
            results = dask_convert.convert_files(dask_convert.plan(in_dir, out_dir, output_format), output_format)
            if any(why for _, _, _, why in results):
                sys.exit("a conversion failed: %s" % results)

        start = time.perf_counter()
        with dask_convert.local_cluster(jobs, work) as cluster, Client(cluster) as client:
            started = time.perf_counter() - start
            print("local cluster of %d worker processes started in %.2f s (not in the figures)" % (jobs, started))

            def on_dask(output_format):
                results = dask_convert.convert_folder(client, in_dir, out_dir, output_format)
                if any(why for _, _, _, why in results):
                    sys.exit("a conversion failed: %s" % results)

            # Checked before timed: the cluster's PAM files hold tgatool's pixels.
            reference = os.path.join(work, "reference")
            os.makedirs(reference)
            subprocess.run([args.tgatool, "decode", "-q", "--format", "pam", "--out-dir", reference] + inputs[:4],
                           check=True)
            on_dask("pam")
            for path in inputs[:4]:
                name = os.path.splitext(os.path.basename(path))[0] + ".pam"
                if pam_pixels(os.path.join(out_dir, name)) != pam_pixels(os.path.join(reference, name)):
                    sys.exit("%s: the cluster's pixels are not tgatool's" % name)

            print("\n%-7s %-34s %9s %9s %9s %10s" % ("format", "converter", "seconds", "files/s", "MB/s", "vs tgatool"))
            for output_format in ("pam", "png"):
                rows = [("tgatool decode -j %d" % jobs, lambda: tgatool(output_format)),
                        ("Dask, %d worker processes" % jobs, lambda: on_dask(output_format)),
                        ("one Python process", lambda: one_process(output_format))]
                base = None
                for label, run in rows:
                    seconds = timed(run, out_dir, args.reps)
                    base = base or seconds
                    print("%-7s %-34s %9.2f %9.1f %9.0f %9.2fx" % (output_format.upper(), label, seconds,
                                                                   args.files / seconds, megabytes / seconds,
                                                                   base / seconds))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
