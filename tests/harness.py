"""Process-level test support: runs the real receiver binary in a temporary
folder, reads its standard output line by line with bounded waits, finds its
listening port and speaks the frame protocol as a device would.

Run the tests inside a private network namespace (the README's test command
does); every wait here is bounded.
"""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import hosts

RECEIVER = os.environ.get("QM_RECEIVER", "quillmarsh-receiver")
# Where a receiver whose sockets the socket table does not show as its own
# (a Windows build under Wine) has its port written, relative to its
# working folder: lines "register PORT TYPE TXT NAME" (tests/windows/dnssd_standin.cc).
PORT_LOG = os.environ.get("QM_RECEIVER_PORT_LOG")
WAIT = 20.0  # generous bound for any single expected event


def frame(type_, payload=b""):
    """One frame: 'Q' 'M' 1 type, little-endian length, payload."""
    return b"QM\x01" + bytes([type_]) + struct.pack("<I", len(payload)) + payload


def file_payload(name, content):
    n = name.encode() if isinstance(name, str) else name
    return struct.pack("<H", len(n)) + n + content


def hello_payload(obj_text):
    t = obj_text.encode() if isinstance(obj_text, str) else obj_text
    return b"\x00\x00" + t


class Receiver:
    """A running receiver process; use as a context manager."""

    def __init__(self, folder=None, args=None, cwd=None, env=None, prefix=(),
                 preexec_fn=None, drain_stdout=True):
        """`prefix` runs the receiver (and the port lookup) through another
        command, such as ["ip", "netns", "exec", NS]; it must exec the
        receiver in its own process. `preexec_fn` runs in the child before
        the exec (resource limits). With `drain_stdout` false nobody reads
        standard output: the pipe stays open and fills up, as with a hung
        plug-in."""
        self.prefix = list(prefix)
        self.tmp = tempfile.mkdtemp(prefix="qm-test-")
        self.folder = folder if folder is not None else os.path.join(self.tmp, "out")
        argv = self.prefix + [RECEIVER]
        if args is None:
            argv += ["--folder", self.folder, "--name", "qm-test"]
        else:
            argv += args
        self.cwd = cwd or self.tmp
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.cwd,
                                     env=env, preexec_fn=preexec_fn)
        self.lines = []
        self._port = None
        # Both pipes are drained all the time, so the receiver never blocks
        # on a full pipe while a test is busy elsewhere.
        self._cond = threading.Condition()
        self._out_done = False
        self._err = bytearray()
        self._pumps = [threading.Thread(target=self._pump_stderr, daemon=True)]
        if drain_stdout:
            self._pumps.append(threading.Thread(target=self._pump_stdout, daemon=True))
        for t in self._pumps:
            t.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)
        self.join_output()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def join_output(self):
        """Waits until both pipes are drained (the process has ended)."""
        for t in self._pumps:
            t.join(timeout=WAIT)

    def stderr_text(self):
        """Standard error so far; all of it after join_output()."""
        with self._cond:
            return bytes(self._err).decode("utf-8", "replace")

    def _pump_stdout(self):
        fd = self.proc.stdout.fileno()
        buf = b""
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buf += chunk
            parts = buf.split(b"\n")
            buf = parts.pop()
            new = [line.decode("utf-8", "replace") for line in parts]
            if new:
                with self._cond:
                    self.lines.extend(new)
                    self._cond.notify_all()
        with self._cond:
            self._out_done = True
            self._cond.notify_all()

    def _pump_stderr(self):
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            with self._cond:
                self._err += chunk

    def _read_some(self, deadline):
        """Waits until a new line arrives (True) or the deadline passes or
        the output ends (False)."""
        with self._cond:
            n = len(self.lines)
            self._cond.wait_for(lambda: len(self.lines) > n or self._out_done,
                                timeout=max(0.0, deadline - time.monotonic()))
            return len(self.lines) > n

    def wait_line(self, pattern, timeout=WAIT, start=0):
        """The first line at index >= start matching the regex; fails after
        `timeout` seconds."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = start
        while True:
            for i in range(seen, len(self.lines)):
                if rx.search(self.lines[i]):
                    return self.lines[i]
            seen = max(seen, len(self.lines))
            if not self._read_some(deadline):
                if (time.monotonic() >= deadline or self._out_done
                        or self.proc.poll() is not None):
                    # drain what is left, then give up
                    while self._read_some(time.monotonic() + 0.2):
                        pass
                    for i in range(seen, len(self.lines)):
                        if rx.search(self.lines[i]):
                            return self.lines[i]
                    raise AssertionError("no line matching %r; lines: %r" % (pattern, self.lines))

    def collect(self, seconds):
        """Waits `seconds` for more output and returns all lines so far."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self._out_done:
            self._read_some(deadline)
        if self._out_done:
            time.sleep(max(0.0, min(seconds, deadline - time.monotonic())))
        return self.lines

    def count(self, prefix):
        """How many lines so far start with `prefix`, after reading briefly."""
        self.collect(0.05)
        return sum(line.startswith(prefix) for line in self.lines)

    def port(self, timeout=WAIT):
        """The receiver's TCP listening port."""
        if not self._port:
            if receiver_on_windows():
                # Under Wine a start can take longer than WAIT while the Wine
                # server still tears down the receiver of the test before.
                timeout = max(timeout, 3 * WAIT)
            self._port = started_port(self.proc.pid, self.cwd, self.prefix, timeout)
        return self._port

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port()), timeout=WAIT)
        return Device(s)

    def status(self):
        import json
        with open(os.path.join(self.folder, ".quillmarsh-status.json"), "rb") as f:
            return json.loads(f.read())

    def rss_kib(self, field="VmRSS"):
        """Resident memory now, or with field="VmHWM" its peak so far."""
        hosts.require_linux("/proc")
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0


class Device:
    """A device's end of one connection."""

    def __init__(self, sock):
        self.sock = sock

    def send(self, data):
        self.sock.sendall(data)

    def send_frame(self, type_, payload=b""):
        self.sock.sendall(frame(type_, payload))

    def read_frame(self, timeout=WAIT):
        self.sock.settimeout(timeout)
        head = self._exact(8)
        length = struct.unpack("<I", head[4:8])[0]
        return head, self._exact(length)

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise AssertionError("connection closed after %d of %d bytes" % (len(out), n))
            out += chunk
        return out

    def close(self):
        self.sock.close()

    def reset(self):
        """Closes with an RST instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def sanitized(rx=None):
    """True when the receiver is built with a sanitizer (AddressSanitizer,
    UBSan, ThreadSanitizer): its shadow memory and quarantine make memory
    figures mean nothing, and its own checks need file descriptors. Read from the program file, not the
    process's mappings: right after the start the loader may not have
    mapped the sanitizer's library yet. (`rx` is accepted for callers that
    pass the running receiver.)"""
    with open(shutil.which(RECEIVER) or RECEIVER, "rb") as f:
        program = f.read()
    return any(m in program for m in (b"__asan_init", b"__ubsan_handle", b"__tsan_init"))


def listening_port(pid, prefix=(), timeout=WAIT):
    """The TCP port process `pid` listens on, from the socket table as seen
    through `prefix` (the process's network namespace)."""
    deadline = time.monotonic() + timeout
    tag = "pid=%d," % pid
    while time.monotonic() < deadline:
        if hosts.LINUX:
            out = subprocess.run(list(prefix) + ["ss", "-Htlnp"], capture_output=True,
                                 text=True).stdout
            for line in out.splitlines():
                if tag in line:
                    return int(line.split()[3].rsplit(":", 1)[1])
        elif os.name == "nt":  # "TCP  0.0.0.0:PORT  0.0.0.0:0  LISTENING  PID"
            out = subprocess.run(["netstat", "-ano", "-p", "TCP"], capture_output=True,
                                 text=True).stdout
            for fields in (line.split() for line in out.splitlines()):
                if len(fields) == 5 and fields[3] == "LISTENING" and fields[4] == str(pid):
                    return int(fields[1].rsplit(":", 1)[1])
        else:  # macOS: lsof lists the process's listening sockets ("n*:PORT")
            out = subprocess.run(["lsof", "-nP", "-a", "-p", str(pid), "-iTCP",
                                  "-sTCP:LISTEN", "-Fn"], capture_output=True, text=True).stdout
            for line in out.splitlines():
                if line.startswith("n"):
                    return int(line.rsplit(":", 1)[1])
        time.sleep(0.05)
    raise AssertionError("process %d is not listening" % pid)


# --- The system of the receiver under test --------------------------------
# QM_RECEIVER_SYSTEM names it: "windows" for the Windows build run under Wine
# (scripts/test-windows.sh), unset for a build of this system. These functions
# are the only places the tests look at it.

def receiver_on_windows():
    """True when the receiver under test is the Windows build."""
    return os.environ.get("QM_RECEIVER_SYSTEM") == "windows"


def skip_on_windows(reason):
    """Decorator for a test or a class that cannot run against the Windows
    build under Wine, for `reason`."""
    return unittest.skipIf(receiver_on_windows(), "Windows build under Wine: " + reason)


def native_sep():
    """The separator the receiver under test puts into the paths it prints
    and records."""
    return "\\" if receiver_on_windows() else "/"


def native_path(path):
    """`path` as the receiver under test writes it: for a Windows build
    under Wine, on drive Z: (the root of this file system) with backslashes."""
    if not receiver_on_windows():
        return path
    return ("Z:" + path if path.startswith("/") else path).replace("/", "\\")


def local_path(path):
    """A path that the receiver under test wrote, as this system names it
    (the inverse of native_path)."""
    if not receiver_on_windows():
        return path
    return path[2:].replace("\\", "/") if path.startswith("Z:") else path.replace("\\", "/")


def started_port(pid, cwd, prefix=(), timeout=WAIT):
    """The TCP port of a receiver that the test started as process `pid` in
    folder `cwd`: where the build's sockets are not its process's own in the
    socket table (the Windows build under Wine), the port that the stand-in
    DNS-SD library logged in `cwd` (QM_RECEIVER_PORT_LOG); else the socket
    table's, as seen through `prefix`."""
    if PORT_LOG:
        return logged_port(os.path.join(cwd, PORT_LOG), timeout)
    return listening_port(pid, prefix, timeout)


def logged_port(path, timeout=WAIT):
    """The port of the first registration written to `path`."""
    def registered():
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("register "):
                        return int(line.split()[1])
        except FileNotFoundError:
            pass
        return None
    return wait_for(registered, timeout)


def wait_for(predicate, timeout=WAIT, interval=0.02):
    """Polls `predicate` until it returns a true value; fails after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = predicate()
        if v:
            return v
        time.sleep(interval)
    raise AssertionError("condition not met within %.0f s" % timeout)
