"""Pillow's TGA files through the TGA filter's host library.

    import tgafilter.pillow        # registers the plugin (tgafilter.pillow.register() again)
    from PIL import Image

    with Image.open("in.tga") as image:      # reads the file's facts, no pixels
        image.info["author"]                 # the extension area's fields, the image ID
        image.load()                         # decodes, through the host library
    image.save("out.tga", compression="tga_rle", depth=16)

The plugin replaces Pillow's own TGA plugin under the same format name, "TGA", for opening and
saving; unregister() gives Pillow's back. An image opens in the mode natural for the file: "P"
with its palette for colour-mapped files ("L" where the map is the grey ramp), "L", "LA",
"RGB" or "RGBA". The loaded pixels are the library's own storage, which the image keeps: a load
copies nothing.

Saving takes Pillow's TGA keywords, compression="tga_rle" (or rle=True), id_section and
orientation, and the writer's own: depth (8, 16, 24 or 32), author and comment. As with
Pillow's own plugin, what a keyword does not say comes from the opened file's info: its
compression, orientation and image ID, and here its author and comments too (left out, with a
warning, where the host library cannot write what info carries).
"""
import io
import operator
import os
import stat
import warnings

import numpy as np
from PIL import Image, ImageFile, ImagePalette

from . import _api, _arrays
from ._arguments import flag, form_options, save_options
from ._errors import Error
from ._records import TGA_COLOUR_MAP_TYPE_AT, TGA_EXTENSION_COMMENT_LINES, TGA_FORM_GREY, TGA_FORM_GREY_ALPHA, \
    TGA_FORM_INDEXED, TGA_FORM_RGB, TGA_FORM_RGBA, TGA_HAS_COLOUR_MAP, TGA_HEADER_SIZE, TGA_HOST_DEFAULT_MAX_BYTES, \
    TGA_HOST_ERROR_FILE, TGA_HOST_ERROR_LIMIT, TGA_HOST_NO_LIMIT, TGA_IMAGE_TYPE_AT, TGA_LOAD_NATIVE, \
    TGA_LOAD_RGBA, TGA_MAX_COLOURS, TGA_MAX_ID_LENGTH, TGA_TYPE_COLOUR_MAPPED, TGA_TYPE_GREY, TGA_TYPE_RLE_BIT, \
    TGA_TYPE_TRUE_COLOUR

FORMAT = "TGA"
EXTENSIONS = [".tga", ".icb", ".vda", ".vst"]
MIME = "image/x-tga"

# The Pillow mode of each form a native load gives.
_MODE_OF_FORM = {TGA_FORM_GREY: "L", TGA_FORM_INDEXED: "P", TGA_FORM_GREY_ALPHA: "LA", TGA_FORM_RGB: "RGB",
                 TGA_FORM_RGBA: "RGBA"}

# The load form whose storage is Pillow's own layout of the mode, so that the image maps it as it
# stands: one byte a pixel for "L" and "P", four for the rest ("LA" keeps grey in the first
# three bytes and alpha in the fourth; "RGB" ignores the fourth).
_MAPPED_FORM = {"L": TGA_LOAD_NATIVE, "P": TGA_LOAD_NATIVE, "LA": TGA_LOAD_RGBA, "RGB": TGA_LOAD_RGBA,
                "RGBA": TGA_LOAD_RGBA}

# Pillow's keys for an image's orientation in info: rows stored top first, or bottom first.
_TOP_FIRST, _BOTTOM_FIRST = 1, -1

# Facts about the file's layout, which Pillow's own keys (compression, orientation, id_section)
# already say or which describe the header rather than the picture; every other fact the host
# library reports (the extension area's fields) goes into Image.info under its own key.
_LAYOUT_KEYS = {"file", "format_id", "width", "height", "bits_per_pixel", "image_size", "compression",
                "view_perspective", "palette_flag", "flags", "image_type", "origin", "x_origin", "y_origin",
                "attribute_bits", "colour_map_type", "colour_map_first", "colour_map_length", "colour_map_entry_size",
                "image_id_length", "image_id", "image_id_hex", "file_size", "tga2_footer", "extension_offset",
                "developer_offset", "extension_area"}


def _limits():
    """The load's limits from Pillow's own (Image.MAX_IMAGE_PIXELS, past twice which Pillow refuses
    to open a picture): the pixel limit and the storage that many pixels may take; none when
    Pillow's is lifted."""
    if Image.MAX_IMAGE_PIXELS is None:
        return TGA_HOST_NO_LIMIT, TGA_HOST_NO_LIMIT
    pixels = max(1, int(2 * Image.MAX_IMAGE_PIXELS))
    return pixels, max(TGA_HOST_DEFAULT_MAX_BYTES, 4 * pixels)


def _accept(prefix):
    """Whether the first bytes Pillow reads (16) may begin a TGA file: the colour-map type and
    image type the filter reads. TGA files have no signature, so this is asked of every input
    Pillow's own plugins do not claim; the whole header is judged in _open."""
    return (len(prefix) > TGA_IMAGE_TYPE_AT and prefix[TGA_COLOUR_MAP_TYPE_AT] <= TGA_HAS_COLOUR_MAP
            and (prefix[TGA_IMAGE_TYPE_AT] & ~TGA_TYPE_RLE_BIT) in (TGA_TYPE_COLOUR_MAPPED, TGA_TYPE_TRUE_COLOUR,
                                                                   TGA_TYPE_GREY))


def _source_of(fp):
    """Where the host library reads the file Pillow opened: through the descriptor, when it is a
    regular file on disk (the library then reads only what it needs), else its bytes, read as a
    stream: the header judged first, then no more than a file of that header holds."""
    raw = getattr(fp, "raw", fp)
    if isinstance(raw, io.FileIO) and not raw.closed:
        try:
            descriptor = raw.fileno()
            regular = stat.S_ISREG(os.fstat(descriptor).st_mode)
        except OSError:
            regular = False
        path = "/proc/self/fd/%d" % descriptor if regular else None
        if path and os.path.exists(path):
            return _api.Source(getattr(fp, "name", None), path=os.fsencode(path))
    fp.seek(0)
    pixels, limit = _limits()
    return _api.Source.of_stream(fp, form_options(TGA_LOAD_NATIVE, None, limit, pixels), getattr(fp, "name", None))


def _image_id(facts):
    """The image ID's bytes, as Pillow's own plugin gives them in info["id_section"]."""
    if facts.get("image_id_hex"):
        return bytes.fromhex(facts["image_id_hex"])
    # Printable text, with the NULs that pad it removed: restored to the ID's length.
    text = (facts.get("image_id") or "").encode("ascii")
    return text + b"\0" * (facts["image_id_length"] - len(text))


def _comment_of(facts):
    """The extension area's comment lines as one text, a line break between lines (the save
    keyword `comment` takes it back); empty lines at the end are none."""
    lines = [facts.get("comment_%d" % number) or "" for number in range(1, TGA_EXTENSION_COMMENT_LINES + 1)]
    while lines and not lines[-1]:
        lines.pop()
    return "\n".join(lines)


def _palette_of(picture):
    """The picture's palette as Pillow takes it: (raw mode, bytes) of the entries in use."""
    entries = bytes(picture.palette)[:4 * max(0, min(picture.paletteSize, 256))]
    if entries[3::4] == b"\xff" * (len(entries) // 4):
        rgb = bytearray(len(entries) // 4 * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = entries[0::4], entries[1::4], entries[2::4]
        return "RGB", bytes(rgb)
    return "RGBA", entries


def _covering(palette, largest):
    """The palette with black entries up to the largest index in use: indices past a file's
    colour map are black, where Pillow would take entries it made up."""
    mode, entries = palette
    size = len(mode)
    if largest * size < len(entries):
        return palette
    black = b"\0\0\0\xff" if mode == "RGBA" else b"\0\0\0"
    return mode, entries + black * (largest + 1 - len(entries) // size)


# The grey ramp as a palette: an "L" picture shown as "P", each level its own index.
_GREY_RAMP = ("RGB", bytes(level for level in range(256) for _ in range(3)))


class TgaImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Truevision TGA (TGA filter)"
    # A picture loaded while opening, which load() takes (an RLE colour-mapped file's).
    _tga_loaded = None

    def _open(self):
        try:
            self._tga_source = _source_of(self.fp)
            facts = self._tga_source.facts()
        except Error as error:
            if error.code == TGA_HOST_ERROR_LIMIT:
                # A stream's header is judged by Pillow's pixel limit before more of it is read.
                raise Image.DecompressionBombError(str(error)) from None
            if error.code != TGA_HOST_ERROR_FILE:
                # Not a file the filter reads, or not a picture the library converts: Pillow
                # then asks its other plugins, as for a variant its own do not read.
                raise SyntaxError(str(error)) from None
            raise
        self.tga_facts = _api.facts_dict(facts, None)
        del self.tga_facts["file"]
        form = facts.form
        if form == TGA_FORM_INDEXED:
            form = self._indexed_or_grey(facts)
        if form not in _MODE_OF_FORM:
            raise SyntaxError("a TGA picture of form %d" % form)
        self._size = (facts.width, facts.height)
        self._set_mode(_MODE_OF_FORM[form])
        self.info["orientation"] = _TOP_FIRST if facts.topToBottom else _BOTTOM_FIRST
        if facts.compression:
            self.info["compression"] = "tga_rle"
        if facts.idLength:
            self.info["id_section"] = _image_id(self.tga_facts)
        for key, value in self.tga_facts.items():
            if key not in _LAYOUT_KEYS and value is not None:
                self.info[key] = value
        comment = _comment_of(self.tga_facts)
        if comment:
            self.info["comment"] = comment
        # One tile, which load() decodes.
        self.tile = [("tgafilter", (0, 0) + self.size, 0, (self.mode,))]

    def load_seek(self, position):
        # What an image that loads by itself has: ImageFile.Parser, which would otherwise hand
        # the tile's pieces to a decoder, then gathers the whole file and opens that.
        self.fp.seek(position)

    def _set_mode(self, mode):
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow 10 and later
        else:
            self.mode = mode

    def _indexed_or_grey(self, facts):
        """A colour-mapped file whose map is the grey ramp loads as a grey picture, which the
        facts do not tell: a native load of the row the file stores first does (the map and one
        row read), and keeps the palette. An RLE file decodes through for any band, so there the
        whole picture is loaded, once, and kept for load()."""
        if facts.width == 0 or facts.height == 0:
            return TGA_FORM_INDEXED  # no row to look at; Pillow refuses the size
        pixels, limit = _limits()
        rle = bool(facts.compression)
        first = 0 if facts.topToBottom else facts.height - 1
        try:
            picture = self._tga_source.picture(form_options(TGA_LOAD_NATIVE, None if rle else (first, first + 1),
                                                            limit, pixels))
        except (Error, MemoryError):
            return TGA_FORM_INDEXED  # the load will say what is wrong
        form = picture.form
        if form == TGA_FORM_INDEXED:
            self.palette = ImagePalette.raw(*_palette_of(picture))
        if rle:
            self._tga_loaded = _Loaded(picture)
        else:
            _arrays.release(picture)
        return form

    def load(self):
        if self.tile is None:
            raise OSError("cannot load this image")
        if self.tile:
            # The library reads a file on disk through the file object's descriptor, which must
            # still be that file's.
            if self.fp is None or getattr(self.fp, "closed", False):
                raise ValueError("Operation on closed image")
            loaded, self._tga_loaded = self._tga_loaded, None
            core = self._mapped_file() if loaded is None else None
            if core is not None:
                # The file's own bytes, mapped read only: Pillow copies them before a change.
                self.im, self.readonly = core, 1
            else:
                if loaded is None:
                    pixels, limit = _limits()
                    loaded = _Loaded(self._tga_source.picture(form_options(_MAPPED_FORM[self.mode], None, limit,
                                                                           pixels)))
                self.im, palette = loaded.mapped(self.mode, self.size)
                if palette is not None:
                    self.palette = ImagePalette.raw(*palette)
                # The storage is the image's alone: Pillow may change it in place.
                self.readonly = 0
            self.tile = []
            self._tga_source = None
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)

    def _mapped_file(self):
        """Where Pillow's own plugin would map the file (an image opened by its name): a core
        image over the file's mapped pixels when they are the picture as the library loads it,
        else None."""
        layout = _map_layout(self.tga_facts, self.mode)
        if layout is None or not getattr(self, "filename", None):
            return None
        offset, row_step = layout
        import mmap
        try:
            mapping = mmap.mmap(self.fp.fileno(), 0, access=mmap.ACCESS_READ)
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return None
        width, height = self.size
        if offset + width * height > len(mapping):
            mapping.close()
            return None  # a file that ends early: the library's load says so
        self.map = mapping
        return Image.core.map_buffer(mapping, self.size, "raw", offset, (self.mode, width, row_step))


def _map_layout(facts, mode):
    """From the file's facts (TgaImageFile.tga_facts), for an uncompressed 8-bit file whose bytes
    are the picture a native load gives: (offset of the pixels, 1 for rows stored top first or
    -1). That is grey, or indices into a colour map of all 256 entries from index 0 (so no index
    needs a black entry added, and a grey ramp gives each index as its level); None otherwise."""
    grey = facts["image_type"] == TGA_TYPE_GREY and mode == "L"
    indexed = facts["image_type"] == TGA_TYPE_COLOUR_MAPPED and mode in ("P", "L") and \
        facts["colour_map_first"] == 0 and facts["colour_map_length"] == TGA_MAX_COLOURS
    vertical, horizontal = facts["origin"].split("-")
    if facts["bits_per_pixel"] != 8 or horizontal != "left" or not (grey or indexed):
        return None
    colour_map = facts["colour_map_length"] * ((facts["colour_map_entry_size"] + 7) // 8) \
        if facts["colour_map_type"] == TGA_HAS_COLOUR_MAP else 0
    return TGA_HEADER_SIZE + facts["image_id_length"] + colour_map, 1 if vertical == "top" else -1


class _Loaded:
    """A loaded picture: its storage as an array (which owns it), its form and, for indices,
    its palette."""

    def __init__(self, picture):
        self.form, self.size = picture.form, (picture.width, picture.height)
        self.palette = _palette_of(picture) if picture.form == TGA_FORM_INDEXED else None
        self.array = _arrays.array_of(picture)

    def mapped(self, mode, size):
        """A core image of `mode` over the storage, and the palette a "P" image takes (None for
        other modes)."""
        expected = {"L": (TGA_FORM_GREY,), "P": (TGA_FORM_INDEXED, TGA_FORM_GREY)}.get(mode, (TGA_FORM_RGBA,))
        if self.form not in expected or self.size != size:
            raise Error("the file changed between opening and loading; is something writing it?")
        palette = None
        if mode == "P":
            palette = _GREY_RAMP if self.palette is None else self.palette
            if self.palette is not None and self.array.size:
                palette = _covering(palette, int(self.array.max()))
        core = Image.core.map_buffer(self.array, size, "raw", 0, (mode, self.array.strides[0], 1))
        return core, palette


# ---------------------------------------------------------------------------- saving

# Pillow's image modes and the channels of the picture the writer is handed.
_SAVED_MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "P": 1, "1": 1}


def _rle(image):
    options = image.encoderinfo
    if "rle" in options:
        return bool(flag(options["rle"], "rle"))
    compression = options.get("compression", image.info.get("compression"))
    if compression not in (None, "tga_rle"):
        raise ValueError("compression must be 'tga_rle' or None, not %r" % (compression,))
    return compression == "tga_rle"


def _orientation(image):
    """Top row first for a positive orientation, as Pillow's own plugin reads the keyword; by
    default the opened file's, else top row first (Pillow's own plugin writes the bottom row
    first, which some readers show upside down)."""
    value = image.encoderinfo.get("orientation", image.info.get("orientation", _TOP_FIRST))
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("orientation must be an int, positive for the top row first (1), else the bottom row "
                        "first (-1), not %r" % (value,)) from None
    return "top-left" if value > 0 else "bottom-left"


def _id_section(value):
    """An image ID longer than a TGA file holds is cut to its first 255 bytes, with a warning,
    as Pillow's own plugin does."""
    if isinstance(value, (bytes, bytearray, memoryview)) and len(value) > TGA_MAX_ID_LENGTH:
        warnings.warn("id_section has been trimmed to %d bytes" % TGA_MAX_ID_LENGTH, UserWarning, stacklevel=6)
        return bytes(value[:TGA_MAX_ID_LENGTH])
    return value


# The metadata the save keywords give, by keyword: what info carries under the same key is the
# default.
_METADATA_KEYWORDS = {"id_section": "image_id", "author": "author", "comment": "comment"}


def _metadata(image):
    """The save's metadata arguments: each keyword's, or what the opened file's info carries
    where the keyword is not given; carried values the library would refuse (texts that are not
    ASCII, another format's comment) are left out with a warning."""
    options, info = image.encoderinfo, image.info
    chosen = {}
    for key, argument in _METADATA_KEYWORDS.items():
        value = options[key] if key in options else info.get(key)
        if value is None:
            continue
        value = _id_section(value) if key == "id_section" else value
        if key not in options:
            try:
                save_options(None, None, **{argument: value})
            except (TypeError, ValueError) as refused:
                warnings.warn("info[%r] is not saved: %s" % (key, refused), UserWarning, stacklevel=5)
                continue
        chosen[argument] = value
    return chosen


def _save_options(image):
    options = image.encoderinfo
    return save_options(options.get("depth"), _rle(image), origin=_orientation(image), **_metadata(image))


def _picture_of_image(image):
    """A TgaPicture of a Pillow image's pixels and what it points into."""
    mode = image.mode
    if mode not in _SAVED_MODES:
        raise OSError("cannot write mode %s as TGA" % mode)
    if mode == "1":
        image, mode = image.convert("L"), "L"
    pixels = np.frombuffer(image.tobytes(), np.uint8).reshape(image.height, image.width, _SAVED_MODES[mode])
    picture, kept = _arrays.picture_of(pixels)
    if mode == "P":
        _arrays.make_indexed(picture, _palette_entries(image))
    return picture, kept


def _palette_entries(image):
    """The palette of a "P" image as RGBA entries, with the alpha its palette or its
    info["transparency"] gives."""
    entries = bytearray(image.getpalette("RGBA") or b"")
    transparency = image.info.get("transparency")
    if isinstance(transparency, int) and 0 <= transparency < len(entries) // 4:
        entries[4 * transparency + 3] = 0
    elif isinstance(transparency, (bytes, bytearray)):
        for index, alpha in enumerate(transparency[:len(entries) // 4]):
            entries[4 * index + 3] = alpha
    return bytes(entries)


def _save(image, fp, filename):
    options = _save_options(image)
    picture, kept = _picture_of_image(image)
    data = _api.picture_bytes(picture, options, 3)
    fp.write(data)


# ---------------------------------------------------------------------------- registration

_pillows_own = {}


def register() -> None:
    """Makes Image.open and Image.save of TGA files go through the host library."""
    # Pillow's own plugins first: imported later, its TGA plugin would take the name back.
    Image.init()
    if not _pillows_own:
        _pillows_own.update(open=Image.OPEN.get(FORMAT), save=Image.SAVE.get(FORMAT))
    if FORMAT in Image.OPEN:
        # In Pillow's place among the plugins it tries in turn (TGA files have no signature).
        Image.OPEN[FORMAT] = (TgaImageFile, _accept)
    else:
        Image.register_open(FORMAT, TgaImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extensions(FORMAT, EXTENSIONS)
    Image.register_mime(FORMAT, MIME)


def unregister() -> None:
    """Gives TGA files back to Pillow's own plugin."""
    if not _pillows_own:
        return
    if _pillows_own["open"] is not None:
        Image.OPEN[FORMAT] = _pillows_own["open"]
    if _pillows_own["save"] is not None:
        Image.SAVE[FORMAT] = _pillows_own["save"]


def registered() -> bool:
    """Whether TGA files go through the host library now."""
    return Image.OPEN.get(FORMAT, (None,))[0] is TgaImageFile


register()
