#!/usr/bin/env bash
# CI: builds the fuzz programs once and runs every target for a bounded time
# (FUZZ_SECONDS each, default 25) over its seed corpus and regression cases.
# Any crash, sanitizer report, leak, timeout or out-of-memory report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/fuzz-run.sh
seconds=${FUZZ_SECONDS:-25}
build=$(bash scripts/fuzz-build.sh)
src=$PWD/fuzz
work=$(mktemp -d "${TMPDIR:-/tmp}/yvor-fuzz-ci.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Targets run side by side, FUZZ_JOBS at a time (default: half the cores),
# each on one core; the reports are printed in name order at the end.
jobs_max=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
run_one() {
  local prog=$1 name=${1##*/fuzz_}
  local seeds=("$src/corpus/$name")
  [ -d "$src/regressions/$name" ] && seeds+=("$src/regressions/$name")
  # New inputs go to the scratch corpus, never into the tree. Inputs run in
  # the scratch directory, so a target's relative names find nothing.
  if (cd "$work/$name" && "$prog" "${FUZZ_FLAGS[@]}" -max_len="$(fuzz_max_len "$name")" \
        -max_total_time="$seconds" -artifact_prefix="$work/$name/artifacts/" \
        "$work/$name/corpus" "${seeds[@]}" </dev/null >"$work/$name/log" 2>&1); then
    echo ok >"$work/$name/status"
  else
    echo failed >"$work/$name/status"
  fi
}
names=()
for prog in "$build"/fuzz_*; do
  name=${prog##*/fuzz_}
  names+=("$name")
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  echo "fuzz: $name for ${seconds}s"
  run_one "$prog" &
done
wait
failed=()
for name in "${names[@]}"; do
  if [ "$(cat "$work/$name/status" 2>/dev/null)" != ok ]; then
    echo "fuzz: $name FAILED; the end of its log:"
    tail -60 "$work/$name/log"
    for a in "$work/$name/artifacts"/*; do
      [ -e "$a" ] && { echo "input $(basename "$a") (base64):"; base64 "$a" | head -40; }
    done
    failed+=("$name")
  else
    echo "fuzz: $name $(grep -E "^stat::number_of_executed_units|^Done" "$work/$name/log" | tail -1 || true)"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
