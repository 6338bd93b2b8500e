#!/usr/bin/env bash
# Sets up everything the tests need (idempotent), builds, and runs every test
# inside a private network namespace. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
QM_SETUP_ARGS=--all bash "$root/scripts/build.sh"
runner=$root/../shared/netns-run
[[ -x $runner ]] || runner=$root/scripts/netns-run
export QM_NETNS_RUN=$runner
jobs=$(nproc); (( jobs > 8 )) && jobs=8
"$runner" ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
