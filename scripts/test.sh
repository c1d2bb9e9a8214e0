#!/usr/bin/env bash
# Runs the tests in stages; with no stage named, all of them in this order (as CI does):
#   setup           installs what the build and the tests need (scripts/setup.sh)
#   relwithdebinfo  the whole CTest suite in a RelWithDebInfo build (build-relwithdebinfo/)
#   sanitize        the whole suite under the address and undefined-behaviour sanitizers
#   release         a Release build of every target, and its C++ suites (build-type-release/)
#   tsan            the thread tests of the filter, the host library and tgatool under ThreadSanitizer
#   fuzz            a short run of each fuzz target, several at once (scripts/fuzz.sh)
#   debian          the Debian packages built, checked by lintian and, as root, installed, tried
#                   and removed (scripts/debian-packages.sh)
#   valgrind        valgrind over tgatool's demo and a few decodes (builds tgatool in
#                   build-relwithdebinfo/ if it is not there)
#   windows         the MinGW-w64 cross build (build-windows/) and its C++ suites under Wine, and
#                   the zip of the Windows binaries (scripts/windows-build.sh)
# Usage: bash scripts/test.sh [--list | STAGE...]. A stage run alone expects the set-up done.
# Every build makes compiler warnings errors (TGA_WERROR). TGA_FUZZ_SECONDS sets the length of
# each fuzz run (default 60); TGA_JOBS the jobs of each build and test run and the fuzz targets
# run at once (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/build-options.sh
stages=(setup relwithdebinfo sanitize release tsan fuzz debian valgrind windows)

stage_setup() {
  bash scripts/setup.sh
}

configure() { # name, then extra CMake arguments: a RelWithDebInfo build in build-NAME
  local dir="build-$1"; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${build_options[@]}" "$@" >/dev/null
}

build_and_test() { # name, then extra CMake arguments
  echo "=== build-$1"
  configure "$@"
  cmake --build "build-$1" -j "$jobs"
  ctest --test-dir "build-$1" --output-on-failure -j "$jobs"
}

stage_relwithdebinfo() {
  build_and_test relwithdebinfo
}

stage_sanitize() {
  build_and_test sanitize -DTGA_SANITIZE=address,undefined
}

# What users and packagers build first: a Release build (-O3, where GCC warns of things it does
# not see at -O2), every target the suite has, warnings as errors. Its tests are the C++ suites;
# the comparisons with peers and the Python package run in the builds above.
stage_release() {
  echo "=== build-type-release: CMAKE_BUILD_TYPE=Release"
  cmake -S . -B build-type-release -DCMAKE_BUILD_TYPE=Release -DTGA_BUILD_BENCH=ON "${build_options[@]}" >/dev/null
  cmake --build build-type-release -j "$jobs"
  ctest --test-dir build-type-release --output-on-failure -j "$jobs" \
    -E '^(python\.|tgatool\.conformance\.|gdkpixbuf\.(shared_corpus|written_by_|saves_|thumbnailer|eog_))'
}

# ThreadSanitizer's runtime cannot map its shadow memory under the widest address-space
# randomisation of recent kernels; run without randomisation where the machine allows it.
without_aslr() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

stage_tsan() {
  echo "=== build-tsan: the thread tests of the filter and the host library under ThreadSanitizer"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTGA_WERROR=ON -DTGA_SANITIZE=thread >/dev/null
  cmake --build build-tsan -j "$jobs" --target tga_tests tga_host_tests tgafilter tgatool
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    without_aslr ./build-tsan/bin/tga_tests --gtest_filter='Threads.*' --gtest_brief=1
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    without_aslr ./build-tsan/bin/tga_host_tests --gtest_filter='HostThreads.*' --gtest_brief=1
  # tgatool's batches: several decodes at once, into PNG (libpng) and PAM (libnetpbm's lock).
  local out="build-tsan/tgatool-batch" format
  rm -rf "$out"
  TSAN_OPTIONS="halt_on_error=1" without_aslr ./build-tsan/bin/tgatool demo -q "$out/demo" >/dev/null
  for format in png pam; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      without_aslr ./build-tsan/bin/tgatool decode -q -j 4 --format "$format" --out-dir "$out/$format" \
      "$out"/demo/demo-*.tga
  done
  # And several encodes at once, from those PNG (libpng) and PAM (libnetpbm's lock) files.
  for format in png pam; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      without_aslr ./build-tsan/bin/tgatool encode -q -j 4 --out-dir "$out/tga-from-$format" "$out/$format"/*."$format"
  done
}

stage_fuzz() {
  bash scripts/fuzz.sh
}

stage_debian() {
  echo "=== debian packages: dpkg-buildpackage with the test suite, lintian; as root on Debian installed, tried and removed"
  if [ ! -r /etc/debian_version ] || ! command -v dpkg-buildpackage >/dev/null; then
    [ "${CI:-}" = "true" ] && { echo "test.sh: the package test needs Debian with dpkg-dev (CI=true)" >&2; exit 1; }
    echo "SKIP: the Debian package test needs Debian with dpkg-dev"
  elif [ "$(id -u)" -eq 0 ]; then
    bash scripts/debian-packages.sh test
  else
    [ "${CI:-}" = "true" ] && { echo "test.sh: installing the packages needs root (CI=true)" >&2; exit 1; }
    bash scripts/debian-packages.sh build
    echo "SKIP: installing the packages needs root: built and checked by lintian only"
  fi
}

stage_valgrind() {
  echo "=== valgrind: tgatool demo and decodes"
  # The RelWithDebInfo build's tgatool; run alone, the stage builds it.
  configure relwithdebinfo
  cmake --build build-relwithdebinfo -j "$jobs" --target tgatool
  local tool="build-relwithdebinfo/bin/tgatool" out="build-relwithdebinfo/valgrind" form status
  rm -rf "$out"
  mkdir -p "$out"
  local vg=(valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect -q)
  "${vg[@]}" "$tool" demo "$out/demo" >"$out/demo.log"
  for form in 8-raw 8-rle 16-rle 24-raw 24-rle 32-rle; do
    "${vg[@]}" "$tool" decode "$out/demo/demo-$form.tga" "$out/decoded-$form.png"
  done
  "${vg[@]}" "$tool" decode "$out/demo/demo-32-raw.tga" "$out/decoded-32-raw.pam"
  "${vg[@]}" "$tool" info "$out"/demo/demo-*.tga >/dev/null
  "${vg[@]}" "$tool" info --json "$out"/demo/demo-*.tga >/dev/null
  # A batch on several threads, and encodes from the forms read through libnetpbm and stb_image.
  "${vg[@]}" "$tool" decode -q -j 4 --format pam --out-dir "$out/batch" "$out"/demo/demo-*.tga
  "${vg[@]}" "$tool" encode "$out/decoded-32-raw.pam" "$out/from-pam.tga" --rle
  "${vg[@]}" "$tool" encode "$out/batch/demo-8-raw.pam" "$out/from-pam-8.tga" --depth 8
  convert "$out/decoded-24-raw.png" "$out/source.jpg"
  convert "$out/decoded-24-raw.png" "$out/source.bmp"
  convert "$out/decoded-8-raw.png" "$out/source.gif"
  for form in jpg bmp gif; do
    "${vg[@]}" "$tool" encode "$out/source.$form" "$out/from-$form.tga"
  done
  # A file cut short must fail as the tool says (exit status 1), with no error under valgrind.
  head -c 5000 "$out/demo/demo-24-rle.tga" >"$out/cut.tga"
  status=0
  valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect -q \
    "$tool" decode "$out/cut.tga" "$out/cut.png" 2>"$out/cut.log" || status=$?
  if [ "$status" -ne 1 ] || [ -e "$out/cut.png" ]; then
    cat "$out/cut.log"
    echo "test.sh: decoding a cut file under valgrind gave status $status (want 1, and no output file)" >&2
    exit 1
  fi
  echo "valgrind: demo, 7 decodes, a batch on 4 threads, info and encodes from PAM, JPEG, BMP, GIF clean; a cut file failed cleanly"
}

stage_windows() {
  echo "=== build-windows: the MinGW-w64 cross build, its tests under Wine, the zip"
  local start=$SECONDS
  bash scripts/windows-build.sh --test build-windows
  echo "windows: $((SECONDS - start)) s"
}

list_stages() {
  sed -n '/^#   [a-z]/,/^# Usage/{/^# Usage/d; s/^#   //; p}' "${BASH_SOURCE[0]}"
}

case "${1:-}" in
  --list) list_stages; exit 0 ;;
  -h | --help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \?//'; exit 0 ;;
esac
chosen=("$@")
[ $# -gt 0 ] || chosen=("${stages[@]}")
for stage in "${chosen[@]}"; do
  case " ${stages[*]} " in
    *" $stage "*) ;;
    *) echo "test.sh: no stage '$stage'; the stages: ${stages[*]}" >&2; exit 2 ;;
  esac
done
for stage in "${chosen[@]}"; do
  "stage_$stage"
done
if [ $# -gt 0 ]; then
  echo "=== passed: ${chosen[*]}"
else
  echo "=== all tests passed"
fi
