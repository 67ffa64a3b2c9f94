#!/usr/bin/env bash
# Installs the Debian 12 packages g16 builds with (apt-get; sudo when not root).
# scripts/deps.sh arm64: the cross compiler, qemu-user and the arm64 multiarch
# libraries of the ARM64 build (scripts/test-arm64.sh) instead.
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ "${1:-}" = arm64 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
    $sudo apt-get update -qq
  fi
  packages=(g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 libgomp1:arm64 libgmp-dev:arm64
    libtbb-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64 libcpp-httplib-dev:arm64 libsodium-dev:arm64
    libnats-dev:arm64)
else
  packages=(build-essential cmake pkg-config libgmp-dev libgtest-dev libgmock-dev libbenchmark-dev
    rapidjson-dev libcli11-dev libsodium-dev libcpp-httplib-dev libtbb-dev curl clang libclang-rt-14-dev libomp-dev
    pybind11-dev python3-dev python3-pytest libnats-dev nats-server openssl)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node 18 or later with npm, for the EVM test of the exported contract (its
# packages come from the lock file in solidity/tests/evm); a nodesource node
# already on the machine serves as well.
[ "${1:-}" = arm64 ] || command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
[ "${1:-}" != arm64 ] || exit 0

# The Node.js binding's build and test packages (node-addon-api, snarkjs for the
# cross-check), from the npm registry into bindings/node/node_modules, where node
# and npm are present; the addon itself is built by CMake with the rest.
node_dir="$(dirname "$0")/../bindings/node"
if command -v npm >/dev/null && [ ! -d "$node_dir/node_modules/node-addon-api" ]; then
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) ||
    echo "deps.sh: npm install in bindings/node failed: the Node.js binding is not built" >&2
fi
