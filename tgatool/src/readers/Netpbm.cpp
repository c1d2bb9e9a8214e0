// Netpbm.cpp - PBM, PGM, PPM and PAM through libnetpbm. PAM headers are read here, since
// libnetpbm's own reading of them leaks when it gives up on one; libnetpbm reads every raster.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Formats.h"
#include "ReaderSupport.h"

namespace tgatool {

namespace {

// Reads PNM and PAM images into an 8-bit picture. JudgeNetpbm looks at the first bytes of a file
// and answers with a bound, a refusal or a request for more, while ReadNetpbm decodes the whole
// file. Both go through ReadHeader and PlanesOf, so they agree on what a header means. ReadNetpbm
// checks the size and memory limits before it opens a stream, then takes the libnetpbm lock,
// readies the library's header, allocates the picture and converts it row by row. The stream must
// stand at the raster before the first row is read.
constexpr const char* kName = "PNM/PAM file";
// Longer headers are not pictures: a PNM header is four numbers and its comments.
constexpr uint64_t kMostHeaderBytes = uint64_t{1} << 20;
constexpr uint64_t kMostMaxval = 65535;

bool IsSpace(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Incomplete means that the bytes ran out while the header was still acceptable. JudgeNetpbm then
// asks for more, and ReadNetpbm, which has the whole file, reports an early end. Broken means that
// more bytes would not help.
enum class Parse { Complete, Incomplete, Broken };

// What a header says; `rasterAt` is where the samples start.
struct NetpbmHeader {
    char kind = 0; // '1' to '7'
    uint64_t width = 0, height = 0, depth = 0, maxval = 0;
    // Several TUPLTYPE lines are joined with single spaces. It stays empty for kinds '1' to '6',
    // which PlanesOf judges by depth.
    std::string tupleType;
    uint64_t rasterAt = 0;
};

// A number of a PNM header, after whitespace and comments.
Parse ReadNumber(const uint8_t* b, uint64_t size, uint64_t& at, uint64_t& value)
{
    for (;;) {
        if (at >= size)
            return Parse::Incomplete;
        // A comment is skipped up to its line end, which the next turn of the loop takes as
        // whitespace. Comments and blanks may therefore alternate freely before a number.
        if (b[at] == '#') {
            while (at < size && b[at] != '\n' && b[at] != '\r')
                ++at;
        } else if (IsSpace(b[at])) {
            ++at;
        } else {
            break;
        }
    }
    if (b[at] < '0' || b[at] > '9')
        return Parse::Broken;
    value = 0;
    // The value is checked after each digit, so it is at most UINT32_MAX before the next
    // multiplication and cannot wrap in 64 bits. Digits that reach the end of the bytes give
    // Incomplete, since "64" may be the start of "640".
    while (at < size && b[at] >= '0' && b[at] <= '9') {
        value = value * 10 + (b[at] - '0');
        if (value > UINT32_MAX)
            return Parse::Broken;
        ++at;
    }
    // The number ends with one whitespace character, which the raster follows.
    return at < size ? Parse::Complete : Parse::Incomplete;
}

Parse ReadPnmHeader(const uint8_t* b, uint64_t size, NetpbmHeader& header)
{
    uint64_t at = 2;
    const bool bitmap = header.kind == '1' || header.kind == '4';
    uint64_t* fields[] = {&header.width, &header.height, &header.maxval};
    for (uint64_t* field : fields) {
        // A bitmap header has no maxval. Reading a third number would take raster bytes for it, so
        // 1 is set instead.
        if (field == &header.maxval && bitmap) {
            header.maxval = 1;
            break;
        }
        const Parse parsed = ReadNumber(b, size, at, *field);
        if (parsed != Parse::Complete)
            return parsed;
    }
    header.depth = header.kind == '3' || header.kind == '6' ? 3 : 1;
    header.rasterAt = at + 1;
    return Parse::Complete;
}

// The PAM header's lines: keyword and value, comments, up to ENDHDR.
Parse ReadPamHeader(const uint8_t* b, uint64_t size, NetpbmHeader& header, std::string& why)
{
    uint64_t at = 2;
    if (at >= size)
        return Parse::Incomplete;
    if (b[at] != '\n' && b[at] != '\r')
        return Parse::Broken;
    bool widthSet = false, heightSet = false, depthSet = false, maxvalSet = false;
    for (;;) {
        while (at < size && IsSpace(b[at]))
            ++at;
        const uint64_t lineAt = at;
        // Only a line whose newline has been seen is judged. Otherwise a prefix that ends in "WID"
        // would be called an unknown keyword instead of Incomplete.
        while (at < size && b[at] != '\n')
            ++at;
        if (at >= size)
            return Parse::Incomplete;
        std::string line(reinterpret_cast<const char*>(b + lineAt), static_cast<size_t>(at - lineAt));
        ++at;
        // Trailing blanks go, and with them the '\r' of a CRLF line end, which would otherwise
        // make "640\r" fail the digit test.
        while (!line.empty() && IsSpace(static_cast<uint8_t>(line.back())))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t split = line.find_first_of(" \t");
        const std::string keyword = line.substr(0, split);
        std::string value = split == std::string::npos ? std::string() : line.substr(split);
        value.erase(0, value.find_first_not_of(" \t"));
        if (keyword == "ENDHDR")
            break;
        if (keyword == "TUPLTYPE") {
            if (value.empty()) {
                why = "a TUPLTYPE line without a tuple type";
                return Parse::Broken;
            }
            header.tupleType += (header.tupleType.empty() ? "" : " ") + value;
            continue;
        }
        // Each match also sets its flag through the comma operator. The flags tell a missing line
        // from one that says 0, which ReadHeader refuses with other words. A repeated keyword
        // overwrites the earlier value.
        uint64_t* field = keyword == "WIDTH"    ? (widthSet = true, &header.width)
                          : keyword == "HEIGHT" ? (heightSet = true, &header.height)
                          : keyword == "DEPTH"  ? (depthSet = true, &header.depth)
                          : keyword == "MAXVAL" ? (maxvalSet = true, &header.maxval)
                                                : nullptr;
        if (field == nullptr) {
            why = "unknown PAM header line \"" + keyword.substr(0, 40) + "\"";
            return Parse::Broken;
        }
        uint64_t number = 0;
        bool digits = !value.empty();
        for (char c : value) {
            // `number` is tested before it is multiplied, so it cannot wrap as long as `digits`
            // holds. Once `digits` is false it stays false, and whatever `number` becomes is
            // thrown away.
            digits = digits && c >= '0' && c <= '9' && number <= UINT32_MAX;
            number = number * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!digits) {
            why = keyword + " \"" + value.substr(0, 40) + "\" is not a count";
            return Parse::Broken;
        }
        *field = number;
    }
    if (!widthSet || !heightSet || !depthSet || !maxvalSet) {
        why = "the PAM header lacks a WIDTH, HEIGHT, DEPTH or MAXVAL line";
        return Parse::Broken;
    }
    // The size must stay below the array's, because ReadHeaderOfFile copies the type there with a
    // terminating zero.
    if (header.tupleType.size() >= sizeof(pam{}.tuple_type)) {
        why = "a tuple type longer than PAM allows";
        return Parse::Broken;
    }
    header.rasterAt = at;
    return Parse::Complete;
}

Parse ReadHeader(const uint8_t* b, uint64_t size, NetpbmHeader& header, std::string& why)
{
    if (size < 2)
        return Parse::Incomplete;
    if (b[0] != 'P' || b[1] < '1' || b[1] > '7')
        return Parse::Broken;
    header.kind = static_cast<char>(b[1]);
    const Parse parsed = header.kind == '7' ? ReadPamHeader(b, size, header, why) : ReadPnmHeader(b, size, header);
    if (parsed != Parse::Complete)
        return parsed;
    // This check serves both header formats. ReadRows divides by maxval, so a zero must not get
    // past here.
    if (header.width == 0 || header.height == 0 || header.depth == 0 || header.maxval == 0 ||
        header.maxval > kMostMaxval) {
        if (why.empty())
            why = "a header of " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                  " pixels, depth " + std::to_string(header.depth) + ", maxval " + std::to_string(header.maxval);
        return Parse::Broken;
    }
    return Parse::Complete;
}

// The planes of a picture: colour (1 or 3) and whether one more is opacity.
bool PlanesOf(const NetpbmHeader& header, unsigned& colour, bool& alpha)
{
    const std::string& type = header.tupleType;
    const bool known = header.kind != '7' || type == "BLACKANDWHITE" || type == "GRAYSCALE" || type == "RGB" ||
                       type == "BLACKANDWHITE_ALPHA" || type == "GRAYSCALE_ALPHA" || type == "RGB_ALPHA";
    if (known) {
        // The prefix test gives RGB and RGB_ALPHA three colours. PNM files have no type, so depth
        // 3 decides for them.
        colour = type.rfind("RGB", 0) == 0 || header.depth == 3 ? 3 : 1;
        // The length test comes first because "RGB" has three characters: size() - 6 would wrap,
        // and compare would throw for a position beyond the end.
        alpha = type.size() > 6 && type.compare(type.size() - 6, 6, "_ALPHA") == 0;
        // ReadRows reads colour + alpha samples of each tuple, so the depth must cover them.
        // RGB_ALPHA of depth 3 needs 4 and is refused; RGB of depth 4 passes, and its fourth plane
        // is left out.
        if (header.depth < colour + (alpha ? 1 : 0))
            return false;
        return true;
    }
    // A file without a tuple type we know is taken by its depth alone when that leaves no doubt.
    colour = header.depth == 1 || header.depth == 3 ? static_cast<unsigned>(header.depth) : 0;
    // Depth 2 or 4 would need a guess at what the extra plane means, so colour stays 0 and the
    // header is refused.
    alpha = false;
    return colour != 0;
}

// Why PlanesOf refused the header.
std::string PlanesRefusal(const NetpbmHeader& header)
{
    return "PAM tuple type \"" + header.tupleType + "\" of depth " + std::to_string(header.depth) +
           " is not a picture tgatool reads (grey or RGB, with or without alpha)";
}

bool ReadHeaderOfFile(std::FILE* file, const NetpbmHeader& parsed, struct pam& header)
{
    // The stream is freshly opened, so libnetpbm parses the PNM header again from its first byte
    // and stops where the raster starts.
    if (parsed.kind != '7')
        return UnderNetpbmGuard([&] { pnm_readpaminit(file, &header, kPamLengthToTupleType); });
    // A PAM's header was read here: libnetpbm gets the fields it reads rows by.
    header.size = sizeof header;
    header.len = kPamLengthToTupleType;
    header.file = file;
    header.format = PAM_FORMAT;
    header.plainformat = 0;
    header.width = static_cast<int>(parsed.width);
    header.height = static_cast<int>(parsed.height);
    header.depth = static_cast<unsigned>(parsed.depth);
    header.maxval = parsed.maxval;
    header.bytes_per_sample = parsed.maxval > 255 ? 2 : 1;
    std::snprintf(header.tuple_type, sizeof header.tuple_type, "%s", parsed.tupleType.c_str());
    // Puts the stream where pnm_readpaminit would have left it, at the first raster byte, for
    // pnm_readpamrow to go on from.
    return std::fseek(file, static_cast<long>(parsed.rasterAt), SEEK_SET) == 0;
}

// The samples of planes [0, channels) of each tuple, scaled from maxval to 8 bits.
bool ReadRows(struct pam& header, tuple* row, const TgaPicture& picture)
{
    return UnderNetpbmGuard([&] {
        const sample maxval = header.maxval;
        const unsigned planes = static_cast<unsigned>(picture.channels);
        for (int32_t y = 0; y < picture.height; ++y) {
            // Each call takes the next row from the stream into the same buffer, so rows must be
            // read in order and converted before the next call.
            pnm_readpamrow(&header, row);
            uint8_t* out = RowOf(picture, y);
            // Rounds to the nearest value: with maxval 31, sample 16 gives (4080 + 15) / 31 = 132.
            // Samples above maxval are clamped first, since their result could pass 255 and wrap
            // in the cast.
            for (int32_t x = 0; x < picture.width; ++x)
                for (unsigned p = 0; p < planes; ++p)
                    *out++ = static_cast<uint8_t>((std::min(row[x][p], maxval) * 255 + maxval / 2) / maxval);
        }
    });
}

// unique_ptr does not call its deleter for a null pointer, so a failed fmemopen never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Decimal digits of a value: 255 gives 3, and 0 gives 1.
uint64_t Digits(uint64_t value)
{
    uint64_t digits = 1;
    while (value >= 10)
        value /= 10, ++digits;
    return digits;
}

} // namespace

HeaderJudgement JudgeNetpbm(const uint8_t* bytes, uint64_t size, const ReadLimits& limits)
{
    NetpbmHeader header;
    std::string why;
    const Parse parsed = ReadHeader(bytes, std::min(size, kMostHeaderBytes), header, why);
    // The request roughly doubles, so a long header takes few rounds: 100 bytes lead to 264. The
    // added 64 makes it grow from an empty start too. A header still unfinished at the cap is
    // given up as broken.
    if (parsed == Parse::Incomplete)
        return size >= kMostHeaderBytes ? BrokenHeader() : NeedMore(std::min(size * 2 + 64, kMostHeaderBytes));
    if (parsed == Parse::Broken)
        return BrokenHeader();
    unsigned colour = 0;
    bool alpha = false;
    if (!PlanesOf(header, colour, alpha))
        return RefusedHeader(PlanesRefusal(header));
    const uint64_t samples = SaturatingProduct(SaturatingProduct(header.width, header.height), header.depth);
    // Raw samples of one or two bytes, bits of a raw PBM, or digits and a space in a plain file.
    uint64_t raster = 0;
    switch (header.kind) {
    // Rows of a raw PBM are padded to whole bytes, so a width of 10 takes 2 bytes a row.
    case '4': raster = SaturatingProduct((header.width + 7) / 8, header.height); break;
    case '1':
    case '2':
    // With maxval 255 a plain sample counts as 4 bytes, three digits and a separator.
    case '3': raster = SaturatingProduct(samples, Digits(header.maxval) + 1); break;
    default: raster = SaturatingProduct(samples, header.maxval > 255 ? 2 : 1); break;
    }
    return BoundedHeader(header.width, header.height, TwiceWithRoom(raster), limits);
}

bool ReadNetpbm(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, const ReadRequest&,
                Picture& result, ReadNotes&, ReadFailure& failure)
{
    NetpbmHeader parsed;
    std::string why;
    const Parse header = ReadHeader(bytes, size, parsed, why);
    if (header == Parse::Incomplete)
        return EndsEarly(failure, kName);
    if (header == Parse::Broken)
        return Broken(failure, kName, why.empty() ? "not a PNM or PAM header" : why);
    unsigned colour = 0;
    bool alpha = false;
    if (!PlanesOf(parsed, colour, alpha)) {
        failure.words = PlanesRefusal(parsed);
        return false;
    }
    const int32_t form = colour == 1 ? (alpha ? TGA_FORM_GREY_ALPHA : TGA_FORM_GREY)
                                     : (alpha ? TGA_FORM_RGBA : TGA_FORM_RGB);
    // libnetpbm holds a row as a pointer and `depth` samples of a machine word for each pixel.
    const uint64_t rowBytes = SaturatingProduct(parsed.width, sizeof(tuple) + parsed.depth * sizeof(sample));
    // The order matters: the plain product of width, height and channels is formed only after
    // CheckWithin has accepted the dimensions.
    if (!CheckWithin(parsed.width, parsed.height, form, limits, failure) ||
        !CheckWorkingMemory(parsed.width * parsed.height * static_cast<uint64_t>(TgaFormChannels(form)), rowBytes,
                            limits, "libnetpbm reads a row of " + std::to_string(parsed.depth) + " planes as words",
                            failure))
        return false;

    // The const_cast only satisfies fmemopen's signature: a stream opened with "rb" does not write
    // to the buffer.
    std::unique_ptr<std::FILE, FileCloser> file(fmemopen(const_cast<uint8_t*>(bytes), size, "rb"));
    if (file == nullptr) {
        failure.words = std::string("cannot read the file: ") + std::strerror(errno);
        return false;
    }
    // Held until the function returns, so the message that `fail` fetches is also read under the
    // lock.
    std::lock_guard<std::mutex> lock(NetpbmLock());
    PrepareNetpbm();
    struct pam libraryHeader {};
    auto fail = [&](const char* what) {
        TgaPictureFree(&result.picture);
        // End of file is tested first, so a raster that is cut short is reported as an early end
        // and not as a broken file.
        if (std::feof(file.get()) != 0)
            return EndsEarly(failure, kName);
        return Broken(failure, kName, std::string(what) + NetpbmMessage());
    };
    if (!ReadHeaderOfFile(file.get(), parsed, libraryHeader))
        return fail("");
    if (!AllocateWithin(result, parsed.width, parsed.height, form, limits, failure))
        return false;
    tuple* row = AllocateNetpbmRow(libraryHeader);
    if (row == nullptr)
        return fail("out of memory for a row: ");
    const bool read = ReadRows(libraryHeader, row, result.picture);
    // The row is a plain C allocation with no owner, so it is freed here before the result is
    // looked at, whether or not the read succeeded.
    pnm_freepamrow(row);
    return read ? true : fail("");
}

} // namespace tgatool
