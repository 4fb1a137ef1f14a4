#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
#   bash scripts/test.sh            release build in build/
#   DORV_SANITIZE=1 bash scripts/test.sh   clang build with ASan+UBSan in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi
if [ "${DORV_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORV_SANITIZE=ON -DDORV_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir=build
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Beast-heavy translation units need ~2 GB each; keep parallel compiles within memory.
ninja -C "$dir" -j "$(bash scripts/jobs.sh)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
