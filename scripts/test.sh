#!/usr/bin/env bash
# Runs every test: a normal build and an address/undefined-behaviour sanitizer build of the
# whole suite. Does its own set-up on a fresh machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs="$(nproc)"

build_and_test() { # name, then extra CMake arguments
  local dir="build-$1"; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build_and_test release
build_and_test sanitize -DTGA_SANITIZE=address,undefined
