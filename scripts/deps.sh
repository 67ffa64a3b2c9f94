#!/usr/bin/env bash
# Installs the Debian 12 packages g16 builds with (apt-get; sudo when not root).
set -euo pipefail
packages=(build-essential cmake pkg-config libgmp-dev libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev libcli11-dev libcpp-httplib-dev libtbb-dev curl clang libclang-rt-14-dev libomp-dev
  libnats-dev nats-server openssl)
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
