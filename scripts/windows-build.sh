#!/usr/bin/env bash
# Cross-builds the Windows binaries with MinGW-w64 into build-windows/ (or $1), runs their tests
# under Wine when asked (--test), and packs them with their README into a zip:
#   bash scripts/windows-build.sh [--test] [BUILD_DIR]
# Wine keeps its own prefix inside the build folder, made fresh on the first run; no display is
# needed. TGA_JOBS sets the jobs of the build and the test run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/build-options.sh
test=0
if [ "${1:-}" = "--test" ]; then
  test=1
  shift
fi
dir="${1:-build-windows}"
export WINEPREFIX="$root/$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  "${build_options[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
cmake --build "$dir" --target windows_zip
if [ "$test" -eq 1 ]; then
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  # The same files decode to the same pixels on Linux and on Windows: the digests of the
  # corpus's pixels from a native build and from the Windows build under Wine.
  native="$dir/native"
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release "${build_options[@]}" >/dev/null
  cmake --build "$native" -j "$jobs" --target tga_pixel_digest >/dev/null
  (cd tests/corpus/tga && "$root/$native/bin/tga_pixel_digest" *.tga) >"$dir/digests-linux.txt"
  (cd tests/corpus/tga && wine "$root/$dir/bin/tga_pixel_digest.exe" *.tga) | tr -d '\r' >"$dir/digests-windows.txt"
  if [ "$(wc -l <"$dir/digests-linux.txt")" -lt 100 ] || ! diff "$dir/digests-linux.txt" "$dir/digests-windows.txt"; then
    echo "windows-build.sh: the corpus decodes differently under Wine (or is missing)" >&2
    exit 1
  fi
  echo "windows: $(wc -l <"$dir/digests-linux.txt") corpus files decode to the same pixels on Linux and Windows"
  wineserver -k || true
fi
ls "$dir"/tgafilter-*-windows-x86_64.zip
