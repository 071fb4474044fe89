#!/usr/bin/env bash
# Long runs of the block-job model test with new seeds.
#
#   scripts/jobmodel.sh [-n SEEDS] [-f FIRST] [-c CHUNK] [-b BUILD] [SCENARIO...]
#
# Runs SEEDS seeds (default 2000) from FIRST (default: from the clock) for
# each scenario (mirror commit active_commit backup by default), CHUNK seeds
# per process (default 100) so that a crash or a hang loses one chunk only.
# Every failing, crashing or hanging seed is printed with the command that
# replays it; the exit status is 1 when any seed failed.
set -uo pipefail
cd "$(dirname "$0")/.."
seeds=2000 first=$(( $(date +%s) % 1000000 * 1000 )) chunk=100 build=build
while getopts "n:f:c:b:" opt; do
  case $opt in
    n) seeds=$OPTARG ;; f) first=$OPTARG ;; c) chunk=$OPTARG ;; b) build=$OPTARG ;;
    *) echo "usage: $0 [-n SEEDS] [-f FIRST] [-c CHUNK] [-b BUILD] [SCENARIO...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
scenarios=("$@")
[ ${#scenarios[@]} -eq 0 ] && scenarios=(mirror commit active_commit backup)
prog=$build/test_jobmodel
[ -x "$prog" ] || { echo "$prog is not built" >&2; exit 2; }
log=$(mktemp /tmp/jobmodel-XXXXXX.log)
bad=0
for sc in "${scenarios[@]}"; do
  s=$first
  end=$((first + seeds))
  while [ "$s" -lt "$end" ]; do
    n=$(( end - s < chunk ? end - s : chunk ))
    YVOR_JOBMODEL_SEEDS=$n YVOR_JOBMODEL_FIRST=$s timeout $((n * 5 + 30)) \
      "$prog" --gtest_filter="JobModel.$sc" >"$log" 2>&1
    rc=$?
    for f in $(grep -o "^$sc seed [0-9]*:" "$log" | grep -o "[0-9]*" ); do
      grep -A3 "^$sc seed $f:" "$log" | grep "FAIL" | sed "s/^/$sc seed $f: /"
      echo "replay: YVOR_JOBMODEL_SEED=$f $prog --gtest_filter=JobModel.$sc"
      bad=1
    done
    if [ $rc -ne 0 ] && ! grep -q "^$sc seed [0-9]*:" "$log"; then
      last=$(grep -o "jobmodel: $sc seed [0-9]*" "$log" | tail -1 | grep -o "[0-9]*$")
      echo "$sc seed ${last:-?}: the program ended with status $rc (crash or hang):"
      { grep -A8 "Failure$" "$log" | head -30; tail -5 "$log"; } | sed 's/^/    /'
      echo "replay: YVOR_JOBMODEL_SEED=${last:-?} $prog --gtest_filter=JobModel.$sc"
      bad=1
      # Go on after the seed that stopped the program.
      [ -n "$last" ] && n=$(( last - s + 1 ))
    fi
    s=$((s + n))
  done
  echo "$sc: seeds $first..$((end - 1)) done"
done
rm -f "$log"
exit $bad
