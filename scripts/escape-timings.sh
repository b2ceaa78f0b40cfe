#!/usr/bin/env bash
# Runs the end-to-end escape tables (programs that hide what they run or where they keep their
# window, under blocklist and allowlist sessions of the real daemon) a number of times and prints, for
# each row, how long from its start to its end: median, 95th percentile and the slowest, over the runs.
# A row the daemon should end within one enforcement tick shows its p95 at about 0.6 s; "stays" rows
# show how long they were watched.
#   scripts/escape-timings.sh [RUNS (20)] [BUILD FOLDER (build/main)]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
build=${2:-build/main}
tests="$build/tests/e2e/escape_attempts/escape_attempts_e2e_tests"
tables=$(mktemp)
trap 'rm -f "$tables"' EXIT
for run in $(seq 1 "$runs"); do
  "$tests" --gtest_filter='HiddenPrograms*:DisplayServer*' | grep '^| ' >>"$tables" || echo "run $run: a test failed" >&2
done
# "| session | program | how | signal 15 after 583 ms |": the time is the last number before " ms".
awk -F'|' '
  { key = $2 "|" $3 "|" $4; n = split($5, w, " "); ms = w[n - 1] + 0; times[key] = times[key] " " ms;
    ended[key] += ($5 ~ /still running/) ? 0 : 1; count[key]++ }
  END {
    for (key in times) {
      m = split(substr(times[key], 2), t, " ");
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
      p50 = t[int((m + 1) / 2)]; p95 = t[int(m * 0.95 + 0.999)]; if (p95 == "") p95 = t[m];
      split(key, k, "|");
      printf "%-36s|%-66s|%-64s| %5d %5d %5d ms | %d/%d ended\n", k[1], k[2], k[3], p50, p95, t[m], ended[key], count[key]
    }
  }' "$tables" | sort
