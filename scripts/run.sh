#!/usr/bin/env bash
# Runs the product's main job. Until the daemon lands this only builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/main -j "$(nproc)"
echo "run.sh: built; the Guardian daemon demo arrives with the daemon."
