#!/usr/bin/env bash
# Sets up and builds the receiver (only the receiver: no tests, no tools),
# then runs it with the given arguments, e.g.
#   scripts/run.sh --folder ~/Pictures/incoming
# The build is quiet; its output is shown only when it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { bash "$root/scripts/setup.sh" --build-only &&
       cmake -S "$root" -B "$build" &&
       cmake --build "$build" --target quillmarsh-receiver -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec "$build/src/receiver/quillmarsh-receiver" "$@"
