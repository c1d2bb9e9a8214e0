// tga_pixel_digest FILE... - one line a file: its name, the host library's load result, and the
// size and an FNV-1a digest of its RGBA pixels. The Windows build's tests compare its lines with
// those of the native build, so that a file decodes to the same pixels on both systems.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "TgaHost.h"

namespace {

uint64_t Digest(const TgaPicture& picture)
{
    uint64_t hash = 0xcbf29ce484222325u;
    const int64_t row = int64_t{picture.width} * TgaFormChannels(picture.form);
    for (int32_t y = 0; y < picture.height; ++y)
        for (int64_t x = 0; x < row; ++x) {
            hash ^= picture.pixels[int64_t{y} * picture.stride + x];
            hash *= 0x100000001b3u;
        }
    return hash;
}

} // namespace

int main(int argc, char** argv)
{
    TgaHostError error{};
    TgaHost* host = TgaHostOpen(nullptr, &error);
    if (host == nullptr) {
        std::fprintf(stderr, "tga_pixel_digest: %s\n", error.message);
        return 1;
    }
    TgaLoadOptions options;
    TgaLoadOptionsInit(&options);
    options.form = TGA_LOAD_RGBA;
    for (int i = 1; i < argc; ++i) {
        const std::u8string name = std::filesystem::path(argv[i]).filename().u8string();
        TgaPicture picture{};
        const int32_t code = TgaHostLoad(host, argv[i], &options, &picture, &error);
        std::printf("%s %" PRId32 " %" PRId32 "x%" PRId32 " %016" PRIx64 "\n", reinterpret_cast<const char*>(name.c_str()),
                    code, picture.width, picture.height, code == TGA_HOST_OK ? Digest(picture) : uint64_t{0});
        TgaPictureFree(&picture);
    }
    TgaHostClose(host);
    return 0;
}
