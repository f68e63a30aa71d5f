#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, 30 by default) from the seed corpus in fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
CXX=clang++ cmake -S . -B build-fuzz -DFT_BUILD_FUZZ=ON -DFT_BUILD_TESTS=OFF -DFT_DPKG_BUILDFLAGS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_parse_packet fuzz_receivers
for target in parse_packet receivers; do
  work=$(mktemp -d)
  echo "fuzz_$target: ${seconds} s"
  (cd "$work" && "$OLDPWD/build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      "$work" "$OLDPWD/fuzz/corpus/$target" 2>&1 | tail -n 15) || { echo "fuzz_$target found a fault; see above"; exit 1; }
  rm -rf "$work"
done
