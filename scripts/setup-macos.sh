#!/usr/bin/env bash
# Installs what the receiver needs to build and its tests need to run on
# macOS, from Homebrew: CMake, pkgconf, Asio, nlohmann-json, utf8proc,
# GoogleTest and a Python of 3.11 or later for the process tests. DNS-SD is
# the system's own (dns_sd.h in the SDK, the service in the system), so
# nothing is installed for it. Needs Homebrew and Apple's command-line tools
# (xcode-select --install). Idempotent: formulae already installed are left
# alone; nothing is upgraded.
set -euo pipefail
command -v brew >/dev/null || { echo "setup-macos: Homebrew (brew) is needed" >&2; exit 1; }
want=(asio nlohmann-json utf8proc googletest)
# The tools count as there when their command is, whoever installed them
# (a CI image brings its own CMake, and Homebrew's older pkg-config formula
# conflicts with installing pkgconf beside it); any Python the tests'
# CMake file looks for (3.11 or later) will do.
command -v cmake >/dev/null || want+=(cmake)
command -v pkg-config >/dev/null || want+=(pkgconf)
command -v python3.13 >/dev/null || command -v python3.12 >/dev/null ||
  command -v python3.11 >/dev/null || want+=(python@3.12)
missing=()
for formula in "${want[@]}"; do
  brew list --formula "$formula" >/dev/null 2>&1 || missing+=("$formula")
done
if ((${#missing[@]})); then
  HOMEBREW_NO_AUTO_UPDATE=1 HOMEBREW_NO_INSTALL_UPGRADE=1 brew install "${missing[@]}"
fi
