#!/usr/bin/env bash
# ci/sanitize.sh
#
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build directory (build-sanitize, or $QM_SANITIZE_BUILD) and runs
# the complete test suite, unit and process tests alike, in a private network
# namespace (netns-run). Any sanitizer report fails the run: UBSan halts on
# the first error, ASan reports leaks at exit.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_SANITIZE_BUILD:-$src/build-sanitize}
netns_run=${QM_NETNS_RUN:-}
if [[ -z $netns_run ]]; then
  for c in "$src/../shared/netns-run" /work/shared/netns-run "$src/scripts/netns-run"; do
    [[ -x $c ]] && { netns_run=$c; break; }
  done
fi
[[ -n $netns_run ]] || { echo "sanitize.sh: netns-run not found (set QM_NETNS_RUN)" >&2; exit 1; }

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=$(nproc); (( jobs > 8 )) && jobs=8
"$netns_run" ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900
