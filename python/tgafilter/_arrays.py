"""numpy arrays and the library's pictures: an array's pixels lent to a save, and a loaded
picture's storage seen as an array."""
import ctypes

import numpy as np

from ._arguments import INT32_MAX
from ._errors import Error
from ._library import lib
from ._records import TGA_FORM_GREY, TGA_FORM_GREY_ALPHA, TGA_FORM_INDEXED, TGA_FORM_RGB, TGA_FORM_RGBA, \
    TGA_HOST_ERROR_UNSUPPORTED, TgaPicture

_FORM_OF_CHANNELS = {1: TGA_FORM_GREY, 2: TGA_FORM_GREY_ALPHA, 3: TGA_FORM_RGB, 4: TGA_FORM_RGBA}


def picture_of(array):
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
    if height > INT32_MAX or width > INT32_MAX:
        raise ValueError("an array of %d x %d pixels is too large for a TGA file" % (width, height))
    # The library takes rows at any distance apart, but packed pixels within a row.
    stride = array.strides[0]
    packed_row = (width <= 1 or array.strides[1] == channels) and (channels == 1 or array.strides[2] == 1)
    if array.size == 0 or not packed_row or stride < width * channels:
        array = np.ascontiguousarray(array)
        stride = width * channels
    picture = TgaPicture()
    picture.width, picture.height = width, height
    picture.form, picture.channels = _FORM_OF_CHANNELS[channels], channels
    picture.stride = stride
    picture.pixels = array.ctypes.data if array.size else None
    picture.imageHeight = height
    return picture, array


# ---------------------------------------------------------------------------- loaded storage
#
# A loaded picture's storage belongs to the library and must be released exactly once, after
# the last array over it has gone. Its owner is a capsule, an object Python code can neither
# copy, pickle nor call into, whose destructor (run by the interpreter when the last reference
# goes, never by a method) releases the storage. Arrays reach the capsule through their base,
# an immutable _Storage, so no attribute can be deleted or replaced to cut it loose, and a copy
# of the base holds the same capsule.

_DESTRUCTOR = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype, _capsule_new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, _DESTRUCTOR]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype, _capsule_pointer.argtypes = ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p]

# The pictures whose storage a capsule owns, by the address the capsule carries.
_owned = {}


def _release(capsule, pointer=_capsule_pointer, owned=_owned, free=lib.TgaPictureFree, byref=ctypes.byref):
    # Everything is bound as a default: the interpreter may release the last arrays while it
    # shuts down, after the module's globals are gone.
    picture = owned.pop(pointer(capsule, None), None)
    if picture is not None:
        free(byref(picture))


_release_callback = _DESTRUCTOR(_release)
# Never freed, not even while the interpreter shuts down: a capsule released last still calls it.
ctypes.pythonapi.Py_IncRef(ctypes.py_object(_release_callback))


def _owner_of(picture):
    """A capsule that releases the picture's storage when it goes."""
    address = ctypes.addressof(picture)
    _owned[address] = picture
    try:
        return _capsule_new(address, None, _release_callback)
    except BaseException:
        del _owned[address]
        raise


def release(picture):
    """Releases a loaded picture that no array is made of."""
    lib.TgaPictureFree(ctypes.byref(picture))


def make_indexed(picture, entries):
    """Turns a one-channel picture into palette indices, the palette `entries` (RGBA each)."""
    count = min(len(entries) // 4, 256)
    picture.form, picture.paletteSize = TGA_FORM_INDEXED, count
    ctypes.memmove(picture.palette, bytes(entries[:4 * count]), 4 * count)


class _Storage(tuple):
    """The base of the arrays over one loaded picture: (owner, shape, strides, address)."""

    __slots__ = ()

    @property
    def __array_interface__(self):
        _, shape, strides, address = self
        return {"version": 3, "shape": shape, "typestr": "|u1", "strides": strides, "data": (address, False)}


def array_of(picture):
    """The loaded picture as an array that owns its storage from now on."""
    if picture.pixels is None or picture.width == 0 or picture.height == 0:
        shape = (picture.height, picture.width, picture.channels)
        lib.TgaPictureFree(ctypes.byref(picture))
        return np.zeros(shape, np.uint8)
    try:
        owner = _owner_of(picture)
    except BaseException:
        lib.TgaPictureFree(ctypes.byref(picture))
        raise
    return np.asarray(_Storage((owner, (picture.height, picture.width, picture.channels),
                                (picture.stride, picture.channels, 1), picture.pixels)))


# ---------------------------------------------------------------------------- palette indices

# What a grey picture's levels index: entry i is the opaque grey i.
_GREY_RAMP = np.repeat(np.arange(256, dtype=np.uint8)[:, np.newaxis], 3, axis=1)
_OPAQUE_BLACK = np.array([0, 0, 0, 255], np.uint8)
_FORM_WORDS = {TGA_FORM_GREY_ALPHA: "grey + alpha", TGA_FORM_RGB: "RGB", TGA_FORM_RGBA: "RGBA"}


def indexed_of(picture, name):
    """A native load's picture as (indices of shape (height, width), palette of (entries, 3 or
    4)): its colour map (RGBA where an entry is not opaque, with black for the indices past it,
    as every reader shows them), or the grey ramp for a grey picture. Error for other forms."""
    if picture.form == TGA_FORM_GREY:
        return array_of(picture)[..., 0], _GREY_RAMP.copy()
    if picture.form != TGA_FORM_INDEXED:
        words = _FORM_WORDS.get(picture.form, "form %d" % picture.form)
        release(picture)
        raise Error("the file holds %s pixels, not palette indices; load() reads it" % words,
                    code=TGA_HOST_ERROR_UNSUPPORTED, filename=name)
    entries = np.array(picture.palette, np.uint8)[:max(0, min(picture.paletteSize, 256))]
    indices = array_of(picture)[..., 0]
    beyond = int(indices.max()) + 1 - len(entries) if indices.size else 0
    if beyond > 0:
        entries = np.concatenate([entries, np.tile(_OPAQUE_BLACK, (beyond, 1))])
    return indices, entries if (entries[:, 3] != 255).any() else entries[:, :3].copy()


def indexed_picture_of(array, palette):
    """A TgaPicture of palette indices over the array's pixels, and the array that holds them."""
    if not isinstance(palette, np.ndarray):
        try:
            palette = np.asarray(palette)
        except Exception as error:
            raise TypeError("expected a uint8 palette: %s" % error) from None
    if palette.dtype != np.uint8:
        raise TypeError("expected a uint8 palette, not %s" % palette.dtype)
    if palette.ndim != 2 or palette.shape[1] not in (3, 4) or not 1 <= len(palette) <= 256:
        raise ValueError("expected a palette of shape (entries, 3) or (entries, 4) with 1 to 256 entries, not %s"
                         % (palette.shape,))
    picture, pixels = picture_of(array)
    if picture.channels != 1:
        raise ValueError("a picture saved with a palette is of indices, of shape (height, width), not %s"
                         % (pixels.shape,))
    entries = np.full((len(palette), 4), 255, np.uint8)
    entries[:, :palette.shape[1]] = palette
    make_indexed(picture, entries.tobytes())
    return picture, pixels
