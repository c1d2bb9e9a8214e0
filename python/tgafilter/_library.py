"""The host library, opened once with the prototypes of the functions the package calls, and
the one host handle every call goes through."""
import ctypes
import os

from . import _location
from ._records import TGA_HOST_SONAME, TgaBytes, TgaFileCheck, TgaFileFacts, TgaHostError, TgaLoadOptions, \
    TgaMetadata, TgaPicture, TgaSaveOptions, TgaSavePlan

# A host library chosen by the user: the path of its file.
LIBRARY_SETTING = "TGAFILTER_LIBRARY"


def _library_path():
    """The host library to open: the user's setting, else the one this copy was built beside,
    else the name the system's loader finds (LD_LIBRARY_PATH, then the ld.so cache)."""
    chosen = os.environ.get(LIBRARY_SETTING)
    if chosen:
        return chosen
    if _location.LIBRARY_DIR:
        here = os.path.dirname(os.path.abspath(__file__))
        return os.path.normpath(os.path.join(here, _location.LIBRARY_DIR, TGA_HOST_SONAME))
    return TGA_HOST_SONAME


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _file_of(function):
    """The path of the library file that holds a loaded function, as the loader found it."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
    except AttributeError:
        return None
    dladdr.restype, dladdr.argtypes = ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    info = _DlInfo()
    if not dladdr(ctypes.cast(function, ctypes.c_void_p), ctypes.byref(info)) or not info.dli_fname:
        return None
    return os.path.abspath(os.fsdecode(info.dli_fname))


def _open_library():
    path = _library_path()
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        hint = "" if os.environ.get(LIBRARY_SETTING) or _location.LIBRARY_DIR else (
            "; install the TGA filter's libraries where the system finds libraries (then run ldconfig), "
            "or set %s to the path of %s" % (LIBRARY_SETTING, TGA_HOST_SONAME))
        raise ImportError("tgafilter: cannot load the host library %s: %s%s" % (path, error, hint)) from None
    p, i32, u64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint64
    err = ctypes.POINTER(TgaHostError)
    picture = ctypes.POINTER(TgaPicture)
    signatures = {
        "TgaHostOpen": (p, [ctypes.c_char_p, err]),
        "TgaHostFilterPath": (ctypes.c_char_p, [p]),
        "TgaLoadOptionsInit": (None, [ctypes.POINTER(TgaLoadOptions)]),
        "TgaHostLoad": (i32, [p, ctypes.c_char_p, ctypes.POINTER(TgaLoadOptions), picture, err]),
        "TgaHostLoadMemory": (i32, [p, p, u64, ctypes.POINTER(TgaLoadOptions), picture, err]),
        "TgaHostLoadPostageStamp": (i32, [p, ctypes.c_char_p, ctypes.POINTER(TgaLoadOptions), picture, err]),
        "TgaHostLoadPostageStampMemory": (i32, [p, p, u64, ctypes.POINTER(TgaLoadOptions), picture, err]),
        "TgaPictureFree": (None, [picture]),
        "TgaPictureCheckSave": (i32, [picture, i32, ctypes.POINTER(TgaSavePlan), err]),
        "TgaSavePlanFree": (None, [ctypes.POINTER(TgaSavePlan)]),
        "TgaSaveOptionsInit": (None, [ctypes.POINTER(TgaSaveOptions)]),
        "TgaMetadataInit": (None, [ctypes.POINTER(TgaMetadata)]),
        "TgaSaveOptionsCheck": (i32, [ctypes.POINTER(TgaSaveOptions), err]),
        "TgaHostSave": (i32, [p, picture, ctypes.c_char_p, ctypes.POINTER(TgaSaveOptions), err]),
        "TgaHostSaveMemory": (i32, [p, picture, ctypes.POINTER(TgaSaveOptions), ctypes.POINTER(TgaBytes), err]),
        "TgaBytesFree": (None, [ctypes.POINTER(TgaBytes)]),
        "TgaHostInfo": (i32, [p, ctypes.c_char_p, ctypes.POINTER(TgaFileFacts), err]),
        "TgaHostInfoMemory": (i32, [p, p, u64, ctypes.POINTER(TgaFileFacts), err]),
        "TgaHostStreamBound": (i32, [p, p, u64, ctypes.POINTER(TgaLoadOptions), ctypes.POINTER(ctypes.c_uint64), err]),
        "TgaFileFactsToJson": (u64, [ctypes.POINTER(TgaFileFacts), ctypes.c_char_p, ctypes.c_char_p, u64]),
        "TgaHostCheckFile": (i32, [p, ctypes.c_char_p, ctypes.POINTER(TgaFileFacts), ctypes.POINTER(TgaFileCheck),
                                   err]),
        "TgaHostCheckFileMemory": (i32, [p, p, u64, ctypes.POINTER(TgaFileFacts), ctypes.POINTER(TgaFileCheck), err]),
        "TgaFileCheckToJson": (u64, [ctypes.POINTER(TgaFileCheck), ctypes.POINTER(TgaFileFacts), ctypes.c_char_p,
                                     ctypes.c_char_p, u64]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype, function.argtypes = result, arguments
    return library, _file_of(library.TgaHostOpen) or path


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
