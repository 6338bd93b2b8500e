"""The Windows installer under Wine: installed quietly into a fresh Wine
prefix of its own, it puts exactly the files of the Windows distribution
(scripts/stage-windows.sh) into Program Files\\quillmarsh-receiver and an
entry into the list of installed programs; the installed receiver runs; a
newer installer replaces an older one, an older one refuses to replace a
newer one; and removing the program through its entry leaves nothing of it
behind, neither files nor registry values.

Runs against the Windows build only (scripts/test-windows.sh builds the two
installers and names them: QM_MSI, the project's version, and QM_MSI_OLDER,
the same files with a lower version) and skips without them. Every Wine
command is bounded.
"""

import filecmp
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MSI = os.environ.get("QM_MSI")
OLDER = os.environ.get("QM_MSI_OLDER")
BUILD = os.environ.get("QM_WIN_BUILD_DIR")
WINE = os.environ.get("QM_WINE")
WINESERVER = os.environ.get("QM_WINESERVER")
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
FOLDER = "Program Files/quillmarsh-receiver"  # under drive_c
# Made by Windows Installer itself for its caches, never removed: the only
# path an uninstall may leave that was not there before the install.
INSTALLER_CACHE = "windows/Installer"
WINE_BOUND = 120  # seconds for any one Wine command
expected = None  # the staged distribution: what an install must give


def setUpModule():
    global expected
    if not (MSI and OLDER and BUILD and WINE and WINESERVER):
        raise unittest.SkipTest("needs the Windows build's installers (scripts/test-windows.sh)")
    expected = tempfile.mkdtemp(prefix="qm-staged-")
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "stage-windows.sh"), BUILD, expected],
                   check=True, timeout=WINE_BOUND)


def tearDownModule():
    if expected:
        shutil.rmtree(expected, ignore_errors=True)


def version_of(msi):
    return re.search(r"-(\d+\.\d+\.\d+)-x86_64\.msi$", msi).group(1)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Prefix:
    """A Wine prefix made for one test in a temporary folder, with its own
    Wine server, ended and removed by close(). The server and Wine's
    background programs are started first, with their output discarded: had
    a command started them, they would hold its output pipes open, and every
    command would wait for them to end."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qm-msi-")
        self.env = dict(os.environ, WINEPREFIX=os.path.join(self.dir, "prefix"), HOME=self.dir,
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.drive = os.path.join(self.dir, "prefix", "drive_c")
        subprocess.run([WINESERVER, "-p"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=WINE_BOUND)
        subprocess.run([WINE, "wineboot", "--init"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=WINE_BOUND)

    def run(self, *args):
        return subprocess.run([WINE, *args], env=self.env, capture_output=True, text=True,
                              errors="replace", timeout=WINE_BOUND)

    def msiexec(self, *args):
        return self.run("msiexec", *args, "/qn").returncode

    def install(self, msi):
        return self.msiexec("/i", windows_path(msi))

    def tree(self):
        """Every path under drive C:, relative to it."""
        out = set()
        for top, dirs, files in os.walk(self.drive):
            for name in dirs + files:
                out.add(os.path.relpath(os.path.join(top, name), self.drive))
        return out

    def entries(self):
        """The installed programs named quillmarsh-receiver: their values by
        name, one dict per entry."""
        p = self.run("reg", "query", UNINSTALL, "/s")
        found, current = [], None
        for line in p.stdout.splitlines():
            if line.startswith("HKEY_"):
                current = {}
                found.append(current)
            elif current is not None and line.startswith("    "):
                parts = line.strip().split(None, 2)
                current[parts[0]] = parts[2] if len(parts) == 3 else ""
        return [e for e in found if e.get("DisplayName") == "quillmarsh-receiver"]

    def registry_naming_program(self):
        """The lines of the machine's and the user's registry that name the
        program (its folder's name is in the paths of a clone too)."""
        text = ""
        for root in ("HKLM", "HKCU"):
            target = os.path.join(self.dir, root + ".reg")
            p = self.run("reg", "export", root, windows_path(target), "/y")
            if p.returncode != 0:
                raise AssertionError("reg export %s failed: %s" % (root, p.stderr))
            with open(target, "rb") as f:
                text += f.read().decode("utf-16", errors="replace")
        return {line for line in text.splitlines() if "quillmarsh" in line.lower()}

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True, timeout=WINE_BOUND)
        shutil.rmtree(self.dir, ignore_errors=True)


class InstallerTest(unittest.TestCase):
    def setUp(self):
        self.prefix = Prefix()
        self.addCleanup(self.prefix.close)
        self.before = self.prefix.tree()
        self.registry_before = self.prefix.registry_naming_program()

    def assert_installed(self, version):
        """Exactly the staged files in the installation folder, and one
        entry of `version` that uninstalls it through Windows Installer."""
        folder = os.path.join(self.prefix.drive, FOLDER)
        listing = filecmp.dircmp(expected, folder)
        self.assertEqual((listing.left_only, listing.right_only), ([], []))
        for top, _, files in os.walk(expected):
            rel = os.path.relpath(top, expected)
            self.assertEqual(filecmp.cmpfiles(top, os.path.join(folder, rel), files, shallow=False)[1:],
                             ([], []), rel)
        entries = self.prefix.entries()
        self.assertEqual([e["DisplayVersion"] for e in entries], [version])
        self.assertRegex(entries[0]["UninstallString"], r"^MsiExec\.exe /X\{[0-9A-F-]{36}\}$")
        return entries[0]

    def assert_removed(self):
        """Nothing the installer made is left: no new path on drive C: but
        Windows Installer's own empty cache folder, and no registry value
        naming the program that was not there before the install."""
        left = self.prefix.tree() - self.before
        self.assertLessEqual(left, {INSTALLER_CACHE})
        if left:
            self.assertEqual(os.listdir(os.path.join(self.prefix.drive, INSTALLER_CACHE)), [])
        self.assertEqual(self.prefix.entries(), [])
        self.assertLessEqual(self.prefix.registry_naming_program(), self.registry_before)

    def test_installs_runs_and_is_removed_by_its_entry(self):
        self.assertEqual(self.prefix.install(MSI), 0)
        entry = self.assert_installed(version_of(MSI))
        self.assertEqual(entry["Publisher"], "Quillmarsh Developers")

        run = self.prefix.run(r"C:\Program Files\quillmarsh-receiver\quillmarsh-receiver.exe")
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertIn("ERROR: missing --folder", run.stderr)

        product = entry["UninstallString"].split("/X", 1)[1]
        self.assertEqual(self.prefix.msiexec("/x", product), 0)
        self.assert_removed()

    def test_newer_replaces_older_and_older_refuses_newer(self):
        self.assertLess(tuple(map(int, version_of(OLDER).split("."))),
                        tuple(map(int, version_of(MSI).split("."))))
        self.assertEqual(self.prefix.install(OLDER), 0)
        self.assert_installed(version_of(OLDER))

        self.assertEqual(self.prefix.install(MSI), 0)
        self.assert_installed(version_of(MSI))

        self.assertNotEqual(self.prefix.install(OLDER), 0)
        self.assert_installed(version_of(MSI))

        self.assertEqual(self.prefix.msiexec("/x", windows_path(MSI)), 0)
        self.assert_removed()


if __name__ == "__main__":
    unittest.main()
