#!/usr/bin/env bash
# Runs the Windows device simulator under Wine the way the process tests run
# the Linux one (QM_DEVICE points here; scripts/test-windows.sh sets it up):
# the same arguments, each absolute path in its Windows form (Wine's drive Z:
# is the root of the Linux file system), beside the stand-in DNS-SD library.
set -euo pipefail
: "${QM_WINE:?}" "${QM_WINE_RUN_DIR:?}"

args=()
for arg in "$@"; do
  [[ $arg == /* ]] && arg="Z:${arg//\//\\}"
  args+=("$arg")
done
exec "$QM_WINE" "$QM_WINE_RUN_DIR/quillmarsh-device.exe" "${args[@]}"
