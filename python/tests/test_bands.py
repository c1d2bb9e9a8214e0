"""Band reads (rows=(start, stop)) equal the same rows of a whole load, for every origin, raw
and RLE, at the edges and past them; the pixel limit counts what a load decodes."""
import os

import numpy as np
import pytest

import tgafilter
from support import corpus_files, first_difference, work_folder
from tga_test_support import pillow

ORIGIN_BITS = {"bottom-left": 0x00, "bottom-right": 0x10, "top-left": 0x20, "top-right": 0x30}


def in_origin(picture, origin, rle=False):
    """The bytes of a 24-bit file of `picture` stored from `origin`: one the saver writes
    (bottom-left) with its rows and pixels reordered and the descriptor told so."""
    height, width, _ = picture.shape
    data = bytearray(tgafilter.dumps(picture, depth=24, rle=False, origin="bottom-left"))
    assert data[0] == 0 and data[1] == 0 and data[17] & 0x30 == 0
    rows = np.frombuffer(bytes(data[18:18 + height * width * 3]), np.uint8).reshape(height, width, 3)
    if ORIGIN_BITS[origin] & 0x20:
        rows = rows[::-1]
    if ORIGIN_BITS[origin] & 0x10:
        rows = rows[:, ::-1]
    data[17] |= ORIGIN_BITS[origin]
    data[18:18 + rows.size] = rows.tobytes()
    return bytes(data)


def band_cases(height):
    h = height
    return sorted({(0, 1), (h - 1, h), (0, h), (1, h - 1), (h // 2, h // 2 + 3), (0, None), (h - 1, None),
                   (h, h), (h, None), (h + 5, h + 9), (0, h + 100), (3, 3), (2, 3)},
                  key=lambda band: (band[0], -1 if band[1] is None else band[1]))


def check_bands(load_band, whole):
    height = whole.shape[0]
    for start, stop in band_cases(height):
        band = load_band((start, stop))
        expected = whole[start:stop]
        assert band.shape == expected.shape, (start, stop)
        assert first_difference(band, expected) is None, (start, stop)


def origin_files():
    """Corpus files whose names give their origin, and files written by Pillow in both
    vertical origins, raw and RLE."""
    files = [p for p in corpus_files() if any(o in os.path.basename(p) for o in ORIGIN_BITS)]
    Image = pillow()
    folder = work_folder("pillow-origins")
    rng = np.random.default_rng(7)
    # Runs and noise, so that RLE packets cross rows.
    rgb = np.repeat(rng.integers(0, 256, (301, 43, 3), dtype=np.uint8), 3, axis=1)[:, :129]
    sources = {"RGB": Image.fromarray(rgb), "L": Image.fromarray(rgb[..., 0])}
    sources["P"] = sources["RGB"].quantize(colors=200)
    for mode, image in sources.items():
        for rle in (False, True):
            for orientation, name in ((1, "tl"), (-1, "bl")):
                path = os.path.join(folder, "%s_%s_%s.tga" % (mode, "rle" if rle else "raw", name))
                image.save(path, format="TGA", rle=rle, orientation=orientation)
                files.append(path)
    return files


@pytest.fixture(scope="module")
def files():
    found = origin_files()
    assert len(found) >= 12
    return found


def test_bands_of_files_equal_rows_of_the_whole_load(files):
    compared = 0
    for path in files:
        try:
            whole = tgafilter.load(path)
        except tgafilter.Error:
            continue
        with open(path, "rb") as f:
            data = f.read()
        check_bands(lambda rows: tgafilter.load(path, rows=rows), whole)
        check_bands(lambda rows: tgafilter.loads(data, rows=rows), whole)
        check_bands(lambda rows: tgafilter.load(path, rows=rows, mode="rgba"), tgafilter.load(path, mode="rgba"))
        compared += 1
    assert compared >= 12


@pytest.mark.parametrize("origin", sorted(ORIGIN_BITS))
def test_each_origin_loads_the_picture_and_its_bands(origin):
    rng = np.random.default_rng(list(ORIGIN_BITS).index(origin))
    picture = rng.integers(0, 256, (61, 77, 3), dtype=np.uint8)
    data = in_origin(picture, origin)
    whole = tgafilter.loads(data)
    assert first_difference(whole, picture) is None
    check_bands(lambda rows: tgafilter.loads(data, rows=rows), picture)
    path = os.path.join(work_folder("origins"), origin + ".tga")
    with open(path, "wb") as f:
        f.write(data)
    check_bands(lambda rows: tgafilter.load(path, rows=rows), picture)


def test_pixel_limit_counts_the_band_of_a_raw_file_and_every_row_of_an_rle_one():
    picture = np.random.default_rng(3).integers(0, 256, (50, 40, 3), dtype=np.uint8)
    raw = tgafilter.dumps(picture, rle=False)
    rle = tgafilter.dumps(picture, rle=True)
    limit = 40 * 10
    band = tgafilter.loads(raw, rows=(5, 15), max_pixels=limit)
    assert first_difference(band, picture[5:15]) is None
    for data, rows in ((raw, (5, 16)), (raw, None), (rle, (0, 1))):
        with pytest.raises(tgafilter.Error) as raised:
            tgafilter.loads(data, rows=rows, max_pixels=limit)
        assert raised.value.status is None and "limit of 400 pixels" in str(raised.value)
    assert tgafilter.loads(rle, rows=(0, 1), max_pixels=40 * 50).shape == (1, 40, 3)


def test_storage_limit_counts_the_band():
    picture = np.random.default_rng(4).integers(0, 256, (50, 40, 3), dtype=np.uint8)
    data = tgafilter.dumps(picture, rle=True)
    assert tgafilter.loads(data, rows=(10, 20), max_bytes=40 * 10 * 3).shape == (10, 40, 3)
    with pytest.raises(tgafilter.Error) as raised:
        tgafilter.loads(data, rows=(10, 20), max_bytes=40 * 10 * 3 - 1)
    assert "pixel storage" in str(raised.value)
    # RGBA takes a third more.
    with pytest.raises(tgafilter.Error):
        tgafilter.loads(data, rows=(10, 20), mode="rgba", max_bytes=40 * 10 * 3)
