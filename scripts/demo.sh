#!/usr/bin/env bash
# The main job on a built-in example. Does its own set-up on a fresh machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-release -j "$(nproc)"
./build-release/tests/tga_tests --gtest_filter='Boundary.*:Info.*' --gtest_brief=1
