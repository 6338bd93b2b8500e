#!/usr/bin/env bash
# Builds the zip of the Windows programs from the cross build in build-win/
# (or $QM_WIN_BUILD_DIR; scripts/test-windows.sh makes it), in one folder
# named for the program, with the files packaging/windows/files.txt lists:
# the receiver and the device simulator stripped of their debugging
# information, the guide for Windows users, the README, the documents of
# docs/ and the licence. Prints the zip's path. The stand-in DNS-SD library
# of the tests is never included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_WIN_BUILD_DIR:-$root/build-win}
exe=$build/src/receiver/quillmarsh-receiver.exe
[[ -f $exe ]] || { echo "no $exe: run scripts/test-windows.sh first" >&2; exit 1; }
bash "$root/scripts/apt-install.sh" zip

name=quillmarsh-receiver-windows-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/$name
while read -r kind path dest; do
  [[ -z $kind || $kind == \#* ]] && continue
  [[ $dest == */ ]] && mkdir -p "$top/$dest" || mkdir -p "$(dirname "$top/$dest")"
  case $kind in
    build) x86_64-w64-mingw32-strip -o "$top/$dest" "$build/$path" ;;
    source) cp "$root"/$path "$top/$dest" ;;  # unquoted: a glob names several
    text) sed 's/\r*$/\r/' "$root/$path" >"$top/$dest" ;;
    *) echo "package-windows: unknown kind '$kind' in files.txt" >&2; exit 1 ;;
  esac
done <"$root/packaging/windows/files.txt"
rm -f "$build/$name.zip"
(cd "$stage" && zip -qr -X "$build/$name.zip" "$name")
echo "$build/$name.zip"
