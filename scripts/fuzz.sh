#!/usr/bin/env bash
# Builds every fuzz target (clang, libFuzzer with address and undefined-behaviour sanitizers) in
# build-fuzz/ and runs each for TGA_FUZZ_SECONDS (default 60), up to TGA_JOBS targets at once
# (default: the number of cores). Prints a line per target; a target that fails has its log's
# end printed and its input kept in build-fuzz/fuzz-run/TARGET/artifacts/, and the script fails
# once every run is over. Run by scripts/test.sh (stage "fuzz").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/build-options.sh
fuzz_seconds="${TGA_FUZZ_SECONDS:-60}"

# The filter needs a clang whose library support has std::source_location (15 or later).
clang_c="" clang_cxx=""
for version in 19 18 17 16 15; do
  if command -v "clang++-$version" >/dev/null && command -v "clang-$version" >/dev/null; then
    clang_c="clang-$version" clang_cxx="clang++-$version"
    break
  fi
done
if [ -z "$clang_cxx" ]; then
  echo "fuzz.sh: no clang 15 or later for the fuzz targets (scripts/apt-packages.txt lists clang-16)" >&2
  exit 1
fi

echo "=== build-fuzz: each fuzz target for ${fuzz_seconds} s, $jobs at once ($clang_cxx)"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo "${build_options[@]}" -DCMAKE_C_COMPILER="$clang_c" \
  -DCMAKE_CXX_COMPILER="$clang_cxx" -DTGA_BUILD_FUZZ=ON -DTGA_BUILD_TESTS=OFF -DTGA_BUILD_TOOL=OFF \
  -DTGA_BUILD_BENCH=OFF >/dev/null
targets=(info load save host stream)
# tgatool's readers, one target a form, through the reading layer encode uses, and the EXIF
# orientation they take.
reader_targets=(png jpeg gif bmp pnm webp tiff exif)
targets+=("${reader_targets[@]}")
built="$(cmake --build build-fuzz --target help)"
# The loader module's target drives it through GdkPixbufLoader; its seeds are the load seeds.
if grep -q 'tga_fuzz_pixbuf$' <<<"$built"; then
  targets+=(pixbuf)
fi
# The Qt plugin's target drives it through QImageReader; its seeds are the load seeds too.
if grep -q 'tga_fuzz_qt$' <<<"$built"; then
  targets+=(qt)
fi
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/tga_fuzz_}"

fuzz_one() { # target; its output goes to build-fuzz/fuzz-run/TARGET/log.txt
  local target="$1"
  local run="build-fuzz/fuzz-run/$target"
  # The host, module and plugin targets take files with options after them, as the load target does.
  local seeds=("fuzz/corpus/$target")
  case "$target" in host | stream | qt) seeds=("fuzz/corpus/load") ;; esac
  # The module's own seeds end in TGA 2.0 endings that carry texts.
  case "$target" in pixbuf) seeds=("fuzz/corpus/load" "fuzz/pixbuf/corpus") ;; esac
  # A reader that allocates what its limits do not account for is a finding: its memory is held
  # to 512 MB in all and in any one allocation.
  # AddressSanitizer's quarantine of freed blocks is kept small there, so that it does not
  # fill those 512 MB by itself.
  local memory=(-rss_limit_mb=2048)
  local quarantine="${ASAN_OPTIONS:-}"
  # The stream target reads as a reader does: it is held as they are.
  case " ${reader_targets[*]} stream " in
    *" $target "*) memory=(-rss_limit_mb=512 -malloc_limit_mb=512) quarantine="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=64" ;;
  esac
  rm -rf "$run"
  mkdir -p "$run/new" "$run/artifacts"
  # New inputs go to a scratch folder; the committed corpus is only read.
  ASAN_OPTIONS="$quarantine" "./build-fuzz/bin/tga_fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=20 "${memory[@]}" \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$run/artifacts/" "$run/new" "${seeds[@]}" \
    >"$run/log.txt" 2>&1
}

report() { # target, its exit status
  local target="$1" status="$2"
  local run="build-fuzz/fuzz-run/$target"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$run/log.txt"
    echo "fuzz.sh: fuzz target $target failed (status $status); the input is in $run/artifacts/" >&2
    failed+=("$target")
    return
  fi
  echo "fuzz $target: $(grep -E '^stat::number_of_executed_units' "$run/log.txt" | awk '{print $2}') inputs," \
       "$(grep -E '^#[0-9]+[[:space:]]+DONE' "$run/log.txt" | tail -n 1 | sed -E 's/^#[0-9]+[[:space:]]+DONE[[:space:]]+//')"
}

# Each target is one process on one core; a failure lets the others finish.
declare -A running=() # process id -> target
failed=()
wait_for_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  report "${running[$pid]}" "$status"
  unset "running[$pid]"
}
for target in "${targets[@]}"; do
  [ "${#running[@]}" -lt "$jobs" ] || wait_for_one
  fuzz_one "$target" &
  running[$!]="$target"
done
while [ "${#running[@]}" -gt 0 ]; do wait_for_one; done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz.sh: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}" >&2
  exit 1
fi
