#!/usr/bin/env bash
# Benchmarks the filter against stb_image / stb_image_write and against the plain read/write
# floor, and, at the user's level (a file into an RGB/RGBA picture and back, through the host
# library), against Pillow, stb_image and gdk-pixbuf's own TGA loader, on files we, Pillow and
# ImageMagick wrote. Does its own set-up on a fresh machine, builds in Release, runs every case
# (4096 x 4096 at 8, 16, 24 and 32 bits, raw and RLE, noise / photo / flat content, loads and
# saves) and writes into bench-out/ (or the folder after --out):
#   table.txt    the table printed on the terminal, with the targets' summaries
#   results.txt  one machine-readable "tga-bench key=value ..." or "tga-bench-user ..." line per case
#   bench.dat, bench.gp, bench.png   the filter-level plot data, its gnuplot script and the plot
#   user.dat, user.gp, user.png      the same for the user-level cases
# Other arguments go to the benchmark: --quick (1024 x 1024, a smoke run), --reps N,
# --read-buffer BYTES, --only load-24,save-8-flat-rle ..., --filter-only, --user-only; --help
# lists them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

out="bench-out"
args=("$@")
for ((i = 0; i < ${#args[@]}; ++i)); do
  if [ "${args[i]}" = "--out" ] && [ $((i + 1)) -lt ${#args[@]} ]; then
    out="${args[i + 1]}"
  fi
done

build="build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTGA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tga_bench
"$build/bin/tga_bench" --out "$out" "$@"
for plot in bench user; do
  if [ -f "$out/$plot.gp" ]; then
    (cd "$out" && gnuplot "$plot.gp")
    echo "plot: $out/$plot.png"
  fi
done
