"""Eight threads loading and saving at once get what one thread gets; the library runs with
the GIL released; pixel storage goes when its arrays go."""
import gc
import os
import subprocess
import sys
import threading

import numpy as np

import tgafilter
from support import corpus_files, first_difference, work_folder
from tga_test_support import without_save_date

THREADS = 8


def test_eight_threads_load_and_save_at_once():
    rng = np.random.default_rng(21)
    pictures = [rng.integers(0, 256, (height, 97, channels), dtype=np.uint8)
                for height, channels in ((50, 1), (61, 2), (70, 3), (33, 4), (300, 3), (129, 4))]
    for picture in pictures:
        picture[:, :40] = picture[:, :1]  # runs for the RLE encoder
    saves = [(picture, depth, rle) for picture in pictures for depth in (None, 16, 32) for rle in (False, True)]
    expected_bytes = [without_save_date(tgafilter.dumps(p, depth=d, rle=r)) for p, d, r in saves]
    files = []
    for path in corpus_files():
        try:
            files.append((path, tgafilter.load(path)))
        except tgafilter.Error:
            pass
    folder = work_folder("threads")
    for i, data in enumerate(expected_bytes):
        path = os.path.join(folder, "source-%d.tga" % i)
        with open(path, "wb") as f:
            f.write(data)
        files.append((path, tgafilter.load(path)))

    start = threading.Barrier(THREADS)
    failures = []

    def work(index):
        try:
            start.wait()
            for round_ in range(4):
                for k in range(index, len(files), 2):
                    path, expected = files[(k + round_) % len(files)]
                    if first_difference(tgafilter.load(path), expected) is not None:
                        failures.append("thread %d: %s loads differently" % (index, path))
                for k in range(index, len(saves), 3):
                    picture, depth, rle = saves[k]
                    if without_save_date(tgafilter.dumps(picture, depth=depth, rle=rle)) != expected_bytes[k]:
                        failures.append("thread %d: dumps of case %d differs" % (index, k))
                    path = os.path.join(folder, "thread-%d.tga" % index)
                    tgafilter.save(path, picture, depth=depth, rle=rle)
                    with open(path, "rb") as f:
                        if without_save_date(f.read()) != expected_bytes[k]:
                            failures.append("thread %d: save of case %d differs" % (index, k))
        except Exception as error:  # anything at all is a failure of the threaded run
            failures.append("thread %d: %r" % (index, error))

    workers = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=300)
    assert not any(worker.is_alive() for worker in workers)
    assert not failures, "\n".join(failures[:20])


# The loading thread reads a pipe, inside the library, until the main thread has written the
# file into it. The main thread's open() of the pipe returns once the loading thread has opened
# it; from then on it needs the GIL to go on: if the library call held it, neither could.
GIL_CHECK = r"""
import os, sys, threading
import numpy as np
import tgafilter
pipe = sys.argv[1]
picture = np.arange(64 * 48 * 3, dtype=np.uint32).astype(np.uint8).reshape(48, 64, 3)
data = tgafilter.dumps(picture)
result = []
reader = threading.Thread(target=lambda: result.append(tgafilter.load(pipe)))
reader.start()
with open(pipe, "wb") as f:
    f.write(data)
reader.join()
print("same" if np.array_equal(result[0], picture) else "different")
"""


def test_the_gil_is_released_while_the_library_works():
    pipe = os.path.join(work_folder("gil"), "pipe.tga")
    if os.path.exists(pipe):
        os.remove(pipe)
    os.mkfifo(pipe)
    try:
        result = subprocess.run([sys.executable, "-c", GIL_CHECK, pipe], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
    except subprocess.TimeoutExpired:
        raise AssertionError("a load blocked inside the library kept the other thread from running") from None
    finally:
        os.remove(pipe)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().strip() == "same"


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_storage_is_released_with_its_last_array():
    picture = np.random.default_rng(22).integers(0, 256, (1024, 2048, 4), dtype=np.uint8)
    data = tgafilter.dumps(picture, rle=False)  # 8 MiB of pixels
    del picture
    kept = tgafilter.loads(data)
    band = kept[100:110]
    expected = band.copy()
    del kept
    before = resident_bytes()
    for _ in range(100):
        loaded = tgafilter.loads(data)
        loaded[0, 0] = 1
        del loaded
    # 100 loads kept would hold 800 MiB.
    assert resident_bytes() - before < 200 * 2**20
    # A view keeps its storage: still there after other storage came and went.
    assert np.array_equal(band, expected)
    assert band.flags.writeable


def test_the_table_of_owned_storage_empties_with_the_last_arrays():
    """Each load's entry in the package's table of storage goes with its last array, view or
    copy of the base: a table that kept them would grow by a picture record a load."""
    from tgafilter import _arrays
    data = tgafilter.dumps(np.zeros((4, 5, 3), np.uint8))
    before = len(_arrays._owned)
    arrays = [tgafilter.loads(data) for _ in range(50)]
    views = [array[1:3] for array in arrays[::2]]
    assert len(_arrays._owned) == before + 50
    del arrays
    gc.collect()
    assert len(_arrays._owned) == before + 25
    del views
    gc.collect()
    assert len(_arrays._owned) == before
