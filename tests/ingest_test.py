"""Photo files as a device sends them to the real receiver: byte-exact
content under names that overwrite nothing, frames that carry no file,
names that are refused, transfers cut off in the middle, and a file far
larger than the receiver's memory passing through in flat memory.

Run inside netns-run (root there): the large-file case mounts a tmpfs in a
private mount namespace of this test process. Every wait is bounded.
"""

import hashlib
import json
import os
import signal
import struct
import tempfile
import time
import unittest

import hosts
from harness import Receiver, file_payload, frame, native_path, skip_on_windows, wait_for

SIDE_PREFIX = ".quillmarsh-"
MIB = 1024 * 1024


def sha(data):
    return hashlib.sha256(data).hexdigest()


def stored(folder):
    """Name -> sha256 of every file in `folder` except the side files."""
    out = {}
    for n in os.listdir(folder):
        if n.startswith(SIDE_PREFIX):
            continue
        with open(os.path.join(folder, n), "rb") as f:
            out[n] = sha(f.read())
    return out


def file_header(name, content_length):
    """Header and name of a file frame whose content is sent separately."""
    n = name.encode()
    return (b"QM\x01\x01" + struct.pack("<I", 2 + len(n) + content_length) +
            struct.pack("<H", len(n)) + n)


class FileIngest(unittest.TestCase):
    def test_a_name_sent_again_keeps_every_copy_byte_for_byte(self):
        contents = [os.urandom(3 * MIB + 17), os.urandom(1), os.urandom(70000)]
        with Receiver() as rx:
            dev = rx.connect()
            for c in contents:
                dev.send_frame(1, file_payload("photo.jpg", c))
            rx.wait_line("^RECEIVED photo-2.jpg ")
            # A photo may start while the one before is being flushed: the
            # start lines and the outcome lines each keep the order sent.
            self.assertEqual([l for l in rx.lines if l.startswith("MSG ")], [
                "MSG photo.jpg \u2014 waiting %d bytes" % len(c) for c in contents])
            lines = [l for l in rx.lines if l.split(" ")[0] in ("RENAMED", "RECEIVED")]
            self.assertEqual(lines, [
                "RECEIVED photo.jpg (%d bytes)" % len(contents[0]),
                "RENAMED photo.jpg \u2192 photo-1.jpg (avoided overwrite)",
                "RECEIVED photo-1.jpg (1 bytes)",
                "RENAMED photo.jpg \u2192 photo-2.jpg (avoided overwrite)",
                "RECEIVED photo-2.jpg (70000 bytes)",
            ])
            self.assertEqual(stored(rx.folder), {
                "photo.jpg": sha(contents[0]),
                "photo-1.jpg": sha(contents[1]),
                "photo-2.jpg": sha(contents[2]),
            })
            dev.close()

    def test_frames_without_content_keep_the_stream_aligned(self):
        stream = b"".join([
            frame(1, b""),                                  # L = 0
            frame(1, b"z"),                                 # L = 1
            frame(1, file_payload("a.jpg", b"")),           # L = 2 + N
            frame(1, b"\x00\x00"),                          # empty name, no content
            frame(1, b"\x05\x00abc") + b"de",               # N > L - 2: 2 bytes past the frame
            frame(1, file_payload("next.jpg", b"hello")),
        ])
        with Receiver() as rx:
            dev = rx.connect()
            dev.send(stream)
            rx.wait_line("^RECEIVED next.jpg \\(5 bytes\\)$")
            self.assertEqual([l for l in rx.lines if l.startswith("MSG ")],
                             ["MSG next.jpg \u2014 waiting 5 bytes"])
            self.assertEqual(stored(rx.folder), {"next.jpg": sha(b"hello")})
            dev.close()

    def test_refused_names_write_nothing_and_that_connection_is_read_no_more(self):
        names = [b"\xff\xfe.jpg", b"../escape.jpg", b"sub/photo.jpg", b"photo\x00.jpg"]
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "out")
            with Receiver(folder=folder) as rx:
                for name in names:
                    with self.subTest(name=name):
                        dev = rx.connect()
                        dev.send(frame(1, struct.pack("<H", len(name)) + name + b"evil") +
                                 frame(1, file_payload("after.jpg", b"not read")))
                        rx.collect(0.5)
                        dev.close()
                        self.assertFalse([l for l in rx.lines if l.startswith("MSG ")])
                        self.assertEqual(os.listdir(tmp), ["out"])
                        self.assertEqual(stored(folder), {})
                # A new device is served as usual.
                dev = rx.connect()
                dev.send_frame(1, file_payload("after.jpg", b"fine"))
                rx.wait_line("^RECEIVED after.jpg \\(4 bytes\\)$")
                dev.close()

    def test_a_transfer_cut_off_leaves_nothing_and_the_earlier_copy_stays_recorded(self):
        with Receiver() as rx:
            dev = rx.connect()
            dev.send_frame(1, file_payload("photo.jpg", b"earlier"))
            rx.wait_line("^RECEIVED photo.jpg ")
            dev.close()

            dev = rx.connect()
            dev.send(file_header("photo.jpg", 500) + b"x" * 100)
            rx.wait_line("^MSG photo.jpg \u2014 waiting 500 bytes$")
            wait_for(lambda: os.path.exists(os.path.join(rx.folder, "photo.jpg.part")) and
                     os.path.getsize(os.path.join(rx.folder, "photo.jpg.part")) == 100)
            dev.close()
            rx.wait_line("^INCOMPLETE photo.jpg \u2014 got 100/500 \\(connection dropped\\)$")
            self.assertEqual(stored(rx.folder), {"photo.jpg": sha(b"earlier")})

            # A decision about the photo still names the complete copy.
            dev = rx.connect()
            dev.send_frame(2, json.dumps({"name": "photo.jpg", "rating": 2}).encode())
            rx.wait_line("^CULL photo.jpg ")
            with open(os.path.join(rx.folder, ".quillmarsh-cull.tsv"), "rb") as f:
                self.assertEqual(f.read().split(b"\t")[-1],
                                 native_path(os.path.join(rx.folder, "photo.jpg")).encode() +
                                 b"\n")
            dev.close()


    @skip_on_windows("it stops the receiver with a POSIX signal")
    def test_a_clean_stop_leaves_no_temporary_file_of_a_photo_in_flight(self):
        # Two photos cut off by the stop: one still arriving, one whose
        # content is complete but declared longer, in a session folder too.
        for stop in ("SIGTERM", "heartbeat"):
            with self.subTest(stop=stop), tempfile.TemporaryDirectory() as tmp:
                beat = os.path.join(tmp, "beat")
                open(beat, "wb").close()
                out = os.path.join(tmp, "out")
                args = ["--folder", out, "--name", "qm-test"]
                if stop == "heartbeat":
                    args += ["--heartbeat", beat]
                with Receiver(folder=out, args=args) as rx:
                    a, b = rx.connect(), rx.connect()
                    a.send(file_header("big.jpg", 64 * MIB) + b"x" * MIB)
                    b.send_frame(3, b"\x00\x00" + json.dumps({"session": "S"}).encode())
                    rx.wait_line("^HELLO ")
                    b.send(file_header("small.jpg", 5000) + b"y" * 4000)
                    parts = [os.path.join(rx.folder, "big.jpg.part"),
                             os.path.join(rx.folder, "S", "small.jpg.part")]
                    wait_for(lambda: all(os.path.exists(p) for p in parts))
                    if stop == "SIGTERM":
                        rx.proc.send_signal(signal.SIGTERM)
                    else:
                        os.remove(beat)
                    rx.proc.wait(timeout=60)
                    self.assertEqual([p for p in parts if os.path.exists(p)], [])
                    self.assertEqual(os.listdir(os.path.join(rx.folder, "S")), [])
                    a.close()
                    b.close()


@skip_on_windows("it mounts a tmpfs, which the Wine server does not see")
class LargeFile(unittest.TestCase):
    SIZE = 300 * MIB

    def setUp(self):
        hosts.require_linux("a tmpfs in a private mount namespace")
        if os.geteuid() != 0:
            self.skipTest("needs root for a private tmpfs (run inside netns-run)")
        hosts.private_mounts()
        self.disk = tempfile.mkdtemp(prefix="qm-large-")
        hosts.mount_tmpfs(self.disk, "%dm" % (self.SIZE // MIB + 64))
        self.addCleanup(os.rmdir, self.disk)
        self.addCleanup(hosts.unmount, self.disk)

    def test_a_file_far_larger_than_a_chunk_passes_in_flat_memory(self):
        block = os.urandom(MIB)
        digest = hashlib.sha256()
        with Receiver(folder=os.path.join(self.disk, "out")) as rx:
            dev = rx.connect()
            rx.wait_line("^CONNECTED ")
            base = rx.rss_kib()
            peak = base
            began = time.monotonic()
            dev.send(file_header("big.raw", self.SIZE))
            for i in range(self.SIZE // MIB):  # bounded: one block per MiB
                chunk = block[i % 7:] + block[:i % 7]
                digest.update(chunk)
                dev.send(chunk)
                if i % 16 == 0:
                    peak = max(peak, rx.rss_kib())
            rx.wait_line("^RECEIVED big.raw \\(%d bytes\\)$" % self.SIZE, timeout=120)
            took = time.monotonic() - began
            peak = max(peak, rx.rss_kib())
            print("\n%d MiB in %.2f s (%.0f MiB/s); receiver RSS %d KiB before, peak %d KiB"
                  % (self.SIZE // MIB, took, self.SIZE / MIB / took, base, peak))
            self.assertLess(peak - base, 16 * 1024)
            with open(os.path.join(rx.folder, "big.raw"), "rb") as f:
                h = hashlib.sha256()
                for piece in iter(lambda: f.read(4 * MIB), b""):
                    h.update(piece)
            self.assertEqual(h.hexdigest(), digest.hexdigest())
            os.unlink(os.path.join(rx.folder, "big.raw"))
            dev.close()


if __name__ == "__main__":
    unittest.main()
