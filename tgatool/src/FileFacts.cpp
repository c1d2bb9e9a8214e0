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
// device named as a file.
int32_t ReadFacts(const TgaHost* host, const std::string& file, TgaFileFacts& facts, TgaHostError& error)
{
    if (!IsStandardStream(file))
        return TgaHostInfo(host, file.c_str(), &facts, &error);
    return TgaHostInfoDescriptor(host, STDIN_FILENO, &facts, &error);
}

// The host library's rendering, sized by a first call as snprintf is.
std::string Rendered(uint64_t (*render)(const TgaFileFacts*, const char*, char*, uint64_t), const TgaFileFacts& facts,
                     const std::string& file)
{
    std::string text(256, '\0');
    const uint64_t length = render(&facts, file.c_str(), text.data(), text.size());
    if (length >= text.size()) {
        text.assign(length + 1, '\0');
        render(&facts, file.c_str(), text.data(), text.size());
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

bool DescribeFile(const TgaHost* host, const std::string& file, FactsShape shape, std::string& record,
                  std::string& error)
{
    TgaFileFacts facts{};
    TgaHostError failure{};
    if (ReadFacts(host, file, facts, failure) != TGA_HOST_OK) {
        if (!OtherFormWords(file, failure, error))
            error = failure.message;
        return false;
    }
    record = shape == FactsShape::Short ? ShortLine(facts, file)
                                        : Rendered(shape == FactsShape::Json ? TgaFileFactsToJson : TgaFileFactsToText,
                                                   facts, file);
    if (record.empty() || record.back() != '\n')
        record += '\n';
    return true;
}

} // namespace tgatool
