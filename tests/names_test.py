"""Hostile and Windows-special file names against the real receiver, on
the Linux build and on the Windows build under Wine (QM_RECEIVER_SYSTEM=
windows): nothing is ever written outside the output folder, into a
subfolder, a stream or a device; a refused name stops that connection
without a line; every storable photo arrives whole, under its own name or,
where the system cannot keep that name, under a counter name with the
RENAMED line. Also two devices sending names that differ only in case at
the same time: both photos arrive whole.

Run inside netns-run. Every wait is bounded.
"""

import os
import struct
import tempfile
import unittest

from harness import Receiver, file_payload, frame, native_path, receiver_on_windows
from ingest_test import file_header, sha, stored

# name, then what each build does with it: None when refused, else the
# name it is stored under.
NAMES = [
    ("..\\escape.jpg", "..\\escape.jpg", None),
    ("..\\..\\..\\deep.jpg", "..\\..\\..\\deep.jpg", None),
    ("sub\\photo.jpg", "sub\\photo.jpg", None),
    ("a:b", "a:b", None),
    ("photo.jpg:hidden", "photo.jpg:hidden", None),
    ("what?.jpg", "what?.jpg", None),
    ("pipe|.jpg", "pipe|.jpg", None),
    ("tab\t.jpg", "tab\t.jpg", None),
    ("NUL.jpg", "NUL.jpg", "NUL-1.jpg"),
    ("COM1.txt", "COM1.txt", "COM1-1.txt"),
    ("con", "con", "con-1"),
    ("x.", "x.", "x-1"),
    ("y ", "y ", "y-1"),
    ("trail. ", "trail. ", "trail-1"),
    ("caf\u00e9 ok.jpg", "caf\u00e9 ok.jpg", "caf\u00e9 ok.jpg"),
]


class Names(unittest.TestCase):
    def test_each_name_is_refused_or_stored_whole_inside_the_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "out")
            with Receiver(folder=folder) as rx:
                expected = {}
                for name, on_linux, on_windows in NAMES:
                    target = on_windows if receiver_on_windows() else on_linux
                    content = os.urandom(1000) + name.encode()
                    with self.subTest(name=name):
                        start = len(rx.lines)
                        dev = rx.connect()
                        dev.send(frame(1, file_payload(name, content)) +
                                 frame(1, file_payload("after.jpg", b"x")))
                        if target is None:
                            rx.collect(0.5)
                            self.assertFalse([l for l in rx.lines[start:]
                                              if l.startswith("MSG ")])
                        else:
                            rx.wait_line("^RECEIVED after", start=start)
                            expected[target] = sha(content)
                            expected.setdefault("after.jpg", sha(b"x"))
                            renamed = [l for l in rx.lines[start:] if l.startswith("RENAMED ")]
                            if target != name:
                                self.assertIn("RENAMED %s \u2192 %s (avoided overwrite)"
                                              % (name, target), renamed)
                            self.assertIn("RECEIVED %s (%d bytes)" % (target, len(content)),
                                          rx.lines[start:])
                        dev.close()
                        self.assertEqual(os.listdir(tmp), ["out"])
                        self.assertFalse([n for n in os.listdir(folder)
                                          if os.path.isdir(os.path.join(folder, n))])
                        after = {n: h for n, h in stored(folder).items()
                                 if not n.startswith("after")}
                        self.assertEqual(after, {n: h for n, h in expected.items()
                                                 if not n.startswith("after")})

    def test_folder_and_service_names_outside_any_code_page_arrive_intact(self):
        # Windows hands a program its arguments in the ANSI code page unless
        # it reads the UTF-16 command line.
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "\u5199\u771f \u00e9t\u00e9")
            name = "\u30ab\u30e1\u30e9 \U0001f4f7"
            with Receiver(args=["--folder", folder, "--name", name]) as rx:
                rx.wait_line("^READY ")
                self.assertIn("READY %s \u2192 %s" % (name, native_path(folder)), rx.lines)
                dev = rx.connect()
                dev.send_frame(1, file_payload("\u5199.jpg", b"ok"))
                rx.wait_line("^RECEIVED ")
                self.assertIn("\u5199.jpg", os.listdir(folder))
                dev.close()

    def test_names_differing_only_in_case_from_two_devices_both_arrive(self):
        first, second = os.urandom(200000), os.urandom(150000)
        with Receiver() as rx:
            a, b = rx.connect(), rx.connect()
            a.send(file_header("photo.jpg", len(first)) + first[:1000])
            b.send(file_header("PHOTO.JPG", len(second)) + second[:1000])
            rx.wait_line("^MSG PHOTO.JPG ")
            a.send(first[1000:])
            b.send(second[1000:])
            rx.wait_line("^RECEIVED photo")
            rx.wait_line("^RECEIVED PHOTO")
            self.assertEqual(sorted(stored(rx.folder).values()), sorted([sha(first), sha(second)]))
            self.assertFalse([l for l in rx.lines if l.startswith("INCOMPLETE ")])
            a.close()
            b.close()


if __name__ == "__main__":
    unittest.main()
