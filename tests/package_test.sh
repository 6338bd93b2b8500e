#!/usr/bin/env bash
# Builds the Debian package from a release build of its own, unpacks it into
# a staging root and checks what a user installing it would get:
#   - the programs, their manual pages and the docs are where they belong;
#   - the package's Depends covers every library the programs link directly,
#     names no -dev package, and every library resolves on this system;
#   - the installed programs carry no run path into the build tree;
#   - the manual pages render without a warning;
#   - it carries the copyright file and changelog, and lintian (pedantic)
#     finds no error and no warning in it;
#   - the installed receiver runs: it starts, serves a device (hello, one
#     photo), and ends itself with status 0 when its heartbeat is missing.
#
# usage: package_test.sh SOURCE_DIR WORK_DIR
# The receiver runs inside netns-run: $QM_NETNS_RUN, else the one in the
# shared folder beside the repository, else the repository's own copy.
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
netns_run=${QM_NETNS_RUN:-}
for candidate in "$src/../shared/netns-run" "$src/scripts/netns-run"; do
  [[ -n $netns_run ]] && break
  [[ -x $candidate ]] && netns_run=$candidate
done
[[ -n $netns_run ]] || { echo "FAIL: no netns-run found" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

build=$work/build
out=$work/out
stage=$work/stage
rm -rf "$out" "$stage"
mkdir -p "$build" "$out" "$stage"

# A release build of the shipped targets only; the scratch build tree is kept
# between runs so that a second run is incremental.
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$build" --target package-contents -j"$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log" >&2; exit 1; }
(cd "$build" && cpack -G DEB -B "$out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }

debs=("$out"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one .deb in $out" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"
dpkg-deb --info "$deb" | sed 's/^/  /'

# --- contents ---------------------------------------------------------------
dpkg-deb -x "$deb" "$stage"
programs=(quillmarsh-receiver)
[[ -f $src/tools/device/CMakeLists.txt ]] && programs+=(quillmarsh-device)
for prog in "${programs[@]}"; do
  for f in usr/bin/$prog usr/share/man/man1/$prog.1.gz; do
    if [[ -s $stage/$f ]]; then pass "$f installed"; else fail "$f missing from the package"; fi
  done
done
for f in overview protocol received-files side-files log-lines; do
  [[ -s $stage/usr/share/doc/quillmarsh-receiver/$f.md ]] || fail "doc $f.md missing from the package"
done
while read -r path; do
  case $path in
    ./ | ./usr/ | ./usr/share/ | ./usr/share/man/ | ./usr/share/doc/) ;;
    ./usr/bin/* | ./usr/share/man/man1/* | ./usr/share/doc/quillmarsh-receiver/*) ;;
    *) fail "unexpected path in the package: $path" ;;
  esac
done < <(dpkg-deb -c "$deb" | awk '{print $6}')

# --- Debian policy ------------------------------------------------------------
doc=$stage/usr/share/doc/quillmarsh-receiver
if head -1 "$doc/copyright" 2>/dev/null | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' &&
   grep -q '^License: LGPL-2.1+$' "$doc/copyright"; then
  pass "machine-readable copyright file naming the embedded mDNS stack's licence"
else
  fail "copyright file missing, not machine-readable, or without the LGPL-2.1+ paragraph"
fi
if zcat "$doc/changelog.gz" 2>/dev/null | head -1 | grep -q "^quillmarsh-receiver ($(dpkg-deb -f "$deb" Version)) "; then
  pass "changelog.gz names the package's version"
else
  fail "changelog.gz missing or not for version $(dpkg-deb -f "$deb" Version)"
fi
# Errors and warnings fail; information and pedantic tags are listed.
status=0
tags=$(lintian --pedantic --display-info "$deb" 2>/dev/null) || status=$?
[[ -n $tags ]] && sed 's/^/  lintian: /' <<<"$tags"
if ! command -v lintian >/dev/null || (( status > 1 )); then
  fail "lintian did not run (status $status)"
elif grep -qE '^[EW]: ' <<<"$tags"; then
  fail "lintian reports errors or warnings"
else
  pass "lintian --pedantic: no error, no warning"
fi

# --- dependencies -----------------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ -n $depends ]] || fail "the package declares no Depends"
# Package names alone: "a (>= 1), b | c" -> a b c
dep_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | grep -v '^$' || true)
if grep -q -- '-dev$' <<<"$dep_names"; then fail "Depends names a -dev package"; fi

# The package that owns a library path; usrmerge means the path may be
# recorded with or without the /usr prefix.
owner() {
  local p=$1 real
  real=$(readlink -f "$p")
  for q in "$p" "$real" "/usr$p" "/usr$real" "${p#/usr}" "${real#/usr}"; do
    dpkg -S "$q" 2>/dev/null | head -1 | sed 's/:.*//; s/, .*//' && return 0
  done
  return 1
}

for prog in "${programs[@]}"; do
  bin=$stage/usr/bin/$prog
  [[ -x $bin ]] || continue
  ldd_out=$(ldd "$bin")
  if grep -q 'not found' <<<"$ldd_out"; then
    fail "$prog: unresolved libraries: $(grep 'not found' <<<"$ldd_out" | tr '\n' ' ')"
  else
    pass "$prog: every library resolves"
  fi
  if readelf -d "$bin" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "$prog: carries a run path: $(readelf -d "$bin" | grep -E 'RPATH|RUNPATH')"
  fi
  # Each library the program links directly must come from a package in
  # Depends; libraries that those pull in are their packages' business.
  for soname in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # "libx.so.1 => /path (addr)", or "/path/ld-linux....so.2 (addr)" for the
    # dynamic loader, which a program linked with bind-now names as well.
    path=$(awk -v s="$soname" '$1 == s && $2 == "=>" {print $3}
                               substr($1, length($1) - length(s)) == "/" s {print $1}' <<<"$ldd_out")
    [[ -n $path ]] || { fail "$prog: $soname does not resolve"; continue; }
    pkg=$(owner "$path") || { fail "$prog: no package owns $path ($soname)"; continue; }
    pkg=${pkg%%:*}
    if grep -qx -- "$pkg" <<<"$dep_names"; then
      pass "$prog: $soname from $pkg, which the package depends on"
    else
      fail "$prog: links $soname from $pkg, which is not in Depends"
    fi
  done
done

# --- manual pages -----------------------------------------------------------
for prog in "${programs[@]}"; do
  page=$stage/usr/share/man/man1/$prog.1.gz
  [[ -s $page ]] || continue
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1 || true)
  if [[ -n $warnings ]]; then fail "$prog.1 renders with warnings: $warnings"; else pass "$prog.1 renders cleanly"; fi
done

# --- the installed receiver runs --------------------------------------------
# The run is bounded twice: the heartbeat ends the receiver about 5 s after
# start, and timeout ends everything after 120 s.
run_check() {
  QM_RECEIVER=$stage/usr/bin/quillmarsh-receiver PYTHONPATH=$src/tests PYTHONDONTWRITEBYTECODE=1 \
    timeout 120 "$netns_run" /usr/bin/python3 - <<'PY'
import os, re, shutil, tempfile, time
from harness import Receiver, frame, file_payload, hello_payload, wait_for

work = tempfile.mkdtemp(prefix="qm-package-")
out = os.path.join(work, "out")
heartbeat = os.path.join(work, "alive")
open(heartbeat, "w").close()
# A modification time in the future keeps the heartbeat alive however long
# the steps below take; removing the file later ends the receiver.
future = time.time() + 3600
os.utime(heartbeat, (future, future))
content = bytes(range(256)) * 4096  # 1 MiB
try:
    r = Receiver(folder=out, args=["--folder", out, "--name", "pkg-test",
                                   "--heartbeat", heartbeat])
    with r:
        r.wait_line(r"^Waiting for devices\u2026 \(Ctrl-C to exit\)$")
        r.wait_line("^READY pkg-test \u2192 " + re.escape(out) + "$")
        assert r.status() == {"connected": False, "camera": "", "folder": out}, r.status()

        d = r.connect()
        d.send_frame(3, hello_payload('{"name":"pkg","camera":"Cam","session":"S"}'))
        head, payload = d.read_frame()
        assert head[3] == 6 and payload == b'{"cmd":"requestState"}', (head, payload)
        r.wait_line("^HELLO pkg \u00b7 Cam \u00b7 session: S$")

        d.send_frame(1, file_payload("photo.jpg", content))
        r.wait_line(r"^RECEIVED photo\.jpg \(1048576 bytes\)$")
        with open(os.path.join(out, "S", "photo.jpg"), "rb") as f:
            assert f.read() == content, "stored photo differs from what was sent"
        d.send_frame(5, b"preview")
        wait_for(lambda: os.path.exists(os.path.join(out, ".quillmarsh-live.jpg")))

        # The heartbeat goes missing: the receiver ends itself with status 0.
        os.unlink(heartbeat)
        r.wait_line("^HEARTBEAT lost ", timeout=15)
        assert r.proc.wait(timeout=10) == 0, r.proc.returncode
        d.close()
    print("ok: the installed receiver served a device and ended on its heartbeat")
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
}
if [[ -x $stage/usr/bin/quillmarsh-receiver ]]; then
  run_check || fail "the installed receiver did not run as expected"
fi

if (( failures )); then echo "$failures check(s) failed" >&2; exit 1; fi
echo "package checks passed"
