"""tgafilter.Error, the OSError subclasses that let `except FileNotFoundError` and the like
catch it as they would for open(), and the exception for a failed call's TgaHostError."""
import errno as _errno
import os

from ._records import TGA_HOST_ERROR_ARGUMENT, TGA_HOST_ERROR_FILTER, TGA_HOST_ERROR_NO_MEMORY, \
    TGA_HOST_ERROR_UNSUPPORTED


class Error(OSError):
    """A file that cannot be read or written, or that the filter refuses.

    `status` is the filter's status (an int, STATUS_* of TgaFilter.h) when it gave one, else
    None; `code` the host library's TGA_HOST_ERROR_* code; `errno` the system's reason for a
    file that cannot be opened, else None; `filename` the file concerned (None for memory).
    """

    def __init__(self, message, *, status=None, code=TGA_HOST_ERROR_FILTER, errno=None, filename=None):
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


def _subclass(builtin):
    name = builtin.__name__
    return type(name, (Error, builtin), {"__doc__": "tgafilter.Error that is also a %s." % name})


# For each system error, the OSError subclass open() would raise for it (FileNotFoundError for
# ENOENT, PermissionError for EACCES and EPERM, ...), joined with Error under the same name, so
# that `except FileNotFoundError` or `except PermissionError` catch the package's errors as they
# would Python's, and a traceback says tgafilter.FileNotFoundError.
_OWN = {builtin: _subclass(builtin) for builtin in (
    FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError, FileExistsError, InterruptedError,
    BlockingIOError, TimeoutError, ChildProcessError, ProcessLookupError, ConnectionError, BrokenPipeError,
    ConnectionAbortedError, ConnectionRefusedError, ConnectionResetError)}
# Every Error subclass, for the package to show under its own name (and pickle).
SUBCLASSES = sorted(_OWN.values(), key=lambda kind: kind.__name__)

_ERROR_OF_ERRNO = {}
for _number in _errno.errorcode:
    _builtin = type(OSError(_number, ""))
    if _builtin in _OWN:
        _ERROR_OF_ERRNO[_number] = _OWN[_builtin]
del _number, _builtin


def failure(error, filename, saving=False):
    """The Python exception for a failed call's TgaHostError."""
    message = error.message.decode("utf-8", "replace")
    code = error.code
    if code == TGA_HOST_ERROR_ARGUMENT or (saving and code == TGA_HOST_ERROR_UNSUPPORTED):
        # A picture the depth cannot hold, or a side too long for a TGA file: the array's fault.
        return ValueError(message)
    if code == TGA_HOST_ERROR_NO_MEMORY:
        return MemoryError(message)
    system = error.systemError or None
    kind = _ERROR_OF_ERRNO.get(system, Error)
    return kind(message, status=error.status if error.hasStatus else None, code=code, errno=system,
                filename=filename)
