"""The receiver process as the plug-in and devices see it: command line and
exit statuses, start-up lines and the first status file, connection
lifecycle lines, the active connection in the status file, and reading that
survives bad or hostile frames.
"""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (RECEIVER, WAIT, Receiver, file_payload, frame, hello_payload, native_path,
                     receiver_on_windows, sanitized, skip_on_windows, started_port, wait_for,
                     warnings_of)


class CommandLine(unittest.TestCase):
    def test_missing_folder_exits_2_before_touching_anything(self):
        cases = [
            [],
            ["--folder"],
            ["--folder", ""],
            ["--name", "--folder", "/x"],
            ["--folder=/x"],
            ["--heartbeat", "hb", "--bogus"],
        ]
        for args in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as cwd:
                p = subprocess.run([RECEIVER] + args, cwd=cwd, capture_output=True,
                                   timeout=WAIT)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stderr, b"ERROR: missing --folder\n")
                self.assertEqual(p.stdout, b"")
                self.assertEqual(os.listdir(cwd), [])

    def test_last_folder_wins_and_unknown_arguments_are_passed_over(self):
        with tempfile.TemporaryDirectory() as cwd:
            args = ["--bogus", "--folder", "a", "-v", "--folder", "b", "--name", "n1"]
            with Receiver(args=args, cwd=cwd) as r:
                r.wait_line(r"^READY n1 \u2192 b$")
                self.assertTrue(os.path.isdir(os.path.join(cwd, "b")))
                self.assertFalse(os.path.exists(os.path.join(cwd, "a")))


class StartUp(unittest.TestCase):
    def test_first_lines_and_first_status_file(self):
        with Receiver() as r:
            r.wait_line("^READY ")
            self.assertEqual(r.lines[0], "Waiting for devices\u2026 (Ctrl-C to exit)")
            self.assertEqual(r.lines[1], "READY qm-test \u2192 " + native_path(r.folder))
            with open(os.path.join(r.folder, ".quillmarsh-status.json"), "rb") as f:
                raw = f.read()
            self.assertFalse(raw.endswith(b"\n"))
            self.assertNotIn(b" ", raw)
            self.assertEqual(r.status(),
                             {"connected": False, "camera": "", "folder": native_path(r.folder)})
            d = r.connect()
            d.send(frame(3, hello_payload('{"name":"t"}')))
            r.wait_line("^HELLO t$")
            port, peer = r.port(), d.sock.getsockname()[1]
            r.stop()
            # Standard error is for warnings and errors only, and the port is
            # never printed: devices learn it only from the advertisement.
            self.assertEqual(warnings_of(r), [])
            out = "\n".join(r.lines).replace(":%d" % peer, ":PEER")
            self.assertNotRegex(out, r"\b%d\b" % port)

    def test_closed_standard_output_ends_the_receiver_at_its_next_line(self):
        # The default action for a broken pipe (on Windows, which has none,
        # the exit the receiver makes itself): a plug-in that dies takes its
        # receiver along instead of leaving it running without a reader.
        broken_pipe = 109 if receiver_on_windows() else -signal.SIGPIPE  # ERROR_BROKEN_PIPE
        with tempfile.TemporaryDirectory() as tmp:
            p = subprocess.Popen([RECEIVER, "--folder", os.path.join(tmp, "out")], cwd=tmp,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                for _ in range(2):
                    p.stdout.readline()  # "Waiting for devices…", READY
                p.stdout.close()
                s = socket.create_connection(("127.0.0.1", started_port(p.pid, tmp)),
                                             timeout=WAIT)
                self.assertEqual(p.wait(timeout=WAIT), broken_pipe)
                s.close()
            finally:
                if p.poll() is None:
                    p.kill()
                p.wait(timeout=WAIT)

    def test_relative_folder_is_resolved_for_the_status_file_only(self):
        with tempfile.TemporaryDirectory() as cwd:
            cwd = os.path.realpath(cwd)
            with Receiver(args=["--folder", "photos/day1", "--name", "qm"], cwd=cwd) as r:
                r.wait_line("^READY ")
                self.assertEqual(r.lines[1], "READY qm \u2192 " + native_path("photos/day1"))
                st = wait_for(lambda: os.path.exists(os.path.join(cwd, "photos/day1/.quillmarsh-status.json")))
                self.assertTrue(st)
                with open(os.path.join(cwd, "photos/day1/.quillmarsh-status.json")) as f:
                    self.assertEqual(json.load(f)["folder"], native_path(cwd + "/photos/day1"))

    @skip_on_windows("Wine makes no symbolic links")
    def test_folder_through_a_symbolic_link_is_the_one_the_system_resolves(self):
        # link/../out is real/out (the system resolves ".." after the link),
        # not ./out as a lexical tidying would make it.
        with tempfile.TemporaryDirectory() as cwd:
            cwd = os.path.realpath(cwd)
            os.makedirs(os.path.join(cwd, "real", "sub"))
            os.symlink(os.path.join(cwd, "real", "sub"), os.path.join(cwd, "link"))
            out = os.path.join(cwd, "real", "out")
            with Receiver(args=["--folder", "link/../out/", "--name", "qm"], cwd=cwd) as r:
                r.wait_line("^READY qm \u2192 link/../out/$")
                status = os.path.join(out, ".quillmarsh-status.json")
                wait_for(lambda: os.path.exists(status))
                with open(status) as f:
                    self.assertEqual(json.load(f)["folder"], cwd + "/link/../out")
                d = r.connect()
                d.send(frame(1, file_payload("a.jpg", b"photo")))
                r.wait_line("^RECEIVED ")
                with open(os.path.join(out, "a.jpg"), "rb") as f:
                    self.assertEqual(f.read(), b"photo")
                self.assertFalse(os.path.exists(os.path.join(cwd, "out")))

    def test_folder_that_cannot_be_created_still_serves_and_says_why(self):
        # A folder below a regular file: no system can create it.
        with tempfile.TemporaryDirectory() as tmp:
            open(os.path.join(tmp, "file"), "wb").close()
            folder = os.path.join(tmp, "file", "sub")
            with Receiver(args=["--folder", folder, "--name", "qm"]) as r:
                r.wait_line("^READY qm \u2192 %s$" % re.escape(native_path(folder)))
                self.assertEqual(r.lines[0], "Waiting for devices\u2026 (Ctrl-C to exit)")
                d = r.connect()
                r.wait_line("^CONNECTED ")
                d.close()
                r.wait_line("^CONN CLOSED ")
                self.assertIsNone(r.proc.poll())
                self.assertEqual(len(warnings_of(r)), 1, r.stderr_text())
                self.assertRegex(warnings_of(r)[0],
                                 r"^could not create folder %s: \S.*$" % re.escape(native_path(folder)))

    def test_default_name_is_the_host_name(self):
        with tempfile.TemporaryDirectory() as cwd:
            with Receiver(args=["--folder", "out"], cwd=cwd) as r:
                line = r.wait_line("^READY ")
                host = socket.gethostname()
                if sys.platform == "darwin" and host.endswith(".local"):
                    host = host[:-len(".local")]  # the mDNS domain, not part of the name
                self.assertEqual(line, "READY %s \u2192 out" % host)


class Lifecycle(unittest.TestCase):
    def test_connect_and_close_follow_the_status_file(self):
        with Receiver() as r:
            r.wait_line("^READY ")
            d = r.connect()
            line = r.wait_line("^CONNECTED ")
            local = d.sock.getsockname()
            self.assertTrue(line.endswith(":%d" % local[1]), line)
            wait_for(lambda: r.status()["connected"])
            self.assertEqual(r.status()["camera"], "")
            d.close()
            self.assertEqual(r.wait_line("^CONN CLOSED "), "CONN CLOSED " + line[len("CONNECTED "):])
            wait_for(lambda: not r.status()["connected"])

    def test_reset_reports_failed_then_closed(self):
        with Receiver() as r:
            r.wait_line("^READY ")
            d = r.connect()
            r.wait_line("^CONNECTED ")
            d.send(frame(4, b"x")[:6])
            time.sleep(0.1)
            d.reset()
            r.wait_line("^CONN FAILED ")
            r.wait_line("^CONN CLOSED ")
            wait_for(lambda: not r.status()["connected"])

    @staticmethod
    def connect_two(r):
        """Devices A then B; B, the later one, is active."""
        r.wait_line("^READY ")
        a = r.connect()
        r.wait_line("^CONNECTED ")
        b = r.connect()
        wait_for(lambda: r.count("CONNECTED ") == 2)
        return a, b

    def test_only_the_active_connection_clears_the_status(self):
        with Receiver() as r:
            a, b = self.connect_two(r)
            # A closes: B stays active, the status still says connected.
            a.close()
            r.wait_line("^CONN CLOSED ")
            r.collect(0.5)
            self.assertTrue(r.status()["connected"])
            # B, the active one, closes: not connected.
            b.close()
            wait_for(lambda: r.count("CONN CLOSED ") == 2)
            wait_for(lambda: not r.status()["connected"])

    def test_active_closing_leaves_others_unpromoted(self):
        with Receiver() as r:
            a, b = self.connect_two(r)
            b.close()
            r.wait_line("^CONN CLOSED ")
            wait_for(lambda: not r.status()["connected"])
            r.collect(0.5)
            self.assertFalse(r.status()["connected"])  # A is open but not promoted
            a.close()
            wait_for(lambda: r.count("CONN CLOSED ") == 2)


class Reading(unittest.TestCase):
    def test_frames_without_a_handler_are_skipped(self):
        with Receiver() as r:
            r.wait_line("^READY ")
            d = r.connect()
            r.wait_line("^CONNECTED ")
            jpeg = b"\xff\xd8" + os.urandom(1000)
            d.send(frame(4, b"0123456789") + frame(6, b'{"cmd":"x"}') + frame(200, b"abc")
                   + frame(0) + frame(5, jpeg))
            live = os.path.join(r.folder, ".quillmarsh-live.jpg")
            wait_for(lambda: os.path.exists(live))
            with open(live, "rb") as f:
                self.assertEqual(f.read(), jpeg)

    def test_bad_header_stops_reading_but_close_is_still_reported(self):
        for header in (b"QM\x02\x05\x00\x00\x00\x00", b"MQ\x01\x05\x00\x00\x00\x00"):
            with self.subTest(header=header), Receiver() as r:
                r.wait_line("^READY ")
                d = r.connect()
                r.wait_line("^CONNECTED ")
                # Everything after the bad header stays unread: it could have
                # been a live frame, but no file appears.
                d.send(header + frame(5, b"\xff\xd8jpeg"))
                r.collect(1.5)
                self.assertFalse(os.path.exists(os.path.join(r.folder, ".quillmarsh-live.jpg")))
                self.assertFalse(any(l.startswith("CONN") and "CONNECTED" not in l for l in r.lines))
                self.assertTrue(r.status()["connected"])
                d.close()
                r.wait_line("^CONN CLOSED ", timeout=5)

    def test_stopped_connections_give_back_their_read_buffers(self):
        # Each device fills its connection's read-ahead (a frame nobody
        # handles), greets, then sends a bad header: its chain stops, the
        # connection stays open, and what it read ahead is of no more use.
        with Receiver() as r:
            r.wait_line("^READY ")
            before = r.rss_kib()
            burst = (frame(4, b"\xa5" * (240 << 10)) + frame(3, hello_payload('{"name":"d"}'))
                     + b"QM\x02\x05\x00\x00\x00\x00")
            devices = [r.connect() for _ in range(100)]
            for d in devices:
                d.send(burst)
            wait_for(lambda: r.count("HELLO d") == 100)
            if sanitized(r):
                self.skipTest("the sanitizers' quarantine holds freed memory")
            try:
                wait_for(lambda: r.rss_kib() - before < 8 * 1024, timeout=5)
            except AssertionError:
                self.fail("RSS grew by %d KiB with 100 stopped connections"
                          % (r.rss_kib() - before))
            self.assertIsNone(r.proc.poll())

    def test_huge_declared_length_does_not_grow_memory(self):
        with Receiver() as r:
            r.wait_line("^READY ")
            d = r.connect()
            r.wait_line("^CONNECTED ")
            before = r.rss_kib()
            d.send(b"QM\x01\x05" + struct.pack("<I", 0xFFFFFFFF))
            chunk = b"\0" * (1 << 20)
            for _ in range(256):  # 256 MiB of the declared 4 GiB
                d.send(chunk)
            wait_for(lambda: r.rss_kib() > 0)
            grown = r.rss_kib() - before
            self.assertLess(grown, 32 * 1024, "RSS grew by %d KiB" % grown)
            d.close()
            r.wait_line("^CONN CLOSED ")
            self.assertIsNone(r.proc.poll())

    def test_many_devices_and_garbage_do_not_end_the_process(self):
        with Receiver() as r:
            r.wait_line("^READY ")
            devices = [r.connect() for _ in range(50)]
            for i, d in enumerate(devices):
                d.send(os.urandom(64 + i))
            for d in devices[::2]:
                d.reset()
            for d in devices[1::2]:
                d.close()
            # Connections are accepted in order: once a new device's is,
            # every earlier one has been taken. Linux hands over each one
            # that was closed or reset while it waited to be accepted; under
            # Wine some of them never reach the program (no accept, not even
            # a failed one, completes for them).
            late = r.connect()
            r.wait_line("^CONNECTED .*:%d$" % late.sock.getsockname()[1])
            accepted = r.count("CONNECTED ") - 1
            if not receiver_on_windows():
                self.assertEqual(accepted, 50)
            wait_for(lambda: r.count("CONN CLOSED ") == accepted)
            self.assertIsNone(r.proc.poll())
            known = ("Waiting for devices", "READY ", "CONNECTED ", "CONN FAILED ",
                     "CONN CLOSED ")
            for line in r.lines:
                self.assertTrue(line.startswith(known), line)


if __name__ == "__main__":
    unittest.main()
