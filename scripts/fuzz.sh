#!/usr/bin/env bash
# Runs one fuzz target for longer by hand: scripts/fuzz.sh TARGET SECONDS
# The corpus grows in fuzz-work/TARGET/corpus (outside version control);
# findings land in fuzz-work/TARGET/artifacts. The run goes on after a
# finding (fork mode), so that one known fault does not end it; the script
# fails when anything was found. Copy a finding into fuzz/regressions/TARGET/
# once it is mended, so that the test suite keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS" >&2
  exit 2
fi
name=$1 seconds=$2
source scripts/fuzz-run.sh
build=$(bash scripts/fuzz-build.sh)
prog=$build/fuzz_$name
[ -x "$prog" ] || { echo "no fuzz target $name" >&2; exit 2; }
src=$PWD/fuzz
work=$PWD/fuzz-work/$name
mkdir -p "$work/corpus" "$work/artifacts"
seeds=("$src/corpus/$name")
[ -d "$src/regressions/$name" ] && seeds+=("$src/regressions/$name")
cd "$work"
"$prog" "${FUZZ_FLAGS[@]}" -max_len="$(fuzz_max_len "$name")" -max_total_time="$seconds" \
  -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}" </dev/null 2>&1 |
  tee "$work/log" | grep -E "^#|ERROR|SUMMARY|crash|leak|timeout|oom" || true
found=$(find "$work/artifacts" -type f | wc -l)
echo "fuzz: $name ran ${seconds}s; findings so far in $work/artifacts: $found"
[ "$found" -eq 0 ]
