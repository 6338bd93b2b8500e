#!/usr/bin/env bash
# Builds the zip of the Windows programs from the cross build in build-win/
# (or $QM_WIN_BUILD_DIR; scripts/test-windows.sh makes it): the receiver and
# the device simulator, stripped of their debugging information, with the README, the documents of
# docs/ and the licence, in one folder named for the program. Prints the
# zip's path. The stand-in DNS-SD library of the tests is never included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_WIN_BUILD_DIR:-$root/build-win}
exe=$build/src/receiver/quillmarsh-receiver.exe
[[ -f $exe ]] || { echo "no $exe: run scripts/test-windows.sh first" >&2; exit 1; }
bash "$root/scripts/apt-install.sh" zip

name=quillmarsh-receiver-windows-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/docs"
device=$build/tools/device/quillmarsh-device.exe
x86_64-w64-mingw32-strip -o "$stage/$name/quillmarsh-receiver.exe" "$exe"
x86_64-w64-mingw32-strip -o "$stage/$name/quillmarsh-device.exe" "$device"
cp "$root/README.md" "$root/LICENSE" "$stage/$name/"
cp "$root"/docs/*.md "$stage/$name/docs/"
rm -f "$build/$name.zip"
(cd "$stage" && zip -qr -X "$build/$name.zip" "$name")
echo "$build/$name.zip"
