"""What the package's tests share: tgatool as the reference decoder, PAM files as arrays, the
peers (Pillow and the conformance writers) and a folder to work in."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import tgafilter

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# The conformance tests' writers and peer rules are the ones these tests use too.
sys.path.insert(0, os.path.join(SOURCE, "tgatool", "tests"))
import conformance  # noqa: E402


def on_ci():
    return os.environ.get("CI") == "true"


def missing(what):
    """A peer or input that is not there: a skip locally, a failure on CI, where the set-up
    provides every one of them."""
    if on_ci():
        pytest.fail("%s (the CI set-up should provide it)" % what)
    pytest.skip(what)


def tgatool():
    path = os.environ.get("TGATOOL", "")
    if not path or not os.access(path, os.X_OK):
        missing("tgatool was not built (TGATOOL=%r)" % path)
    return path


def corpus_folder():
    return os.path.join(os.environ.get("TGA_CORPUS", os.path.join(SOURCE, "..", "shared", "corpus")), "tga")


def corpus_files():
    folder = corpus_folder()
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".tga"))


def work_folder(name):
    base = os.environ.get("TGA_PY_WORK") or os.path.join(os.getcwd(), "tgafilter-test-work")
    folder = os.path.join(base, name)
    os.makedirs(folder, exist_ok=True)
    return folder


def pillow():
    try:
        from PIL import Image
    except ImportError:
        missing("Pillow (python3-pil) is not installed for %s" % sys.executable)
    return Image


# ---------------------------------------------------------------------------- tgatool decode

def parse_pam(data):
    """A P7 file as an array of shape (height, width, depth) and its tuple type."""
    if not data.startswith(b"P7\n"):
        raise ValueError("not a PAM file")
    end = data.index(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[3:end].splitlines() if line and not line.startswith(b"#"))
    width, height, depth = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    assert int(fields[b"MAXVAL"]) == 255
    body = np.frombuffer(data, np.uint8, width * height * depth, end + len(b"ENDHDR\n"))
    return body.reshape(height, width, depth), fields[b"TUPLTYPE"].decode()


STATUS_AT_END = re.compile(r"\((STATUS_\w+) (-?\d+)\)$")
# What tgatool adds to a limit's message: the option of its own that lifts it.
TOOL_OPTION_HINT = " (--max-pixels raises the limit)"


class Refusal:
    """tgatool's one line about a file it could not decode."""

    def __init__(self, line, path):
        prefix = "tgatool: "
        assert line.startswith(prefix), line
        self.line = line
        self.words = line[len(prefix):]          # "PATH: message"
        if self.words.endswith(TOOL_OPTION_HINT):
            self.words = self.words[:-len(TOOL_OPTION_HINT)]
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
    os.makedirs(out_dir, exist_ok=True)
    result = subprocess.run([tgatool(), "decode", "--format", "pam", "--out-dir", out_dir] + list(paths),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = result.stderr.decode("utf-8", "replace").splitlines()
    assert result.returncode in (0, 1), result.stderr
    decoded = {}
    for path in paths:
        out = os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0] + ".pam")
        if os.path.exists(out):
            with open(out, "rb") as f:
                decoded[path] = parse_pam(f.read())
            os.remove(out)
        else:
            written = [line for line in lines if line.startswith("tgatool: " + out + ": ")]
            if written:
                decoded[path] = Unwritable(written[0])
                continue
            line = next(line for line in lines if line.startswith("tgatool: " + path + ": "))
            decoded[path] = Refusal(line, path)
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
        header = conformance.Header(path)
        assert header.image_type in (1, 9) and (direct.shape[2], pam.shape[2]) == (4, 3), (
            "direct load has %d channels, tgatool decodes %d" % (direct.shape[2], pam.shape[2]))
    for same in (tgafilter.load(path), tgafilter.load(path, mode="native"), tgafilter.loads(data),
                 tgafilter.loads(data, mode="native")):
        assert first_difference(same, direct) is None
    rgba = tgafilter.load(path, mode="rgba")
    assert rgba.shape == direct.shape[:2] + (4,)
    assert first_difference(rgba, as_rgba(pam)) is None
    assert first_difference(tgafilter.loads(data, mode="rgba"), rgba) is None


def tgatool_info(paths):
    result = subprocess.run([tgatool(), "info", "--json"] + list(paths), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    return result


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
    """An RGBA array as the conformance module's Picture, for its peer rules."""
    height, width, _ = rgba.shape
    return conformance.Picture(width, height, rgba.tobytes())


def read_pillow_rgba(path):
    """Pillow's RGBA decode of a TGA file, or None when Pillow refuses it."""
    Image = pillow()
    try:
        with Image.open(path) as image:
            if image.format != "TGA":
                return None
            return np.asarray(image.convert("RGBA"))
    except Exception:  # Pillow refuses a file with several exception types
        return None
