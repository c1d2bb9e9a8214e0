// FileFacts.cpp - a file's facts, read by the host library and rendered in its words, or in
// one line of ours.
#include "FileFacts.h"

#include <unistd.h>

#include "Inputs.h"
#include "PictureFiles.h"
#include "TgaFilter.h"

namespace tgatool {

namespace {

// Standard input is read as far as its header says, within the default limits (info takes no
// --max-pixels), keeping only what the facts come from, as the host library reads a pipe or
// device named as a file. A check reads every pixel, so it holds standard input in memory.
int32_t ReadFacts(const TgaHost* host, const std::string& file, TgaFileFacts& facts, TgaFileCheck* check,
                  TgaHostError& error)
{
    if (!IsStandardStream(file)) {
        return check == nullptr ? TgaHostInfo(host, file.c_str(), &facts, &error)
                                : TgaHostCheckFile(host, file.c_str(), &facts, check, &error);
    }
    if (check == nullptr)
        return TgaHostInfoDescriptor(host, STDIN_FILENO, &facts, &error);
    InputBytes input;
    const int32_t read = ReadTgaStandardInput(host, Limits{}, input, error);
    if (read != TGA_HOST_OK)
        return read;
    return TgaHostCheckFileMemory(host, input.bytes.data, input.bytes.size, &facts, check, &error);
}

// The host library's rendering, sized by a first call as snprintf is.
template <typename Render>
std::string Rendered(Render render)
{
    std::string text(256, '\0');
    const uint64_t length = render(text.data(), text.size());
    if (length >= text.size()) {
        text.assign(length + 1, '\0');
        render(text.data(), text.size());
    }
    text.resize(length);
    return text;
}

std::string ShortLine(const TgaFileFacts& facts, const std::string& file)
{
    std::string line = file + ": " + std::to_string(facts.width) + " x " + std::to_string(facts.height) + " " +
                       FormName(facts.form) + ", " + std::to_string(facts.bitsPerPixel) + "-bit";
    if (facts.colourMapType == 1)
        line += " colour-mapped (" + std::to_string(facts.colourMapLength) + " entries)";
    line += facts.formatId == FORMAT_TGA_RLE ? ", RLE" : ", uncompressed";
    line += std::string(", ") + (facts.topToBottom != 0 ? "top" : "bottom") + (facts.rightToLeft != 0 ? "-right" : "-left");
    if (facts.postageStampWidth > 0)
        line += ", postage stamp " + std::to_string(facts.postageStampWidth) + " x " +
                std::to_string(facts.postageStampHeight);
    if (facts.hasFooter != 0)
        line += ", TGA 2.0";
    return line + ", " + std::to_string(facts.fileSize) + " bytes";
}

} // namespace

bool DescribeFile(const TgaHost* host, const std::string& file, FactsShape shape, bool check, std::string& record,
                  bool& damaged, std::string& error)
{
    TgaFileFacts facts{};
    TgaFileCheck checked{};
    TgaHostError failure{};
    if (ReadFacts(host, file, facts, check ? &checked : nullptr, failure) != TGA_HOST_OK) {
        if (!OtherFormWords(file, failure, error))
            error = failure.message;
        return false;
    }
    damaged = checked.damaged != 0;
    if (shape == FactsShape::Short) {
        record = ShortLine(facts, file);
        if (check)
            record += damaged ? ", damaged" : ", sound";
    } else {
        const bool json = shape == FactsShape::Json;
        record = Rendered([&](char* buffer, uint64_t capacity) {
            if (check)
                return (json ? TgaFileCheckToJson : TgaFileCheckToText)(&checked, &facts, file.c_str(), buffer,
                                                                       capacity);
            return (json ? TgaFileFactsToJson : TgaFileFactsToText)(&facts, file.c_str(), buffer, capacity);
        });
    }
    if (record.empty() || record.back() != '\n')
        record += '\n';
    return true;
}

} // namespace tgatool
