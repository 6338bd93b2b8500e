#!/usr/bin/env bash
# Sets up the Windows cross build (scripts/setup-windows.sh, idempotent),
# cross-compiles into build-win/ (or $QM_WIN_BUILD_DIR), builds the installer
# (scripts/package-windows-msi.sh) and an older one of the same files for the
# upgrade test, and runs the built unit test programs, then the process tests
# named by QM_WINDOWS_PROCESS_TESTS
# (unittest names from tests/; default: every test of the main modules that
# does not skip itself on Windows; empty: none) against
# the receiver, under Debian's Wine inside a private network namespace, with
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
# The installer of this version, and one of a lower version to upgrade from
# (tests/windows/installer_test.py installs both into a Wine prefix of its own).
QM_MSI=$(bash "$root/scripts/package-windows-msi.sh")
QM_MSI_OLDER=$(QM_MSI_VERSION=0.0.1 QM_MSI_DIR=$scratch/older bash "$root/scripts/package-windows-msi.sh")
export QM_MSI QM_MSI_OLDER QM_WIN_BUILD_DIR=$build
t3=$SECONDS
export WINEPREFIX=$scratch/prefix HOME=$scratch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export QM_WINE=$wine QM_WINESERVER=$wineserver
jobs=$(nproc); (( jobs > 8 )) && jobs=8
status=0
# The prefix is made once before the tests start, so that parallel test
# programs do not race to create it (Mono and Gecko are never installed into
# it); at the end the prefix's own Wine server is stopped.
# The process tests that hold for the Windows build run after the unit
# tests, against the receiver and with the device simulator under Wine
# (tests/windows).
export QM_RECEIVER=$root/tests/windows/receiver-under-wine.sh QM_WINE_RUN_DIR=$build/tests/windows/run
export QM_DEVICE=$root/tests/windows/device-under-wine.sh
export QM_RECEIVER_PORT_LOG=dnssd-standin.log QM_RECEIVER_SYSTEM=windows
export PYTHONPATH=$root/tests PYTHONDONTWRITEBYTECODE=1
# The process tests take the paths and the port as the Windows build gives
# them (tests/harness.py) and skip themselves where Wine cannot give what
# they need (symbolic links, mounts the Wine server does not see, namespaces
# of their own). By default every process test module runs, each test that
# does not skip itself.
default_process_tests="names_test ingest_test receiver_test exchange_test device_test
  limits_test faults_test windows.dnssd_bridge_test windows.installer_test"
export QM_WINDOWS_PROCESS_TESTS="${QM_WINDOWS_PROCESS_TESTS-$default_process_tests}"
"$runner" bash -c '
  "$QM_WINE" wineboot --init >/dev/null 2>&1 || true
  status=0
  ctest "$@" || status=$?
  echo "test-windows: unit tests $((SECONDS)) s" >&2
  if [[ -n $QM_WINDOWS_PROCESS_TESTS ]]; then
    (cd "$PYTHONPATH" && python3 -m unittest $QM_WINDOWS_PROCESS_TESTS) || status=1
  fi
  "$QM_WINESERVER" -k 2>/dev/null || true
  exit $status' test-windows --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=$?
t4=$SECONDS
echo "test-windows: setup $((t1 - t0)) s, cross build $((t2 - t1)) s, installers $((t3 - t2)) s," \
  "tests $((t4 - t3)) s" >&2
exit $status
