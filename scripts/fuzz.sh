#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on its seed corpus.
#
#   scripts/fuzz.sh          builds, then runs every target
#   scripts/fuzz.sh build    only builds (scripts/test.sh builds while the tests run)
#   scripts/fuzz.sh run      only runs the targets already built
set -euo pipefail
cd "$(dirname "$0")/.."

step=${1:-all}
case $step in
  all | build | run) ;;
  *)
    echo "usage: scripts/fuzz.sh [build|run]" >&2
    exit 2
    ;;
esac

# Each target's time; unset, it is what fits the run into about a minute (at most 10 s, at least 5 s).
seconds=${QUENLITH_FUZZ_SECONDS:-}
build=${QUENLITH_FUZZ_BUILD_DIR:-build/fuzz}
# A finished build of the same sources (scripts/test.sh names its own), whose objects tell which sources
# may define a symbol the fuzz targets need.
linked_from=${QUENLITH_FUZZ_LINKED_FROM:-build/main}

configure() {
  # Without debug information, like the test build: a finding's report still names every function. At
  # -O1, the level fuzzing with the address sanitizer is usually done at, which compiles a sixth faster.
  # Each source is an object of its own, so that a target takes from a library only the files it uses.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLITH_FUZZ=ON -DQUENLITH_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DQUENLITH_LIBRARY_UNITY_BATCH=1 \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" "$@"
}

if [[ $step != run ]]; then
  # Every source is a target of the build, but only those the targets link are compiled, instrumented:
  # most of the libraries they link are there for code the targets never reach. The closure compiles
  # them as it finds them; the build then only makes the libraries of them and links.
  configure -DQUENLITH_FUZZ_SOURCES=
  narrowed=0
  if [[ -f $linked_from/build.ninja ]]; then
    if scripts/fuzz-linked-sources "$build" "$linked_from" >"$build/linked-sources.new"; then
      mv "$build/linked-sources.new" "$build/linked-sources.txt"
      echo "fuzz: $(wc -l <"$build/linked-sources.txt") linked sources, found with $linked_from"
      configure "-DQUENLITH_FUZZ_SOURCES=$(realpath "$build/linked-sources.txt")"
      narrowed=1
    else
      echo "fuzz: the linked sources could not be found with $linked_from; every source is built"
    fi
  fi
  if ! cmake --build "$build" -j "$(nproc)" --target fuzz_all; then
    if (( ! narrowed )); then
      exit 1
    fi
    # A symbol the finished build's objects do not name as defined (one the other compiler kept weak).
    echo "fuzz: a target did not build from the linked sources alone; every source is built"
    configure -DQUENLITH_FUZZ_SOURCES=
    cmake --build "$build" -j "$(nproc)" --target fuzz_all
  fi
fi
if [[ $step == build ]]; then
  exit 0
fi

shopt -s nullglob
targets=()
for target in "$build"/fuzz/*/fuzz_*; do
  [[ -x $target && -f $target ]] && targets+=("$target")
done
# The targets run side by side, one per core: each is bounded by time, so more cores only shorten the run.
parallel=$(nproc)
if [[ -z $seconds ]]; then
  # A small machine gives each target a little less time rather than the run several minutes.
  seconds=$((60 * parallel / (${#targets[@]} > 0 ? ${#targets[@]} : 1)))
  seconds=$((seconds > 10 ? 10 : seconds < 5 ? 5 : seconds))
fi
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
if (( count == 0 )); then
  echo "fuzz: no target was built in $build" >&2
  exit 1
fi
echo "fuzz: $count target(s) ran clean"
