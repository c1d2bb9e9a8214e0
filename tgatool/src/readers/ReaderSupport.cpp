// ReaderSupport.cpp - storage within the limits, failures and judgements in one shape, and the
// error plumbing of libpng and libnetpbm.
#include "ReaderSupport.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tgatool {

// Checks picture sizes and decoder memory against the caller's limits, builds failures and header
// judgements in one shape, and turns errors of libpng and libnetpbm into text. The bool helpers
// return false with `failure.words` filled, so a reader can return their result directly. Storage
// is reserved only after the pixel limit, the 32-bit side range and the byte limit have been
// passed, in that order. The netpbm helpers share one global message buffer, so a caller holds
// NetpbmLock from PrepareNetpbm until it has copied the text with NetpbmMessage.
std::string PixelLimitWords(uint64_t width, uint64_t height, uint64_t maxPixels)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels (" + std::to_string(width * height) +
           ") pass the limit of " + std::to_string(maxPixels) + " pixels; --max-pixels raises it";
}

namespace {

// The pixel limit, in 64 bits: sides of up to 32 bits each cannot overflow the product's check.
bool PassesPixelLimit(uint64_t width, uint64_t height, uint64_t maxPixels)
{
    // Dividing instead of multiplying keeps the test free of overflow. With a limit of 100 and a
    // width of 30 the quotient is 3, so height 3 (90 pixels) passes and height 4 (120) does not. A
    // zero width is let through here, which also avoids dividing by zero.
    return width != 0 && height > maxPixels / width;
}

} // namespace

bool CheckWithin(uint64_t width, uint64_t height, int32_t form, const ReadLimits& limits, ReadFailure& failure)
{
    if (PassesPixelLimit(width, height, limits.maxPixels)) {
        failure.words = PixelLimitWords(width, height, limits.maxPixels);
        return false;
    }
    // The pixel limit alone does not bound one side: 1 x 3000000000 passes under a large enough
    // limit. This test makes the casts to int32_t below lossless.
    if (width > INT32_MAX || height > INT32_MAX) {
        failure.words = "the picture is too large";
        return false;
    }
    TgaHostError refused{};
    if (TgaPictureCheckStorage(static_cast<int32_t>(width), static_cast<int32_t>(height), form, limits.maxBytes,
                               &refused) != TGA_HOST_OK) {
        failure.words = refused.message;
        return false;
    }
    return true;
}

namespace {

// Rounds up to whole mebibytes, so 1048577 bytes read as "2 MiB" and only zero bytes give "0 MiB".
std::string MebibytesUp(uint64_t bytes)
{
    return std::to_string(bytes / (uint64_t{1} << 20) + (bytes % (uint64_t{1} << 20) != 0 ? 1 : 0)) + " MiB";
}

} // namespace

bool CheckWorkingMemory(uint64_t pictureBytes, uint64_t working, const ReadLimits& limits, const std::string& what,
                        ReadFailure& failure)
{
    // The first comparison must come first: it keeps `limits.maxBytes - working` from wrapping
    // below zero. Adding the two sizes instead could overflow.
    if (working <= limits.maxBytes && pictureBytes <= limits.maxBytes - working)
        return true;
    failure.words = what + ": " + MebibytesUp(pictureBytes) + " of picture and " + MebibytesUp(working) +
                    " beside it pass the storage limit of " + MebibytesUp(limits.maxBytes) +
                    "; --max-pixels raises it";
    return false;
}

bool AllocateWithin(Picture& result, uint64_t width, uint64_t height, int32_t form, const ReadLimits& limits,
                    ReadFailure& failure)
{
    // Has to precede the allocation, because the casts below rely on both sides fitting int32_t.
    if (!CheckWithin(width, height, form, limits, failure))
        return false;
    TgaHostError refused{};
    if (TgaPictureAllocate(&result.picture, static_cast<int32_t>(width), static_cast<int32_t>(height), form,
                           limits.maxBytes, &refused) != TGA_HOST_OK) {
        failure.words = refused.message;
        return false;
    }
    return true;
}

bool Broken(ReadFailure& failure, const char* name, const std::string& words)
{
    failure.words = std::string("broken ") + name + ": " + words;
    return false;
}

bool EndsEarly(ReadFailure& failure, const char* name)
{
    // The flag lets a caller tell a truncated file from other damage without parsing the words.
    failure.endsEarly = true;
    return Broken(failure, name, kEndsTooEarly);
}

bool NoSuchFrame(ReadFailure& failure, uint32_t frame, uint32_t count, const char* unit)
{
    // `frame` counts from zero and the message from one. Widening before the addition makes frame
    // 4294967295 print as 4294967296 rather than wrap to 0.
    failure.words = "--frame " + std::to_string(uint64_t{frame} + 1) + ": the file holds " +
                    (count == 1 ? std::string("one ") + unit : std::to_string(count) + " " + unit + "s");
    return false;
}

HeaderJudgement BoundedHeader(uint64_t width, uint64_t height, uint64_t bound, const ReadLimits& limits)
{
    HeaderJudgement judgement;
    judgement.width = width;
    judgement.height = height;
    judgement.bound = bound;
    judgement.verdict = HeaderJudgement::Verdict::Bounded;
    // A refused judgement still carries the width, height and bound set above; only the verdict
    // changes and the words are added.
    if (PassesPixelLimit(width, height, limits.maxPixels)) {
        judgement.verdict = HeaderJudgement::Verdict::Refused;
        judgement.words = PixelLimitWords(width, height, limits.maxPixels);
    }
    return judgement;
}

HeaderJudgement NeedMore(uint64_t need)
{
    HeaderJudgement judgement;
    judgement.verdict = HeaderJudgement::Verdict::NeedMore;
    judgement.need = need;
    return judgement;
}

HeaderJudgement BrokenHeader()
{
    // Relies on a default-constructed HeaderJudgement meaning "broken", so a change to its
    // defaults changes this result.
    return HeaderJudgement{};
}

HeaderJudgement RefusedHeader(std::string words)
{
    HeaderJudgement judgement;
    judgement.verdict = HeaderJudgement::Verdict::Refused;
    judgement.words = std::move(words);
    return judgement;
}

uint64_t TwiceWithRoom(uint64_t encoded)
{
    // Sides of at most 32 bits and samples of at most 8 bytes keep `encoded` below 2^67 only in
    // theory; a saturating sum keeps the bound meaningful whatever the caller passes.
    if (encoded > (UINT64_MAX - kMetadataRoom) / 2)
        return UINT64_MAX;
    // For 1000 encoded bytes this gives 2000 + 16777216 = 16779216.
    return 2 * encoded + kMetadataRoom;
}

// ---------------------------------------------------------------- libpng

[[noreturn]] void OnPngError(png_structp png, png_const_charp message)
{
    // The png struct must have been created with a PngErrorState as its error pointer. The text is
    // copied there, cut to 199 characters, before the jump, since libpng does not allow an error
    // handler to return.
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which would print warnings to stderr.
void OnPngWarning(png_structp, png_const_charp) {}

// ---------------------------------------------------------------- libnetpbm

namespace {

char g_netpbmMessage[300];

void KeepNetpbmError(const char* message)
{
    std::snprintf(g_netpbmMessage, sizeof g_netpbmMessage, "%s", message != nullptr ? message : "netpbm error");
}

void DropNetpbmMessage(const char*) {}

} // namespace

std::mutex& NetpbmLock()
{
    // Built on first use, which C++ makes safe between threads. Callers do the locking; no
    // function here takes the lock itself.
    static std::mutex lock;
    return lock;
}

void PrepareNetpbm()
{
    // A plain bool is enough because the caller already holds the lock.
    static bool prepared = false;
    if (!prepared) {
        pm_init("tgatool", 0);
        pm_setusererrormsgfn(KeepNetpbmError);
        pm_setusermessagefn(DropNetpbmMessage);
        prepared = true;
    }
    // Cleared on every call, not just the first, so an error from an earlier file is not reported
    // for this one.
    g_netpbmMessage[0] = 0;
}

std::string NetpbmMessage()
{
    // Messages end with a full stop and sometimes a newline; a tgatool message has neither.
    std::string words = g_netpbmMessage;
    while (!words.empty() && (words.back() == '\n' || words.back() == '.' || words.back() == ' '))
        words.pop_back();
    // "bad magic.\n" becomes "bad magic"; a buffer that is empty, or holds nothing but such
    // endings, gives the general words.
    return words.empty() ? std::string("netpbm error") : words;
}

tuple* AllocateNetpbmRow(const struct pam& header)
{
    tuple* row = nullptr;
    // A null result means libnetpbm gave up, with its reason in NetpbmMessage. The row is
    // libnetpbm's memory, so the caller releases it with that library's own function.
    return UnderNetpbmGuard([&] { row = pnm_allocpamrow(&header); }) ? row : nullptr;
}

} // namespace tgatool
