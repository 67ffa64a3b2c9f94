#!/usr/bin/env bash
# The ARM64 build: the library, the command and the tests cross-compiled with
# Debian's aarch64 compiler against the arm64 multiarch libraries, and the
# labelled subset (field, curve, pairing, MSM, pool, formats, prover, verifier,
# the command's round trips) run under qemu-user. On an ARM64 machine the plain
# build already is this one, so there is nothing to add.
set -euo pipefail
cd "$(dirname "$0")/.."
case "$(uname -m)" in
  aarch64|arm64) echo "test-arm64: this machine is ARM64; scripts/test.sh ran the suite natively"; exit 0 ;;
esac
bash scripts/deps.sh arm64
bash scripts/build.sh build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# HoldCommits re-executes its own binary for a death test, which needs the
# emulator registered with the kernel (binfmt_misc); it has nothing ARM-specific.
(cd build-arm64 && ctest --output-on-failure -j "$(nproc)" -L arm64 -E '^HoldCommits\.' --timeout 1200)
