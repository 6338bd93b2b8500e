"""bench/run.py as a newcomer runs it: from a copy of the repository's files
with nothing beside it (no workplace folder holding a namespace helper), not
yet inside a network namespace, in its smoke mode. It must find the
repository's own scripts/netns-run, run every step, print its summary and
name the file that holds the same figures.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QM_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QM_BUILD_DIR", os.path.join(SOURCE, "build"))


def copy_as_cloned(source, dest):
    """The files a clone of `source` would hold (tracked, plus new files not
    ignored, so that uncommitted work is what gets tested), without build
    output; the bench and scripts folders alone where git cannot list them."""
    try:
        names = subprocess.run(["git", "-C", source, "ls-files", "-z", "-co", "--exclude-standard"],
                               capture_output=True, check=True, timeout=60).stdout.split(b"\0")
    except (OSError, subprocess.CalledProcessError):
        for folder in ("bench", "scripts"):
            shutil.copytree(os.path.join(source, folder), os.path.join(dest, folder), symlinks=True)
        return
    for name in filter(None, (n.decode() for n in names)):
        src = os.path.join(source, name)
        if not os.path.lexists(src):
            continue  # deleted in the working tree
        os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
        shutil.copy2(src, os.path.join(dest, name), follow_symlinks=False)


class BenchFromCloneTest(unittest.TestCase):
    def test_smoke_run_from_a_fresh_clone_writes_its_figures(self):
        tmp = tempfile.mkdtemp(prefix="qm-bench-clone-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        clone = os.path.join(tmp, "quillmarsh-receiver")
        copy_as_cloned(SOURCE, clone)
        self.assertFalse(os.path.exists(os.path.join(tmp, "shared")))
        figures = os.path.join(tmp, "figures", "smoke.txt")
        env = {k: v for k, v in os.environ.items() if k != "QM_NETNS"}  # as from a shell
        p = subprocess.run([sys.executable, os.path.join(clone, "bench", "run.py"), "--smoke",
                            "--build", BUILD, "--out", figures],
                           cwd=clone, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr[-2000:])
        lines = p.stdout.splitlines()
        self.assertEqual(lines[-1], "figures written to " + figures)
        self.assertRegex(lines[-2], r"^SUMMARY receiver/reference: big [0-9.]+; .*idle CPU")
        with open(figures) as f:
            written = f.read().splitlines()
        self.assertEqual(written, lines[:-1])  # every figure printed is in the file
        self.assertTrue(re.match(r"machine: .*, \d+ cores", written[0]), written[0])


if __name__ == "__main__":
    unittest.main()
