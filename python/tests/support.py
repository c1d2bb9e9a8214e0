"""What the package's tests share beyond tests/support/tga_test_support.py (on PYTHONPATH):
tgatool as the reference decoder of arrays, PAM files as arrays, and a folder to work in."""
import os
import re

import numpy as np
import pytest

import tgafilter
import tga_test_support
from tga_test_support import SOURCE, Header, Picture, missing


def tgatool():
    path = os.environ.get("TGATOOL", "")
    if not path or not os.access(path, os.X_OK):
        missing("tgatool was not built (TGATOOL=%r)" % path)
    return path


def corpus_files():
    return tga_test_support.corpus_files(os.environ.get("TGA_CORPUS", os.path.join(SOURCE, "tests", "corpus")))


def work_folder(name):
    base = os.environ.get("TGA_PY_WORK") or os.path.join(os.getcwd(), "tgafilter-test-work")
    folder = os.path.join(base, name)
    os.makedirs(folder, exist_ok=True)
    return folder


# ---------------------------------------------------------------------------- tgatool decode

def parse_pam(data):
    """A P7 file as an array of shape (height, width, depth) and its tuple type."""
    return array_of_pam(tga_test_support.read_netpbm(data))


def array_of_pam(pam):
    if pam.tuple_type is None:
        raise ValueError("not a PAM file")
    assert pam.maxval == 255
    body = np.frombuffer(pam.body, np.uint8, pam.width * pam.height * pam.depth)
    return body.reshape(pam.height, pam.width, pam.depth), pam.tuple_type


STATUS_AT_END = re.compile(r"\((STATUS_\w+) (-?\d+)\)$")


class Refusal:
    """tgatool's one line about a file it could not decode."""

    def __init__(self, line, path):
        prefix = "tgatool: "
        assert line.startswith(prefix), line
        self.line = line
        self.words = tga_test_support.tgatool_words(line)  # "PATH: message"
        self.message = self.words[len(path) + 2:] if self.words.startswith(path + ": ") else None
        found = STATUS_AT_END.search(line)
        self.status = int(found.group(2)) if found else None

    def __repr__(self):
        return "Refusal(%r)" % self.line


class Unwritable:
    """A picture tgatool loaded but could not write as PAM: one without pixels."""

    def __init__(self, line):
        self.line = line


def decode_with_tgatool(paths, out_dir):
    """tgatool decode --format pam of every path: {path: (array, tuple type), Refusal or
    Unwritable}. Paths must have distinct base names."""
    decoded = {}
    for path, (pam, line) in tga_test_support.decode_with_tgatool(tgatool(), paths, out_dir).items():
        if pam is not None:
            decoded[path] = array_of_pam(pam)
        else:
            assert line is not None, "tgatool wrote nothing and said nothing about %s" % path
            decoded[path] = Refusal(line, path) if line.startswith("tgatool: %s: " % path) else Unwritable(line)
    return decoded


def check_like_tgatool(path, reference):
    """The package loads `path` as tgatool decodes it (`reference`, an entry of
    decode_with_tgatool), or refuses it with the same status and words. "native", the earlier
    name of "direct", gives the same arrays; "direct" is the default."""
    with open(path, "rb") as f:
        data = f.read()
    if isinstance(reference, Refusal):
        for form in ("direct", "native", "rgba"):
            with pytest.raises(tgafilter.Error) as raised:
                tgafilter.load(path, mode=form)
            assert str(raised.value) == reference.words
            assert raised.value.status == reference.status
            assert raised.value.filename == path
        # From memory: the same words, with no file to name.
        with pytest.raises(tgafilter.Error) as raised:
            tgafilter.loads(data)
        assert str(raised.value) == reference.message
        assert raised.value.status == reference.status
        assert raised.value.filename is None
        return
    if isinstance(reference, Unwritable):
        # tgatool loaded it and found no pixels to write: the package gives the empty array.
        direct = tgafilter.load(path)
        assert direct.size == 0 and direct.ndim == 3, direct.shape
        assert tgafilter.loads(data).shape == direct.shape
        assert tgafilter.load(path, mode="native").shape == direct.shape
        return

    pam, _ = reference
    direct = tgafilter.load(path, mode="direct")
    assert direct.dtype == np.uint8 and direct.ndim == 3
    assert first_difference(as_rgba(direct), as_rgba(pam)) is None
    # Grey stays grey and colour colour; only the alpha channel of a colour-mapped file may
    # differ in presence: a direct load gives RGBA for 32-bit colour-map entries, tgatool's PAM
    # carries alpha only when an entry in use is transparent.
    assert (direct.shape[2] <= 2) == (pam.shape[2] <= 2)
    if direct.shape[2] != pam.shape[2]:
        header = Header(path)
        assert header.colour_mapped and (direct.shape[2], pam.shape[2]) == (4, 3), (
            "direct load has %d channels, tgatool decodes %d" % (direct.shape[2], pam.shape[2]))
    for same in (tgafilter.load(path), tgafilter.load(path, mode="native"), tgafilter.loads(data),
                 tgafilter.loads(data, mode="native")):
        assert first_difference(same, direct) is None
    rgba = tgafilter.load(path, mode="rgba")
    assert rgba.shape == direct.shape[:2] + (4,)
    assert first_difference(rgba, as_rgba(pam)) is None
    assert first_difference(tgafilter.loads(data, mode="rgba"), rgba) is None


# ---------------------------------------------------------------------------- pixels

def as_rgba(array):
    """Any of the channel layouts a load gives (or a PAM holds) as RGBA."""
    height, width, channels = array.shape
    out = np.empty((height, width, 4), np.uint8)
    if channels <= 2:
        out[..., 0] = out[..., 1] = out[..., 2] = array[..., 0]
    else:
        out[..., :3] = array[..., :3]
    out[..., 3] = array[..., channels - 1] if channels in (2, 4) else 255
    return out


def first_difference(ours, theirs):
    """None when equal, else a short description for an assertion message."""
    if ours.shape != theirs.shape:
        return "shape %s against %s" % (ours.shape, theirs.shape)
    unequal = np.argwhere(ours != theirs)
    if len(unequal) == 0:
        return None
    y, x = unequal[0][:2]
    return "%d samples differ, first at (x %d, y %d): %s against %s" % (
        len(unequal), x, y, ours[y, x].tolist(), theirs[y, x].tolist())


def picture_of(rgba):
    """An RGBA array as a Picture, for the peer rules."""
    height, width, _ = rgba.shape
    return Picture(width, height, rgba.tobytes())


def read_pillow_rgba(path):
    """Pillow's RGBA decode of a TGA file, or None when Pillow refuses it."""
    tga_test_support.pillow()
    picture, _ = tga_test_support.read_pillow(path)
    if picture is None:
        return None
    return np.frombuffer(picture.rgba, np.uint8).reshape(picture.height, picture.width, 4)
