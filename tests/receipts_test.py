"""Delivery receipts, as a device sees them: only a connection whose hello
asks with "receipts": 1 gets receipt frames (type 8); the first right after
the hello reply, then one per photo, in the order sent, right after the
photo's RECEIVED or INCOMPLETE line, with the stored name, the session and
the SHA-256 of the bytes stored, or the reason it was not stored. A photo
cut off by the device's end gets none, and nothing else is disturbed.

Runs as root inside a private network namespace (netns-run); the full
volume is a tmpfs in a mount namespace of the test's own. Every wait is
bounded.
"""

import hashlib
import json
import os
import shutil
import socket
import tempfile
import unittest

import hosts
from harness import (WAIT, Receiver, file_payload, frame, hello_payload, skip_on_windows,
                     wait_for)

RECEIPT = 8
COMMAND = 6
KIB = 1024
MIB = 1024 * KIB
REPLY = b'{"cmd":"requestState"}'
RECEIPTS_ON = b'{"event":"receipts","version":1}'


def setUpModule():
    hosts.enter_test_host()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def content(size, seed):
    return (hashlib.sha256(b"%d" % seed).digest() * (size // 32 + 1))[:size]


def hello(obj):
    return frame(3, hello_payload(json.dumps(obj)))


def read_until_end(dev, timeout=WAIT):
    """(type, payload) of every frame the receiver sends until it closes,
    after the device has half-closed."""
    dev.sock.shutdown(socket.SHUT_WR)
    frames = []
    while True:
        dev.sock.settimeout(timeout)
        head = b""
        while len(head) < 8:
            chunk = dev.sock.recv(8 - len(head))
            if not chunk:
                if head:
                    raise AssertionError("connection closed inside a header")
                return frames
            head += chunk
        frames.append((head[3], dev._exact(int.from_bytes(head[4:8], "little"))))


def receipts(frames):
    """The receipt events after the receipts-on event, which must come right
    after the hello reply."""
    types = [t for t, _ in frames]
    assert types[:2] == [COMMAND, RECEIPT], frames[:3]
    assert frames[0][1] == REPLY and frames[1][1] == RECEIPTS_ON, frames[:2]
    rest = frames[2:]
    assert all(t == RECEIPT for t, _ in rest), types
    return [json.loads(p) for _, p in rest]


def outcome_lines(rx, start=0):
    return [l for l in rx.lines[start:] if l.startswith(("RECEIVED ", "INCOMPLETE "))]


class ReceiptsTest(unittest.TestCase):
    def test_only_the_number_one_asks_and_then_the_event_follows_the_reply(self):
        cases = [({}, False), ({"receipts": 0}, False), ({"receipts": True}, False),
                 ({"receipts": "1"}, False), ({"receipts": [1]}, False),
                 ({"receipts": None}, False), ({"receipts": 2}, False),
                 ({"receipts": 1}, True)]
        with Receiver() as rx:
            for obj, on in cases:
                with self.subTest(hello=obj):
                    dev = rx.connect()
                    start = len(rx.lines)
                    dev.send(hello(dict(obj, name="T")) + frame(1, file_payload("p.jpg", b"x")))
                    rx.wait_line("^RECEIVED ", start=start)
                    frames = read_until_end(dev)
                    dev.close()
                    if on:
                        self.assertEqual(receipts(frames)[0]["event"], "stored")
                    else:
                        self.assertEqual(frames, [(COMMAND, REPLY)])

    def test_stored_receipts_name_the_stored_file_and_its_digest(self):
        sizes = [1, 64 * KIB, 2 * MIB]
        with Receiver() as rx:
            os.makedirs(rx.folder, exist_ok=True)
            with open(os.path.join(rx.folder, "taken.jpg"), "wb") as f:
                f.write(b"stored before")
            for session, folder in [("", rx.folder), ("Day: 1", os.path.join(rx.folder, "Day- 1"))]:
                with self.subTest(session=session):
                    sent = [("s%d.jpg" % n, content(n, n)) for n in sizes] + \
                           [("taken.jpg", content(3, 9))]
                    dev = rx.connect()
                    start = len(rx.lines)
                    dev.send(hello({"name": "T", "session": session, "receipts": 1}) +
                             b"".join(frame(1, file_payload(n, c)) for n, c in sent))
                    got = receipts(read_until_end(dev))
                    dev.close()
                    lines = outcome_lines(rx, start)
                    self.assertEqual(len(got), len(sent))
                    for (name, data), r, line in zip(sent, got, lines):
                        self.assertEqual(r["event"], "stored")
                        self.assertEqual(r["name"], name)
                        self.assertEqual(line, "RECEIVED %s (%d bytes)" % (r["file"], len(data)))
                        self.assertEqual(r["bytes"], len(data))
                        self.assertEqual(r["session"], "Day- 1" if session else "")
                        self.assertEqual(r["sha256"], sha(data))
                        with open(os.path.join(folder, r["file"]), "rb") as f:
                            self.assertEqual(sha(f.read()), r["sha256"])
                    if not session:
                        self.assertEqual(got[-1]["file"], "taken-1.jpg")
                    self.assertEqual(list(got[0]),
                                     ["event", "name", "file", "session", "bytes", "sha256"])

    def test_a_photo_that_cannot_be_stored_gets_a_failed_receipt(self):
        with Receiver() as rx:
            os.makedirs(rx.folder, exist_ok=True)
            with open(os.path.join(rx.folder, "blocked"), "wb") as f:
                f.write(b"a file where the session folder belongs")
            dev = rx.connect()
            start = len(rx.lines)
            data = content(100 * KIB, 1)
            dev.send(hello({"name": "T", "session": "blocked", "receipts": 1}) +
                     frame(1, file_payload("lost.jpg", data)) +
                     hello({"name": "T", "receipts": 1}) +
                     frame(1, file_payload("kept.jpg", b"kept")))
            frames = read_until_end(dev)
            dev.close()
            line = outcome_lines(rx, start)[0]
            self.assertTrue(line.startswith("INCOMPLETE lost.jpg \u2014 got "), line)
            # The second hello's reply and receipts event sit between the two.
            failed = json.loads(frames[2][1])
            self.assertEqual(list(failed), ["event", "name", "bytes", "expected", "reason"])
            self.assertEqual(failed["event"], "failed")
            self.assertEqual(failed["expected"], len(data))
            self.assertEqual(line, "INCOMPLETE lost.jpg \u2014 got %d/%d (%s)"
                             % (failed["bytes"], len(data), failed["reason"]))
            self.assertTrue(failed["reason"].startswith("could not write: "), failed)
            self.assertEqual(frames[3:5], [(COMMAND, REPLY), (RECEIPT, RECEIPTS_ON)])
            self.assertEqual(json.loads(frames[5][1])["file"], "kept.jpg")
            self.assertEqual(len(frames), 6)

    @skip_on_windows("it mounts a tmpfs, which the Wine server does not see")
    def test_a_full_volume_gives_a_failed_receipt_and_the_next_photo_is_stored(self):
        tmp = tempfile.mkdtemp(prefix="qm-receipts-")
        self.addCleanup(shutil.rmtree, tmp, True)
        disk = os.path.join(tmp, "disk")
        hosts.mount_tmpfs(disk, "4m")
        self.addCleanup(hosts.unmount, disk)
        with Receiver(folder=os.path.join(disk, "out")) as rx:
            dev = rx.connect()
            big, small = content(6 * MIB, 1), content(64 * KIB, 2)
            dev.send(hello({"name": "T", "receipts": 1}) +
                     frame(1, file_payload("big.jpg", big)) +
                     frame(1, file_payload("small.jpg", small)))
            got = receipts(read_until_end(dev))
            dev.close()
            self.assertEqual([r["event"] for r in got], ["failed", "stored"])
            self.assertEqual(got[0]["reason"], "could not write: No space left on device")
            self.assertLess(got[0]["bytes"], len(big))
            self.assertEqual(got[0]["expected"], len(big))
            self.assertEqual(got[1]["sha256"], sha(small))

    def test_receipts_follow_the_order_sent_with_many_photos_in_flight(self):
        # Large and small photos mixed, so later small ones are durable
        # before earlier large ones; one name repeated for counter names.
        sizes = [3 * MIB, 10, 300 * KIB, 1, 5 * MIB, 64 * KIB, 2, 700 * KIB] * 3
        sent = [("o%02d.jpg" % (i % 20), content(n, i)) for i, n in enumerate(sizes)]
        with Receiver() as rx:
            dev = rx.connect()
            dev.send(hello({"name": "T", "receipts": 1}))
            for name, data in sent:
                dev.send(frame(1, file_payload(name, data)))
            got = receipts(read_until_end(dev, timeout=3 * WAIT))
            dev.close()
            self.assertEqual([(r["name"], r["sha256"]) for r in got],
                             [(n, sha(d)) for n, d in sent])
            self.assertEqual(["RECEIVED %s (%d bytes)" % (r["file"], r["bytes"]) for r in got],
                             outcome_lines(rx))

    def test_a_device_gone_mid_photo_gets_no_receipt_for_it_and_others_go_on(self):
        with Receiver() as rx:
            other = rx.connect()
            other.send(hello({"name": "Other", "receipts": 1}))
            self.assertEqual(other.read_frame()[1], REPLY)
            self.assertEqual(other.read_frame()[1], RECEIPTS_ON)

            dev = rx.connect()
            whole = content(10 * KIB, 1)
            cut = frame(1, file_payload("cut.jpg", content(MIB, 2)))
            dev.send(hello({"name": "T", "receipts": 1}) +
                     frame(1, file_payload("whole.jpg", whole)) + cut[:len(cut) // 2])
            rx.wait_line("^MSG cut.jpg ")
            got = receipts(read_until_end(dev))
            dev.close()
            self.assertEqual([(r["event"], r["name"]) for r in got], [("stored", "whole.jpg")])
            rx.wait_line("^INCOMPLETE cut.jpg \u2014 got \\d+/%d \\(connection dropped\\)$"
                         % (MIB))

            # The receiver is unaffected: the other device's photo is stored
            # and receipted as usual.
            data = content(200 * KIB, 3)
            other.send(frame(1, file_payload("after.jpg", data)))
            _head, payload = other.read_frame()
            self.assertEqual(json.loads(payload)["sha256"], sha(data))
            other.close()
            wait_for(lambda: rx.count("CONN CLOSED ") == 2)


if __name__ == "__main__":
    unittest.main()
