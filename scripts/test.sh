#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite, the suite
# under the sanitizers, the fuzzers for a bounded time, and the install and
# package check. FT_QUICK=1 runs the suite alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-14-dev dpkg-dev file

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
[ "${FT_QUICK:-0}" = 1 ] && exit 0

bash scripts/sanitize.sh
bash scripts/fuzz.sh
bash scripts/package_check.sh
echo "stages: 4 passed, 0 failed"
