/*
 * TgaHost.h - the host's side of the TGA filter, as a C library.
 *
 * What every host of the filter does around fltInfo, fltLoad and fltSave: it opens the filter
 * library, keeps pixel storage, places each delivered row where the view perspective says
 * (mirroring files stored right to left), converts the stored pixels to 8-bit samples, prepares
 * the bitmap, row buffer and colour table of a save, and turns statuses into words.
 *
 * A picture's size is taken from what the filter reports (fltInfo, then the bitmap fields and
 * the rows it delivers); pixel storage is reserved only after the filter has accepted the
 * header and delivered a first row, and never above the caller's limits.
 *
 * Every function may be called from several threads at once; a TgaHost is read only once
 * opened. Functions that can fail return TGA_HOST_OK (0) or one of the TGA_HOST_ERROR_* codes,
 * and fill the caller's TgaHostError (which may be null) with the reason. These headers
 * compile as C99 and as C++.
 *
 * Names are Tga, what a function works on, and what it does to it. TgaHost... functions take the
 * opened filter first (TgaHostLoad, TgaHostInfo and TgaHostSave are the host's fltLoad, fltInfo
 * and fltSave); TgaPicture..., TgaSavePlan..., TgaMetadata..., TgaSaveOptions...,
 * TgaLoadOptions..., TgaOutput..., TgaFileFacts... and TgaBytes... act on that record;
 * TgaHeader... read the 18 header bytes they are given. The verbs: Init sets a record to its
 * defaults; Check says whether something would be accepted, doing nothing; Free, Close, Commit
 * and Discard end what the library made; Read takes bytes from a descriptor (TgaReadToEnd all
 * of them, TgaReadUpTo a number of them, TgaHostReadTgaFile one TGA file, as far as its header
 * says). Where the bytes are comes last, when they are not in the file at a path: Memory, Writer
 * (a caller's TgaWriteFunction), Descriptor, Output.
 *
 * Option records (TgaLoadOptions, TgaSaveOptions, TgaMetadata, TgaOutputRules) are made with
 * their Init function, not zeroed by hand: a later version may add fields whose default is
 * not zero, and Init sets them.
 *
 * The interface is in parts by concern, each a header of its own that compiles alone; a host
 * includes this one, which includes them all:
 *   TgaHostResults.h  result codes, TgaHostError, TgaBytes
 *   TgaHostPicture.h  TgaPicture and its storage
 *   TgaHostLibrary.h  TgaHost: opening the filter
 *   TgaHostFacts.h    TgaFileFacts: what a file says about itself
 *   TgaHostLoad.h     TgaLoadOptions and the loads
 *   TgaHostSave.h     TgaSaveOptions, TgaMetadata, TgaSavePlan and the saves
 *   TgaHostOutput.h   TgaOutput: files replaced whole or left as they were
 *   TgaHostStreams.h  files that arrive through a descriptor or piece by piece
 */
#ifndef TGA_HOST_H
#define TGA_HOST_H

#include "TgaFilter.h"
#include "TgaFormat.h"
#include "TgaHostResults.h"
#include "TgaHostPicture.h"
#include "TgaHostLibrary.h"
#include "TgaHostFacts.h"
#include "TgaHostLoad.h"
#include "TgaHostOutput.h"
#include "TgaHostSave.h"
#include "TgaHostStreams.h"

#endif /* TGA_HOST_H */
