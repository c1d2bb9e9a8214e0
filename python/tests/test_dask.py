"""A folder of TGA files converted through the package on Dask's distributed scheduler
(python/examples/dask_convert.py), on a local cluster of three worker processes bound to the
loopback interface: the outputs hold the pixels tgatool decodes, the files tgatool refuses are
refused in its words, and the cluster's processes are gone when it stops."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tgafilter
from support import as_rgba, decode_with_tgatool, first_difference, parse_pam, Refusal, work_folder
from tga_test_support import missing, pillow

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
WORKERS = 3


def dask_modules():
    try:
        import dask  # noqa: F401
        import distributed  # noqa: F401
    except ImportError:
        missing("python3-dask and python3-distributed not installed for %s" % sys.executable)
    # The workers are processes of their own: they import the example by name, as this one does.
    os.environ["PYTHONPATH"] = os.pathsep.join([EXAMPLES] + os.environ.get("PYTHONPATH", "").split(os.pathsep))
    if EXAMPLES not in sys.path:
        sys.path.insert(0, EXAMPLES)
    import dask_convert
    return dask_convert


def batch_folder():
    """Twelve inputs of every kind the package loads, and two it refuses (cut, not a TGA)."""
    folder = os.path.join(work_folder("dask"), "in")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    rng = np.random.default_rng(30)
    rgb = rng.integers(0, 256, (48, 64, 3), dtype=np.uint8)
    rgba = np.dstack([rgb, rng.integers(0, 256, (48, 64), dtype=np.uint8)])
    few = rng.integers(0, 256, (12, 3), dtype=np.uint8)[rng.integers(0, 12, (33, 21))]
    indices = rng.integers(0, 7, (9, 40), dtype=np.uint8)
    saves = {
        "rgb24": (rgb, {}), "rgb24-rle": (rgb, {"rle": True}), "rgb16": (rgb, {"depth": 16}),
        "rgba32": (rgba, {}), "rgba32-rle-top": (rgba, {"rle": True, "origin": "top-left"}),
        "grey": (rgb[..., 1], {}), "grey-rle": (rgb[..., 2], {"rle": True}), "mapped": (few, {"depth": 8}),
        "mapped-rle": (few, {"depth": 8, "rle": True}), "palette": (indices, {"palette": rng.integers(
            0, 256, (7, 3), dtype=np.uint8)}), "one-pixel": (rgb[:1, :1], {}), "stamp": (rgb, {"thumbnail": True}),
    }
    for name, (array, options) in saves.items():
        tgafilter.save(os.path.join(folder, name + ".tga"), array, **options)
    with open(os.path.join(folder, "rgb24.tga"), "rb") as f:
        whole = f.read()
    with open(os.path.join(folder, "cut.tga"), "wb") as f:
        f.write(whole[:500])
    with open(os.path.join(folder, "notes.tga"), "wb") as f:
        f.write(b"not a picture\n")
    return folder


def check_against_tgatool(folder, out_dir, results, output_format, read):
    paths = sorted(os.path.join(folder, name) for name in os.listdir(folder))
    assert [source for source, _, _, _ in results] == paths
    decoded = decode_with_tgatool(paths, os.path.join(work_folder("dask"), "tgatool"))
    refused = 0
    for source, size, _, why in results:
        target = os.path.join(out_dir, os.path.splitext(os.path.basename(source))[0] + "." + output_format)
        reference = decoded[source]
        if isinstance(reference, Refusal):
            assert why == reference.words and size == 0, (why, reference.words)
            assert not os.path.exists(target)
            refused += 1
            continue
        assert why is None, why
        with open(target, "rb") as f:
            data = f.read()
        assert len(data) == size
        ours = read(data)
        theirs, _ = reference
        assert first_difference(as_rgba(ours), as_rgba(theirs)) is None, source
    assert refused == 2
    # Only the outputs: no temporary left beside them.
    assert len(os.listdir(out_dir)) == len(results) - refused


def read_png(data):
    import io
    Image = pillow()
    with Image.open(io.BytesIO(data)) as image:
        array = np.asarray(image)
    return array[..., np.newaxis] if array.ndim == 2 else array


def cluster_processes(psutil):
    """This process's children, but for the resource tracker Python's multiprocessing starts with
    its first process and keeps for the life of the interpreter."""
    return {child.pid: child for child in psutil.Process().children(recursive=True)
            if "multiprocessing.resource_tracker" not in " ".join(child.cmdline())}


@pytest.fixture(scope="module")
def cluster():
    """Three worker processes of one thread; afterwards, every process the cluster started must
    be gone."""
    dask_convert = dask_modules()
    import psutil
    from dask.distributed import Client
    scratch = os.path.join(work_folder("dask"), "scratch")
    os.makedirs(scratch, exist_ok=True)
    before = cluster_processes(psutil)
    with dask_convert.local_cluster(WORKERS, scratch) as local, Client(local) as client:
        started = [process for pid, process in cluster_processes(psutil).items() if pid not in before]
        yield dask_convert, client, started
    alive = psutil.wait_procs(started, timeout=30)[1]
    assert not alive, "the cluster's processes outlived it: %s" % alive


def test_the_cluster_is_processes_listening_on_the_loopback_interface_alone(cluster):
    """Its workers are processes of their own; every socket the scheduler (in this process) and
    the workers listen on is on 127.0.0.1, and no HTTP server serves a dashboard."""
    import psutil
    import urllib.error
    import urllib.request
    _, client, started = cluster
    info = client.scheduler_info()
    assert len(info["workers"]) == WORKERS
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == WORKERS and os.getpid() not in pids.values()
    assert set(pids.values()) <= {process.pid for process in started}
    listening = [connection.laddr for process in [psutil.Process()] + started
                 for connection in process.connections(kind="inet") if connection.status == psutil.CONN_LISTEN]
    assert len(listening) >= 2 + 2 * WORKERS  # a scheduler, and workers and their nannies, each with HTTP
    assert {address.ip for address in listening} == {"127.0.0.1"}, listening
    http_ports = [info["services"]["dashboard"]] + [worker["services"]["dashboard"]
                                                    for worker in info["workers"].values()]
    for port in http_ports:
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen("http://127.0.0.1:%d/status" % port, timeout=30)
        assert refused.value.code == 404


@pytest.mark.parametrize("output_format, batch", [("pam", 1), ("pam", 5), ("png", 2)])
def test_a_folder_converts_as_tgatool_decodes_it(cluster, output_format, batch):
    dask_convert, client, _ = cluster
    folder = batch_folder()
    out_dir = os.path.join(work_folder("dask"), "out-%s-%d" % (output_format, batch))
    shutil.rmtree(out_dir, ignore_errors=True)
    results = dask_convert.convert_folder(client, folder, out_dir, output_format, batch)
    read = (lambda data: parse_pam(data)[0]) if output_format == "pam" else read_png
    if output_format == "png":
        pillow()
    check_against_tgatool(folder, out_dir, results, output_format, read)
    # The work was the workers', spread over more than one.
    pids = {pid for _, _, (host, pid), _ in results}
    assert os.getpid() not in pids and len(pids) >= 2


def test_the_script_runs_its_own_cluster_and_says_what_it_refused():
    dask_modules()
    folder = batch_folder()
    out_dir = os.path.join(work_folder("dask"), "out-script")
    shutil.rmtree(out_dir, ignore_errors=True)
    result = subprocess.run([sys.executable, os.path.join(EXAMPLES, "dask_convert.py"), folder, out_dir,
                             "--workers", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    assert result.returncode == 1, result.stderr.decode()
    lines = result.stderr.decode().splitlines()
    refusals = [line for line in lines if line.startswith("dask_convert: ")]
    assert [line.split(": ")[1] for line in refusals] == [os.path.join(folder, "cut.tga"),
                                                          os.path.join(folder, "notes.tga")], lines
    assert result.stdout.decode().startswith("12 of 14 files converted"), result.stdout
    assert sorted(os.listdir(out_dir)) == sorted(name[:-4] + ".pam" for name in os.listdir(folder)
                                                 if name not in ("cut.tga", "notes.tga"))
