#!/usr/bin/env bash
# The test command: installs what the build needs, builds everything, runs every test, then runs each
# fuzz target for a short bounded time on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

jobs=$(nproc)
build=${QUENLITH_BUILD_DIR:-build/main}
# A private build folder, as a checkout in a home folder of mode 0700 has one: every run proves that
# nothing that runs as another user is started from it.
mkdir -p "$build"
chmod 0700 "$build"
# Optimised as shipped, but without debug information: it halves object and link sizes, which is most of
# the build time on a small machine.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

if [[ ${QUENLITH_SKIP_FUZZ:-0} != 1 ]]; then
  scripts/fuzz.sh
fi
echo "test.sh: all tests passed"
