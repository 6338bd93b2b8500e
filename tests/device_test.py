"""The device simulator against the real receiver: what `send` puts on the
wire ends up in the output folder by the time the simulator exits, `listen`
prints each relayed command as one JSON line, `load` reports one result line
for files that really arrived, DNS-SD finds the receiver by name, and every
failure is one line with the documented exit status.
"""

import json
import os
import re
import select
import socket
import subprocess
import tempfile
import time
import unittest

from harness import WAIT, Receiver, native_path, skip_on_windows, wait_for

DEVICE = os.environ.get("QM_DEVICE", "quillmarsh-device")


def device(*args, timeout=WAIT):
    return subprocess.run([DEVICE] + [str(a) for a in args], capture_output=True,
                          timeout=timeout)


def line_from(proc, timeout=WAIT):
    """The next line of the process's standard output, waiting at most `timeout`."""
    r, _, _ = select.select([proc.stdout], [], [], timeout)
    if not r:
        raise AssertionError("no output line within %.0f s" % timeout)
    return proc.stdout.readline()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DeviceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qm-device-")
        self.addCleanup(self.tmp.cleanup)

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    def write(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def receiver(self, **kw):
        r = Receiver(**kw)
        self.addCleanup(r.stop)
        r.wait_line("^READY ")
        return r

    def test_send_everything_is_stored_when_it_exits(self):
        r = self.receiver()
        big = os.urandom(700_000)  # spans several chunks
        first = self.write("one/a.jpg", big)
        second = self.write("two/a.jpg", b"second")
        self.write("live/1.jpg", b"frame-1")
        self.write("live/2.JPEG", b"frame-2")
        self.write("live/notes.txt", b"not a frame")
        p = device("send", "--port", r.port(), "--name", "Tab", "--camera", "Cam-5",
                   "--session", "Shoot: 1/2", first, second, "--cull", "a.jpg,4,pick,red",
                   "--state", '{"battery":80}', "--live", self.path("live"), "--fps", 100,
                   "--frames", 3)
        self.assertEqual(p.returncode, 0, p.stderr)
        session = os.path.join(r.folder, "Shoot- 1-2")
        # No waiting: exit 0 means the receiver has read and handled everything.
        self.assertEqual(read(os.path.join(session, "a.jpg")), big)
        self.assertEqual(read(os.path.join(session, "a-1.jpg")), b"second")
        self.assertEqual(read(os.path.join(r.folder, ".quillmarsh-cull.tsv")).decode(),
                         "4\t1\tred\t%s\n" % native_path(os.path.join(session, "a-1.jpg")))
        self.assertEqual(read(os.path.join(r.folder, ".quillmarsh-state.json")), b'{"battery":80}')
        self.assertEqual(read(os.path.join(r.folder, ".quillmarsh-live.jpg")), b"frame-1")  # 1, 2, 1
        self.assertEqual(p.stdout, b'{"cmd":"requestState"}\n')
        self.assertIn(b"sent a.jpg (700000 bytes)", p.stderr)
        r.wait_line("^HELLO Tab \u00b7 Cam-5 \u00b7 session: Shoot- 1-2$")

    def test_listen_prints_relayed_commands_until_the_receiver_ends(self):
        r = self.receiver()
        # Unbuffered, so that select() sees every line not yet read.
        proc = subprocess.Popen([DEVICE, "listen", "--port", str(r.port())], bufsize=0,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.kill)
        self.assertEqual(line_from(proc), b'{"cmd":"requestState"}\n')
        with open(os.path.join(r.folder, ".quillmarsh-cmd.txt"), "wb") as f:
            f.write(b'{ "cmd" : "a" }\nnot json\n[1,2]\n')
        self.assertEqual(line_from(proc), b'{"cmd":"a"}\n')
        self.assertEqual(line_from(proc), b"[1,2]\n")
        r.proc.kill()  # the connection ends: listen is done
        self.assertEqual(proc.wait(timeout=WAIT), 0, proc.stderr.read())
        self.assertEqual(proc.stdout.read(), b"")

    def test_load_reports_what_arrived(self):
        r = self.receiver()
        p = device("load", "--port", r.port(), "--connections", 3, "--files", 4, "--size", "100K")
        self.assertEqual(p.returncode, 0, p.stderr)
        m = re.fullmatch(rb"RESULT bytes=1228800 seconds=([0-9.]+) MB/s=[0-9.]+ files/s=[0-9.]+\n",
                         p.stdout)
        self.assertTrue(m, p.stdout)
        self.assertGreater(float(m.group(1)), 0)
        names = sorted(n for n in os.listdir(r.folder) if not n.startswith("."))
        self.assertEqual(names, sorted("c%d-f%d.bin" % (c, f) for c in range(3) for f in range(4)))
        contents = {read(os.path.join(r.folder, n)) for n in names}
        self.assertEqual(len(contents), 1)
        self.assertEqual(len(contents.pop()), 102400)

        p = device("load", "--port", r.port(), "--files", 5, "--size", "1K", "--live")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith(b"RESULT bytes=5120 "), p.stdout)
        self.assertEqual(len(read(os.path.join(r.folder, ".quillmarsh-live.jpg"))), 1024)

    def test_failures_are_one_line_with_their_status(self):
        # A port that nobody listens on.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
        self.addCleanup(s.close)
        cases = [
            (["send", "--no-hello"], 2, "nothing to send"),
            (["launch"], 2, "unknown command"),
            (["load", "--port", "1", "--size", "lots"], 2, "--size"),
            (["send", "--port", closed, "--cull", "x"], 1, "cannot connect"),
            (["send", "--port", closed, self.path("missing.jpg")], 1, "missing.jpg"),
            (["send", "--port", closed, "--state-file", self.path("missing.json")], 1, "missing.json"),
            (["listen", "--port", closed], 1, "cannot connect"),
        ]
        for args, status, mentions in cases:
            with self.subTest(args=args):
                p = device(*args)
                self.assertEqual(p.returncode, status, p.stderr)
                lines = p.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("quillmarsh-device: "), lines)
                self.assertIn(mentions, lines[0])
                self.assertEqual(p.stdout, b"")
        help_ = device("--help")
        self.assertEqual(help_.returncode, 0)
        self.assertIn(b"usage: quillmarsh-device", help_.stdout)

    @skip_on_windows("the stand-in DNS-SD library neither advertises nor browses")
    def test_finds_the_receiver_by_dns_sd(self):
        name = "qm-device-test %d" % os.getpid()
        out = self.path("out")
        r = self.receiver(folder=out, args=["--folder", out, "--name", name])
        p = device("send", "--service", name, "--browse-time", 10, "--no-hello", "--cull", "x")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(read(os.path.join(r.folder, ".quillmarsh-cull.tsv")), b"0\t0\t\tx\n")
        # Both ends run an embedded mDNS stack here (no daemon in the test's
        # namespace), which warns about the other one; list's output is the
        # receivers found and nothing else.
        p = device("list", "--browse-time", 3)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("%s\t127.0.0.1:%d" % (name, r.port()), p.stdout.decode().splitlines())
        self.assertEqual(p.stderr, b"")


if __name__ == "__main__":
    unittest.main()
