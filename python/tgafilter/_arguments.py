"""The public functions' arguments checked, and turned into the library's option records."""
import operator
import os

from ._library import lib
from ._records import TGA_HOST_DEFAULT_RLE, TGA_HOST_NO_LIMIT, TGA_LOAD_DIRECT, TGA_LOAD_RGBA, TgaSaveOptions

INT32_MAX = 2**31 - 1

# The load forms behind load()'s `mode`. "native" is the earlier name of "direct" and means
# the same; it is not TGA_LOAD_NATIVE, whose colour-mapped pictures stay indexed.
MODES = {"direct": TGA_LOAD_DIRECT, "native": TGA_LOAD_DIRECT, "rgba": TGA_LOAD_RGBA}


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


def load_options(rows, mode, max_bytes, max_pixels):
    if not isinstance(mode, str):
        raise TypeError("mode must be a str, not %s" % type(mode).__name__)
    if mode not in MODES:
        raise ValueError("mode must be 'direct' or 'rgba' ('native' is the earlier name of 'direct'), not %r"
                         % mode)
    return form_options(MODES[mode], rows, max_bytes, max_pixels)


def form_options(form, rows, max_bytes, max_pixels, threads=0):
    """TgaLoadOptions for a TGA_LOAD_* form."""
    options = lib.TgaLoadOptionsDefault()
    options.form = form
    options.threads = threads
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


def save_options(depth, rle, max_bytes=None):
    options = TgaSaveOptions()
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
    options.rle = TGA_HOST_DEFAULT_RLE if rle is None else (1 if rle else 0)
    options.maxBytes = _limit(max_bytes, "max_bytes")
    return options
