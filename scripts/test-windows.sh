#!/usr/bin/env bash
# Sets up the Windows cross build (scripts/setup-windows.sh, idempotent),
# cross-compiles into build-win/ (or $QM_WIN_BUILD_DIR) and runs the built unit
# test programs under Debian's Wine inside a private network namespace, with
# the Wine prefix and HOME in a temporary folder that is removed afterwards.
# Wine's own diagnostics are off. Extra arguments go to ctest. Ends with
# ctest's summary line and a non-zero status when a test fails; the time each
# step took goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_WIN_BUILD_DIR:-$root/build-win}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

t0=$SECONDS
bash "$root/scripts/setup-windows.sh" "$build/deps"
t1=$SECONDS
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DQM_UTF8PROC_SOURCE_DIR="$(ls -d "$build"/deps/utf8proc-*/ | tail -n1)" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
t2=$SECONDS

runner=$root/../shared/netns-run
[[ -x $runner ]] || runner=$root/scripts/netns-run
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export WINEPREFIX=$scratch/prefix HOME=$scratch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export QM_WINE=$wine QM_WINESERVER=$wineserver
jobs=$(nproc); (( jobs > 8 )) && jobs=8
status=0
# The prefix is made once before the tests start, so that parallel test
# programs do not race to create it (Mono and Gecko are never installed into
# it); at the end the prefix's own Wine server is stopped.
"$runner" bash -c '
  "$QM_WINE" wineboot --init >/dev/null 2>&1 || true
  status=0
  ctest "$@" || status=$?
  "$QM_WINESERVER" -k 2>/dev/null || true
  exit $status' test-windows --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=$?
t3=$SECONDS
echo "test-windows: setup $((t1 - t0)) s, cross build $((t2 - t1)) s, tests $((t3 - t2)) s" >&2
exit $status
