"""Test hosts and faults made from kernel namespaces, for the fault-matrix
tests: a pair of network namespaces joined by a veth link (the receiver on
one side, devices on the other), traffic dropped with nftables, sockets made
inside a namespace, a private mount namespace for small tmpfs folders, and
process figures from /proc. Needs root (the tests run inside netns-run).
Every wait is bounded and everything made here is removed again.

These are Linux's own. Elsewhere (macOS) each helper that needs them skips
the test that calls it, saying why, and every other test runs: the one
check is LINUX below.
"""

import contextlib
import ctypes
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 0x40000

# Kernel namespaces, nftables, ptrace's seize and /proc are all there.
LINUX = sys.platform.startswith("linux")

_libc = ctypes.CDLL(None, use_errno=True) if LINUX else None


def require_linux(what):
    """Skips the calling test where `what`, a Linux facility, is missing."""
    if not LINUX:
        raise unittest.SkipTest("needs %s (Linux only; this is %s)" % (what, sys.platform))


def enter_test_host():
    """For a test module's setUpModule. On Linux: needs root and moves the
    tests into a mount namespace of their own (private_mounts). Elsewhere
    nothing: the tests that need either skip themselves."""
    if not LINUX:
        return
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root (run inside netns-run)")
    private_mounts()


def _check(rc, what):
    if rc != 0:
        e = ctypes.get_errno()
        raise OSError(e, "%s: %s" % (what, os.strerror(e)))


def run(*argv):
    subprocess.run(list(argv), check=True, capture_output=True, timeout=20)


def private_mounts():
    """Moves this process into a mount namespace of its own, so tmpfs
    mounts made by the tests vanish with it. Call before any thread starts."""
    _check(_libc.unshare(CLONE_NEWNS), "unshare")
    _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount")


def mount_tmpfs(path, size, inodes=None):
    require_linux("a tmpfs in a private mount namespace")
    os.makedirs(path, exist_ok=True)
    options = "size=%s" % size + (",nr_inodes=%d" % inodes if inodes else "")
    run("mount", "-t", "tmpfs", "-o", options, "tmpfs", path)


def require_fuse():
    """Skips the calling test where /dev/fuse cannot be opened."""
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        raise unittest.SkipTest("/dev/fuse is not usable: %s" % e)


def wait_or_kill(proc, timeout=20):
    """Waits for `proc`, asked to end, to end; kills it after `timeout` s."""
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def casefold_mount(backing, mountpoint):
    """The test file system that folds names as case-insensitive volumes do,
    over `backing`, mounted at `mountpoint` while the block runs. Raises
    unittest.SkipTest when it is not built or FUSE is not usable here."""
    program = os.environ.get("QM_CASEFOLD_FS")
    if not program or not os.path.exists(program):
        raise unittest.SkipTest("casefold_fs is not built (libfuse3 missing)")
    require_fuse()
    os.makedirs(backing, exist_ok=True)
    os.makedirs(mountpoint, exist_ok=True)
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([program, backing, mountpoint], stdout=subprocess.DEVNULL,
                            stderr=log)
    try:
        deadline = time.monotonic() + 20
        while not os.path.ismount(mountpoint):
            if proc.poll() is not None or time.monotonic() > deadline:
                log.seek(0)
                raise unittest.SkipTest("FUSE mount failed: %s" % log.read().decode())
            time.sleep(0.02)
        yield mountpoint
    finally:
        subprocess.run(["umount", "-l", mountpoint], capture_output=True, timeout=20)
        wait_or_kill(proc)
        log.close()


def unmount(path):
    subprocess.run(["umount", "-l", path], capture_output=True, timeout=20)


def remove_namespace(ns):
    """Kills every process in network namespace `ns` (by name), then
    removes it."""
    pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                          text=True, timeout=20).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), 9)
        except OSError:
            pass
    subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)


class HostPair:
    """Two network namespaces, `a` (10.77.0.1) and `b` (10.77.0.2), joined by
    a veth link. Use as a context manager."""

    A_ADDR = "10.77.0.1"
    B_ADDR = "10.77.0.2"

    def __init__(self):
        p = "qmf%d" % os.getpid()
        self.a, self.b = p + "a", p + "b"
        self.va, self.vb = p + "va", p + "vb"

    def __enter__(self):
        require_linux("network namespaces and nftables")
        run("ip", "netns", "add", self.a)
        run("ip", "netns", "add", self.b)
        run("ip", "link", "add", self.va, "netns", self.a, "type", "veth",
            "peer", "name", self.vb, "netns", self.b)
        run("ip", "-n", self.a, "addr", "add", self.A_ADDR + "/24", "dev", self.va)
        run("ip", "-n", self.b, "addr", "add", self.B_ADDR + "/24", "dev", self.vb)
        for ns, dev in ((self.a, self.va), (self.b, self.vb)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", dev, "up")
        return self

    def __exit__(self, *exc):
        for ns in (self.a, self.b):
            remove_namespace(ns)

    def prefix_a(self):
        return ["ip", "netns", "exec", self.a]

    def with_daemon(self, ns, work, hostname):
        """Prefix that runs a command on host `ns` (self.a or self.b) named
        `hostname`, beside a system bus and an avahi-daemon of its own
        (dnssd/with_daemon.sh), which keep their files and pids in `work`."""
        dev = self.va if ns == self.a else self.vb
        return ["ip", "netns", "exec", ns, WITH_DAEMON, work, hostname, dev]

    def without_daemon(self, ns, hostname):
        """Prefix that runs a command on host `ns` named `hostname`, where
        no bus (and so no daemon on the machine) can be reached."""
        return ["ip", "netns", "exec", ns] + own_host(hostname)

    def connect_from_b(self, port, timeout=20.0):
        """A TCP socket made inside `b`, connected to the receiver in `a`."""
        return connect_in(self.b, self.A_ADDR, port, timeout)

    def drop_all_traffic_of_b(self):
        """b goes silent: every packet into or out of it is dropped."""
        run("ip", "netns", "exec", self.b, "nft", "add", "table", "inet", "qmdrop")
        for hook in ("input", "output"):
            run("ip", "netns", "exec", self.b, "nft",
                "add chain inet qmdrop %s { type filter hook %s priority -300; policy drop; }"
                % (hook, hook))


# --- Hosts for the DNS-SD tests: multicast on the link, an mDNS daemon or none

WITH_DAEMON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dnssd", "with_daemon.sh")


def mdns_pair():
    """A HostPair, entered (the caller leaves it with __exit__), whose link
    carries multicast, as mDNS needs."""
    pair = HostPair().__enter__()
    for ns, dev in ((pair.a, pair.va), (pair.b, pair.vb)):
        run("ip", "-n", ns, "link", "set", dev, "multicast", "on")
    return pair


def own_host(hostname):
    """Prefix that gives the command its own host name and an empty /run, so
    that no system bus (and no daemon on the machine) can be reached."""
    return ["unshare", "--uts", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs tmpfs /run && hostname "$0" && exec "$@"', hostname]


def connect_in(ns, address, port, timeout=20.0):
    """A TCP socket made inside network namespace `ns` (by name), connected
    to `address`:`port`."""
    here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        _check(_libc.setns(there, CLONE_NEWNET), "setns")
        try:
            return socket.create_connection((address, port), timeout=timeout)
        finally:
            _check(_libc.setns(here, CLONE_NEWNET), "setns back")
    finally:
        os.close(here)
        os.close(there)


PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207


def freeze_main_thread(pid):
    """Stops only the main thread of child process `pid` (its other threads
    run on), as a handler blocked on a stalled disk would hold it. The caller
    must be the child's parent; the child's end is then reported as usual."""
    require_linux("ptrace's seize of a single thread")
    _libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    _check(_libc.ptrace(PTRACE_SEIZE, pid, None, None), "ptrace seize")
    _check(_libc.ptrace(PTRACE_INTERRUPT, pid, None, None), "ptrace interrupt")
    _, status = os.waitpid(pid, 0)  # the stop itself
    if not os.WIFSTOPPED(status):
        raise OSError("main thread of %d did not stop: status %#x" % (pid, status))


def cpu_seconds(pid):
    """User plus system CPU time of a process."""
    require_linux("/proc")
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    require_linux("/proc")
    return len(os.listdir("/proc/%d/fd" % pid))
