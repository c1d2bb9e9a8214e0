// FactsText.cpp - the one list of keys that every report of a file's facts uses, rendered as
// "key: value" lines or as a JSON object.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HostInternal.h"

namespace tgahost {

namespace {

// ---- one list of keys for every report

struct Field {
    // Colour: a 32-bit A, R, G, B value, all eight digits in the text form (0xAARRGGBB).
    enum Kind { Number, Hex, Colour, Real, Text, Flag, Nothing } kind;
    // A bare pointer that the field does not own, so the key must outlive the list; the keys
    // passed here are string literals.
    const char* key;
    // Read for Number, Hex, Colour and Flag, where nonzero means true; the other kinds leave it 0.
    int64_t number = 0;
    std::string text;
    std::string note; // the text form's words after a number: "262 (TGA, run-length encoded)"
    // Read for Real alone. It stands last so that the positional initialisers of the other kinds
    // can leave it out.
    double real = 0;
};

// A ratio the extension area gives as a numerator and a denominator: absent when the
// denominator is 0.
Field Ratio(const char* key, bool present, int32_t numerator, int32_t denominator)
{
    // The key is still returned, with kind Nothing, so the report shows the ratio as absent
    // instead of dropping it. This test also keeps the division below from dividing by 0.
    if (!present || denominator == 0)
        return {Field::Nothing, key, 0, {}, {}};
    // The cast comes before the division, which would otherwise drop the fraction: 22 and 10 give
    // 2.2, not 2. The note keeps the stored pair, so the text form reads "2.2 (22/10)".
    return {Field::Real, key, 0, {}, std::to_string(numerator) + "/" + std::to_string(denominator),
            static_cast<double>(numerator) / denominator};
}

// These words serve as the note beside the number, so a value outside the list still shows its
// number in the report.
std::string AttributeTypeName(int32_t type)
{
    switch (type) {
    case TGA_ATTRIBUTES_NONE: return "no alpha data";
    case TGA_ATTRIBUTES_UNDEFINED: return "undefined data, to be ignored";
    case TGA_ATTRIBUTES_RETAINED: return "undefined data, to be kept";
    case TGA_ATTRIBUTES_ALPHA: return "straight alpha";
    case TGA_ATTRIBUTES_PREMULTIPLIED: return "premultiplied alpha";
    default: return "not one the format defines";
    }
}

// How the pixels carry alpha, by what the file declares (the attribute type and bits show why).
Field AlphaField(const TgaFileFacts& f)
{
    const char* const names[] = {"none", "straight", "premultiplied", "undeclared"};
    // The value indexes names directly, so the order of the names must follow the constants, and
    // the range test must come before the lookup.
    const bool known = f.alpha >= TGA_FILE_ALPHA_NONE && f.alpha <= TGA_FILE_ALPHA_UNDECLARED;
    return {Field::Text, "alpha", 0, known ? names[f.alpha] : "?", {}};
}

std::string ImageTypeName(int32_t type)
{
    // Only the low eight bits take part in the naming, while the image_type field prints the
    // number as it was given.
    const auto stored = static_cast<uint8_t>(type);
    const uint8_t kind = TgaPixelKind(stored);
    std::string name = kind == TGA_TYPE_COLOUR_MAPPED ? "colour-mapped"
                       : kind == TGA_TYPE_TRUE_COLOUR ? "true-colour"
                       : kind == TGA_TYPE_GREY        ? "grey"
                                                      : "?";
    return TgaIsRleType(stored) ? name + ", run-length encoded" : name;
}

// The two flags form an index from 0 to 3: top-to-bottom adds 2 and right-to-left adds 1. With
// only the first set the index is 2, "top-left"; with both it is 3, "top-right".
const char* OriginName(const TgaFileFacts& f)
{
    static const char* const corners[] = {"bottom-left", "bottom-right", "top-left", "top-right"};
    return corners[(f.topToBottom ? 2 : 0) + (f.rightToLeft ? 1 : 0)];
}

// Builds the list in the order it is printed. A value that is absent is still pushed, as Nothing,
// so the set of keys is the same for every file.
std::vector<Field> FieldsOf(const TgaFileFacts& f, const char* fileName)
{
    const int32_t view = f.viewPerspective;
    // The initialisers are positional: kind, key, number, text, note. A null file name becomes an
    // empty string here, because a std::string must not be built from a null pointer.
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
    // At most one of these two keys carries a value, since both read the same imageId; with an ID
    // length of 0 both are Nothing.
    fields.push_back({text ? Field::Text : Field::Nothing, "image_id", 0, text ? f.imageId : "", {}});
    fields.push_back({hex ? Field::Text : Field::Nothing, "image_id_hex", 0, hex ? f.imageId : "", {}});
    fields.push_back({Field::Number, "file_size", static_cast<int64_t>(f.fileSize), {}, {}});
    fields.push_back({Field::Flag, "tga2_footer", f.hasFooter, {}, {}});
    fields.push_back({Field::Number, "extension_offset", f.extensionOffset, {}, {}});
    fields.push_back({Field::Number, "developer_offset", f.developerOffset, {}, {}});
    fields.push_back({Field::Flag, "extension_area", f.hasExtension, {}, {}});
    const bool area = f.hasExtension != 0;
    // Both helpers append to the same list, so the order of the calls below is the order of the
    // output. Without an extension area the value passed in is ignored and the key is marked
    // absent.
    auto areaText = [&](const char* key, const char* value) {
        fields.push_back(area ? Field{Field::Text, key, 0, value, {}} : Field{Field::Nothing, key, 0, {}, {}});
    };
    auto areaNumber = [&](const char* key, int64_t value, Field::Kind kind = Field::Number, std::string note = {}) {
        fields.push_back(area ? Field{kind, key, value, {}, std::move(note)} : Field{Field::Nothing, key, 0, {}, {}});
    };
    areaText("author", f.author);
    areaText("date", f.date);
    areaText("software", f.software);
    static const char* const commentKeys[] = {"comment_1", "comment_2", "comment_3", "comment_4"};
    // Ties the key list to the number of comment lines, so a change to that constant stops the
    // build instead of letting the loop read past commentKeys.
    static_assert(sizeof commentKeys / sizeof commentKeys[0] == TGA_EXTENSION_COMMENT_LINES);
    for (int line = 0; line < TGA_EXTENSION_COMMENT_LINES; ++line)
        areaText(commentKeys[line], f.comments[line]);
    areaText("job_name", f.jobName);
    areaText("job_time", f.jobTime);
    areaNumber("key_colour", f.keyColour, Field::Colour);
    fields.push_back(Ratio("pixel_aspect", area, f.pixelAspectNumerator, f.pixelAspectDenominator));
    fields.push_back(Ratio("gamma", area, f.gammaNumerator, f.gammaDenominator));
    areaNumber("attribute_type", f.attributeType, Field::Number, AttributeTypeName(f.attributeType));
    areaNumber("postage_stamp_offset", f.postageStampOffset);
    areaNumber("postage_stamp_width", f.postageStampWidth);
    areaNumber("postage_stamp_height", f.postageStampHeight);
    areaNumber("colour_correction_offset", f.colourCorrectionOffset);
    areaNumber("scan_line_offset", f.scanLineOffset);
    // Pushed whether or not there is an extension area, unlike the fields just above.
    fields.push_back(AlphaField(f));
    const bool problems = f.problems[0] != 0;
    fields.push_back({problems ? Field::Text : Field::Nothing, "problems", 0, f.problems, {}});
    return fields;
}

// A JSON string: what is not valid UTF-8 (a file name may be any bytes) becomes U+FFFD.
void AppendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    // Read as unsigned so that bytes from 0x80 up compare as large numbers; where char is signed
    // they would be negative and fall into the control-character branch.
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // The loop header has no increment: each branch must advance i by the bytes it consumed, or
    // the loop would not end.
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
            // The lead byte gives the sequence length. 0 marks a byte that cannot start one: a
            // stray continuation byte (0x80 to 0xBF), or 0xC0 and 0xC1, which could only begin
            // overlong forms.
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            // The length is checked against the end of the text before any following byte is read,
            // so a sequence cut off at the end is treated as invalid.
            bool valid = length != 0 && c < 0xF5 && i + length <= n;
            for (size_t k = 1; valid && k < length; ++k)
                valid = (b[i + k] & 0xC0) == 0x80;
            // Overlong three- and four-byte forms, surrogates and code points past U+10FFFF.
            if (valid && length == 3)
                valid = !(c == 0xE0 && b[i + 1] < 0xA0) && !(c == 0xED && b[i + 1] >= 0xA0);
            // F4 8F BF BF is U+10FFFF and is kept; F4 90 80 80 would be U+110000 and is refused.
            if (valid && length == 4)
                valid = !(c == 0xF0 && b[i + 1] < 0x90) && !(c == 0xF4 && b[i + 1] >= 0x90);
            if (valid) {
                out.append(text, i, length);
                i += length;
            } else {
                out += "\xEF\xBF\xBD";
                // Only the one bad byte is skipped, so the next is judged afresh: C3 followed by
                // "A" gives U+FFFD and then "A".
                ++i;
            }
        }
    }
    out += '"';
}

// Six significant digits, in a form JSON reads as a number.
std::string RealText(double value)
{
    // Ample for six digits with sign, point and exponent. Values come from Ratio, whose nonzero
    // denominator keeps them finite; JSON has no way to write infinity or NaN. 2/3 gives 0.666667.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Returns the full length without the terminator, whatever was copied. A caller can pass a null
// buffer to learn the size, then supply that many bytes plus one; a result equal to or above
// capacity means the text was cut.
uint64_t Emit(const std::string& text, char* buffer, uint64_t capacity)
{
    if (buffer != nullptr && capacity != 0) {
        // One byte is kept for the terminator: ten characters into a capacity of 8 copy seven, put
        // the 0 at index 7 and return 10. The test for capacity 0 above keeps the subtraction from
        // wrapping.
        const size_t length = text.size() < capacity ? text.size() : static_cast<size_t>(capacity - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = 0;
    }
    return text.size();
}

// Renders one object on a single line. The notes are left out, so a reader of the JSON gets the
// bare values.
std::string Json(const std::vector<Field>& fields)
{
    std::string out = "{";
    for (const Field& field : fields) {
        // The opening brace alone has size 1, so anything longer means a field has already been
        // written and needs a separator.
        if (out.size() > 1)
            out += ", ";
        AppendJsonString(out, field.key);
        out += ": ";
        switch (field.kind) {
        case Field::Number:
        case Field::Hex:
        // JSON has no hexadecimal numbers, so these go out in decimal: the colour 0x00ff8000
        // becomes 16744448.
        case Field::Colour: out += std::to_string(field.number); break;
        case Field::Real: out += RealText(field.real); break;
        case Field::Text: AppendJsonString(out, field.text); break;
        case Field::Flag: out += field.number != 0 ? "true" : "false"; break;
        case Field::Nothing: out += "null"; break;
        }
    }
    out += "}";
    return out;
}

// One line per field, with the note in brackets after the value; this is the only renderer that
// uses the notes.
std::string Text(const std::vector<Field>& fields)
{
    std::string out;
    for (const Field& field : fields) {
        out += field.key;
        out += ": ";
        switch (field.kind) {
        case Field::Number: out += std::to_string(field.number); break;
        case Field::Hex:
        case Field::Colour: {
            char hex[24];
            // Going through uint32_t keeps the low 32 bits, so a number of -1 prints as
            // 0xffffffff, and matches the unsigned argument that %x expects. Flags are not padded:
            // 1 prints as 0x1.
            std::snprintf(hex, sizeof hex, field.kind == Field::Colour ? "0x%08x" : "0x%x",
                          static_cast<unsigned>(static_cast<uint32_t>(field.number)));
            out += hex;
            break;
        }
        case Field::Real: out += RealText(field.real); break;
        case Field::Text: out += field.text; break;
        case Field::Flag: out += field.number != 0 ? "yes" : "no"; break;
        case Field::Nothing: out += "none"; break;
        }
        if (!field.note.empty())
            out += " (" + field.note + ")";
        out += "\n";
    }
    return out;
}

// The fields made (a failure to make them gives nothing) and rendered into the caller's buffer.
template <typename Make>
uint64_t Rendered(Make&& make, std::string (*render)(const std::vector<Field>&), char* buffer, uint64_t capacity)
{
    // The fields arrive as a callable, not a finished list, so that building them allocates inside
    // this try block, as the rendering does.
    try {
        return Emit(render(make()), buffer, capacity);
    } catch (const std::bad_alloc&) {
        // The buffer gets an empty string and the result is 0. A successful report is never empty,
        // so 0 tells the caller that it failed.
        return Emit({}, buffer, capacity);
    }
}

// The facts' fields, then the check's: whether the file is damaged and how.
std::vector<Field> CheckedFields(const TgaFileFacts& facts, const TgaFileCheck& check, const char* fileName)
{
    std::vector<Field> fields = FieldsOf(facts, fileName);
    fields.push_back({Field::Flag, "damaged", check.damaged != 0 ? 1 : 0, {}, {}});
    // The length is bounded by the array's size, so text that fills the array with no terminator
    // is not read past its end.
    const std::string damage(check.problems, strnlen(check.problems, sizeof check.problems));
    // Goes by the text alone, not by the damaged flag, so the two keys are reported independently.
    fields.push_back({damage.empty() ? Field::Nothing : Field::Text, "damage", 0, damage, {}});
    return fields;
}

} // namespace

} // namespace tgahost

using namespace tgahost;

extern "C" {

// The result and the buffer follow the rules of Emit. Null facts give 0 and an empty string, while
// a null file name is accepted and shown as empty.
uint64_t TgaFileFactsToJson(const TgaFileFacts* facts, const char* fileName, char* buffer, uint64_t capacity)
{
    if (facts == nullptr)
        return Emit({}, buffer, capacity);
    // Capturing by reference is sound because Rendered calls the lambda before it returns and does
    // not keep it.
    return Rendered([&] { return FieldsOf(*facts, fileName); }, Json, buffer, capacity);
}

uint64_t TgaFileFactsToText(const TgaFileFacts* facts, const char* fileName, char* buffer, uint64_t capacity)
{
    if (facts == nullptr)
        return Emit({}, buffer, capacity);
    return Rendered([&] { return FieldsOf(*facts, fileName); }, Text, buffer, capacity);
}

uint64_t TgaFileCheckToJson(const TgaFileCheck* check, const TgaFileFacts* facts, const char* fileName, char* buffer,
                            uint64_t capacity)
{
    // Both structures are needed, as the check's two fields are appended to the full list of
    // facts; if either is null, nothing is reported.
    if (facts == nullptr || check == nullptr)
        return Emit({}, buffer, capacity);
    return Rendered([&] { return CheckedFields(*facts, *check, fileName); }, Json, buffer, capacity);
}

uint64_t TgaFileCheckToText(const TgaFileCheck* check, const TgaFileFacts* facts, const char* fileName, char* buffer,
                            uint64_t capacity)
{
    if (facts == nullptr || check == nullptr)
        return Emit({}, buffer, capacity);
    return Rendered([&] { return CheckedFields(*facts, *check, fileName); }, Text, buffer, capacity);
}

} // extern "C"
