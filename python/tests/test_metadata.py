"""What a save writes around the pixels (author, comments, image ID, origin, postage stamp, or
nothing: plain) read back by info(), by `tgatool info --json` and by the loaders; the alpha
policies of load() on crafted files, against `tgatool decode --alpha`; the postage stamp
through load_thumbnail(), against `tgatool decode --thumbnail`; the options' refusals."""
import json
import os
import struct
import subprocess
import time

import numpy as np
import pytest

import tgafilter
from support import as_rgba, first_difference, parse_pam, tgatool, work_folder
from tga_file import TRUE_COLOUR, tga_file, with_tga2_ending
from tga_test_support import TGA, FOOTER_SIGNATURE

TRAILER_SIZE = TGA["TGA_EXTENSION_SIZE"] + TGA["TGA_FOOTER_SIZE"]
# A fixed date for the saves compared byte for byte (the library's own way to ask for one).
SAVE_EPOCH = "1700000000"


@pytest.fixture(autouse=True)
def fixed_date(monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", SAVE_EPOCH)


def picture(channels, height=40, width=90, seed=1):
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, 256, (height, width, channels), dtype=np.uint8)
    pixels[:, :30] = pixels[:, :1]
    return pixels


def tgatool_info(path):
    result = subprocess.run([tgatool(), "info", "--json", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout.decode())


def tgatool_decode(path, *options):
    result = subprocess.run([tgatool(), "decode", "--format", "pam"] + list(options) + [path, "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert result.returncode == 0, result.stderr.decode()
    return parse_pam(result.stdout)[0]


# ---------------------------------------------------------------------------- saves

SAVES = [
    dict(name="author-and-comment-text", channels=3,
         options=dict(author="A. Painter", comment="line one\nline two\n"),
         facts=dict(author="A. Painter", comment_1="line one", comment_2="line two", comment_3="", comment_4="")),
    dict(name="comment-lines", channels=4, options=dict(comment=["first", "", "third", "~ fourth ~"], rle=True),
         facts=dict(author="", comment_1="first", comment_2="", comment_3="third", comment_4="~ fourth ~")),
    dict(name="comment-crlf-bytes", channels=1, options=dict(comment=b"one\r\ntwo", author=b"Bytes Author"),
         facts=dict(author="Bytes Author", comment_1="one", comment_2="two")),
    dict(name="top-left", channels=3, options=dict(origin="top-left", rle=True),
         facts=dict(origin="top-left", attribute_bits=0)),
    dict(name="bottom-left", channels=4, options=dict(origin="bottom-left"),
         facts=dict(origin="bottom-left", attribute_bits=8, attribute_type=3)),
    dict(name="text-image-id", channels=3, options=dict(image_id="Test content"),
         facts=dict(image_id_length=12, image_id="Test content", image_id_hex=None)),
    dict(name="binary-image-id-8-bit", channels=1, options=dict(image_id=b"\x00\x01\xff", depth=8, rle=True),
         facts=dict(image_id_length=3, image_id=None, image_id_hex="0001ff", colour_map_length=256)),
    dict(name="longest-image-id", channels=4, options=dict(image_id=bytearray(range(255)), origin="top-left"),
         facts=dict(image_id_length=255, image_id_hex=bytes(range(255)).hex())),
    dict(name="thumbnail", channels=4, options=dict(thumbnail=True, depth=16),
         facts=dict(postage_stamp_width=64, postage_stamp_height=28, attribute_bits=1)),
    dict(name="thumbnail-top-left-id", channels=3,
         options=dict(thumbnail=True, origin="top-left", image_id=b"id", author="Ann"),
         facts=dict(postage_stamp_width=64, postage_stamp_height=28, image_id="id", author="Ann")),
    dict(name="plain", channels=4, options=dict(plain=True),
         facts=dict(tga2_footer=False, extension_area=False, attribute_bits=0, author=None, origin="top-left")),
    dict(name="plain-bottom-left", channels=3, options=dict(plain=True, origin="bottom-left", rle=True),
         facts=dict(tga2_footer=False, extension_area=False, attribute_bits=0, origin="bottom-left")),
    dict(name="default-origin", channels=3, options=dict(), facts=dict(origin="top-left")),
]


def expected_thumbnail(array):
    """The stamp the library makes, top row first as a load gives it whatever the file's row
    order: the pixel nearest the middle of each stamp pixel's share of the picture."""
    height, width = array.shape[:2]
    longest = max(width, height)

    def scaled(length):
        return length if longest <= 64 else max(1, (length * 64 + longest // 2) // longest)

    rows = [(2 * j + 1) * height // (2 * scaled(height)) for j in range(scaled(height))]
    columns = [(2 * i + 1) * width // (2 * scaled(width)) for i in range(scaled(width))]
    return array[rows][:, columns]


@pytest.mark.filterwarnings("ignore::UserWarning")  # alpha kept as one bit at 16 bits
@pytest.mark.parametrize("case", SAVES, ids=[c["name"] for c in SAVES])
def test_what_a_save_writes_is_read_back(case):
    array = picture(case["channels"], seed=len(case["name"]))
    options = case["options"]
    path = os.path.join(work_folder("metadata-saves"), case["name"] + ".tga")
    tgafilter.save(path, array, **options)
    with open(path, "rb") as f:
        data = f.read()
    assert tgafilter.dumps(array, **options) == data

    facts = tgafilter.info(path)
    assert {key: facts[key] for key in case["facts"]} == case["facts"]
    # tgatool reports the same facts of the same file.
    assert tgatool_info(path) == facts
    if not options.get("plain"):
        local = time.localtime(int(SAVE_EPOCH))
        assert facts["date"] == time.strftime("%Y-%m-%d %H:%M:%S", local)
        assert facts["software"].startswith("tgafilter ")

    # The pixels load as they would without anything around them, in their place.
    plain = tgafilter.dumps(array, depth=options.get("depth"), rle=options.get("rle"), plain=True)
    loaded = tgafilter.load(path)
    assert first_difference(loaded, tgafilter.loads(plain, alpha="keep")) is None
    if options.get("depth") in (None, 24, 32):
        assert first_difference(as_rgba(loaded), as_rgba(array)) is None

    if options.get("plain"):
        # The filter's bytes alone: the full save less its trailer and the descriptor's alpha bits.
        full = bytearray(tgafilter.dumps(array, rle=options.get("rle"), origin=options.get("origin")))
        full[TGA["TGA_DESCRIPTOR_AT"]] &= TGA["TGA_DESCRIPTOR_ORIGIN_BITS"]
        assert data == bytes(full[:-TRAILER_SIZE])
    else:
        assert data.endswith(FOOTER_SIGNATURE)

    if options.get("thumbnail"):
        stamp = tgafilter.load_thumbnail(path)
        with open(path, "rb") as f:
            assert first_difference(tgafilter.load_thumbnail(f), stamp) is None
        assert first_difference(tgafilter.loads_thumbnail(data), stamp) is None
        assert stamp.shape[:2] == (facts["postage_stamp_height"], facts["postage_stamp_width"])
        reference = tgatool_decode(path, "--thumbnail")
        assert first_difference(as_rgba(stamp), as_rgba(reference)) is None
        kept = tgafilter.load(path)  # what the depth keeps of the picture
        want = expected_thumbnail(kept)
        assert first_difference(stamp, want) is None
    else:
        with pytest.raises(tgafilter.Error, match="postage stamp") as raised:
            tgafilter.load_thumbnail(path)
        assert raised.value.filename == path and raised.value.errno is None


def test_saves_at_the_same_date_are_the_same_bytes(monkeypatch):
    array = picture(3)
    first = tgafilter.dumps(array, author="same")
    assert tgafilter.dumps(array, author="same") == first
    monkeypatch.setenv("SOURCE_DATE_EPOCH", str(int(SAVE_EPOCH) + 86400))
    later = tgafilter.dumps(array, author="same")
    assert later != first and len(later) == len(first)


@pytest.mark.parametrize("options, error, words", [
    ({"author": "x" * 41}, ValueError, "author holds at most 40 characters; this one has 41"),
    ({"author": "Zoë"}, ValueError, "printable ASCII"),
    ({"author": "a\0b"}, ValueError, "null"),
    ({"author": 5}, TypeError, "author"),
    ({"comment": "c" * 81}, ValueError, "comment line 1 holds at most 80"),
    ({"comment": "1\n2\n3\n4\n5"}, ValueError, "at most 4 comment lines; this comment has 5"),
    ({"comment": ["ok", "tab\there"]}, ValueError, "comment line 2 holds printable ASCII"),
    ({"comment": ["ok", 7]}, TypeError, "comment line 2"),
    ({"comment": {"a": 1}}, TypeError, "comment"),
    ({"image_id": b"i" * 256}, ValueError, "image ID holds at most 255 bytes; this one has 256"),
    ({"image_id": "é" * 128}, ValueError, "this one has 256"),
    ({"image_id": 12}, TypeError, "image_id"),
    ({"origin": "top"}, ValueError, "origin must be 'bottom-left' or 'top-left'"),
    ({"origin": 1}, TypeError, "origin"),
    ({"thumbnail": "yes"}, TypeError, "thumbnail"),
    ({"plain": 2}, TypeError, "plain"),
    ({"plain": True, "author": "Ann"}, ValueError, "plain save"),
    ({"plain": True, "thumbnail": True}, ValueError, "plain save"),
    ({"plain": True, "image_id": b"x"}, ValueError, "plain save"),
], ids=lambda value: repr(value) if isinstance(value, dict) else None)
def test_refused_save_options_write_nothing(options, error, words):
    folder = work_folder("metadata-refused")
    path = os.path.join(folder, "refused.tga")
    if os.path.exists(path):
        os.remove(path)
    with pytest.raises(error, match=words):
        tgafilter.dumps(picture(3), **options)
    with pytest.raises(error, match=words):
        tgafilter.save(path, picture(3), **options)
    assert os.listdir(folder) == []


def test_empty_texts_are_none_and_plain_takes_them():
    """An empty author, comment or image ID asks for nothing, so a plain save takes it."""
    array = picture(3)
    assert tgafilter.dumps(array, plain=True, author="", comment="", image_id=b"") == tgafilter.dumps(array, plain=True)
    assert tgafilter.dumps(array, author="", comment=[], image_id="") == tgafilter.dumps(array)


# ---------------------------------------------------------------------------- alpha on load

def crafted(depth, pixels, descriptor=0, attribute_type=None):
    """A true-colour file of one row, bottom-left, whose descriptor and (when given) extension
    area's attribute type declare what its attribute data is."""
    width = len(pixels) // (depth // 8)
    data = tga_file(TRUE_COLOUR, width, 1, depth, descriptor, bytes(pixels))
    return data if attribute_type is None else with_tga2_ending(data, attribute_type=attribute_type)


def sixteen(red, green, blue, attribute):
    return struct.pack("<H", (attribute << 15) | (red >> 3) << 10 | (green >> 3) << 5 | (blue >> 3))


# Each file's two pixels as RGBA under each policy.
ALPHA_CASES = [
    dict(name="32-bit-all-zero-undeclared", file=crafted(32, [10, 20, 30, 0, 40, 50, 60, 0]),
         auto=[(30, 20, 10, 255), (60, 50, 40, 255)], keep=[(30, 20, 10, 0), (60, 50, 40, 0)]),
    dict(name="32-bit-undeclared", file=crafted(32, [10, 20, 30, 0, 40, 50, 60, 128]),
         auto=[(30, 20, 10, 0), (60, 50, 40, 128)], keep=[(30, 20, 10, 0), (60, 50, 40, 128)]),
    dict(name="32-bit-declared-all-zero", file=crafted(32, [10, 20, 30, 0, 40, 50, 60, 0], descriptor=8),
         auto=[(30, 20, 10, 0), (60, 50, 40, 0)], keep=[(30, 20, 10, 0), (60, 50, 40, 0)]),
    dict(name="32-bit-attribute-type-0",
         file=crafted(32, [10, 20, 30, 7, 40, 50, 60, 9], descriptor=8, attribute_type=0),
         auto=[(30, 20, 10, 255), (60, 50, 40, 255)], keep=[(30, 20, 10, 7), (60, 50, 40, 9)]),
    dict(name="32-bit-premultiplied",
         file=crafted(32, [50, 50, 50, 128, 40, 50, 60, 255], descriptor=8, attribute_type=4),
         auto=[(100, 100, 100, 128), (60, 50, 40, 255)], keep=[(100, 100, 100, 128), (60, 50, 40, 255)],
         opaque=[(50, 50, 50, 255), (60, 50, 40, 255)]),
    dict(name="16-bit-declared", file=crafted(16, sixteen(255, 0, 0, 1) + sixteen(0, 255, 0, 0), descriptor=1),
         auto=[(255, 0, 0, 255), (0, 255, 0, 0)], keep=[(255, 0, 0, 255), (0, 255, 0, 0)]),
    dict(name="16-bit-undeclared", file=crafted(16, sixteen(255, 0, 0, 1) + sixteen(0, 255, 0, 0)),
         auto=[(255, 0, 0, 255), (0, 255, 0, 255)], keep=[(255, 0, 0, 255), (0, 255, 0, 0)]),
]


@pytest.mark.parametrize("case", ALPHA_CASES, ids=[c["name"] for c in ALPHA_CASES])
@pytest.mark.parametrize("alpha", ["auto", "keep", "opaque"])
def test_alpha_policies(case, alpha):
    path = os.path.join(work_folder("metadata-alpha"), case["name"] + ".tga")
    with open(path, "wb") as f:
        f.write(case["file"])
    expected = case.get(alpha)
    if expected is None:  # opaque: the colours as stored, alpha 255
        expected = [colour[:3] + (255,) for colour in case["auto"]]
    for mode in ("direct", "rgba"):
        loaded = tgafilter.load(path, alpha=alpha, mode=mode)
        assert as_rgba(loaded)[0].tolist() == [list(pixel) for pixel in expected], mode
        assert first_difference(tgafilter.loads(case["file"], alpha=alpha, mode=mode), loaded) is None
    # The form follows: alpha is a channel only where some pixel may carry it.
    direct = tgafilter.load(path, alpha=alpha)
    if alpha == "opaque":
        assert direct.shape[2] == 3
    reference = tgatool_decode(path, "--alpha", alpha)
    assert first_difference(as_rgba(direct), as_rgba(reference)) is None


@pytest.mark.parametrize("alpha, error", [("Keep", ValueError), ("none", ValueError), (1, TypeError),
                                          (None, TypeError)])
def test_bad_alpha(alpha, error):
    data = tgafilter.dumps(picture(4))
    for call in (tgafilter.loads, tgafilter.loads_thumbnail):
        with pytest.raises(error, match="alpha"):
            call(data, alpha=alpha)
