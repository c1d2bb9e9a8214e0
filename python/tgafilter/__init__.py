"""TGA images as numpy arrays, through the TGA filter's host library (libtgahost).

    image = tgafilter.load("a.tga")                  # (height, width, channels) uint8, top row first
    band = tgafilter.load("huge.tga", rows=(0, 100)) # only those rows
    tgafilter.save("b.tga", image, depth=24, rle=True)
    data = tgafilter.dumps(image)
    again = tgafilter.loads(data)
    facts = tgafilter.info("a.tga")                  # what `tgatool info --json` reports

Each function is one call into the host library, made through ctypes, which releases the GIL for
the length of the call: threads load and save files in parallel. A loaded array is a view of the
library's own pixel storage, released when the array and every view of it are gone.
"""

import ctypes
import json
import operator
import os
import errno as _errno

import numpy as np

from . import _location

__all__ = ["Error", "NO_LIMIT", "info", "load", "loads", "save", "dumps"]

__version__ = _location.VERSION

# A limit that never refuses anything (the library's TGA_HOST_NO_LIMIT).
NO_LIMIT = 2**64 - 1

# ---------------------------------------------------------------------------- the C records
# Field for field as in TgaHost.h; the layout test compares them with the C compiler's.

_MESSAGE_CAPACITY = 512


class _HostError(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int32),
                ("hasStatus", ctypes.c_int32),
                ("status", ctypes.c_int32),
                ("systemError", ctypes.c_int32),
                ("message", ctypes.c_char * _MESSAGE_CAPACITY)]


class _Picture(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32),
                ("height", ctypes.c_int32),
                ("form", ctypes.c_int32),
                ("channels", ctypes.c_int32),
                ("stride", ctypes.c_int64),
                ("pixels", ctypes.c_void_p),
                ("paletteSize", ctypes.c_int32),
                ("palette", (ctypes.c_uint8 * 4) * 256),
                ("imageHeight", ctypes.c_int32),
                ("firstRow", ctypes.c_int32),
                ("storage", ctypes.c_void_p)]


class _LoadOptions(ctypes.Structure):
    _fields_ = [("form", ctypes.c_int32),
                ("firstRow", ctypes.c_int32),
                ("rowCount", ctypes.c_int32),
                ("readBufferSize", ctypes.c_int32),
                ("maxBytes", ctypes.c_uint64),
                ("maxPixels", ctypes.c_uint64),
                ("threads", ctypes.c_int32)]


class _SaveOptions(ctypes.Structure):
    _fields_ = [("depth", ctypes.c_int32),
                ("rle", ctypes.c_int32),
                ("maxBytes", ctypes.c_uint64),
                ("plan", ctypes.c_void_p)]


_TEXT_CAPACITY = 128
_IMAGE_ID_CAPACITY = 511


class _FileFacts(ctypes.Structure):
    _fields_ = [("formatId", ctypes.c_int32),
                ("width", ctypes.c_int32),
                ("height", ctypes.c_int32),
                ("bitsPerPixel", ctypes.c_int32),
                ("imageSize", ctypes.c_uint64),
                ("compression", ctypes.c_char * 64),
                ("viewPerspective", ctypes.c_int32),
                ("paletteFlag", ctypes.c_int32),
                ("flags", ctypes.c_int32),
                ("imageType", ctypes.c_int32),
                ("colourMapType", ctypes.c_int32),
                ("firstEntryIndex", ctypes.c_int32),
                ("colourMapLength", ctypes.c_int32),
                ("entrySize", ctypes.c_int32),
                ("xOrigin", ctypes.c_int32),
                ("yOrigin", ctypes.c_int32),
                ("descriptor", ctypes.c_int32),
                ("attributeBits", ctypes.c_int32),
                ("rightToLeft", ctypes.c_int32),
                ("topToBottom", ctypes.c_int32),
                ("form", ctypes.c_int32),
                ("fileSize", ctypes.c_uint64),
                ("idLength", ctypes.c_int32),
                ("idIsText", ctypes.c_int32),
                ("imageId", ctypes.c_char * _IMAGE_ID_CAPACITY),
                ("hasFooter", ctypes.c_int32),
                ("extensionOffset", ctypes.c_uint32),
                ("developerOffset", ctypes.c_uint32),
                ("hasExtension", ctypes.c_int32),
                ("author", ctypes.c_char * _TEXT_CAPACITY),
                ("date", ctypes.c_char * 40),
                ("software", ctypes.c_char * _TEXT_CAPACITY)]


class _Bytes(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p),
                ("size", ctypes.c_uint64),
                ("name", ctypes.c_char * 40)]


# TGA_HOST_ERROR_* codes
_OK, _FILTER, _ARGUMENT, _LIMIT, _NO_MEMORY, _UNSUPPORTED, _FILE, _LIBRARY, _INCONSISTENT = range(9)

# TGA_FORM_*
_FORM_GREY, _FORM_GREY_ALPHA, _FORM_INDEXED, _FORM_RGB, _FORM_RGBA = range(1, 6)
_FORM_OF_CHANNELS = {1: _FORM_GREY, 2: _FORM_GREY_ALPHA, 3: _FORM_RGB, 4: _FORM_RGBA}

# The load forms behind `mode`: "native" is the file's own form with colour maps expanded.
_MODES = {"native": 1, "rgba": 3}  # TGA_LOAD_DIRECT, TGA_LOAD_RGBA

_INT32_MAX = 2**31 - 1


# ---------------------------------------------------------------------------- the library

def _open_library():
    path = _location.host_library()
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError("tgafilter: cannot load the host library %s: %s" % (path, error)) from None
    p, i32, u64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint64
    err = ctypes.POINTER(_HostError)
    picture = ctypes.POINTER(_Picture)
    signatures = {
        "TgaHostOpen": (p, [ctypes.c_char_p, err]),
        "TgaHostFilterPath": (ctypes.c_char_p, [p]),
        "TgaLoadOptionsDefault": (_LoadOptions, []),
        "TgaHostLoad": (i32, [p, ctypes.c_char_p, ctypes.POINTER(_LoadOptions), picture, err]),
        "TgaHostLoadMemory": (i32, [p, p, u64, ctypes.POINTER(_LoadOptions), picture, err]),
        "TgaPictureFree": (None, [picture]),
        "TgaHostSave": (i32, [p, picture, ctypes.c_char_p, ctypes.POINTER(_SaveOptions), err]),
        "TgaHostSaveMemory": (i32, [p, picture, ctypes.POINTER(_SaveOptions), ctypes.POINTER(_Bytes), err]),
        "TgaBytesFree": (None, [ctypes.POINTER(_Bytes)]),
        "TgaHostInfo": (i32, [p, ctypes.c_char_p, ctypes.POINTER(_FileFacts), err]),
        "TgaFileFactsToJson": (u64, [ctypes.POINTER(_FileFacts), ctypes.c_char_p, ctypes.c_char_p, u64]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype, function.argtypes = result, arguments
    return library, path


_lib, host_library = _open_library()


def _open_host():
    error = _HostError()
    host = _lib.TgaHostOpen(None, ctypes.byref(error))
    if not host:
        raise ImportError("tgafilter: " + error.message.decode("utf-8", "replace"))
    return host


_host = _open_host()
# The filter library the host library loaded, from beside itself.
filter_library = os.fsdecode(_lib.TgaHostFilterPath(_host))


# ---------------------------------------------------------------------------- errors

class Error(OSError):
    """A file that cannot be read or written, or that the filter refuses.

    `status` is the filter's status (an int, STATUS_* of TgaFilter.h) when it gave one, else
    None; `code` the host library's TGA_HOST_ERROR_* code; `errno` the system's reason for a
    file that cannot be opened, else None; `filename` the file concerned (None for memory).
    """

    def __init__(self, message, *, status=None, code=_FILTER, errno=None, filename=None):
        super().__init__(message)
        self.message = message
        self.status = status
        self.code = code
        self.errno = errno
        self.strerror = message
        self.filename = filename

    def __str__(self):
        if self.filename is None:
            return self.message
        return "%s: %s" % (os.fsdecode(self.filename), self.message)

    def __reduce__(self):
        return (_rebuild_error, (type(self), self.message, self.status, self.code, self.errno, self.filename))


def _rebuild_error(kind, message, status, code, errno, filename):
    return kind(message, status=status, code=code, errno=errno, filename=filename)


# So that `except FileNotFoundError` and the like catch these too, as they would for open().
class _FileNotFound(Error, FileNotFoundError):
    pass


class _Permission(Error, PermissionError):
    pass


class _IsADirectory(Error, IsADirectoryError):
    pass


class _NotADirectory(Error, NotADirectoryError):
    pass


_ERROR_OF_ERRNO = {_errno.ENOENT: _FileNotFound, _errno.EACCES: _Permission, _errno.EPERM: _Permission,
                   _errno.EISDIR: _IsADirectory, _errno.ENOTDIR: _NotADirectory}


def _failure(error, filename, saving=False):
    """The Python exception for a failed call's TgaHostError."""
    message = error.message.decode("utf-8", "replace")
    code = error.code
    if code == _ARGUMENT or (saving and code == _UNSUPPORTED):
        # A picture the depth cannot hold, or a side too long for a TGA file: the array's fault.
        return ValueError(message)
    if code == _NO_MEMORY:
        return MemoryError(message)
    system = error.systemError or None
    kind = _ERROR_OF_ERRNO.get(system, Error)
    return kind(message, status=error.status if error.hasStatus else None, code=code, errno=system,
                filename=filename)


# ---------------------------------------------------------------------------- arguments

def _path_bytes(path):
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
    return min(value, NO_LIMIT)


def _row_index(value, what):
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("rows: %s must be an int, not %s" % (what, type(value).__name__)) from None
    if value < 0:
        raise ValueError("rows: %s must not be negative" % what)
    return value


def _load_options(rows, mode, max_bytes, max_pixels):
    options = _lib.TgaLoadOptionsDefault()
    if not isinstance(mode, str):
        raise TypeError("mode must be a str, not %s" % type(mode).__name__)
    if mode not in _MODES:
        raise ValueError("mode must be one of %s, not %r" % (", ".join(map(repr, _MODES)), mode))
    options.form = _MODES[mode]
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
            count = min(stop - start, _INT32_MAX)
        # The library clips a band to the image; no TGA image has 2^31 rows.
        options.firstRow = min(start, _INT32_MAX)
        options.rowCount = count
    options.maxBytes = _limit(max_bytes, "max_bytes")
    options.maxPixels = _limit(max_pixels, "max_pixels")
    return options


def _save_options(depth, rle, max_bytes=None):
    options = _SaveOptions()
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
    options.rle = 1 if rle else 0
    options.maxBytes = _limit(max_bytes, "max_bytes")
    return options


def _picture_of(array):
    """A TgaPicture over the array's pixels, and the array that holds them (to keep alive)."""
    if not isinstance(array, np.ndarray):
        try:
            array = np.asarray(array)
        except Exception as error:
            raise TypeError("expected a uint8 array: %s" % error) from None
    if array.dtype != np.uint8:
        raise TypeError("expected a uint8 array, not %s" % array.dtype)
    if array.ndim == 2:
        array = array[:, :, np.newaxis]
    if array.ndim != 3 or not 1 <= array.shape[2] <= 4:
        raise ValueError("expected an array of shape (height, width) or (height, width, channels) with 1 to 4 "
                         "channels, not %s" % (array.shape,))
    height, width, channels = array.shape
    if height > _INT32_MAX or width > _INT32_MAX:
        raise ValueError("an array of %d x %d pixels is too large for a TGA file" % (width, height))
    # The library takes rows at any distance apart, but packed pixels within a row.
    stride = array.strides[0]
    packed_row = (width <= 1 or array.strides[1] == channels) and (channels == 1 or array.strides[2] == 1)
    if array.size == 0 or not packed_row or stride < width * channels:
        array = np.ascontiguousarray(array)
        stride = width * channels
    picture = _Picture()
    picture.width, picture.height = width, height
    picture.form, picture.channels = _FORM_OF_CHANNELS[channels], channels
    picture.stride = stride
    picture.pixels = array.ctypes.data if array.size else None
    picture.imageHeight = height
    return picture, array


# ---------------------------------------------------------------------------- pixels

class _Storage:
    """The library's pixel storage of one picture, as the base of the arrays that view it."""

    __slots__ = ("_picture", "__array_interface__")
    # Held here so that the storage can still be released while the interpreter shuts down.
    _free = _lib.TgaPictureFree

    def __init__(self, picture):
        self._picture = picture
        self.__array_interface__ = {
            "version": 3,
            "shape": (picture.height, picture.width, picture.channels),
            "typestr": "|u1",
            "strides": (picture.stride, picture.channels, 1),
            "data": (picture.pixels or 0, False),
        }

    def __del__(self):
        self._free(ctypes.byref(self._picture))


def _array_of(picture):
    if picture.pixels is None or picture.width == 0 or picture.height == 0:
        shape = (picture.height, picture.width, picture.channels)
        _lib.TgaPictureFree(ctypes.byref(picture))
        return np.zeros(shape, np.uint8)
    return np.asarray(_Storage(picture))


# ---------------------------------------------------------------------------- the functions

def info(path):
    """What the file's header (and its footer and extension area, where it has them) says, as
    a dict with the keys and values of `tgatool info --json`; no pixels are read.

    Raises Error for a file that cannot be read or that the filter refuses."""
    name, encoded = _path_bytes(path)
    facts, error = _FileFacts(), _HostError()
    if _lib.TgaHostInfo(_host, encoded, ctypes.byref(facts), ctypes.byref(error)) != _OK:
        raise _failure(error, name)
    capacity = 4096
    while True:
        text = ctypes.create_string_buffer(capacity)
        needed = _lib.TgaFileFactsToJson(ctypes.byref(facts), encoded, text, capacity)
        if needed == 0:
            raise MemoryError("out of memory for the facts of %s" % os.fsdecode(name))
        if needed < capacity:
            return json.loads(text.value.decode("utf-8"))
        capacity = needed + 1


def load(file, *, rows=None, mode="native", max_bytes=None, max_pixels=None):
    """Reads a TGA file into a uint8 array of shape (height, width, channels), top row first.

    file: a path, or a file object to read to its end.
    mode: "native" for the file's own form (grey (h, w, 1), grey + alpha, RGB, RGBA; colour-mapped
        files expanded to RGB, or RGBA for 32-bit colour-map entries); "rgba" for 4 channels always.
    rows: (start, stop) for only those picture rows, counted from the top and clipped to the image
        (stop None: to the last row). Uncompressed files are read for those rows alone; RLE files
        are decoded through and only those rows kept.
    max_bytes: the most pixel storage the load may take (None: 1 GiB, as tgatool).
    max_pixels: the most pixels it may decode: the band's for an uncompressed file, the whole
        image for an RLE one (None: the library's default, as tgatool; NO_LIMIT: none).

    Raises Error for a file that cannot be read or that the filter refuses, ValueError or
    TypeError for bad arguments.
    """
    if hasattr(file, "read"):
        return loads(file.read(), rows=rows, mode=mode, max_bytes=max_bytes, max_pixels=max_pixels)
    options = _load_options(rows, mode, max_bytes, max_pixels)
    name, path = _path_bytes(file)
    picture, error = _Picture(), _HostError()
    if _lib.TgaHostLoad(_host, path, ctypes.byref(options), ctypes.byref(picture), ctypes.byref(error)) != _OK:
        raise _failure(error, name)
    return _array_of(picture)


def loads(data, *, rows=None, mode="native", max_bytes=None, max_pixels=None):
    """Reads a TGA file held in memory (bytes, bytearray, memoryview or any other buffer; one
    whose bytes are not contiguous is copied) into an array; the arguments and errors are those
    of load()."""
    if isinstance(data, str):
        raise TypeError("expected the bytes of a TGA file, not str")
    try:
        view = np.frombuffer(data, dtype=np.uint8)
    except TypeError as error:
        raise TypeError("expected the bytes of a TGA file: %s" % error) from None
    except (ValueError, BufferError):
        # A buffer whose bytes do not lie end to end: copied into one whose bytes do.
        view = np.frombuffer(memoryview(data).tobytes(), dtype=np.uint8)
    options = _load_options(rows, mode, max_bytes, max_pixels)
    picture, error = _Picture(), _HostError()
    address = view.ctypes.data if view.size else None
    if _lib.TgaHostLoadMemory(_host, address, view.size, ctypes.byref(options), ctypes.byref(picture),
                              ctypes.byref(error)) != _OK:
        raise _failure(error, None)
    return _array_of(picture)


def save(file, array, *, depth=None, rle=True):
    """Writes a uint8 array of shape (height, width) or (height, width, 1 to 4 channels) as a TGA
    file: 1 channel is grey, 2 grey + alpha, 3 RGB, 4 RGBA, top row first.

    file: a path, or a file object to write the file's bytes to.
    depth: 8, 16, 24 or 32 bits per pixel; None chooses as tgatool's encode does (8 for grey, 32
        with an alpha channel, else 24). 8 bits keeps grey levels, or at most 256 opaque colours;
        16 keeps the top five bits of each channel and alpha as one bit (128 or more); 24 drops
        alpha.
    rle: run-length encode the pixels.

    Raises ValueError for an array the depth cannot hold, TypeError for one that is not uint8,
    Error when the file cannot be written.
    """
    if hasattr(file, "write"):
        file.write(dumps(array, depth=depth, rle=rle))
        return
    options = _save_options(depth, rle)
    name, path = _path_bytes(file)
    # `pixels` holds what the picture points into, alive until the call has returned.
    picture, pixels = _picture_of(array)
    error = _HostError()
    if _lib.TgaHostSave(_host, ctypes.byref(picture), path, ctypes.byref(options), ctypes.byref(error)) != _OK:
        raise _failure(error, name, saving=True)


def dumps(array, *, depth=None, rle=True, max_bytes=None):
    """The bytes of the TGA file save() would write; max_bytes bounds the file's size
    (None: 1 GiB)."""
    options = _save_options(depth, rle, max_bytes)
    picture, pixels = _picture_of(array)
    made, error = _Bytes(), _HostError()
    if _lib.TgaHostSaveMemory(_host, ctypes.byref(picture), ctypes.byref(options), ctypes.byref(made),
                              ctypes.byref(error)) != _OK:
        raise _failure(error, None, saving=True)
    try:
        return ctypes.string_at(made.data, made.size) if made.size else b""
    finally:
        _lib.TgaBytesFree(ctypes.byref(made))
