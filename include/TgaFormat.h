/*
 * TgaFormat.h - the Truevision TGA file format, described once for every part of this project:
 * the filter, the host library, tgatool and the toolkit modules all take its numbers from here.
 *
 * A TGA file:
 *
 *   offset 0      18-byte header, little-endian fields:
 *                   0 ID length         1 colour-map type (0 none, 1 present)
 *                   2 image type        (1/2/3 colour-mapped/true-colour/grey; 9/10/11 the same, RLE)
 *                   3 first entry index (2)   5 colour-map length (2)   7 entry size in bits
 *                   8 x origin (2)     10 y origin (2)   12 width (2)   14 height (2)
 *                  16 pixel depth      17 descriptor (bits 0-3: attribute (alpha) bits per pixel,
 *                                         bit 4: right to left, bit 5: top to bottom)
 *   18            image ID, ID-length bytes
 *   18 + ID       colour map, length x ((entry size + 7) / 8) bytes, colours blue first
 *   ...           pixel data: rows of width x ((depth + 7) / 8) bytes, or RLE packets
 *   ...           optional, TGA 2.0: developer area, extension area (495 bytes), and a footer
 *                 (the last 26 bytes) that points at them
 *
 * An RLE packet is one header byte: bit 7 set for a run, the low seven bits plus one the pixel
 * count (1 to 128). A run carries one pixel value for all its pixels, a raw packet carries every
 * pixel. Packets may run on from one row into the next.
 *
 * 16-bit true-colour pixels are little-endian words: red, green, blue in 5 bits each from bit
 * 10 down, and bit 15 an attribute (alpha) bit where the descriptor declares one.
 *
 * The footer: extension-area offset (4), developer-directory offset (4), then the signature
 * "TRUEVISION-XFILE." and a NUL (18). An offset of 0 means the area is absent.
 *
 * The extension area, fields at their offsets from its start (texts are ASCII, NUL-padded):
 *     0 size (2) = 495            2 author (41)            43 comments, 4 lines of 81
 *   367 date: month, day, year, hour, minute, second (6 x 2)
 *   379 job name (41)           420 job time: hours, minutes, seconds (3 x 2)
 *   426 software ID (41)        467 software version x 100 (2), then a letter (1)
 *   470 key colour (4, stored as a 32-bit word: A, R, G, B from the top byte down)
 *   474 pixel aspect ratio (2 + 2)   478 gamma (2 + 2)   482 colour-correction table offset (4)
 *   486 postage-stamp offset (4)     490 scan-line table offset (4)   494 attribute type (1)
 * The postage stamp is a small copy of the picture in the file's own pixel form: its width and
 * height (1 byte each), then its pixels, uncompressed.
 *
 * This header compiles as C99 and as C++. Its last part says what the filter's FileInfo record
 * (TgaFilter.h) reports of a header.
 */
#ifndef TGA_FORMAT_H
#define TGA_FORMAT_H

#include <stdint.h>

#include "TgaFilter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The format's numbers: one enumeration, so that C++ may add them together ---- */
enum {
    /* the header, and where each field sits */
    TGA_HEADER_SIZE = 18,
    TGA_ID_LENGTH_AT = 0,
    TGA_COLOUR_MAP_TYPE_AT = 1,
    TGA_IMAGE_TYPE_AT = 2,
    TGA_FIRST_ENTRY_INDEX_AT = 3,
    TGA_COLOUR_MAP_LENGTH_AT = 5,
    TGA_ENTRY_SIZE_AT = 7,
    TGA_X_ORIGIN_AT = 8,
    TGA_Y_ORIGIN_AT = 10,
    TGA_WIDTH_AT = 12,
    TGA_HEIGHT_AT = 14,
    TGA_PIXEL_DEPTH_AT = 16,
    TGA_DESCRIPTOR_AT = 17,
    TGA_MAX_ID_LENGTH = 255,

    /* colour-map types */
    TGA_NO_COLOUR_MAP = 0,
    TGA_HAS_COLOUR_MAP = 1,

    /* image types: the three kinds of pixel, and the bit that makes each the RLE form (9, 10, 11) */
    TGA_TYPE_COLOUR_MAPPED = 1,
    TGA_TYPE_TRUE_COLOUR = 2,
    TGA_TYPE_GREY = 3,
    TGA_TYPE_RLE_BIT = 0x08,

    /* descriptor bits */
    TGA_DESCRIPTOR_ATTRIBUTE_BITS = 0x0F,
    TGA_DESCRIPTOR_RIGHT_TO_LEFT = 0x10,
    TGA_DESCRIPTOR_TOP_TO_BOTTOM = 0x20,
    TGA_DESCRIPTOR_ORIGIN_BITS = 0x30,

    /* RLE packet headers */
    TGA_PACKET_RUN_BIT = 0x80,
    TGA_PACKET_COUNT_BITS = 0x7F, /* pixel count less one */
    TGA_MAX_PACKET_PIXELS = 128,

    /* sizes and limits */
    TGA_MAX_SIDE = 65535,            /* width and height are 16-bit fields */
    TGA_MAX_COLOURS = 256,           /* palette entries a colour-mapped file may index */
    TGA_MAX_COLOUR_MAP_BYTES = 1024,
    TGA_MAX_ENTRY_BITS = 32,         /* the widest colour-map entry the format defines */
    TGA_MAX_PIXEL_BYTES = 32,        /* (255 + 7) / 8: the widest pixel a depth byte can claim */
    TGA_SIXTEEN_BIT_ALPHA = 0x8000,  /* the attribute bit of a 16-bit pixel */

    /* TGA 2.0: the footer */
    TGA_FOOTER_SIZE = 26,
    TGA_FOOTER_EXTENSION_OFFSET_AT = 0,
    TGA_FOOTER_DEVELOPER_OFFSET_AT = 4,
    TGA_FOOTER_SIGNATURE_AT = 8,
    TGA_FOOTER_SIGNATURE_SIZE = 18,  /* TGA_FOOTER_SIGNATURE and its NUL */

    /* TGA 2.0: the developer directory: a 16-bit count of entries, then each entry's tag (16
       bits), the offset of its field and the field's size (32 bits each) */
    TGA_DEVELOPER_COUNT_SIZE = 2,
    TGA_DEVELOPER_ENTRY_SIZE = 10,
    TGA_DEVELOPER_ENTRY_OFFSET_AT = 2,

    /* TGA 2.0: the extension area */
    TGA_EXTENSION_SIZE = 495,
    TGA_EXTENSION_SIZE_AT = 0,
    TGA_EXTENSION_AUTHOR_AT = 2,
    TGA_EXTENSION_COMMENTS_AT = 43,
    TGA_EXTENSION_DATE_AT = 367,
    TGA_EXTENSION_JOB_AT = 379,
    TGA_EXTENSION_JOB_TIME_AT = 420,
    TGA_EXTENSION_SOFTWARE_AT = 426,
    TGA_EXTENSION_VERSION_AT = 467,
    TGA_EXTENSION_VERSION_LETTER_AT = 469,
    TGA_EXTENSION_KEY_COLOUR_AT = 470,
    TGA_EXTENSION_PIXEL_ASPECT_AT = 474,
    TGA_EXTENSION_GAMMA_AT = 478,
    TGA_EXTENSION_COLOUR_CORRECTION_AT = 482,
    TGA_EXTENSION_POSTAGE_STAMP_AT = 486,
    TGA_EXTENSION_SCAN_LINE_AT = 490,
    TGA_EXTENSION_ATTRIBUTE_TYPE_AT = 494,
    TGA_EXTENSION_TEXT_SIZE = 41,    /* author, job, software: 40 characters and a NUL */
    TGA_EXTENSION_COMMENT_LINES = 4,
    TGA_EXTENSION_COMMENT_SIZE = 81, /* each line: 80 characters and a NUL */
    TGA_POSTAGE_STAMP_MAX_SIDE = 64,
    TGA_POSTAGE_STAMP_SIDES_SIZE = 2,  /* the stamp's width and height, a byte each, before its pixels */
    TGA_SCAN_LINE_ENTRY_SIZE = 4,      /* the scan-line table: a 32-bit file offset for every row */
    TGA_COLOUR_CORRECTION_SIZE = 2048, /* the colour-correction table: 256 entries of four 16-bit values */

    /* the extension area's attribute type: what the attribute bits of each pixel hold */
    TGA_ATTRIBUTES_NONE = 0,         /* no alpha data */
    TGA_ATTRIBUTES_UNDEFINED = 1,    /* undefined data, to be ignored */
    TGA_ATTRIBUTES_RETAINED = 2,     /* undefined data, to be kept */
    TGA_ATTRIBUTES_ALPHA = 3,        /* straight alpha */
    TGA_ATTRIBUTES_PREMULTIPLIED = 4 /* alpha premultiplied into the colours */
};

#define TGA_FOOTER_SIGNATURE "TRUEVISION-XFILE."

/* ---- Names ---- */
#define TGA_MIME_TYPE "image/x-tga"

/* The file-name extensions TGA files go by, without the dot: index 0 up, null past the last. */
static inline const char* TgaFileExtension(int index)
{
    static const char* const extensions[] = {"tga", "targa", "tpic", "icb", "vda", "vst"};
    return index >= 0 && index < (int)(sizeof extensions / sizeof extensions[0]) ? extensions[index] : 0;
}

/* ---- Little-endian fields ---- */
static inline uint16_t TgaReadU16(const uint8_t* bytes)
{
    return (uint16_t)(bytes[0] | (bytes[1] << 8));
}

static inline uint32_t TgaReadU32(const uint8_t* bytes)
{
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
}

static inline void TgaWriteU16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = (uint8_t)(value & 0xFF);
    bytes[1] = (uint8_t)(value >> 8);
}

static inline void TgaWriteU32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = (uint8_t)(value & 0xFF);
    bytes[1] = (uint8_t)((value >> 8) & 0xFF);
    bytes[2] = (uint8_t)((value >> 16) & 0xFF);
    bytes[3] = (uint8_t)(value >> 24);
}

/* ---- The header as fields; a reader and a writer that mirror each other ---- */
typedef struct TgaHeader {
    uint8_t idLength;
    uint8_t colourMapType;
    uint8_t imageType;
    uint16_t firstEntryIndex;
    uint16_t colourMapLength;
    uint8_t entrySize;
    uint16_t xOrigin;
    uint16_t yOrigin;
    uint16_t width;
    uint16_t height;
    uint8_t pixelDepth;
    uint8_t descriptor;
} TgaHeader;

static inline TgaHeader TgaReadHeader(const uint8_t* bytes)
{
    TgaHeader header;
    header.idLength = bytes[TGA_ID_LENGTH_AT];
    header.colourMapType = bytes[TGA_COLOUR_MAP_TYPE_AT];
    header.imageType = bytes[TGA_IMAGE_TYPE_AT];
    header.firstEntryIndex = TgaReadU16(bytes + TGA_FIRST_ENTRY_INDEX_AT);
    header.colourMapLength = TgaReadU16(bytes + TGA_COLOUR_MAP_LENGTH_AT);
    header.entrySize = bytes[TGA_ENTRY_SIZE_AT];
    header.xOrigin = TgaReadU16(bytes + TGA_X_ORIGIN_AT);
    header.yOrigin = TgaReadU16(bytes + TGA_Y_ORIGIN_AT);
    header.width = TgaReadU16(bytes + TGA_WIDTH_AT);
    header.height = TgaReadU16(bytes + TGA_HEIGHT_AT);
    header.pixelDepth = bytes[TGA_PIXEL_DEPTH_AT];
    header.descriptor = bytes[TGA_DESCRIPTOR_AT];
    return header;
}

static inline void TgaWriteHeader(const TgaHeader* header, uint8_t* bytes)
{
    bytes[TGA_ID_LENGTH_AT] = header->idLength;
    bytes[TGA_COLOUR_MAP_TYPE_AT] = header->colourMapType;
    bytes[TGA_IMAGE_TYPE_AT] = header->imageType;
    TgaWriteU16(bytes + TGA_FIRST_ENTRY_INDEX_AT, header->firstEntryIndex);
    TgaWriteU16(bytes + TGA_COLOUR_MAP_LENGTH_AT, header->colourMapLength);
    bytes[TGA_ENTRY_SIZE_AT] = header->entrySize;
    TgaWriteU16(bytes + TGA_X_ORIGIN_AT, header->xOrigin);
    TgaWriteU16(bytes + TGA_Y_ORIGIN_AT, header->yOrigin);
    TgaWriteU16(bytes + TGA_WIDTH_AT, header->width);
    TgaWriteU16(bytes + TGA_HEIGHT_AT, header->height);
    bytes[TGA_PIXEL_DEPTH_AT] = header->pixelDepth;
    bytes[TGA_DESCRIPTOR_AT] = header->descriptor;
}

/* ---- Rules every reader of the header applies ---- */

/* The kind of pixel whatever the compression: TGA_TYPE_COLOUR_MAPPED, _TRUE_COLOUR or _GREY. */
static inline uint8_t TgaPixelKind(uint8_t imageType)
{
    return (uint8_t)(imageType & ~TGA_TYPE_RLE_BIT);
}

static inline int TgaIsKnownImageType(uint8_t imageType)
{
    const uint8_t kind = TgaPixelKind(imageType);
    return kind == TGA_TYPE_COLOUR_MAPPED || kind == TGA_TYPE_TRUE_COLOUR || kind == TGA_TYPE_GREY;
}

static inline int TgaIsRleType(uint8_t imageType)
{
    return (imageType & TGA_TYPE_RLE_BIT) != 0;
}

/* The whole bytes that hold `bits` bits: a pixel, or a colour-map entry. */
static inline uint32_t TgaWholeBytes(uint32_t bits)
{
    return (bits + 7) / 8;
}

/* The filter's origin rule: only bit 5 alone (top-left) means the first stored row is the top
 * one. A file stored from the top right (both bits) is reported bottom-left, the view a host
 * that neither mirrors nor turns it would get; a host that mirrors such rows places them top
 * first, as they are stored. */
static inline int TgaViewIsTopLeft(uint8_t descriptor)
{
    return (descriptor & TGA_DESCRIPTOR_ORIGIN_BITS) == TGA_DESCRIPTOR_TOP_TO_BOTTOM;
}

/* The grey-ramp rule: grey pixels, and true-colour pixels of a byte or less, index a ramp of
 * 256 greys (entry i is grey i) rather than a colour map. */
static inline int TgaIndexesGreyRamp(uint8_t imageType, uint8_t pixelDepth)
{
    const uint8_t kind = TgaPixelKind(imageType);
    return kind == TGA_TYPE_GREY || (kind == TGA_TYPE_TRUE_COLOUR && TgaWholeBytes(pixelDepth) <= 1);
}

/* The colour-map rule: a colour-mapped image that gives its map a length has that map in the
 * file, even when its map-type byte says none (writers that leave the byte 0 exist, and the
 * filter reads the map); any other image has one when the byte says so. */
static inline int TgaHasColourMap(const TgaHeader* header)
{
    if (TgaPixelKind(header->imageType) == TGA_TYPE_COLOUR_MAPPED && header->colourMapLength != 0)
        return 1;
    return header->colourMapType == TGA_HAS_COLOUR_MAP;
}

/* The bytes the colour map takes in the file: none when the file has no map. */
static inline uint64_t TgaColourMapBytes(const TgaHeader* header)
{
    return TgaHasColourMap(header) ? (uint64_t)header->colourMapLength * TgaWholeBytes(header->entrySize) : 0;
}

/* Where the pixel data begins: after the header, the image ID and the colour map. */
static inline uint64_t TgaPixelsOffset(const TgaHeader* header)
{
    return TGA_HEADER_SIZE + (uint64_t)header->idLength + TgaColourMapBytes(header);
}

/* ---- File information: what FileInfo and the loaded bitmap report of a header ---- */

/* VIEW_TOP_LEFT or VIEW_BOTTOM_LEFT, by the origin rule (TgaViewIsTopLeft). */
static inline int32_t TgaViewPerspectiveOf(uint8_t descriptor)
{
    return TgaViewIsTopLeft(descriptor) ? VIEW_TOP_LEFT : VIEW_BOTTOM_LEFT;
}

/* The palette flag: 0 when pixels of a byte or less index the file's colour map, which has
 * entries; 1 otherwise. */
static inline int32_t TgaPaletteFlagOf(const TgaHeader* header)
{
    return TgaHasColourMap(header) && header->colourMapLength != 0 && header->pixelDepth <= 8 ? 0 : 1;
}

/* The compression FileInfo names for an RLE file (as UTF-16 there); raw files name none. */
#define TGA_RLE_COMPRESSION_NAME "Run Length"

/* The image with every row padded to a multiple of 4 bytes. */
static inline uint64_t TgaPaddedImageBytes(uint64_t bitsPerPixel, uint64_t width, uint64_t height)
{
    return (bitsPerPixel * width + 31) / 32 * 4 * height;
}

/* Every field of FileInfo a header decides but the compression name, which the filter writes
 * through the kernel; the host's fields and every other bit of the flags are left alone. */
static inline void TgaFileInfoOfHeader(const TgaHeader* header, FileInfo* info)
{
    info->formatId = TgaIsRleType(header->imageType) ? FORMAT_TGA_RLE : FORMAT_TGA;
    info->width = header->width;
    info->height = header->height;
    info->bitsPerPixel = header->pixelDepth;
    info->paletteFlag = TgaPaletteFlagOf(header);
    info->viewPerspective = TgaViewPerspectiveOf(header->descriptor);
    info->imageSize = TgaPaddedImageBytes(header->pixelDepth, header->width, header->height);
    if (header->pixelDepth == 16)
        info->flags |= INFO_FLAG_16BIT;
}

#ifdef __cplusplus
}
#endif

#endif /* TGA_FORMAT_H */
