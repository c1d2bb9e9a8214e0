"""The Pillow plugin: Image.open of every corpus file gives tgatool's pixels (or its refusal) in
the file's natural mode, lazily; Image.info carries the image ID and the extension area; every
save keyword writes what Pillow's own plugin and ours read back; refusals are Pillow's usual
exceptions."""
import io
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tgafilter
from support import Refusal, Unwritable, as_rgba, corpus_files, decode_with_tgatool, first_difference, \
    missing_corpus, picture_of, work_folder
from tga_file import RLE, TRUE_COLOUR, header, postage_stamp, tga_file, with_tga2_ending
from tga_test_support import TGA, Header, bring_to_terms, pillow, without_save_date

Image = pillow()
import tgafilter.pillow  # noqa: E402  (registers the plugin)
from PIL import ImageFile, TgaImagePlugin, UnidentifiedImageError  # noqa: E402

CORPUS = corpus_files()


def rgba_of(image):
    return np.asarray(image.convert("RGBA"))


def pillows_own(data):
    """Pillow's own TGA plugin's reading of a file's bytes, whatever is registered."""
    image = TgaImagePlugin.TgaImageFile(io.BytesIO(data))
    image.load()
    return image


@pytest.fixture(autouse=True)
def registered():
    tgafilter.pillow.register()
    assert tgafilter.pillow.registered()


# ---------------------------------------------------------------------------- the corpus


@pytest.fixture(scope="module")
def corpus_decoded():
    if not CORPUS:
        missing_corpus()
    return decode_with_tgatool(CORPUS, work_folder("pillow-corpus"))


# Modes by the channels of the package's direct load (a colour-mapped file's, expanded, has 3 or 4).
MODE_OF_CHANNELS = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


@pytest.mark.parametrize("path", CORPUS or [None], ids=[os.path.basename(p) for p in CORPUS] or ["no-corpus"])
def test_corpus_opens_as_tgatool_decodes(path, corpus_decoded):
    reference = corpus_decoded[path]
    try:
        tgafilter.info(path)
        header_read = True
    except tgafilter.Error:
        header_read = False
    if not header_read:
        # A file the filter does not read is not identified, as by any plugin of Pillow.
        assert isinstance(reference, Refusal)
        with pytest.raises(UnidentifiedImageError):
            Image.open(path)
        return
    facts = tgafilter.info(path)
    if facts["width"] * facts["height"] > 2 * Image.MAX_IMAGE_PIXELS:
        # Pillow's own limit refuses such a header at open, whoever reads the file.
        assert isinstance(reference, Refusal)
        with pytest.raises(Image.DecompressionBombError):
            Image.open(path)
        return
    if isinstance(reference, Unwritable):
        # No pixels: Pillow identifies no image of no size.
        with pytest.raises(UnidentifiedImageError):
            Image.open(path)
        return
    image = Image.open(path)
    assert image.format == "TGA" and image.get_format_mimetype() == "image/x-tga"
    assert type(image) is tgafilter.pillow.TgaImageFile
    if isinstance(reference, Refusal):
        with pytest.raises(tgafilter.Error) as raised:
            image.load()
        assert str(raised.value) == reference.words and raised.value.status == reference.status
        assert isinstance(raised.value, OSError)
        return
    pam, _ = reference
    image.load()
    assert first_difference(rgba_of(image), as_rgba(pam)) is None
    direct = tgafilter.load(path)
    if Header(path).colour_mapped and direct.shape[2] >= 3:
        assert image.mode == "P" and image.palette is not None
    else:
        assert image.mode == MODE_OF_CHANNELS[direct.shape[2]]


def test_corpus_agrees_with_pillows_own_plugin(corpus_decoded):
    """Where Pillow's own plugin reads a corpus file, the two agree on orientation, compression
    and the image ID, and on the pixels on the terms of the peer rules."""
    compared = 0
    for path in CORPUS:
        with open(path, "rb") as f:
            data = f.read()
        try:
            theirs = pillows_own(data)
            ours = Image.open(path)
            ours.load()
        except Exception:  # one of the two refuses it: held to tgatool's verdict above
            continue
        for key in ("orientation", "compression", "id_section"):
            assert ours.info.get(key) == theirs.info.get(key), (os.path.basename(path), key)
        a, b, _ = bring_to_terms("pillow", Header(path), picture_of(rgba_of(ours)), picture_of(rgba_of(theirs)))
        if a is not None:
            assert a.first_difference(b) is None, os.path.basename(path)
        compared += 1
    assert compared > 30


# ---------------------------------------------------------------------------- crafted files


@pytest.mark.parametrize("image_id", [b"", b"a picture", b"text\0\0", b"\x01\xff binary", bytes(range(255))],
                         ids=["none", "text", "padded", "binary", "longest"])
def test_info_holds_the_image_id_and_the_extension_area(image_id):
    rng = np.random.default_rng(41)
    pixels = rng.integers(0, 256, 5 * 3 * 3, dtype=np.uint8).tobytes()
    # March 5th 2024, 06:07:08 (month, day, year, hour, minute, second)
    data = with_tga2_ending(tga_file(TRUE_COLOUR, 5, 3, 24, pixels=pixels, image_id=image_id), author=b"Ann Author",
                            date=(3, 5, 2024, 6, 7, 8), software=b"Writer", version=210, letter=b"b")
    path = os.path.join(work_folder("pillow-info"), "id-%d.tga" % len(image_id))
    with open(path, "wb") as f:
        f.write(data)
    for source in (path, io.BytesIO(data)):
        image = Image.open(source)
        assert image.info.get("id_section", b"") == image_id
        assert image.info["author"] == "Ann Author"
        assert image.info["date"] == "2024-03-05 06:07:08"
        assert image.info["orientation"] == -1 and "compression" not in image.info
        # Every fact of the extension area the library reports is in info, as it reports it.
        facts = tgafilter.info(path)
        extension_facts = {k: v for k, v in facts.items() if k not in tgafilter.pillow._LAYOUT_KEYS and v is not None}
        assert {"author", "date", "software"} <= set(extension_facts)
        assert {k: image.info[k] for k in extension_facts} == extension_facts
        assert image.tga_facts["width"] == 5 and "file" not in image.tga_facts
    if image_id:
        assert pillows_own(data).info["id_section"] == image_id


def test_info_holds_every_field_of_the_extension_area():
    """Each field a file's extension area sets reaches Image.info under the library's key, with
    the library's value, and the comment lines also as one text under Pillow's "comment"."""
    rng = np.random.default_rng(43)
    width, height = 4, 3
    pixels = rng.integers(0, 256, width * height * 4, dtype=np.uint8).tobytes()
    stamp = postage_stamp(2, 1, rng.integers(0, 256, 2 * 4, dtype=np.uint8).tobytes())
    body = tga_file(TRUE_COLOUR, width, height, 32, pixels=pixels)
    data = with_tga2_ending(body, stamp=stamp, author=b"Ann Author", comments=(b"first line", b"", b"third line"),
                            date=(12, 31, 1999, 23, 59, 58), job=b"job 42", job_time=(1, 2, 3), software=b"Writer",
                            version=100, key_colour=0x80112233, pixel_aspect=(4, 3), gamma=(22, 10),
                            attribute_type=TGA["TGA_ATTRIBUTES_ALPHA"])
    path = os.path.join(work_folder("pillow-info"), "every-field.tga")
    with open(path, "wb") as f:
        f.write(data)
    image = Image.open(path)
    reported = {k: v for k, v in tgafilter.info(path).items() if k not in tgafilter.pillow._LAYOUT_KEYS and v is not None}
    assert {key: image.info[key] for key in reported} == reported
    expected = {"author": "Ann Author", "date": "1999-12-31 23:59:58", "software": "Writer 1.00",
                "comment_1": "first line", "comment_2": "", "comment_3": "third line", "comment_4": "",
                "comment": "first line\n\nthird line", "job_name": "job 42", "job_time": "1:02:03",
                "key_colour": 0x80112233, "pixel_aspect": 1.33333, "gamma": 2.2,
                "attribute_type": TGA["TGA_ATTRIBUTES_ALPHA"], "postage_stamp_offset": len(body),
                "postage_stamp_width": 2, "postage_stamp_height": 1, "colour_correction_offset": 0,
                "scan_line_offset": 0}
    assert {key: image.info[key] for key in expected} == expected
    assert image.mode == "RGBA"


# ---------------------------------------------------------------------------- lazy opening


@pytest.mark.parametrize("kind", ["raw-rgb", "rle-rgb", "raw-mapped", "rle-mapped", "raw-grey"])
def test_open_reads_no_pixels(kind):
    """A file cut inside its pixels opens (size, mode, info) and fails at load, as Pillow's own
    plugins do for a truncated file."""
    rng = np.random.default_rng(42)
    rgb = rng.integers(0, 256, (40, 50, 3), dtype=np.uint8)
    few = rng.integers(0, 256, (20, 3), dtype=np.uint8)[rng.integers(0, 20, (40, 50))]
    source = {"raw-rgb": (rgb, 24, False), "rle-rgb": (rgb, 24, True), "raw-mapped": (few, 8, False),
              "rle-mapped": (few, 8, True), "raw-grey": (rgb[..., 0], 8, False)}[kind]
    array, depth, rle = source
    data = tgafilter.dumps(array, depth=depth, rle=rle)
    # Past the header, colour map and first rows: the last rows are missing.
    path = os.path.join(work_folder("pillow-lazy"), kind + ".tga")
    with open(path, "wb") as f:
        f.write(data[:len(data) - len(data) // 4])
    image = Image.open(path)
    assert image.size == (50, 40) and image.im is None and image.tile
    assert image.mode == {"raw-rgb": "RGB", "rle-rgb": "RGB", "raw-mapped": "P", "rle-mapped": "P",
                          "raw-grey": "L"}[kind]
    assert image.info.get("compression") == ("tga_rle" if rle else None)
    with pytest.raises(OSError) as raised:
        image.load()
    assert isinstance(raised.value, tgafilter.Error) and raised.value.filename == path
    # Still unloaded: another load says the same.
    with pytest.raises(tgafilter.Error):
        image.load()


MEMORY_CHILD = r"""
import sys
import tgafilter.pillow
from PIL import Image

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

Image.open(sys.argv[1]).close()  # every page of code touched once
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
image = Image.open(sys.argv[1])
opened = status("VmHWM") - before
image.load()
print(opened, status("VmHWM") - before)
"""


def test_open_takes_no_pixel_storage():
    side = 4096
    path = os.path.join(work_folder("pillow-lazy"), "sparse.tga")
    with open(path, "wb") as f:
        f.write(header(TRUE_COLOUR, side, side, 24))
        f.truncate(TGA["TGA_HEADER_SIZE"] + side * side * 3)  # sparse: the pixels read as zeros
    environment = dict(os.environ)
    result = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=environment, timeout=300)
    os.remove(path)
    assert result.returncode == 0, result.stderr.decode()
    opened, loaded = map(int, result.stdout.split())
    assert opened < 4 * 2**20, "open took %d bytes" % opened
    # The load holds the picture once, in the library's storage, four bytes a pixel.
    assert side * side * 4 <= loaded < side * side * 4 + 16 * 2**20, "load took %d bytes" % loaded


# ---------------------------------------------------------------------------- saving


def source_image(mode, seed, width=61, height=23):
    rng = np.random.default_rng(seed)
    rgba = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    rgba[:, :30] = rgba[:, :1]  # runs for RLE
    if mode == "P":
        colours = rng.integers(0, 256, (40, 3), dtype=np.uint8)
        image = Image.fromarray(colours[rng.integers(0, 40, (height, width))], "RGB")
        return image.quantize(colors=40, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    if mode == "1":
        return Image.fromarray(rgba[..., 0] > 127)
    if mode in ("L", "LA"):
        return Image.fromarray(rgba[..., [0, 3]] if mode == "LA" else rgba[..., 0], mode)
    return Image.fromarray(rgba[..., :3] if mode == "RGB" else rgba, mode)


def kept_by_depth(rgba, depth, alpha_bit=True):
    """What a file of `depth` keeps of RGBA pixels: alpha only at 32 bits, and at 16 bits the top
    five bits of each colour and alpha as one bit (where the file declares that bit: readers take
    an undeclared one for no alpha); 8 bits keeps everything it accepts."""
    out = rgba.copy()
    if depth == 16:
        out[..., :3] &= 0xF8
        out[..., 3] = np.where(out[..., 3] >= 128, 255, 0) if alpha_bit else 255
    elif depth == 24:
        out[..., 3] = 255
    return out


# What depth the writer chooses when none is asked for: as tgatool's encode does.
DEFAULT_DEPTH = {"L": 8, "1": 8, "P": 8, "LA": 32, "RGB": 24, "RGBA": 32}

SAVES = [
    dict(mode=mode, options=options)
    for mode in ("L", "LA", "P", "RGB", "RGBA", "1")
    for options in ({}, {"compression": "tga_rle"}, {"compression": None}, {"rle": True}, {"rle": False},
                    {"depth": 16, "compression": "tga_rle"}, {"depth": 24}, {"depth": 32, "rle": True},
                    {"orientation": -1}, {"orientation": 1}, {"orientation": 1, "compression": "tga_rle"},
                    {"id_section": b"an ID", "rle": True}, {"author": "Ann Author", "comment": "one\ntwo"})
] + [dict(mode="P", options={"depth": 8, "rle": True}), dict(mode="L", options={"depth": 8}),
     dict(mode="P", options={"depth": 8, "orientation": 1, "id_section": b"\x00\x01"})]


def compare_after_save(ours_rgba, expected, depth):
    """A 16-bit file's colours are widened to 8 bits on reading: compared on the five bits kept."""
    if depth == 16:
        ours_rgba = kept_by_depth(ours_rgba, 16)
    return first_difference(ours_rgba, expected)


@pytest.mark.filterwarnings("ignore::UserWarning")  # alpha dropped at 16 and 24 bits
@pytest.mark.parametrize("number", range(len(SAVES)), ids=["%s-%s" % (c["mode"], c["options"]) for c in SAVES])
def test_save_keywords_read_back_by_pillow_and_by_us(number):
    case = SAVES[number]
    mode, options = case["mode"], case["options"]
    image = source_image(mode, number)
    depth = options.get("depth") or DEFAULT_DEPTH[mode]
    rle = bool(options.get("rle", options.get("compression") == "tga_rle"))
    orientation = 1 if options.get("orientation", 1) > 0 else -1  # top row first unless asked
    sink = io.BytesIO()
    image.save(sink, format="TGA", **options)
    data = sink.getvalue()
    path = os.path.join(work_folder("pillow-save"), "%s-%d.tga" % (mode, number))
    image.save(path, **options)  # by the extension
    with open(path, "rb") as f:
        assert without_save_date(f.read()) == without_save_date(data)
    facts = tgafilter.info(path)
    expected = kept_by_depth(rgba_of(image), depth, alpha_bit=facts["attribute_bits"] == 1)
    assert facts["bits_per_pixel"] == depth and (facts["compression"] != "none") == rle
    assert facts["origin"] == ("top-left" if orientation > 0 else "bottom-left")

    ours = Image.open(io.BytesIO(data))
    assert (ours.info.get("compression") == "tga_rle") == rle and ours.info["orientation"] == orientation
    assert ours.info.get("id_section") == options.get("id_section")
    assert ours.info.get("author") == options.get("author", "")
    assert ours.info.get("comment") == options.get("comment")
    assert compare_after_save(rgba_of(ours), expected, depth) is None
    if mode in ("L", "1") and depth == 8:
        assert ours.mode == "L"
    if mode == "P" and depth == 8:
        assert ours.mode == "P" and ours.getpalette()[:3 * 40] == image.getpalette()[:3 * 40]

    theirs = pillows_own(data)
    a, b, _ = bring_to_terms("pillow", Header(path), picture_of(rgba_of(theirs)), picture_of(expected))
    assert a is not None and a.first_difference(b) is None
    assert (theirs.info.get("compression") == "tga_rle") == rle and theirs.info["orientation"] == orientation
    assert theirs.info.get("id_section") == options.get("id_section")


def test_save_carries_compression_from_the_opened_file():
    """As Pillow's own plugin does: a re-saved RLE file stays RLE unless told otherwise."""
    image = source_image("RGB", 3)
    first = io.BytesIO()
    image.save(first, format="TGA", compression="tga_rle")
    opened = Image.open(io.BytesIO(first.getvalue()))
    again, plain = io.BytesIO(), io.BytesIO()
    opened.save(again, format="TGA")
    opened.save(plain, format="TGA", compression=None)
    assert Image.open(again).info["compression"] == "tga_rle"
    assert "compression" not in Image.open(plain).info


@pytest.mark.parametrize("options, error, words", [
    ({"compression": "zip"}, ValueError, "compression"),
    ({"depth": 12}, ValueError, "depth"),
    ({"depth": "24"}, TypeError, "depth"),
    ({"orientation": "top"}, TypeError, "orientation"),
    ({"orientation": 1.5}, TypeError, "orientation"),
    ({"rle": "yes"}, TypeError, "rle must be True, False or None"),
    # What the library refuses, in its words.
    ({"author": "x" * 41}, ValueError, "author holds at most 40 characters"),
    ({"author": "Zoë"}, ValueError, "printable ASCII"),
    ({"comment": ["1", "2", "3", "4", "5"]}, ValueError, "at most 4 comment lines"),
    ({"comment": "c" * 81}, ValueError, "comment line 1 holds at most 80"),
    ({"id_section": "é" * 200}, ValueError, "image ID holds at most 255 bytes"),
    ({"id_section": 5}, TypeError, "image_id"),
], ids=lambda v: repr(v) if isinstance(v, dict) else getattr(v, "__name__", v))
def test_save_refusals(options, error, words):
    path = os.path.join(work_folder("pillow-refusals"), "refused.tga")
    if os.path.exists(path):
        os.remove(path)
    with pytest.raises(error, match=words):
        source_image("RGB", 5).save(path, **options)
    # Pillow removes the file it created for a save that failed.
    assert not os.path.exists(path)


@pytest.mark.parametrize("mode", ["PA", "I", "F", "CMYK", "RGBX", "YCbCr"])
def test_modes_tga_cannot_hold(mode):
    with pytest.raises(OSError, match="cannot write mode %s as TGA" % mode):
        Image.new(mode, (3, 2)).save(io.BytesIO(), format="TGA")


@pytest.mark.parametrize("mode, depth, words", [("RGBA", 8, "transparen"), ("LA", 8, "transparen"),
                                                ("RGB", 8, "256 colours")])
def test_depths_a_picture_does_not_fit(mode, depth, words):
    with pytest.raises(ValueError, match=words):
        source_image(mode, 6).save(io.BytesIO(), format="TGA", depth=depth)


def test_save_carries_what_the_opened_file_says():
    """As Pillow's own plugin carries compression, orientation and the image ID from info into a
    save, this one carries the author and comments too; a keyword overrides, empty drops."""
    # Bottom-left, not the default, so that carrying it shows.
    source = Image.open(io.BytesIO(tgafilter.dumps(np.asarray(source_image("RGB", 13)), rle=True, origin="bottom-left",
                                                   image_id=b"kept", author="Ann Author",
                                                   comment=["first", "", "third"])))
    assert source.info["comment"] == "first\n\nthird" and source.info["comment_2"] == ""
    carried = io.BytesIO()
    source.save(carried, format="TGA")
    again = Image.open(carried)
    for key in ("compression", "orientation", "id_section", "author", "comment"):
        assert again.info[key] == source.info[key], key
    dropped = io.BytesIO()
    source.save(dropped, format="TGA", id_section=b"", author="", comment=None, orientation=1, compression=None)
    again = Image.open(dropped)
    assert "id_section" not in again.info and "comment" not in again.info and again.info["author"] == ""
    assert again.info["orientation"] == 1 and "compression" not in again.info
    assert first_difference(rgba_of(again), rgba_of(source)) is None


def test_info_the_library_cannot_write_is_left_out_with_a_warning():
    """What another format's info carries (a comment as bytes the extension area takes, or
    texts that are not ASCII) is no reason to refuse a save the user did not ask it of."""
    image = source_image("RGB", 14)
    # (An ID of 10 bytes would make the file look like PCX to Pillow, which tries that plugin first.)
    image.info.update(author="Zoë", comment=b"from a JPEG", id_section=b"x" * 9)
    sink = io.BytesIO()
    with pytest.warns(UserWarning, match=r"info\['author'\] is not saved: the author holds printable ASCII"):
        image.save(sink, format="TGA")
    saved = Image.open(sink)
    assert saved.info["author"] == "" and saved.info["comment"] == "from a JPEG"
    assert saved.info["id_section"] == b"x" * 9
    image.info["comment"] = 17
    with pytest.warns(UserWarning, match=r"info\['comment'\] is not saved"):
        image.save(io.BytesIO(), format="TGA", author="Asked")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        image.save(io.BytesIO(), format="TGA", author="", comment="")  # nothing carried, nothing lost


def test_a_long_id_section_is_cut_as_pillow_cuts_it():
    image = source_image("RGBA", 15)
    long_id = bytes(range(256)) + b"tail"
    for given in (long_id, bytearray(long_id), memoryview(long_id)):
        sink = io.BytesIO()
        with pytest.warns(UserWarning, match="id_section has been trimmed to 255 bytes"):
            image.save(sink, format="TGA", id_section=given)
        assert Image.open(sink).info["id_section"] == long_id[:255]
        assert pillows_own(sink.getvalue()).info["id_section"] == long_id[:255]


def test_palette_transparency_saves_as_alpha():
    image = source_image("P", 7)
    image.info["transparency"] = 3
    sink = io.BytesIO()
    image.save(sink, format="TGA")
    again = Image.open(sink)
    assert again.mode == "RGBA"
    assert first_difference(rgba_of(again), rgba_of(image)) is None


# ---------------------------------------------------------------------------- Pillow's ways


def test_parser_fed_in_pieces():
    for array, depth, rle in ((source_image("RGB", 8), 24, True), (source_image("P", 9), 8, False),
                              (source_image("LA", 10), 32, True), (source_image("L", 11), 8, True)):
        sink = io.BytesIO()
        array.save(sink, format="TGA", depth=depth, rle=rle)
        data = sink.getvalue()
        parser = ImageFile.Parser()
        for at in range(0, len(data), 97):
            parser.feed(data[at:at + 97])
        parsed = parser.close()
        whole = Image.open(io.BytesIO(data))
        assert parsed.mode == whole.mode and parsed.size == whole.size
        assert first_difference(rgba_of(parsed), rgba_of(whole)) is None


def test_loaded_image_is_its_own():
    """The loaded storage is the image's: changed in place, copies keep their own pixels, and it
    outlives the file and everything that opened it."""
    data = tgafilter.dumps(np.asarray(source_image("RGBA", 12)))
    image = Image.open(io.BytesIO(data))
    image.load()
    copy = image.copy()
    image.putpixel((1, 1), (1, 2, 3, 4))
    image.paste((9, 9, 9, 9), (10, 10, 20, 20))
    assert image.getpixel((1, 1)) == (1, 2, 3, 4) and image.getpixel((15, 15)) == (9, 9, 9, 9)
    assert copy.getpixel((1, 1)) != (1, 2, 3, 4)
    assert np.asarray(copy).tobytes() == Image.open(io.BytesIO(data)).tobytes()


def test_closed_image():
    path = os.path.join(work_folder("pillow-closed"), "a.tga")
    tgafilter.save(path, np.zeros((3, 4, 3), np.uint8))
    with Image.open(path) as image:
        pass
    with pytest.raises(ValueError, match="closed"):
        image.load()
    with Image.open(path) as image:
        image.load()
    assert image.size == (4, 3)
    # A file object closed under an unloaded image: its descriptor may be another file's now.
    with open(path, "rb") as f:
        image = Image.open(f)
    with open(os.path.join(work_folder("pillow-closed"), "other"), "wb"):
        with pytest.raises(ValueError, match="closed"):
            image.load()
    image = Image.open(io.BytesIO(tgafilter.dumps(np.zeros((3, 4, 3), np.uint8))))
    image.close()
    with pytest.raises(ValueError, match="closed"):
        image.load()


def test_pillows_pixel_limit():
    """Pillow's own limit decides: at open, for the header's size; lifted, the library's limits
    are lifted too, and a lying header fails as a cut file."""
    data = tga_file(TRUE_COLOUR | RLE, 60000, 60000, 24, pixels=b"\x00" * 64)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(io.BytesIO(data))
    saved = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        image = Image.open(io.BytesIO(data))
        with pytest.raises(tgafilter.Error) as raised:
            image.load()
        assert raised.value.status == -7
    finally:
        Image.MAX_IMAGE_PIXELS = saved


def test_unregister_gives_tga_back_to_pillow():
    data = tgafilter.dumps(np.zeros((3, 4, 3), np.uint8))
    tgafilter.pillow.unregister()
    try:
        assert not tgafilter.pillow.registered()
        assert type(Image.open(io.BytesIO(data))) is TgaImagePlugin.TgaImageFile
        assert Image.SAVE["TGA"] is TgaImagePlugin._save
    finally:
        tgafilter.pillow.register()
    assert type(Image.open(io.BytesIO(data))) is tgafilter.pillow.TgaImageFile
    # Registering twice leaves one entry, in Pillow's place among the plugins tried in turn.
    tgafilter.pillow.register()
    assert Image.ID.count("TGA") == 1


def test_not_a_tga_file():
    unknown_type = tga_file(7, 2, 2, 24, pixels=bytes(12))  # 7: no image type of TGA's
    for data in (b"", b"\x00" * 5, b"GIF89a" + b"\x00" * 40, unknown_type):
        with pytest.raises(UnidentifiedImageError):
            Image.open(io.BytesIO(data), formats=["TGA"])


# ---------------------------------------------------------------------------- palettes at their edges

@pytest.mark.parametrize("index", [0, 1, 15])
def test_palette_transparency_at_any_index_saves_as_alpha(index):
    """GIFs most often make index 0 the transparent one: every index, the first and the last
    of the palette among them, is alpha 0 where the pixels use it and nowhere else."""
    indices = np.arange(16, dtype=np.uint8).reshape(2, 8)
    image = Image.fromarray(indices, "P")
    image.putpalette(bytes(range(16 * 3)))
    image.info["transparency"] = index
    sink = io.BytesIO()
    image.save(sink, format="TGA")
    again = np.asarray(Image.open(sink).convert("RGBA"))
    assert np.array_equal(again[..., 3] == 0, indices == index)


@pytest.mark.parametrize("past", [1, 3])
def test_indices_past_the_colour_map_show_black(past):
    """A colour map of 4 entries and pixels that index it and `past` indices beyond it (the
    first just one past its end): Pillow would take the entries it makes up itself (grey levels)
    for those; the file says black."""
    colour_map = bytes([10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120])  # blue, green, red
    data = tga_file(TGA["TGA_TYPE_COLOUR_MAPPED"], 4 + past, 1, 8, colour_map=colour_map, map_length=4, entry_size=24,
                    pixels=bytes(range(4 + past)))
    with Image.open(io.BytesIO(data)) as image:
        assert image.mode == "P"
        rgb = np.asarray(image.convert("RGB"))[0]
    assert rgb[:4].tolist() == [[30, 20, 10], [60, 50, 40], [90, 80, 70], [120, 110, 100]]
    assert rgb[4:].tolist() == [[0, 0, 0]] * past


# ---------------------------------------------------------------------------- mapped 8-bit files

def eight_bit_file(image_type, descriptor, pixels, colour_map=b"", entries=0, first_entry=0, entry_size=24,
                   image_id=b""):
    """A 4 x 3 8-bit TGA file from its parts (rows as stored)."""
    return tga_file(image_type, 4, 3, 8, descriptor, pixels=pixels, colour_map=colour_map, map_length=entries,
                    entry_size=entry_size if entries else 0, first_entry=first_entry, image_id=image_id)


ROWS = bytes([0, 1, 2, 3, 40, 50, 60, 70, 255, 128, 7, 9])  # three rows of four, as stored
MAP_24 = bytes((i * 7 + c * 80) & 0xFF for i in range(256) for c in range(3))
MAP_16 = bytes((i * 13 + c) & 0xFF for i in range(256) for c in range(2))
RAMP = bytes(i for i in range(256) for _ in range(3))
GREY, MAPPED = TGA["TGA_TYPE_GREY"], TGA["TGA_TYPE_COLOUR_MAPPED"]
TOP, RIGHT = TGA["TGA_DESCRIPTOR_TOP_TO_BOTTOM"], TGA["TGA_DESCRIPTOR_RIGHT_TO_LEFT"]
MAPPED_CASES = [
    ("grey-top-first", eight_bit_file(GREY, TOP, ROWS), True),
    ("grey-bottom-first", eight_bit_file(GREY, 0, ROWS), True),
    ("grey-with-id", eight_bit_file(GREY, 0, ROWS, image_id=b"an id"), True),
    ("palette-256", eight_bit_file(MAPPED, 0, ROWS, MAP_24, 256), True),
    ("palette-256-16-bit-entries", eight_bit_file(MAPPED, TOP, ROWS, MAP_16, 256, entry_size=16), True),
    ("grey-ramp-map", eight_bit_file(MAPPED, TOP, ROWS, RAMP, 256), True),
    # Not the file's bytes as they stand, or not only them: loaded through the library.
    ("palette-200", eight_bit_file(MAPPED, 0, ROWS, MAP_24[:600], 200), False),
    ("palette-from-entry-4", eight_bit_file(MAPPED, 0, ROWS, MAP_24, 256, first_entry=4), False),
    ("grey-right-to-left", eight_bit_file(GREY, RIGHT, ROWS), False),
    ("grey-rle", eight_bit_file(GREY | RLE, 0, bytes([0x8B, 5])), False),
]


@pytest.mark.parametrize("name, data, mapped", MAPPED_CASES, ids=[c[0] for c in MAPPED_CASES])
def test_uncompressed_8_bit_files_opened_by_name_are_mapped_where_pillow_maps(tmp_path, name, data, mapped):
    path = tmp_path / (name + ".tga")
    path.write_bytes(data)
    with Image.open(io.BytesIO(data)) as reference:  # no name: loaded by the library
        reference.load()
        assert not reference.readonly
        want = (reference.mode, reference.tobytes(), reference.getpalette())
    with Image.open(path) as image:
        image.load()
        assert bool(image.readonly) == mapped
        assert (image.mode, image.tobytes(), image.getpalette()) == want
        if mapped:
            # A change goes to a copy, never into the file.
            image.putpixel((0, 0), 99)
            assert image.getpixel((0, 0)) == 99
    assert path.read_bytes() == data


def test_a_mappable_file_that_ends_early_fails_as_the_library_says(tmp_path):
    data = eight_bit_file(GREY, TOP, ROWS)[:-3]
    path = tmp_path / "short.tga"
    path.write_bytes(data)
    with pytest.raises(tgafilter.Error) as by_library:
        Image.open(io.BytesIO(data)).load()
    with pytest.raises(tgafilter.Error) as by_name:
        Image.open(path).load()
    assert by_name.value.status == by_library.value.status
