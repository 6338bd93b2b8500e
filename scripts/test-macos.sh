#!/usr/bin/env bash
# Sets up the macOS build (scripts/setup-macos.sh, idempotent), builds into
# build/ (or $QM_BUILD_DIR) and runs every test that can run on macOS: the
# unit tests and the process tests. The process tests that need Linux's
# namespaces, nftables, /proc or FUSE skip themselves and say why. Extra
# arguments go to ctest. No private network namespace here: the tests
# listen on loopback only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
bash "$root/scripts/setup-macos.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(sysctl -n hw.ncpu)"
ctest --test-dir "$build" --output-on-failure -j"$(sysctl -n hw.ncpu)" "$@"
