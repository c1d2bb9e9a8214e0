"""Bad input: cut and damaged files, missing files and folders, wrong arrays and options. Files
fail as tgatool says they fail; arrays and options raise ValueError or TypeError; nothing
crashes. Saves that fail (a full disk, a file size limit, /dev/full, a folder that cannot be
written) raise the OSError of their errno with the file's name and leave the old file as it
was."""
import contextlib
import errno
import importlib
import io
import json
import os
import pathlib
import pickle
import subprocess
import sys
import traceback

import numpy as np
import pytest

import tgafilter
from support import Refusal, as_rgba, check_like_tgatool, decode_with_tgatool, first_difference, work_folder
from tga_file import RLE, TRUE_COLOUR, header, tga_file
from tga_test_support import FOOTER_SIGNATURE, TGA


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
    assert all(data.endswith(FOOTER_SIGNATURE) for data in saved.values())
    return {kind: data[:-(TGA["TGA_EXTENSION_SIZE"] + TGA["TGA_FOOTER_SIZE"])] for kind, data in saved.items()}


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
    path = os.path.join(work_folder("limits"), "huge.tga")
    with open(path, "wb") as f:
        f.write(header(TRUE_COLOUR | RLE, 65535, 65535, 24) + b"\x00" * 64)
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
    # Yes-or-no options are True, False or None, not anything with a truth.
    ({"rle": "yes"}, TypeError), ({"rle": "no"}, TypeError), ({"rle": 1}, TypeError), ({"rle": []}, TypeError),
    ({"thumbnail": "yes"}, TypeError), ({"thumbnail": 0}, TypeError), ({"plain": 1.0}, TypeError),
], ids=lambda value: repr(value) if isinstance(value, dict) else value.__name__)
def test_bad_save_options(options, error):
    with pytest.raises(error):
        tgafilter.dumps(np.zeros((3, 3, 3), np.uint8), **options)
    if "max_bytes" in options:
        return  # dumps' alone
    path = os.path.join(work_folder("bad-save-options"), "a.tga")
    if os.path.exists(path):
        os.remove(path)  # an earlier run's
    with pytest.raises(error):
        tgafilter.save(path, np.zeros((3, 3, 3), np.uint8), **options)
    assert not os.path.exists(path)


@pytest.mark.parametrize("value, yes", [(True, True), (False, False), (None, False), (np.True_, True),
                                        (np.False_, False)])
def test_yes_or_no_options_take_booleans(value, yes):
    facts = tgafilter.info(io.BytesIO(tgafilter.dumps(np.zeros((3, 3, 3), np.uint8), rle=value, thumbnail=value)))
    assert (facts["compression"] != "none", bool(facts["postage_stamp_width"])) == (yes, yes)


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
        # A public class of Python's name in the package, which a traceback names.
        name = "Error" if kind is None else kind.__name__
        assert type(error) is getattr(tgafilter, name)
        assert traceback.format_exception_only(type(error), error) == [
            "tgafilter.%s: some.tga: %s\n" % (name, os.strerror(number))]
        again = pickle.loads(pickle.dumps(error))
        assert type(again) is type(error) and again.errno == number
        assert type(again).__module__ == "tgafilter"


def test_a_star_import_keeps_pythons_own_oserrors():
    """The subclasses carry the built-in names, so __all__ leaves them out: `except
    FileNotFoundError` after `from tgafilter import *` must still catch open()'s."""
    names = {}
    exec("from tgafilter import *", names)
    assert "Error" in names and "load" in names
    assert not {"FileNotFoundError", "PermissionError", "IsADirectoryError"} & set(names)


def test_a_path_through_a_file_is_not_a_directory():
    folder = work_folder("not-a-directory")
    path = os.path.join(folder, "plain.tga")
    tgafilter.save(path, np.zeros((2, 2, 3), np.uint8))
    with pytest.raises(NotADirectoryError) as raised:
        tgafilter.load(os.path.join(path, "inside.tga"))
    assert isinstance(raised.value, tgafilter.Error) and raised.value.errno == errno.ENOTDIR


# ---------------------------------------------------------------------------- failed saves

# A save in a child process, its failure reported as JSON: the exception's classes, errno,
# filename and words (null when it succeeded).
SAVE_CHILD = r"""
import json, resource, signal, sys
import numpy as np
import tgafilter
if sys.argv[2] != "0":
    # ulimit -f, with SIGXFSZ ignored as a shell's ulimit leaves it for a program that asks:
    # the write past the limit fails with EFBIG.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
side = int(sys.argv[3])
try:
    tgafilter.save(sys.argv[1], np.random.default_rng(0).integers(0, 256, (side, side, 3), dtype=np.uint8))
    print("null")
except OSError as error:
    print(json.dumps({"classes": [kind.__name__ for kind in type(error).__mro__], "errno": error.errno,
                      "filename": error.filename, "words": str(error)}))
"""

NOBODY = 65534


def save_in_child(path, file_size_limit=0, side=300, as_nobody=False):
    def drop_privileges():
        os.setgid(NOBODY)
        os.setuid(NOBODY)

    result = subprocess.run([sys.executable, "-c", SAVE_CHILD, path, str(file_size_limit), str(side)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                            preexec_fn=drop_privileges if as_nobody else None)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


@contextlib.contextmanager
def small_file_system(folder, size="1m"):
    """A tmpfs of `size` mounted on `folder`, which a test running as root can fill."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,nosuid,nodev" % size, "tmpfs", folder],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        pytest.skip("cannot mount a tmpfs: %s" % result.stdout.decode().strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", folder], check=True)


def good_file(folder):
    """good.tga, a saved picture, in `folder`, and its bytes."""
    path = os.path.join(folder, "good.tga")
    tgafilter.save(path, np.random.default_rng(1).integers(0, 256, (100, 100, 3), dtype=np.uint8))
    with open(path, "rb") as f:
        return path, f.read()


def check_failed_save(failure, path, number, kind_name, words=None):
    """The failure's words name the file and the system's reason (or the library's own words
    for it, `words`)."""
    assert failure is not None, "the save succeeded"
    assert failure["errno"] == number and failure["filename"] == path
    assert "Error" in failure["classes"] and "OSError" in failure["classes"]
    assert failure["classes"][0] == kind_name, failure["classes"]
    assert failure["words"].startswith(path + ": "), failure["words"]
    assert (words or os.strerror(number)) in failure["words"], failure["words"]


def check_left_as_it_was(folder, path, original):
    assert os.listdir(folder) == ["good.tga"], os.listdir(folder)  # no temporary
    with open(path, "rb") as f:
        assert f.read() == original


def test_a_full_disk_leaves_the_old_file_and_raises_enospc():
    """A 1 MiB file system holding good.tga and a save of about 1.5 MB over it: the old file
    byte for byte, no temporary, and an OSError with ENOSPC and the file's name."""
    folder = work_folder("full-disk")
    with small_file_system(folder):
        path, original = good_file(folder)
        large = np.random.default_rng(2).integers(0, 256, (700, 700, 3), dtype=np.uint8)
        with pytest.raises(OSError) as raised:
            tgafilter.save(path, large, rle=True, author="A. Painter", thumbnail=True)
        error = raised.value
        assert isinstance(error, tgafilter.Error) and type(error) is tgafilter.Error
        check_failed_save({"classes": [kind.__name__ for kind in type(error).__mro__], "errno": error.errno,
                           "filename": error.filename, "words": str(error)}, path, errno.ENOSPC, "Error")
        assert "No space left on device" in error.strerror
        check_left_as_it_was(folder, path, original)


def test_a_file_size_limit_leaves_the_old_file():
    folder = work_folder("file-size-limit")
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    path, original = good_file(folder)
    failure = save_in_child(path, file_size_limit=64 * 1024)
    check_failed_save(failure, path, errno.EFBIG, "Error")
    check_left_as_it_was(folder, path, original)


@pytest.mark.parametrize("side", [10, 700], ids=["within-a-block", "past-a-block"])
def test_dev_full_is_never_a_success(side):
    picture = np.zeros((side, side, 3), np.uint8)
    with pytest.raises(tgafilter.Error) as raised:
        tgafilter.save("/dev/full", picture)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, "/dev/full")
    assert "No space left on device" in str(raised.value)
    # A file object's own write fails, as Python's.
    with open("/dev/full", "wb", buffering=0) as device, pytest.raises(OSError) as raised:
        tgafilter.save(device, picture)
    assert raised.value.errno == errno.ENOSPC


# Saves that cannot start, each the OSError subclass Python raises for its errno.
def unwritable_folder(folder):
    locked = os.path.join(folder, "locked")
    os.makedirs(locked, exist_ok=True)
    os.chmod(locked, 0o555 if os.geteuid() != 0 else 0o755)
    return os.path.join(locked, "a.tga")


def unwritable_file(folder):
    open_folder = os.path.join(folder, "open")
    os.makedirs(open_folder, exist_ok=True)
    os.chmod(open_folder, 0o777)
    path = os.path.join(open_folder, "read-only.tga")
    tgafilter.save(path, np.zeros((2, 2, 3), np.uint8))
    os.chmod(path, 0o444)
    return path


UNSTARTED = [
    dict(name="missing-folder", path=lambda folder: os.path.join(folder, "no-such-folder", "a.tga"),
         errno=errno.ENOENT, kind="FileNotFoundError"),
    dict(name="folder", path=lambda folder: folder, errno=errno.EISDIR, kind="IsADirectoryError", words="is a folder"),
    dict(name="through-a-file", path=lambda folder: os.path.join(good_file(folder)[0], "a.tga"),
         errno=errno.ENOTDIR, kind="NotADirectoryError"),
    dict(name="unwritable-folder", path=unwritable_folder, errno=errno.EACCES, kind="PermissionError", nobody=True),
    dict(name="unwritable-file", path=unwritable_file, errno=errno.EACCES, kind="PermissionError", nobody=True),
]


@pytest.mark.parametrize("case", UNSTARTED, ids=[c["name"] for c in UNSTARTED])
def test_failed_saves_raise_the_oserror_of_their_errno(case):
    """As open() would: FileNotFoundError, IsADirectoryError, NotADirectoryError,
    PermissionError (as a user the folder or file does not let write: root may write anything),
    each with errno and filename, and nothing left behind."""
    folder = work_folder("unstarted-" + case["name"])
    path = case["path"](folder)
    before = sorted(os.listdir(os.path.dirname(path) if os.path.isdir(os.path.dirname(path)) else folder))
    if case.get("nobody") and os.geteuid() == 0:
        failure = save_in_child(path, side=2, as_nobody=True)
    else:
        with pytest.raises(OSError) as raised:
            tgafilter.save(path, np.zeros((2, 2, 3), np.uint8))
        error = raised.value
        failure = {"classes": [kind.__name__ for kind in type(error).__mro__], "errno": error.errno,
                   "filename": error.filename, "words": str(error)}
        assert isinstance(error, type(OSError(case["errno"], "")))
    check_failed_save(failure, path, case["errno"], case["kind"], case.get("words"))
    assert sorted(os.listdir(os.path.dirname(path) if os.path.isdir(os.path.dirname(path)) else folder)) == before


def save_keeping_the_old_file(image, path):
    """The Pillow save docs/python.md gives for a file that must be replaced whole or kept."""
    import tempfile
    part = tempfile.NamedTemporaryFile(dir=os.path.dirname(os.path.abspath(path)), prefix=".", delete=False)
    try:
        with part:
            image.save(part, "TGA")
        os.replace(part.name, path)
    except BaseException:
        os.unlink(part.name)
        raise


def test_pillow_saves_on_a_full_disk():
    """Image.save(path) fails with ENOSPC, but Pillow has emptied the old file before the plugin
    ran; saved into a temporary beside it and renamed, the old file stays byte for byte."""
    from tga_test_support import pillow
    Image = pillow()
    importlib.import_module("tgafilter.pillow")  # registers the plugin
    folder = work_folder("pillow-full-disk")
    with small_file_system(folder):
        path, original = good_file(folder)
        large = Image.fromarray(np.random.default_rng(2).integers(0, 256, (700, 700, 3), dtype=np.uint8))
        with pytest.raises(OSError) as raised:
            save_keeping_the_old_file(large, path)
        assert raised.value.errno == errno.ENOSPC
        check_left_as_it_was(folder, path, original)
        with pytest.raises(OSError) as raised:
            large.save(path)
        assert raised.value.errno == errno.ENOSPC
        with open(path, "rb") as f:
            assert f.read() != original


@pytest.mark.parametrize("mapped", [False, True], ids=["true-colour", "colour-mapped"])
@pytest.mark.parametrize("width,height", [(0, 5), (5, 0), (0, 0)])
def test_pictures_without_pixels_are_neither_loaded_nor_saved(width, height, mapped):
    """One rule in every path: a load, a save, Pillow's open and save through the plugin."""
    words = "the picture has no pixels (%d x %d)" % (width, height)
    if mapped:
        data = tga_file(TGA["TGA_TYPE_COLOUR_MAPPED"], width, height, 8, colour_map=bytes(6), map_length=2,
                        entry_size=24)
    else:
        data = header(TRUE_COLOUR, width, height, 24)
    with pytest.raises(tgafilter.Error) as raised:
        tgafilter.loads(data)
    assert str(raised.value) == words
    with pytest.raises(ValueError) as refused:
        tgafilter.dumps(np.zeros((height, width, 3), np.uint8))
    assert str(refused.value) == words
    from tga_test_support import pillow
    Image = pillow()
    importlib.import_module("tgafilter.pillow")  # registers the plugin
    from PIL import UnidentifiedImageError
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(data))
    with pytest.raises(ValueError) as refused:
        Image.new("RGB", (width, height)).save(io.BytesIO(), "TGA")
    assert str(refused.value) == words


@pytest.mark.parametrize("shape", [(0, 2, 3), (0, 2), (2, 0, 4), (0, 0, 1)], ids=str)
def test_a_picture_without_pixels_is_not_saved(shape):
    """A save of no rows (or no columns) would make a file that tgatool and Pillow refuse to
    decode: every way of saving refuses it with ValueError, and writes nothing."""
    height, width = shape[:2]
    words = "the picture has no pixels (%d x %d)" % (width, height)
    picture = np.zeros(shape, np.uint8)
    path = os.path.join(work_folder("no-pixels"), "none.tga")
    if os.path.exists(path):
        os.remove(path)  # an earlier run's
    sink = io.BytesIO()
    for save in (lambda: tgafilter.save(path, picture), lambda: tgafilter.save(sink, picture),
                 lambda: tgafilter.dumps(picture), lambda: tgafilter.dumps(picture, depth=8, rle=True)):
        with pytest.raises(ValueError) as refused:
            save()
        assert str(refused.value) == words
    assert not os.path.exists(path) and sink.getvalue() == b""
