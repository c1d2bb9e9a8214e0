// Info.cpp - `tgatool info`: what a TGA file says about itself.
#include "Info.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "TgaFilter.h"

namespace tgatool {

namespace {

// Owns the block read from standard input, so that ReadFacts frees it on each way out, a failed
// read included.
struct StandardInput {
    TgaBytes bytes{};
    ~StandardInput() { TgaBytesFree(&bytes); }
};

// Standard input has no path to hand to the host, so it is read into memory first and the facts
// come from that block. Either way the result is a host code, with the reason in `error`.
int32_t ReadFacts(const TgaHost* host, const std::string& file, TgaFileFacts& facts, TgaHostError& error)
{
    if (file != "-")
        return TgaHostInfo(host, file.c_str(), &facts, &error);
    StandardInput input;
    const int32_t read = TgaReadStream(STDIN_FILENO, 0, &input.bytes, &error);
    return read != TGA_HOST_OK ? read : TgaHostInfoMemory(host, input.bytes.data, input.bytes.size, &facts, &error);
}

void Line(std::string& record, const char* key, const std::string& value)
{
    record.append(key).append(": ").append(value).append("\n");
}

// The attribute lets the compiler check the arguments against the format string.
std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...)
{
    char text[256];
    va_list list;
    va_start(list, format);
    // Text beyond 255 characters is cut; the callers pass only short numbers and labels.
    std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    return text;
}

} // namespace

bool DescribeFile(const TgaHost* host, const std::string& file, bool, std::string& record, std::string& error)
{
    TgaFileFacts facts{};
    TgaHostError failure{};
    if (ReadFacts(host, file, facts, failure) != TGA_HOST_OK) {
        error = failure.message;
        return false;
    }
    const int32_t format = facts.formatId;
    const int32_t view = facts.viewPerspective;
    // Reached only once the facts are in, so a failed file leaves the caller's record as it was.
    record.clear();
    Line(record, "file", file);
    // The number is printed beside its label, so a value without a label still shows, followed by
    // "?".
    Line(record, "format_id",
         Printed("%d (%s)", format,
                 format == FORMAT_TGA_RLE ? "TGA, run-length encoded" : format == FORMAT_TGA ? "TGA" : "?"));
    Line(record, "width", std::to_string(facts.width));
    Line(record, "height", std::to_string(facts.height));
    Line(record, "bits_per_pixel", std::to_string(facts.bitsPerPixel));
    Line(record, "image_size", std::to_string(facts.imageSize));
    Line(record, "compression", facts.compression[0] == 0 ? "none" : facts.compression);
    Line(record, "view_perspective",
         Printed("%d (%s)", view, view == VIEW_TOP_LEFT ? "top-left" : view == VIEW_BOTTOM_LEFT ? "bottom-left" : "?"));
    // Zero is the case with a colour map, not the case without one.
    Line(record, "palette_flag",
         Printed("%d (%s)", facts.paletteFlag, facts.paletteFlag == 0 ? "pixels index the colour map" : "pixels are colours"));
    Line(record, "flags",
         Printed("0x%x%s", static_cast<unsigned>(facts.flags), (facts.flags & INFO_FLAG_16BIT) ? " (16-bit)" : ""));
    return true;
}

} // namespace tgatool
