#!/usr/bin/env bash
# Builds the interface into web/out, then the C++ parts into build/
# (the host packs web/out, so the interface comes first).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
source scripts/cmake-launcher.sh

npm run --silent build:web
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build -j "$jobs"
