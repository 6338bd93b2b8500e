#!/usr/bin/env bash
# Sets up and builds the receiver, then runs it with the given arguments,
# e.g.  scripts/run.sh --folder ~/Pictures/incoming
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" >&2
exec "${QM_BUILD_DIR:-$root/build}/src/receiver/quillmarsh-receiver" "$@"
