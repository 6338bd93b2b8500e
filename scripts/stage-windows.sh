#!/usr/bin/env bash
# stage-windows.sh BUILD FOLDER: copies what the Windows zip and the Windows
# installer ship into FOLDER (which must exist), from the cross build in BUILD
# and from the repository. This is the one list of the Windows distribution's
# files: scripts/package-windows.sh zips the folder, and
# scripts/package-windows-msi.sh installs everything in it, so a file added
# here lands in both.
#
# The programs are stripped of their debugging information, with the time
# stamp in their header set to the build's modification time (strip would
# put the current time there), so that staging one build twice gives the
# same bytes. The stand-in DNS-SD library of the tests is never included.
# README-Windows.txt, the guide for Windows users, is shipped whenever the
# repository has it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
dest=$2
[[ -d $dest ]] || { echo "stage-windows: no folder $dest" >&2; exit 1; }

for exe in src/receiver/quillmarsh-receiver.exe tools/device/quillmarsh-device.exe; do
  [[ -f $build/$exe ]] || { echo "stage-windows: no $build/$exe: run scripts/test-windows.sh first" >&2; exit 1; }
  SOURCE_DATE_EPOCH=$(stat -c %Y "$build/$exe") \
    x86_64-w64-mingw32-strip -o "$dest/$(basename "$exe")" "$build/$exe"
done
cp "$root/README.md" "$root/LICENSE" "$dest/"
if [[ -f $root/README-Windows.txt ]]; then cp "$root/README-Windows.txt" "$dest/"; fi
mkdir -p "$dest/docs"
cp "$root"/docs/*.md "$dest/docs/"
