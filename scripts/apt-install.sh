#!/usr/bin/env bash
# apt-install.sh PACKAGE...: installs those of the Debian packages that are not
# installed yet (as root). Idempotent, and no service is started by the
# installation (avahi-daemon in particular must never start in the machine's
# own network namespace).
set -euo pipefail
missing=()
for p in "$@"; do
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

# Waits for another apt run on the machine instead of failing on its lock.
apt=(apt-get -qq -o DPkg::Lock::Timeout=600)
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null
