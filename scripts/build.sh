#!/usr/bin/env bash
# Configures and builds one configuration: "default" (optimised, with debug
# information) into build/, "release" (-O3) into build-release/, "asan"
# (AddressSanitizer + UndefinedBehaviorSanitizer, debug) into build-asan/,
# "tsan" (ThreadSanitizer, optimised, with clang) into build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-default}
case "$config" in
  default) dir=build; extra=() ;;
  release) dir=build-release; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir=build-asan; extra=(-DYVOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)    dir=build-tsan; extra=(-DYVOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
           export CC=clang CXX=clang++ ;;
  *) echo "usage: $0 [default|release|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
