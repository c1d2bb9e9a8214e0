"""The host library, opened once with the prototypes of the functions the package calls, and
the one host handle every call goes through."""
import ctypes
import os

from . import _location
from ._records import TgaBytes, TgaFileFacts, TgaHostError, TgaLoadOptions, TgaPicture, TgaSaveOptions, TgaSavePlan


def _open_library():
    path = _location.host_library()
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError("tgafilter: cannot load the host library %s: %s" % (path, error)) from None
    p, i32, u64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint64
    err = ctypes.POINTER(TgaHostError)
    picture = ctypes.POINTER(TgaPicture)
    signatures = {
        "TgaHostOpen": (p, [ctypes.c_char_p, err]),
        "TgaHostFilterPath": (ctypes.c_char_p, [p]),
        "TgaLoadOptionsDefault": (TgaLoadOptions, []),
        "TgaHostLoad": (i32, [p, ctypes.c_char_p, ctypes.POINTER(TgaLoadOptions), picture, err]),
        "TgaHostLoadMemory": (i32, [p, p, u64, ctypes.POINTER(TgaLoadOptions), picture, err]),
        "TgaPictureFree": (None, [picture]),
        "TgaCheckSave": (i32, [picture, i32, ctypes.POINTER(TgaSavePlan), err]),
        "TgaSavePlanFree": (None, [ctypes.POINTER(TgaSavePlan)]),
        "TgaHostSave": (i32, [p, picture, ctypes.c_char_p, ctypes.POINTER(TgaSaveOptions), err]),
        "TgaHostSaveMemory": (i32, [p, picture, ctypes.POINTER(TgaSaveOptions), ctypes.POINTER(TgaBytes), err]),
        "TgaBytesFree": (None, [ctypes.POINTER(TgaBytes)]),
        "TgaHostInfo": (i32, [p, ctypes.c_char_p, ctypes.POINTER(TgaFileFacts), err]),
        "TgaFileFactsToJson": (u64, [ctypes.POINTER(TgaFileFacts), ctypes.c_char_p, ctypes.c_char_p, u64]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype, function.argtypes = result, arguments
    return library, path


def _open_host():
    error = TgaHostError()
    handle = lib.TgaHostOpen(None, ctypes.byref(error))
    if not handle:
        raise ImportError("tgafilter: " + error.message.decode("utf-8", "replace"))
    return handle


lib, host_library = _open_library()
host = _open_host()
# The filter library the host library loaded, from beside itself.
filter_library = os.fsdecode(lib.TgaHostFilterPath(host))
