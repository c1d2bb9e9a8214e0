"""The package's functions: each one call into the host library."""
from __future__ import annotations

import ctypes
import json
import warnings
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

from ._arguments import indexed_options, load_options, path_bytes, save_options
from ._arrays import array_of, indexed_of, indexed_picture_of, picture_of
from ._errors import failure
from ._library import host, lib
from ._records import TGA_HEADER_SIZE, TGA_HOST_OK, TgaBytes, TgaFileCheck, TgaFileFacts, TgaHostError, TgaPicture, \
    TgaSavePlan
from ._types import Buffer, Comment, Path, Pixels, Readable, Text, Writable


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

    @classmethod
    def of_stream(cls, file, options=None, name=None):
        """What a file object reads from where it stands, as tgatool reads a pipe: the header
        judged (with TgaLoadOptions; None: the defaults) before more is read, then no more than a
        file of that header holds, in steps, so that memory follows what arrives."""
        data = _read_up_to(file, bytearray(), TGA_HEADER_SIZE)
        bound, error = ctypes.c_uint64(), TgaHostError()
        chosen = ctypes.byref(options) if options is not None else None
        if lib.TgaHostStreamBound(host, bytes(data), len(data), chosen, ctypes.byref(bound),
                                  ctypes.byref(error)) != TGA_HOST_OK:
            raise failure(error, name)
        _read_up_to(file, data, bound.value)
        return cls(name, view=np.frombuffer(data, dtype=np.uint8))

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

    def checked(self):
        """The file checked to its end: its TgaFileFacts and TgaFileCheck, from one read."""
        facts, check, error = TgaFileFacts(), TgaFileCheck(), TgaHostError()
        if self.path is not None:
            result = lib.TgaHostCheckFile(host, self.path, ctypes.byref(facts), ctypes.byref(check),
                                          ctypes.byref(error))
        else:
            result = lib.TgaHostCheckFileMemory(host, *self._bytes(), ctypes.byref(facts), ctypes.byref(check),
                                                ctypes.byref(error))
        if result != TGA_HOST_OK:
            raise failure(error, self.name)
        return facts, check

    def picture(self, options, stamp=False):
        """The file (or with `stamp`, its postage stamp) loaded with TgaLoadOptions: a TgaPicture
        that owns its storage."""
        picture, error = TgaPicture(), TgaHostError()
        if self.path is not None:
            load = lib.TgaHostLoadPostageStamp if stamp else lib.TgaHostLoad
            result = load(host, self.path, ctypes.byref(options), ctypes.byref(picture), ctypes.byref(error))
        else:
            load = lib.TgaHostLoadPostageStampMemory if stamp else lib.TgaHostLoadMemory
            result = load(host, *self._bytes(), ctypes.byref(options), ctypes.byref(picture), ctypes.byref(error))
        if result != TGA_HOST_OK:
            raise failure(error, self.name)
        return picture


# A stream is read in steps of this much.
_STREAM_STEP = 1 << 20


def _read_up_to(file, data, size):
    """Reads on from a file object until the bytearray `data` holds `size` bytes or the file
    ends (as TgaReadUpTo reads a descriptor)."""
    while len(data) < size:
        piece = file.read(min(_STREAM_STEP, size - len(data)))
        if not piece:
            break
        if isinstance(piece, str):
            raise TypeError("expected a file object that reads bytes, not str")
        data += piece
    return data


def facts_dict(facts, name, check=None):
    """The facts as a dict with the keys and values of `tgatool info --json` (`name`, bytes or
    None, under "file"); with a TgaFileCheck, those of `tgatool info --json --check`."""
    capacity = 4096
    while True:
        text = ctypes.create_string_buffer(capacity)
        if check is None:
            needed = lib.TgaFileFactsToJson(ctypes.byref(facts), name, text, capacity)
        else:
            needed = lib.TgaFileCheckToJson(ctypes.byref(check), ctypes.byref(facts), name, text, capacity)
        if needed == 0:
            raise MemoryError("out of memory for the facts of a file")
        if needed < capacity:
            return json.loads(text.value.decode("utf-8"))
        capacity = needed + 1


def info(file: Union[Path, Readable], *, check: bool = False) -> Dict[str, Any]:
    """What the file says about itself, as a dict with the keys and values of `tgatool info
    --json`; no pixels are read. `file` is a path, or a file object read as load() reads one,
    judged by the default limits of a load ("file" is then None). Besides the header's facts: the image ID, the TGA 2.0 footer
    and the whole extension area (author, comment_1 to comment_4, date, job name and time,
    software, key colour, pixel aspect, gamma, attribute type, the postage stamp's offset and
    size, the tables' offsets; None where the file has none), how its pixels carry alpha, and
    what around the pixels is not sound ("problems").

    check=True reads the whole file, as `tgatool info --check`, in memory that does not grow
    with the picture, and adds "damaged" (True or False) and "damage": every problem in words
    (pixels cut short, the last RLE packet running past the picture, indices no colour-map entry
    holds, bytes after the pixels nothing accounts for, the problems above), None when sound.

    Raises Error for a file that cannot be read or that the filter refuses."""
    if not isinstance(check, (bool, np.bool_)):
        raise TypeError("check must be True or False, not %r" % (check,))
    source = _source_of(file, None)
    if check:
        facts, checked = source.checked()
        result = facts_dict(facts, source.path, checked)
    else:
        result = facts_dict(source.facts(), source.path)
    if source.path is None:
        result["file"] = None
    return result


def _source_of(file, options):
    """A path's Source, or that of the bytes a file object reads, judged by the load's
    TgaLoadOptions (None: the defaults) as a stream."""
    if hasattr(file, "read"):
        return Source.of_stream(file, options)
    return Source.of_path(file)


def load(file: Union[Path, Readable], *, rows: Optional[Tuple[int, Optional[int]]] = None, mode: str = "direct",
         alpha: str = "auto", max_bytes: Optional[int] = None, max_pixels: Optional[int] = None) -> Pixels:
    """Reads a TGA file into a uint8 array of shape (height, width, channels), top row first.

    file: a path, or a file object, read from where it stands as tgatool reads a pipe: its
        first 18 bytes (the header) are judged before more is read, and no more is read than a
        file of that header can hold (its pixels, what TGA 2.0 files end with).
    mode: "direct" for the file's own form (grey (h, w, 1), grey + alpha, RGB, RGBA) with
        colour-mapped files expanded to RGB, or RGBA for 32-bit colour-map entries: an array has
        no palette; "rgba" for 4 channels always. "native", the earlier name of "direct", gives
        the same.
    alpha: what the fourth byte of 32-bit pixels and colour-map entries, and the attribute bit of
        16-bit ones, is taken for: "auto" as the file declares it (its extension area's attribute
        type, else the descriptor's attribute bits; 32-bit pixels that declare nothing are alpha
        unless every alpha byte is 0, when they load opaque), "keep" always alpha, "opaque" never.
        The array's alpha is straight: premultiplied files are divided out.
    rows: (start, stop) for only those picture rows, counted from the top and clipped to the image
        (stop None: to the last row). Uncompressed files are read for those rows alone; RLE files
        are decoded through and only those rows kept.
    max_bytes: the most pixel storage the load may take (None: 1 GiB, as tgatool).
    max_pixels: the most pixels it may decode: the band's for an uncompressed file, the whole
        image for an RLE one (None: the library's default, as tgatool; NO_LIMIT: none).

    Raises Error for a file that cannot be read or that the filter refuses, ValueError or
    TypeError for bad arguments.
    """
    options = load_options(rows, mode, max_bytes, max_pixels, alpha)
    return array_of(_source_of(file, options).picture(options))


def loads(data: Buffer, *, rows: Optional[Tuple[int, Optional[int]]] = None, mode: str = "direct",
          alpha: str = "auto", max_bytes: Optional[int] = None, max_pixels: Optional[int] = None) -> Pixels:
    """Reads a TGA file held in memory (bytes, bytearray, memoryview or any other buffer; one
    whose bytes are not contiguous is copied) into an array; the arguments and errors are those
    of load()."""
    options = load_options(rows, mode, max_bytes, max_pixels, alpha)
    return array_of(Source.of_buffer(data).picture(options))


def load_thumbnail(file: Union[Path, Readable], *, rows: Optional[Tuple[int, Optional[int]]] = None,
                   mode: str = "direct", alpha: str = "auto", max_bytes: Optional[int] = None,
                   max_pixels: Optional[int] = None) -> Pixels:
    """Reads a TGA file's postage stamp, the small copy of the picture (at most 255 x 255, 64 x 64
    as the library writes it) a TGA 2.0 file may carry, into an array as load() reads the
    picture: the same colour map, origin and alpha, the same arguments (`rows` counts the
    stamp's rows).

    Raises Error (its `code` TGA_HOST_ERROR_UNSUPPORTED) for a file without a stamp that lies
    whole in it; info() says beforehand (postage_stamp_width and postage_stamp_height)."""
    options = load_options(rows, mode, max_bytes, max_pixels, alpha)
    # The picture's limits are no bound of its stamp's.
    return array_of(_source_of(file, None).picture(options, stamp=True))


def loads_thumbnail(data: Buffer, *, rows: Optional[Tuple[int, Optional[int]]] = None, mode: str = "direct",
                    alpha: str = "auto", max_bytes: Optional[int] = None,
                    max_pixels: Optional[int] = None) -> Pixels:
    """The postage stamp of a TGA file held in memory, as load_thumbnail() reads it."""
    options = load_options(rows, mode, max_bytes, max_pixels, alpha)
    return array_of(Source.of_buffer(data).picture(options, stamp=True))


def load_indexed(file: Union[Path, Readable], *, rows: Optional[Tuple[int, Optional[int]]] = None,
                 alpha: str = "auto", max_bytes: Optional[int] = None,
                 max_pixels: Optional[int] = None) -> Tuple[Pixels, Pixels]:
    """Reads a colour-mapped TGA file as its palette indices and its palette: (indices, palette),
    uint8 arrays of shape (height, width), top row first, and (entries, 3), or (entries, 4) where
    an entry is not opaque. palette[indices] has the pixels load(file, mode="rgba") gives (less
    the alpha channel, where every entry is opaque). Indices past the file's colour map get
    black entries, as every reader shows them. A grey file gives its levels and the grey ramp
    (entry i the grey i). The arguments are those of load().

    Raises Error (its `code` TGA_HOST_ERROR_UNSUPPORTED) for a file of other pixels, besides
    load()'s errors."""
    options = indexed_options(rows, max_bytes, max_pixels, alpha)
    source = _source_of(file, options)
    return indexed_of(source.picture(options), source.name)


def loads_indexed(data: Buffer, *, rows: Optional[Tuple[int, Optional[int]]] = None, alpha: str = "auto",
                  max_bytes: Optional[int] = None, max_pixels: Optional[int] = None) -> Tuple[Pixels, Pixels]:
    """The indices and palette of a colour-mapped TGA file held in memory, as load_indexed()
    reads them."""
    options = indexed_options(rows, max_bytes, max_pixels, alpha)
    return indexed_of(Source.of_buffer(data).picture(options), None)


def _picture_and_pixels(array, palette):
    """The TgaPicture a save is handed and the array it points into (kept alive by the caller)."""
    return picture_of(array) if palette is None else indexed_picture_of(array, palette)


def _plan(picture, options, name, stacklevel):
    """The save's plan from the host library, its losses warned of as every host words them; the
    options take it, so the save neither scans the picture again nor words them otherwise. The
    caller releases it."""
    plan, error = TgaSavePlan(), TgaHostError()
    checked = lib.TgaPictureCheckSave(ctypes.byref(picture), options.depth, ctypes.byref(plan), ctypes.byref(error))
    if checked != TGA_HOST_OK:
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


def save(file: Union[Path, Writable], array: Any, *, depth: Optional[int] = None, rle: Optional[bool] = None,
         origin: Optional[str] = None, thumbnail: bool = False, plain: bool = False, author: Optional[Text] = None,
         comment: Optional[Comment] = None, image_id: Optional[Union[Buffer, str]] = None,
         palette: Optional[Any] = None) -> None:
    """Writes a uint8 array of shape (height, width) or (height, width, 1 to 4 channels) as a TGA
    file: 1 channel is grey, 2 grey + alpha, 3 RGB, 4 RGBA, top row first.

    file: a path, replaced whole or left as it was (the file is written as a temporary beside it
        and renamed over it when complete), or a file object to write the file's bytes to.
    depth: 8, 16, 24 or 32 bits per pixel; None chooses as tgatool's encode does (8 for grey, 32
        with an alpha channel, else 24). 8 bits keeps grey levels, or at most 256 opaque colours;
        16 keeps the top five bits of each channel and alpha as one bit (128 or more); 24 drops
        alpha.
    rle: run-length encode the pixels; None: uncompressed, as every host of the library saves
        unless asked. rle, thumbnail and plain take True, False or None, else TypeError.
    origin: "top-left" (None: the default, which every reader shows upright) or
        "bottom-left": the row the file stores first.
    thumbnail: add a postage stamp, a copy of the picture of at most 64 x 64 pixels.
    author: the extension area's author, at most 40 printable ASCII characters.
    comment: up to four comment lines of at most 80 printable ASCII characters: a str split at
        its line breaks, or a list of lines.
    image_id: the image ID after the header: up to 255 bytes of anything (a str is taken as
        UTF-8).
    palette: a uint8 array of shape (entries, 3) or (entries, 4), 1 to 256 entries: the array
        (of one channel) holds indices into it, as load_indexed() gives them, and is saved as a
        colour-mapped file (indices past the palette are black). 8 bits, the default, keeps the
        indices and the palette's colours; it holds no transparency, and a palette whose
        entries in use are not all opaque saves at 32 bits by default. 16, 24 and 32 bits save
        palette[array].
    plain: the filter's bytes alone: no extension area or footer, alpha bits undeclared (with
        origin="bottom-left" exactly the filter's bytes); takes no thumbnail, author, comment or
        image ID.

    Unless plain, the file ends with a TGA 2.0 extension area (the software, the date of the
    save or SOURCE_DATE_EPOCH, what the alpha bits hold, and what is given above) and footer.
    A depth that loses alpha (16 or 24 bits of a picture with transparency) warns with a
    UserWarning saying what is lost.

    Raises ValueError for an array the depth cannot hold or with no pixels (0 rows or 0
    columns) and for options the library refuses (naming the field and its rule), TypeError for
    arguments of the wrong type, and Error (an OSError, with errno and filename) when the file
    cannot be written: the OSError subclass Python raises for that errno (PermissionError,
    FileNotFoundError, IsADirectoryError, ...), plain Error for the rest (a full disk:
    errno.ENOSPC).
    """
    options = save_options(depth, rle, origin=origin, thumbnail=thumbnail, plain=plain, author=author,
                           comment=comment, image_id=image_id)
    if not hasattr(file, "write"):
        path_bytes(file)
    # `pixels` holds what the picture points into, alive until the call has returned.
    picture, pixels = _picture_and_pixels(array, palette)
    if hasattr(file, "write"):
        file.write(picture_bytes(picture, options, 2))
    else:
        save_picture(file, picture, options, 2)


def dumps(array: Any, *, depth: Optional[int] = None, rle: Optional[bool] = None, origin: Optional[str] = None,
          thumbnail: bool = False, plain: bool = False, author: Optional[Text] = None,
          comment: Optional[Comment] = None, image_id: Optional[Union[Buffer, str]] = None,
          palette: Optional[Any] = None, max_bytes: Optional[int] = None) -> bytes:
    """The bytes of the TGA file save() would write, with the same arguments; max_bytes bounds
    the file's size (None: 1 GiB)."""
    options = save_options(depth, rle, max_bytes, origin=origin, thumbnail=thumbnail, plain=plain, author=author,
                           comment=comment, image_id=image_id)
    picture, pixels = _picture_and_pixels(array, palette)
    return picture_bytes(picture, options, 2)
