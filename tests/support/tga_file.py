"""TGA files built from their parts for the Python tests of every part: the header, the image ID,
the colour map, raw and RLE pixels, the postage stamp, the extension area and the footer, each
laid out with the offsets, sizes, types and signature of include/TgaFormat.h (read by
tga_test_support), so that a test names what a file holds and never where it goes.

Every field defaults to zero (the version letter to the blank a writer without one stores), and
nothing is checked: a test may build a file that lies, and most that are refused do.
"""

import struct

from tga_test_support import FOOTER_SIGNATURE, TGA

TRUE_COLOUR = TGA["TGA_TYPE_TRUE_COLOUR"]
RLE = TGA["TGA_TYPE_RLE_BIT"]
TOP_TO_BOTTOM = TGA["TGA_DESCRIPTOR_TOP_TO_BOTTOM"]


def header(image_type, width, height, depth, descriptor=0, id_length=0, map_type=None, first_entry=0,
           map_length=0, entry_size=0, x_origin=0, y_origin=0):
    """The header; without a map type, the file has a colour map when it gives a map length."""
    if map_type is None:
        map_type = TGA["TGA_HAS_COLOUR_MAP"] if map_length else TGA["TGA_NO_COLOUR_MAP"]
    out = bytearray(TGA["TGA_HEADER_SIZE"])
    out[TGA["TGA_ID_LENGTH_AT"]] = id_length
    out[TGA["TGA_COLOUR_MAP_TYPE_AT"]] = map_type
    out[TGA["TGA_IMAGE_TYPE_AT"]] = image_type
    struct.pack_into("<H", out, TGA["TGA_FIRST_ENTRY_INDEX_AT"], first_entry)
    struct.pack_into("<H", out, TGA["TGA_COLOUR_MAP_LENGTH_AT"], map_length)
    out[TGA["TGA_ENTRY_SIZE_AT"]] = entry_size
    struct.pack_into("<H", out, TGA["TGA_X_ORIGIN_AT"], x_origin)
    struct.pack_into("<H", out, TGA["TGA_Y_ORIGIN_AT"], y_origin)
    struct.pack_into("<H", out, TGA["TGA_WIDTH_AT"], width)
    struct.pack_into("<H", out, TGA["TGA_HEIGHT_AT"], height)
    out[TGA["TGA_PIXEL_DEPTH_AT"]] = depth
    out[TGA["TGA_DESCRIPTOR_AT"]] = descriptor
    return bytes(out)


def tga_file(image_type, width, height, depth, descriptor=0, pixels=b"", colour_map=b"", map_type=None,
             map_length=0, entry_size=0, first_entry=0, image_id=b"", x_origin=0, y_origin=0):
    """The header, the image ID, the colour map and the pixels as given (raw, or the packets of
    run_packet and raw_packet). Without a map type, the file has a colour map when it carries
    map bytes."""
    if map_type is None:
        map_type = TGA["TGA_HAS_COLOUR_MAP"] if colour_map else TGA["TGA_NO_COLOUR_MAP"]
    return header(image_type, width, height, depth, descriptor, len(image_id), map_type, first_entry, map_length,
                  entry_size, x_origin, y_origin) + image_id + colour_map + pixels


def run_packet(count, pixel):
    """An RLE packet of `count` (1 to 128) copies of one stored pixel."""
    return bytes([TGA["TGA_PACKET_RUN_BIT"] | (count - 1)]) + pixel


def raw_packet(*pixels):
    """An RLE packet of 1 to 128 stored pixels as they are."""
    return bytes([len(pixels) - 1]) + b"".join(pixels)


def postage_stamp(width, height, pixels):
    """A postage stamp: its two size bytes and its pixels, stored as the picture's are."""
    return bytes([width, height]) + pixels


def extension_area(size=None, author=b"", comments=(), date=(0,) * 6, job=b"", job_time=(0, 0, 0), software=b"",
                   version=0, letter=b" ", key_colour=0, pixel_aspect=(0, 0), gamma=(0, 0),
                   colour_correction_offset=0, stamp_offset=0, scan_line_offset=0, attribute_type=0):
    """A TGA 2.0 extension area; `size` is the size it claims (its own size unless given),
    `date` the six words as stored (month, day, year, hour, minute, second), texts are cut to
    their fields."""
    area = bytearray(TGA["TGA_EXTENSION_SIZE"])
    struct.pack_into("<H", area, TGA["TGA_EXTENSION_SIZE_AT"], TGA["TGA_EXTENSION_SIZE"] if size is None else size)

    def text(at, field, value):
        area[at:at + min(len(value), field)] = value[:field]

    text(TGA["TGA_EXTENSION_AUTHOR_AT"], TGA["TGA_EXTENSION_TEXT_SIZE"], author)
    for line, comment in enumerate(comments):
        text(TGA["TGA_EXTENSION_COMMENTS_AT"] + line * TGA["TGA_EXTENSION_COMMENT_SIZE"],
             TGA["TGA_EXTENSION_COMMENT_SIZE"], comment)
    struct.pack_into("<6H", area, TGA["TGA_EXTENSION_DATE_AT"], *date)
    text(TGA["TGA_EXTENSION_JOB_AT"], TGA["TGA_EXTENSION_TEXT_SIZE"], job)
    struct.pack_into("<3H", area, TGA["TGA_EXTENSION_JOB_TIME_AT"], *job_time)
    text(TGA["TGA_EXTENSION_SOFTWARE_AT"], TGA["TGA_EXTENSION_TEXT_SIZE"], software)
    struct.pack_into("<H", area, TGA["TGA_EXTENSION_VERSION_AT"], version)
    area[TGA["TGA_EXTENSION_VERSION_LETTER_AT"]] = letter[0]
    struct.pack_into("<I", area, TGA["TGA_EXTENSION_KEY_COLOUR_AT"], key_colour)
    struct.pack_into("<2H", area, TGA["TGA_EXTENSION_PIXEL_ASPECT_AT"], *pixel_aspect)
    struct.pack_into("<2H", area, TGA["TGA_EXTENSION_GAMMA_AT"], *gamma)
    struct.pack_into("<I", area, TGA["TGA_EXTENSION_COLOUR_CORRECTION_AT"], colour_correction_offset)
    struct.pack_into("<I", area, TGA["TGA_EXTENSION_POSTAGE_STAMP_AT"], stamp_offset)
    struct.pack_into("<I", area, TGA["TGA_EXTENSION_SCAN_LINE_AT"], scan_line_offset)
    area[TGA["TGA_EXTENSION_ATTRIBUTE_TYPE_AT"]] = attribute_type
    return bytes(area)


def footer(extension_offset=0, developer_offset=0):
    """The TGA 2.0 footer: where the extension area and the developer directory begin (0: none),
    then the signature."""
    out = bytearray(TGA["TGA_FOOTER_SIZE"])
    struct.pack_into("<I", out, TGA["TGA_FOOTER_EXTENSION_OFFSET_AT"], extension_offset)
    struct.pack_into("<I", out, TGA["TGA_FOOTER_DEVELOPER_OFFSET_AT"], developer_offset)
    out[TGA["TGA_FOOTER_SIGNATURE_AT"]:] = FOOTER_SIGNATURE
    return bytes(out)


def with_tga2_ending(body, area=None, stamp=b"", extension_offset=None, **fields):
    """`body` with a postage stamp (from postage_stamp), an extension area of `fields` (or `area`
    as given) that points at the stamp, and the footer that points at the area (or at
    `extension_offset`)."""
    if area is None and (fields or stamp):
        area = extension_area(stamp_offset=len(body) if stamp else 0, **fields)
    at = len(body) + len(stamp)
    if extension_offset is None:
        extension_offset = at if area else 0
    return body + stamp + (area or b"") + footer(extension_offset)
