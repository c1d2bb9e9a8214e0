// BenchUser.h - the user-level cases: a TGA file into an 8-bit RGB or RGBA picture in memory,
// top row first, and such a picture into a TGA file, through the host library, against Pillow
// (timed inside its own Python process), stb_image / stb_image_write and gdk-pixbuf's own TGA
// loader; files written by us, by Pillow and by ImageMagick; uncompressed loads also read in
// parts on 2, 4 and 8 threads.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct UserBenchOptions {
    int32_t size = 4096;
    int32_t reps = 7;
    double idleSeconds = 0;           // --cold: sleep before each timed load and save
    std::string work;                 // where the files go (a tmpfs)
    std::string out;                  // user.dat, user.gp
    std::vector<std::string> only;    // substrings of case names, as --only
    std::string pillowScript;         // PillowWorker.py
    std::string python = "/usr/bin/python3";
    std::vector<int32_t> depths{8, 16, 24, 32};
    std::vector<std::string> writers{"ours", "pillow", "magick"}; // whose files the loads read
};

// Runs every selected case, printing each row as it is done into `table` (and stdout), and
// appends one "tga-bench-user ..." line per case to `machine`. Returns false when a contender's
// output failed its check.
bool RunUserBench(const UserBenchOptions& options, std::ostream& table, std::vector<std::string>& machine);

} // namespace bench
