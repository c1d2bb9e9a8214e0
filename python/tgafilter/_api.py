"""The package's functions: each one call into the host library."""
from __future__ import annotations

import ctypes
import json
import warnings
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

from ._arguments import load_options, path_bytes, save_options
from ._arrays import array_of, picture_of
from ._errors import failure
from ._library import host, lib
from ._records import TGA_HOST_OK, TgaBytes, TgaFileFacts, TgaHostError, TgaPicture, TgaSavePlan
from ._types import Buffer, Path, Pixels, Readable, Writable


class Source:
    """A TGA file to read: a path, or bytes in memory (kept alive while calls read them)."""

    def __init__(self, name, path=None, view=None):
        self.name, self.path, self.view = name, path, view

    @classmethod
    def of_path(cls, file):
        name, path = path_bytes(file)
        return cls(name, path=path)

    @classmethod
    def of_buffer(cls, data):
        """Any buffer; one whose bytes do not lie end to end is copied into one whose bytes do."""
        if isinstance(data, str):
            raise TypeError("expected the bytes of a TGA file, not str")
        try:
            view = np.frombuffer(data, dtype=np.uint8)
        except TypeError as error:
            raise TypeError("expected the bytes of a TGA file: %s" % error) from None
        except (ValueError, BufferError):
            view = np.frombuffer(memoryview(data).tobytes(), dtype=np.uint8)
        return cls(None, view=view)

    def _bytes(self):
        return (self.view.ctypes.data if self.view.size else None), self.view.size

    def facts(self):
        """The file's TgaFileFacts."""
        facts, error = TgaFileFacts(), TgaHostError()
        if self.path is not None:
            result = lib.TgaHostInfo(host, self.path, ctypes.byref(facts), ctypes.byref(error))
        else:
            result = lib.TgaHostInfoMemory(host, *self._bytes(), ctypes.byref(facts), ctypes.byref(error))
        if result != TGA_HOST_OK:
            raise failure(error, self.name)
        return facts

    def picture(self, options):
        """The file loaded with TgaLoadOptions: a TgaPicture that owns its storage."""
        picture, error = TgaPicture(), TgaHostError()
        if self.path is not None:
            result = lib.TgaHostLoad(host, self.path, ctypes.byref(options), ctypes.byref(picture), ctypes.byref(error))
        else:
            result = lib.TgaHostLoadMemory(host, *self._bytes(), ctypes.byref(options), ctypes.byref(picture),
                                           ctypes.byref(error))
        if result != TGA_HOST_OK:
            raise failure(error, self.name)
        return picture


def facts_dict(facts, name):
    """The facts as a dict with the keys and values of `tgatool info --json` (`name`, bytes or
    None, under "file")."""
    capacity = 4096
    while True:
        text = ctypes.create_string_buffer(capacity)
        needed = lib.TgaFileFactsToJson(ctypes.byref(facts), name, text, capacity)
        if needed == 0:
            raise MemoryError("out of memory for the facts of a file")
        if needed < capacity:
            return json.loads(text.value.decode("utf-8"))
        capacity = needed + 1


def info(path: Path) -> Dict[str, Any]:
    """What the file's header (and its footer and extension area, where it has them) says, as
    a dict with the keys and values of `tgatool info --json`; no pixels are read.

    Raises Error for a file that cannot be read or that the filter refuses."""
    source = Source.of_path(path)
    return facts_dict(source.facts(), source.path)


def load(file: Union[Path, Readable], *, rows: Optional[Tuple[int, Optional[int]]] = None, mode: str = "direct",
         max_bytes: Optional[int] = None, max_pixels: Optional[int] = None) -> Pixels:
    """Reads a TGA file into a uint8 array of shape (height, width, channels), top row first.

    file: a path, or a file object to read to its end.
    mode: "direct" for the file's own form (grey (h, w, 1), grey + alpha, RGB, RGBA) with
        colour-mapped files expanded to RGB, or RGBA for 32-bit colour-map entries: an array has
        no palette; "rgba" for 4 channels always. "native", the earlier name of "direct", gives
        the same.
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
    options = load_options(rows, mode, max_bytes, max_pixels)
    return array_of(Source.of_path(file).picture(options))


def loads(data: Buffer, *, rows: Optional[Tuple[int, Optional[int]]] = None, mode: str = "direct",
          max_bytes: Optional[int] = None, max_pixels: Optional[int] = None) -> Pixels:
    """Reads a TGA file held in memory (bytes, bytearray, memoryview or any other buffer; one
    whose bytes are not contiguous is copied) into an array; the arguments and errors are those
    of load()."""
    source = Source.of_buffer(data)
    options = load_options(rows, mode, max_bytes, max_pixels)
    return array_of(source.picture(options))


def _plan(picture, options, name, stacklevel):
    """The save's plan from the host library, its losses warned of as every host words them; the
    options take it, so the save neither scans the picture again nor words them otherwise. The
    caller releases it."""
    plan, error = TgaSavePlan(), TgaHostError()
    if lib.TgaCheckSave(ctypes.byref(picture), options.depth, ctypes.byref(plan), ctypes.byref(error)) != TGA_HOST_OK:
        raise failure(error, name, saving=True)
    if plan.warning:
        warnings.warn(plan.warning.decode("utf-8", "replace"), UserWarning, stacklevel=stacklevel + 1)
    options.plan = ctypes.addressof(plan)
    return plan


def save_picture(file, picture, options, stacklevel):
    """Saves a TgaPicture to a path with TgaSaveOptions; warnings name the caller `stacklevel`
    frames up."""
    name, path = path_bytes(file)
    plan = _plan(picture, options, name, stacklevel + 1)
    try:
        error = TgaHostError()
        if lib.TgaHostSave(host, ctypes.byref(picture), path, ctypes.byref(options), ctypes.byref(error)) != TGA_HOST_OK:
            raise failure(error, name, saving=True)
    finally:
        lib.TgaSavePlanFree(ctypes.byref(plan))


def picture_bytes(picture, options, stacklevel):
    """The bytes of the file a TgaPicture saves to with TgaSaveOptions."""
    plan = _plan(picture, options, None, stacklevel + 1)
    try:
        made, error = TgaBytes(), TgaHostError()
        if lib.TgaHostSaveMemory(host, ctypes.byref(picture), ctypes.byref(options), ctypes.byref(made),
                                 ctypes.byref(error)) != TGA_HOST_OK:
            raise failure(error, None, saving=True)
    finally:
        lib.TgaSavePlanFree(ctypes.byref(plan))
    try:
        return ctypes.string_at(made.data, made.size) if made.size else b""
    finally:
        lib.TgaBytesFree(ctypes.byref(made))


def save(file: Union[Path, Writable], array: Any, *, depth: Optional[int] = None, rle: Optional[bool] = None) -> None:
    """Writes a uint8 array of shape (height, width) or (height, width, 1 to 4 channels) as a TGA
    file: 1 channel is grey, 2 grey + alpha, 3 RGB, 4 RGBA, top row first.

    file: a path, or a file object to write the file's bytes to.
    depth: 8, 16, 24 or 32 bits per pixel; None chooses as tgatool's encode does (8 for grey, 32
        with an alpha channel, else 24). 8 bits keeps grey levels, or at most 256 opaque colours;
        16 keeps the top five bits of each channel and alpha as one bit (128 or more); 24 drops
        alpha.
    rle: run-length encode the pixels; None: uncompressed, as every host of the library saves
        unless asked.

    A depth that loses alpha (16 or 24 bits of a picture with transparency) warns with a
    UserWarning saying what is lost.

    Raises ValueError for an array the depth cannot hold, TypeError for one that is not uint8,
    Error when the file cannot be written.
    """
    options = save_options(depth, rle)
    if not hasattr(file, "write"):
        path_bytes(file)
    # `pixels` holds what the picture points into, alive until the call has returned.
    picture, pixels = picture_of(array)
    if hasattr(file, "write"):
        file.write(picture_bytes(picture, options, 2))
    else:
        save_picture(file, picture, options, 2)


def dumps(array: Any, *, depth: Optional[int] = None, rle: Optional[bool] = None,
          max_bytes: Optional[int] = None) -> bytes:
    """The bytes of the TGA file save() would write; max_bytes bounds the file's size
    (None: 1 GiB)."""
    options = save_options(depth, rle, max_bytes)
    picture, pixels = picture_of(array)
    return picture_bytes(picture, options, 2)
