/*
 * TgaHostStreams.h - files that arrive through a descriptor or piece by piece: how much of
 * one is worth reading, the band a prefix holds, reading a descriptor.
 * Part of the host library's interface; hosts include TgaHost.h, which includes every part.
 */
#ifndef TGA_HOST_STREAMS_H
#define TGA_HOST_STREAMS_H

#include <stdint.h>

#include "TgaHostLibrary.h"
#include "TgaHostLoad.h"
#include "TgaHostResults.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most input a TGA file within the storage limit `maxBytes` (0: TGA_HOST_DEFAULT_MAX_BYTES)
 * can take: its pixels, raw or in the least favourable run-length packets (a packet byte for
 * every one-byte pixel: twice their storage), and a megabyte for its header, image ID, colour
 * map and what TGA 2.0 files end with. */
TGA_HOST_API uint64_t TgaInputLimit(uint64_t maxBytes);

/* The most bytes a TGA file that starts with `header` (TGA_HEADER_SIZE bytes) can hold: the
 * header, image ID and colour map, its pixels (raw, or for an RLE file in the least favourable
 * packets: one packet byte for every pixel), and room for what TGA 2.0 files end with: a
 * postage stamp of up to TGA_POSTAGE_STAMP_MAX_SIDE pixels a side, a scan-line table, a
 * colour-correction table, the extension area and the footer, and 64 KiB of developer area. A
 * host reading a stream stops there (and at TgaInputLimit). */
TGA_HOST_API uint64_t TgaHeaderInputBound(const void* header);

/* Where the pixel data of a file that starts with `header` begins: after the header, the image
 * ID and the colour map, as the filter reads them. */
TGA_HOST_API uint64_t TgaHeaderPixelDataOffset(const void* header);

/* For an uncompressed file that starts with `header`, the image rows whose stored bytes all lie
 * within its first `size` bytes, as a band counted from the top (as TgaLoadOptions counts it):
 * the bottom rows of a file stored bottom row first, the top rows of one stored top row first.
 * A band of no rows for an RLE file, whose rows cannot be found without decoding them. A host
 * that receives a file piece by piece loads each band as it completes. */
TGA_HOST_API void TgaHeaderStoredBand(const void* header, uint64_t size, int32_t* firstRow, int32_t* rowCount);

/* 1 when the header alone settles a load's form: the file's pixels and colour-map entries have
 * no room for alpha (24-bit colour, 8-bit grey, colour maps of entries up to 24 bits). For any
 * other file, what follows the pixels (the extension area's attribute type) or the pixels
 * themselves (all-zero alpha) decide, so a host must have the whole file before it knows. */
TGA_HOST_API int32_t TgaHeaderSettlesForm(const void* header);

/* Reads an open descriptor (standard input, a pipe) to its end into memory, refusing more than
 * maxBytes (0: TgaInputLimit(0)); at most one byte past maxBytes is read. */
TGA_HOST_API int32_t TgaReadToEnd(int descriptor, uint64_t maxBytes, TgaBytes* file, TgaHostError* error);

/* Reads on from an open descriptor until `file` holds `size` bytes or the stream ends, when
 * `ended` (which may be null) is set to 1. `file` is empty (zeroed) or holds what an earlier
 * call of this function read; TgaBytesFree releases it. A reader that judges a stream by its
 * first bytes reads them this way, then reads on as far as they allow. */
TGA_HOST_API int32_t TgaReadUpTo(int descriptor, uint64_t size, TgaBytes* file, int32_t* ended, TgaHostError* error);

/* Judges a TGA stream by its first `size` bytes (at least the header's 18, unless the stream
 * holds fewer): refused when the filter does not read the header, or when its picture passes
 * the limits of `options` (null: the defaults); else `bound` is the most of the stream worth
 * gathering: TgaHeaderInputBound, and never more than TgaInputLimit of the options' storage
 * limit. */
TGA_HOST_API int32_t TgaHostStreamBound(const TgaHost* host, const void* bytes, uint64_t size,
                                        const TgaLoadOptions* options, uint64_t* bound, TgaHostError* error);

/* Reads a TGA file from a descriptor that cannot be read twice (standard input, a pipe, a
 * device): its header first, judged by TgaHostStreamBound with `options` (null: the defaults)
 * before anything more is read, then at most the bound; bytes past it are left unread.
 * TgaHostLoad reads a path that is not a regular file this way, since a load reads a file twice;
 * TgaHostInfo reads one through TgaHostInfoDescriptor. */
TGA_HOST_API int32_t TgaHostReadTgaFile(const TgaHost* host, int descriptor, const TgaLoadOptions* options,
                                        TgaBytes* file, TgaHostError* error);

#ifdef __cplusplus
}
#endif

#endif /* TGA_HOST_STREAMS_H */
