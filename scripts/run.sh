#!/usr/bin/env bash
# Runs the product's main job: builds what is needed, then starts the service supervisor under a
# temporary root with the signed Guardian daemon and the signed runtime agent (a tiny fixture model as
# the user's model pack), arms a short blocklist session that names a harmless demo program, shows
# Guardian terminating that program and the session's status, and prints the completion receipt. The
# daemon is a root service: run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "run.sh: run this as root (for example: sudo scripts/run.sh); the Guardian daemon is a root service" >&2
  exit 1
fi

scripts/bootstrap.sh
build=${QUENLITH_BUILD_DIR:-build/main}
echo "run.sh: building the daemon, the supervisor and the demo programs in $build"
# The same configuration as the test command, so the two share one build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLITH_TESTS=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$(nproc)" --target quenlith-guardian-demo
echo
demo="$build/tests/e2e/bin/quenlith-guardian-demo"
# However the demo ends (Ctrl-C included), the system group it made for its temporary root goes: the
# demo removes it itself when it can, and its clean-up mode removes one a stopped demo left.
trap ':' INT TERM HUP
status=0
"$demo" "$@" || status=$?
"$demo" --clean-up
exit "$status"
