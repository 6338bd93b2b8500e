#!/usr/bin/env bash
# Builds the zip of the Windows programs from the cross build in build-win/
# (or $QM_WIN_BUILD_DIR; scripts/test-windows.sh makes it): the files
# scripts/stage-windows.sh lists (the receiver and the device simulator,
# stripped, with the README, the documents of docs/ and the licence), in one
# folder named for the program. Prints the zip's path. For users without
# administrator rights; scripts/package-windows-msi.sh makes the installer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_WIN_BUILD_DIR:-$root/build-win}
bash "$root/scripts/apt-install.sh" zip

name=quillmarsh-receiver-windows-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name"
bash "$root/scripts/stage-windows.sh" "$build" "$stage/$name"
rm -f "$build/$name.zip"
(cd "$stage" && zip -qr -X "$build/$name.zip" "$name")
echo "$build/$name.zip"
