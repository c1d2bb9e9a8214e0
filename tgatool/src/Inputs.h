// Inputs.h - what a command reads: the limits a picture is held to (--max-pixels), an input
// path or '-' read into memory, and the identities of the inputs, which no output may replace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Command.h"
#include "PendingOutput.h"
#include "PictureFiles.h"
#include "readers/Readers.h"
#include "TgaHost.h"

namespace tgatool {

// --max-pixels: a count, or 0 for none. The storage limit follows it, so that raising one
// is enough to load a larger picture.
struct Limits {
    uint64_t maxPixels = TGA_HOST_DEFAULT_MAX_PIXELS;

    uint64_t Pixels() const;
    uint64_t StorageBytes() const;
    // What an input may hold: the most a TGA file of that storage can take.
    uint64_t InputBytes() const { return TgaInputLimit(StorageBytes()); }
    TgaLoadOptions Load() const;
    ReadLimits Read() const { return {Pixels(), StorageBytes()}; }
};

// Reads --max-pixels into `limits`; false with the usage error's exit status in `usage`.
bool ReadLimitsOption(const Context& context, const Arguments& args, Limits& limits, int& usage);

// A refusal from the host library, with the option that moves the limit when it is a limit's.
std::string WithLimitHint(const TgaHostError& error);

// An input read into memory as far as its first bytes say it can go, as a block a reader can
// take from memory.
struct InputBytes {
    TgaBytes bytes{};
    InputForm form = InputForm::Tga;
    // Bytes followed past the most a file with this header can take; they were not read.
    bool cut = false;
    // The first bytes held no header of their form and more followed: the reader judges them.
    bool unjudged = false;
    uint64_t bound = 0;
    uint64_t width = 0, height = 0; // as the header says, where it says (not for TGA)

    InputBytes() = default;
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;
    ~InputBytes() { TgaBytesFree(&bytes); }
};

// Reads the picture file `in` ('-': standard input) for encode, in whichever form its first
// bytes say: its header is judged against the limits before more is read, and no more is read
// than a file with that header can take. False with the reason in `error`.
bool ReadPictureInput(const TgaHost* host, const std::string& in, const Limits& limits, InputBytes& input,
                      std::string& error);

// Reads standard input as a TGA file, its header judged by the host library before its pixels
// are read. TGA_HOST_OK, or the host library's code with the reason in `error`.
int32_t ReadTgaStandardInput(const TgaHost* host, const Limits& limits, InputBytes& input, TgaHostError& error);

// The words of a reader's failure, telling a file cut where its header said it would end from
// one that ends too early.
std::string ReadFailureWords(const InputBytes& input, const ReadFailure& failure);

// When the TGA reader refused the file `in` and its first bytes are of another form encode
// reads, words that say so and name the command that converts it; false otherwise.
bool OtherFormWords(const std::string& in, const TgaHostError& error, std::string& words);

// Adds the identity of the input `in` ('-': standard input) to `identities`, when it has one.
void AddIdentity(const std::string& in, std::vector<FileIdentity>& identities);

// Standard output redirected into an input (tgatool encode a.png - >> a.png) would write
// over what is being read; refused as cat refuses it.
bool StandardOutputIsAnInput(const std::vector<FileIdentity>& inputs);

} // namespace tgatool
