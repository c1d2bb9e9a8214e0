"""numpy arrays and the library's pictures: an array's pixels lent to a save, and a loaded
picture's storage seen as an array."""
import ctypes

import numpy as np

from ._arguments import INT32_MAX
from ._library import lib
from ._records import TGA_FORM_GREY, TGA_FORM_GREY_ALPHA, TGA_FORM_RGB, TGA_FORM_RGBA, TgaPicture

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


class _Storage:
    """The library's pixel storage of one picture, as the base of the arrays that view it."""

    __slots__ = ("_picture", "__array_interface__")
    # Held here so that the storage can still be released while the interpreter shuts down.
    _free = lib.TgaPictureFree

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


def array_of(picture):
    """The loaded picture as an array that owns its storage from now on."""
    if picture.pixels is None or picture.width == 0 or picture.height == 0:
        shape = (picture.height, picture.width, picture.channels)
        lib.TgaPictureFree(ctypes.byref(picture))
        return np.zeros(shape, np.uint8)
    return np.asarray(_Storage(picture))
