"""The receiver built with the dns_sd.h backend (on Linux: the compatibility
library over avahi-daemon), seen from another host: the receiver runs in one
network namespace with a bus and an avahi-daemon of its own, an independent
client (Debian's python3-zeroconf) in another, joined by a veth link.

QM_RECEIVER and QM_DEVICE name that build's receiver and device simulator.
Needs root inside a private network namespace (netns-run). Every wait is
bounded; only the daemons this test starts are counted. Timings are printed
on standard error as "FIGURE ..." lines.
"""

import os
import signal
import subprocess
import tempfile
import time
import unittest

import hosts
from harness import WAIT, Device, Receiver, frame, hello_payload
import advertise_test  # its test case is not imported by name: it would run here too
from advertise_test import (OWN_LINE, Browser, figure,
                            setUpModule)  # noqa: F401 (setUpModule: the same preconditions)

DEVICE = os.environ.get("QM_DEVICE", "quillmarsh-device")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except OSError:
        return False


class SdApiTest(unittest.TestCase):

    def setUp(self):
        self.net = hosts.mdns_pair()
        self.work = tempfile.mkdtemp(prefix="qm-sdapi-")
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        daemons = self.daemon_pids()
        self.net.__exit__(None, None, None)
        for pid in daemons:  # every daemon this test started ends with it
            for _ in range(100):
                if not alive(pid):
                    break
                time.sleep(0.05)
            self.assertFalse(alive(pid), "avahi-daemon %d outlived its namespace" % pid)
        subprocess.run(["rm", "-rf", self.work], timeout=20)

    def daemon_pids(self):
        pids = []
        for root, _, files in os.walk(self.work):
            if "avahi.pid" in files:
                with open(os.path.join(root, "avahi.pid")) as f:
                    pids.append(int(f.read()))
        return pids

    def browser(self):
        b = Browser(self.net.b)
        self.cleanups.append(b.close)
        return b

    def receiver(self, name, join=None, heartbeat=None, daemon=True, ready=True):
        """A receiver on host a with a daemon of its own, or sharing the
        daemon (mount, network and UTS namespaces) of the receiver `join`."""
        if join is not None:
            prefix = ["nsenter", "-t", str(join), "-m", "-n", "-u"]
        elif daemon:
            prefix = self.net.with_daemon(self.net.a, self.work, "qmhosta")
        else:
            prefix = self.net.without_daemon(self.net.a, "qmhosta")
        folder = os.path.join(self.work, "out-%d" % len(self.cleanups))
        args = ["--folder", folder, "--name", name]
        if heartbeat:
            args += ["--heartbeat", heartbeat]
        r = Receiver(args=args, prefix=prefix)
        self.cleanups.append(r.stop)
        if ready:
            r.wait_line(r"^READY ")
            r.started = time.monotonic()
        return r

    stderr_of = advertise_test.DnssdTest.stderr_of
    listening_port = advertise_test.DnssdTest.listening_port

    def avahi_pid(self):
        with open(os.path.join(self.work, "avahi.pid")) as f:
            return int(f.read())

    # -- tests ---------------------------------------------------------

    def test_found_resolved_and_reachable_from_another_host(self):
        b = self.browser()
        r = self.receiver("QM Sd \u00e9")
        e = b.resolved("QM Sd \u00e9")
        figure("dns_sd: start to resolvable %.2f s" % (e["t"] - r.started))
        self.assertEqual(e["port"], self.listening_port(r))
        self.assertEqual(e["server"], "qmhosta.local.")
        self.assertIn(self.net.A_ADDR, e["addresses"])
        sock = self.net.connect_from_b(e["port"])
        dev = Device(sock)
        try:
            dev.send(frame(3, hello_payload('{"name":"t"}')))
            r.wait_line(r"^CONNECTED ")
        finally:
            dev.close()
        r.collect(0.2)
        for line in r.lines:
            self.assertTrue(line.startswith(OWN_LINE), "foreign line on stdout: %r" % line)
        # A normal start says nothing on standard error (the compatibility
        # library's first-use warning included).
        self.assertEqual(self.stderr_of(r), "")

    def test_heartbeat_exit_withdraws_within_a_second(self):
        b = self.browser()
        beat = os.path.join(self.work, "no-such-heartbeat")
        r = self.receiver("QM Sd Beat", heartbeat=beat)
        b.resolved("QM Sd Beat")
        r.wait_line(r"^HEARTBEAT lost", timeout=WAIT)
        lost = time.monotonic()
        gone = b.wait(lambda e: e["event"] == "removed" and e["name"] == "QM Sd Beat",
                      timeout=10)
        figure("dns_sd: heartbeat cancel to removal seen %.3f s" % (gone["t"] - lost))
        self.assertLess(gone["t"] - lost, 1.0)
        self.assertEqual(r.proc.wait(timeout=WAIT), 0)
        self.assertEqual(self.stderr_of(r), "")  # a normal stop says nothing either

    def test_two_receivers_with_one_name_on_one_daemon_are_both_published(self):
        b = self.browser()
        first = self.receiver("QM Sd Twin")
        e1 = b.resolved("QM Sd Twin")
        second = self.receiver("QM Sd Twin", join=first.proc.pid)
        e2 = b.resolved("QM Sd Twin #2")
        self.assertEqual(e1["port"], self.listening_port(first))
        self.assertEqual(e2["port"], self.listening_port(second))
        self.assertIn('trying "QM Sd Twin #2"', self.stderr_of(second))

    def test_the_same_name_on_another_host_gives_one_of_them_the_next_name(self):
        b = self.browser()
        first = self.receiver("QM Sd Pair")
        b.resolved("QM Sd Pair")
        work_b = os.path.join(self.work, "b")
        os.makedirs(work_b)
        other = Receiver(args=["--folder", os.path.join(work_b, "out"), "--name", "QM Sd Pair"],
                         prefix=self.net.with_daemon(self.net.b, work_b, "qmhostb"))
        self.cleanups.append(other.stop)
        other.wait_line(r"^READY ")
        e2 = b.resolved("QM Sd Pair #2")
        self.assertEqual(e2["port"], self.listening_port(other))
        self.assertIn(self.net.B_ADDR, e2["addresses"])
        self.assertIn('"QM Sd Pair #2"', self.stderr_of(other))
        self.assertIsNone(first.proc.poll())

    def test_no_daemon_is_a_failure_naming_the_missing_service_before_any_ready(self):
        r = self.receiver("QM Sd None", daemon=False, ready=False)
        line = r.wait_line(r"^FAILED ")
        self.assertIn("avahi-daemon", line)
        self.assertEqual(r.proc.wait(timeout=WAIT), 1)
        r.join_output()
        self.assertEqual([l.split(" ")[0] for l in r.lines], ["Waiting", "FAILED"])

    def test_daemon_restarted_gets_the_service_registered_again(self):
        r = self.receiver("QM Sd Again")
        first = self.browser()
        first.resolved("QM Sd Again")
        os.kill(self.avahi_pid(), signal.SIGKILL)
        time.sleep(1.0)
        self.assertIsNone(r.proc.poll())  # the receiver keeps running
        # The same daemon again, in the receiver's own namespaces (its
        # killed predecessor left its pid file behind).
        again = subprocess.Popen(
            ["nsenter", "-t", str(r.proc.pid), "-m", "-n", "-u", "sh", "-c",
             'rm -f /run/avahi-daemon/pid && exec avahi-daemon --no-drop-root --no-chroot '
             '--no-rlimits -f "$0"', os.path.join(self.work, "avahi.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs(os.path.join(self.work, "again"))
        with open(os.path.join(self.work, "again", "avahi.pid"), "w") as f:
            f.write(str(again.pid))  # counted in tearDown
        self.cleanups.append(lambda: (again.kill(), again.wait(timeout=WAIT)))
        back = time.monotonic()
        fresh = self.browser()
        e = fresh.resolved("QM Sd Again", timeout=30)
        figure("dns_sd: daemon back to resolvable %.2f s" % (e["t"] - back))
        self.assertEqual(e["port"], self.listening_port(r))
        err = self.stderr_of(r)
        self.assertIn("went away", err)

    def test_device_simulator_lists_over_this_backend(self):
        r = self.receiver("QM Sd Listed")
        port = self.listening_port(r)
        work_b = os.path.join(self.work, "b")
        os.makedirs(work_b)
        out = subprocess.run(
            self.net.with_daemon(self.net.b, work_b, "qmhostb") +
            [DEVICE, "list", "--browse-time", "6"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("QM Sd Listed\t%s:%d" % (self.net.A_ADDR, port), out.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
