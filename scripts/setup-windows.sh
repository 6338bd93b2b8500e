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

# --- utf8proc's Debian source package -------------------------------------
apt_opts=(-o DPkg::Lock::Timeout=600 -qq)
if compgen -G "$deps/utf8proc-*/utf8proc.c" >/dev/null; then exit 0; fi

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
[[ -n $found ]] || { echo "setup-windows: no deb entry for $codename found" >&2; exit 1; }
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
if ! apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root source --download-only utf8proc >/dev/null 2>&1; then
  apt-get "${apt_opts[@]}" update
  apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root source --download-only utf8proc >/dev/null
fi
dsc=$(ls utf8proc_*.dsc | head -n1)
# Unpacked with Debian's patches, as the Linux build's libutf8proc is.
dpkg-source --no-check -x "$dsc" >/dev/null
