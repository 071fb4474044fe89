#!/usr/bin/env bash
# Runs the test suite on a busy machine: a developer's tool, not a CI step.
#
#   bash scripts/stress.sh [COPIES] [ROUNDS]
#
# Installs what is missing and builds the default configuration (as
# scripts/test.sh does), starts a busy loop on
# every CPU, then in each of ROUNDS rounds (default 1) runs every test
# program whole, COPIES of each at once (default 3). Programs run side by
# side, STRESS_JOBS processes at a time (default: twice the CPUs, so that
# the copies of a program and their neighbours overlap); one that has not
# ended after STRESS_TIMEOUT seconds (default 900) is stopped and counts as
# failed. At the end it prints every test that failed at least once, with
# its program, round and copy and the tail of its output, and exits non-zero
# if any did. The logs stay in build/stress/ (removed at the next run).
set -euo pipefail
cd "$(dirname "$0")/.."
copies=${1:-3}
rounds=${2:-1}
case "$copies$rounds" in
  *[!0-9]*) echo "usage: $0 [COPIES] [ROUNDS]" >&2; exit 2 ;;
esac
[ "$copies" -gt 0 ] && [ "$rounds" -gt 0 ] || { echo "usage: $0 [COPIES] [ROUNDS]" >&2; exit 2; }
cpus=$(nproc)
jobs_max=${STRESS_JOBS:-$(( cpus * 2 ))}
limit=${STRESS_TIMEOUT:-900}

bash scripts/install-deps.sh
bash scripts/build.sh default
src=$PWD
out=$PWD/build/stress
rm -rf "$out"
mkdir -p "$out/tmp"

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_busy EXIT
for ((i = 0; i < cpus; i++)); do
  ( trap - EXIT; while :; do :; done ) &
  busy+=($!)
done

# One program run: its log and, when it fails, a ".failed" marker holding
# its exit status. Runs in build/, as CTest does.
run_one() {
  local prog=$1 tag=$2
  local log=$out/$tag.log
  local rc=0
  (cd "$src/build" && YVOR_SOURCE_DIR=$src TMPDIR=$out/tmp \
     timeout -k 30 "$limit" "./$prog" </dev/null >"$log" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "$rc" >"$out/$tag.failed"
  fi
}
export -f run_one
export src out limit

programs=$(cd build && find . -maxdepth 1 -type f -executable -name 'test_*' -printf '%f\n' | sort)
start=$(date +%s)
for ((r = 1; r <= rounds; r++)); do
  echo "stress: round $r of $rounds: $(echo "$programs" | wc -l) programs x $copies copies," \
       "$jobs_max at a time, $cpus busy loops"
  for prog in $programs; do
    for ((c = 1; c <= copies; c++)); do
      echo "$prog $prog.r$r.c$c"
    done
  done | xargs -P "$jobs_max" -L 1 bash -c 'run_one "$0" "$1"'
done
stop_busy
echo "stress: done in $(( $(date +%s) - start )) s"

# The report: per failed run, each test that failed (the lines from its
# start to its verdict, last 40), and, for a run that ended without its
# verdict (a crash, an abort, the time limit) or failed without a failed
# test, the test it was in last and the tail of its output.
failed=0
summary=()
for marker in "$out"/*.failed; do
  [ -e "$marker" ] || continue
  failed=1
  tag=$(basename "$marker" .failed)
  log=$out/$tag.log
  rc=$(cat "$marker")
  prog=${tag%%.r*}
  where=${tag#"$prog".}
  tests=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\)\(, where .*\)\? ([0-9]* ms)$/\1/p' "$log" | sort -u)
  # Ended without its verdict (a crash, an abort, the time limit), or with a
  # failing status and no failed test (a sanitizer's report at the end).
  if [ -z "$tests" ] || ! grep -q '^\[==========\] .* ran\.' "$log"; then
    last=$(sed -n 's/^\[ RUN      \] //p' "$log" | tail -1)
    what="exit status $rc"
    [ "$rc" -eq 124 ] && what="stopped after ${limit} s"
    echo "==== $prog ($where): ${last:-no test started}: $what"
    summary+=("$prog ${last:-?} ($where, $what)")
    tail -40 "$log"
  fi
  for t in $tests; do
    echo "==== $prog ($where): $t failed"
    summary+=("$prog $t ($where)")
    awk -v t="$t" 'BEGIN { v = "[  FAILED  ] " t }
      $0 == "[ RUN      ] " t { on = 1; n = 0 } on { buf[n++] = $0 }
      on && index($0, v) == 1 && substr($0, length(v) + 1, 1) ~ /[ ,]/ && / \([0-9]+ ms\)$/ {
        on = 0
        for (i = (n > 40 ? n - 40 : 0); i < n; i++) print buf[i] }' "$log"
  done
done
if [ "$failed" -ne 0 ]; then
  echo "stress: failed at least once (program, test, round and copy):"
  printf '  %s\n' "${summary[@]}"
  echo "stress: logs in $out"
  exit 1
fi
echo "stress: every test passed"
