#!/usr/bin/env python3
"""Converts a folder of TGA files to PAM or PNG through the tgafilter package, on Dask's
distributed scheduler: a local cluster of worker processes, or the workers of a cluster that
is already running (--scheduler), which may be on other machines sharing the folders.

    python3 dask_convert.py IN_DIR OUT_DIR [--workers N] [--format pam|png] [--batch K]
    python3 dask_convert.py IN_DIR OUT_DIR --scheduler tcp://farm-head:8786

Each task converts K files (one by default; more for many small frames, where the scheduler's
cost of a task would show). A file the filter refuses is named with the package's words and
the rest go on; the exit status is 1 when any was refused, as tgatool decode's. Every output is
written beside its final name and renamed over it once complete, so an output is whole or
absent.
"""
import argparse
import os
import socket
import sys
import tempfile
import time

import numpy as np

import tgafilter

# Netpbm's names of the tuple a PAM file's samples make, by channel count.
PAM_TUPLE_TYPES = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}
PILLOW_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


def pam_bytes(array):
    height, width, channels = array.shape
    header = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n" % (
        width, height, channels, PAM_TUPLE_TYPES[channels])
    return header.encode("ascii") + np.ascontiguousarray(array).tobytes()


def png_bytes(array):
    import io
    from PIL import Image
    channels = array.shape[2]
    image = Image.fromarray(array[..., 0] if channels == 1 else array, PILLOW_MODES[channels])
    out = io.BytesIO()
    image.save(out, format="PNG")
    return out.getvalue()


ENCODERS = {"pam": pam_bytes, "png": png_bytes}


def write_whole(path, data):
    """Writes `data` to a temporary beside `path` and renames it over `path`."""
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, part = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".part-")
    try:
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
        os.replace(part, path)
    except BaseException:
        os.unlink(part)
        raise


def convert_files(jobs, output_format):
    """Converts (input, output) pairs; runs on a worker. For each: (input, bytes written, the
    worker process as (host name, process id), None), or (input, 0, worker process, why it
    failed)."""
    encode = ENCODERS[output_format]
    worker = (socket.gethostname(), os.getpid())
    results = []
    for source, target in jobs:
        try:
            data = encode(tgafilter.load(source))
            write_whole(target, data)
            results.append((source, len(data), worker, None))
        except (OSError, ValueError, MemoryError) as error:
            results.append((source, 0, worker, str(error)))
    return results


def plan(in_dir, out_dir, output_format):
    """The (input, output) pairs for every .tga file in `in_dir`, in name order."""
    names = sorted(name for name in os.listdir(in_dir) if name.lower().endswith(".tga"))
    return [(os.path.join(in_dir, name), os.path.join(out_dir, os.path.splitext(name)[0] + "." + output_format))
            for name in names]


def convert_folder(client, in_dir, out_dir, output_format="pam", batch=1):
    """Converts every .tga file of `in_dir` into `out_dir` on the client's cluster; the results of
    convert_files for every file, in name order."""
    os.makedirs(out_dir, exist_ok=True)
    jobs = plan(in_dir, out_dir, output_format)
    batches = [jobs[start:start + batch] for start in range(0, len(jobs), batch)]
    futures = client.map(convert_files, batches, output_format=output_format, pure=False)
    return [result for done in client.gather(futures) for result in done]


# Where the scheduler's and the workers' HTTP servers (health and metrics, with or without a
# dashboard) listen: unless told, on every interface, whatever the cluster's host.
LOOPBACK_HTTP = "127.0.0.1:0"


def loopback_nanny(scheduler, **options):
    """A worker process whose HTTP server listens on the loopback interface, without the
    dashboard (which LocalCluster's options cannot say together)."""
    from dask.distributed import Nanny
    return Nanny(scheduler, **dict(options, dashboard_address=LOOPBACK_HTTP, dashboard=False))


def local_cluster(workers, folder):
    """A cluster of `workers` processes of one thread each on this machine, without the
    dashboard, every socket of it on the loopback interface."""
    from dask.distributed import LocalCluster
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, scheduler_kwargs={"dashboard_address": LOOPBACK_HTTP},
                        worker_class=loopback_nanny, local_directory=folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes of the local cluster (default: the machine's cores)")
    parser.add_argument("--scheduler", help="the address of a running cluster's scheduler instead")
    parser.add_argument("--format", choices=sorted(ENCODERS), default="pam")
    parser.add_argument("--batch", type=int, default=1, help="files a task converts (default: 1)")
    args = parser.parse_args()
    if args.workers < 1 or args.batch < 1:
        parser.error("--workers and --batch take a number of at least 1")

    from dask.distributed import Client
    with tempfile.TemporaryDirectory(prefix="dask-convert-") as scratch:
        cluster = None if args.scheduler else local_cluster(args.workers, scratch)
        try:
            with Client(args.scheduler or cluster) as client:
                start = time.perf_counter()
                results = convert_folder(client, args.in_dir, args.out_dir, args.format, args.batch)
                elapsed = time.perf_counter() - start
        finally:
            if cluster is not None:
                cluster.close()
    refused = [(source, why) for source, _, _, why in results if why is not None]
    for source, why in refused:
        print("dask_convert: %s" % why if why.startswith(source) else "dask_convert: %s: %s" % (source, why),
              file=sys.stderr)
    written = sum(size for _, size, _, _ in results)
    print("%d of %d files converted (%.1f MB written) in %.2f s, %.1f files/s, by %d worker processes"
          % (len(results) - len(refused), len(results), written / 1e6, elapsed, len(results) / max(elapsed, 1e-9),
             len({worker for _, _, worker, _ in results})))
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
