#!/usr/bin/env bash
# debian-source.sh PACKAGE DIR: unpacks Debian's source package PACKAGE (with
# Debian's patches applied, as the Linux build's library is built) into
# DIR/PACKAGE-VERSION, on Debian 12 as root. The cross builds use it for the
# libraries Debian ships no Windows or macOS build of. Idempotent: a source
# tree already unpacked in DIR is left as it is and nothing is fetched.
#
# The source comes from the machine's own Debian archive through a deb-src
# entry for that same archive, added once in a file of its own; the machine's
# other sources are left as they are.
set -euo pipefail
pkg=$1
deps=$2
if compgen -G "$deps/$pkg-[0-9]*/debian/changelog" >/dev/null; then exit 0; fi
bash "$(dirname "$0")/apt-install.sh" dpkg-dev
apt_opts=(-o DPkg::Lock::Timeout=600 -qq)

# The deb-src entry mirrors the machine's deb entry for its release suite
# (deb822 in sources.list.d, or the one-line form in sources.list), in a file
# of its own so that no existing source is edited; nothing is added when a
# deb-src entry for that archive is there already.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt_dir=${QM_APT_DIR:-/etc/apt}
shopt -s nullglob
deb822=("$apt_dir"/sources.list.d/*.sources)
oneline=("$apt_dir"/sources.list.d/*.list)
[[ -e $apt_dir/sources.list ]] && oneline+=("$apt_dir/sources.list")
shopt -u nullglob
# Prints the first entry of TYPE ("deb" or "deb-src") for the release suite,
# as a deb-src entry of the same form (a deb822 stanza or one line), and the
# archive's URI on a last line of its own.
find_entry() {
  local type=$1 out=""
  if ((${#deb822[@]})); then
    out=$(awk -v rel="$codename" -v type="$type" '
      function flush() {
        if (hit && has && uri != "" && !done) {
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uri, rel, comps
          if (key != "") printf "Signed-By: %s\n", key
          print uri
          done = 1
        }
        hit = 0; has = 0; uri = ""; comps = ""; key = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == type) hit = 1 }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == rel) has = 1 }
      /^Components:/ { $1 = ""; sub(/^ /, ""); comps = $0 }
      /^Signed-By:/ { key = $2 }
      END { flush() }' "${deb822[@]}")
  fi
  if [[ -z $out ]] && ((${#oneline[@]})); then
    out=$(awk -v rel="$codename" -v type="$type" '
      $1 == type { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                   if ($(i + 1) == rel) { uri = $i; $1 = "deb-src"; print; print uri; exit } }' \
      "${oneline[@]}")
  fi
  printf '%s' "$out"
}
found=$(find_entry deb)
[[ -n $found ]] || { echo "debian-source: no deb entry for $codename found" >&2; exit 1; }
uri=$(sed -n '$p' <<<"$found")
if ! find_entry deb-src | grep -qxF "$uri"; then
  if [[ $found == Types:* ]]; then
    sed '$d' <<<"$found" >"$apt_dir/sources.list.d/quillmarsh-deb-src.sources"
  else
    sed '$d' <<<"$found" >"$apt_dir/sources.list.d/quillmarsh-deb-src.list"
  fi
fi
mkdir -p "$deps"
cd "$deps"
if ! apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root source --download-only "$pkg" >/dev/null 2>&1; then
  apt-get "${apt_opts[@]}" update
  apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root source --download-only "$pkg" >/dev/null
fi
dsc=$(ls "${pkg}"_*.dsc | tail -n1)
# Unpacked beside its final name and then renamed, so that an interrupted run
# never leaves a tree that looks complete.
version=$(sed -n 's/^Version: //p' "$dsc")
version=${version#*:}
version=${version%-*}
rm -rf ".unpack-$pkg"
dpkg-source --no-check -x "$dsc" ".unpack-$pkg" >/dev/null
mv ".unpack-$pkg" "$pkg-$version"
