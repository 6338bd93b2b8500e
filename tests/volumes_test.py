"""The receiver with its output folder on an exFAT volume mounted through
FUSE, as a photographer's card or drive is: such a volume refuses the
exclusive rename and hard links, and names with characters Windows forbids.
Every photo must still be stored byte for byte (by the placeholder way),
the same name twice under a counter name, a hostile name under its safe
form with a RENAMED line, and in a session folder too; nothing temporary
may be left.

Needs root, /dev/fuse, a loop device and the packages exfat-fuse and
exfatprogs; skips with the reason where one is missing. The volume is
mounted in this process's own mount namespace and unmounted on every way
out. Run inside netns-run. Every wait is bounded.
"""

import contextlib
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

import hosts
from harness import Receiver, file_payload, frame, hello_payload, wait_for

MIB = 1 << 20


def setUpModule():
    hosts.enter_test_host()


def _run(*argv):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True, timeout=60)


@contextlib.contextmanager
def exfat_volume(folder, size_mib=96):
    """An exFAT volume mounted at `folder` while the block runs."""
    for tool in ("mkfs.exfat", "mount.exfat-fuse", "losetup"):
        if not shutil.which(tool):
            raise unittest.SkipTest("%s is missing (packages exfat-fuse, exfatprogs)" % tool)
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        raise unittest.SkipTest("/dev/fuse is not usable: %s" % e)
    image = folder + ".img"
    with open(image, "wb") as f:
        f.truncate(size_mib * MIB)
    device = None
    mounted = False
    try:
        _run("mkfs.exfat", image)
        try:
            device = _run("losetup", "-f", "--show", image).stdout.strip()
        except subprocess.CalledProcessError as e:
            raise unittest.SkipTest("no loop device: %s" % e.stderr.strip())
        os.makedirs(folder, exist_ok=True)
        _run("mount.exfat-fuse", device, folder)
        mounted = True
        if not os.path.ismount(folder):
            raise unittest.SkipTest("exFAT mount did not appear")
        yield folder
    finally:
        if mounted:
            subprocess.run(["umount", folder], capture_output=True, timeout=60)
            if os.path.ismount(folder):
                subprocess.run(["umount", "-l", folder], capture_output=True, timeout=60)
        if device:
            subprocess.run(["losetup", "-d", device], capture_output=True, timeout=60)
        os.unlink(image)


def digest(data):
    return hashlib.sha256(data).hexdigest()


class ExfatVolume(unittest.TestCase):
    def test_photos_and_hostile_names_are_stored_whole(self):
        # name sent, content size, stored name
        photos = [
            ("one.bin", 1, "one.bin"),
            ("small.jpg", 64 << 10, "small.jpg"),
            ("mid.jpg", 900 << 10, "mid.jpg"),
            ("large.jpg", 2 * MIB, "large.jpg"),
            ("small.jpg", 1000, "small-1.jpg"),
            ("a:b.jpg", 10, "a-b.jpg"),
            ("what?.jpg", 11, "what-.jpg"),
            ("star*.jpg", 12, "star-.jpg"),
            ("q\"t.jpg", 13, "q-t.jpg"),
            ("<a>.jpg", 14, "-a-.jpg"),
            ("p|p.jpg", 15, "p-p.jpg"),
            ("back\\slash.jpg", 16, "back-slash.jpg"),
        ]
        with tempfile.TemporaryDirectory() as tmp, exfat_volume(os.path.join(tmp, "vol")) as vol:
            folder = os.path.join(vol, "out")
            with Receiver(folder=folder) as rx:
                expected = {}
                dev = rx.connect()
                for name, size, stored in photos:
                    content = os.urandom(size)
                    expected[stored] = digest(content)
                    dev.send(frame(1, file_payload(name, content)))
                # The same photos once more into a session folder.
                dev.send(frame(3, hello_payload('{"name":"cam","session":"Shoot"}')))
                session = {}
                for name, size, stored in photos[:4]:
                    content = os.urandom(size)
                    session[stored] = digest(content)
                    dev.send(frame(1, file_payload(name, content)))
                outcomes = lambda: [l for l in rx.collect(0.05)
                                    if l.startswith(("RECEIVED ", "INCOMPLETE "))]
                wait_for(lambda: len(outcomes()) >= len(photos) + 4, timeout=120)
                received = outcomes()
                dev.close()
                self.assertEqual([l for l in received if l.startswith("INCOMPLETE ")], [])
                self.assertEqual(len(received), len(photos) + 4, rx.lines)
                for name, _size, stored in photos:
                    if name != stored:
                        self.assertIn("RENAMED %s \u2192 %s (avoided overwrite)" % (name, stored),
                                      rx.lines)
                for where, files in ((folder, expected),
                                     (os.path.join(folder, "Shoot"), session)):
                    for stored, want in files.items():
                        with open(os.path.join(where, stored), "rb") as f:
                            self.assertEqual(digest(f.read()), want, stored)
                    left = [n for n in os.listdir(where) if n.endswith(".part")]
                    self.assertEqual(left, [], where)
                    photos_there = sorted(n for n in os.listdir(where)
                                          if not n.startswith(".quillmarsh-") and n != "Shoot")
                    self.assertEqual(photos_there, sorted(files), where)


if __name__ == "__main__":
    unittest.main()
