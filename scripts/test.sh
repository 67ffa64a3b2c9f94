#!/usr/bin/env bash
# All tests: the Release build, the ARM64 cross build's subset under qemu-user,
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# bounded run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
# ctest runs several multi-threaded tests at once: idle OpenMP workers should
# sleep rather than spin on cores another test needs.
export OMP_WAIT_POLICY=PASSIVE

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")

# The ARM64 cross build and its labelled subset under qemu-user.
bash scripts/test-arm64.sh

bash scripts/build.sh build-asan -DG16_SANITIZE=ON -DG16_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")

if [ -f fuzz/run.sh ]; then
  bash fuzz/run.sh
fi
