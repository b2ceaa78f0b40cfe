#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QUENLITH_FUZZ_SECONDS:-10}
build=${QUENLITH_FUZZ_BUILD_DIR:-build/fuzz}
# Without debug information, like the test build: a finding's report still names every function.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLITH_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
cmake --build "$build" -j "$(nproc)" --target fuzz_all

shopt -s nullglob
targets=("$build"/fuzz/*/fuzz_*)
# The targets run side by side, one per core: each is bounded by time, so more cores only shorten the run.
parallel=$(nproc)
declare -A running=()
finish_one() {
  local done_pid=""
  if ! wait -n -p done_pid; then
    local name=${running[$done_pid]}
    tail -n 60 "$build/$name.log"
    echo "fuzz: $name failed"
    exit 1
  fi
  unset "running[$done_pid]"
}
count=0
for target in "${targets[@]}"; do
  [[ -x $target && -f $target ]] || continue
  name=$(basename "$target")
  corpus_seed=fuzz/corpus/${name#fuzz_}
  work=$build/corpus/$name
  mkdir -p "$work"
  [[ -d $corpus_seed ]] && cp -n "$corpus_seed"/* "$work"/ 2>/dev/null || true
  while (( ${#running[@]} >= parallel )); do
    finish_one
  done
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$build/$name.log" 2>&1 &
  running[$!]=$name
  count=$((count + 1))
done
while (( ${#running[@]} > 0 )); do
  finish_one
done
echo "fuzz: $count target(s) ran clean"
