"""The device simulator against the real receiver: what `send` puts on the
wire ends up in the output folder by the time the simulator exits, `listen`
prints each relayed command as one JSON line, `load` reports one result line
for files that really arrived, DNS-SD finds the receiver by name, and every
failure is one line with the documented exit status.
"""

import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import WAIT, Receiver, native_path, skip_on_windows, wait_for

DEVICE = os.environ.get("QM_DEVICE", "quillmarsh-device")


def device(*args, timeout=WAIT):
    return subprocess.run([DEVICE] + [str(a) for a in args], capture_output=True,
                          timeout=timeout)


def line_from(proc, timeout=WAIT):
    """The next line of the process's standard output, waiting at most
    `timeout`. A thread reads it: Windows cannot wait for a pipe with
    select()."""
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if not line:
        raise AssertionError("no output line within %.0f s" % timeout)
    return line[0]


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

    def test_paths_with_letters_beyond_ascii(self):
        # Letters outside any one ANSI code page (Latin, Greek, CJK) in the
        # folders and the names of a photo, a state file and live frames.
        r = self.receiver()
        photo = self.write("Fotos \u00e9t\u00e9 \u03b1 \u5199\u771f/\u00c4hre \u5199.jpg",
                           b"photo")
        state = self.write("\u00e9tat \u03b2/\u72b6\u614b.json", b'{"s":1}')
        self.write("Vorschau \u00fc \u5199/\u00f6 1.jpg", b"frame")
        p = device("send", "--port", r.port(), "--no-hello", photo, "--state-file", state,
                   "--live", self.path("Vorschau \u00fc \u5199"), "--frames", 1)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(read(os.path.join(r.folder, "\u00c4hre \u5199.jpg")), b"photo")
        self.assertEqual(read(os.path.join(r.folder, ".quillmarsh-state.json")), b'{"s":1}')
        self.assertEqual(read(os.path.join(r.folder, ".quillmarsh-live.jpg")), b"frame")

    def test_listen_prints_relayed_commands_until_the_receiver_ends(self):
        r = self.receiver()
        # Unbuffered, so that no line waits in this side's buffer.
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

    def test_send_with_receipts_checks_each_photo(self):
        r = self.receiver()
        big = self.write("a.jpg", os.urandom(700_000))
        small = self.write("b.jpg", b"b")
        empty = self.write("empty.jpg", b"")  # no content: no receipt expected
        p = device("send", "--port", r.port(), "--receipts", "--session", "Day 1", big, small,
                   empty, big)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.decode().splitlines(), [
            '{"cmd":"requestState"}', "stored as Day 1/a.jpg (sha256 ok)",
            "stored as Day 1/b.jpg (sha256 ok)", "stored as Day 1/a-1.jpg (sha256 ok)"])

        # A photo the receiver cannot store (a file where the session folder
        # belongs): its line says why, and the run fails.
        with open(os.path.join(r.folder, "blocked"), "wb") as f:
            f.write(b"not a folder")
        p = device("send", "--port", r.port(), "--receipts", "--session", "blocked", small)
        self.assertEqual(p.returncode, 1, p.stderr)
        lines = p.stdout.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[1], r"^not stored: could not write: .* \(b\.jpg\)$")
        self.assertIn("1 of 1 photos not confirmed as stored", p.stderr.decode())

        p = device("load", "--port", r.port(), "--receipts", "--connections", 2, "--files", 3,
                   "--size", "70K")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout.decode(), r"^RESULT bytes=430080 .* receipts=6\n$")

    def test_send_with_receipts_fails_on_a_digest_that_differs(self):
        # A stand-in receiver that answers as a receiver with receipts does,
        # but with the digest of other bytes.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)

        def out(conn, type_, payload):
            conn.sendall(b"QM\x01" + bytes([type_]) + struct.pack("<I", len(payload)) + payload)

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(WAIT)
                stream = conn.makefile("rb")
                while True:
                    head = stream.read(8)
                    if len(head) < 8:
                        return  # the device's end: close
                    payload = stream.read(struct.unpack("<I", head[4:8])[0])
                    if head[3] == 3:
                        out(conn, 6, b'{"cmd":"requestState"}')
                        out(conn, 8, b'{"event":"receipts","version":1}')
                    elif head[3] == 1:
                        n = struct.unpack("<H", payload[:2])[0]
                        name, data = payload[2:2 + n].decode(), payload[2 + n:]
                        out(conn, 8, json.dumps({
                            "event": "stored", "name": name, "file": name, "session": "",
                            "bytes": len(data),
                            "sha256": hashlib.sha256(data + b"!").hexdigest()}).encode())

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        photo = self.write("a.jpg", b"the bytes sent")
        p = device("send", "--port", listener.getsockname()[1], "--receipts", photo)
        server.join(WAIT)
        self.assertEqual(p.returncode, 1, p.stderr)
        lines = p.stdout.decode().splitlines()
        self.assertEqual(lines[1], "stored as a.jpg (sha256 differs: sent %s, stored %s)" % (
            hashlib.sha256(b"the bytes sent").hexdigest(),
            hashlib.sha256(b"the bytes sent!").hexdigest()))
        self.assertIn("not confirmed as stored", p.stderr.decode())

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
