"""The types the public functions' hints name."""
import os
from typing import Any, List, Protocol, Tuple, Union

import numpy as np
import numpy.typing

# A file's name: what open() takes.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A loaded picture: uint8 samples of shape (height, width, channels).
Pixels = numpy.typing.NDArray[np.uint8]
# The bytes of a file in memory: bytes, bytearray, memoryview, an array or any other buffer.
Buffer = Any
# A text of the extension area, and a comment: one text split at its line breaks, or its lines.
Text = Union[str, bytes]
Comment = Union[Text, List[Text], Tuple[Text, ...]]


class Readable(Protocol):
    def read(self) -> bytes: ...


class Writable(Protocol):
    def write(self, data: bytes) -> Any: ...
