"""The Windows receiver under Wine, found by DNS-SD from another host: its
stand-in DNS-SD library logs the registration, the bridge (dnssd_bridge.py)
publishes it with an avahi-daemon in the test's namespace, and an
independent client (Debian's python3-zeroconf) in a second namespace, joined
by a veth link, resolves it to an address and port a device connects to. The
receiver's withdrawal (here at the loss of its heartbeat) takes it off the
network again.

Runs against the Windows build only (scripts/test-windows.sh:
QM_WINDOWS_PROCESS_TESTS=windows.dnssd_bridge_test); needs root, Avahi and
python3-zeroconf, and skips without them. Every wait is bounded.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "dnssd"))

import hosts  # noqa: E402
from harness import (WAIT, Device, Receiver, frame, hello_payload,  # noqa: E402
                     receiver_on_windows)
from advertise_test import Browser  # noqa: E402

BRIDGE = os.path.join(HERE, "dnssd_bridge.py")
TYPE = "_quillmarsh._tcp"


def setUpModule():
    if not receiver_on_windows():
        raise unittest.SkipTest("the bridge serves the Windows build's stand-in DNS-SD library")
    if os.name == "nt":
        raise unittest.SkipTest("the bridge is the Linux side of a Windows build run under Wine")
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root (run inside netns-run)")
    for program in ("avahi-daemon", "avahi-publish", "dbus-daemon"):
        if not shutil.which(program):
            raise unittest.SkipTest("%s is not installed" % program)
    if subprocess.run(["/usr/bin/python3", "-c", "import zeroconf"],
                      capture_output=True).returncode != 0:
        raise unittest.SkipTest("Debian's python3-zeroconf is not installed")


class Link:
    """A veth link from this namespace (10.78.0.1), where the receiver under
    Wine and the daemon run, to a namespace of its own (10.78.0.2), where the
    browser and the device run. Use as a context manager."""

    HERE_ADDR = "10.78.0.1"

    def __init__(self):
        p = "qmw%d" % os.getpid()
        self.ns, self.here, self.there = p + "b", p + "h", p + "t"

    def __enter__(self):
        hosts.run("ip", "netns", "add", self.ns)
        hosts.run("ip", "link", "add", self.here, "type", "veth", "peer", "name", self.there,
                  "netns", self.ns)
        hosts.run("ip", "addr", "add", self.HERE_ADDR + "/24", "dev", self.here)
        hosts.run("ip", "-n", self.ns, "addr", "add", "10.78.0.2/24", "dev", self.there)
        hosts.run("ip", "link", "set", self.here, "multicast", "on", "up")
        hosts.run("ip", "-n", self.ns, "link", "set", "lo", "up")
        hosts.run("ip", "-n", self.ns, "link", "set", self.there, "multicast", "on", "up")
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "link", "del", self.here], capture_output=True, timeout=20)
        hosts.remove_namespace(self.ns)


def stop_daemons(work):
    """Ends the bus and the mDNS daemon that with_daemon.sh started in this
    namespace (no namespace of the test's own takes them along)."""
    for name in ("avahi.pid", "dbus.pid"):
        try:
            with open(os.path.join(work, name)) as f:
                os.kill(int(f.read()), 9)
        except (OSError, ValueError):
            pass


class BridgeTest(unittest.TestCase):
    def test_a_browser_on_another_host_finds_and_reaches_the_windows_receiver(self):
        work = tempfile.mkdtemp(prefix="qm-bridge-")
        self.addCleanup(shutil.rmtree, work, True)
        self.addCleanup(stop_daemons, work)
        link = Link().__enter__()
        self.addCleanup(link.__exit__, None, None, None)
        browser = Browser(link.ns)
        self.addCleanup(browser.close)
        # The heartbeat file never appears: the receiver withdraws and ends
        # at its first check, 5 s after the start.
        folder = os.path.join(work, "out")
        r = Receiver(folder=folder, args=["--folder", folder, "--name", "QM Wine \u00e9",
                                          "--heartbeat", os.path.join(work, "absent")])
        self.addCleanup(r.stop)
        log = os.path.join(r.cwd, os.environ["QM_RECEIVER_PORT_LOG"])
        bridge = subprocess.Popen(
            [hosts.WITH_DAEMON, work, "qmwinehost", link.here, sys.executable, BRIDGE, log,
             "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (bridge.stdin.close(), bridge.wait(timeout=WAIT),
                                 bridge.stdout.close()))
        self.assertEqual(bridge.stdout.readline(), "published QM Wine \u00e9\n".encode())

        e = browser.resolved("QM Wine \u00e9")
        self.assertEqual(e["port"], r.port())
        self.assertEqual(e["txt"], {})  # the receiver registers no TXT strings
        self.assertIn(link.HERE_ADDR, e["addresses"])
        dev = Device(hosts.connect_in(link.ns, link.HERE_ADDR, e["port"]))
        self.addCleanup(dev.close)
        dev.send(frame(3, hello_payload('{"name":"far"}')))
        r.wait_line("^HELLO far$")

        self.assertEqual(r.proc.wait(timeout=WAIT), 0)
        self.assertEqual(bridge.stdout.readline(), "withdrawn QM Wine \u00e9\n".encode())
        browser.wait(lambda ev: ev["event"] == "removed" and ev["name"] == "QM Wine \u00e9")


if __name__ == "__main__":
    unittest.main()
