"""Random arrays of every channel count, depth and compression, saved and read back by Pillow,
by tgatool and by the package itself."""
import io
import os
import subprocess
import warnings
import zlib

import numpy as np
import pytest

import tgafilter
from support import as_rgba, first_difference, parse_pam, tgatool, work_folder
from tga_test_support import pillow, without_save_date

CHANNELS = ["2-D", 1, 2, 3, 4]
DEPTHS = [None, 8, 16, 24, 32]
# What depth None gives, by channels: as tgatool's encode chooses for the same picture.
DEFAULT_DEPTH = {1: 8, 2: 32, 3: 24, 4: 32}


def source(channels, depth, height, width, seed):
    """Runs of five equal pixels on the left, noise on the right; for 8 bits, what 8 bits
    hold: opaque, and at most 200 colours."""
    rng = np.random.default_rng(seed)
    count = 1 if channels == "2-D" else channels
    if depth == 8 and count >= 3:
        pixels = rng.integers(0, 256, (200, count), dtype=np.uint8)[rng.integers(0, 200, (height, width))]
    else:
        pixels = rng.integers(0, 256, (height, width, count), dtype=np.uint8)
    left = (width + 1) // 2
    pixels[:, :left] = np.repeat(pixels[:, :(left + 4) // 5], 5, axis=1)[:, :left]
    if depth == 8 and count in (2, 4):
        pixels[..., -1] = 255
    return pixels[..., 0] if channels == "2-D" else pixels


def widen_five_bits(samples):
    top = samples >> 3
    return (top << 3) | (top >> 2)


# Random alpha at 16 and 24 bits warns of its loss; that warning has a test of its own.
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("rle", [False, True], ids=["raw", "rle"])
@pytest.mark.parametrize("depth", DEPTHS, ids=["default" if d is None else "%d-bit" % d for d in DEPTHS])
@pytest.mark.parametrize("channels", CHANNELS, ids=["2-D" if c == "2-D" else "%dch" % c for c in CHANNELS])
@pytest.mark.parametrize("height, width", [(1, 1), (61, 301)], ids=["1x1", "301x61"])
def test_round_trip(channels, depth, rle, height, width):
    name = "%s_%s_%s_%dx%d" % (channels, depth, rle, width, height)
    array = source(channels, depth, height, width, zlib.crc32(name.encode()))
    folder = work_folder("round-trip")
    path = os.path.join(folder, name + ".tga")

    tgafilter.save(path, array, depth=depth, rle=rle)
    with open(path, "rb") as f:
        data = f.read()
    assert without_save_date(tgafilter.dumps(array, depth=depth, rle=rle)) == without_save_date(data)
    sink = io.BytesIO()
    tgafilter.save(sink, array, depth=depth, rle=rle)
    assert without_save_date(sink.getvalue()) == without_save_date(data)

    written = depth or DEFAULT_DEPTH[1 if channels == "2-D" else channels]
    assert data[16] == written and (data[2] > 8) == rle

    rgba = as_rgba(array if array.ndim == 3 else array[..., np.newaxis])
    expected = rgba.copy()
    alpha = channels in (2, 4)
    if written == 16:
        expected[..., :3] = widen_five_bits(expected[..., :3])
        # A picture with alpha keeps one bit of it, declared, so it loads as alpha.
        expected[..., 3] = np.where(rgba[..., 3] >= 128, 255, 0) if alpha else 255
    elif written != 32:
        expected[..., 3] = 255
    assert first_difference(tgafilter.load(path, mode="rgba"), expected) is None
    assert first_difference(tgafilter.load(io.BytesIO(data), mode="rgba"), expected) is None

    if written == 16 and not rle:
        # The attribute bit carries alpha of 128 or more; rows are stored top first.
        words = np.frombuffer(data, "<u2", height * width, 18).reshape(height, width)
        assert np.array_equal(words >> 15, (rgba[..., 3] >= 128).astype(np.uint16))

    # Pillow, an independent reader: on the five stored bits for 16-bit files, whose bit 15
    # it does not read as alpha.
    Image = pillow()
    with Image.open(path) as image:
        theirs = np.asarray(image.convert("RGBA"))
    if written == 16:
        assert first_difference(theirs[..., :3] >> 3, rgba[..., :3] >> 3) is None
    else:
        assert first_difference(theirs, expected) is None

    # The direct form is the one tgatool decodes the file to.
    pam = subprocess.run([tgatool(), "decode", path, "-", "--format", "pam"], stdout=subprocess.PIPE, check=True)
    decoded, _ = parse_pam(pam.stdout)
    direct = tgafilter.load(path)
    assert direct.shape == decoded.shape or (data[2] in (1, 9) and direct.shape[2] == 4 and decoded.shape[2] == 3)
    assert first_difference(as_rgba(direct), as_rgba(decoded)) is None


def test_a_depth_that_loses_alpha_warns_in_the_words_of_every_host():
    rgba = np.full((2, 3, 4), 255, np.uint8)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for depth in (16, 24, 32):
            tgafilter.dumps(rgba, depth=depth)  # opaque: nothing is lost, nothing said
        rgba[0, 0, 3] = 0
        tgafilter.dumps(rgba, depth=16)  # one bit holds fully transparent and opaque pixels
        tgafilter.dumps(rgba, depth=32)
    with pytest.warns(UserWarning, match=r"^24-bit TGA holds no alpha: the picture's transparency is dropped"):
        tgafilter.dumps(rgba, depth=24)
    rgba[0, 1, 3] = 100
    with pytest.warns(UserWarning, match=r"^16-bit TGA holds one bit of alpha"):
        tgafilter.save(os.path.join(work_folder("round-trip"), "partial-alpha.tga"), rgba, depth=16)
