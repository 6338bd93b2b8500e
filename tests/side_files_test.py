"""The side files' temporary files as a plug-in and a cleaner see them: none
is left after any kind of stop, one left by a kill is removed by the next
start, deleting them while frames stream loses no frame; and cull decisions
on a FAT volume served through FUSE, which refuses appends, are all stored.
"""

import contextlib
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import hosts
from exchange_test import read
from harness import WAIT, Receiver, frame, hello_payload, receiver_on_windows, wait_for

HELLO, CULL, LIVE, STATE = 3, 2, 5, 7
LIVE_FILE, STATE_FILE, CULL_FILE = ".quillmarsh-live.jpg", ".quillmarsh-state.json", ".quillmarsh-cull.tsv"
TEMPORARY = re.compile(r"^\.quillmarsh-.*\.(tmp|taken)-")


def setUpModule():
    hosts.enter_test_host()


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if TEMPORARY.match(n))


def start_partial_state(r):
    """A device that has sent half of a large state document and holds: its
    temporary file is open (named or not) in the output folder."""
    r.wait_line("^READY ")
    d = r.connect()
    d.send_frame(HELLO, hello_payload('{"name":"T"}'))
    d.send_frame(LIVE, b"frame")
    wait_for(lambda: read(os.path.join(r.folder, LIVE_FILE)) == b"frame")
    d.send(frame(STATE, b"")[:4] + struct.pack("<I", 1 << 20) + b"s" * (1 << 19))
    time.sleep(0.2)  # gives the receiver time to be inside it (not awaited)
    return d


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@contextlib.contextmanager
def fat_volume(test):
    """A FAT32 image served through FUSE, mounted while the block runs; the
    test skips where fusefat, mkfs.vfat or /dev/fuse is missing."""
    for program in ("fusefat", "mkfs.vfat"):
        if shutil.which(program) is None:
            test.skipTest("%s is not installed" % program)
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        test.skipTest("/dev/fuse is not usable: %s" % e)
    tmp = tempfile.mkdtemp(prefix="qm-fat-")
    try:
        image = os.path.join(tmp, "card.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        hosts.run("mkfs.vfat", "-F", "32", image)
        mnt = os.path.join(tmp, "mnt")
        os.mkdir(mnt)
        hosts.run("fusefat", "-o", "rw+", image, mnt)
        try:
            wait_for(lambda: os.path.ismount(mnt))
            yield mnt
        finally:
            hosts.unmount(mnt)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


@unittest.skipIf(receiver_on_windows(), "POSIX signals")
class Stops(unittest.TestCase):
    def test_no_temporary_is_left_after_the_device_leaves_or_a_stop(self):
        def leave(r, d):
            d.close()
            r.wait_line("^CONN CLOSED ")

        def term(r, d):
            r.proc.send_signal(signal.SIGTERM)
            self.assertEqual(r.proc.wait(timeout=WAIT), -signal.SIGTERM)

        def heartbeat(r, d):
            os.remove(r.beat)
            self.assertEqual(r.proc.wait(timeout=WAIT), 0)

        for name, stop in (("device leaves", leave), ("SIGTERM", term),
                           ("heartbeat lost", heartbeat)):
            with self.subTest(stop=name), tempfile.TemporaryDirectory() as tmp:
                beat = os.path.join(tmp, "beat")
                open(beat, "wb").close()
                folder = os.path.join(tmp, "out")
                with Receiver(folder=folder, args=["--folder", folder, "--heartbeat", beat]) as r:
                    r.beat = beat
                    d = start_partial_state(r)
                    stop(r, d)
                    wait_for(lambda: temporaries(folder) == [])
                    d.close()
                self.assertEqual(read(os.path.join(folder, LIVE_FILE)), b"frame")
                self.assertIsNone(read(os.path.join(folder, STATE_FILE)))

    def test_the_next_start_removes_what_a_kill_left_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "out")
            with Receiver(folder=folder, args=["--folder", folder]) as r:
                d = start_partial_state(r)
                r.proc.send_signal(signal.SIGKILL)
                r.proc.wait(timeout=WAIT)
                d.close()
            # A kill leaves the open temporary file where it has a name
            # (here it may have none); one of each kind stands for them.
            gone = [".quillmarsh-%s.tmp-%d-3-2f" % (n, dead_pid())
                    for n in ("state.json", "live.jpg", "status.json", "cull.tsv")]
            gone.append(".quillmarsh-cmd.txt.taken-%d-0" % dead_pid())
            # What is not the receiver's stays: a photo's .part file, a name
            # that merely looks alike, and the temporary file of a receiver
            # that still runs (this test's own process stands for it).
            keep = ["IMG_1.JPG.part", ".quillmarsh-state.json.tmp-x",
                    ".quillmarsh-state.json.tmp-%d-0-1" % os.getpid()]
            for n in gone + keep:
                open(os.path.join(folder, n), "wb").close()
            with Receiver(folder=folder, args=["--folder", folder]) as r:
                r.wait_line("^READY ")
                self.assertEqual(sorted(set(os.listdir(folder)) - {".quillmarsh-status.json",
                                                                     LIVE_FILE}), sorted(keep))
                self.assertEqual(read(os.path.join(folder, LIVE_FILE)), b"frame")


class Cleaners(unittest.TestCase):
    def stream_while_cleaning(self, folder):
        """Sends live frames and state documents one by one while a cleaner
        deletes every side-file temporary it finds; each must land. Returns
        what the cleaner deleted."""
        with Receiver(folder=folder, args=["--folder", folder]) as r:
            r.wait_line("^READY ")
            d = r.connect()
            self.addCleanup(d.close)
            stop = threading.Event()
            deleted = []

            def clean():
                while not stop.is_set():
                    for n in temporaries(folder):
                        try:
                            os.remove(os.path.join(folder, n))
                            deleted.append(n)
                        except FileNotFoundError:
                            pass
                    time.sleep(0.005)

            cleaner = threading.Thread(target=clean)
            cleaner.start()
            try:
                for i in range(12):
                    for kind, name in ((LIVE, LIVE_FILE), (STATE, STATE_FILE)):
                        payload = b"%s %d " % (name.encode(), i) + os.urandom(4096)
                        # Half of it, a pause in which the cleaner finds a
                        # named temporary file, then the rest.
                        data = frame(kind, payload)
                        d.send(data[:len(data) // 2])
                        time.sleep(0.05)
                        d.send(data[len(data) // 2:])
                        wait_for(lambda: read(os.path.join(folder, name)) == payload)
            finally:
                stop.set()
                cleaner.join(WAIT)
            return deleted

    def test_deleting_temporaries_while_frames_stream_loses_no_frame(self):
        # Where the volume has unnamed files (as here) the cleaner finds
        # nothing to delete but the instant between naming and moving; a
        # named temporary file deleted by it is recovered (unit tests).
        with tempfile.TemporaryDirectory() as tmp:
            self.stream_while_cleaning(os.path.join(tmp, "out"))


class FatVolume(unittest.TestCase):
    """A FAT32 volume served through FUSE refuses appends."""

    def test_every_decision_is_stored_although_appends_are_refused(self):
        with fat_volume(self) as mnt, Receiver(folder=os.path.join(mnt, "out")) as r:
            folder = r.folder
            r.wait_line("^READY ")
            d = r.connect()
            self.addCleanup(d.close)
            for i in range(4):
                d.send_frame(CULL, b'{"name":"IMG_%d.JPG","rating":%d}' % (i, i))
            wait_for(lambda: r.count("CULL ") == 4)
            self.assertEqual(read(os.path.join(folder, CULL_FILE)),
                             b"".join(b"%d\t0\t\tIMG_%d.JPG\n" % (i, i) for i in range(4)))
            d.send_frame(STATE, b'{"battery":9}')
            wait_for(lambda: read(os.path.join(folder, STATE_FILE)) == b'{"battery":9}')
            # Nothing to report: every decision was stored.
            self.assertEqual([l for l in r.stderr_text().splitlines()
                              if "mDNS stack" not in l], [])


if __name__ == "__main__":
    unittest.main()
