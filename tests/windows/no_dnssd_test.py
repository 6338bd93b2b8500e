"""The Windows receiver on a system with no DNS-SD service at all (Wine has
neither Windows' own DNS-SD API nor the Bonjour service; here the stand-in
library is not beside the program either): it reports FAILED, never READY
first, says why once on standard error and ends with status 1.

Runs against the Windows build under Wine only (scripts/test-windows.sh);
a real Windows system always has one of the two services' calls.
"""

import os
import shutil
import tempfile
import unittest

from harness import WAIT, Receiver, receiver_on_windows

WHY = ("cannot advertise the service: this system has neither Windows' DNS-SD API "
       "(Windows 10 1809 and later) nor the Bonjour service (dnssd.dll)")


@unittest.skipUnless(receiver_on_windows() and os.environ.get("QM_WINE_RUN_DIR")
                     and os.name != "nt", "the Windows build under Wine")
class NoDnssdService(unittest.TestCase):
    def test_failed_comes_instead_of_ready(self):
        # The program alone in a folder of its own: no dnssd.dll beside it.
        alone = tempfile.mkdtemp(prefix="qm-alone-")
        self.addCleanup(shutil.rmtree, alone, True)
        program = os.path.join(os.environ["QM_WINE_RUN_DIR"], "quillmarsh-receiver.exe")
        shutil.copy(os.path.realpath(program), alone)
        r = Receiver(env=dict(os.environ, QM_WINE_RUN_DIR=alone))
        self.addCleanup(r.stop)
        self.assertEqual(r.proc.wait(timeout=3 * WAIT), 1)
        r.join_output()
        self.assertEqual(r.lines, ["Waiting for devices\u2026 (Ctrl-C to exit)", "FAILED " + WHY])
        self.assertEqual(r.stderr_text(), "dnssd: " + WHY + "\n")


if __name__ == "__main__":
    unittest.main()
