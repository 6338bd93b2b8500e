"""The Windows programs' choice of DNS-SD service where Windows' own API is
missing (Wine has none). With no service at all (the stand-in library not
beside the program either) the receiver reports FAILED, never READY first,
says why once on standard error and ends with status 1, and the device
simulator says why it cannot browse; beside the stand-in, whose browsing
answers that it is not running, the simulator is seen to browse through it.

Runs against the Windows build under Wine only (scripts/test-windows.sh);
a real Windows system always has one of the two services' calls.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import WAIT, Receiver, receiver_on_windows

NEITHER = ("this system has neither Windows' DNS-SD API (Windows 10 1809 and later) nor the "
           "Bonjour service (dnssd.dll)")
WHY = "cannot advertise the service: " + NEITHER
DEVICE = os.environ.get("QM_DEVICE", "quillmarsh-device")


@unittest.skipUnless(receiver_on_windows() and os.environ.get("QM_WINE_RUN_DIR")
                     and os.name != "nt", "the Windows build under Wine")
class NoDnssdService(unittest.TestCase):
    def alone(self, program):
        """An environment whose run folder holds a copy of `program` and
        no dnssd.dll."""
        folder = tempfile.mkdtemp(prefix="qm-alone-")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copy(os.path.realpath(os.path.join(os.environ["QM_WINE_RUN_DIR"], program)),
                    folder)
        return dict(os.environ, QM_WINE_RUN_DIR=folder)

    def test_failed_comes_instead_of_ready(self):
        r = Receiver(env=self.alone("quillmarsh-receiver.exe"))
        self.addCleanup(r.stop)
        self.assertEqual(r.proc.wait(timeout=3 * WAIT), 1)
        r.join_output()
        self.assertEqual(r.lines, ["Waiting for devices\u2026 (Ctrl-C to exit)", "FAILED " + WHY])
        self.assertEqual(r.stderr_text(), "dnssd: " + WHY + "\n")

    def test_the_simulator_browses_through_the_bonjour_library_or_says_why_not(self):
        cases = [
            (self.alone("quillmarsh-device.exe"), NEITHER),
            (os.environ, "the Bonjour service) is not running"),  # the stand-in's answer
        ]
        for env, says in cases:
            with self.subTest(says=says):
                p = subprocess.run([DEVICE, "list", "--browse-time", "1"], env=env,
                                   capture_output=True, timeout=3 * WAIT)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(says, p.stderr.decode())
                self.assertEqual(p.stdout, b"")


if __name__ == "__main__":
    unittest.main()
