#!/usr/bin/env bash
# Installs the build dependencies (idempotent) and builds the project into
# build/ (or $QM_BUILD_DIR). Extra arguments go to the CMake configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh" "${QM_SETUP_ARGS:---build-only}"
cmake -S "$root" -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
