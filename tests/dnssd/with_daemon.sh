#!/usr/bin/env bash
# with_daemon.sh WORKDIR HOSTNAME INTERFACE COMMAND [ARG...]
#
# Gives COMMAND a system bus and an mDNS daemon of its own: run it inside a
# test's network namespace. A private mount namespace with a tmpfs on /run
# keeps this bus and daemon apart from any others on the machine; the UTS
# namespace gives the host its own name. Writes the daemons' pids to
# WORKDIR/dbus.pid and WORKDIR/avahi.pid, waits (bounded) until the daemon
# runs with its host name established, then runs COMMAND in its place.
set -euo pipefail
work=$1 host=$2 iface=$3; shift 3
exec unshare --mount --propagation private --uts -- bash -c '
  set -euo pipefail
  work=$1 host=$2 iface=$3; shift 3
  hostname "$host"
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/avahi-daemon
  cat >"$work/avahi.conf" <<CONF
[server]
host-name=$host
allow-interfaces=$iface
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-domain=no
CONF
  dbus-daemon --system --fork --print-pid >"$work/dbus.pid"
  avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" \
    >"$work/avahi.log" 2>&1 &
  echo $! >"$work/avahi.pid"
  for _ in $(seq 100); do
    # State 2: running, its host name established, as a system daemon
    # normally is long before a receiver starts.
    state=$(dbus-send --system --print-reply --reply-timeout=500 --dest=org.freedesktop.Avahi \
              / org.freedesktop.Avahi.Server.GetState 2>/dev/null || true)
    if [[ $state == *"int32 2"* ]]; then exec "$@"; fi
    sleep 0.1
  done
  echo "with_daemon: the mDNS daemon did not come up" >&2
  exit 3
' with_daemon "$work" "$host" "$iface" "$@"
