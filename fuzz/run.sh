#!/usr/bin/env bash
# fuzz/run.sh [SECONDS] [HARNESS...]
#
# Builds the libFuzzer harnesses with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory (build-fuzz, or
# $QM_FUZZ_BUILD), then runs each harness for SECONDS (default 60) at the same
# time, starting from the generated seeds, the kept regression inputs and the
# corpus grown by earlier runs. Prints the executions of every harness. Any
# input that fails is copied to fuzz/regressions/<harness>/ (commit it) and
# the script exits 1. Runs without network access (a private network
# namespace) and with a bounded time per harness. QM_FUZZ_JOBS=N runs N
# processes per harness (default 1), at the lowest CPU priority when N > 1.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=${QM_FUZZ_BUILD:-$src/build-fuzz}
seconds=${1:-60}
shift || true
all=(frame_stream hello cull command_file destination sanitize_folder_name)
harnesses=("${@:-${all[@]}}")
[[ $# -gt 0 ]] || harnesses=("${all[@]}")

if [[ "${QM_FUZZ_NONET:-}" != 1 ]]; then
  ns=(unshare --net)
  [[ "$(id -u)" == 0 ]] || ns=(unshare --user --map-root-user --net)
  QM_FUZZ_NONET=1 exec "${ns[@]}" -- "$0" "$seconds" "${harnesses[@]}"
fi

mkdir -p "$build"
generator=()
[[ -e $build/CMakeCache.txt ]] || ! command -v ninja >/dev/null || generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_FUZZ=ON -DQM_SANITIZE=ON -DBUILD_TESTING=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
targets=("${harnesses[@]/%/_fuzz}")
[[ ${#harnesses[@]} -lt ${#all[@]} ]] || targets=(fuzzers)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log"; exit 1; }

seeds=$build/seeds
rm -rf "$seeds"
/usr/bin/python3 "$here/make_seeds.py" "$seeds"

# Sandboxes and logs live on tmpfs when there is one: the harnesses create,
# sync and remove files at every input.
shm=/dev/shm
[[ -d $shm && -w $shm ]] || shm=$build
work=$(mktemp -d "$shm/qm-fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=${QM_FUZZ_JOBS:-1}
nice=()
[[ $jobs -le 1 ]] || nice=(nice -n 19)
pids=()
for h in "${harnesses[@]}"; do
  corpus=$build/corpus/$h
  regressions=$here/regressions/$h
  mkdir -p "$corpus" "$regressions" "$work/$h"
  for ((j = 1; j <= jobs; j++)); do
    # TMPDIR holds the harness's sandbox folders, removed with $work.
    (cd "$work/$h" && TMPDIR="$work/$h" timeout -k 10 $((seconds + 60)) "${nice[@]}" \
       "$build/fuzz/${h}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
       -timeout=20 -print_final_stats=1 -artifact_prefix="$work/$h/" \
       "$corpus" "$seeds/$h" "$regressions" >"$work/$h.$j.log" 2>&1) &
    pids+=($!)
  done
done

status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for h in "${harnesses[@]}"; do
  runs=$(cat "$work/$h".*.log | grep -o 'stat::number_of_executed_units: *[0-9]*' |
         awk '{ n += $2 } END { print n + 0 }')
  found=()
  for a in "$work/$h"/crash-* "$work/$h"/leak-* "$work/$h"/timeout-* "$work/$h"/oom-*; do
    [[ -e $a ]] || continue
    cp "$a" "$here/regressions/$h/$(basename "$a")"
    found+=("$(basename "$a")")
  done
  if [[ ${#found[@]} -gt 0 ]] || ! grep -q 'stat::number_of_executed_units' "$work/$h".*.log; then
    status=1
    printf '%-22s FAILED after %s executions; kept: %s\n' "$h" "$runs" "${found[*]:-none}"
    cat "$work/$h".*.log | grep -m1 -B2 -A30 'ERROR\|FUZZ CHECK FAILED\|runtime error' ||
      tail -30 "$work/$h".1.log
  else
    printf '%-22s %s executions in %s s x %d, 0 findings\n' "$h" "$runs" "$seconds" "$jobs"
  fi
done
exit $status
