// Readers.cpp - forms told apart by their first bytes, and each handed to its judge and reader.
#include "Readers.h"

#include <cstring>
#include <new>

#include "Formats.h"
#include "ReaderSupport.h"

namespace tgatool {

// Tells an input's form from its first bytes, then uses that form to pick the function that judges
// the header or reads the picture. TGA is the fallback of the sniffing and has no judge or reader
// here: judging it gives a broken header and reading it fails with words. ReadPicture wraps the
// chosen reader, resetting the failure, passing on the notes, turning the picture upright on
// request and translating exhausted memory into a failure.
InputForm SniffInputForm(const uint8_t* b, uint64_t size)
{
    // The size is tested before memcmp, so short or empty input is never read past its end.
    // Lengths are passed explicitly because the TIFF marks contain zero bytes, where a string
    // function would stop.
    auto starts = [&](const char* magic, size_t length) { return size >= length && std::memcmp(b, magic, length) == 0; };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return InputForm::Png;
    if (starts("\xff\xd8\xff", 3))
        return InputForm::Jpeg;
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return InputForm::Gif;
    if (starts("BM", 2))
        return InputForm::Bmp;
    if (size >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7')
        return InputForm::Netpbm;
    // Bytes 4 to 7 hold the RIFF length and are skipped. The test for 12 bytes covers the direct
    // memcmp at offset 8.
    if (size >= 12 && starts("RIFF", 4) && std::memcmp(b + 8, "WEBP", 4) == 0)
        return InputForm::WebP;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        return InputForm::Tiff;
    // TGA has no signature at its start, so whatever matched nothing above lands here, including
    // empty input.
    return InputForm::Tga;
}

const char* InputFormName(InputForm form)
{
    switch (form) {
    case InputForm::Png: return "PNG";
    case InputForm::Jpeg: return "JPEG";
    case InputForm::Gif: return "GIF";
    case InputForm::Bmp: return "BMP";
    case InputForm::Netpbm: return "PNM/PAM";
    case InputForm::WebP: return "WebP";
    case InputForm::Tiff: return "TIFF";
    case InputForm::Tga: return "TGA";
    }
    // Reached only by a value outside the enumeration; leaving out a default label lets compilers
    // warn when a new form is not handled.
    return "?";
}

HeaderJudgement JudgeHeader(InputForm form, const uint8_t* bytes, uint64_t size, const ReadLimits& limits)
{
    switch (form) {
    case InputForm::Png: return JudgePng(bytes, size, limits);
    case InputForm::Jpeg: return JudgeJpeg(bytes, size, limits);
    case InputForm::Gif: return JudgeGif(bytes, size, limits);
    case InputForm::Bmp: return JudgeBmp(bytes, size, limits);
    case InputForm::Netpbm: return JudgeNetpbm(bytes, size, limits);
    case InputForm::WebP: return JudgeWebP(bytes, size, limits);
    case InputForm::Tiff: return JudgeTiff(bytes, size, limits);
    case InputForm::Tga: break;
    }
    return BrokenHeader();
}

namespace {

bool ReadStored(InputForm form, const uint8_t* bytes, uint64_t size, const ReadLimits& limits,
                const ReadRequest& request, Picture& picture, ReadNotes& notes, ReadFailure& failure)
{
    const bool severalPictures = form == InputForm::Gif || form == InputForm::WebP || form == InputForm::Tiff;
    // Frames count from zero, so frame 0 suits every form. For GIF, WebP and TIFF the number is
    // left to the reader, which gets it in `request`. A TGA with a later frame fails here, before
    // reaching the message below.
    if (request.frame > 0 && !severalPictures)
        return NoSuchFrame(failure, request.frame, 1, "picture");
    switch (form) {
    case InputForm::Png: return ReadPng(bytes, size, limits, request, picture, notes, failure);
    case InputForm::Jpeg: return ReadJpeg(bytes, size, limits, request, picture, notes, failure);
    case InputForm::Gif: return ReadGif(bytes, size, limits, request, picture, notes, failure);
    case InputForm::Bmp: return ReadBmp(bytes, size, limits, request, picture, notes, failure);
    case InputForm::Netpbm: return ReadNetpbm(bytes, size, limits, request, picture, notes, failure);
    case InputForm::WebP: return ReadWebP(bytes, size, limits, request, picture, notes, failure);
    case InputForm::Tiff: return ReadTiff(bytes, size, limits, request, picture, notes, failure);
    case InputForm::Tga: break;
    }
    failure.words = "TGA files are read by the host library";
    return false;
}

} // namespace

bool ReadPicture(InputForm form, const uint8_t* bytes, uint64_t size, const ReadLimits& limits, Picture& picture,
                 ReadFailure& failure, const ReadRequest& request, ReadNotes* notes)
{
    failure = ReadFailure{};
    // Kept locally because the orientation is needed below even when the caller passes no `notes`.
    ReadNotes found;
    try {
        if (!ReadStored(form, bytes, size, limits, request, picture, found, failure))
            return false;
        // Handed over before turning, so the caller gets the orientation as the reader found it,
        // even if turning then fails.
        if (notes != nullptr)
            *notes = found;
        // Orient runs only when asked for; without the request the picture stays as stored and the
        // call succeeds.
        if (!request.autoOrient || Orient(picture, found.orientation, limits, failure))
            return true;
        // Reading worked but turning failed, so the picture's storage is released and the words
        // from Orient stay in `failure`.
        TgaPictureFree(&picture.picture);
    } catch (const std::bad_alloc&) {
        // Memory can run out in the reader or while turning, so storage may already be reserved.
        // Other exception types pass through to the caller.
        TgaPictureFree(&picture.picture);
        failure.words = "out of memory";
    }
    return false;
}

} // namespace tgatool
