#!/usr/bin/env bash
# Installs what the Windows cross build and its test runs need, on Debian 12
# as root, and fetches the one dependency Debian ships no Windows build of
# (utf8proc) as Debian's own source package. Idempotent: packages already
# present are left alone, the source entry is added once, and the source is
# fetched once into the cache folder (build-win/deps, or the first argument),
# which is build output and never committed.
#
# Everything comes from the machine's Debian archive: the mingw-w64 compilers,
# Wine, and, through a deb-src entry for that same archive, the source of
# utf8proc. The machine's other sources are left as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$root/build-win/deps}

want=(
  cmake make g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  libasio-dev nlohmann-json3-dev googletest  # headers and sources for the cross build
  libavahi-compat-libdnssd-dev               # dns_sd.h (the library is loaded at run time)
  wine64 dpkg-dev                            # test runs; unpacking the source package
  wixl                                       # the installer (scripts/package-windows-msi.sh)
)
bash "$root/scripts/apt-install.sh" "${want[@]}"

bash "$root/scripts/debian-source.sh" utf8proc "$deps"
