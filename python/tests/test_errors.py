"""Bad input: cut and damaged files, missing files and folders, wrong arrays and options. Files
fail as tgatool says they fail; arrays and options raise ValueError or TypeError; nothing
crashes."""
import errno
import io
import os
import pathlib
import pickle

import numpy as np
import pytest

import tgafilter
from support import Refusal, as_rgba, check_like_tgatool, decode_with_tgatool, first_difference, work_folder


def sample_files():
    """Small files of several kinds, as bytes: raw and RLE, colour-mapped, grey, 16 and 32 bits."""
    rng = np.random.default_rng(11)
    rgb = rng.integers(0, 256, (17, 23, 3), dtype=np.uint8)
    rgb[:, :12] = rgb[:, :1]
    few = rng.integers(0, 256, (40, 3), dtype=np.uint8)[rng.integers(0, 40, (17, 23))]
    rgba = np.dstack([rgb, rng.integers(0, 256, (17, 23), dtype=np.uint8)])
    # What the host library writes after the pixels (extension area and footer, 521 bytes) is
    # taken off: a cut in it would leave the pixels whole.
    saved = {
        "rgb24-raw": tgafilter.dumps(rgb, rle=False),
        "rgb24-rle": tgafilter.dumps(rgb, rle=True),
        "mapped8-raw": tgafilter.dumps(few, depth=8, rle=False),
        "mapped8-rle": tgafilter.dumps(few, depth=8, rle=True),
        "grey8-rle": tgafilter.dumps(rgb[..., 0], rle=True),
        "rgb16-rle": tgafilter.dumps(rgb, depth=16, rle=True),
        "rgba32-raw": tgafilter.dumps(rgba, rle=False),
        "rgba32-rle": tgafilter.dumps(rgba, rle=True),
    }
    footer = b"TRUEVISION-XFILE.\0"
    assert all(data.endswith(footer) for data in saved.values())
    return {kind: data[:-(495 + 26)] for kind, data in saved.items()}


def write_all(folder, named):
    paths = []
    for name, data in named.items():
        path = os.path.join(folder, name + ".tga")
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


def test_cut_files_fail_as_tgatool_says():
    cuts = {}
    for kind, data in sample_files().items():
        for length in sorted({0, 1, 17, 18, 19, 30, 18 + 3 * 40 - 1, len(data) // 2, len(data) - 1}):
            cuts["%s-cut-%d" % (kind, length)] = data[:length]
    paths = write_all(work_folder("cut"), cuts)
    decoded = decode_with_tgatool(paths, os.path.join(work_folder("cut"), "tgatool"))
    refused = [p for p in paths if isinstance(decoded[p], Refusal)]
    # Nothing cut before its last byte decodes: these files carry no footer.
    assert len(refused) == len(paths), sorted(set(paths) - set(refused))
    for path in paths:
        check_like_tgatool(path, decoded[path])


def test_damaged_files_load_or_fail_as_tgatool_says():
    """Random changes to header and pixel bytes: every outcome is an array or tgafilter.Error,
    the same one tgatool gives."""
    rng = np.random.default_rng(12)
    samples = list(sample_files().items())
    damaged = {}
    for i in range(400):
        kind, data = samples[i % len(samples)]
        data = bytearray(data)
        for _ in range(int(rng.integers(1, 4))):
            where = int(rng.integers(0, 18)) if rng.random() < 0.6 else int(rng.integers(0, len(data)))
            data[where] = int(rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.integers(0, 256)]))
        if rng.random() < 0.2:
            data = data[:int(rng.integers(0, len(data)))]
        damaged["%s-damaged-%d" % (kind, i)] = bytes(data)
    paths = write_all(work_folder("damaged"), damaged)
    decoded = decode_with_tgatool(paths, os.path.join(work_folder("damaged"), "tgatool"))
    for path in paths:
        check_like_tgatool(path, decoded[path])
    outcomes = {isinstance(decoded[p], Refusal) for p in paths}
    assert outcomes == {True, False}


def test_limits_default_to_tgatools():
    """A header that promises more pixels than the pixel limit, or (with that limit lifted)
    more storage than the storage limit, is refused before anything is decoded."""
    header = bytearray(18)
    header[2] = 10                     # RLE true colour
    header[12:16] = b"\xff\xff\xff\xff"  # 65535 x 65535
    header[16] = 24
    path = os.path.join(work_folder("limits"), "huge.tga")
    with open(path, "wb") as f:
        f.write(bytes(header) + b"\x00" * 64)
    check_like_tgatool(path, decode_with_tgatool([path], os.path.join(work_folder("limits"), "tgatool"))[path])
    with pytest.raises(tgafilter.Error, match="pixels a load may decode"):
        tgafilter.load(path)
    with pytest.raises(tgafilter.Error, match="more than the limit of 1024 MiB of pixel storage") as raised:
        tgafilter.load(path, max_pixels=tgafilter.NO_LIMIT)
    assert raised.value.status is None
    # With both lifted the load is tried, and the file found short.
    with pytest.raises(tgafilter.Error) as raised:
        tgafilter.load(path, max_pixels=tgafilter.NO_LIMIT, max_bytes=tgafilter.NO_LIMIT)
    assert raised.value.status == -7


def test_missing_file_and_folder():
    folder = work_folder("missing")
    missing_path = os.path.join(folder, "no-such-file.tga")
    decoded = decode_with_tgatool([missing_path, folder], os.path.join(folder, "tgatool"))
    for path, kind, number in ((missing_path, FileNotFoundError, errno.ENOENT),
                               (folder, IsADirectoryError, errno.EISDIR)):
        with pytest.raises(tgafilter.Error) as raised:
            tgafilter.load(path)
        error = raised.value
        assert isinstance(error, kind) and isinstance(error, OSError)
        assert error.errno == number and error.filename == path
        assert str(error) == decoded[path].words
        assert error.status == decoded[path].status
    assert decoded[missing_path].status == -10 and decoded[folder].status is None


def test_error_survives_pickling():
    with pytest.raises(tgafilter.Error) as raised:
        tgafilter.load(os.path.join(work_folder("missing"), "absent.tga"))
    again = pickle.loads(pickle.dumps(raised.value))
    assert type(again) is type(raised.value)
    assert (str(again), again.status, again.errno, again.filename) == (
        str(raised.value), raised.value.status, raised.value.errno, raised.value.filename)


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path], ids=["str", "bytes", "Path"])
def test_path_types(kind):
    picture = np.random.default_rng(13).integers(0, 256, (4, 5, 3), dtype=np.uint8)
    path = os.path.join(work_folder("paths"), "picture %s é.tga" % kind.__name__)
    name = os.fsencode(path) if kind is bytes else kind(path)
    tgafilter.save(name, picture)
    assert first_difference(tgafilter.load(name), picture) is None


@pytest.mark.parametrize("path, error", [(3, TypeError), (None, TypeError), ("a\0b.tga", ValueError)],
                         ids=["int", "None", "nul"])
def test_bad_paths(path, error):
    with pytest.raises(error):
        tgafilter.load(path)
    with pytest.raises(error):
        tgafilter.save(path, np.zeros((2, 2), np.uint8))


def test_save_failures():
    picture = np.zeros((2, 2, 3), np.uint8)
    for path in (os.path.join(work_folder("save"), "no-such-folder", "a.tga"), work_folder("save")):
        with pytest.raises(tgafilter.Error) as raised:
            tgafilter.save(path, picture)
        assert raised.value.errno in (errno.ENOENT, errno.EISDIR) and raised.value.filename == path
    with pytest.raises(tgafilter.Error, match="limit"):
        tgafilter.dumps(np.random.default_rng(0).integers(0, 256, (30, 30, 3), dtype=np.uint8), max_bytes=100)


@pytest.mark.parametrize("array, depth, words", [
    (np.random.default_rng(1).integers(0, 256, (30, 30, 3), dtype=np.uint8), 8, "at most 256 colours"),
    (np.dstack([np.zeros((4, 4, 3), np.uint8), np.full((4, 4), 7, np.uint8)]), 8, "transparen"),
    (np.zeros((3, 4, 2), np.uint8), 8, "transparen"),
    (np.zeros((1, 65536), np.uint8), None, "65535"),
], ids=["many-colours-at-8", "alpha-at-8", "grey-alpha-at-8", "too-wide"])
def test_arrays_a_depth_cannot_hold(array, depth, words):
    for call in (lambda: tgafilter.dumps(array, depth=depth),
                 lambda: tgafilter.save(os.path.join(work_folder("refused"), "a.tga"), array, depth=depth)):
        with pytest.raises(ValueError, match=words):
            call()


@pytest.mark.parametrize("dtype", [np.uint16, np.int8, np.int16, np.float32, np.float64, bool, object])
def test_arrays_of_other_types(dtype):
    array = np.zeros((3, 4, 3), dtype)
    with pytest.raises(TypeError):
        tgafilter.dumps(array)
    with pytest.raises(TypeError):
        tgafilter.save(os.path.join(work_folder("types"), "a.tga"), array)


@pytest.mark.parametrize("shape", [(), (5,), (2, 3, 5), (2, 3, 0), (1, 2, 3, 4)])
def test_arrays_of_other_shapes(shape):
    with pytest.raises(ValueError):
        tgafilter.dumps(np.zeros(shape, np.uint8))


def test_not_arrays():
    with pytest.raises(TypeError):
        tgafilter.dumps([[1, 2], [3, 4]])  # ints, not uint8
    with pytest.raises(TypeError):
        tgafilter.dumps("picture")


def views():
    rng = np.random.default_rng(14)
    a = rng.integers(0, 256, (37, 41, 4), dtype=np.uint8)
    big = rng.integers(0, 256, (40, 60, 3), dtype=np.uint8)
    return {
        "every-other-column": a[:, ::2],
        "every-other-row": a[::2],
        "upside-down": a[::-1],
        "mirrored": a[:, ::-1],
        "fortran-order": np.asfortranarray(a),
        "three-of-four-channels": a[..., :3],
        "transposed": a.transpose(1, 0, 2),
        "window-of-rows": big[3:30, 5:50],
        "one-channel-of-four": a[..., 1],
        "read-only": np.frombuffer(a.tobytes(), np.uint8).reshape(a.shape),
        "broadcast": np.broadcast_to(a[:1], a.shape),
    }


@pytest.mark.parametrize("name", sorted(views()))
def test_non_contiguous_arrays_save_as_their_copies(name):
    view = views()[name]
    copy = np.ascontiguousarray(view)
    for depth in (None, 16, 24, 32):
        for rle in (False, True):
            assert tgafilter.dumps(view, depth=depth, rle=rle) == tgafilter.dumps(copy, depth=depth, rle=rle)
    expected = as_rgba(copy if copy.ndim == 3 else copy[..., np.newaxis])
    assert first_difference(tgafilter.loads(tgafilter.dumps(view, depth=32), mode="rgba"), expected) is None


@pytest.mark.parametrize("options, error", [
    ({"mode": "rgb"}, ValueError), ({"mode": "RGBA"}, ValueError), ({"mode": 4}, TypeError),
    ({"mode": "Direct"}, ValueError), ({"mode": "indexed"}, ValueError),
    ({"rows": (-1, 3)}, ValueError), ({"rows": (5, 2)}, ValueError), ({"rows": (0, -1)}, ValueError),
    ({"rows": 5}, TypeError), ({"rows": (1, 2, 3)}, TypeError), ({"rows": (0.5, 2)}, TypeError),
    ({"rows": ("0", 2)}, TypeError),
    ({"max_bytes": 0}, ValueError), ({"max_bytes": -5}, ValueError), ({"max_bytes": 1.5}, TypeError),
    ({"max_pixels": 0}, ValueError), ({"max_pixels": "many"}, TypeError),
], ids=lambda value: repr(value) if isinstance(value, dict) else value.__name__)
def test_bad_load_options(options, error):
    data = tgafilter.dumps(np.zeros((3, 3, 3), np.uint8))
    with pytest.raises(error):
        tgafilter.loads(data, **options)
    with pytest.raises(error):
        tgafilter.load(io.BytesIO(data), **options)


@pytest.mark.parametrize("options, error", [
    ({"depth": 12}, ValueError), ({"depth": 0}, ValueError), ({"depth": "24"}, TypeError),
    ({"depth": 24.0}, TypeError), ({"depth": True}, TypeError),
    ({"max_bytes": 0}, ValueError), ({"max_bytes": 2.0}, TypeError),
], ids=lambda value: repr(value) if isinstance(value, dict) else value.__name__)
def test_bad_save_options(options, error):
    with pytest.raises(error):
        tgafilter.dumps(np.zeros((3, 3, 3), np.uint8), **options)


@pytest.mark.parametrize("data, error", [("text", TypeError), (12, TypeError), (None, TypeError)],
                         ids=["str", "int", "None"])
def test_loads_takes_bytes(data, error):
    with pytest.raises(error):
        tgafilter.loads(data)


def every_other(data):
    """The bytes as every other element of a larger array: a buffer that is not contiguous."""
    spread = np.zeros(2 * len(data), np.uint8)
    spread[::2] = np.frombuffer(data, np.uint8)
    return spread[::2]


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8), every_other,
                                  lambda b: memoryview(every_other(b))],
                         ids=["bytes", "bytearray", "memoryview", "ndarray", "strided-ndarray", "strided-memoryview"])
def test_loads_takes_any_buffer(kind):
    picture = np.random.default_rng(15).integers(0, 256, (6, 9, 4), dtype=np.uint8)
    assert first_difference(tgafilter.loads(kind(tgafilter.dumps(picture))), picture) is None


@pytest.mark.parametrize("number, kind", [
    (errno.ENOENT, FileNotFoundError), (errno.EACCES, PermissionError), (errno.EPERM, PermissionError),
    (errno.EISDIR, IsADirectoryError), (errno.ENOTDIR, NotADirectoryError), (errno.EEXIST, FileExistsError),
    (errno.EINTR, InterruptedError), (errno.EAGAIN, BlockingIOError), (errno.ETIMEDOUT, TimeoutError),
    (errno.EPIPE, BrokenPipeError), (errno.ENOSPC, None), (errno.EIO, None), (errno.EFBIG, None)],
    ids=lambda v: errno.errorcode.get(v, getattr(v, "__name__", str(v))))
def test_system_errors_are_pythons_oserror_subclasses(number, kind):
    """A failure with a system error is the OSError subclass Python itself raises for that errno
    (plain Error where Python has none), for loads and saves alike, and pickles as such."""
    from tgafilter import _errors, _records
    record = _records.TgaHostError(code=_records.TGA_HOST_ERROR_FILE, systemError=number,
                                   message=os.strerror(number).encode())
    for saving in (False, True):
        error = _errors.failure(record, "some.tga", saving=saving)
        assert isinstance(error, tgafilter.Error) and isinstance(error, OSError)
        assert type(error) is tgafilter.Error if kind is None else isinstance(error, kind)
        assert (error.errno, error.filename) == (number, "some.tga")
        assert str(error) == "some.tga: " + os.strerror(number)
        again = pickle.loads(pickle.dumps(error))
        assert type(again) is type(error) and again.errno == number
        assert type(again).__module__ == "tgafilter"


def test_a_path_through_a_file_is_not_a_directory():
    folder = work_folder("not-a-directory")
    path = os.path.join(folder, "plain.tga")
    tgafilter.save(path, np.zeros((2, 2, 3), np.uint8))
    with pytest.raises(NotADirectoryError) as raised:
        tgafilter.load(os.path.join(path, "inside.tga"))
    assert isinstance(raised.value, tgafilter.Error) and raised.value.errno == errno.ENOTDIR
