#!/usr/bin/env bash
# Benchmarks the filter against stb_image / stb_image_write and against the plain read/write
# floor; the gdk-pixbuf loader module against gdk-pixbuf's own TGA loader; and, at the user's
# level (a file into an RGB/RGBA picture and back, through the host library), against Pillow,
# stb_image and gdk-pixbuf's own TGA loader, on files we, Pillow and ImageMagick wrote; then the
# Python package against Pillow. Does its own set-up on a fresh machine, builds in Release, runs
# every case (4096 x 4096 at 8, 16, 24 and 32 bits, raw and RLE, noise / photo / flat content,
# loads and saves) and writes into bench-out/ (or the folder after --out):
#   table.txt    the table printed on the terminal, with the targets' summaries
#   results.txt  one machine-readable "tga-bench key=value ..." or "tga-bench-user ..." line per
#                case ("tga-pixbuf-bench ..." for the gdk-pixbuf cases, also in pixbuf-results.txt)
#   bench.dat, bench.gp, bench.png   the filter-level plot data, its gnuplot script and the plot
#   user.dat, user.gp, user.png      the same for the user-level cases
#   python-table.txt, python-results.txt   the Python package against Pillow (bench/python_bench.py)
#   input-table.txt, input-results.txt     tgatool's readers on 24-megapixel JPEG, PNG and WebP files
#                against stb_image and Pillow, with peak memory (tga_input_bench)
#   png-table.txt, png-results.txt         tgatool decode to PNG against vips copy and ImageMagick
#                (bench/png_output_bench.py)
# Other arguments go to the benchmark: --quick (1024 x 1024, a smoke run), --reps N,
# --read-buffer BYTES, --only load-24,save-8-flat-rle ..., --filter-only, --user-only, --cold
# (2.5 s idle before each timed user-level run); --help lists them.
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
mkdir -p "$out"

# gdk_pixbuf_new_from_file through our loader module against gdk-pixbuf's own TGA loader, in a
# program of its own; its rows go into tga_bench's table and plot. It takes the options that
# make sense for it.
pixbuf=()
if cmake --build "$build" --target help | grep 'tga_pixbuf_bench$' >/dev/null; then
  cmake --build "$build" -j "$(nproc)" --target tga_pixbuf_bench
  pixbuf_args=()
  for ((i = 0; i < ${#args[@]}; ++i)); do
    case "${args[i]}" in
      --quick) pixbuf_args+=(--quick) ;;
      --size | --reps | --work | --only)
        [ $((i + 1)) -lt ${#args[@]} ] && pixbuf_args+=("${args[i]}" "${args[i + 1]}") ;;
    esac
  done
  "$build/bin/tga_pixbuf_bench" --out "$out/pixbuf-results.txt" "${pixbuf_args[@]}"
  pixbuf=(--pixbuf-results "$out/pixbuf-results.txt")
else
  echo "bench.sh: the gdk-pixbuf module or gdk-pixbuf's own TGA loader is missing; no gdk-pixbuf rows" >&2
fi
"$build/bin/tga_bench" --out "$out" "${pixbuf[@]}" "$@"
# tgatool's readers: 24-megapixel JPEG, PNG and WebP inputs into a TGA against stb_image and
# Pillow, with tgatool encode's peak memory; the files go to memory-backed /dev/shm where it is.
cmake --build "$build" -j "$(nproc)" --target tga_input_bench
input_work="$out/input-work"
[ -d /dev/shm ] && [ -w /dev/shm ] && input_work="$(mktemp -d /dev/shm/tga-input-bench.XXXXXX)"
"$build/bin/tga_input_bench" --work "$input_work" --out "$out/input-results.txt" | tee "$out/input-table.txt"
rm -rf "$input_work"
for plot in bench user; do
  if [ -f "$out/$plot.gp" ]; then
    (cd "$out" && gnuplot "$plot.gp")
    echo "plot: $out/$plot.png"
  fi
done
# The Python package against Pillow, with Debian's python3 (python3-numpy, python3-pil).
PYTHONPATH="$root/$build/python" /usr/bin/python3 bench/python_bench.py --out "$out" "$@"
# tgatool decode to PNG against vips copy and ImageMagick (png-table.txt, png-results.txt).
cmake --build "$build" -j "$(nproc)" --target tgatool
/usr/bin/python3 bench/png_output_bench.py --tgatool "$build/bin/tgatool" --out "$out"
# QImageReader::read through the Qt plugin against Qt's qtga and KDE's kimg_tga, for each Qt the
# plugin is built for; it takes the options that make sense for it.
qt_args=()
for ((i = 0; i < ${#args[@]}; ++i)); do
  case "${args[i]}" in
    --quick) qt_args+=(--quick) ;;
    --size | --reps | --work)
      [ $((i + 1)) -lt ${#args[@]} ] && qt_args+=("${args[i]}" "${args[i + 1]}") ;;
  esac
done
for major in 6 5; do
  if cmake --build "$build" --target help | grep "tga_qt${major}_bench\$" >/dev/null; then
    cmake --build "$build" -j "$(nproc)" --target "tga_qt${major}_bench"
    "$build/bin/tga_qt${major}_bench" --out "$out/qt${major}-results.txt" "${qt_args[@]}"
  fi
done
