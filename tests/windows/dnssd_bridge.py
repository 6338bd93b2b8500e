"""Hands the registrations of the Windows receiver's stand-in DNS-SD library
to the Linux side: follows the stand-in's log (tests/windows/dnssd_standin.cc)
and publishes each registered service with this namespace's avahi-daemon
through avahi-publish, with its name, type, port and TXT strings, so that a
zeroconf browser on the network finds the Windows receiver as it would find
one advertised by the real service. A withdrawal in the log, and the end of
the bridge, take the service off the network again.

Prints "published NAME" and "withdrawn NAME" on standard output, flushed at
once. Runs until standard input closes or the time limit passes (a bound,
never forever). Run it beside a daemon (tests/dnssd/with_daemon.sh).

usage: dnssd_bridge.py LOG SECONDS
"""

import os
import select
import subprocess
import sys
import time


def txt_strings(hex_record):
    """The strings of a TXT record given in hex ("-": none)."""
    if hex_record == "-":
        return []
    data = bytes.fromhex(hex_record)
    out, i = [], 0
    while i < len(data):
        n = data[i]
        out.append(data[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


class Bridge:
    def __init__(self, log):
        self.log = log
        self.offset = 0
        self.partial = b""
        self.published = {}  # name -> its avahi-publish process

    def poll(self):
        """Handles the lines added to the log since the last call."""
        try:
            with open(self.log, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return
        self.offset += len(chunk)
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            self.handle(line.decode("utf-8", "replace"))

    def handle(self, line):
        what, _, rest = line.partition(" ")
        if what == "register":
            port, type_, txt, name = rest.split(" ", 3)
            self.withdraw(name)
            self.published[name] = subprocess.Popen(
                ["avahi-publish", "-s", name, type_, port] + txt_strings(txt),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            say("published " + name)
        elif what == "withdraw":
            if self.withdraw(rest):
                say("withdrawn " + rest)

    def withdraw(self, name):
        proc = self.published.pop(name, None)
        if proc is None:
            return False
        proc.terminate()  # avahi-publish withdraws the service as it ends
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        return True

    def close(self):
        for name in list(self.published):
            self.withdraw(name)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    log, limit = sys.argv[1], float(sys.argv[2])
    bridge = Bridge(log)
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            bridge.poll()
            r, _, _ = select.select([sys.stdin], [], [], 0.1)
            if r and not os.read(sys.stdin.fileno(), 4096):
                break
    finally:
        bridge.close()


if __name__ == "__main__":
    main()
