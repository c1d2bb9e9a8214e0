// DifferentialDriver.cpp - runs generated cases through the filter and the host library and
// prints what each one did, so that two builds can be compared line by line.
//
//   differential_driver SEED FIRST COUNT [--show I,J,...]
//
// Case i is made from (SEED, i) alone by the driver's own generator, so any slice of cases can
// run in its own process. Each case prints one line: its index, kind, outcome and a digest of
// its record (status, rows, bitmap or picture fields, the normalised kernel call log, the
// kernel's accounting); the cases listed after --show print the record itself instead of the
// digest. Nothing that differs between two runs of the same build goes into a record: no
// addresses, no source lines, no handle or memory-file numbers as the kernel gives them.
//
// Only API present in every tree the harness compares is used, so the one source compiles
// against each tree's headers.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImgKernel.h"
#if __has_include("ImgKernelFiles.h")
#include "ImgKernelFiles.h"
#endif
#include "KernelTestControl.h"
#include "TgaFilter.h"
#include "TgaFormat.h"
#include "TgaHost.h"

// The interface before TGA_HOST_API_VERSION 2, in the names and calls the driver uses: option
// records without initialisers, which callers zeroed (load options came from a function).
#if !defined(TGA_HOST_API_VERSION) || TGA_HOST_API_VERSION < 2
inline void TgaLoadOptionsInit(TgaLoadOptions* options)
{
    *options = TgaLoadOptionsDefault();
}
inline void TgaSaveOptionsInit(TgaSaveOptions* options)
{
    *options = TgaSaveOptions{};
}
#ifdef TGA_HOST_SOFTWARE_ID
// Compiled only where the headers define TGA_HOST_SOFTWARE_ID, the same test that guards the
// metadata in RunHostSave, so a tree without this type still builds. Value-initialising gives the
// zeroed record that callers of the earlier interface supplied themselves.
inline void TgaMetadataInit(TgaMetadata* metadata)
{
    *metadata = TgaMetadata{};
}
#endif
#endif

namespace {

// ===================================================================== generator and digest

uint64_t SplitMix(uint64_t& state)
{
    // The caller's state moves on by a fixed odd step and the three mixing steps work on a copy,
    // so repeated calls on one state walk through different values. The sums and products are
    // unsigned and wrap modulo 2^64, which the generator relies on.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// xoshiro256**: the same numbers on every build and machine, unlike the standard library's
// distributions.
class Rng {
public:
    // Spreads one 64-bit start value over the four state words. The multiplier is odd, so modulo
    // 2^64 it sends different indices to different products, and under one seed no two cases share
    // a start value; index 0 starts from the seed itself. SplitMix fills the words because xoshiro
    // would stay at zero for good if its whole state were zero.
    Rng(uint64_t seed, uint64_t index)
    {
        uint64_t state = seed ^ (index * 0xD1B54A32D192ED03ull);
        for (uint64_t& word : s_)
            word = SplitMix(state);
    }

    uint64_t Next()
    {
        // The result and t are both taken from s_[1] before the steps below overwrite it, and
        // those steps feed on one another in this order. Changing the order changes the stream of
        // numbers, and with it the content of the cases.
        const uint64_t result = Rotate(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = Rotate(s_[3], 45);
        return result;
    }

    // 0 to n - 1; 0 when n is 0.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
    // lo to hi, both included.
    int64_t Range(int64_t lo, int64_t hi)
    {
        // Needs lo <= hi. Range(2, 4) asks Below for 4 - 2 + 1 = 3, gets 0 to 2 and returns 2 to
        // 4.
        return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1));
    }
    int32_t Int(int32_t lo, int32_t hi) { return static_cast<int32_t>(Range(lo, hi)); }
    // Below(100) gives 0 to 99, so Percent(12) holds for the 12 remainders 0 to 11. One number is
    // drawn whatever the percentage, so adding or removing a call shifts everything the case draws
    // after it.
    bool Percent(uint32_t percent) { return Below(100) < percent; }
    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }

    // Callers list a value twice to make it twice as likely. The list is built before the choice,
    // so a Range call written inside the braces uses up its draw even when another element wins; a
    // braced list is evaluated from left to right, which keeps those draws in a fixed order. The
    // list must not be empty, since begin()[0] would then read past it.
    template <typename T>
    T Pick(std::initializer_list<T> choices)
    {
        return choices.begin()[Below(choices.size())];
    }

private:
    // k must lie between 1 and 63: at 0 the right shift would be by 64, which is undefined for a
    // 64-bit value.
    static uint64_t Rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

// A running 64-bit hash that tells records apart. Bytes may be called several times before Value,
// and how the data is split between the calls matters, because each call closes with a tail word
// that carries its own length.
class Digest {
public:
    void Bytes(const void* data, uint64_t size)
    {
        // Full words go through memcpy, so the data needs no alignment. Up to seven bytes are left
        // for the tail word, in bits 0 to 55, and the low byte of the size sits above them: 11
        // bytes give one full word, three tail bytes in bits 0 to 23 and the number 11 in bits 56
        // to 63. Without the size, a block ending in zero bytes could match a shorter one.
        const auto* bytes = static_cast<const uint8_t*>(data);
        uint64_t i = 0;
        for (; i + 8 <= size; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            Mix(word);
        }
        uint64_t tail = 0;
        for (uint64_t shift = 0; i < size; ++i, shift += 8)
            tail |= static_cast<uint64_t>(bytes[i]) << shift;
        Mix(tail ^ (size << 56));
    }

    uint64_t Value() const
    {
        // SplitMix changes the state it is given, so it gets a copy: Value can be read at any
        // moment and the digest can still take more bytes.
        uint64_t state = h_;
        return SplitMix(state);
    }

private:
    void Mix(uint64_t word)
    {
        h_ ^= word * 0x9FB21C651E98DF25ull;
        // The rotation makes the order of words count, and the added constant moves the state on
        // even when the word is zero.
        h_ = ((h_ << 29) | (h_ >> 35)) * 0xC2B2AE3D27D4EB4Full + 0x165667B19E3779F9ull;
    }
    uint64_t h_ = 0x243F6A8885A308D3ull;
};

std::string Hex(uint64_t value)
{
    // Sixteen digits and the terminator take 17 of the 20 characters. Leading zeros are kept, so
    // hashes have equal length and line up between two outputs.
    char text[20];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// A null pointer with size 0 is accepted, because no byte is read and just the tail word is mixed
// in. RunSave depends on this when its sink could not be made and there are no file bytes to hash.
std::string HashOf(const void* data, uint64_t size)
{
    Digest digest;
    digest.Bytes(data, size);
    return Hex(digest.Value());
}

// Gives two digits per byte, high half first, so 0x3F becomes "3f". RunInfo uses it in place of a
// hash so that a shown record tells which bytes of the structure differ.
std::string HexBytes(const void* data, uint64_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A case's record: "key=value" words separated by spaces.
class Record {
public:
    // Anything that converts to std::string is added as text, the rest through std::to_string, so
    // a uint8_t appears as a number and not as a character. Each word brings its own leading
    // space, which is why main prints the outcome and the record with nothing between them. Values
    // are not escaped; callers put brackets or quotes around text that may hold spaces.
    template <typename T>
    Record& Add(const char* key, T value)
    {
        text_ += ' ';
        text_ += key;
        text_ += '=';
        if constexpr (std::is_convertible_v<T, std::string>)
            text_ += std::string(value);
        else
            text_ += std::to_string(value);
        return *this;
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// ===================================================================== pixel content

enum class Content { Flat, Noise, Runs, Photo, Stripes, Mixed };

// Runs and Photo are listed twice and so come up in two of eight picks, the other kinds in one of
// eight.
Content PickContent(Rng& rng)
{
    return rng.Pick({Content::Flat, Content::Noise, Content::Runs, Content::Runs, Content::Photo,
                     Content::Photo, Content::Stripes, Content::Mixed});
}

// `count` pixels of `pixelBytes` bytes each, appended to `out`, as the content kind makes them.
void AppendPixels(Rng& rng, Content content, uint64_t count, uint32_t pixelBytes, std::vector<uint8_t>& out)
{
    // Leaves before drawing a number, so an empty image takes nothing from the generator for its
    // pixels.
    if (pixelBytes == 0 || count == 0)
        return;
    // Sets the pixel size that the lambdas rely on: randomPixel fills whatever length the vector
    // already has, and the colours and patterns below start as copies of this one.
    std::vector<uint8_t> pixel(pixelBytes);
    auto randomPixel = [&](std::vector<uint8_t>& p) {
        for (uint8_t& b : p)
            b = rng.Byte();
    };
    auto put = [&](const std::vector<uint8_t>& p) { out.insert(out.end(), p.begin(), p.end()); };
    switch (content) {
    case Content::Flat:
        randomPixel(pixel);
        for (uint64_t i = 0; i < count; ++i)
            put(pixel);
        break;
    case Content::Noise:
        for (uint64_t i = 0; i < count * pixelBytes; ++i)
            out.push_back(rng.Byte());
        break;
    case Content::Runs: {
        // A few colours in runs of every length, so that neighbouring runs are sometimes equal.
        std::vector<std::vector<uint8_t>> colours(static_cast<size_t>(rng.Range(1, 4)), pixel);
        for (auto& colour : colours)
            randomPixel(colour);
        // A case keeps to one upper limit for its run lengths. Limits of 140 and 400 give runs
        // longer than a packet can hold, which an encoder has to split; a limit of 3 gives mostly
        // broken-up rows.
        const int64_t longest = rng.Pick<int64_t>({3, 20, 140, 400});
        for (uint64_t i = 0; i < count;) {
            const auto& colour = colours[rng.Below(colours.size())];
            // Cutting the run to the pixels still wanted makes the total come out at exactly
            // `count`. When the same colour is drawn twice in a row the two runs join into a
            // longer one.
            const uint64_t run = std::min<uint64_t>(static_cast<uint64_t>(rng.Range(1, longest)), count - i);
            for (uint64_t k = 0; k < run; ++k)
                put(colour);
            i += run;
        }
        break;
    }
    case Content::Photo: {
        // Slowly drifting channels with a little noise: many neighbours equal, many one off.
        std::vector<int32_t> level(pixelBytes), drift(pixelBytes);
        for (uint32_t c = 0; c < pixelBytes; ++c) {
            level[c] = rng.Int(0, 255);
            drift[c] = rng.Int(-2, 2);
        }
        const uint32_t noise = static_cast<uint32_t>(rng.Pick<int64_t>({0, 1, 2, 3}));
        for (uint64_t i = 0; i < count; ++i) {
            for (uint32_t c = 0; c < pixelBytes; ++c) {
                // Each channel moves on its own in about one pixel of ten, by -2 to 2. Adding 256
                // before the mask keeps the sum positive: level 1 with drift -2 gives 255, a wrap
                // from dark to bright.
                if (rng.Percent(10))
                    level[c] = (level[c] + drift[c] + 256) & 255;
                // With noise 3 the draw is 0 to 3 less 1, so the jitter is -1 to 2; with noise 1
                // it is 0 or 1. With noise 0 nothing is drawn, and pixels stay equal until a level
                // drifts.
                const int32_t jitter = noise == 0 ? 0 : static_cast<int32_t>(rng.Below(noise + 1)) - static_cast<int32_t>(noise / 2);
                out.push_back(static_cast<uint8_t>((level[c] + jitter + 256) & 255));
            }
        }
        break;
    }
    case Content::Stripes: {
        // A short repeating pattern such as AAB or ABAB: runs of two, lone pixels and raw
        // stretches in quick turns.
        const uint64_t period = static_cast<uint64_t>(rng.Range(2, 5));
        std::vector<std::vector<uint8_t>> pattern(period, pixel);
        for (auto& p : pattern)
            randomPixel(p);
        // A period of at least 2 makes pattern[1] exist. Copying the first entry over it turns ABC
        // into AAC for period 3, and for period 2 gives a single flat colour.
        if (rng.Percent(50))
            pattern[1] = pattern[0];
        for (uint64_t i = 0; i < count; ++i)
            put(pattern[i % period]);
        break;
    }
    case Content::Mixed:
        // Joins pieces of 1 to 300 pixels, each of another kind or the same again. Mixed is left
        // out of the choice for a piece, so the recursion goes one level deep and no further.
        for (uint64_t i = 0; i < count;) {
            const uint64_t piece = std::min<uint64_t>(static_cast<uint64_t>(rng.Range(1, 300)), count - i);
            AppendPixels(rng, rng.Pick({Content::Flat, Content::Noise, Content::Runs, Content::Photo, Content::Stripes}),
                         piece, pixelBytes, out);
            i += piece;
        }
        break;
    }
}

// ===================================================================== crafted TGA files

struct CraftedFile {
    // The file as the filter will get it, after any damage, whereas the description starts with
    // the header fields as first written and then names the flips and the cut.
    std::vector<uint8_t> bytes;
    std::string description;
};

// About one file in 25 gets a random type byte, which may name a type no reader knows. Otherwise
// true colour is picked half the time, and the run-length bit is set on half of the files.
uint8_t PickImageType(Rng& rng)
{
    if (rng.Percent(4))
        return rng.Byte();
    const uint8_t kind = rng.Pick<uint8_t>({TGA_TYPE_COLOUR_MAPPED, TGA_TYPE_TRUE_COLOUR, TGA_TYPE_TRUE_COLOUR, TGA_TYPE_GREY});
    return rng.Percent(50) ? static_cast<uint8_t>(kind | TGA_TYPE_RLE_BIT) : kind;
}

// The depth follows the pixel kind, so that most files can be decoded, with rarer depths mixed in
// to reach the refusals. It has to be picked after the image type.
uint8_t PickDepth(Rng& rng, uint8_t imageType)
{
    if (rng.Percent(6))
        return rng.Byte();
    switch (TgaPixelKind(imageType)) {
    case TGA_TYPE_COLOUR_MAPPED: return rng.Percent(90) ? 8 : rng.Pick<uint8_t>({1, 4, 16, 24});
    case TGA_TYPE_GREY: return rng.Pick<uint8_t>({8, 8, 8, 16, 1, 4});
    default: return rng.Pick<uint8_t>({8, 15, 16, 24, 24, 32, 32});
    }
}

// A side of 0 or 1 comes up in two of ten picks, which keeps empty and single-line images common;
// 120 to 300 reaches past the length of one packet.
uint16_t PickSide(Rng& rng)
{
    switch (rng.Below(10)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return static_cast<uint16_t>(rng.Range(2, 4));
    case 3: return static_cast<uint16_t>(rng.Range(120, 300));
    default: return static_cast<uint16_t>(rng.Range(2, 60));
    }
}

// The colour map: its type, length, entry size and first index, mostly sensible, sometimes
// what the filter refuses (longer than 256 entries or 1024 bytes, odd entry sizes).
void PickColourMap(Rng& rng, TgaHeader& header, bool mapped)
{
    // The caller passes a zeroed header, so the early return below leaves length, entry size and
    // first index at 0. A file without a map still gets these fields filled in one case of twenty,
    // and the type byte can be replaced by a random one, so type and fields do not have to agree.
    const bool wantMap = mapped ? rng.Percent(93) : rng.Percent(12);
    header.colourMapType = wantMap ? TGA_HAS_COLOUR_MAP : TGA_NO_COLOUR_MAP;
    if (rng.Percent(3))
        header.colourMapType = rng.Byte();
    if (!wantMap && !rng.Percent(5))
        return;
    header.entrySize = rng.Percent(8) ? rng.Byte() : rng.Pick<uint8_t>({8, 15, 16, 24, 32, 24, 32});
    switch (rng.Below(8)) {
    case 0: header.colourMapLength = static_cast<uint16_t>(rng.Range(257, 400)); break;
    case 1: header.colourMapLength = 256; break;
    case 2: header.colourMapLength = 0; break;
    case 3: header.colourMapLength = static_cast<uint16_t>(rng.Range(1, 4)); break;
    default: header.colourMapLength = static_cast<uint16_t>(rng.Range(1, 256)); break;
    }
    // The first index may reach four past the length, so that index ranges lying partly or wholly
    // outside the map occur as well.
    if (rng.Percent(25))
        header.firstEntryIndex = static_cast<uint16_t>(rng.Range(0, header.colourMapLength + 4));
}

// Packets of random kinds and lengths over the content, paying no heed to row ends: runs and
// raw packets cross from one row into the next, and the last may run past the image.
void AppendRlePackets(Rng& rng, const std::vector<uint8_t>& content, uint32_t pixelBytes, uint64_t pixelCount,
                      std::vector<uint8_t>& out)
{
    // The number of whole pixels in the content. The index is taken modulo this number, so a
    // packet running past the end continues with the first pixels again; with no content, random
    // bytes are written. With pixelBytes 0 the output is packet heads alone.
    const uint64_t available = pixelBytes == 0 ? 0 : content.size() / pixelBytes;
    const int64_t longest = rng.Pick<int64_t>({4, 40, TGA_MAX_PACKET_PIXELS});
    const uint32_t runShare = static_cast<uint32_t>(rng.Pick<int64_t>({10, 50, 90}));
    auto pixelAt = [&](uint64_t index) {
        for (uint32_t b = 0; b < pixelBytes; ++b)
            out.push_back(available == 0 ? rng.Byte() : content[(index % available) * pixelBytes + b]);
    };
    for (uint64_t done = 0; done < pixelCount;) {
        // One packet in ten may take any length up to the format's limit, even in a file whose
        // other packets stay within 4 pixels.
        const auto count = static_cast<uint32_t>(rng.Range(1, rng.Percent(10) ? int64_t{TGA_MAX_PACKET_PIXELS} : longest));
        if (rng.Percent(runShare)) {
            // The low bits hold the length less one, so a run of 5 pixels has 4 there plus the run
            // bit and is followed by a single pixel; a raw packet of 5 has 4 without the bit and
            // is followed by five pixels.
            out.push_back(static_cast<uint8_t>(TGA_PACKET_RUN_BIT | (count - 1)));
            pixelAt(done);
        } else {
            out.push_back(static_cast<uint8_t>(count - 1));
            for (uint32_t k = 0; k < count; ++k)
                pixelAt(done + k);
        }
        // Counts the whole packet even where it passes pixelCount, so the loop ends after the
        // first packet that reaches or crosses the end.
        done += count;
    }
}

// A TGA 2.0 footer, sometimes with an extension area, for the host library's facts.
void AppendTga2Areas(Rng& rng, std::vector<uint8_t>& bytes)
{
    uint32_t extensionOffset = 0;
    if (rng.Percent(70)) {
        // The offset is the file size before the area is added, which is where the area will
        // start. It has to be taken before the insert below.
        extensionOffset = static_cast<uint32_t>(bytes.size());
        std::vector<uint8_t> area(TGA_EXTENSION_SIZE, 0);
        TgaWriteU16(area.data() + TGA_EXTENSION_SIZE_AT, static_cast<uint16_t>(rng.Percent(90) ? int{TGA_EXTENSION_SIZE} : rng.Byte()));
        const char* authors[] = {"Ann Example", "", "B\x01ob\x7f", "a name of forty characters exactly......."};
        const char* author = authors[rng.Below(4)];
        // The area starts as zeros and the copy is capped at the field's size, so a short name is
        // followed by zeros and a long one cannot spill into the next field.
        std::memcpy(area.data() + TGA_EXTENSION_AUTHOR_AT, author,
                    std::min<size_t>(std::strlen(author), TGA_EXTENSION_TEXT_SIZE));
        for (int i = 0; i < 6; ++i)
            TgaWriteU16(area.data() + TGA_EXTENSION_DATE_AT + 2 * i, static_cast<uint16_t>(rng.Range(0, 2100)));
        const char* software = rng.Percent(50) ? "Paint" : "";
        std::memcpy(area.data() + TGA_EXTENSION_SOFTWARE_AT, software, std::strlen(software));
        TgaWriteU16(area.data() + TGA_EXTENSION_VERSION_AT, static_cast<uint16_t>(rng.Range(0, 1000)));
        area[TGA_EXTENSION_VERSION_LETTER_AT] = rng.Pick<uint8_t>({0, ' ', 'b'});
        area[TGA_EXTENSION_ATTRIBUTE_TYPE_AT] = rng.Pick<uint8_t>({TGA_ATTRIBUTES_NONE, TGA_ATTRIBUTES_ALPHA,
                                                                  TGA_ATTRIBUTES_PREMULTIPLIED, TGA_ATTRIBUTES_UNDEFINED, 9});
        // Points the footer at a random place, up to nearly 2000 bytes past the size before the
        // area was added, while the area itself is still written. A reader then meets an offset
        // into the pixels, into the area or beyond the end.
        if (rng.Percent(10))
            extensionOffset = static_cast<uint32_t>(rng.Below(bytes.size() + 2000));
        bytes.insert(bytes.end(), area.begin(), area.end());
    }
    // The footer goes in last because readers of the format look for it at the very end of the
    // file. CraftFile keeps to the same order by adding its stray trailing bytes before it calls
    // this function.
    uint8_t footer[TGA_FOOTER_SIZE] = {};
    TgaWriteU32(footer + TGA_FOOTER_EXTENSION_OFFSET_AT, extensionOffset);
    TgaWriteU32(footer + TGA_FOOTER_DEVELOPER_OFFSET_AT, rng.Percent(10) ? rng.Byte() : 0);
    std::memcpy(footer + TGA_FOOTER_SIGNATURE_AT, TGA_FOOTER_SIGNATURE, TGA_FOOTER_SIGNATURE_SIZE);
    bytes.insert(bytes.end(), footer, footer + TGA_FOOTER_SIZE);
}

// Cut short at a random length, or some bytes flipped, or both.
void Damage(Rng& rng, std::vector<uint8_t>& bytes, std::string& description)
{
    // Flips come before the cut, so a flipped byte may be cut away again. Two flips can also hit
    // the same bit and undo each other; the description counts the flips made, not the bytes
    // changed.
    if (rng.Percent(12) && !bytes.empty()) {
        const int flips = rng.Int(1, 4);
        for (int i = 0; i < flips; ++i) {
            // Two flips in five are aimed at the header, where one bit changes how the rest of the
            // file is read. In a large file a uniform choice would rarely land there.
            const uint64_t at = rng.Percent(40) ? rng.Below(std::min<uint64_t>(bytes.size(), TGA_HEADER_SIZE))
                                                : rng.Below(bytes.size());
            bytes[at] ^= static_cast<uint8_t>(1u << rng.Below(8));
        }
        description += " flipped=" + std::to_string(flips);
    }
    if (rng.Percent(18)) {
        // The + 1 lets the cut fall at the full length, which leaves the file whole, and makes it
        // work for an empty file. Three cuts in ten stay within the header or the first bytes
        // after it.
        const uint64_t size = rng.Percent(30) ? rng.Below(std::min<uint64_t>(bytes.size() + 1, TGA_HEADER_SIZE + 40))
                                              : rng.Below(bytes.size() + 1);
        bytes.resize(size);
        description += " cut=" + std::to_string(size);
    }
}

// Builds a file front to back: header, identification text, colour map, pixels, stray bytes, TGA
// 2.0 areas, and then damage over the whole. The draws for one part come before those of the next,
// so a change to an early part also changes the later parts of the same case.
CraftedFile CraftFile(Rng& rng)
{
    CraftedFile file;
    TgaHeader header{};
    header.imageType = PickImageType(rng);
    header.pixelDepth = PickDepth(rng, header.imageType);
    const bool mapped = TgaPixelKind(header.imageType) == TGA_TYPE_COLOUR_MAPPED;
    PickColourMap(rng, header, mapped);
    header.idLength = rng.Percent(20) ? rng.Byte() : 0;
    header.descriptor = rng.Percent(15) ? rng.Byte()
                                        : static_cast<uint8_t>(rng.Pick<uint8_t>({0, TGA_DESCRIPTOR_TOP_TO_BOTTOM, TGA_DESCRIPTOR_RIGHT_TO_LEFT,
                                                                                  TGA_DESCRIPTOR_ORIGIN_BITS}) |
                                                               (rng.Percent(30) ? rng.Below(16) : 0));
    header.xOrigin = rng.Percent(10) ? static_cast<uint16_t>(rng.Below(65536)) : 0;
    header.yOrigin = rng.Percent(10) ? static_cast<uint16_t>(rng.Below(65536)) : 0;
    const uint32_t pixelBytes = TgaWholeBytes(header.pixelDepth);
    header.width = PickSide(rng);
    header.height = PickSide(rng);
    // Wide pixels and big images are kept few so that a case stays quick.
    while (static_cast<uint64_t>(header.width) * header.height * std::max<uint32_t>(pixelBytes, 1) > 120000) {
        // Halving both sides cuts the size to about a quarter: 300 x 300 pixels of 4 bytes are
        // 360000 bytes, and one pass gives 150 x 150 and 90000. A side of 1 becomes 0, which also
        // ends the loop.
        header.width = static_cast<uint16_t>(header.width / 2);
        header.height = static_cast<uint16_t>(header.height / 2);
    }
    // Set after the loop above, so that the size limit does not undo it. The header then claims a
    // very wide image while the pixels written stay limited by contentPixels.
    if (rng.Percent(1))
        header.width = TGA_MAX_SIDE;

    file.bytes.resize(TGA_HEADER_SIZE);
    TgaWriteHeader(&header, file.bytes.data());
    for (uint32_t i = 0; i < header.idLength; ++i)
        file.bytes.push_back(rng.Percent(70) ? static_cast<uint8_t>(rng.Range(' ', '~')) : rng.Byte());
    // A map too large to be read is written only in part: the file ends inside it.
    const uint64_t mapBytes = static_cast<uint64_t>(header.colourMapLength) * TgaWholeBytes(header.entrySize);
    // Map bytes are sometimes written although the type byte does not announce a map; a reader
    // that goes by the type then takes them for pixels. With length or entry size 0 nothing is
    // written.
    if (header.colourMapType == TGA_HAS_COLOUR_MAP || rng.Percent(20)) {
        const uint64_t written = std::min<uint64_t>(mapBytes, 4096);
        for (uint64_t i = 0; i < written; ++i)
            file.bytes.push_back(rng.Byte());
    }
    const uint64_t pixelCount = static_cast<uint64_t>(header.width) * header.height;
    // No more than 40000 pixels are written whatever the header says. A 300 x 300 image with one
    // byte per pixel passes the size loop with 90000 pixels, so its data ends before the image
    // does and a full load runs into the end of the file.
    const uint64_t contentPixels = std::min<uint64_t>(pixelCount, 40000);
    const Content content = PickContent(rng);
    std::vector<uint8_t> pixels;
    AppendPixels(rng, content, contentPixels, pixelBytes, pixels);
    if (TgaIsRleType(header.imageType))
        AppendRlePackets(rng, pixels, pixelBytes, contentPixels, file.bytes);
    else
        file.bytes.insert(file.bytes.end(), pixels.begin(), pixels.end());
    if (rng.Percent(10))
        for (int64_t i = rng.Range(1, 50); i > 0; --i)
            file.bytes.push_back(rng.Byte());
    if (rng.Percent(15))
        AppendTga2Areas(rng, file.bytes);

    char text[200];
    std::snprintf(text, sizeof text, "type=%u depth=%u map=%u/%u/%u/%u id=%u desc=0x%02x %ux%u content=%d",
                  header.imageType, header.pixelDepth, header.colourMapType, header.firstEntryIndex,
                  header.colourMapLength, header.entrySize, header.idLength, header.descriptor, header.width,
                  header.height, static_cast<int>(content));
    file.description = text;
    Damage(rng, file.bytes, file.description);
    return file;
}

// ===================================================================== the kernel's view

// The call log as text, with handles and blocks named by their order of appearance and each
// release paired with the allocation it gives back; repeated entries are counted, not repeated.
std::string DescribeLog(const std::vector<kernel_test::Call>& log, const Bitmap* bitmap)
{
    // Handles stay in this map after they are closed, so one value keeps one name through the
    // whole log. A result of -1 keeps its own text and takes no number.
    std::map<int64_t, int> handles;
    // Blocks are erased on release, so an address the allocator hands out a second time gets a
    // fresh number: A1x64->B0,FB0,A1x64->B1. Address reuse, which may differ between runs, then
    // leaves no trace in the text.
    std::map<const void*, int> liveBlocks;
    int blocksSeen = 0;
    auto handleName = [&](int64_t handle) {
        if (handle == -1)
            return std::string("-1");
        auto [at, added] = handles.emplace(handle, static_cast<int>(handles.size()));
        return "H" + std::to_string(at->second);
    };
    std::vector<std::string> entries;
    for (const kernel_test::Call& call : log) {
        std::string entry;
        switch (call.service) {
        case kernel_test::Service::Allocate:
            entry = "A" + std::to_string(call.count) + "x" + std::to_string(call.size);
            if (call.block == nullptr) {
                entry += "->null";
            } else {
                liveBlocks[call.block] = blocksSeen;
                entry += "->B" + std::to_string(blocksSeen++);
            }
            break;
        case kernel_test::Service::Release: {
            auto found = liveBlocks.find(call.block);
            if (call.block == nullptr) {
                entry = "Fnull";
            } else if (found == liveBlocks.end()) {
                // A release of an address that no allocation in this log gave out, or that was
                // already released, is shown as "F?" because a number would mean nothing there.
                entry = "F?";
            } else {
                entry = "FB" + std::to_string(found->second);
                liveBlocks.erase(found);
            }
            break;
        }
        case kernel_test::Service::Open:
            entry = "O" + std::to_string(call.flags) + "/" + std::to_string(call.permission) + "->" + handleName(call.result);
            break;
        case kernel_test::Service::Close: entry = "C" + handleName(call.handle); break;
        case kernel_test::Service::Read:
        case kernel_test::Service::Write:
            entry = (call.service == kernel_test::Service::Read ? "R" : "W") + handleName(call.handle) + ":" +
                    std::to_string(call.count) + "->" + std::to_string(call.result);
            break;
        case kernel_test::Service::Seek:
            entry = "S" + handleName(call.handle) + ":" + std::to_string(call.offset) + "@" + std::to_string(call.origin) +
                    "->" + std::to_string(call.result);
            break;
        case kernel_test::Service::SetPalette:
            // The question mark tells that the palette was set on another bitmap than the one the
            // case passed in.
            entry = "P" + std::to_string(call.count) + (call.bitmap == bitmap ? "" : "?");
            break;
        default: entry = "X" + std::to_string(static_cast<uint32_t>(call.service)); break;
        }
        // A prefix match alone is not enough: "CH1" is also the start of "CH12". The entry has to
        // end there or go on with the repeat mark.
        if (!entries.empty() && entries.back().rfind(entry, 0) == 0 &&
            (entries.back().size() == entry.size() || entries.back()[entry.size()] == '*')) {
            // Three equal reads become "RH0:8192->8192", then the same with "*2", then with "*3":
            // the old count is parsed from behind the star and raised by one. Successful
            // allocations do not fold, as each carries a new block number; failed ones of equal
            // size do.
            const size_t star = entries.back().find('*', entry.size());
            const long repeats = star == std::string::npos ? 1 : std::atol(entries.back().c_str() + star + 1);
            entries.back() = entry + "*" + std::to_string(repeats + 1);
        } else {
            entries.push_back(entry);
        }
    }
    std::string text;
    for (const std::string& entry : entries)
        text += (text.empty() ? "" : ",") + entry;
    return text.empty() ? "-" : text;
}

// What the kernel held before a call, to tell what the call left behind.
struct KernelBefore {
    uint64_t blocks;
    uint64_t handles;
    uint64_t bytes;
};

// Resets the test kernel first and then takes the counts that AddKernelAfter subtracts. What the
// case itself already holds, such as the handle RunInfo opens, is part of these counts and cancels
// out. Call it after the case's inputs are set up and before ArmFaults.
KernelBefore BeginObserving()
{
    kernel_test::Reset();
    return {kernel_test::LiveBlockCount(), kernel_test::LiveHandleCount(), kernel_test::LiveBytes()};
}

// Faults armed after BeginObserving, counted from the call on.
std::string ArmFaults(Rng& rng, bool reads, bool writes)
{
    std::string armed;
    if (rng.Percent(9)) {
        const auto nth = static_cast<uint64_t>(rng.Range(1, 5));
        kernel_test::FailAllocation(nth);
        armed += "alloc#" + std::to_string(nth);
    }
    if (reads && rng.Percent(9)) {
        const auto nth = static_cast<uint64_t>(rng.Range(1, 6));
        const int64_t deliver = rng.Pick<int64_t>({0, 1, 17, 100, rng.Range(0, 5000)});
        kernel_test::ShortRead(nth, deliver);
        armed += "read#" + std::to_string(nth) + "<" + std::to_string(deliver);
    }
    if (writes && rng.Percent(12)) {
        const auto nth = static_cast<uint64_t>(rng.Range(1, 8));
        const int64_t deliver = rng.Pick<int64_t>({0, 1, 17, rng.Range(0, 3000)});
        kernel_test::ShortWrite(nth, deliver);
        armed += "write#" + std::to_string(nth) + "<" + std::to_string(deliver);
    }
    return armed.empty() ? "-" : armed;
}

void AddKernelAfter(Record& record, const KernelBefore& before, const std::vector<kernel_test::Call>& log,
                    const Bitmap* bitmap)
{
    // The differences are signed, so a call that releases more than it took shows as a negative
    // number. The counts are joined in a fixed order: allocations, reads, writes, opens, palette
    // calls, bad releases and bad closes.
    const kernel_test::Counts counts = kernel_test::ServiceCounts();
    record.Add("log", DescribeLog(log, bitmap))
        .Add("leftBlocks", static_cast<int64_t>(kernel_test::LiveBlockCount()) - static_cast<int64_t>(before.blocks))
        .Add("leftHandles", static_cast<int64_t>(kernel_test::LiveHandleCount()) - static_cast<int64_t>(before.handles))
        .Add("peak", kernel_test::PeakLiveBytes() - before.bytes)
        .Add("counts", std::to_string(counts.allocations) + "/" + std::to_string(counts.reads) + "/" +
                           std::to_string(counts.writes) + "/" + std::to_string(counts.opens) + "/" +
                           std::to_string(counts.setPalettes) + "/" + std::to_string(counts.badReleases) + "/" +
                           std::to_string(counts.badCloses));
}

// A read-only memory file over bytes the caller keeps.
class MemoryInput {
public:
    explicit MemoryInput(const std::vector<uint8_t>& bytes)
    {
        // The object must not outlive the bytes; callers declare it after the vector, so it is
        // destroyed first. If the file cannot be made, Name gives a fixed name and the case goes
        // on with that.
        made_ = KernelCreateMemoryFile(bytes.empty() ? nullptr : bytes.data(), bytes.size(), name_) != 0;
    }
    ~MemoryInput()
    {
        if (made_)
            KernelRemoveMemoryFile(name_);
    }
    // A copy would carry the same name, and the two destructors would both remove that one file.
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;
    const char* Name() const { return made_ ? name_ : "memory:none"; }

private:
    char name_[KERNEL_MEMORY_NAME_CAPACITY] = {};
    bool made_ = false;
};

// ===================================================================== outcomes

std::string StatusWord(int32_t status)
{
    // The default covers the values the row and begin callbacks answer with to stop a call, such
    // as 77. A callback can also answer with one of the codes above, and the word then names that
    // code; the number itself goes into the record as "status".
    switch (status) {
    case STATUS_SUCCESS: return "success";
    case STATUS_FAILURE: return "failure";
    case STATUS_NO_MEMORY: return "no-memory";
    case STATUS_WRITE_FAILED: return "write-failed";
    case STATUS_READ_FAILED: return "read-failed";
    case STATUS_NO_FILE_NAME: return "no-file-name";
    case STATUS_BAD_FORMAT: return "bad-format";
    case STATUS_OPEN_FAILED: return "open-failed";
    case STATUS_BAD_IMAGE_TYPE: return "bad-image-type";
    case STATUS_NULL_ARGUMENT: return "null-argument";
    case STATUS_CREATE_FAILED: return "create-failed";
    case STATUS_BAD_BITS_PER_PIXEL: return "bad-bits-per-pixel";
    default: return "stopped-by-callback";
    }
}

std::string HostWord(int32_t code)
{
    switch (code) {
    case TGA_HOST_OK: return "ok";
    case TGA_HOST_ERROR_FILTER: return "filter-refused";
    case TGA_HOST_ERROR_ARGUMENT: return "argument";
    case TGA_HOST_ERROR_LIMIT: return "limit";
    case TGA_HOST_ERROR_NO_MEMORY: return "no-memory";
    case TGA_HOST_ERROR_UNSUPPORTED: return "unsupported";
    case TGA_HOST_ERROR_FILE: return "file";
    case TGA_HOST_ERROR_LIBRARY: return "library";
    case TGA_HOST_ERROR_INCONSISTENT: return "inconsistent";
    // An unlisted code is spelled with its number, so that two builds giving different unknown
    // codes still differ in the printed outcome.
    default: return "code-" + std::to_string(code);
    }
}

struct CaseResult {
    // Points at a string literal, so copying a result is cheap and nothing has to free it.
    const char* kind;
    std::string outcome;
    Record record;
};

// ===================================================================== fltLoad

// What the row callback sees, answers and does to the rows.
struct RowWatch {
    const Bitmap* bitmap = nullptr;
    const void* callbackValue = nullptr;
    uint64_t rowBytes = 0;       // of the file's rows, as its header says
    // Counted from 0, so the starting value of -1 matches no call and the load is not stopped.
    int64_t stopAt = -1;         // the call that answers stopValue instead of 1
    int32_t stopValue = 1;
    bool scribble = false;       // rewrite each row in place after reading it, as a converting host may
    int64_t calls = 0;
    std::string rows;
};

int32_t WatchRow(void* userData, Bitmap* bitmap, uint8_t* row, int32_t flags, int32_t rowIndex, int32_t lineCount,
                 void* callbackValue)
{
    auto& watch = *static_cast<RowWatch*>(userData);
    // Hashes the row before scribbling over it; the other way round the record would show the
    // driver's own bytes. One row of rowBytes is hashed whatever lineCount says, and the line
    // count goes into the text beside it.
    watch.rows += "|" + std::to_string(flags) + ":" + std::to_string(rowIndex) + ":" + std::to_string(lineCount) +
                  ":" + HashOf(row, watch.rowBytes);
    if (bitmap != watch.bitmap || callbackValue != watch.callbackValue)
        watch.rows += "!";
    // The fill byte changes with the call number. If the filter still needed the old contents of
    // that buffer, for a later row for example, the hashes of the rows that follow would show it.
    if (watch.scribble)
        std::memset(row, static_cast<int>(watch.calls & 0xFF), watch.rowBytes);
    // The counter is compared before it is raised, so stopAt 0 stops at the first row delivered.
    return watch.calls++ == watch.stopAt ? watch.stopValue : STATUS_SUCCESS;
}

int32_t PickBitmapDepth(Rng& rng)
{
    if (rng.Percent(6))
        return rng.Pick<int32_t>({0, 2, 7, 12, 15, 33, -1, 64});
    return rng.Pick<int32_t>({1, 4, 8, 8, 16, 24, 24, 32, 32});
}

// A tenth of the picks each go to 1, 7, 8192 and 0, and another to negative sizes. Sizes of 1 and
// 7 are smaller than many rows and split pixels and packets between two reads.
int32_t PickReadBufferSize(Rng& rng)
{
    switch (rng.Below(10)) {
    case 0: return 1;
    case 1: return 7;
    case 2: return 8192;
    case 3: return 0;
    case 4: return rng.Pick<int32_t>({-1, -4096, INT32_MIN});
    case 5: return rng.Int(2, 300);
    default: return rng.Int(1, 20000);
    }
}

// A band: most loads take every row; others a random band, sometimes outside the image.
void PickBand(Rng& rng, int32_t height, int32_t& firstRow, int32_t& rowCount)
{
    if (rng.Percent(55)) {
        firstRow = 0;
        // INT32_MAX is the second way of asking for the whole image: more rows than there can be.
        // Together with a random first row, a 32-bit sum of the two could overflow in the callee,
        // which is one of the cases wanted here.
        rowCount = rng.Percent(50) ? height : INT32_MAX;
        return;
    }
    firstRow = rng.Percent(10) ? rng.Pick<int32_t>({-5, INT32_MIN, INT32_MAX, height, height + 3}) : rng.Int(0, height);
    rowCount = rng.Percent(10) ? rng.Pick<int32_t>({-1, 0, INT32_MAX, INT32_MIN}) : rng.Int(0, height + 2);
}

Bitmap MakeBitmap(Rng& rng, int32_t width, int32_t height, int32_t bitsPerPixel)
{
    Bitmap bitmap;
    // A fixed byte pattern also covers padding and the fields not set below, so the hash RunLoad
    // takes of the whole structure repeats from run to run and changes if the filter writes where
    // it should not.
    std::memset(&bitmap, 0xA5, sizeof bitmap);
    bitmap.recordSize = sizeof(Bitmap);
    bitmap.width = rng.Percent(85) ? width : rng.Int(-3, 2000);
    bitmap.height = rng.Percent(85) ? height : rng.Int(-3, 2000);
    bitmap.bitsPerPixel = bitsPerPixel;
    // The odd negative values of colourCount, viewPerspective and paletteFlag act as markers: if
    // one is still there after the load, the filter did not set that field.
    bitmap.colourCount = -77;
    bitmap.viewPerspective = rng.Percent(80) ? -66 : rng.Pick<int32_t>({VIEW_TOP_LEFT, VIEW_BOTTOM_LEFT});
    bitmap.paletteFlag = -55;
    bitmap.pixels = nullptr;
    bitmap.stride = 0;
    bitmap.hostFlags = 0x1234;
    return bitmap;
}

// The file's row size as its header says, for hashing delivered rows; 0 without a header.
uint64_t FileRowBytes(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < TGA_HEADER_SIZE)
        return 0;
    // Reads the header from the damaged bytes, as the filter does, so that the hashed length fits
    // the rows it delivers even when a flip has changed the width or depth.
    const TgaHeader header = TgaReadHeader(bytes.data());
    return static_cast<uint64_t>(header.width) * TgaWholeBytes(header.pixelDepth);
}

CaseResult RunLoad(Rng& rng)
{
    CaseResult result{"load", "", {}};
    const CraftedFile file = CraftFile(rng);
    MemoryInput input(file.bytes);
    const TgaHeader header = file.bytes.size() >= TGA_HEADER_SIZE ? TgaReadHeader(file.bytes.data()) : TgaHeader{};

    Bitmap bitmap = MakeBitmap(rng, header.width, header.height, PickBitmapDepth(rng));
    int callbackToken = 0;
    RowWatch watch;
    watch.bitmap = &bitmap;
    watch.callbackValue = &callbackToken;
    watch.rowBytes = FileRowBytes(file.bytes);
    if (rng.Percent(15)) {
        // The upper end is the row count itself, one past the last call of a full load, so some of
        // these loads run to their end.
        watch.stopAt = rng.Range(0, header.height);
        watch.stopValue = rng.Pick<int32_t>({0, -1, 2, 77, STATUS_BAD_FORMAT});
    }
    watch.scribble = rng.Percent(20);

    FilterLoadRequest request;
    // Fills the fields that are not set below with a recognisable pattern instead of whatever the
    // stack held, so that a run does not depend on it.
    std::memset(&request, 0x5A, sizeof request);
    request.recordSize = sizeof request;
    const uint32_t nameKind = static_cast<uint32_t>(rng.Below(100));
    request.fileName = nameKind < 2 ? nullptr : nameKind < 4 ? "memory:no-such-file" : input.Name();
    request.bitmap = rng.Percent(1) ? nullptr : &bitmap;
    request.rowCallback = rng.Percent(1) ? nullptr : WatchRow;
    request.callbackValue = &callbackToken;
    request.readBufferSize = PickReadBufferSize(rng);
    PickBand(rng, header.height, request.firstRow, request.rowCount);
    request.userData = &watch;
    const bool nullRequest = rng.Percent(1);

    // The order from here on matters. Reset and counts come first, then the faults, then
    // recording, then the call, and recording stops before anything else touches the kernel, so
    // the log holds what fltLoad did and nothing of the driver's own.
    const KernelBefore before = BeginObserving();
    const std::string faults = ArmFaults(rng, true, false);
    kernel_test::StartRecording(kernel_test::kCoarseServices);
    const int32_t status = fltLoad(nullRequest ? nullptr : &request);
    const std::vector<kernel_test::Call> log = kernel_test::StopRecording();

    bitmap.pixels = nullptr; // the host's, never the filter's: left out of the bitmap's hash
    result.outcome = StatusWord(status);
    result.record.Add("file", "[" + file.description + "]")
        .Add("fileHash", HashOf(file.bytes.data(), file.bytes.size()))
        .Add("buffer", request.readBufferSize)
        .Add("band", std::to_string(request.firstRow) + "+" + std::to_string(request.rowCount))
        .Add("bitmapIn", std::to_string(bitmap.width) + "x" + std::to_string(bitmap.height) + "x" +
                             std::to_string(bitmap.bitsPerPixel))
        .Add("stop", std::to_string(watch.stopAt) + "/" + std::to_string(watch.stopValue))
        .Add("scribble", watch.scribble ? 1 : 0)
        .Add("faults", faults)
        .Add("status", status)
        .Add("rows", watch.rows.empty() ? "-" : watch.rows)
        .Add("colourCount", bitmap.colourCount)
        .Add("view", bitmap.viewPerspective)
        .Add("paletteFlag", bitmap.paletteFlag)
        .Add("palette", HashOf(bitmap.palette, sizeof bitmap.palette))
        .Add("bitmap", HashOf(&bitmap, sizeof bitmap));
    AddKernelAfter(result.record, before, log, &bitmap);
    return result;
}

// ===================================================================== fltInfo

CaseResult RunInfo(Rng& rng)
{
    CaseResult result{"info", "", {}};
    const CraftedFile file = CraftFile(rng);
    MemoryInput input(file.bytes);
    // Opened before the kernel is reset and recording starts, so this call is not in the log. The
    // handle belongs to this function, which closes it after the accounting has been added.
    const int64_t handle = KernelOpen(input.Name(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    // Leaves the handle at a random position within the file, so the record shows whether the
    // result depends on where the filter finds it.
    if (rng.Percent(30))
        KernelSeek(handle, rng.Range(0, static_cast<int64_t>(file.bytes.size())), KERNEL_SEEK_START);

    FileInfo info;
    // The whole structure goes into the record as hex, so bytes the filter left alone can be
    // recognised as "c3".
    std::memset(&info, 0xC3, sizeof info);
    info.recordSize = sizeof info;
    info.flags = rng.Percent(50) ? 0 : static_cast<int32_t>(rng.Next() & 0x7FFFFFFF);
    FilterInfoRequest request;
    std::memset(&request, 0x3C, sizeof request);
    request.recordSize = sizeof request;
    request.fileHandle = rng.Percent(2) ? rng.Pick<int64_t>({-1, 987654}) : handle;
    request.fileInfo = rng.Percent(2) ? nullptr : &info;
    request.hostData = nullptr;
    const bool nullRequest = rng.Percent(1);

    const KernelBefore before = BeginObserving();
    const std::string faults = ArmFaults(rng, true, false);
    kernel_test::StartRecording(kernel_test::kCoarseServices);
    const int32_t status = fltInfo(nullRequest ? nullptr : &request);
    const std::vector<kernel_test::Call> log = kernel_test::StopRecording();
    // Asks where fltInfo left the handle. It comes after StopRecording so that this seek does not
    // appear in the log, and it uses the case's own handle even when the request carried a bad
    // one.
    const int64_t position = KernelSeek(handle, 0, KERNEL_SEEK_CURRENT);

    result.outcome = StatusWord(status);
    result.record.Add("file", "[" + file.description + "]")
        .Add("fileHash", HashOf(file.bytes.data(), file.bytes.size()))
        .Add("faults", faults)
        .Add("status", status)
        .Add("info", HexBytes(&info, sizeof info))
        .Add("position", position);
    AddKernelAfter(result.record, before, log, nullptr);
    KernelClose(handle);
    return result;
}

// ===================================================================== fltSave

// The host side of a save: the prepared bitmap, row buffer and colour table it hands over,
// the rows it fills, and everything the filter passes to its callbacks.
struct SaveHost {
    Bitmap* source = nullptr;
    Bitmap prepared{};
    std::vector<uint8_t> rowBuffer;
    SaveContext context{};
    std::vector<uint8_t> image;   // rows in memory order, rowBytes each
    uint64_t rowBytes = 0;
    int32_t beginResult = 1;
    bool giveBitmap = true, giveRowBuffer = true, giveContext = true;
    int32_t flagsToSet = -1;      // what the begin callback leaves in *saveFlags; -1: unchanged
    int64_t stopAt = -1;
    int32_t stopValue = 1;
    int64_t rowCalls = 0;
    int token1 = 0, token2 = 0;
    std::string calls;
};

SaveHost* HostOf(void* callbackValue1)
{
    return static_cast<SaveHost*>(callbackValue1);
}

int32_t BeginSave(Bitmap* bitmap, Bitmap** preparedBitmap, int32_t bitsPerPixel, int32_t* saveFlags,
                  uint8_t** rowBuffer, int32_t rowsPerCall, void* callbackValue1, void* callbackValue2,
                  SaveContext** context)
{
    // Notes the incoming flags before changing them. An output whose give flag is off is left as
    // the filter set it, so the filter is also tried with a callback that reports success but
    // hands over less than it needs.
    SaveHost& host = *HostOf(callbackValue1);
    host.calls += "|B" + std::to_string(bitsPerPixel) + ":" + std::to_string(*saveFlags) + ":" +
                  std::to_string(rowsPerCall) + (bitmap == host.source && callbackValue2 == &host.token2 ? "" : "!");
    if (host.giveBitmap)
        *preparedBitmap = &host.prepared;
    if (host.giveRowBuffer)
        *rowBuffer = host.rowBuffer.data();
    if (host.giveContext)
        *context = &host.context;
    if (host.flagsToSet >= 0)
        *saveFlags = host.flagsToSet;
    return host.beginResult;
}

int32_t FillRow(Bitmap* bitmap, Bitmap* preparedBitmap, uint8_t* rowBuffer, int32_t row, int32_t rowCount,
                int32_t saveFlags, void* callbackValue1, void* callbackValue2, SaveContext* context)
{
    SaveHost& host = *HostOf(callbackValue1);
    // A missing context is not marked, because a filter that was given none has nothing else to
    // pass on. The other pointers must be exactly those BeginSave handed over, or the entry ends
    // in "!".
    const bool same = bitmap == host.source && preparedBitmap == &host.prepared && rowBuffer == host.rowBuffer.data() &&
                      callbackValue2 == &host.token2 && (context == &host.context || !host.giveContext);
    host.calls += "|R" + std::to_string(row) + ":" + std::to_string(rowCount) + ":" + std::to_string(saveFlags) +
                  (same ? "" : "!");
    const auto height = host.rowBytes == 0 ? 0 : host.image.size() / host.rowBytes;
    // A row outside the image is logged but copies nothing, so the buffer keeps its former
    // contents. One row is copied whatever rowCount says. The check on rowBytes above also avoids
    // dividing by zero.
    if (row >= 0 && static_cast<uint64_t>(row) < height && host.rowBytes > 0)
        std::memcpy(rowBuffer, host.image.data() + static_cast<uint64_t>(row) * host.rowBytes, host.rowBytes);
    return host.rowCalls++ == host.stopAt ? host.stopValue : STATUS_SUCCESS;
}

// The end callback is given no callback value: it reports to the save in flight.
SaveHost* g_saving = nullptr;

int32_t EndSave(Bitmap* bitmap, Bitmap** preparedBitmap, int32_t* saveFlags, uint8_t** rowBuffer, SaveContext** context)
{
    SaveHost& host = *g_saving;
    const bool same = bitmap == host.source && (*preparedBitmap == nullptr || *preparedBitmap == &host.prepared) &&
                      (*rowBuffer == nullptr || *rowBuffer == host.rowBuffer.data()) &&
                      (*context == nullptr || *context == &host.context);
    host.calls += "|E" + std::to_string(*saveFlags) + ":" + (*preparedBitmap != nullptr ? "p" : "-") +
                  (*rowBuffer != nullptr ? "r" : "-") + (*context != nullptr ? "c" : "-") + (same ? "" : "!");
    // A fixed answer unlike the other callbacks' usual 1; if fltSave passed it on, the record
    // would show status=7.
    return 7;
}

int32_t PickSaveSide(Rng& rng)
{
    if (rng.Percent(2))
        return rng.Pick<int32_t>({-1, TGA_MAX_SIDE + 1, INT32_MIN});
    // 127, 128 and 129 lie on both sides of the longest packet, where an encoder has to start a
    // new one. Two picks in a hundred give sides outside what the format can store.
    return static_cast<int32_t>(rng.Pick<int64_t>({0, 1, 127, 128, 129, rng.Range(2, 300), rng.Range(2, 300), rng.Range(2, 40)}));
}

// The prepared bitmap, row buffer, colour table and rows a save's host hands over, and how
// its callbacks answer; gives the prepared depth, which is sometimes not the one asked for.
int32_t PrepareSaveHost(Rng& rng, SaveHost& host, int32_t depth, Content content)
{
    const Bitmap& source = *host.source;
    const int32_t width = source.width, height = source.height;
    const bool fits = width >= 0 && height >= 0 && width <= TGA_MAX_SIDE && height <= TGA_MAX_SIDE;
    const int32_t preparedDepth = rng.Percent(96) ? depth : rng.Pick<int32_t>({8, 16, 24, 32});
    std::memset(&host.prepared, 0x4D, sizeof host.prepared);
    host.prepared.width = rng.Percent(97) ? width : width + 1;
    host.prepared.height = rng.Percent(97) ? height : height - 1;
    host.prepared.bitsPerPixel = preparedDepth;
    // The bits of a row are divided by eight, rounding down: 24 bits x 10 pixels are 30 bytes, 15
    // bits x 10 pixels are 150 bits and 18 bytes. For sides out of range it is 0, and no image is
    // made.
    host.rowBytes = fits && preparedDepth > 0 ? (static_cast<uint64_t>(preparedDepth) * static_cast<uint64_t>(width)) >> 3 : 0;
    // The eight extra bytes mean the buffer is not empty even when a row has no bytes, so data()
    // gives a real address for the callbacks to compare.
    host.rowBuffer.assign(host.rowBytes + 8, 0xEE);
    for (int i = 0; i < 8; ++i)
        host.context.hostHeader[i] = static_cast<uint8_t>(i);
    for (PaletteEntry& entry : host.context.colourTable)
        entry = PaletteEntry{rng.Byte(), rng.Byte(), rng.Byte(), rng.Byte()};
    if (fits && host.rowBytes > 0) {
        // Whole pixels for every depth the save takes; the row size is what the filter writes.
        const uint32_t pixelBytes = static_cast<uint32_t>(preparedDepth + 7) / 8;
        std::vector<uint8_t> pixels;
        AppendPixels(rng, content, static_cast<uint64_t>(width) * static_cast<uint64_t>(height), pixelBytes, pixels);
        for (int32_t y = 0; y < height; ++y) {
            // Source rows are spaced by whole pixels while rowBytes are copied. At 15 bits and
            // width 10 the rows lie 20 bytes apart and 18 are taken; since pixelBytes is rounded
            // up, the copy stays inside its row.
            const uint8_t* from = pixels.data() + static_cast<uint64_t>(y) * static_cast<uint64_t>(width) * pixelBytes;
            host.image.insert(host.image.end(), from, from + host.rowBytes);
        }
    }
    host.beginResult = rng.Percent(92) ? 1 : rng.Pick<int32_t>({0, -3, 2, 5});
    host.giveBitmap = !rng.Percent(2);
    host.giveRowBuffer = !rng.Percent(2);
    host.giveContext = !rng.Percent(3);
    host.flagsToSet = rng.Percent(10) ? static_cast<int32_t>(rng.Below(1u << 20)) : -1;
    if (rng.Percent(12)) {
        // A negative height would make the upper end smaller than the lower one, which Range does
        // not allow, so it is raised to 0.
        host.stopAt = rng.Range(0, std::max(height, 0));
        host.stopValue = rng.Pick<int32_t>({0, -2, 3, 99});
    }
    return preparedDepth;
}

CaseResult RunSave(Rng& rng)
{
    CaseResult result{"save", "", {}};
    const int32_t depth = rng.Percent(92) ? rng.Pick<int32_t>({8, 16, 24, 32}) : rng.Pick<int32_t>({0, 1, 4, 15, 33, -8});
    const int32_t formatId = rng.Percent(90) ? rng.Pick<int32_t>({FORMAT_TGA_RLE, FORMAT_TGA}) : rng.Int(-5, 300);
    int32_t width = PickSaveSide(rng);
    int32_t height = rng.Percent(60) ? rng.Pick<int32_t>({0, 1, 2, rng.Int(1, 64)}) : PickSaveSide(rng);
    // Halves the height until at most 40000 pixels remain: 300 x 300 becomes 300 x 150, then 300 x
    // 75. Sides over the limit are left as they are, since the filter should see them and
    // PrepareSaveHost makes no rows for them.
    while (width > 0 && height > 0 && static_cast<int64_t>(width) * height > 40000 && width <= TGA_MAX_SIDE &&
           height <= TGA_MAX_SIDE)
        height /= 2;

    Bitmap source;
    std::memset(&source, 0x6B, sizeof source);
    source.recordSize = sizeof source;
    source.width = width;
    source.height = height;
    source.bitsPerPixel = 32;
    source.viewPerspective = rng.Percent(95) ? rng.Pick<int32_t>({VIEW_TOP_LEFT, VIEW_BOTTOM_LEFT}) : 3;
    source.pixels = nullptr;

    SaveHost host;
    host.source = &source;
    const Content content = PickContent(rng);
    const int32_t preparedDepth = PrepareSaveHost(rng, host, depth, content);

    // The file: a memory sink, sometimes with a limit that cuts the file short, sometimes a
    // name that cannot be created.
    char sink[KERNEL_MEMORY_NAME_CAPACITY] = {};
    const uint64_t limit = rng.Percent(85) ? 0 : static_cast<uint64_t>(rng.Range(1, 3000));
    const bool made = KernelCreateMemorySink(limit, sink) != 0;
    const std::vector<uint8_t> readOnlyBytes(4, 0);
    MemoryInput readOnly(readOnlyBytes);
    const uint32_t nameKind = static_cast<uint32_t>(rng.Below(100));

    FilterSaveRequest request;
    std::memset(&request, 0x2D, sizeof request);
    request.recordSize = sizeof request;
    request.fileName = nameKind < 2 ? "memory:no-such-sink" : nameKind < 3 ? readOnly.Name() : sink;
    request.bitmap = rng.Percent(1) ? nullptr : &source;
    request.bitsPerPixel = depth;
    request.formatId = formatId;
    request.saveFlags = rng.Percent(70) ? 0 : static_cast<int32_t>(rng.Below(1u << 16));
    // The filter may write to request.saveFlags, so the value going in is kept aside here and the
    // record holds both.
    const int32_t flagsIn = request.saveFlags;
    request.callbackValue1 = &host;
    request.callbackValue2 = &host.token2;
    request.beginCallback = rng.Percent(1) ? nullptr : BeginSave;
    request.endCallback = rng.Percent(1) ? nullptr : EndSave;
    request.rowCallback = rng.Percent(1) ? nullptr : FillRow;

    const KernelBefore before = BeginObserving();
    const std::string faults = ArmFaults(rng, false, true);
    // Has to be set before the call, because EndSave reads it without checking for null.
    g_saving = &host;
    kernel_test::StartRecording(kernel_test::kCoarseServices);
    const int32_t status = fltSave(&request);
    const std::vector<kernel_test::Call> log = kernel_test::StopRecording();
    g_saving = nullptr;

    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // Asked for after recording has stopped. The bytes belong to the memory file, so they are
    // hashed before the file is removed at the end of this function. When the request named
    // another file, this is still the sink.
    if (made)
        KernelMemoryFileBytes(sink, &bytes, &size);
    result.outcome = StatusWord(status);
    result.record.Add("image", std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(depth) +
                                   "/" + std::to_string(preparedDepth) + " format=" + std::to_string(formatId) +
                                   " view=" + std::to_string(source.viewPerspective) +
                                   " content=" + std::to_string(static_cast<int>(content)))
        .Add("imageHash", HashOf(host.image.data(), host.image.size()))
        .Add("limit", limit)
        .Add("flagsIn", flagsIn)
        .Add("faults", faults)
        .Add("status", status)
        .Add("flagsOut", request.saveFlags)
        .Add("calls", host.calls.empty() ? "-" : host.calls)
        .Add("fileBytes", size)
        .Add("fileHash", HashOf(bytes, size));
    AddKernelAfter(result.record, before, log, nullptr);
    if (made)
        KernelRemoveMemoryFile(sink);
    return result;
}

// ===================================================================== the host library

void AddHostError(Record& record, int32_t code, const TgaHostError& error)
{
    // The returned code and the one inside the error record are both written, so a build in which
    // the two disagree is noticed.
    record.Add("code", code)
        .Add("errorCode", error.code)
        .Add("hasStatus", error.hasStatus)
        .Add("errorStatus", error.status)
        .Add("systemError", error.systemError)
        .Add("message", "\"" + std::string(error.message) + "\"");
}

std::string PictureHash(const TgaPicture& picture)
{
    Digest digest;
    // Takes width x channels bytes from each row and leaves out the rest of the stride, so padding
    // does not count and a picture in the caller's storage hashes like one with the same pixels in
    // the library's. Without pixels the hash is that of a digest that was given nothing.
    if (picture.pixels != nullptr && picture.width > 0 && picture.channels > 0)
        for (int32_t y = 0; y < picture.height; ++y)
            digest.Bytes(picture.pixels + y * picture.stride,
                         static_cast<uint64_t>(picture.width) * static_cast<uint64_t>(picture.channels));
    return Hex(digest.Value());
}

void AddPicture(Record& record, const TgaPicture& picture)
{
    record.Add("picture", std::to_string(picture.width) + "x" + std::to_string(picture.height) + " form=" +
                              std::to_string(picture.form) + " channels=" + std::to_string(picture.channels) +
                              " stride=" + std::to_string(picture.stride) + " paletteSize=" +
                              std::to_string(picture.paletteSize) + " imageHeight=" +
                              std::to_string(picture.imageHeight) + " firstRow=" + std::to_string(picture.firstRow))
        .Add("palette", HashOf(picture.palette, sizeof picture.palette))
        .Add("pixels", PictureHash(picture));
}

CaseResult RunHostLoad(Rng& rng, const TgaHost* host)
{
    CaseResult result{"hostload", "", {}};
    const CraftedFile file = CraftFile(rng);
    const TgaHeader header = file.bytes.size() >= TGA_HEADER_SIZE ? TgaReadHeader(file.bytes.data()) : TgaHeader{};
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    // The unknown forms -1, 4 and 99 come up in about one case of 25, to see how the library
    // refuses them.
    options.form = rng.Percent(96) ? rng.Int(TGA_LOAD_NATIVE, TGA_LOAD_RGBA) : rng.Pick<int32_t>({-1, 4, 99});
    if (rng.Percent(40)) {
        PickBand(rng, header.height, options.firstRow, options.rowCount);
    }
    options.readBufferSize = rng.Percent(70) ? 0 : PickReadBufferSize(rng);
    if (rng.Percent(6))
        options.maxBytes = static_cast<uint64_t>(rng.Range(1, 40000));
    if (rng.Percent(6))
        options.maxPixels = static_cast<uint64_t>(rng.Range(1, 20000));
    options.threads = rng.Pick<int32_t>({1, 1, 2, 4, 0});

    const KernelBefore before = BeginObserving();
    // The nth allocation is the same one only when a single thread loads.
    std::string faults = "-";
    if (options.threads <= 1 && rng.Percent(5)) {
        const auto nth = static_cast<uint64_t>(rng.Range(1, 4));
        kernel_test::FailAllocation(nth);
        faults = "alloc#" + std::to_string(nth);
    }
    TgaPicture picture{};
    TgaHostError error{};
    // The library is given a plain null pointer for an empty file, because data() of an empty
    // vector may be null or not depending on the standard library.
    const void* data = file.bytes.empty() ? nullptr : file.bytes.data();
    const int32_t code = TgaHostLoadMemory(host, data, file.bytes.size(), &options, &picture, &error);
    result.outcome = HostWord(code);
    result.record.Add("file", "[" + file.description + "]")
        .Add("fileHash", HashOf(file.bytes.data(), file.bytes.size()))
        .Add("options", std::to_string(options.form) + "/" + std::to_string(options.firstRow) + "+" +
                            std::to_string(options.rowCount) + "/" + std::to_string(options.readBufferSize) + "/" +
                            std::to_string(options.maxBytes) + "/" + std::to_string(options.maxPixels) + "/" +
                            std::to_string(options.threads))
        .Add("faults", faults);
    AddHostError(result.record, code, error);
    AddPicture(result.record, picture);
    // Freed before the blocks are counted at the end, so that the picture does not show up there
    // as something left behind.
    TgaPictureFree(&picture);
    // The info call below starts from a reset kernel too, so that a fault armed for the load does
    // not carry over into it.
    kernel_test::Reset();

    TgaFileFacts facts;
    std::memset(&facts, 0, sizeof facts);
    TgaHostError infoError{};
    const int32_t infoCode = TgaHostInfoMemory(host, data, file.bytes.size(), &facts, &infoError);
    std::string json(4096, '\0');
    const uint64_t length = infoCode == TGA_HOST_OK ? TgaFileFactsToJson(&facts, "f", json.data(), json.size()) : 0;
    // The returned length may be larger than the buffer, so it is capped at 4095, one less than
    // the space given. When the info call failed, the length is 0 and the word "facts" is empty.
    json.resize(std::min<uint64_t>(length, json.size() - 1));
    result.record.Add("infoCode", infoCode).Add("infoMessage", "\"" + std::string(infoError.message) + "\"").Add("facts", json);
    result.record.Add("leftBlocks", static_cast<int64_t>(kernel_test::LiveBlockCount()) - static_cast<int64_t>(before.blocks))
        .Add("leftHandles", static_cast<int64_t>(kernel_test::LiveHandleCount()) - static_cast<int64_t>(before.handles));
    return result;
}

// A picture of every form, in the library's storage or in the caller's with a wider stride.
struct HostPicture {
    TgaPicture picture{};
    // Also tells who owns the pixels: empty means the library allocated them and RunHostSave must
    // free them, otherwise they live in this vector and go with it.
    std::vector<uint8_t> own;
};

int32_t FillPicture(Rng& rng, HostPicture& made, int32_t width, int32_t height, int32_t form, std::string& note)
{
    TgaHostError error{};
    TgaPicture& picture = made.picture;
    const int32_t channels = TgaFormChannels(form);
    if (rng.Percent(20) && channels > 0 && width >= 0 && height >= 0) {
        picture.width = width;
        picture.height = height;
        picture.form = form;
        picture.channels = channels;
        picture.stride = static_cast<int64_t>(width) * channels + rng.Range(0, 9);
        // The extra byte keeps the vector from being empty for a picture of width or height 0.
        // RunHostSave tests own.empty() to decide whether to call TgaPictureFree, and would
        // otherwise hand the caller's pixels to it.
        made.own.assign(static_cast<size_t>(picture.stride) * static_cast<size_t>(height) + 1, 0x77);
        picture.pixels = made.own.data();
        picture.imageHeight = height;
        note = "own";
    } else {
        const int32_t code = TgaPictureAllocate(&picture, width, height, form, 0, &error);
        note = "allocated:" + std::to_string(code) + ":" + error.message;
        if (code != TGA_HOST_OK)
            return code;
    }
    const Content content = PickContent(rng);
    note += " content=" + std::to_string(static_cast<int>(content));
    // AppendPixels is called anew for each row, so the content starts over there: a Flat picture
    // has one colour per row, and runs do not cross row ends. The row is built apart and copied
    // because the stride may be wider than the row.
    for (int32_t y = 0; y < picture.height; ++y) {
        std::vector<uint8_t> row;
        AppendPixels(rng, content, static_cast<uint64_t>(picture.width), static_cast<uint32_t>(picture.channels), row);
        if (!row.empty())
            std::memcpy(picture.pixels + y * picture.stride, row.data(), row.size());
    }
    if (form == TGA_FORM_INDEXED) {
        // Sizes 0, 300 and -1 are refusal cases. All the entries of the palette are filled
        // whatever size is claimed.
        picture.paletteSize = rng.Percent(90) ? rng.Int(1, 256) : rng.Pick<int32_t>({0, 300, -1});
        const bool translucent = rng.Percent(25);
        for (auto& entry : picture.palette) {
            for (int c = 0; c < 3; ++c)
                entry[c] = rng.Byte();
            // A quarter of the palettes are translucent, and in those about a third of the entries
            // get a random alpha. The rest are opaque, so a save that treats the two kinds
            // differently is tried with both.
            entry[3] = translucent && rng.Percent(30) ? rng.Byte() : 255;
        }
    }
    return TGA_HOST_OK;
}

CaseResult RunHostSave(Rng& rng, const TgaHost* host)
{
    CaseResult result{"hostsave", "", {}};
    const int32_t form = rng.Percent(97) ? rng.Int(TGA_FORM_GREY, TGA_FORM_RGBA) : rng.Pick<int32_t>({0, 6});
    const int32_t width = rng.Percent(98) ? static_cast<int32_t>(rng.Pick<int64_t>({0, 1, 127, 128, 129, rng.Range(2, 200), rng.Range(2, 40)}))
                                          : TGA_MAX_SIDE + 1;
    int32_t height = static_cast<int32_t>(rng.Pick<int64_t>({0, 1, 2, rng.Range(1, 64), rng.Range(1, 200)}));
    // Just the width above the format's limit gets here; one row keeps that picture small.
    if (width > 1000)
        height = 1;
    HostPicture made;
    std::string note;
    const int32_t made_code = FillPicture(rng, made, width, height, form, note);

    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    options.depth = rng.Percent(95) ? rng.Pick<int32_t>({0, 8, 16, 24, 32}) : rng.Pick<int32_t>({1, 12, -8});
    options.rle = rng.Percent(97) ? rng.Int(0, 1) : 2;
    options.maxBytes = rng.Percent(90) ? 0 : static_cast<uint64_t>(rng.Range(1, 20000));
#ifdef TGA_HOST_SOFTWARE_ID
    // A host library that dates its saves is given one date, so that a save's bytes depend on
    // the case alone.
    TgaMetadata dated;
    TgaMetadataInit(&dated);
    dated.time = 1700000000;
    options.metadata = &dated;
#endif

    const KernelBefore before = BeginObserving();
    TgaBytes file{};
    TgaHostError error{};
    // When the picture could not be made the save is skipped, and the allocation's code becomes
    // the outcome. The error record then stays zeroed, while the allocation's message is in the
    // note.
    const int32_t code = made_code == TGA_HOST_OK ? TgaHostSaveMemory(host, &made.picture, &options, &file, &error) : made_code;
    result.outcome = HostWord(code);
    result.record.Add("picture", std::to_string(width) + "x" + std::to_string(height) + " form=" + std::to_string(form) +
                                     " " + note + " paletteSize=" + std::to_string(made.picture.paletteSize))
        .Add("pictureHash", PictureHash(made.picture))
        .Add("options", std::to_string(options.depth) + "/" + std::to_string(options.rle) + "/" +
                            std::to_string(options.maxBytes));
    AddHostError(result.record, code, error);
    // The file bytes are hashed before TgaBytesFree gives them back.
    result.record.Add("fileBytes", file.size).Add("fileHash", HashOf(file.data, file.size));
    TgaBytesFree(&file);
    if (made.own.empty())
        TgaPictureFree(&made.picture);
    result.record.Add("leftBlocks", static_cast<int64_t>(kernel_test::LiveBlockCount()) - static_cast<int64_t>(before.blocks))
        .Add("leftHandles", static_cast<int64_t>(kernel_test::LiveHandleCount()) - static_cast<int64_t>(before.handles));
    return result;
}

// ===================================================================== the run

CaseResult RunCase(uint64_t seed, uint64_t index, const TgaHost* host)
{
    Rng rng(seed, index);
    // The first draw picks the kind: 0-39 fltLoad, 40-51 fltInfo, 52-74 fltSave, 75-89 a host load
    // and 90-99 a host save. Moving a limit gives some indices another kind, so digests are
    // comparable just between runs of the same driver source.
    const uint64_t pick = rng.Below(100);
    if (pick < 40)
        return RunLoad(rng);
    if (pick < 52)
        return RunInfo(rng);
    if (pick < 75)
        return RunSave(rng);
    if (pick < 90)
        return RunHostLoad(rng, host);
    return RunHostSave(rng, host);
}

// Reads decimal numbers separated by commas. "3,17," gives 3 and 17, and a number named twice is
// held once. Reading stops at the first number followed by something other than a comma; without
// that break the loop would stay on the same character for ever.
std::set<uint64_t> ParseList(const char* text)
{
    std::set<uint64_t> indices;
    for (const char* at = text; *at != 0;) {
        char* end = nullptr;
        indices.insert(std::strtoull(at, &end, 10));
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at != 0)
            break;
    }
    return indices;
}

} // namespace

int main(int argc, char** argv)
{
    // The option is accepted only after the three numbers and with its list, so argc is exactly 4
    // or 6.
    if (argc != 4 && !(argc == 6 && std::strcmp(argv[4], "--show") == 0)) {
        std::fprintf(stderr, "usage: %s SEED FIRST COUNT [--show I,J,...]\n", argv[0]);
        return 2;
    }
    // Base 0 lets the seed be written in hexadecimal with 0x, and makes a leading zero mean octal.
    // The index and the count are read as decimal.
    const uint64_t seed = std::strtoull(argv[1], nullptr, 0);
    const uint64_t first = std::strtoull(argv[2], nullptr, 10);
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const std::set<uint64_t> shown = argc == 6 ? ParseList(argv[5]) : std::set<uint64_t>{};

    TgaHostError error{};
    // Gives the library the same three functions that the direct cases call, so both ways of
    // testing run the filter linked into this program. One host serves all the cases.
    TgaHost* host = TgaHostOpenEntryPoints(fltInfo, fltLoad, fltSave, &error);
    if (host == nullptr) {
        std::fprintf(stderr, "cannot open the host library over the filter: %s\n", error.message);
        return 2;
    }
    for (uint64_t index = first; index < first + count; ++index) {
        const CaseResult result = RunCase(seed, index, host);
        const std::string& text = result.record.Text();
        // The list changes what is printed and not what is run, so a case whose digests differ
        // between two builds can be run again alone, with its index as FIRST and COUNT 1, and
        // shown in full.
        if (shown.count(index) != 0)
            std::printf("%" PRIu64 " %s %s%s\n", index, result.kind, result.outcome.c_str(), text.c_str());
        else
            std::printf("%" PRIu64 " %s %s %s\n", index, result.kind, result.outcome.c_str(),
                        HashOf(text.data(), text.size()).c_str());
    }
    TgaHostClose(host);
    // A failed flush gives 1, so output cut short by a full disk is not taken for a finished run.
    // The exit code says nothing about how the cases came out; that takes comparing the printed
    // lines.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
