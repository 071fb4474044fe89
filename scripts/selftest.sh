#!/usr/bin/env bash
# Installs what is missing, builds, and runs the self-test in a scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
top=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$top/build/yvor-img-selftest")
