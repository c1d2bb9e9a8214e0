// Extension.cpp - the TGA 2.0 extension area and footer that end a saved file: the caller's
// metadata checked against what the fields hold, and every field laid out where TgaFormat.h
// puts it.
#include <cstring>
#include <string>

#include "SaveInternal.h"

namespace tgahost {

namespace {

// Vets the caller's metadata, then appends the two fixed-size blocks to the bytes of a file being
// saved. CheckMetadata has to pass first, because the writing helpers narrow and cut values
// without reporting anything. Both append functions grow the vector with zeros and fill in fields
// by offset, so whatever is skipped reads as absent. The footer carries the extension area's
// offset in 32 bits, which FitsTheFooter tests, and it has to be appended last, since a reader
// looks for it in the file's final bytes.
constexpr uint16_t kVersionTimesHundred = TGA_HOST_VERSION_MAJOR * 100 + TGA_HOST_VERSION_MINOR;
// The letter after the version number: none.
constexpr uint8_t kVersionLetter = ' ';
constexpr int32_t kLargestField = 65535;
constexpr int32_t kLastMinute = 59;
// Gamma runs from 0.0 to 10.0.
constexpr int32_t kHighestGamma = 10;

Failure Refused(const std::string& words)
{
    return Failure::Because(TGA_HOST_ERROR_ARGUMENT, words);
}

// Texts are ASCII, NUL-padded: `capacity` bytes hold one character fewer.
Failure CheckText(const char* text, size_t capacity, const std::string& field)
{
    // A null text is allowed and means the field is left empty.
    if (text == nullptr)
        return {};
    const size_t length = std::strlen(text);
    // A text of exactly `capacity` characters is refused too, as it would leave no room for the
    // NUL.
    if (length >= capacity)
        return Refused("the " + field + " holds at most " + std::to_string(capacity - 1) + " characters; this one has " +
                       std::to_string(length));
    for (size_t i = 0; i < length; ++i)
        if (const auto c = static_cast<unsigned char>(text[i]); c < 0x20 || c > 0x7E)
            return Refused("the " + field + " holds printable ASCII only (space to '~'), one line");
    return {};
}

Failure CheckRange(int32_t value, int32_t highest, const std::string& field)
{
    // Field would wrap anything outside 16 bits, so -1 would be stored as 65535 if it got past
    // here.
    if (value < 0 || value > highest)
        return Refused("the " + field + " runs from 0 to " + std::to_string(highest) + ", not " + std::to_string(value));
    return {};
}

// A fraction of two 16-bit numbers, or 0 / 0 for none.
Failure CheckFraction(int32_t numerator, int32_t denominator, const std::string& field)
{
    if (numerator == 0 && denominator == 0)
        return {};
    // 0 / 5 passes here while 5 / 0 does not. A zero numerator is a valid gamma; CheckMetadata
    // refuses it separately for the aspect ratio.
    if (numerator < 0 || numerator > kLargestField || denominator < 1 || denominator > kLargestField)
        return Refused("the " + field + " is a fraction of two numbers up to 65535 with a denominator of 1 or more "
                       "(0 / 0: none), not " +
                       std::to_string(numerator) + " / " + std::to_string(denominator));
    return {};
}

// Writes no terminator: the field must already be zeroed, and its last byte is never touched. A
// null text leaves the field all zeros.
void PutText(uint8_t* field, size_t capacity, const char* text)
{
    if (text != nullptr)
        std::memcpy(field, text, std::min(std::strlen(text), capacity - 1));
}

// Keeps the low 16 bits only, so 65536 would become 0; callers pass values already checked to lie
// in 0 to 65535.
uint16_t Field(int32_t value)
{
    return static_cast<uint16_t>(value);
}

// Stores the local time as six 16-bit numbers, twelve bytes in all. A time that cannot be
// converted, or whose year does not fit, leaves the zeros in place, which ParseExtensionArea takes
// as no date.
void PutDate(uint8_t* at, std::time_t time)
{
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr || local.tm_year + 1900 < 0 || local.tm_year + 1900 > kLargestField)
        return;
    // The order is month, day, year, then the time. tm_mon counts from 0 and tm_year from 1900, so
    // 2 and 124 become 3 and 2024.
    const int32_t parts[] = {local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                             local.tm_hour,    local.tm_min,  local.tm_sec};
    for (const int32_t part : parts) {
        TgaWriteU16(at, Field(part));
        at += 2;
    }
}

} // namespace

Failure CheckMetadata(const TgaMetadata* metadata)
{
    if (metadata == nullptr)
        return {};
    const TgaMetadata& m = *metadata;
    // Every check runs, and the loop at the end returns the first failure in list order, so the
    // order here decides which problem the caller hears of.
    std::vector<Failure> checks = {
        CheckText(m.author, TGA_EXTENSION_TEXT_SIZE, "author"),
        CheckText(m.jobName, TGA_EXTENSION_TEXT_SIZE, "job name"),
        CheckRange(m.jobHours, kLargestField, "job time's hours"),
        CheckRange(m.jobMinutes, kLastMinute, "job time's minutes"),
        CheckRange(m.jobSeconds, kLastMinute, "job time's seconds"),
        CheckFraction(m.aspectNumerator, m.aspectDenominator, "pixel aspect ratio"),
        CheckFraction(m.gammaNumerator, m.gammaDenominator, "gamma"),
    };
    for (int i = 0; i < TGA_EXTENSION_COMMENT_LINES; ++i)
        checks.push_back(
            CheckText(m.comments[i], TGA_EXTENSION_COMMENT_SIZE, "comment line " + std::to_string(i + 1)));
    if (m.aspectNumerator == 0 && m.aspectDenominator != 0)
        checks.push_back(Refused("the pixel aspect ratio's width is 1 or more (0 / 0: none)"));
    // Multiplying instead of dividing keeps this exact and lets 0 / 0 through: 22 / 10 gives 22
    // against 100 and passes, 101 / 10 gives 101 against 100 and is refused. The 64-bit product
    // cannot overflow even for a denominator that CheckFraction has already refused.
    if (static_cast<int64_t>(m.gammaNumerator) > int64_t{kHighestGamma} * m.gammaDenominator)
        checks.push_back(Refused("gamma runs from 0.0 to 10.0, not " + std::to_string(m.gammaNumerator) + " / " +
                                 std::to_string(m.gammaDenominator)));
    if (m.hasKeyColour != 0 && m.hasKeyColour != 1)
        checks.push_back(Refused("hasKeyColour is 0 or 1"));
    // A null imageId is fine as long as the length is 0.
    if (m.imageIdLength < 0 || m.imageIdLength > TGA_MAX_ID_LENGTH)
        checks.push_back(Refused("the image ID holds at most " + std::to_string(TGA_MAX_ID_LENGTH) +
                                 " bytes; this one has " + std::to_string(m.imageIdLength)));
    else if (m.imageIdLength != 0 && m.imageId == nullptr)
        checks.push_back(Refused("the image ID has a length of " + std::to_string(m.imageIdLength) +
                                 " and no bytes (imageId is null)"));
    for (Failure& failure : checks)
        if (failure.Failed())
            return std::move(failure);
    return {};
}

// The largest offset accepted is 4294967295; beyond it, the casts to uint32_t in the append
// functions would silently drop the high bits.
bool FitsTheFooter(uint64_t offset)
{
    return offset <= UINT32_MAX;
}

void AppendExtensionArea(const ExtensionFacts& facts, std::vector<uint8_t>& bytes)
{
    const size_t start = bytes.size();
    bytes.resize(start + TGA_EXTENSION_SIZE, 0);
    // Taken after the resize, which may move the vector's storage.
    uint8_t* area = bytes.data() + start;
    TgaWriteU16(area + TGA_EXTENSION_SIZE_AT, TGA_EXTENSION_SIZE);
    // Without metadata these fields stay zero, but the date, software, version and attribute type
    // below are still written.
    if (const TgaMetadata* m = facts.metadata) {
        PutText(area + TGA_EXTENSION_AUTHOR_AT, TGA_EXTENSION_TEXT_SIZE, m->author);
        for (int i = 0; i < TGA_EXTENSION_COMMENT_LINES; ++i)
            PutText(area + TGA_EXTENSION_COMMENTS_AT + i * TGA_EXTENSION_COMMENT_SIZE, TGA_EXTENSION_COMMENT_SIZE,
                    m->comments[i]);
        PutText(area + TGA_EXTENSION_JOB_AT, TGA_EXTENSION_TEXT_SIZE, m->jobName);
        TgaWriteU16(area + TGA_EXTENSION_JOB_TIME_AT, Field(m->jobHours));
        TgaWriteU16(area + TGA_EXTENSION_JOB_TIME_AT + 2, Field(m->jobMinutes));
        TgaWriteU16(area + TGA_EXTENSION_JOB_TIME_AT + 4, Field(m->jobSeconds));
        // Without a key colour the field stays 0. The fourth byte goes on top: {0x11, 0x22, 0x33,
        // 0x44} is written as 0x44112233.
        if (m->hasKeyColour != 0) {
            const uint8_t* key = m->keyColour;
            TgaWriteU32(area + TGA_EXTENSION_KEY_COLOUR_AT,
                        uint32_t{key[3]} << 24 | uint32_t{key[0]} << 16 | uint32_t{key[1]} << 8 | key[2]);
        }
        TgaWriteU16(area + TGA_EXTENSION_PIXEL_ASPECT_AT, Field(m->aspectNumerator));
        TgaWriteU16(area + TGA_EXTENSION_PIXEL_ASPECT_AT + 2, Field(m->aspectDenominator));
        TgaWriteU16(area + TGA_EXTENSION_GAMMA_AT, Field(m->gammaNumerator));
        TgaWriteU16(area + TGA_EXTENSION_GAMMA_AT + 2, Field(m->gammaDenominator));
    }
    PutDate(area + TGA_EXTENSION_DATE_AT, facts.time);
    PutText(area + TGA_EXTENSION_SOFTWARE_AT, TGA_EXTENSION_TEXT_SIZE, TGA_HOST_SOFTWARE_ID);
    // Version 1.2 is stored as 102, and ParseExtensionArea splits it again by dividing by 100, so
    // a minor version has to stay below 100.
    TgaWriteU16(area + TGA_EXTENSION_VERSION_AT, kVersionTimesHundred);
    area[TGA_EXTENSION_VERSION_LETTER_AT] = kVersionLetter;
    // The colour-correction and scan-line tables are not written: their offsets stay 0.
    TgaWriteU32(area + TGA_EXTENSION_POSTAGE_STAMP_AT, static_cast<uint32_t>(facts.postageStampOffset));
    // FileAlphaOf prefers this byte, when its value is a defined one, to the descriptor's
    // attribute bits.
    area[TGA_EXTENSION_ATTRIBUTE_TYPE_AT] = static_cast<uint8_t>(facts.attributeType);
}

// An extensionOffset of 0 tells ReadAroundTheFilter that there is no extension area.
void AppendFooter(uint64_t extensionOffset, std::vector<uint8_t>& bytes)
{
    const size_t start = bytes.size();
    bytes.resize(start + TGA_FOOTER_SIZE, 0);
    uint8_t* footer = bytes.data() + start;
    TgaWriteU32(footer + TGA_FOOTER_EXTENSION_OFFSET_AT, static_cast<uint32_t>(extensionOffset));
    TgaWriteU32(footer + TGA_FOOTER_DEVELOPER_OFFSET_AT, 0);
    // The copy below reads exactly this many bytes, so a signature of another size stops the
    // build.
    static_assert(sizeof TGA_FOOTER_SIGNATURE == TGA_FOOTER_SIGNATURE_SIZE);
    std::memcpy(footer + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE, TGA_FOOTER_SIGNATURE_SIZE);
}

} // namespace tgahost
