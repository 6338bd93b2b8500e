#!/usr/bin/env bash
# Installs every package the receiver needs to build and its tests need to run,
# on Debian 12 as root. Idempotent: packages already present are left alone,
# and no service is started by the installation (avahi-daemon in particular
# must never start in the machine's own network namespace).
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config
  libasio-dev nlohmann-json3-dev libutf8proc-dev
  libavahi-client-dev libavahi-core-dev libavahi-common-dev libdbus-1-dev binutils
  libavahi-compat-libdnssd-dev  # the dns_sd.h API over the daemon (the dns_sd backend on Linux)
  googletest libgtest-dev libgmock-dev
  dpkg-dev file groff-base  # the Debian package (cpack runs dpkg-shlibdeps and file) and man pages
)
test_pkgs=(
  iproute2 util-linux python3 python3-zeroconf fuse3 libfuse3-dev
  avahi-daemon avahi-utils dbus-daemon nftables clang libclang-rt-14-dev
  lintian  # the package test checks the .deb against Debian policy
)

want=("${build_pkgs[@]}")
if [[ "${1:-}" != "--build-only" ]]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

export DEBIAN_FRONTEND=noninteractive
# Refuse every service start while packages install; restore what was there.
prc=/usr/sbin/policy-rc.d
saved=""
if [[ -e $prc ]]; then saved=$(mktemp); cp -p "$prc" "$saved"; fi
restore() { if [[ -n "$saved" ]]; then mv -f "$saved" "$prc"; else rm -f "$prc"; fi; }
trap restore EXIT
printf '#!/bin/sh\nexit 101\n' >"$prc"; chmod 755 "$prc"

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
