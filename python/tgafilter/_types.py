"""The types the public functions' hints name."""
import os
from typing import Any, Protocol, Union

import numpy as np
import numpy.typing

# A file's name: what open() takes.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A loaded picture: uint8 samples of shape (height, width, channels).
Pixels = numpy.typing.NDArray[np.uint8]
# The bytes of a file in memory: bytes, bytearray, memoryview, an array or any other buffer.
Buffer = Any


class Readable(Protocol):
    def read(self) -> bytes: ...


class Writable(Protocol):
    def write(self, data: bytes) -> Any: ...
