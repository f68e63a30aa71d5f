#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite, the suite
# under the sanitizers, and the fuzzers for a bounded time. FT_QUICK=1 runs
# the suite alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-14-dev

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
[ "${FT_QUICK:-0}" = 1 ] && exit 0

bash scripts/sanitize.sh
bash scripts/fuzz.sh
echo "stages: 3 passed, 0 failed"
