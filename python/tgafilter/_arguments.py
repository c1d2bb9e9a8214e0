"""The public functions' arguments checked, and turned into the library's option records."""
import ctypes
import operator
import os
import re

import numpy as np

from ._errors import failure
from ._library import lib
from ._records import TGA_ALPHA_AUTO, TGA_ALPHA_KEEP, TGA_ALPHA_OPAQUE, TGA_EXTENSION_COMMENT_LINES, \
    TGA_HOST_DEFAULT_RLE, TGA_HOST_NO_LIMIT, TGA_HOST_OK, TGA_LOAD_DIRECT, TGA_LOAD_NATIVE, TGA_LOAD_RGBA, \
    TGA_SAVE_BOTTOM_LEFT, TGA_SAVE_TOP_LEFT, TgaHostError, TgaLoadOptions, TgaMetadata, TgaSaveOptions

INT32_MAX = 2**31 - 1

# The load forms behind load()'s `mode`. "native" is the earlier name of "direct" and means
# the same; it is not TGA_LOAD_NATIVE, whose colour-mapped pictures stay indexed.
MODES = {"direct": TGA_LOAD_DIRECT, "native": TGA_LOAD_DIRECT, "rgba": TGA_LOAD_RGBA}

# load()'s `alpha`: what the fourth byte of 32-bit pixels (and the attribute bit of 16-bit ones)
# is taken for, in tgatool decode --alpha's words.
ALPHAS = {"auto": TGA_ALPHA_AUTO, "keep": TGA_ALPHA_KEEP, "opaque": TGA_ALPHA_OPAQUE}

# save()'s `origin`, in tgatool encode --origin's words.
ORIGINS = {"bottom-left": TGA_SAVE_BOTTOM_LEFT, "top-left": TGA_SAVE_TOP_LEFT}


def path_bytes(path):
    """The path as given (str or bytes) and as the bytes the library takes."""
    try:
        name = os.fspath(path)
    except TypeError:
        raise TypeError("expected a path (str, bytes or os.PathLike), not %s"
                        % type(path).__name__) from None
    encoded = os.fsencode(name)
    if b"\0" in encoded:
        raise ValueError("embedded null byte in the path")
    return name, encoded


def _limit(value, name):
    if value is None:
        return 0  # the library's default, the one tgatool uses
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int or None, not %s" % (name, type(value).__name__)) from None
    if value < 1:
        raise ValueError("%s must be at least 1 (None: the default, tgafilter.NO_LIMIT: none)" % name)
    return min(value, TGA_HOST_NO_LIMIT)


def _row_index(value, what):
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("rows: %s must be an int, not %s" % (what, type(value).__name__)) from None
    if value < 0:
        raise ValueError("rows: %s must not be negative" % what)
    return value


def _word(value, name):
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (name, type(value).__name__))
    return value


def _alpha(alpha):
    if _word(alpha, "alpha") not in ALPHAS:
        raise ValueError("alpha must be 'auto', 'keep' or 'opaque', not %r" % alpha)
    return ALPHAS[alpha]


def load_options(rows, mode, max_bytes, max_pixels, alpha="auto"):
    if _word(mode, "mode") not in MODES:
        raise ValueError("mode must be 'direct' or 'rgba' ('native' is the earlier name of 'direct'), not %r"
                         % mode)
    return form_options(MODES[mode], rows, max_bytes, max_pixels, alpha=_alpha(alpha))


def indexed_options(rows, max_bytes, max_pixels, alpha="auto"):
    """The options of a load that keeps a colour-mapped picture's indices."""
    return form_options(TGA_LOAD_NATIVE, rows, max_bytes, max_pixels, alpha=_alpha(alpha))


def form_options(form, rows, max_bytes, max_pixels, threads=0, alpha=TGA_ALPHA_AUTO):
    """TgaLoadOptions for a TGA_LOAD_* form and a TGA_ALPHA_* policy."""
    options = TgaLoadOptions()
    lib.TgaLoadOptionsInit(ctypes.byref(options))
    options.form = form
    options.threads = threads
    options.alpha = alpha
    if rows is not None:
        try:
            start, stop = rows
        except (TypeError, ValueError):
            raise TypeError("rows must be (start, stop) or None") from None
        start = _row_index(start, "start")
        if stop is None:
            count = -1
        else:
            stop = _row_index(stop, "stop")
            if stop < start:
                raise ValueError("rows: stop (%d) is before start (%d)" % (stop, start))
            count = min(stop - start, INT32_MAX)
        # The library clips a band to the image; no TGA image has 2^31 rows.
        options.firstRow = min(start, INT32_MAX)
        options.rowCount = count
    options.maxBytes = _limit(max_bytes, "max_bytes")
    options.maxPixels = _limit(max_pixels, "max_pixels")
    return options


def flag(value, name, default=0):
    """A yes-or-no option as the library's 0 or 1: True or False (numpy's too), None for
    `default`. Anything else is refused rather than taken by its truth, which would make
    rle="no" an RLE save."""
    if value is None:
        return default
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be True, False or None, not %r" % (name, value))
    return int(value)


def _text(value, name):
    """A text for the extension area as the library takes it: str (as UTF-8, which the library
    refuses past ASCII, saying so) or bytes; None or empty for none."""
    if value is None:
        return None
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogatepass")
    elif isinstance(value, (bytes, bytearray)):
        value = bytes(value)
    else:
        raise TypeError("%s must be a str, bytes or None, not %s" % (name, type(value).__name__))
    if b"\0" in value:
        raise ValueError("%s: embedded null character" % name)
    return value or None


def _comment_lines(comment):
    """A comment as its lines: a str or bytes is split at its line breaks (one at the end ends
    the last line), a list or tuple holds one line each."""
    if comment is None:
        return []
    if isinstance(comment, (str, bytes, bytearray)):
        lines = re.split(r"\r?\n" if isinstance(comment, str) else rb"\r?\n", comment)
        if len(lines) > 1 and not lines[-1]:
            lines.pop()
    elif isinstance(comment, (list, tuple)):
        lines = list(comment)
    else:
        raise TypeError("comment must be a str, bytes, a list of lines or None, not %s" % type(comment).__name__)
    if len(lines) > TGA_EXTENSION_COMMENT_LINES:
        raise ValueError("a TGA file holds at most %d comment lines; this comment has %d"
                         % (TGA_EXTENSION_COMMENT_LINES, len(lines)))
    return [_text(line, "comment line %d" % (number + 1)) for number, line in enumerate(lines)]


def _image_id(value):
    """The image ID's bytes: any bytes-like object, or a str as UTF-8; None or empty for none."""
    if value is None:
        return None
    if isinstance(value, str):
        try:
            value = value.encode("utf-8")
        except UnicodeEncodeError as error:
            raise ValueError("image_id: a str is written as UTF-8, which cannot hold this one (%s)" % error) from None
    else:
        try:
            value = memoryview(value).tobytes()
        except TypeError:
            raise TypeError("image_id must be bytes, a str or None, not %s" % type(value).__name__) from None
    return value or None


def metadata_of(author=None, comment=None, image_id=None):
    """The TgaMetadata of what is given, or None when nothing is (the record holds what it
    points at)."""
    author, lines, image_id = _text(author, "author"), _comment_lines(comment), _image_id(image_id)
    if author is None and not any(lines) and image_id is None:
        return None
    metadata = TgaMetadata()
    lib.TgaMetadataInit(ctypes.byref(metadata))
    metadata.author = author
    for number, line in enumerate(lines):
        metadata.comments[number] = line
    if image_id is not None:
        kept = ctypes.create_string_buffer(image_id, len(image_id))
        metadata.imageId = ctypes.cast(kept, ctypes.POINTER(ctypes.c_uint8))
        metadata.imageIdLength = min(len(image_id), INT32_MAX)
    return metadata


def save_options(depth, rle, max_bytes=None, *, origin=None, thumbnail=None, plain=None, author=None,
                 comment=None, image_id=None):
    """TgaSaveOptions (holding the metadata they point at), checked by the library as every
    save checks them: ValueError with its words for what it refuses."""
    options = TgaSaveOptions()
    lib.TgaSaveOptionsInit(ctypes.byref(options))
    if depth is not None:
        if isinstance(depth, bool):
            raise TypeError("depth must be 8, 16, 24, 32 or None, not a bool")
        try:
            depth = operator.index(depth)
        except TypeError:
            raise TypeError("depth must be 8, 16, 24, 32 or None, not %s" % type(depth).__name__) from None
        if depth not in (8, 16, 24, 32):
            raise ValueError("depth must be 8, 16, 24, 32 or None, not %d" % depth)
        options.depth = depth
    options.rle = flag(rle, "rle", TGA_HOST_DEFAULT_RLE)
    options.maxBytes = _limit(max_bytes, "max_bytes")
    if origin is not None:
        if _word(origin, "origin") not in ORIGINS:
            raise ValueError("origin must be 'bottom-left' or 'top-left', not %r" % origin)
        options.origin = ORIGINS[origin]
    options.thumbnail = flag(thumbnail, "thumbnail")
    options.plain = flag(plain, "plain")
    metadata = metadata_of(author, comment, image_id)
    if metadata is not None:
        options.metadata = ctypes.pointer(metadata)
    error = TgaHostError()
    if lib.TgaSaveOptionsCheck(ctypes.byref(options), ctypes.byref(error)) != TGA_HOST_OK:
        raise failure(error, None, saving=True)
    return options
