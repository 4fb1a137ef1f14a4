#!/usr/bin/env bash
# Sets up, builds and runs the main job. For now: the version and the help text.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; else sudo bash scripts/setup.sh; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build dorv
./build/cli/dorv --version
./build/cli/dorv --help
