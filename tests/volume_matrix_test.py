"""The output folder on the volumes photographers plug in, each mounted
through the FUSE server Debian ships for it: exFAT (exfat-fuse), FAT32
(fusefat), NTFS (ntfs-3g, and lowntfs-3g as Windows sees it, with
ignore_case,windows_names), an SFTP share (sshfs against an sshd on
loopback), an SMB share (smbnetfs against an smbd on loopback) and a
passthrough (bindfs). On each the receiver must store
photos of every size byte for byte, give the same name twice a counter
name, keep case-only names from two devices apart, store the names such a
volume refuses under a name it takes, fill a session folder, keep every
cull line and replace the live and state files.

Each test mounts a new volume in this module's private mount namespace and
unmounts it on every way out; a volume whose package or /dev/fuse is missing
skips, saying which. Needs root in a private network namespace (netns-run).
"""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import hosts
from harness import WAIT, Receiver, file_payload, frame, hello_payload, wait_for

KIB, MIB = 1024, 1024 * 1024
SIDE_PREFIX = ".quillmarsh-"
SIZES = [1, 64 * KIB, 900 * KIB, 2 * MIB, 20 * MIB]
# Names that FAT, exFAT, NTFS with Windows names and SMB refuse or treat
# as devices.
HOSTILE = ["CON", "nul", "con.jpg", "COM1.jpg", "LPT9", "dot.", "space ", "a:b.jpg", "a*b.jpg",
           "a?b.jpg", 'a"b.jpg', "a<b.jpg", "a>b.jpg", "a|b.jpg"]


def setUpModule():
    hosts.enter_test_host()


def run(*argv):
    r = subprocess.run(list(argv), capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(argv), (r.stderr or r.stdout).decode()))


def image(tmp, mkfs):
    img = os.path.join(tmp, "volume.img")
    with open(img, "wb") as f:
        f.truncate(256 * MIB)
    run(*mkfs, img)
    return img


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def sshd(tmp):
    """An sshd on loopback, root logging in with a key of the test's own;
    yields (port, key). Its own /run (a tmpfs) holds the folder its
    privilege separation needs."""
    key, host = os.path.join(tmp, "id"), os.path.join(tmp, "host")
    for k in (key, host):
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k)
    port = free_port()
    config = os.path.join(tmp, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "ListenAddress 127.0.0.1", "Port %d" % port, "HostKey " + host,
            "AuthorizedKeysFile " + key + ".pub", "PermitRootLogin prohibit-password",
            "PasswordAuthentication no", "KbdInteractiveAuthentication no", "UsePAM no",
            "StrictModes no", "PidFile none", "Subsystem sftp internal-sftp", ""]))
    log = open(os.path.join(tmp, "sshd.log"), "wb")
    proc = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec "$@"', "sshd",
         "/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=log, stderr=log)
    try:
        def listening():
            if proc.poll() is not None:
                raise AssertionError("sshd ended: " + tail(log.name))
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_for(listening)
        yield port, key
    finally:
        proc.terminate()
        hosts.wait_or_kill(proc, WAIT)
        log.close()


# How to start each volume's server in the foreground over scratch folders
# in `tmp`: a generator that yields the server's argv, the volume's folder
# inside the mount point `mnt` and the local folder where the server keeps
# that folder's files (None for a disk image), and may hold helpers (a loop
# device, an sshd) until the volume is unmounted.
def exfat(tmp, mnt):
    # Run as root, exfat-fuse takes only a block device: a loop device.
    r = subprocess.run(["losetup", "--find", "--show", image(tmp, ["mkfs.exfat"])],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise unittest.SkipTest("exFAT needs a loop device: " + r.stderr.strip())
    loop = r.stdout.strip()
    try:
        yield ["mount.exfat-fuse", "-d", loop, mnt], mnt, None
    finally:
        subprocess.run(["losetup", "--detach", loop], capture_output=True, timeout=60)


def fat32(tmp, mnt):
    yield ["fusefat", "-f", "-o", "rw+", image(tmp, ["mkfs.vfat", "-F", "32"]), mnt], mnt, None


def ntfs(tmp, mnt):
    yield ["ntfs-3g", "-o", "no_detach", image(tmp, ["mkntfs", "-F", "-Q"]), mnt], mnt, None


def ntfs_windows(tmp, mnt):
    yield ["lowntfs-3g", "-o", "no_detach,ignore_case,windows_names",
           image(tmp, ["mkntfs", "-F", "-Q"]), mnt], mnt, None


def sftp(tmp, mnt):
    export = os.path.join(tmp, "export")
    os.makedirs(export)
    with sshd(tmp) as (port, key):
        yield ["sshfs", "-f", "-o", ",".join([
            "port=%d" % port, "IdentityFile=" + key, "StrictHostKeyChecking=no",
            "UserKnownHostsFile=/dev/null", "BatchMode=yes", "LogLevel=ERROR"]),
            "root@127.0.0.1:" + export, mnt], mnt, export


def smb(tmp, mnt):
    """A share of a test smbd on loopback, through smbnetfs (the SMB client
    Debian has without the kernel's cifs), as a guest."""
    export, home = os.path.join(tmp, "export"), os.path.join(tmp, "home")
    os.makedirs(export)
    os.makedirs(os.path.join(home, ".smb"))
    for d in ("private", "lock", "state", "cache", "pid", "ncalrpc", "log"):
        os.makedirs(os.path.join(tmp, "smbd", d))
    config = os.path.join(tmp, "smbd", "smb.conf")
    with open(config, "w") as f:
        f.write("\n".join(["[global]", "server role = standalone server", "interfaces = lo",
                           "bind interfaces only = yes", "smb ports = 445",
                           "disable netbios = yes", "map to guest = Bad User",
                           "load printers = no", "printcap name = /dev/null",
                           "disable spoolss = yes"]
                          + ["%s = %s" % (k, os.path.join(tmp, "smbd", d)) for k, d in (
                              ("private dir", "private"), ("lock directory", "lock"),
                              ("state directory", "state"), ("cache directory", "cache"),
                              ("pid directory", "pid"), ("ncalrpc dir", "ncalrpc"))]
                          + ["log file = " + os.path.join(tmp, "smbd", "log", "log.%m"),
                             "[share]", "path = " + export, "read only = no", "guest ok = yes",
                             "force user = root", ""]))
    shutil.copy(config, os.path.join(home, ".smb", "smb.conf"))
    with open(os.path.join(home, ".smb", "smbnetfs.conf"), "w") as f:
        f.write('auth "guest" ""\n')
    log = open(os.path.join(tmp, "smbd.log"), "wb")
    # smbd starts RPC helper processes of its own: a session made for it
    # (so it must not make one itself), so that the whole group ends with it.
    proc = subprocess.Popen(["smbd", "--foreground", "--no-process-group", "--debug-stdout",
                             "-s", config],
                            stdout=log, stderr=log, start_new_session=True)
    try:
        def listening():
            if proc.poll() is not None:
                raise AssertionError("smbd ended: " + tail(log.name))
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", 445)) == 0
        wait_for(listening)
        yield (["env", "HOME=" + home, "smbnetfs", mnt, "-f", "-o",
                "config=" + os.path.join(home, ".smb", "smbnetfs.conf")],
               os.path.join(mnt, "127.0.0.1", "share"), export)
    finally:
        end_group(proc)
        log.close()


def end_group(proc):
    """Ends the process group that `proc` leads, and waits for `proc`."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, sig)
        try:
            proc.wait(timeout=WAIT)
            return
        except subprocess.TimeoutExpired:
            pass


def tail(path):
    with open(path, errors="replace") as f:
        return f.read()[-2000:]


def bind(tmp, mnt):
    src = os.path.join(tmp, "src")
    os.makedirs(src)
    yield ["bindfs", "-f", src, mnt], mnt, src


# Each volume: its test class's name, the programs it needs with their
# packages, whether it folds case, its server, and the hostile names left
# out there with the reason.
VOLUMES = [
    ("Exfat", {"mount.exfat-fuse": "exfat-fuse", "mkfs.exfat": "exfatprogs", "losetup": "mount"},
     True, exfat, {}),
    ("Fat32", {"fusefat": "fusefat", "mkfs.vfat": "dosfstools"}, True, fat32, {}),
    ("Ntfs", {"ntfs-3g": "ntfs-3g", "mkntfs": "ntfs-3g"}, False, ntfs, {}),
    ("NtfsWindowsNames", {"lowntfs-3g": "ntfs-3g", "mkntfs": "ntfs-3g"}, True, ntfs_windows, {}),
    ("Sftp", {"sshfs": "sshfs", "/usr/sbin/sshd": "openssh-server", "ssh-keygen": "openssh-client"},
     False, sftp, {}),
    ("Smb", {"smbd": "samba", "smbnetfs": "smbnetfs"}, True, smb,
     {n: "smbnetfs breaks its connection on a lookup of a name with any of : * \" < > | and "
         "answers EIO to every request after it (a client fault: no program can store there)"
      for n in HOSTILE if set(n) & set(':*"<>|')}
     | {"a?b.jpg": "smbnetfs takes '?' as a wildcard: a file renamed to 'a?b.jpg' is stored as "
                   "'a', and the receiver's requests for that name stall for minutes (a client "
                   "fault)"}),
    ("Bindfs", {"bindfs": "bindfs"}, False, bind, {}),
]


@contextlib.contextmanager
def mounted(server, tmp):
    """The volume of `server` mounted at tmp/mnt while the block runs;
    yields the volume's folder and the server's local view of it (or None)."""
    mnt = os.path.join(tmp, "mnt")
    os.makedirs(mnt)
    helpers = server(tmp, mnt)
    argv, folder, view = next(helpers)
    log = open(os.path.join(tmp, "server.log"), "wb")
    proc = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + WAIT
        while not os.path.ismount(mnt) or not os.path.isdir(folder):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("%s did not mount: %s" % (argv[0], tail(log.name)))
            time.sleep(0.05)
        yield folder, view
    finally:
        subprocess.run(["umount", mnt], capture_output=True, timeout=WAIT)
        if os.path.ismount(mnt):
            hosts.unmount(mnt)
        hosts.wait_or_kill(proc, WAIT)
        log.close()
        helpers.close()


def content(tag, size):
    """Bytes unique to `tag`, so that any file mixed up with another shows."""
    block = (tag.encode() + b"|") * (64 * KIB // (len(tag) + 1) + 1)
    out = bytearray()
    n = 0
    while len(out) < size:
        out += b"%d:" % n + block[:64 * KIB]
        n += 1
    return bytes(out[:size])


class VolumeChecks:
    """The checks, run on the volume of the class (mixed into one
    unittest.TestCase per volume below)."""

    name = programs = folds = server = None
    left_out = {}

    @classmethod
    def setUpClass(cls):
        missing = sorted({pkg for prog, pkg in cls.programs.items() if not shutil.which(prog)})
        if missing:
            raise unittest.SkipTest("needs the Debian package(s) %s" % ", ".join(missing))
        hosts.require_fuse()

    def setUp(self):
        # A new volume for each test: a fault one test provokes in a FUSE
        # server stays out of the others.
        tmp = tempfile.mkdtemp(prefix="qm-volume-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.mnt, self.view = self.enterContext(mounted(self.server, tmp))

    def receiver(self):
        folder = os.path.join(self.mnt, self._testMethodName)
        rx = self.enterContext(Receiver(folder=folder))
        rx.wait_line("^READY ")
        return rx

    def connect(self, rx):
        dev = rx.connect()
        self.addCleanup(dev.close)
        return dev

    def send_photo(self, rx, dev, name, data):
        """Sends one photo and waits for its outcome: (stored name or None,
        the lines it printed)."""
        start = len(rx.lines)
        dev.send_frame(1, file_payload(name, data))
        end = rx.wait_line("^(RECEIVED|INCOMPLETE) ", timeout=6 * WAIT, start=start)
        lines = rx.lines[start:rx.lines.index(end, start) + 1]
        if end.startswith("INCOMPLETE "):
            return None, lines
        return end[len("RECEIVED "):].rsplit(" (", 1)[0], lines

    def assert_stored(self, folder, stored, data, what):
        self.assertIsNotNone(stored, what)
        with open(os.path.join(folder, stored), "rb") as f:
            got = f.read()
        self.assertTrue(got == data, "%s: %s holds %d bytes, not the %d sent" % (
            what, stored, len(got), len(data)))

    def assert_only(self, folder, stored):
        """Nothing but the photos `stored` (and side files) in `folder`: no
        temporary file or placeholder left behind."""
        # A volume that folds case may list a name in a case of its own
        # (lowntfs-3g with ignore_case lists them in lower case).
        fold = str.casefold if self.folds else str
        stored = {fold(n) for n in stored if n}
        left = sorted(n for n in os.listdir(folder)
                      if fold(n) not in stored and not n.startswith(SIDE_PREFIX))
        self.assertEqual(left, [], "left in the folder beside the photos")

    def test_sizes_are_stored_byte_exact(self):
        rx = self.receiver()
        dev = self.connect(rx)
        stored_names = set()
        for size in SIZES:
            with self.subTest(size=size):
                data = content("size%d" % size, size)
                stored, lines = self.send_photo(rx, dev, "size-%d.jpg" % size, data)
                stored_names.add(stored)
                self.assert_stored(rx.folder, stored, data, lines)
        self.assert_only(rx.folder, stored_names)

    def test_the_same_name_twice_gets_a_counter_name(self):
        rx = self.receiver()
        dev = self.connect(rx)
        first, second = content("first", 70000), content("second", 50000)
        stored1, lines1 = self.send_photo(rx, dev, "twice.jpg", first)
        stored2, lines2 = self.send_photo(rx, dev, "twice.jpg", second)
        self.assertEqual(stored1, "twice.jpg", lines1)
        self.assertEqual(stored2, "twice-1.jpg", lines2)
        self.assertIn("RENAMED twice.jpg → twice-1.jpg (avoided overwrite)", lines2)
        self.assert_stored(rx.folder, stored1, first, lines1)
        self.assert_stored(rx.folder, stored2, second, lines2)

    def test_case_only_names_from_two_devices_stay_apart(self):
        rx = self.receiver()
        a, b = self.connect(rx), self.connect(rx)
        sent = [(a, "IMG_0001.JPG", content("upper", 80000)),
                (b, "img_0001.jpg", content("lower", 60000))]
        stored = [self.send_photo(rx, dev, name, data) + (data,) for dev, name, data in sent]
        for (name, lines, data) in stored:
            self.assert_stored(rx.folder, name, data, lines)
        if self.folds:
            self.assertNotEqual(stored[0][0].lower(), stored[1][0].lower(), stored)

    def test_names_the_volume_refuses_are_stored_under_a_name_it_takes(self):
        rx = self.receiver()
        dev = self.connect(rx)
        stored_names = set()
        for name in HOSTILE:
            with self.subTest(name=name):
                if name in self.left_out:
                    self.skipTest(self.left_out[name])
                data = content("hostile " + name, 3000)
                stored, lines = self.send_photo(rx, dev, name, data)
                stored_names.add(stored)
                self.assert_stored(rx.folder, stored, data, lines)
                if stored != name:
                    self.assertTrue(any(l.startswith("RENAMED ") for l in lines), lines)
        self.assert_only(rx.folder, stored_names)

    def test_a_session_folder_takes_its_photos(self):
        rx = self.receiver()
        dev = self.connect(rx)
        dev.send_frame(3, hello_payload(json.dumps({"name": "pad", "session": "Day 1"})))
        rx.wait_line("^HELLO pad · session: Day 1$")
        data = content("session", 300000)
        stored, lines = self.send_photo(rx, dev, "s.jpg", data)
        self.assert_stored(os.path.join(rx.folder, "Day 1"), stored, data, lines)

    def test_every_cull_is_a_whole_line(self):
        # Decisions for a name never stored carry the name as sent, so this
        # checks the cull file alone, whatever the volume does to photos.
        rx = self.receiver()
        dev = self.connect(rx)
        for r in range(1, 5):
            dev.send_frame(2, json.dumps({"name": "c.jpg", "rating": r, "flag": "pick",
                                          "color": "red"}).encode())
        wait_for(lambda: rx.count("CULL ") >= 4)
        want = b"".join(b"%d\t1\tred\tc.jpg\n" % r for r in range(1, 5))
        try:
            with open(os.path.join(rx.folder, ".quillmarsh-cull.tsv"), "rb") as f:
                got = f.read()
        except OSError as e:
            got = "unreadable: %s" % e.strerror
        self.assertEqual(got, want, rx.stderr_text())

    def test_live_and_state_files_are_replaced(self):
        rx = self.receiver()
        dev = self.connect(rx)
        lives = [content("live%d" % i, 20000 + i) for i in range(3)]
        states = [json.dumps({"seq": i}).encode() for i in range(3)]
        for live, state in zip(lives, states):
            dev.send_frame(5, live)
            dev.send_frame(7, state)

        def held(folder, name, versions):
            """Which of `versions` the file holds (-1: none of them)."""
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    got = f.read()
            except OSError as e:
                return "unreadable: %s" % e.strerror  # a reader may miss a replaced file here
            return versions.index(got) if got in versions else -1
        # Where the server's own folder can be read, the wait watches it: a
        # reader on the volume would hold the file open, and over SMB a
        # file held open cannot be renamed over (EBUSY), so the watching
        # would take the replacement it waits for away. The volume is read
        # once the last version is in place.
        watched = rx.folder
        if self.view:
            watched = os.path.join(self.view, os.path.relpath(rx.folder, self.mnt))
        for name, versions in ((".quillmarsh-live.jpg", lives), (".quillmarsh-state.json", states)):
            with self.subTest(name):
                last = len(versions) - 1
                try:
                    wait_for(lambda: held(watched, name, versions) == last)
                except AssertionError:
                    self.fail("%s holds version %s of 0..%d; stderr: %s" % (
                        name, held(watched, name, versions), last, rx.stderr_text()))
                self.assertEqual(held(rx.folder, name, versions), last, name)


# (volume, test) pairs the receiver is known to fail yet, with why: each is
# an expected failure (an unexpected success fails the run, so the entry
# goes once the fault is fixed).
KNOWN_FAULTS = {
    ("Smb", "test_every_cull_is_a_whole_line"):
        "smbnetfs answers an open for appending with EIO and then fails every request "
        "(a client fault), so the cull line is lost",
}


def _known_faults(name):
    out = {}
    for (volume, test), reason in KNOWN_FAULTS.items():
        if volume == name:
            method = getattr(VolumeChecks, test)

            def known(self, method=method):
                method(self)
            known.__doc__ = "known fault: " + reason
            out[test] = unittest.expectedFailure(known)
    return out


for _name, _programs, _folds, _server, _left_out in VOLUMES:
    globals()[_name] = type(_name, (VolumeChecks, unittest.TestCase), {
        **_known_faults(_name),
        "name": _name, "programs": _programs, "folds": _folds, "server": staticmethod(_server),
        "left_out": _left_out,
        "__doc__": "The output folder on a %s volume." % _name})


if __name__ == "__main__":
    unittest.main()
