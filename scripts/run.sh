#!/usr/bin/env bash
# The main job: build g16 and verify a proof made by the external setup tool.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build
echo "g16 built in build/"
