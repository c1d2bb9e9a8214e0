#!/usr/bin/env bash
# Runs every test: a normal build and an address/undefined-behaviour sanitizer build of the
# whole suite, a Release build, the thread test under ThreadSanitizer, a short run of each fuzz
# target (clang, libFuzzer with address and undefined-behaviour sanitizers; the gdk-pixbuf loader
# module's among them), the Debian packages (built, checked by lintian, and as root installed,
# tried and removed) and valgrind over tgatool's demo and a few decodes. Every build makes
# compiler warnings errors (TGA_WERROR). Does its own set-up on a fresh machine.
# TGA_FUZZ_SECONDS sets the length of each fuzz run (default 60); TGA_JOBS the jobs of each
# build and test run (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs="${TGA_JOBS:-$(nproc)}"
fuzz_seconds="${TGA_FUZZ_SECONDS:-60}"

# The gdk-pixbuf loader module is built wherever gdk-pixbuf is found; on CI, where the set-up
# installs it, its absence is an error rather than a module quietly left out.
pixbuf=()
if [ "${CI:-}" = "true" ]; then
  pixbuf=(-DTGA_GDK_PIXBUF=ON)
  # So is the Qt plugin's (qt6-base-dev, qtbase5-dev).
  pixbuf+=(-DTGA_QT=ON)
fi

build_and_test() { # name, then extra CMake arguments
  local dir="build-$1"; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTGA_WERROR=ON "${pixbuf[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build_and_test release
build_and_test sanitize -DTGA_SANITIZE=address,undefined

# What users and packagers build first: a Release build (-O3, where GCC warns of things it does
# not see at -O2), every target the suite has, warnings as errors. Its tests are the C++ suites;
# the comparisons with peers and the Python package ran in the builds above.
echo "=== build-type-release: CMAKE_BUILD_TYPE=Release"
cmake -S . -B build-type-release -DCMAKE_BUILD_TYPE=Release -DTGA_WERROR=ON -DTGA_BUILD_BENCH=ON "${pixbuf[@]}" >/dev/null
cmake --build build-type-release -j "$jobs"
ctest --test-dir build-type-release --output-on-failure -j "$jobs" \
  -E '^(python\.|tgatool\.conformance\.|gdkpixbuf\.(shared_corpus|written_by_|saves_|thumbnailer|eog_))'

# ThreadSanitizer's runtime cannot map its shadow memory under the widest address-space
# randomisation of recent kernels; run without randomisation where the machine allows it.
without_aslr() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

echo "=== build-tsan: the thread tests of the filter and the host library under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTGA_WERROR=ON -DTGA_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target tga_tests tga_host_tests tgafilter tgatool
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  without_aslr ./build-tsan/bin/tga_tests --gtest_filter='Threads.*' --gtest_brief=1
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  without_aslr ./build-tsan/bin/tga_host_tests --gtest_filter='HostThreads.*' --gtest_brief=1
# tgatool's batches: several decodes at once, into PNG (libpng) and PAM (libnetpbm's lock).
tsan_out="build-tsan/tgatool-batch"
rm -rf "$tsan_out"
TSAN_OPTIONS="halt_on_error=1" without_aslr ./build-tsan/bin/tgatool demo -q "$tsan_out/demo" >/dev/null
for format in png pam; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    without_aslr ./build-tsan/bin/tgatool decode -q -j 4 --format "$format" --out-dir "$tsan_out/$format" \
    "$tsan_out"/demo/demo-*.tga
done

# The filter needs a clang whose library support has std::source_location (15 or later).
clang_c="" clang_cxx=""
for version in 19 18 17 16 15; do
  if command -v "clang++-$version" >/dev/null && command -v "clang-$version" >/dev/null; then
    clang_c="clang-$version" clang_cxx="clang++-$version"
    break
  fi
done
if [ -z "$clang_cxx" ]; then
  echo "test.sh: no clang 15 or later for the fuzz targets (scripts/apt-packages.txt lists clang-16)" >&2
  exit 1
fi

echo "=== build-fuzz: each fuzz target for ${fuzz_seconds} s ($clang_cxx)"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTGA_WERROR=ON -DCMAKE_C_COMPILER="$clang_c" \
  -DCMAKE_CXX_COMPILER="$clang_cxx" -DTGA_BUILD_FUZZ=ON -DTGA_BUILD_TESTS=OFF -DTGA_BUILD_TOOL=OFF \
  -DTGA_BUILD_BENCH=OFF "${pixbuf[@]}" >/dev/null
targets=(info load save host)
# tgatool's readers, one target a form, through the reading layer encode uses.
reader_targets=(png jpeg gif bmp pnm webp tiff)
targets+=("${reader_targets[@]}")
# The loader module's target drives it through GdkPixbufLoader; its seeds are the load seeds.
if cmake --build build-fuzz --target help | grep 'tga_fuzz_pixbuf$' >/dev/null; then
  targets+=(pixbuf)
fi
# The Qt plugin's target drives it through QImageReader; its seeds are the load seeds too.
if cmake --build build-fuzz --target help | grep 'tga_fuzz_qt$' >/dev/null; then
  targets+=(qt)
fi
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/tga_fuzz_}"
for target in "${targets[@]}"; do
  run="build-fuzz/fuzz-run/$target"
  # The host, module and plugin targets take files with options after them, as the load target does.
  seeds=("fuzz/corpus/$target")
  case "$target" in host | qt) seeds=("fuzz/corpus/load") ;; esac
  # The module's own seeds end in TGA 2.0 endings that carry texts.
  case "$target" in pixbuf) seeds=("fuzz/corpus/load" "fuzz/pixbuf/corpus") ;; esac
  # A reader that allocates what its limits do not account for is a finding: its memory is held
  # to 512 MB in all and in any one allocation.
  # AddressSanitizer's quarantine of freed blocks is kept small there, so that it does not
  # fill those 512 MB by itself.
  memory=(-rss_limit_mb=2048)
  quarantine="${ASAN_OPTIONS:-}"
  case " ${reader_targets[*]} " in
    *" $target "*) memory=(-rss_limit_mb=512 -malloc_limit_mb=512) quarantine="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=64" ;;
  esac
  rm -rf "$run"
  mkdir -p "$run/new" "$run/artifacts"
  # New inputs go to a scratch folder; the committed corpus is only read.
  if ! ASAN_OPTIONS="$quarantine" "./build-fuzz/bin/tga_fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=20 "${memory[@]}" \
       -max_len=8192 -print_final_stats=1 -artifact_prefix="$run/artifacts/" "$run/new" "${seeds[@]}" \
       >"$run/log.txt" 2>&1; then
    tail -n 60 "$run/log.txt"
    echo "test.sh: fuzz target $target failed; the input is in $run/artifacts/" >&2
    exit 1
  fi
  echo "fuzz $target: $(grep -E '^stat::number_of_executed_units' "$run/log.txt" | awk '{print $2}') inputs," \
       "$(grep -E '^#[0-9]+[[:space:]]+DONE' "$run/log.txt" | tail -n 1 | sed -E 's/^#[0-9]+[[:space:]]+DONE[[:space:]]+//')"
done

echo "=== debian packages: dpkg-buildpackage, lintian; as root on Debian installed, tried and removed"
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

echo "=== valgrind: tgatool demo and decodes"
tool=""
for candidate in build-release/bin/tgatool; do
  [ -x "$candidate" ] && tool="$candidate" && break
done
if [ -z "$tool" ]; then
  echo "test.sh: no tgatool in build-release, valgrind stage skipped"
else
  out="build-release/valgrind"
  rm -rf "$out"
  mkdir -p "$out"
  vg=(valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect -q)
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
fi
echo "=== all tests passed"
