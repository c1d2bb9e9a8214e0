"""Colour-mapped files as palette indices and a palette (load_indexed, loads_indexed) and saved
back from them (save and dumps with a palette), against tgatool's and Pillow's own reading and
writing."""
import io
import os
import zlib

import numpy as np
import pytest

import tgafilter
from support import as_rgba, corpus_files, decode_with_tgatool, first_difference, missing_corpus, work_folder
from tga_test_support import Header, pillow, without_save_date


def indexed_source(height, width, entries, channels, seed):
    rng = np.random.default_rng(seed)
    palette = rng.integers(0, 256, (entries, channels), dtype=np.uint8)
    if channels == 4:
        palette[:, 3] = 255
    return rng.integers(0, entries, (height, width), dtype=np.uint8), palette


def check_read_back(indices, palette, loaded):
    """What load_indexed gives for a file saved from (indices, palette): the same indices, and
    the palette first (opaque: RGB), black behind it."""
    got_indices, got_palette = loaded
    assert got_indices.shape == indices.shape and got_indices.dtype == np.uint8
    assert first_difference(got_indices[..., np.newaxis], indices[..., np.newaxis]) is None
    assert got_palette.dtype == np.uint8 and got_palette.shape[1] == 3
    assert (got_palette[:len(palette)] == palette[:, :3]).all()
    assert not got_palette[len(palette):].any()


CASES = [  # (height, width, entries, palette channels, rle, origin)
    (1, 1, 1, 3, False, None),
    (37, 53, 16, 3, True, None),
    (40, 31, 256, 4, False, "top-left"),
    (23, 301, 200, 3, True, "top-left"),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: "%dx%d-%d-entries-%dch-%s-%s" % (
    c[1], c[0], c[2], c[3], "rle" if c[4] else "raw", c[5] or "bottom-left"))
def test_round_trip_through_tgatool_and_pillow(case):
    """Indices and a palette saved as a colour-mapped file: tgatool decodes palette[indices],
    Pillow's own plugin reads the indices and the palette, and load_indexed() gives both back;
    a file Pillow writes from them loads to the same."""
    height, width, entries, channels, rle, origin = case
    name = "indexed-%dx%d-%d-%d-%s-%s" % (width, height, entries, channels, rle, origin)
    indices, palette = indexed_source(height, width, entries, channels, zlib.crc32(name.encode()))
    folder = work_folder("indexed")
    path = os.path.join(folder, name + ".tga")
    tgafilter.save(path, indices, palette=palette, rle=rle, origin=origin)
    with open(path, "rb") as f:
        data = f.read()
    assert without_save_date(tgafilter.dumps(indices, palette=palette, rle=rle, origin=origin)) == \
        without_save_date(data)
    header = Header(path)
    assert header.image_type == (9 if rle else 1) and header.depth == 8

    check_read_back(indices, palette, tgafilter.load_indexed(path))
    check_read_back(indices, palette, tgafilter.loads_indexed(data))
    check_read_back(indices, palette, tgafilter.load_indexed(io.BytesIO(data)))
    expanded = palette[:, :3][indices]
    assert first_difference(tgafilter.load(path), expanded) is None

    pam, _ = decode_with_tgatool([path], os.path.join(folder, "tgatool"))[path]
    assert first_difference(pam, expanded) is None

    Image = pillow()
    with Image.open(path) as image:
        assert image.mode == "P" and image.size == (width, height)
        assert first_difference(np.asarray(image)[..., np.newaxis], indices[..., np.newaxis]) is None
        theirs = np.frombuffer(bytes(image.getpalette("RGB")), np.uint8).reshape(-1, 3)
        assert (theirs[:entries] == palette[:, :3]).all()

    written = Image.fromarray(indices, "P")
    written.putpalette(palette[:, :3].tobytes())
    by_pillow = os.path.join(folder, name + "-pillow.tga")
    written.save(by_pillow, compression="tga_rle" if rle else None)
    got_indices, got_palette = tgafilter.load_indexed(by_pillow)
    assert first_difference(got_indices[..., np.newaxis], indices[..., np.newaxis]) is None
    assert (got_palette[:entries] == palette[:, :3]).all()


def test_corpus_indices_expand_to_the_rgba_load():
    """Every corpus file the package loads: a colour-mapped or grey one gives indices whose
    palette entries are the pixels of the RGBA load, any other is refused in words that point at
    load(); a file load() refuses, load_indexed() refuses alike."""
    files = corpus_files()
    if not files:
        missing_corpus()
    indexed = refused = 0
    for path in files:
        try:
            rgba = tgafilter.load(path, mode="rgba")
            direct = tgafilter.load(path)
        except tgafilter.Error as error:
            with pytest.raises(tgafilter.Error) as raised:
                tgafilter.load_indexed(path)
            assert str(raised.value) == str(error)
            continue
        header = Header(path)
        if header.image_type & ~8 == 1 or direct.shape[2] == 1:
            indices, palette = tgafilter.load_indexed(path)
            assert palette.ndim == 2 and palette.shape[1] in (3, 4) and len(palette) <= 256
            assert first_difference(as_rgba(palette[indices]), rgba) is None, path
            indexed += 1
        else:
            with pytest.raises(tgafilter.Error, match="not palette indices; load\\(\\) reads it") as raised:
                tgafilter.load_indexed(path)
            assert raised.value.code == 5 and raised.value.filename == path  # TGA_HOST_ERROR_UNSUPPORTED
            refused += 1
    assert indexed >= 30 and refused >= 90


def mapped_file(entries, map_bytes, entry_size, pixels, descriptor=0x20):
    """A raw colour-mapped TGA file of one row."""
    header = bytes([0, 1, 1]) + (0).to_bytes(2, "little") + entries.to_bytes(2, "little") + bytes([entry_size]) + \
        bytes(4) + len(pixels).to_bytes(2, "little") + (1).to_bytes(2, "little") + bytes([8, descriptor])
    return header + map_bytes + bytes(pixels)


def test_palettes_with_alpha_and_indices_past_the_map():
    """32-bit entries with alpha give an RGBA palette; indices past a two-entry map give opaque
    black entries up to the largest, so that palette[indices] never fails."""
    # Two BGRA entries: half-transparent red, opaque green; pixels 0, 1, 5.
    data = mapped_file(2, bytes([0, 0, 255, 128, 0, 255, 0, 255]), 32, [0, 1, 5], descriptor=0x28)
    indices, palette = tgafilter.loads_indexed(data, alpha="keep")
    assert indices.tolist() == [[0, 1, 5]]
    assert palette.tolist() == [[255, 0, 0, 128], [0, 255, 0, 255]] + [[0, 0, 0, 255]] * 4
    indices, palette = tgafilter.loads_indexed(data, alpha="opaque")
    assert palette.shape == (6, 3) and palette[0].tolist() == [255, 0, 0]


def test_grey_files_give_their_levels_and_the_grey_ramp():
    levels = np.arange(256, dtype=np.uint8).reshape(16, 16)
    indices, palette = tgafilter.loads_indexed(tgafilter.dumps(levels))
    assert (indices == levels).all() and palette.shape == (256, 3)
    assert (palette == np.arange(256)[:, np.newaxis]).all()


def test_transparent_palettes_save_at_more_bits():
    """8 bits holds no transparency (refused, saying to save at 32); 32 bits, the default for a
    palette whose entries in use are not all opaque, keeps it, expanded, and 24 bits the
    colours."""
    indices = np.array([[0, 1], [2, 1]], np.uint8)
    palette = np.array([[255, 0, 0, 0], [0, 255, 0, 255], [0, 0, 255, 90]], np.uint8)
    with pytest.raises(ValueError, match="save at 32 bits"):
        tgafilter.dumps(indices, palette=palette, depth=8)
    data = tgafilter.dumps(indices, palette=palette)
    assert without_save_date(data) == without_save_date(tgafilter.dumps(indices, palette=palette, depth=32))
    assert first_difference(tgafilter.loads(data, mode="rgba"), palette[indices]) is None
    assert first_difference(tgafilter.loads(tgafilter.dumps(indices, palette=palette, depth=24)),
                            palette[indices][..., :3]) is None


@pytest.mark.parametrize("array, palette, error", [
    (np.zeros((2, 2), np.uint8), np.zeros((4, 3), np.int32), TypeError),
    (np.zeros((2, 2), np.uint8), "palette", TypeError),
    (np.zeros((2, 2), np.uint8), np.zeros((4, 2), np.uint8), ValueError),
    (np.zeros((2, 2), np.uint8), np.zeros((0, 3), np.uint8), ValueError),
    (np.zeros((2, 2), np.uint8), np.zeros((257, 3), np.uint8), ValueError),
    (np.zeros((2, 2), np.uint8), np.zeros(12, np.uint8), ValueError),
    (np.zeros((2, 2, 3), np.uint8), np.zeros((4, 3), np.uint8), ValueError),
    (np.zeros((2, 2), np.int16), np.zeros((4, 3), np.uint8), TypeError),
], ids=["int32-palette", "str-palette", "two-channels", "no-entries", "257-entries", "flat", "rgb-indices",
        "int16-indices"])
def test_bad_palettes_and_indices(array, palette, error):
    path = os.path.join(work_folder("indexed-refused"), "refused.tga")
    if os.path.exists(path):
        os.remove(path)  # an earlier run's
    with pytest.raises(error):
        tgafilter.save(path, array, palette=palette)
    assert not os.path.exists(path)
    with pytest.raises(error):
        tgafilter.dumps(array, palette=palette)
