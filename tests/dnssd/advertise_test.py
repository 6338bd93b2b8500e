"""DNS-SD advertisement seen from another host: the receiver runs in one
network namespace, an independent client (Debian's python3-zeroconf) in
another, joined by a veth link, as a capture device on the same network
would be. Covers the embedded mDNS stack, the system daemon (dbus and
avahi-daemon started inside the test's own mount and network namespaces),
the move to the embedded stack when the daemon dies, name conflicts, and the
withdrawal when the heartbeat or a stop signal ends the receiver.

Needs root inside a private network namespace (netns-run). Every wait is
bounded; every namespace, daemon and process made here is removed again.
Timings are printed on standard error as "FIGURE ..." lines.
"""

import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import hosts
from harness import WAIT, RECEIVER, Device, Receiver, frame, hello_payload, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSE = os.path.join(HERE, "zc_browse.py")
PROBE = os.environ.get("QM_DNSSD_PROBE", "dnssd_probe")  # the receiver's own browser
PYTHON = "/usr/bin/python3"  # Debian's, which has the zeroconf module
TYPE = "_quillmarsh._tcp"
# Lines the receiver itself writes; nothing from the mDNS libraries may
# appear on its standard output.
OWN_LINE = ("Waiting for devices", "READY ", "CONNECTED ", "CONN FAILED ", "CONN CLOSED ",
            "HELLO ", "HEARTBEAT ")


def setUpModule():
    hosts.require_linux("network namespaces and avahi-daemon")
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root (run inside netns-run)")
    if not os.path.exists(PYTHON):
        raise unittest.SkipTest("needs Debian's python3 with zeroconf")


def figure(text):
    print("FIGURE " + text, file=sys.stderr, flush=True)


def avahi_daemons():
    """pid -> network namespace inode of every running avahi-daemon (not
    counting dead ones that wait to be reaped)."""
    out = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            comm, rest = stat.split("(", 1)[1].rsplit(")", 1)
            if comm != "avahi-daemon" or rest.split()[0] in "ZX":
                continue
            out[int(pid)] = os.stat("/proc/%s/ns/net" % pid).st_ino
        except OSError:
            continue
    return out


def daemons_started_in(work):
    """The pids of the mDNS daemons that with_daemon.sh started for this
    test (it records each one under the test's work folder)."""
    pids = set()
    for folder, _, files in os.walk(work):
        if "avahi.pid" in files:
            with open(os.path.join(folder, "avahi.pid")) as f:
                pids.add(int(f.read()))
    return pids


def with_default_stop_signals():
    """For a child: the stop signals at their default action, whatever the
    test runner was started with (a receiver keeps a signal it was started to
    ignore ignored)."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


class Browser:
    """zc_browse.py running in namespace `ns`; events are parsed JSON."""

    def __init__(self, ns, limit=60):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, PYTHON, BROWSE, TYPE, str(limit)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.events = []
        self._buf = b""
        self.wait(lambda e: e["event"] == "ready")

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return
        r, _, _ = select.select([self.proc.stdout], [], [], left)
        if not r:
            return
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
            return
        self._buf += chunk
        while b"\n" in self._buf:
            line, self._buf = self._buf.split(b"\n", 1)
            self.events.append(json.loads(line))

    def wait(self, pred, timeout=WAIT, start=0):
        """The first event at index >= start that satisfies `pred`."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events[start:]:
                if pred(e):
                    return e
            if time.monotonic() >= deadline:
                raise AssertionError("no such event within %.0f s; events: %r"
                                     % (timeout, self.events))
            self._read(deadline)

    def resolved(self, name, timeout=WAIT, start=0):
        return self.wait(lambda e: e["event"] == "resolved" and e["name"] == name,
                         timeout, start)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()


class DnssdTest(unittest.TestCase):

    def setUp(self):
        self.net = hosts.mdns_pair()
        self.work = tempfile.mkdtemp(prefix="qm-dnssd-")
        self.cleanups = []
        self.own_ns = os.stat("/proc/self/ns/net").st_ino
        self.daemons_before = set(avahi_daemons())

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        # Only the daemons this test started count (other tests on the machine
        # run their own, in their own namespaces): each ran in one of this
        # test's namespaces and ends with them, and none appeared in the
        # namespace the test itself runs in.
        ours = {os.stat("/run/netns/" + ns).st_ino for ns in (self.net.a, self.net.b)}
        started = daemons_started_in(self.work)
        running = avahi_daemons()
        stray = {pid: ns for pid, ns in running.items()
                 if (pid in started and ns not in ours)
                 or (ns == self.own_ns and pid not in self.daemons_before)}
        self.net.__exit__(None, None, None)
        deadline = time.monotonic() + WAIT
        while started & set(avahi_daemons()) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = started & set(avahi_daemons())
        subprocess.run(["rm", "-rf", self.work], timeout=20)
        self.assertEqual(stray, {}, "avahi-daemon outside the test's namespaces")
        self.assertEqual(left, set(), "avahi-daemon outlived the test's namespaces")

    def browser(self, ns):
        b = Browser(ns)
        self.cleanups.append(b.close)
        return b

    def receiver(self, ns, name, hostname, daemon=False, heartbeat=None, join=None):
        """A receiver in `ns`. With `daemon`, it gets a bus and an
        avahi-daemon of its own; `join` is the pid of a receiver whose
        mount, network and UTS namespaces (and so daemon) it shares."""
        if join is not None:
            prefix = ["nsenter", "-t", str(join), "-m", "-n", "-u"]
        elif daemon:
            prefix = self.net.with_daemon(ns, self.work, hostname)
        else:
            prefix = self.net.without_daemon(ns, hostname)
        folder = os.path.join(self.work, "out-%s-%d" % (hostname, len(self.cleanups)))
        args = ["--folder", folder, "--name", name]
        if heartbeat:
            args += ["--heartbeat", heartbeat]
        r = Receiver(args=args, prefix=prefix, preexec_fn=with_default_stop_signals)
        self.cleanups.append(r.stop)
        r.wait_line(r"^READY ")
        r.started = time.monotonic()  # listening; the advertisement starts now
        return r

    def stderr_of(self, r, timeout=2.0):
        """Standard error of an ended or killed receiver."""
        if r.proc.poll() is None:
            r.proc.kill()
        r.proc.wait(timeout=WAIT)
        r.join_output()
        return r.stderr_text()

    def assert_own_lines_only(self, r):
        r.collect(0.2)
        for line in r.lines:
            self.assertTrue(line.startswith(OWN_LINE), "foreign line on stdout: %r" % line)

    def uses_embedded_stack(self, r):
        """Whether the receiver holds the mDNS port itself (the embedded
        stack) rather than leaving it to a daemon."""
        out = subprocess.run(["nsenter", "-t", str(r.proc.pid), "-n", "ss", "-Hulnp"],
                             capture_output=True, text=True, timeout=20).stdout
        return any(":5353 " in l and "pid=%d," % r.proc.pid in l for l in out.splitlines())

    def assert_quiet_and_port_unprinted(self, r, port, warnings=()):
        """Standard error holds nothing but the expected warnings, and no
        output shows the listening port."""
        err = self.stderr_of(r)
        self.assertEqual([l for l in err.splitlines() if not l.startswith(warnings)]
                         if warnings else err.splitlines(), [], err)
        self.assertNotRegex(err + "\n".join(l for l in r.lines
                                              if not l.startswith(("CONNECTED ", "CONN "))),
                            r"\b%d\b" % port)
        return err

    def listening_port(self, r):
        out = subprocess.run(["nsenter", "-t", str(r.proc.pid), "-n", "ss", "-Htlnp"],
                             capture_output=True, text=True, timeout=20).stdout
        for line in out.splitlines():
            if "pid=%d," % r.proc.pid in line:
                return int(line.split()[3].rsplit(":", 1)[1])
        self.fail("receiver is not listening")

    def connect_and_greet(self, r, event):
        """Connects from host b to the resolved IPv4 address and port, sends
        a hello and waits for the receiver to report the connection."""
        v4 = [a for a in event["addresses"] if ":" not in a]
        self.assertTrue(v4, event)
        sock = self.net.connect_from_b(event["port"]) if v4[0] == self.net.A_ADDR else None
        self.assertIsNotNone(sock, "resolved to %r, not host a" % v4)
        dev = Device(sock)
        try:
            dev.send(frame(3, hello_payload('{"name":"t"}')))
            r.wait_line(r"^CONNECTED ")
        finally:
            dev.close()

    # -- tests ---------------------------------------------------------

    def test_embedded_stack_is_resolvable_and_reachable(self):
        b = self.browser(self.net.b)
        r = self.receiver(self.net.a, "QM Studio \u00e9", "qmhosta")
        e = b.resolved("QM Studio \u00e9")
        figure("embedded: start to resolvable %.2f s" % (e["t"] - r.started))
        self.assertEqual(e["port"], self.listening_port(r))
        self.assertEqual(e["server"], "qmhosta.local.")
        self.assertTrue(self.uses_embedded_stack(r))
        self.connect_and_greet(r, e)
        self.assert_own_lines_only(r)
        self.assert_quiet_and_port_unprinted(r, e["port"])

    def test_a_name_too_long_for_one_label_is_shortened_not_refused(self):
        b = self.browser(self.net.b)
        r = self.receiver(self.net.a, "\u00dc" * 40, "qmhosta")  # 80 bytes
        e = b.resolved("\u00dc" * 31)  # 62 bytes: whole characters only
        self.assertEqual(e["port"], self.listening_port(r))
        self.assertIn("cannot be carried", self.stderr_of(r))

    def test_control_characters_in_the_name_are_published_as_spaces(self):
        b = self.browser(self.net.b)
        r = self.receiver(self.net.a, "QM\tTab", "qmhosta")
        e = b.resolved("QM Tab")
        self.assertEqual(e["port"], self.listening_port(r))
        self.assertTrue(any(l.startswith("READY QM\tTab \u2192 ") for l in r.lines), r.lines)
        names = [ev["name"] for ev in b.events if "name" in ev]
        self.assertEqual([n for n in names if any(c < " " or "\x7f" <= c <= "\x9f" for c in n)],
                         [], names)
        self.assertIn('instance name "QM\\tTab" cannot be carried; using "QM Tab"',
                      self.stderr_of(r))

    def test_daemon_then_embedded_stack_when_the_daemon_dies(self):
        b = self.browser(self.net.b)
        r = self.receiver(self.net.a, "QM Daemon", "qmhosta", daemon=True)
        e = b.resolved("QM Daemon")
        figure("daemon: start to resolvable %.2f s" % (e["t"] - r.started))
        port = self.listening_port(r)
        self.assertEqual(e["port"], port)
        self.assertFalse(self.uses_embedded_stack(r))
        with open(os.path.join(self.work, "avahi.pid")) as f:
            avahi = int(f.read())
        killed = time.monotonic()
        os.kill(avahi, signal.SIGKILL)
        # A browser started afterwards can only learn of the service from
        # the embedded stack.
        time.sleep(0.3)
        fresh = self.browser(self.net.b)
        e2 = fresh.resolved("QM Daemon")
        figure("daemon killed to resolvable through the embedded stack %.2f s"
               % (e2["t"] - killed))
        self.assertEqual(e2["port"], port)
        self.assertTrue(self.uses_embedded_stack(r))
        self.connect_and_greet(r, e2)
        self.assert_own_lines_only(r)
        err = self.assert_quiet_and_port_unprinted(r, port, warnings=("dnssd: ",))
        self.assertIn("moving to the embedded mDNS stack", err)

    def test_name_conflict_between_two_hosts_gives_the_alternative_name(self):
        b = self.browser(self.net.b)
        # The same host name as well: the second host takes the alternative
        # host name too.
        first = self.receiver(self.net.a, "QM Twin", "qmtwin")
        b.resolved("QM Twin")
        second = self.receiver(self.net.b, "QM Twin", "qmtwin")
        e2 = b.resolved("QM Twin #2")
        e1 = b.resolved("QM Twin")
        self.assertEqual(e1["port"], self.listening_port(first))
        self.assertEqual(e2["port"], self.listening_port(second))
        self.assertIn(self.net.A_ADDR, e1["addresses"])
        self.assertIn(self.net.B_ADDR, e2["addresses"])
        self.assertEqual(e1["server"], "qmtwin.local.")
        self.assertEqual(e2["server"], "qmtwin-2.local.")
        self.assert_own_lines_only(second)
        self.assertIn('trying "QM Twin #2"', self.stderr_of(second))

    def test_two_receivers_on_one_daemon_take_distinct_names(self):
        b = self.browser(self.net.b)
        first = self.receiver(self.net.a, "QM Shared", "qmhosta", daemon=True)
        b.resolved("QM Shared")
        second = self.receiver(self.net.a, "QM Shared", "qmhosta", join=first.proc.pid)
        e2 = b.resolved("QM Shared #2")
        self.assertEqual(e2["port"], self.listening_port(second))
        self.assertFalse(self.uses_embedded_stack(second))
        self.assertIn('trying "QM Shared #2"', self.stderr_of(second))

    def test_a_stopped_daemon_costs_a_bounded_wait_at_start_and_at_withdrawal(self):
        b = self.browser(self.net.b)
        beat = os.path.join(self.work, "no-such-heartbeat")
        first = self.receiver(self.net.a, "QM Hung A", "qmhosta", daemon=True, heartbeat=beat)
        b.resolved("QM Hung A")
        with open(os.path.join(self.work, "avahi.pid")) as f:
            avahi = int(f.read())
        os.kill(avahi, signal.SIGSTOP)  # alive on the bus, answering nothing
        t0 = time.monotonic()
        second = self.receiver(self.net.a, "QM Hung B", "qmhosta", join=first.proc.pid)
        figure("stopped daemon: start to READY %.2f s" % (time.monotonic() - t0))
        self.assertLess(time.monotonic() - t0, 3.0)
        e = b.resolved("QM Hung B")
        self.assertEqual(e["port"], self.listening_port(second))
        self.assertTrue(self.uses_embedded_stack(second))
        # The first receiver's heartbeat ends it; withdrawing from the
        # stopped daemon must not hold up the exit.
        first.wait_line(r"^HEARTBEAT lost")
        t1 = time.monotonic()
        self.assertEqual(first.proc.wait(timeout=5), 0)
        figure("stopped daemon: heartbeat line to exit %.2f s" % (time.monotonic() - t1))
        self.assertIn("does not answer", self.stderr_of(first))

    def test_mdns_port_held_exclusively_is_a_listener_failure(self):
        holder = subprocess.Popen(
            ["ip", "netns", "exec", self.net.a, PYTHON, "-c",
             "import socket, sys, time\n"
             "a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(('', 5353))\n"
             "b = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
             "b.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1); b.bind(('', 5353))\n"
             "print('held', flush=True); time.sleep(60)\n"],
            stdout=subprocess.PIPE)
        self.cleanups.append(lambda: (holder.kill(), holder.wait(timeout=WAIT),
                                      holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), b"held")
        r = Receiver(args=["--folder", os.path.join(self.work, "out"), "--name", "QM Held"],
                     prefix=self.net.without_daemon(self.net.a, "qmhosta"))
        self.cleanups.append(r.stop)
        r.wait_line(r"^FAILED .*mDNS")
        self.assertEqual(r.proc.wait(timeout=WAIT), 1)

    def test_an_interface_that_comes_up_later_is_used(self):
        b = self.browser(self.net.b)
        hosts.run("ip", "-n", self.net.a, "link", "set", self.net.va, "down")
        r = self.receiver(self.net.a, "QM Late", "qmhosta")
        time.sleep(1.0)
        self.assertIsNone(r.proc.poll())
        up = time.monotonic()
        hosts.run("ip", "-n", self.net.a, "link", "set", self.net.va, "up")
        e = b.resolved("QM Late")
        figure("interface up to resolvable %.2f s" % (e["t"] - up))
        self.assertEqual(e["port"], self.listening_port(r))
        self.assertFalse([l for l in r.lines if l.startswith("FAILED")])

    def test_own_browser_through_a_daemon_and_after_its_loss(self):
        r = self.receiver(self.net.a, "QM Seen", "qmhosta")
        port = self.listening_port(r)
        work_b = os.path.join(self.work, "b")
        os.makedirs(work_b)
        probe = subprocess.Popen(
            self.net.with_daemon(self.net.b, work_b, "qmhostb") + [PROBE, TYPE, "40"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: (probe.kill(), probe.wait(timeout=WAIT),
                                      probe.stdout.close()))
        lines = []

        def wait_line(prefix):
            deadline = time.monotonic() + WAIT
            while True:
                for i, l in enumerate(lines):
                    if l.startswith(prefix):
                        del lines[: i + 1]
                        return l
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, "no %r from the probe" % prefix)
                if select.select([probe.stdout], [], [], left)[0]:
                    l = probe.stdout.readline().decode()
                    self.assertTrue(l, "probe ended")
                    lines.append(l.rstrip("\n"))

        self.assertEqual(wait_line("backend "), "backend daemon")
        want = "resolved %d 10.77.0.1 QM Seen" % port
        self.assertEqual(wait_line("resolved %d 10.77.0.1 " % port), want)
        with open(os.path.join(work_b, "avahi.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        # The embedded stack takes over and finds the service again.
        self.assertEqual(wait_line("resolved %d 10.77.0.1 " % port), want)

    def check_heartbeat_withdraws(self, daemon, frozen_loop=False):
        b = self.browser(self.net.b)
        # A heartbeat file that never exists: the first check, 5 s after
        # start-up, ends the receiver.
        beat = os.path.join(self.work, "no-such-heartbeat")
        name = "QM Beat %s%s" % ("daemon" if daemon else "embedded",
                                 " frozen" if frozen_loop else "")
        r = self.receiver(self.net.a, name, "qmhosta", daemon=daemon, heartbeat=beat)
        b.resolved(name)
        if frozen_loop:
            # The main loop never gets to the shutdown: the watchdog's own
            # fallback must withdraw the advertisement.
            hosts.freeze_main_thread(r.proc.pid)
        r.wait_line(r"^HEARTBEAT lost", timeout=WAIT)
        lost = time.monotonic()
        gone = b.wait(lambda e: e["event"] == "removed" and e["name"] == name, timeout=10)
        figure("%s: heartbeat cancel to removal seen %.3f s"
               % ("daemon" if daemon else "embedded", gone["t"] - lost))
        self.assertEqual(r.proc.wait(timeout=WAIT), 0)

    def test_heartbeat_loss_withdraws_the_embedded_advertisement(self):
        self.check_heartbeat_withdraws(daemon=False)

    def test_heartbeat_loss_withdraws_the_daemon_advertisement(self):
        self.check_heartbeat_withdraws(daemon=True)

    def test_heartbeat_fallback_withdraws_while_the_main_loop_is_held(self):
        self.check_heartbeat_withdraws(daemon=False, frozen_loop=True)

    def test_a_stop_signal_withdraws_then_ends_the_receiver_by_that_signal(self):
        b = self.browser(self.net.b)
        cases = [(signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGHUP, False),
                 (signal.SIGTERM, True)]
        for sig, daemon in cases:
            with self.subTest(signal=sig.name, daemon=daemon):
                name = "QM Stop %s%s" % (sig.name, " daemon" if daemon else "")
                r = self.receiver(self.net.a, name, "qmhosta", daemon=daemon)
                start = len(b.events)
                b.resolved(name, start=start)
                sent = time.monotonic()
                os.kill(r.proc.pid, sig)
                self.assertEqual(r.proc.wait(timeout=WAIT), -sig)
                ended = time.monotonic()
                gone = b.wait(lambda e: e["event"] == "removed" and e["name"] == name,
                              timeout=10, start=start)
                figure("%s%s: signal to exit %.3f s, to removal seen %.3f s"
                       % (sig.name, " (daemon)" if daemon else "", ended - sent,
                          gone["t"] - sent))
                self.assertLess(ended - sent, 1.0)
                r.stop()


if __name__ == "__main__":
    unittest.main()
