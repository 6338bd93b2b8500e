#!/usr/bin/env bash
# Runs the Windows receiver under Wine the way the process tests run the
# Linux one (QM_RECEIVER points here; scripts/test-windows.sh sets it up):
# the same arguments, with the paths given to --folder and --heartbeat in
# their Windows form (Wine's drive Z: is the root of the Linux file system),
# and the stand-in DNS-SD library beside the program, which writes the
# registration (and so the port) to dnssd-standin.log in the current folder.
set -euo pipefail
: "${QM_WINE:?}" "${QM_WINE_RUN_DIR:?}"

windows_path() {
  local p=$1
  [[ $p == /* ]] && p="Z:$p"
  printf '%s' "${p//\//\\}"
}

args=()
while (($#)); do
  case $1 in
    --folder | --heartbeat)
      args+=("$1")
      shift
      if (($#)); then
        args+=("$(windows_path "$1")")
        shift
      fi
      ;;
    *)
      args+=("$1")
      shift
      ;;
  esac
done
export QM_DNSSD_STANDIN_LOG=$PWD/dnssd-standin.log
exec "$QM_WINE" "$QM_WINE_RUN_DIR/quillmarsh-receiver.exe" "${args[@]}"
