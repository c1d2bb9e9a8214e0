"""Random use and misuse of the package's public API, for test_misuse.py: a seeded sequence of
calls with random arguments, views, copies, pickles, dunder calls and deletions of what the
package returns, with every array checked against its first checksum after each step. Run in a
child process with faulthandler on, so that a crash is a traceback and an exit code rather than
the test runner's death.

    python3 api_fuzz.py SEED STEPS [--pillow]

Exits 0 when every step ended in a value or an expected exception, 1 (with the step's log) when
a call raised something else or an array's pixels changed under it, and dies by a signal when
something crashed. Each step is printed before it runs, so the last line names the crash.
"""
import copy
import gc
import io
import os
import pathlib
import pickle
import random
import shutil
import sys
import tempfile
import threading
import warnings
import zlib

import numpy as np

import tgafilter

# What a misused call may raise; anything else is a finding.
EXPECTED = (TypeError, ValueError, OSError, MemoryError, OverflowError, BufferError, UserWarning)


def sample_files():
    """TGA files of each kind, small and past the size at which the library maps storage (so a
    use after release faults at once rather than reading reused memory)."""
    rng = np.random.default_rng(5)
    rgb = rng.integers(0, 256, (19, 23, 3), dtype=np.uint8)
    big = np.repeat(rng.integers(0, 256, (700, 1, 3), dtype=np.uint8), 600, axis=1)
    few = rng.integers(0, 256, (30, 3), dtype=np.uint8)[rng.integers(0, 30, (21, 17))]
    rgba = np.dstack([rgb, rng.integers(0, 256, rgb.shape[:2], dtype=np.uint8)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        files = [tgafilter.dumps(rgb), tgafilter.dumps(rgb, rle=True), tgafilter.dumps(big, rle=True),
                 tgafilter.dumps(big), tgafilter.dumps(few, depth=8), tgafilter.dumps(few, depth=8, rle=True),
                 tgafilter.dumps(rgb[..., 0]), tgafilter.dumps(rgba, depth=16, rle=True), tgafilter.dumps(rgba),
                 tgafilter.dumps(big, thumbnail=True, origin="top-left", author="fuzz", image_id=b"\0id"),
                 tgafilter.dumps(few, depth=8, rle=True, thumbnail=True, comment=["a", "b"])]
    cut = files[1][:len(files[1]) // 2]
    return files + [cut, b"", b"\x00" * 18, bytes(rng.integers(0, 256, 300, dtype=np.uint8))]


class Odd:
    """An object that fails every protocol the package might ask of it."""

    def __index__(self):
        raise RuntimeError("no index")

    def __fspath__(self):
        raise RuntimeError("no path")

    def __len__(self):
        raise RuntimeError("no length")

    def __iter__(self):
        raise RuntimeError("no iteration")


class Reader:
    """A file object whose read() gives what it is told to."""

    def __init__(self, value):
        self.value = value

    def read(self, *size):
        return self.value


class Writer:
    def __init__(self, fails):
        self.fails, self.written = fails, []

    def write(self, data):
        if self.fails:
            raise OSError("the sink refuses")
        self.written.append(bytes(data))
        return len(data)


# Protocols an Odd object breaks on purpose raise RuntimeError, which the package passes on.
EXPECTED_WITH_ODD = EXPECTED + (RuntimeError,)


def is_own_base(base):
    """Whether an array's base is what the package made to hold its storage, rather than
    another array or a buffer the arrays were made from."""
    return base is not None and not isinstance(base, (np.ndarray, memoryview, bytes, bytearray))


class Fuzz:
    def __init__(self, seed, steps, pillow):
        self.rng = random.Random(seed)
        self.steps = steps
        self.files = sample_files()
        self.samples = len(self.files)  # the files made here; those saved by steps come after
        self.folder = tempfile.mkdtemp(prefix="tgafilter-fuzz-")
        # Relative paths the steps make up (a name of one odd byte, say) land in here.
        os.chdir(self.folder)
        self.paths = []
        for i, data in enumerate(self.files):
            path = os.path.join(self.folder, "sample%d.tga" % i)
            with open(path, "wb") as f:
                f.write(data)
            self.paths.append(path)
        # Everything the calls returned and what was made of it; arrays with their checksum.
        self.arrays = []   # (array, checksum)
        self.others = []   # bases, capsules, errors, copies of bases, Pillow images
        self.image = None
        self.vandalised = set()
        self.images = []   # (loaded Pillow image, checksum)
        if pillow:
            from PIL import Image
            import tgafilter.pillow
            tgafilter.pillow.register()
            self.image = Image

    # ------------------------------------------------------------------ arguments

    def any_value(self):
        r = self.rng
        return r.choice([None, 0, 1, -1, 8, 16, 24, 32, 2**31, 2**63, 2**64 + 5, -2**70, 1.5, float("nan"), True,
                         "", "rgba", "direct", "native", b"", b"x", (), (0,), (0, None), (None, 3), (2, 1), (1, 2, 3),
                         [0, 5], Odd(), object(), np.uint8(3), np.int64(-2), np.float32(2), tgafilter.NO_LIMIT,
                         r.randrange(-5, 300), False, "auto", "keep", "opaque", "top-left", "bottom-left",
                         "A. Painter", "Zoë", "a\0b", "two\nlines", "x" * r.choice([40, 41, 80, 81, 255, 256, 300]),
                         b"\0\1", bytearray(b"id"), memoryview(b"mv"), ["line", "two"], ("l",) * r.randrange(3, 7),
                         [Odd()], ["ok", 5], "\udcff"])

    def any_path(self):
        r = self.rng
        path = r.choice(self.paths + [self.folder, os.path.join(self.folder, "absent.tga"), "", "a\0b"])
        return r.choice([path, os.fsencode(path), pathlib.Path(path) if path and "\0" not in path else path,
                         Odd(), None, 7, path + "\udcff"])

    def any_data(self):
        r = self.rng
        data = r.choice(self.files)
        kind = r.randrange(6)
        if kind == 0:
            return bytearray(data)
        if kind == 1:
            return memoryview(data)
        if kind == 2:
            spread = np.zeros(2 * len(data), np.uint8)
            spread[::2] = np.frombuffer(data, np.uint8)
            return spread[::2]
        if kind == 3:
            return r.choice(["text", 5, None, Odd(), [1, 2]])
        return data

    def any_array(self):
        r = self.rng
        if self.arrays and r.random() < 0.6:
            array = r.choice(self.arrays)[0]
        else:
            shape = r.choice([(3, 4), (3, 4, 1), (2, 5, 2), (4, 3, 3), (3, 3, 4), (0, 4, 3), (5,), (2, 2, 5), ()])
            array = np.random.default_rng(r.randrange(1000)).integers(0, 256, shape, dtype=np.uint8)
        kind = r.randrange(8)
        if kind == 0 and array.ndim >= 2:
            return array[::-1]
        if kind == 1 and array.ndim >= 2:
            return array[:, ::2]
        if kind == 2:
            return array.astype(r.choice([np.uint16, np.float32, bool, object]))
        if kind == 3 and array.ndim == 3:
            return array.transpose(1, 0, 2)
        if kind == 4:
            return r.choice([array.tolist(), "picture", None, Odd()])
        return array

    def kwargs(self, names):
        return {name: self.any_value() for name in names if self.rng.random() < 0.4}

    # ------------------------------------------------------------------ steps

    def keep_array(self, array):
        if isinstance(array, np.ndarray) and array.dtype == np.uint8:
            self.arrays.append((array, zlib.crc32(array.tobytes())))
            if is_own_base(array.base):
                self.others.append(array.base)

    def step_load(self):
        r = self.rng
        kind = r.randrange(3)
        options = self.kwargs(["rows", "mode", "alpha", "max_bytes", "max_pixels"])
        if kind == 0:
            self.keep_array(tgafilter.load(self.any_path(), **options))
        elif kind == 1:
            self.keep_array(tgafilter.loads(self.any_data(), **options))
        else:
            source = r.choice([io.BytesIO(r.choice(self.files)), Reader(self.any_data())])
            self.keep_array(tgafilter.load(source, **options))

    def step_thumbnail(self):
        r = self.rng
        options = self.kwargs(["rows", "mode", "alpha", "max_bytes", "max_pixels"])
        kind = r.randrange(3)
        if kind == 0:
            self.keep_array(tgafilter.load_thumbnail(self.any_path(), **options))
        elif kind == 1:
            self.keep_array(tgafilter.loads_thumbnail(self.any_data(), **options))
        else:
            self.keep_array(tgafilter.load_thumbnail(io.BytesIO(r.choice(self.files)), **options))

    def step_indexed(self):
        """Indices (views of the library's storage) and palettes loaded, kept and checked as every
        array, and saved back with any palette."""
        r = self.rng
        kind = r.randrange(3)
        if kind == 2:
            palette = r.choice([self.any_array(), self.any_value(),
                                np.zeros((r.randrange(300), r.choice([3, 4])), np.uint8)])
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                tgafilter.dumps(self.any_array(), palette=palette, **self.kwargs(["depth", "rle"]))
            return
        options = self.kwargs(["rows", "alpha", "max_bytes", "max_pixels"])
        if kind == 0:
            source = r.choice([self.any_path(), io.BytesIO(r.choice(self.files))])
            indices, palette = tgafilter.load_indexed(source, **options)
        else:
            indices, palette = tgafilter.loads_indexed(self.any_data(), **options)
        self.keep_array(indices)
        self.keep_array(palette)

    def step_info(self):
        self.others.append(tgafilter.info(self.any_path()))

    def step_save(self):
        r = self.rng
        options = self.kwargs(["depth", "rle", "origin", "thumbnail", "plain", "author", "comment", "image_id"])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            kind = r.randrange(3)
            if kind == 0:
                data = tgafilter.dumps(self.any_array(), max_bytes=self.any_value() if r.random() < 0.3 else None,
                                       **options)
                self.files.append(data)
                if len(self.files) > 40:
                    del self.files[self.samples]
            elif kind == 1:
                target = r.choice([os.path.join(self.folder, "out.tga"), self.folder, self.any_path()])
                tgafilter.save(target, self.any_array(), **options)
            else:
                tgafilter.save(Writer(r.random() < 0.3), self.any_array(), **options)

    def step_derive(self):
        r = self.rng
        if not self.arrays:
            return
        array = r.choice(self.arrays)[0]
        kind = r.randrange(9)
        if kind == 0:
            self.keep_array(array[r.randrange(max(1, len(array))):])
        elif kind == 1:
            self.keep_array(array[..., ::-1] if array.ndim == 3 else array)
        elif kind == 2:
            self.keep_array(copy.copy(array))
        elif kind == 3:
            self.keep_array(copy.deepcopy(array))
        elif kind == 4:
            self.keep_array(pickle.loads(pickle.dumps(array, protocol=r.randrange(6))))
        elif kind == 5 and is_own_base(array.base):
            base = array.base
            made = r.choice([copy.copy, copy.deepcopy, lambda b: pickle.loads(pickle.dumps(b)),
                             lambda b: type(b)(b), lambda b: b[0]])(base)
            self.others.append(made)
            if hasattr(made, "__array_interface__"):
                self.keep_array(np.asarray(made))
        elif kind == 6:
            self.keep_array(np.frombuffer(memoryview(array).tobytes() if not array.flags.c_contiguous
                                          else memoryview(array), np.uint8))
        elif kind == 7 and is_own_base(array.base):
            self.keep_array(np.asarray(array.base))
        else:
            self.keep_array(array.reshape(-1)[:r.randrange(1, array.size + 2)] if array.size else array)

    def step_dunder(self):
        """A dunder of something the package made, called with random arguments: whatever it
        raises, nothing may crash and no array's pixels may change. Arrays themselves offer
        only the dunders that neither write pixels nor replace the array's memory: numpy's own
        __setstate__ releases memory that a buffer export still uses, whoever made the array."""
        r = self.rng
        ours = [a.base for a, _ in self.arrays if is_own_base(a.base)]
        ours += [o for o in self.others if not isinstance(o, (np.ndarray, memoryview, bytes, dict))]
        if self.arrays and (not ours or r.random() < 0.3):
            target = r.choice(self.arrays)[0]
            names = ARRAY_DUNDERS
        elif ours:
            target = r.choice(ours)
            names = [n for n in dir(target) if n.startswith("__") and n not in SKIPPED_DUNDERS]
        else:
            return
        name = r.choice(names)
        if self.image is not None and isinstance(target, self.image.Image):
            # Its attributes may now be anything: Pillow's own code may then raise anything.
            self.vandalised.add(id(target))
        try:
            member = getattr(target, name)
        except Exception:
            return
        if not callable(member):
            return
        arguments = [self.any_value() for _ in range(r.randrange(3))]
        if name in ("__setstate__", "__init__", "__new__") and self.arrays and r.random() < 0.5:
            arguments = [r.choice(self.arrays)[0].__reduce__()[2]]
        print("  %s.%s%s" % (type(target).__name__, name, tuple(type(a).__name__ for a in arguments)), flush=True)
        try:
            result = member(*arguments)
        except Exception:
            return
        self.others.append(result)

    def step_delete(self):
        r = self.rng
        for pool in (self.arrays, self.others, self.images):
            for _ in range(r.randrange(4)):
                if pool:
                    del pool[r.randrange(len(pool))]
        if r.random() < 0.3:
            gc.collect()

    def step_thread(self):
        """Loads on another thread while this one drops arrays."""
        data = self.rng.choice(self.files)
        results = []

        def work():
            try:
                results.append(tgafilter.loads(data))
            except EXPECTED:
                pass

        worker = threading.Thread(target=work)
        worker.start()
        self.step_delete()
        worker.join()
        for array in results:
            self.keep_array(array)

    def step_pillow(self):
        r = self.rng
        Image = self.image
        kind = r.randrange(4)
        if kind == 0 or not any(isinstance(o, Image.Image) for o in self.others):
            source = r.choice([io.BytesIO(r.choice(self.files)), r.choice(self.paths)])
            image = Image.open(source)
            if r.random() < 0.7:
                image.load()
                # The library's storage, mapped by Pillow: checked as the arrays are.
                self.images.append((image, zlib.crc32(image.tobytes())))
            self.others.append(image)
            return
        image = r.choice([o for o in self.others if isinstance(o, Image.Image)])
        try:
            self.use_image(image, kind)
        except EXPECTED:
            raise
        except Exception:
            if id(image) not in self.vandalised:
                raise

    def use_image(self, image, kind):
        r = self.rng
        if kind == 1:
            image.load()
            self.keep_array(np.asarray(image))
        elif kind == 2:
            options = self.kwargs(["compression", "rle", "id_section", "orientation", "depth", "author", "comment"])
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                image.save(io.BytesIO(), format="TGA", **options)
        else:
            action = r.choice([image.close, image.copy, lambda: image.convert("RGBA"), image.tobytes,
                               lambda: copy.copy(image), lambda: pickle.loads(pickle.dumps(image)),
                               lambda: image.crop((0, 0, 3, 3)), lambda: image.__exit__(None, None, None)])
            self.others.append(action())

    def check_arrays(self):
        for array, checksum in self.arrays:
            if zlib.crc32(array.tobytes()) != checksum:
                raise AssertionError("an array's pixels changed under it (shape %s)" % (array.shape,))
        for image, checksum in self.images:
            if id(image) in self.vandalised:
                continue
            try:
                pixels = image.tobytes()
            except ValueError:  # closed: its storage is gone with its core
                continue
            if zlib.crc32(pixels) != checksum:
                raise AssertionError("a loaded image's pixels changed under it (%s)" % image)

    def run(self):
        steps = [self.step_load] * 6 + [self.step_save] * 3 + [self.step_derive] * 5 + [self.step_dunder] * 4 + \
                [self.step_delete] * 4 + [self.step_info, self.step_thread, self.step_thumbnail] + \
                [self.step_indexed] * 2
        if self.image is not None:
            steps += [self.step_pillow] * 5
        for number in range(self.steps):
            step = self.rng.choice(steps)
            print("step %d: %s" % (number, step.__name__), flush=True)
            try:
                step()
            except EXPECTED_WITH_ODD as error:
                if isinstance(error, RuntimeError) and "no " not in str(error):
                    raise
            self.check_arrays()
        print("done: %d steps, %d arrays alive" % (self.steps, len(self.arrays)), flush=True)


# The dunders of an array that leave its pixels and memory alone.
ARRAY_DUNDERS = ["__copy__", "__deepcopy__", "__reduce__", "__reduce_ex__", "__array__", "__getitem__", "__len__",
                 "__iter__", "__repr__", "__eq__", "__add__", "__array_interface__", "__array_struct__", "__bool__",
                 "__contains__", "__dlpack__", "__array_wrap__", "__array_prepare__"]

# Dunders that only say what the object is, or that would stop the run rather than misuse it.
SKIPPED_DUNDERS = {"__class__", "__subclasshook__", "__init_subclass__", "__getattribute__", "__dir__", "__format__",
                   "__sizeof__", "__hash__"}


def main():
    seed, steps = int(sys.argv[1]), int(sys.argv[2])
    fuzz = Fuzz(seed, steps, "--pillow" in sys.argv[3:])
    try:
        fuzz.run()
    finally:
        os.chdir("/")
        shutil.rmtree(fuzz.folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
