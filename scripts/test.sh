#!/usr/bin/env bash
# The test command: installs what the build needs, builds everything, runs every test, then runs each
# fuzz target for a short bounded time on its corpus.
#
# --stress: the same build, then the whole suite while every core is also kept busy by spinning
# processes at the tests' own priority (two a core), and an account of its own outside the tests' range
# of users runs a few hundred idle processes, as other people's programs on a shared machine do: a test
# that holds only on an idle machine, or whose scan meets programs that are not its own, shows; no
# fuzzing. The spinners, the idle processes and the account are removed however the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."

stress=0
for argument in "$@"; do
  case $argument in
    --stress) stress=1 ;;
    *) echo "usage: scripts/test.sh [--stress]" >&2; exit 64 ;;
  esac
done

started=$SECONDS
phase() { echo "test.sh: $1 after $((SECONDS - started)) s"; }

scripts/bootstrap.sh
phase "bootstrap and llama.cpp done"

jobs=$(nproc)
build=${QUENLITH_BUILD_DIR:-build/main}
# A private build folder, as a checkout in a home folder of mode 0700 has one: every run proves that
# nothing that runs as another user is started from it.
mkdir -p "$build"
chmod 0700 "$build"
# Optimised as shipped, but without debug information: it halves object and link sizes, which is most of
# the build time on a small machine.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLITH_WARNINGS_AS_ERRORS=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
cmake --build "$build" -j "$jobs"
phase "build done"
# Most tests wait on the programs they start and leave the cores idle. Meanwhile the lock contracts
# are checked, by clang's thread-safety analysis on the files that carry them
# (cmake/QuenlithThreadSafety.cmake: a parse of each, no objects), and then the fuzz targets are built,
# both at the lowest priority so that a test that needs a core gets it, in a process group of their own
# so that an early end takes them down. Its exit status says which failed: 3 the lock contracts, 4 the
# fuzz build.
checks=""
lock_log=$build/thread-safety.log
fuzz_log=$build/fuzz-build.log
stop_checks() {
  if [[ -n $checks ]]; then
    kill -TERM -- "-$checks" 2>/dev/null || true
    wait "$checks" 2>/dev/null || true
    checks=""
  fi
}
# The stress mode's spinners, one process group of their own.
spinners=""
stop_spinners() {
  if [[ -n $spinners ]]; then
    kill -KILL -- "-$spinners" 2>/dev/null || true
    wait "$spinners" 2>/dev/null || true
    spinners=""
  fi
}
# The stress mode's other user: an account below the tests' range of uids (their accounts take 20000
# and up), judged as every user's programs are, with its idle processes in one process group.
stranger=quenlith-stress
stranger_uid=""
idlers=""
stop_stranger() {
  if [[ -n $idlers ]]; then
    kill -KILL -- "-$idlers" 2>/dev/null || true
    wait "$idlers" 2>/dev/null || true
    idlers=""
  fi
  if id -u "$stranger" >/dev/null 2>&1; then
    # Whatever of the account still runs (a run killed before it could end its processes) goes with it.
    pkill -KILL -U "$(id -u "$stranger")" 2>/dev/null || true
    userdel "$stranger" >/dev/null 2>&1 || true
  fi
  if getent group "$stranger" >/dev/null; then
    groupdel "$stranger" >/dev/null 2>&1 || true
  fi
}
start_stranger() {
  stop_stranger # an account a killed run left
  for ((uid = 19000; uid < 20000; uid++)); do
    if ! getent passwd "$uid" >/dev/null && ! getent group "$uid" >/dev/null; then
      stranger_uid=$uid
      break
    fi
  done
  if [[ -z $stranger_uid ]]; then
    echo "test.sh: no free uid for the stress user" >&2
    exit 1
  fi
  useradd -M -U -u "$stranger_uid" -d /nonexistent -s /usr/sbin/nologin -c "quenlith stress" "$stranger"
  setsid setpriv --reuid="$stranger_uid" --regid="$stranger_uid" --clear-groups \
    bash -c 'for ((i = 0; i < $0; i++)); do sleep 1000000 & done; wait' 300 </dev/null >/dev/null 2>&1 &
  idlers=$!
}
trap 'stop_checks; stop_spinners; stop_stranger' EXIT
trap 'exit 130' INT TERM HUP
fuzz=1
if [[ $stress == 1 || ${QUENLITH_SKIP_FUZZ:-0} == 1 ]]; then
  fuzz=0
fi
if [[ $stress == 1 ]]; then
  # The stress run checks the lock contracts before its spinners start, as it builds no fuzz targets.
  cmake --build "$build" -j "$jobs" --target thread_safety
  phase "thread-safety check done"
else
  QUENLITH_FUZZ_LINKED_FROM=$build setsid nice -n 19 bash -c '
    cmake --build "$0" -j "$1" --target thread_safety >"$2" 2>&1 || exit 3
    if [[ $3 == 1 ]]; then scripts/fuzz.sh build >"$4" 2>&1 || exit 4; fi' \
    "$build" "$jobs" "$lock_log" "$fuzz" "$fuzz_log" &
  checks=$!
fi
if [[ $stress == 1 ]]; then
  # Two busy loops a core, at nice 0 as the tests run: the suite then shares every core with twice as
  # much work as it brings itself.
  setsid bash -c 'for ((i = 0; i < $0; i++)); do (while :; do :; done) & done; wait' "$((2 * jobs))" &
  spinners=$!
  phase "$((2 * jobs)) spinners started"
  if [[ $(id -u) == 0 ]]; then
    start_stranger
    phase "300 idle processes of $stranger (uid $stranger_uid) started"
  else
    echo "test.sh: not root: no other user's processes beside the tests"
  fi
fi

# Most of a test's time is spent waiting on the programs it starts, so the plain run keeps two tests a
# core. That asks less of each test than the stress run, whose every test shares its core with two busy
# loops; the stress run keeps one test a core, so that the loops set the load it proves.
tests_at_once=$((stress == 1 ? jobs : 2 * jobs))
# A log that keeps only its end still shows why: each failing test's failures once more, last, without
# those that only point at output above (a test run again in namespaces of its own).
show_failures() {
  local log=$build/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  echo "test.sh: what the failing tests said"
  awk '
    function close_block() {
      if (block != "" && block !~ /its output is above/ && n < 40) { held[n++] = block }
      block = ""; left = 0
    }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); n = 0; block = ""; left = 0; next }
    /: Failure$/ { close_block(); block = $0; left = 6; next }
    left > 0 && /^(\[|\| |<end of output>|$)/ { close_block() }
    left > 0 { block = block "\n" $0; left--; if (left == 0) close_block(); next }
    /late once/ && n < 40 { held[n++] = $0 }
    /^Test Failed\./ { close_block(); print "--- " name; for (i = 0; i < n; i++) print held[i] }
  ' "$log"
}
ctest --test-dir "$build" --output-on-failure -j "$tests_at_once" --timeout 600 || {
  status=$?
  show_failures
  exit "$status"
}
phase "tests done"
stop_spinners
stop_stranger

if [[ -n $checks ]]; then
  status=0
  wait "$checks" || status=$?
  checks=""
  if [[ $status == 3 ]]; then
    grep -v '^\[' "$lock_log" | tail -n 200
    echo "test.sh: the lock contracts do not hold (whole log: $lock_log)"
    exit 1
  fi
  phase "thread-safety check done"
  if [[ $status != 0 ]]; then
    tail -n 60 "$fuzz_log"
    echo "test.sh: the fuzz targets did not build (whole log: $fuzz_log)"
    exit 1
  fi
  if [[ $fuzz == 1 ]]; then
    phase "fuzz build done"
    scripts/fuzz.sh run
    phase "fuzzing done"
  fi
fi
echo "test.sh: all tests passed"
