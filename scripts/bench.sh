#!/usr/bin/env bash
# Benchmarks the filter against stb_image / stb_image_write and against the plain read/write
# floor. Does its own set-up on a fresh machine, builds in Release, runs every case (4096 x 4096
# at 8, 16, 24 and 32 bits, raw and RLE, noise / photo / flat content, loads and saves) and
# writes into bench-out/ (or the folder after --out):
#   table.txt    the table printed on the terminal, with the targets' summary
#   results.txt  one machine-readable "tga-bench key=value ..." line per case
#   bench.dat, bench.gp, bench.png   the plot data, its gnuplot script and the plot
#   python-table.txt, python-results.txt   the Python package against Pillow (bench/python_bench.py)
# Other arguments go to the benchmark: --quick (1024 x 1024, a smoke run), --reps N,
# --read-buffer BYTES, --only load-24,save-8-flat-rle ... ; --help lists them.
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
cmake --build "$build" -j "$(nproc)" --target tga_bench tgafilter_python
"$build/bin/tga_bench" --out "$out" "$@"
(cd "$out" && gnuplot bench.gp)
echo "plot: $out/bench.png"
# The Python package against Pillow, with Debian's python3 (python3-numpy, python3-pil).
PYTHONPATH="$root/$build/python" /usr/bin/python3 bench/python_bench.py --out "$out" "$@"
