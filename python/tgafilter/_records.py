"""The host library's C records and constants, field for field and value for value as in
TgaHost.h; the layout test compares the records with the C compiler's."""
import ctypes

# The host library whose records these are: its ABI's name (the build's SONAME, which the
# package test compares).
TGA_HOST_SONAME = "libtgahost.so.2"

# ---------------------------------------------------------------------------- results

TGA_HOST_OK = 0
TGA_HOST_ERROR_FILTER = 1
TGA_HOST_ERROR_ARGUMENT = 2
TGA_HOST_ERROR_LIMIT = 3
TGA_HOST_ERROR_NO_MEMORY = 4
TGA_HOST_ERROR_UNSUPPORTED = 5
TGA_HOST_ERROR_FILE = 6
TGA_HOST_ERROR_LIBRARY = 7
TGA_HOST_ERROR_INCONSISTENT = 8

TGA_HOST_MESSAGE_CAPACITY = 512


class TgaHostError(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int32),
                ("hasStatus", ctypes.c_int32),
                ("status", ctypes.c_int32),
                ("systemError", ctypes.c_int32),
                ("message", ctypes.c_char * TGA_HOST_MESSAGE_CAPACITY)]


# ---------------------------------------------------------------------------- pictures

TGA_FORM_GREY = 1
TGA_FORM_GREY_ALPHA = 2
TGA_FORM_INDEXED = 3
TGA_FORM_RGB = 4
TGA_FORM_RGBA = 5


class TgaPicture(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32),
                ("height", ctypes.c_int32),
                ("form", ctypes.c_int32),
                ("channels", ctypes.c_int32),
                ("stride", ctypes.c_int64),
                ("pixels", ctypes.c_void_p),
                ("paletteSize", ctypes.c_int32),
                ("palette", (ctypes.c_uint8 * 4) * 256),
                ("imageHeight", ctypes.c_int32),
                ("firstRow", ctypes.c_int32),
                ("storage", ctypes.c_void_p)]


# ---------------------------------------------------------------------------- what a file says

TGA_HOST_TEXT_CAPACITY = 128
TGA_HOST_IMAGE_ID_CAPACITY = 511
TGA_EXTENSION_COMMENT_LINES = 4
TGA_EXTENSION_COMMENT_SIZE = 81
TGA_HOST_COMMENT_CAPACITY = 2 * TGA_EXTENSION_COMMENT_SIZE

TGA_FILE_ALPHA_NONE = 0
TGA_FILE_ALPHA_STRAIGHT = 1
TGA_FILE_ALPHA_PREMULTIPLIED = 2
TGA_FILE_ALPHA_UNDECLARED = 3


class TgaFileFacts(ctypes.Structure):
    _fields_ = [("formatId", ctypes.c_int32),
                ("width", ctypes.c_int32),
                ("height", ctypes.c_int32),
                ("bitsPerPixel", ctypes.c_int32),
                ("imageSize", ctypes.c_uint64),
                ("compression", ctypes.c_char * 64),
                ("viewPerspective", ctypes.c_int32),
                ("paletteFlag", ctypes.c_int32),
                ("flags", ctypes.c_int32),
                ("imageType", ctypes.c_int32),
                ("colourMapType", ctypes.c_int32),
                ("firstEntryIndex", ctypes.c_int32),
                ("colourMapLength", ctypes.c_int32),
                ("entrySize", ctypes.c_int32),
                ("xOrigin", ctypes.c_int32),
                ("yOrigin", ctypes.c_int32),
                ("descriptor", ctypes.c_int32),
                ("attributeBits", ctypes.c_int32),
                ("rightToLeft", ctypes.c_int32),
                ("topToBottom", ctypes.c_int32),
                ("form", ctypes.c_int32),
                ("fileSize", ctypes.c_uint64),
                ("idLength", ctypes.c_int32),
                ("idIsText", ctypes.c_int32),
                ("imageId", ctypes.c_char * TGA_HOST_IMAGE_ID_CAPACITY),
                ("hasFooter", ctypes.c_int32),
                ("extensionOffset", ctypes.c_uint32),
                ("developerOffset", ctypes.c_uint32),
                ("hasExtension", ctypes.c_int32),
                ("author", ctypes.c_char * TGA_HOST_TEXT_CAPACITY),
                ("date", ctypes.c_char * 40),
                ("software", ctypes.c_char * TGA_HOST_TEXT_CAPACITY),
                ("comments", (ctypes.c_char * TGA_HOST_COMMENT_CAPACITY) * TGA_EXTENSION_COMMENT_LINES),
                ("jobName", ctypes.c_char * TGA_HOST_TEXT_CAPACITY),
                ("jobTime", ctypes.c_char * 24),
                ("keyColour", ctypes.c_uint32),
                ("pixelAspectNumerator", ctypes.c_int32),
                ("pixelAspectDenominator", ctypes.c_int32),
                ("gammaNumerator", ctypes.c_int32),
                ("gammaDenominator", ctypes.c_int32),
                ("colourCorrectionOffset", ctypes.c_uint32),
                ("postageStampOffset", ctypes.c_uint32),
                ("scanLineOffset", ctypes.c_uint32),
                ("postageStampWidth", ctypes.c_int32),
                ("postageStampHeight", ctypes.c_int32),
                ("attributeType", ctypes.c_int32),
                ("alpha", ctypes.c_int32),
                ("problems", ctypes.c_char * TGA_HOST_MESSAGE_CAPACITY)]


# ---------------------------------------------------------------------------- loading

TGA_LOAD_NATIVE = 0
TGA_LOAD_DIRECT = 1
TGA_LOAD_RGB_OR_RGBA = 2
TGA_LOAD_RGBA = 3

TGA_HOST_DEFAULT_MAX_BYTES = 2**30
TGA_HOST_DEFAULT_MAX_PIXELS = 178956970
TGA_ALPHA_AUTO = 0
TGA_ALPHA_KEEP = 1
TGA_ALPHA_OPAQUE = 2

TGA_HOST_NO_LIMIT = 2**64 - 1


class TgaLoadOptions(ctypes.Structure):
    _fields_ = [("form", ctypes.c_int32),
                ("firstRow", ctypes.c_int32),
                ("rowCount", ctypes.c_int32),
                ("readBufferSize", ctypes.c_int32),
                ("maxBytes", ctypes.c_uint64),
                ("maxPixels", ctypes.c_uint64),
                ("threads", ctypes.c_int32),
                ("alpha", ctypes.c_int32)]


# ---------------------------------------------------------------------------- saving

# Saves are uncompressed unless asked otherwise, in every host.
TGA_HOST_DEFAULT_RLE = 0


class TgaSavePlan(ctypes.Structure):
    _fields_ = [("depth", ctypes.c_int32),
                ("losses", ctypes.c_int32),
                ("warning", ctypes.c_char * TGA_HOST_MESSAGE_CAPACITY),
                ("picture", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


TGA_SAVE_TOP_LEFT = 0
TGA_SAVE_BOTTOM_LEFT = 1

# The most bytes an image ID holds (TgaFormat.h).
TGA_MAX_ID_LENGTH = 255
# The most entries a colour map for 8-bit indices needs (TgaFormat.h).
TGA_MAX_COLOURS = 256

# The header (TgaFormat.h): its size, where a stream's first bytes tell a TGA file, and the image
# types it may name (the three kinds of pixel, each also in its RLE form).
TGA_HEADER_SIZE = 18
TGA_COLOUR_MAP_TYPE_AT = 1
TGA_IMAGE_TYPE_AT = 2
TGA_HAS_COLOUR_MAP = 1
TGA_TYPE_COLOUR_MAPPED = 1
TGA_TYPE_TRUE_COLOUR = 2
TGA_TYPE_GREY = 3
TGA_TYPE_RLE_BIT = 0x08


class TgaMetadata(ctypes.Structure):
    _fields_ = [("author", ctypes.c_char_p),
                ("comments", ctypes.c_char_p * 4),
                ("jobName", ctypes.c_char_p),
                ("jobHours", ctypes.c_int32),
                ("jobMinutes", ctypes.c_int32),
                ("jobSeconds", ctypes.c_int32),
                ("aspectNumerator", ctypes.c_int32),
                ("aspectDenominator", ctypes.c_int32),
                ("gammaNumerator", ctypes.c_int32),
                ("gammaDenominator", ctypes.c_int32),
                ("hasKeyColour", ctypes.c_int32),
                ("keyColour", ctypes.c_uint8 * 4),
                ("time", ctypes.c_int64),
                ("imageId", ctypes.POINTER(ctypes.c_uint8)),
                ("imageIdLength", ctypes.c_int32)]


class TgaSaveOptions(ctypes.Structure):
    _fields_ = [("depth", ctypes.c_int32),
                ("rle", ctypes.c_int32),
                ("maxBytes", ctypes.c_uint64),
                ("plan", ctypes.c_void_p),
                ("origin", ctypes.c_int32),
                ("plain", ctypes.c_int32),
                ("thumbnail", ctypes.c_int32),
                ("metadata", ctypes.POINTER(TgaMetadata))]


class TgaFileCheck(ctypes.Structure):
    _fields_ = [("damaged", ctypes.c_int32),
                ("pixelsEnd", ctypes.c_uint64),
                ("problems", ctypes.c_char * TGA_HOST_MESSAGE_CAPACITY)]


class TgaBytes(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p),
                ("size", ctypes.c_uint64),
                ("name", ctypes.c_char * 40)]
