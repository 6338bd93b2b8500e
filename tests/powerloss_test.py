"""Power cuts: the output folder on the test file system that keeps only
what was flushed (powerloss/powerloss_fs.cc), several devices sending
photos, culls, live frames and state into the output folder and a session
folder, the receiver killed at a random moment, and the image a power cut
would leave checked against what the receiver announced:

- every photo announced RECEIVED is there under its announced name, byte
  for byte (reported per size class, and for the session folder apart);
- every CULL line printed is in the cull file as a whole line;
- the status, live frame and state files hold an old or a new content,
  whole, never an empty or torn one.

The file system's own model is checked against small writers whose
flushes are known, and the check itself against two controls: a stand-in
writer that flushes everything before it says so (powerloss/
flushing_writer.py) must pass it, and the same trial with the file system
ignoring every flush must fail it, which shows the check sees a missing
flush.

QM_POWERLOSS_TRIALS sets the number of trials (default 20; more for a run by
hand), QM_POWERLOSS_SEED the first trial's seed. Needs root in a private
network namespace (netns-run), /dev/fuse and the built file system
(QM_POWERLOSS_FS); skips saying which is missing.
"""

import collections
import ctypes
import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from unittest import mock

import harness
import hosts
from harness import WAIT, Receiver, file_payload, frame, hello_payload

FS = os.environ.get("QM_POWERLOSS_FS")
FLUSHING_WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "powerloss",
                               "flushing_writer.py")
TRIALS = int(os.environ.get("QM_POWERLOSS_TRIALS", "20"))
SEED = int(os.environ.get("QM_POWERLOSS_SEED", str(int(time.time()))))
KIB, MIB = 1024, 1024 * 1024

STATUS, CULLS = ".quillmarsh-status.json", ".quillmarsh-cull.tsv"
LIVE, STATE = ".quillmarsh-live.jpg", ".quillmarsh-state.json"
# What the output folder holds, durable, before the receiver starts: every
# side file has an old content that a power cut must not take away.
SEEDS = {
    STATUS: b'{"camera":"","connected":false,"folder":"/seed"}',
    CULLS: b"0\t0\t\tseed.jpg\n",
    LIVE: b"seed live frame",
    STATE: b'{"seed":true}',
}
SIZES = [("1 B", 1), ("64 KiB", 64 * KIB), ("900 KiB", 900 * KIB), ("2 MiB", 2 * MIB),
         ("20 MiB", 20 * MIB)]
SESSION = "Day 1"


def setUpModule():
    hosts.enter_test_host()


class PowerLossVolume:
    """powerloss_fs over a new backing folder, mounted while the block runs;
    everything lives on a tmpfs of its own under `root`. `seed(backing)`
    fills the backing folder before the mount (durable from the start)."""

    def __init__(self, root, ignore_flushes=False, seed=None, size="1536m"):
        if not FS or not os.path.exists(FS):
            raise unittest.SkipTest("powerloss_fs is not built (libfuse3 missing)")
        hosts.require_fuse()
        self.root = root
        self.ignore_flushes = ignore_flushes
        self.seed = seed
        self.size = size
        self.mnt = os.path.join(root, "mnt")
        self.control = os.path.join(root, "control.sock")
        self.images = 0

    def __enter__(self):
        hosts.mount_tmpfs(self.root, self.size)
        try:
            backing = os.path.join(self.root, "backing")
            os.makedirs(backing)
            os.makedirs(self.mnt)
            if self.seed:
                self.seed(backing)
            argv = [FS, "--control", self.control, "--state", os.path.join(self.root, "state"),
                    backing, self.mnt]
            if self.ignore_flushes:
                argv.insert(1, "--ignore-flushes")
            self.log = tempfile.TemporaryFile()
            self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.log)
            deadline = time.monotonic() + WAIT
            while not os.path.ismount(self.mnt):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.log.seek(0)
                    raise AssertionError("powerloss_fs did not mount: %s" % self.log.read().decode())
                time.sleep(0.02)
        except BaseException:
            self._unmount()
            raise
        return self

    def __exit__(self, *exc):
        self._unmount()

    def _unmount(self):
        proc = getattr(self, "proc", None)
        if proc is not None:
            subprocess.run(["umount", self.mnt], capture_output=True, timeout=WAIT)
            if proc.poll() is None:
                hosts.unmount(self.mnt)
            hosts.wait_or_kill(proc, WAIT)
            self.log.close()
        hosts.unmount(self.root)

    def ask(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5 * WAIT)
            s.connect(self.control)
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        reply = reply.decode().strip()
        if not reply.startswith(("ok", "fsync")):
            raise AssertionError("powerloss_fs: %r -> %r" % (line, reply))
        return reply

    def crash(self):
        """The folder a power cut now would leave (a new one each call)."""
        self.images += 1
        image = os.path.join(self.root, "image%d" % self.images)
        self.ask("crash " + image)
        return image

    def stats(self):
        """(fsync, fsyncdir) requests the file system has seen."""
        words = self.ask("stats").split()
        return int(words[1]), int(words[3])


def tree(folder):
    """Relative path -> bytes for each file, "dir/" -> None for each folder."""
    out = {}
    for root, dirs, names in os.walk(folder):
        for d in dirs:
            out[os.path.relpath(os.path.join(root, d), folder) + "/"] = None
        for n in names:
            with open(os.path.join(root, n), "rb") as f:
                out[os.path.relpath(os.path.join(root, n), folder)] = f.read()
    return out


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write(path, data, flush):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        if flush:
            os.fdatasync(f.fileno())


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def syncfs(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
    finally:
        os.close(fd)


def seed_old(backing):
    write(os.path.join(backing, "old"), b"OLD", flush=False)


# A writer's steps in the mount `m`, and the whole image they must leave.
# The backing folder starts with one file, "old" = b"OLD".
MODEL_CASES = [
    ("a file and its folder flushed", lambda m: (write(m + "/a", b"A", True), fsync_path(m)),
     {"old": b"OLD", "a": b"A"}),
    ("a file flushed, its folder not", lambda m: write(m + "/a", b"A", True),
     {"old": b"OLD"}),
    ("the folder flushed, the file not: the name stays, empty",
     lambda m: (write(m + "/a", b"A", False), fsync_path(m)),
     {"old": b"OLD", "a": b""}),
    ("what was written after the file's flush is lost",
     lambda m: (write(m + "/a", b"A", True), append(m + "/a", b"B"), fsync_path(m)),
     {"old": b"OLD", "a": b"A"}),
    ("a syncfs reaches no FUSE server", lambda m: (write(m + "/a", b"A", False), syncfs(m)),
     {"old": b"OLD"}),
    ("a rename into place not flushed leaves the old content",
     lambda m: (write(m + "/t", b"NEW", True), os.rename(m + "/t", m + "/old")),
     {"old": b"OLD"}),
    ("a rename into place flushed gives the new content",
     lambda m: (write(m + "/t", b"NEW", True), os.rename(m + "/t", m + "/old"), fsync_path(m)),
     {"old": b"NEW"}),
    ("a rename of an unflushed file, flushed: the new name, empty",
     lambda m: (write(m + "/t", b"NEW", False), os.rename(m + "/t", m + "/old"), fsync_path(m)),
     {"old": b""}),
    ("an unlink not flushed is undone", lambda m: os.unlink(m + "/old"), {"old": b"OLD"}),
    ("an unlink flushed", lambda m: (os.unlink(m + "/old"), fsync_path(m)), {}),
    ("a hard link flushed keeps the content under the new name",
     lambda m: (write(m + "/a", b"A", True), os.link(m + "/a", m + "/b"), os.unlink(m + "/a"),
                fsync_path(m)),
     {"old": b"OLD", "b": b"A"}),
    ("a folder never flushed into its parent vanishes with its files",
     lambda m: (os.mkdir(m + "/d"), write(m + "/d/f", b"F", True), fsync_path(m + "/d")),
     {"old": b"OLD"}),
    ("a folder flushed into its parent, its own entries not: empty",
     lambda m: (os.mkdir(m + "/d"), fsync_path(m), write(m + "/d/f", b"F", True)),
     {"old": b"OLD", "d/": None}),
    ("a folder, its file and its parent all flushed",
     lambda m: (os.mkdir(m + "/d"), write(m + "/d/f", b"F", True), fsync_path(m + "/d"),
                fsync_path(m)),
     {"old": b"OLD", "d/": None, "d/f": b"F"}),
]


class PowerLossModel(unittest.TestCase):
    """The file system keeps exactly what its two rules say, for writers
    whose flushes are known; a check that trusts it must trust this."""

    def test_images_follow_the_flushes(self):
        for name, steps, want in MODEL_CASES:
            with self.subTest(name):
                root = tempfile.mkdtemp(prefix="qm-plmodel-")
                self.addCleanup(shutil.rmtree, root, True)
                with PowerLossVolume(root, seed=seed_old, size="64m") as vol:
                    steps(vol.mnt)
                    self.assertEqual(tree(vol.crash()), want)

    def test_ignoring_flushes_keeps_only_the_start(self):
        root = tempfile.mkdtemp(prefix="qm-plmodel-")
        self.addCleanup(shutil.rmtree, root, True)
        with PowerLossVolume(root, ignore_flushes=True, seed=seed_old, size="64m") as vol:
            os.mkdir(vol.mnt + "/d")
            write(vol.mnt + "/d/f", b"F", True)
            write(vol.mnt + "/old", b"NEW", True)
            fsync_path(vol.mnt + "/d")
            fsync_path(vol.mnt)
            self.assertEqual(tree(vol.crash()), {"old": b"OLD"})
            self.assertEqual(vol.stats(), (2, 2))


# --- The crash trials ------------------------------------------------------

def content(seed, dev, k, size):
    """A photo's bytes: a block unique to (seed, dev, k), repeated, so that
    a lost, shifted or zeroed range shows."""
    block = random.Random("%d/%d/%d" % (seed, dev, k)).randbytes(min(size, 64 * KIB))
    return (block * (size // len(block) + 1))[:size]


class Plan:
    """What one trial's devices send. Device d sends rounds of the five
    sizes in an order of its own, each photo followed by a cull, a live
    frame and a state document; the devices with odd numbers greet with a
    session, the others without."""

    DEVICES = 4
    ROUNDS = 2

    def __init__(self, seed):
        self.seed = seed
        rnd = random.Random(seed)
        self.photos = {}  # name -> (dev, label, size, k)
        self.steps = []   # per device: frames, and ("photo", name) for a photo made as sent
        self.lives, self.states = {SEEDS[LIVE]}, {SEEDS[STATE]}
        for dev in range(self.DEVICES):
            hello = {"name": "dev%d" % dev, "camera": "cam%d" % dev}
            if dev % 2:
                hello["session"] = SESSION
            frames = [frame(3, hello_payload(json.dumps(hello)))]
            k = 0
            for _ in range(self.ROUNDS):
                order = SIZES[:]
                rnd.shuffle(order)
                for label, size in order:
                    name = "d%d-%02d-%s.bin" % (dev, k, label.replace(" ", ""))
                    self.photos[name] = (dev, label, size, k)
                    frames.append(("photo", name))
                    cull = {"name": name, "rating": k, "flag": rnd.choice(["pick", "reject", "x"]),
                            "color": "c%dx%d" % (dev, k)}
                    frames.append(frame(2, json.dumps(cull).encode()))
                    live = rnd.randbytes(rnd.randint(1, 48 * KIB))
                    self.lives.add(live)
                    frames.append(frame(5, live))
                    state = json.dumps({"device": dev, "seq": k}).encode()
                    self.states.add(state)
                    frames.append(frame(7, state))
                    k += 1
            self.steps.append(frames)

    def folder(self, out, name):
        dev = self.photos[name][0]
        return os.path.join(out, SESSION) if dev % 2 else out

    def frames(self, dev):
        for f in self.steps[dev]:
            if isinstance(f, tuple):
                name = f[1]
                _, _, size, k = self.photos[name]
                yield frame(1, file_payload(name, content(self.seed, dev, k, size)))
            else:
                yield f


def send_all(rx, plan, dev, stop):
    """One device: its frames in order until the receiver is gone."""
    try:
        d = rx.connect()
    except OSError:
        return
    try:
        for f in plan.frames(dev):
            if stop.is_set():
                break
            d.send(f)
    except OSError:
        pass  # the receiver was killed
    finally:
        d.close()


def output_folder(side_files):
    """The backing folder's start: the output folder, with the side files'
    old contents when `side_files`."""
    def seed(backing):
        out = os.path.join(backing, "out")
        os.makedirs(out)
        for name, data in SEEDS.items() if side_files else ():
            write(os.path.join(out, name), data, flush=False)
    return seed


class Tally:
    """Checks per category: how many announced items were checked and which
    failed, with a few examples each."""

    def __init__(self):
        self.checked = collections.Counter()
        self.failed = collections.defaultdict(list)

    def check(self, category, ok, what):
        self.checked[category] += 1
        if not ok:
            self.failed[category].append(what)

    def add(self, other):
        for c, n in other.checked.items():
            self.checked[c] += n
        for c, items in other.failed.items():
            self.failed[c].extend(items)

    def table(self, title):
        rows = ["%s" % title, "  %-22s %8s %8s" % ("category", "checked", "failed")]
        for c in CATEGORIES:
            rows.append("  %-22s %8d %8d" % (c, self.checked[c], len(self.failed[c])))
        return "\n".join(rows)


CATEGORIES = (["photos " + label for label, _ in SIZES]
              + ["session folder photos", "culls", "status file", "live file", "state file"])


def check_image(image, lines, plan, trial, seeded, folder):
    """The checks of one trial's image against the receiver's output lines.
    `seeded`: the side files had old contents; `folder`: the output folder
    as the receiver was given it."""
    t = Tally()
    out = os.path.join(image, "out")
    sent_as = {}
    for line in lines:
        if line.startswith("RENAMED "):
            sent, stored = line[len("RENAMED "):].rsplit(" (", 1)[0].split(" \u2192 ")
            sent_as[stored] = sent
        if line.startswith("RECEIVED "):
            stored = line[len("RECEIVED "):].rsplit(" (", 1)[0]
            name = sent_as.get(stored, stored)
            if name not in plan.photos:
                t.check("photos 1 B", False, "trial %d: %s: a name no device sent" % (trial, line))
                continue
            dev, label, size, k = plan.photos[name]
            category = "session folder photos" if dev % 2 else "photos " + label
            path = os.path.join(plan.folder(out, name), stored)
            try:
                with open(path, "rb") as f:
                    got = f.read()
            except OSError as e:
                t.check(category, False, "trial %d: %s (%s): %s" % (trial, name, label, e.strerror))
                continue
            want = content(plan.seed, dev, k, size)
            t.check(category, got == want, "trial %d: %s (%s): %d bytes, %s" % (
                trial, name, label, len(got), "wrong content" if len(got) == size else
                "want %d" % size))
    try:
        with open(os.path.join(out, CULLS), "rb") as f:
            cull_text = f.read()
    except OSError:
        cull_text = b""
    whole = set(tuple(l.split(b"\t")[:3]) + (os.path.basename(l.split(b"\t")[-1]),)
                for l in cull_text.split(b"\n")[:-1])
    if seeded:
        t.check("culls", cull_text.startswith(SEEDS[CULLS]),
                "trial %d: the line there before the receiver started is gone" % trial)
    for line in lines:
        if line.startswith("CULL "):
            name, r, pick, color = line[len("CULL "):].rsplit(" ", 3)
            key = (r[2:].encode(), pick[5:].encode(), color[6:].encode(), name.encode())
            t.check("culls", key in whole, "trial %d: %s: its line is not in the file whole" %
                    (trial, line))
    for category, name, valid in (
            ("status file", STATUS, lambda b: b == SEEDS[STATUS] or status_ok(b, folder)),
            ("live file", LIVE, lambda b: b in plan.lives),
            ("state file", STATE, lambda b: b in plan.states)):
        try:
            with open(os.path.join(out, name), "rb") as f:
                got = f.read()
        except FileNotFoundError as e:
            # Without an old content, no file is the old state.
            t.check(category, not seeded, "trial %d: %s: %s" % (trial, name, e.strerror))
            continue
        t.check(category, valid(got), "trial %d: %s holds %d bytes that are neither old nor new"
                % (trial, name, len(got)))
    return t


def status_ok(data, folder):
    """A whole status document of this receiver."""
    try:
        doc = json.loads(data)
    except ValueError:
        return False
    return isinstance(doc, dict) and doc.get("folder") == folder and {"connected", "camera"} <= set(doc)


def run_trial(trial, seed, ignore_flushes=False, at_end=False, program=None):
    """One trial: returns its Tally, how many photos were announced and the
    flush requests the file system saw. With `at_end` the power is cut once
    every photo is announced. Even trials start with old side files, odd
    ones without (the receiver makes them). `program` stands in for the
    receiver."""
    plan = Plan(seed)
    rnd = random.Random(seed ^ 0x5eed)
    seeded = trial % 2 == 0
    root = tempfile.mkdtemp(prefix="qm-powerloss-")
    try:
        with PowerLossVolume(root, ignore_flushes, output_folder(seeded)) as vol:
            folder = os.path.join(vol.mnt, "out")
            with mock.patch.object(harness, "RECEIVER", program or harness.RECEIVER):
                rx = Receiver(folder=folder)
            try:
                rx.wait_line("^READY ")
                stop = threading.Event()
                devices = [threading.Thread(target=send_all, args=(rx, plan, d, stop), daemon=True)
                           for d in range(Plan.DEVICES)]
                for d in devices:
                    d.start()
                # A random moment: after a random number of announced photos
                # (at least one, so every trial has something to check), then
                # a random pause of up to a quarter second.
                target = len(plan.photos) if at_end else rnd.randint(1, len(plan.photos))
                deadline = time.monotonic() + 10 * WAIT
                while (rx.count("RECEIVED ") < target and time.monotonic() < deadline
                       and any(d.is_alive() for d in devices) and rx.proc.poll() is None):
                    rx.collect(0.02)
                time.sleep(rnd.uniform(0, 0.25))
                rx.proc.kill()
                rx.proc.wait(timeout=WAIT)
                rx.join_output()
                stop.set()
                for d in devices:
                    d.join(timeout=WAIT)
                lines = list(rx.lines)
                flushes = vol.stats()
                image = vol.crash()
                return (check_image(image, lines, plan, trial, seeded, folder),
                        sum(l.startswith("RECEIVED ") for l in lines), flushes)
            finally:
                rx.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


class CrashTrials(unittest.TestCase):
    """The trials run once for the class; each test checks one category, so
    a failure says which guarantee broke."""

    @classmethod
    def setUpClass(cls):
        cls.tally = Tally()
        announced = fsyncs = fsyncdirs = 0
        for trial in range(TRIALS):
            # The last trial lets every photo be announced, so that each
            # category is checked whatever the random moments were.
            t, n, (f, d) = run_trial(trial, SEED + trial, at_end=trial == TRIALS - 1)
            cls.tally.add(t)
            announced, fsyncs, fsyncdirs = announced + n, fsyncs + f, fsyncdirs + d
        print("\n" + cls.tally.table(
            "%d power-cut trials from seed %d: %d photos announced, %d file and %d folder "
            "flushes reached the file system" % (TRIALS, SEED, announced, fsyncs, fsyncdirs)),
            flush=True)

    def check_category(self, category):
        if self.tally.checked[category] == 0:
            self.skipTest("no %s announced in %d trials" % (category, TRIALS))
        failed = self.tally.failed[category]
        if failed:
            self.fail("%s: %d of %d lost or damaged by a power cut, e.g.\n  %s" % (
                category, len(failed), self.tally.checked[category], "\n  ".join(failed[:6])))


# Categories whose guarantee the receiver is known not to keep yet, with
# why: their test is an expected failure (an unexpected success fails the
# run, so the entry goes once the fault is fixed).
KNOWN_FAULTS = {}


def _category_test(category):
    def test(self):
        self.check_category(category)
    test.__doc__ = "%s: as announced, after a power cut" % category
    if category in KNOWN_FAULTS:
        test.__doc__ += " (known fault: %s)" % KNOWN_FAULTS[category]
        test = unittest.expectedFailure(test)
    return test


for _c in CATEGORIES:
    setattr(CrashTrials, "test_" + _c.replace(" ", "_"), _category_test(_c))


class Controls(unittest.TestCase):
    """The check against writers whose soundness is known: one that
    flushes everything before it says so passes it, and with every flush
    ignored the same trial fails it (the check sees a missing flush)."""

    def test_a_writer_that_flushes_everything_passes(self):
        for trial in (0, 1):  # with old side files, and without
            with self.subTest(trial=trial):
                t, announced, _ = run_trial(trial, SEED + trial, at_end=trial == 1,
                                            program=FLUSHING_WRITER)
                self.assertGreater(announced, 0)
                failed = ["%s: %d of %d, e.g. %s" % (c, len(t.failed[c]), t.checked[c],
                                                     t.failed[c][0])
                          for c in CATEGORIES if t.failed[c]]
                if failed:
                    self.fail("a sound writer failed the check:\n  " + "\n  ".join(failed))

    def test_trial_without_flushes_fails_the_check(self):
        t, announced, _ = run_trial(0, SEED, ignore_flushes=True)
        print("\n" + t.table("positive control, flushes ignored, %d photos announced"
                             % announced), flush=True)
        self.assertGreater(announced, 0)
        photo_categories = [c for c in CATEGORIES if "photos" in c]
        self.assertTrue(any(t.failed[c] for c in photo_categories),
                        "every announced photo survived with flushes ignored")
        self.assertEqual(sum(len(t.failed[c]) for c in photo_categories),
                         sum(t.checked[c] for c in photo_categories),
                         "with flushes ignored no announced photo can survive")


if __name__ == "__main__":
    unittest.main()
