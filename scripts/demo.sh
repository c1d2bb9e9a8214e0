#!/usr/bin/env bash
# The main job on a built-in example: builds the filter and tgatool, then runs `tgatool demo`,
# which saves a built-in picture in all eight TGA forms (8/16/24/32 bits, raw and RLE), loads
# each back through the filter, checks every row, writes PNG previews and prints a table of
# sizes and times. Does its own set-up on a fresh machine.
# Usage: bash scripts/demo.sh [OUTPUT_FOLDER]   (default: ./demo-out)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-demo-out}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
cd "$root"
bash scripts/setup.sh
cmake -S . -B build-relwithdebinfo -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-relwithdebinfo -j "$(nproc)" --target tgatool >/dev/null
./build-relwithdebinfo/bin/tgatool demo "$out"
