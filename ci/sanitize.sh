#!/usr/bin/env bash
# ci/sanitize.sh [--threads]
#
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build directory (build-sanitize, or $QM_SANITIZE_BUILD) and runs
# the complete test suite, unit and process tests alike, in a private network
# namespace (netns-run). Any sanitizer report fails the run: UBSan halts on
# the first error, ASan reports leaks at exit.
#
# With --threads: the same with ThreadSanitizer instead, built by clang in
# build-tsan (or $QM_TSAN_BUILD); a data race or a lock-order inversion in
# the receiver's own code ends the process that has it, which fails its test.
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

if [[ ${1:-} == --threads ]]; then
  build=${QM_TSAN_BUILD:-$src/build-tsan}
  CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQM_SANITIZE_THREADS=ON >/dev/null
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$src/ci/tsan.supp"
else
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake --build "$build" -j"$(nproc)"

jobs=$(nproc); (( jobs > 8 )) && jobs=8
"$netns_run" ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900
