#!/usr/bin/env bash
# Installs every package the receiver needs to build and its tests need to run,
# on Debian 12 as root. Idempotent: packages already present are left alone,
# and no service is started by the installation (scripts/apt-install.sh).
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config
  libasio-dev nlohmann-json3-dev libutf8proc-dev
  libssl-dev  # libcrypto: the SHA-256 of stored photos for delivery receipts
  libavahi-client-dev libavahi-core-dev libavahi-common-dev libdbus-1-dev binutils
  libavahi-compat-libdnssd-dev  # the dns_sd.h API over the daemon (the dns_sd backend on Linux)
  googletest libgtest-dev libgmock-dev
  dpkg-dev file groff-base  # the Debian package (cpack runs dpkg-shlibdeps and file) and man pages
)
test_pkgs=(
  iproute2 util-linux python3 python3-zeroconf fuse3 libfuse3-dev
  avahi-daemon avahi-utils dbus-daemon nftables clang libclang-rt-14-dev
  lintian  # the package test checks the .deb against Debian policy
  python3-matplotlib  # the benchmark's charts (bench/chart.py) and their test
  # the volume tests: FUSE volumes photographers plug in, an sshd for sshfs
  exfat-fuse exfatprogs fusefat dosfstools ntfs-3g sshfs openssh-server openssh-client bindfs
  samba smbnetfs  # an smbd on loopback and the one SMB client without the kernel's cifs
  mandoc  # the manual pages' lint test
)

want=("${build_pkgs[@]}")
if [[ "${1:-}" != "--build-only" ]]; then want+=("${test_pkgs[@]}"); fi

bash "$(dirname "$0")/apt-install.sh" "${want[@]}"
