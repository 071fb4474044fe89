#!/usr/bin/env bash
# The model test of the writable formats, run by hand for longer than the
# suite does: random operations on an image and an in-memory copy, with new
# seeds. A failure prints its seed and its operation list, shrunk, and saves
# the list as model-CONFIG-SEED.ops in the current folder.
#
#   scripts/model.sh CONFIG|all [OPS [SEED]]   OPS operations per configuration
#                                              (default 10000), seeds from SEED on
#                                              (default: from the clock)
#   YVOR_MODEL_REPLAY=FILE scripts/model.sh CONFIG   replays an operation list
#   scripts/model.sh list                      the configurations
#
# YVOR_MODEL_BUILD names the build folder (default build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${YVOR_MODEL_BUILD:-$root/build}
if [ $# -lt 1 ]; then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
fi
if [ -f "$build/build.ninja" ]; then
  cmake --build "$build" --target test_model >/dev/null
fi
if [ "$1" = list ]; then
  "$build/test_model" --gtest_list_tests --gtest_filter='Formats/*' |
    sed -n 's/^  FixedSeedsAgreeWithTheModel\/\([^ ]*\).*/\1/p' | tr _ -
  exit 0
fi
export YVOR_MODEL_CONFIG=$1
export YVOR_MODEL_OPS=${2:-10000}
if [ -n "${3:-}" ]; then
  export YVOR_MODEL_SEED=$3
fi
exec "$build/test_model" --gtest_also_run_disabled_tests --gtest_filter=ModelLong.DISABLED_Run
