"""An independent DNS-SD client, as a capture device on another host would
use one: browses a service type with python3-zeroconf and prints one JSON
line per event on standard output, flushed at once:

  {"event": "ready", "t": ...}
  {"event": "resolved", "name": ..., "port": ..., "addresses": [...], "server": ...,
   "txt": {key: value or null}, "t": ...}
  {"event": "removed", "name": ..., "t": ...}

`t` is time.monotonic(), comparable with the test's own clock. Runs until
standard input closes or the time limit passes (a bound, never forever).
Run with Debian's /usr/bin/python3, whose zeroconf module this needs.

usage: zc_browse.py TYPE SECONDS
"""

import json
import select
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

lock = threading.Lock()


def emit(**kw):
    kw["t"] = time.monotonic()
    with lock:
        sys.stdout.write(json.dumps(kw) + "\n")
        sys.stdout.flush()


def main():
    type_ = sys.argv[1].rstrip(".") + ".local."
    limit = float(sys.argv[2])
    zc = Zeroconf()

    def on_change(zeroconf, service_type, name, state_change):
        instance = name[: -len(service_type) - 1] if name.endswith(service_type) else name
        if state_change is ServiceStateChange.Removed:
            emit(event="removed", name=instance)
            return
        info = zeroconf.get_service_info(service_type, name, timeout=5000)
        if info is None:
            emit(event="unresolved", name=instance)
            return
        txt = {k.decode("utf-8", "replace"): None if v is None else v.decode("utf-8", "replace")
               for k, v in info.properties.items()}
        emit(event="resolved", name=instance, port=info.port,
             addresses=info.parsed_addresses(), server=info.server, txt=txt)

    browser = ServiceBrowser(zc, type_, handlers=[on_change])
    emit(event="ready")
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            r, _, _ = select.select([sys.stdin], [], [], max(0.0, deadline - time.monotonic()))
            if r and not sys.stdin.buffer.read1(4096):
                break
    finally:
        browser.cancel()
        zc.close()


if __name__ == "__main__":
    main()
