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
failed=()
for prog in "$build"/fuzz_*; do
  name=${prog##*/fuzz_}
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  seeds=("$src/corpus/$name")
  [ -d "$src/regressions/$name" ] && seeds+=("$src/regressions/$name")
  echo "fuzz: $name for ${seconds}s"
  # New inputs go to the scratch corpus, never into the tree. Inputs run in
  # the scratch directory, so a target's relative names find nothing.
  if ! (cd "$work/$name" && "$prog" "${FUZZ_FLAGS[@]}" -max_len="$(fuzz_max_len "$name")" \
          -max_total_time="$seconds" -artifact_prefix="$work/$name/artifacts/" \
          "$work/$name/corpus" "${seeds[@]}" </dev/null >"$work/$name/log" 2>&1); then
    echo "fuzz: $name FAILED; the end of its log:"
    tail -60 "$work/$name/log"
    for a in "$work/$name/artifacts"/*; do
      [ -e "$a" ] && { echo "input $(basename "$a") (base64):"; base64 "$a" | head -40; }
    done
    failed+=("$name")
  else
    grep -E "^stat::number_of_executed_units|^Done" "$work/$name/log" | tail -1 || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
