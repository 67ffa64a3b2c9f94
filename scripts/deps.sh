#!/usr/bin/env bash
# Installs the Debian 12 packages g16 builds with (apt-get; sudo when not root).
set -euo pipefail
packages=(build-essential cmake pkg-config libgmp-dev libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev libcli11-dev libcpp-httplib-dev libtbb-dev curl clang libclang-rt-14-dev libomp-dev
  pybind11-dev python3-dev python3-pytest)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# The Node.js binding's build and test packages (node-addon-api, snarkjs for the
# cross-check), from the npm registry into bindings/node/node_modules, where node
# and npm are present; the addon itself is built by CMake with the rest.
node_dir="$(dirname "$0")/../bindings/node"
if command -v npm >/dev/null && [ ! -d "$node_dir/node_modules/node-addon-api" ]; then
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) ||
    echo "deps.sh: npm install in bindings/node failed: the Node.js binding is not built" >&2
fi
