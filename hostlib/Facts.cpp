// Facts.cpp - what a file says about itself beyond the header: the image ID, and the footer and
// extension area that TGA 2.0 files end with; and the one list of keys that every report of a
// file's facts uses.
//
// The end of a TGA 2.0 file, read here and nowhere else:
//   footer (last 26 bytes): extension-area offset (4), developer-directory offset (4),
//                           "TRUEVISION-XFILE" "." NUL
//   extension area (495 bytes at its offset): size (2) = 495, author (41), comments (324),
//                           date: month, day, year, hour, minute, second (6 x 2), job (41),
//                           job time (6), software ID (41), version x 100 (2) and letter (1), ...
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HostInternal.h"

namespace tgahost {

namespace {

constexpr int64_t kHeaderSize = 18;
constexpr int64_t kFooterSize = 26;
constexpr char kFooterSignature[] = "TRUEVISION-XFILE."; // and the NUL that ends it
constexpr int64_t kExtensionSize = 495;
constexpr size_t kAuthorAt = 2, kTextLength = 41, kDateAt = 367, kSoftwareAt = 426, kVersionAt = 467;

uint16_t U16(const uint8_t* b)
{
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t U32(const uint8_t* b)
{
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

bool ReadAt(int64_t file, int64_t offset, uint8_t* buffer, int64_t count)
{
    return KernelSeek(file, offset, KERNEL_SEEK_START) == offset && KernelRead(file, buffer, count) == count;
}

// A fixed-length text field of the format: ASCII (Latin-1 taken as such), ended by a NUL or
// padded with spaces. Control characters become '?', so that no file can steer a terminal.
void CopyText(const uint8_t* field, size_t length, char* out, size_t capacity)
{
    std::string text;
    for (size_t i = 0; i < length && field[i] != 0; ++i) {
        const uint8_t c = field[i];
        if (c < 0x20 || c == 0x7F)
            text += '?';
        else if (c < 0x80)
            text += static_cast<char>(c);
        else if (c < 0xA0)
            text += '?';
        else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    std::snprintf(out, capacity, "%s", text.c_str());
}

void TakeImageId(const uint8_t* id, int32_t length, TgaFileFacts& facts)
{
    int32_t used = length;
    while (used > 0 && id[used - 1] == 0)
        --used;
    bool printable = used > 0;
    for (int32_t i = 0; i < used; ++i)
        printable = printable && id[i] >= 0x20 && id[i] < 0x7F;
    facts.idIsText = printable ? 1 : 0;
    if (printable) {
        std::memcpy(facts.imageId, id, static_cast<size_t>(used));
        facts.imageId[used] = 0;
        return;
    }
    static_assert(2 * 255 < TGA_HOST_IMAGE_ID_CAPACITY);
    for (int32_t i = 0; i < length; ++i)
        std::snprintf(facts.imageId + 2 * i, 3, "%02x", id[i]);
}

void TakeExtensionArea(const uint8_t* area, TgaFileFacts& facts)
{
    facts.hasExtension = 1;
    CopyText(area + kAuthorAt, kTextLength, facts.author, sizeof facts.author);
    const uint8_t* d = area + kDateAt;
    if (U16(d) != 0 || U16(d + 2) != 0 || U16(d + 4) != 0)
        std::snprintf(facts.date, sizeof facts.date, "%04u-%02u-%02u %02u:%02u:%02u", U16(d + 4), U16(d), U16(d + 2),
                      U16(d + 6), U16(d + 8), U16(d + 10));
    char software[TGA_HOST_TEXT_CAPACITY];
    CopyText(area + kSoftwareAt, kTextLength, software, sizeof software);
    const unsigned version = U16(area + kVersionAt);
    const char letter = static_cast<char>(area[kVersionAt + 2]);
    std::string text = software;
    if (version != 0) {
        char number[16];
        std::snprintf(number, sizeof number, "%u.%02u", version / 100, version % 100);
        // Appended piece by piece: GCC 12 at -O3 misreads a temporary string's concatenation
        // here as an overlapping copy (-Wrestrict).
        if (!text.empty())
            text += ' ';
        text += number;
        if (letter > ' ' && letter < 0x7F)
            text += letter;
    }
    std::snprintf(facts.software, sizeof facts.software, "%s", text.c_str());
}

// ---- one list of keys for every report

struct Field {
    enum Kind { Number, Hex, Text, Flag, Nothing } kind;
    const char* key;
    int64_t number = 0;
    std::string text;
    std::string note; // the text form's words after a number: "262 (TGA, run-length encoded)"
};

std::string ImageTypeName(int32_t type)
{
    const int32_t base = type > 8 ? type - 8 : type;
    std::string name = base == 1 ? "colour-mapped" : base == 2 ? "true-colour" : base == 3 ? "grey" : "?";
    return type > 8 ? name + ", run-length encoded" : name;
}

const char* OriginName(const TgaFileFacts& f)
{
    static const char* const corners[] = {"bottom-left", "bottom-right", "top-left", "top-right"};
    return corners[(f.topToBottom ? 2 : 0) + (f.rightToLeft ? 1 : 0)];
}

std::vector<Field> FieldsOf(const TgaFileFacts& f, const char* fileName)
{
    const int32_t view = f.viewPerspective;
    std::vector<Field> fields = {
        {Field::Text, "file", 0, fileName != nullptr ? fileName : "", {}},
        {Field::Number, "format_id", f.formatId, {},
         f.formatId == FORMAT_TGA_RLE ? "TGA, run-length encoded" : f.formatId == FORMAT_TGA ? "TGA" : "?"},
        {Field::Number, "width", f.width, {}, {}},
        {Field::Number, "height", f.height, {}, {}},
        {Field::Number, "bits_per_pixel", f.bitsPerPixel, {}, {}},
        {Field::Number, "image_size", static_cast<int64_t>(f.imageSize), {}, {}},
        {Field::Text, "compression", 0, f.compression[0] == 0 ? "none" : f.compression, {}},
        {Field::Number, "view_perspective", view, {},
         view == VIEW_TOP_LEFT ? "top-left" : view == VIEW_BOTTOM_LEFT ? "bottom-left" : "?"},
        {Field::Number, "palette_flag", f.paletteFlag, {},
         f.paletteFlag == 0 ? "pixels index the colour map" : "pixels are colours"},
        {Field::Hex, "flags", f.flags, {}, (f.flags & INFO_FLAG_16BIT) ? "16-bit" : ""},
        {Field::Number, "image_type", f.imageType, {}, ImageTypeName(f.imageType)},
        {Field::Text, "origin", 0, OriginName(f), {}},
        {Field::Number, "x_origin", f.xOrigin, {}, {}},
        {Field::Number, "y_origin", f.yOrigin, {}, {}},
        {Field::Number, "attribute_bits", f.attributeBits, {}, {}},
        {Field::Number, "colour_map_type", f.colourMapType, {}, {}},
        {Field::Number, "colour_map_first", f.firstEntryIndex, {}, {}},
        {Field::Number, "colour_map_length", f.colourMapLength, {}, {}},
        {Field::Number, "colour_map_entry_size", f.entrySize, {}, {}},
        {Field::Number, "image_id_length", f.idLength, {}, {}},
    };
    // The ID as text where it is printable, and its bytes in hex where it is not.
    const bool text = f.idLength != 0 && f.idIsText;
    const bool hex = f.idLength != 0 && !f.idIsText;
    fields.push_back({text ? Field::Text : Field::Nothing, "image_id", 0, text ? f.imageId : "", {}});
    fields.push_back({hex ? Field::Text : Field::Nothing, "image_id_hex", 0, hex ? f.imageId : "", {}});
    fields.push_back({Field::Number, "file_size", static_cast<int64_t>(f.fileSize), {}, {}});
    fields.push_back({Field::Flag, "tga2_footer", f.hasFooter, {}, {}});
    fields.push_back({Field::Number, "extension_offset", f.extensionOffset, {}, {}});
    fields.push_back({Field::Number, "developer_offset", f.developerOffset, {}, {}});
    fields.push_back({Field::Flag, "extension_area", f.hasExtension, {}, {}});
    for (auto [key, value] : {std::pair{"author", f.author}, {"date", f.date}, {"software", f.software}}) {
        if (f.hasExtension)
            fields.push_back({Field::Text, key, 0, value, {}});
        else
            fields.push_back({Field::Nothing, key, 0, {}, {}});
    }
    return fields;
}

// A JSON string: what is not valid UTF-8 (a file name may be any bytes) becomes U+FFFD.
void AppendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            bool valid = length != 0 && c < 0xF5 && i + length <= n;
            for (size_t k = 1; valid && k < length; ++k)
                valid = (b[i + k] & 0xC0) == 0x80;
            // Overlong three- and four-byte forms, surrogates and code points past U+10FFFF.
            if (valid && length == 3)
                valid = !(c == 0xE0 && b[i + 1] < 0xA0) && !(c == 0xED && b[i + 1] >= 0xA0);
            if (valid && length == 4)
                valid = !(c == 0xF0 && b[i + 1] < 0x90) && !(c == 0xF4 && b[i + 1] >= 0x90);
            if (valid) {
                out.append(text, i, length);
                i += length;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    out += '"';
}

uint64_t Emit(const std::string& text, char* buffer, uint64_t capacity)
{
    if (buffer != nullptr && capacity != 0) {
        const size_t length = text.size() < capacity ? text.size() : static_cast<size_t>(capacity - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = 0;
    }
    return text.size();
}

} // namespace

void ReadAroundTheFilter(int64_t file, TgaFileFacts& facts, const uint8_t* header)
{
    facts.idLength = header[0];
    uint8_t id[255];
    if (facts.idLength != 0 && ReadAt(file, kHeaderSize, id, facts.idLength))
        TakeImageId(id, facts.idLength, facts);
    const int64_t size = KernelSeek(file, 0, 2);
    if (size < 0)
        return;
    facts.fileSize = static_cast<uint64_t>(size);
    if (size < kHeaderSize + kFooterSize)
        return;
    uint8_t footer[kFooterSize];
    if (!ReadAt(file, size - kFooterSize, footer, kFooterSize) ||
        std::memcmp(footer + 8, kFooterSignature, sizeof kFooterSignature) != 0)
        return;
    facts.hasFooter = 1;
    facts.extensionOffset = U32(footer);
    facts.developerOffset = U32(footer + 4);
    // Offsets are 32 bits and the size fits 63: the sum cannot overflow.
    const int64_t at = facts.extensionOffset;
    uint8_t area[kExtensionSize];
    if (at >= kHeaderSize && at + kExtensionSize <= size - kFooterSize && ReadAt(file, at, area, kExtensionSize) &&
        U16(area) == kExtensionSize)
        TakeExtensionArea(area, facts);
}

} // namespace tgahost

using namespace tgahost;

extern "C" {

uint64_t TgaFileFactsToJson(const TgaFileFacts* facts, const char* fileName, char* buffer, uint64_t capacity)
{
    if (facts == nullptr)
        return Emit({}, buffer, capacity);
    try {
        std::string out = "{";
        for (const Field& field : FieldsOf(*facts, fileName)) {
            if (out.size() > 1)
                out += ", ";
            AppendJsonString(out, field.key);
            out += ": ";
            switch (field.kind) {
            case Field::Number:
            case Field::Hex: out += std::to_string(field.number); break;
            case Field::Text: AppendJsonString(out, field.text); break;
            case Field::Flag: out += field.number != 0 ? "true" : "false"; break;
            case Field::Nothing: out += "null"; break;
            }
        }
        out += "}";
        return Emit(out, buffer, capacity);
    } catch (const std::bad_alloc&) {
        return Emit({}, buffer, capacity);
    }
}

uint64_t TgaFileFactsToText(const TgaFileFacts* facts, const char* fileName, char* buffer, uint64_t capacity)
{
    if (facts == nullptr)
        return Emit({}, buffer, capacity);
    try {
        std::string out;
        for (const Field& field : FieldsOf(*facts, fileName)) {
            out += field.key;
            out += ": ";
            switch (field.kind) {
            case Field::Number: out += std::to_string(field.number); break;
            case Field::Hex: {
                char hex[24];
                std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(static_cast<uint32_t>(field.number)));
                out += hex;
                break;
            }
            case Field::Text: out += field.text; break;
            case Field::Flag: out += field.number != 0 ? "yes" : "no"; break;
            case Field::Nothing: out += "none"; break;
            }
            if (!field.note.empty())
                out += " (" + field.note + ")";
            out += "\n";
        }
        return Emit(out, buffer, capacity);
    } catch (const std::bad_alloc&) {
        return Emit({}, buffer, capacity);
    }
}

} // extern "C"
