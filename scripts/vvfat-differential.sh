#!/usr/bin/env bash
# Runs the randomized differential test of the writable directory-as-FAT
# node (tests/vvfat/differential_test.cc) by hand, beyond the fixed seeds
# of the suite: new random seeds, or one seed replayed.
#
#   scripts/vvfat-differential.sh [-n sessions] [-b batches] [-s seed] [-d build-dir]
#
# -n N  runs N sessions of new seeds (default 100); each prints nothing
#       unless it finds a difference, then its seed and operations.
# -b B  batches per session (default 5).
# -s S  replays the session of seed S (with the same -b as the failure).
# -d D  the build folder holding test_vvfat (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
sessions=100 batches=5 seed= dir=build
while getopts "n:b:s:d:" opt; do
  case "$opt" in
    n) sessions=$OPTARG ;;
    b) batches=$OPTARG ;;
    s) seed=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
export YVOR_VVFAT_DIFF_BATCHES=$batches
if [ -n "$seed" ]; then
  export YVOR_VVFAT_DIFF_SEED=$seed
else
  export YVOR_VVFAT_DIFF_SESSIONS=$sessions
fi
exec "$dir/test_vvfat" --gtest_filter='VvfatDifferential.*' 2>/dev/null
