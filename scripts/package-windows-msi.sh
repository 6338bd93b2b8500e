#!/usr/bin/env bash
# Builds the Windows installer from the cross build in build-win/ (or
# $QM_WIN_BUILD_DIR; scripts/test-windows.sh makes it) with Debian's wixl: the
# files scripts/stage-windows.sh lists, the same as the zip's, installed per
# machine under Program Files\quillmarsh-receiver (packaging/quillmarsh-receiver.wxs).
# Prints the installer's path, quillmarsh-receiver-VERSION-x86_64.msi in the
# build folder (or in $QM_MSI_DIR).
#
# VERSION is the project's version as the build was configured with it
# (CMakeLists.txt's project(VERSION)); $QM_MSI_VERSION gives another one, so
# that the tests can make an older installer of the same files to upgrade
# from. An installer's version has three numbers, the first two below 256,
# the third below 65536: anything else is refused here, since Windows would
# compare such versions wrongly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_WIN_BUILD_DIR:-$root/build-win}
out=${QM_MSI_DIR:-$build}
[[ -f $build/CMakeCache.txt ]] || { echo "no cross build in $build: run scripts/test-windows.sh first" >&2; exit 1; }
version=${QM_MSI_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
if ! [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || ((BASH_REMATCH[1] > 255 || BASH_REMATCH[2] > 255 ||
                                                         BASH_REMATCH[3] > 65535)); then
  echo "package-windows-msi: version '$version' is not MAJOR.MINOR.BUILD within 255.255.65535" >&2
  exit 1
fi
bash "$root/scripts/apt-install.sh" wixl

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/files"
bash "$root/scripts/stage-windows.sh" "$build" "$stage/files"
# Every staged file, each its own 64-bit component (with a GUID derived
# from its path, so that it stays the same from one version to the next),
# under the installation folder.
(cd "$stage" && find files -type f | LC_ALL=C sort |
  wixl-heat --var var.Files -p files/ --component-group Files --directory-ref INSTALLDIR |
  sed 's/ Guid="\*"/ Guid="*" Win64="yes"/') >"$stage/files.wxs"
mkdir -p "$out"
out=$(cd "$out" && pwd)
msi=$out/quillmarsh-receiver-$version-x86_64.msi
rm -f "$msi"
# wixl finds the files by paths relative to the description, so both
# descriptions sit beside the staged folder.
cp "$root/packaging/quillmarsh-receiver.wxs" "$stage/"
(cd "$stage" && wixl -a x64 -D Version="$version" -D Files=files -o "$msi" quillmarsh-receiver.wxs files.wxs)
echo "$msi"
