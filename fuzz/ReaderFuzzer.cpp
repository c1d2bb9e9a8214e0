// ReaderFuzzer.cpp - one of tgatool's readers (TGA_FUZZ_FORM: Png, Jpeg, Gif, Bmp, Netpbm, WebP
// or Tiff) on arbitrary bytes, through the reading layer encode uses.
//
// The input is the file. Its header is judged as an input's first bytes are, then the whole is
// read within small limits. Whatever the bytes: a refusal leaves the picture empty and says why;
// a judge that refuses the header by the pixel limit is never overruled by the reader; a picture
// read has the shape of its form and every byte of it can be read, and so has the last picture
// of a file that holds several. libFuzzer's -rss_limit_mb
// and -malloc_limit_mb make any allocation the limits do not account for a finding.
#include <cstddef>
#include <cstdint>

#include "FuzzCommon.h"
#include "TgaHost.h"
#include "readers/Readers.h"

using namespace tga_fuzz;

namespace {

constexpr tgatool::InputForm kForm = tgatool::InputForm::TGA_FUZZ_FORM;
// The fuzzer's memory is bounded by the readers' own limits, set low.
constexpr tgatool::ReadLimits kLimits{uint64_t{1} << 22, uint64_t{1} << 24};

volatile unsigned g_sink;

void CheckPicture(const TgaPicture& p)
{
    FUZZ_CHECK(p.pixels != nullptr && p.width > 0 && p.height > 0);
    FUZZ_CHECK(p.channels == TgaFormChannels(p.form) && p.channels != 0);
    FUZZ_CHECK(p.stride >= static_cast<int64_t>(p.width) * p.channels);
    FUZZ_CHECK(static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height) <= kLimits.maxPixels);
    FUZZ_CHECK(p.paletteSize >= 0 && p.paletteSize <= 256);
    FUZZ_CHECK(p.form == TGA_FORM_INDEXED || p.paletteSize == 0);
    // Every byte is there to be read (the sanitizer watches); the sum keeps the reads.
    unsigned sum = 0;
    for (int32_t y = 0; y < p.height; ++y)
        for (int64_t x = 0; x < int64_t{p.width} * p.channels; ++x)
            sum += p.pixels[y * p.stride + x];
    g_sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Verdict = tgatool::HeaderJudgement::Verdict;
    const tgatool::HeaderJudgement judged = tgatool::JudgeHeader(kForm, data, size, kLimits);
    FUZZ_CHECK(judged.verdict != Verdict::Refused || !judged.words.empty());
    FUZZ_CHECK(judged.verdict != Verdict::NeedMore || judged.need > size);

    tgatool::Picture picture;
    tgatool::ReadFailure failure;
    tgatool::ReadNotes notes;
    const bool read = tgatool::ReadPicture(kForm, data, size, kLimits, picture, failure, {}, &notes);
    if (!read) {
        FUZZ_CHECK(!failure.words.empty());
        FUZZ_CHECK(picture->pixels == nullptr);
        return 0;
    }
    FUZZ_CHECK(judged.verdict != Verdict::Refused);
    FUZZ_CHECK(failure.words.empty());
    FUZZ_CHECK(notes.frames >= 1 && notes.orientation >= 0 && notes.orientation <= 8);
    CheckPicture(picture.picture);
    // A file of several pictures: its last, painted over those before it where it is a frame.
    if (notes.frames > 1) {
        tgatool::Picture last;
        tgatool::ReadRequest request;
        request.frame = notes.frames - 1;
        if (tgatool::ReadPicture(kForm, data, size, kLimits, last, failure, request))
            CheckPicture(last.picture);
        else
            FUZZ_CHECK(!failure.words.empty() && last->pixels == nullptr);
    }
    return 0;
}
