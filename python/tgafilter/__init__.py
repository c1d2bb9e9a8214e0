"""TGA images as numpy arrays, through the TGA filter's host library (libtgahost).

    image = tgafilter.load("a.tga")                  # (height, width, channels) uint8, top row first
    band = tgafilter.load("huge.tga", rows=(0, 100)) # only those rows
    tgafilter.save("b.tga", image, depth=24, rle=True)
    data = tgafilter.dumps(image)
    again = tgafilter.loads(data)
    facts = tgafilter.info("a.tga")                  # what `tgatool info --json` reports
    tgafilter.save("c.tga", image, author="A. Painter", comment=["line 1", "line 2"], thumbnail=True)
    stamp = tgafilter.load_thumbnail("c.tga")        # the file's postage stamp
    indices, palette = tgafilter.load_indexed("d.tga")  # a colour-mapped file, as it stands
    tgafilter.save("e.tga", indices, palette=palette)

Each function is one call into the host library, made through ctypes, which releases the GIL for
the length of the call: threads load and save files in parallel. A loaded array is a view of the
library's own pixel storage, released when the array and every view of it are gone.
"""

from . import _location, _records
from ._api import dumps, info, load, load_indexed, load_thumbnail, loads, loads_indexed, loads_thumbnail, save
from ._errors import SUBCLASSES as _ERROR_SUBCLASSES, Error, _rebuild_error
from ._library import filter_library, host_library

__all__ = ["Error", "NO_LIMIT", "info", "load", "loads", "load_indexed", "loads_indexed", "load_thumbnail",
           "loads_thumbnail", "save", "dumps"]

__version__ = _location.VERSION

# A limit that never refuses anything (the library's TGA_HOST_NO_LIMIT).
NO_LIMIT = _records.TGA_HOST_NO_LIMIT

# Shown as the package's own (tgafilter.Error in a traceback, tgafilter.load in help()), and
# pickled under the package's name, where unpickling finds them. The Error subclasses
# (tgafilter.FileNotFoundError, ...) are public there but left out of __all__: a star import
# would hide Python's own classes of those names.
for _own in [Error, _rebuild_error, info, load, loads, load_indexed, loads_indexed, load_thumbnail,
             loads_thumbnail, save, dumps] + _ERROR_SUBCLASSES:
    _own.__module__ = __name__
    globals().setdefault(_own.__name__, _own)
del _own
