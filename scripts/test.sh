#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# With "release", "asan" or "tsan" as argument, the suite runs on that build
# instead of the default one (see scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-default}
case "$config" in
  default) dir=build ;;
  release) dir=build-release ;;
  asan)    dir=build-asan ;;
  tsan)    dir=build-tsan ;;
  *) echo "usage: $0 [default|release|asan|tsan]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
bash scripts/build.sh "$config"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A report fails the program (exit status 66) once it has ended.
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
# Every test program also passes run whole, all its tests in one process.
cd "$dir"
find . -maxdepth 1 -type f -executable -name 'test_*' | xargs -P "$(nproc)" -I{} sh -c './{} >{}.whole.log 2>&1 || { echo "{} failed when run whole:"; tail -40 {}.whole.log; exit 1; }'
