/*
 * Wraps the host library's calls in helpers that a test can use in a line or two. Loads, saves and
 * fact queries go through the one handle that Host() opens on first use. A load fills the caller's
 * Loaded, which frees the picture, while a save hands back bytes the test owns.
 */
#include "HostTestSupport.h"

namespace tga_test {

const TgaHost* Host()
{
    // Initialised once, so a failed open is reported in the test that first gets here; later
    // callers receive the same null without a new failure.
    static const TgaHost* host = [] {
        TgaHostError error{};
        const TgaHost* opened = TgaHostOpen(nullptr, &error);
        if (opened == nullptr)
            ADD_FAILURE() << "the host library cannot open the filter: " << error.message;
        return opened;
    }();
    return host;
}

TgaLoadOptions DefaultLoadOptions()
{
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    return options;
}

TgaSaveOptions DefaultSaveOptions()
{
    TgaSaveOptions options;
    TgaSaveOptionsInit(&options);
    return options;
}

TgaOutputRules NoOutputRules()
{
    TgaOutputRules rules;
    TgaOutputRulesInit(&rules);
    return rules;
}

void LoadInto(Loaded& out, const Bytes& file, const TgaLoadOptions& options)
{
    LoadPrefixInto(out, file, file.size(), options);
}

void LoadPrefixInto(Loaded& out, const Bytes& file, size_t length, const TgaLoadOptions& options)
{
    out.result = TgaHostLoadMemory(Host(), file.data(), length, &options, &out.picture, &out.error);
}

TgaFileFacts FactsOf(const Bytes& file)
{
    TgaFileFacts facts{};
    TgaHostError error{};
    if (TgaHostInfoMemory(Host(), file.data(), file.size(), &facts, &error) != TGA_HOST_OK)
        ADD_FAILURE() << "the host library cannot read the file's facts: " << error.message;
    return facts;
}

Bytes SaveToMemory(const TgaPicture& p, const TgaSaveOptions& options, TgaHostError* failure)
{
    TgaBytes file{};
    TgaHostError error{};
    const int32_t code = TgaHostSaveMemory(Host(), &p, &options, &file, &error);
    // Taking `failure` also turns off the check of the code, so the caller must judge the outcome
    // itself.
    if (failure != nullptr)
        *failure = error;
    else
        EXPECT_EQ(code, TGA_HOST_OK) << error.message;
    // The copy must come before TgaBytesFree gives up the buffer it reads from.
    Bytes bytes(file.data, file.data + file.size);
    TgaBytesFree(&file);
    return bytes;
}

Rgba ColourOf(const TgaPicture& p, int32_t x, int32_t y)
{
    Rgba c{};
    TgaPictureColour(&p, x, y, c.data());
    return c;
}

std::vector<Rgba> Colours(const TgaPicture& p)
{
    std::vector<Rgba> colours;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x)
            colours.push_back(ColourOf(p, x, y));
    return colours;
}

Bytes RowBytes(const TgaPicture& p, int32_t y)
{
    const uint8_t* row = p.pixels + y * p.stride;
    // Padding is left out: 3 pixels of 3 channels give 9 bytes even if the stride is 12.
    return Bytes(row, row + static_cast<int64_t>(p.width) * p.channels);
}

std::vector<Bytes> Rows(const TgaPicture& p)
{
    std::vector<Bytes> rows;
    for (int32_t y = 0; y < p.height; ++y)
        rows.push_back(RowBytes(p, y));
    return rows;
}

} // namespace tga_test
