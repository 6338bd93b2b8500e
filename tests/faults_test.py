"""The receiver under what real networks, disks and peers do: resets and
vanishing peers, a full disk, a kill in the middle of a file, crowds of idle
and hostile connections, too few file descriptors, a long soak of many
devices with colliding names, and hostile file names. Every case checks that
nothing is lost, corrupted or overwritten, and that the receiver still serves
a new device afterwards.

Needs root inside a private network namespace (netns-run): the tests make
their own network namespaces, nftables rules and tmpfs mounts, all removed
again. Every wait and every load loop is bounded.
"""

import collections
import contextlib
import hashlib
import json
import os
import random
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

try:
    import resource  # POSIX only: descriptor limits
except ImportError:
    resource = None

import hosts
from harness import (WAIT, Device, Receiver, file_payload, frame, hello_payload, local_path,
                     receiver_on_windows, sanitized, skip_on_windows, wait_for)

SIDE_PREFIX = ".quillmarsh-"
MIB = 1024 * 1024


def setUpModule():
    hosts.enter_test_host()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def photo_files(folder):
    """Relative path -> bytes of every regular file under `folder` that is
    not a side file."""
    out = {}
    for root, _dirs, names in os.walk(folder):
        for n in names:
            p = os.path.join(root, n)
            if n.startswith(SIDE_PREFIX) or not os.path.isfile(p) or os.path.islink(p):
                continue
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = f.read()
    return out


def part_files(folder):
    return [p for p in photo_files(folder) if p.endswith(".part")]


def join_draining(rx, threads, timeout):
    """Waits for `threads` while reading the receiver's output, as the
    plug-in does: a full pipe would stop the receiver's event loop."""
    deadline = time.monotonic() + timeout
    while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
        rx.collect(0.05)


def fd_limit(n):
    """A preexec_fn that gives the receiver at most `n` file descriptors;
    None where this system has no such limits (Windows)."""
    if resource is None:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


@contextlib.contextmanager
def crowd(port, n):
    """`n` idle connections to the receiver, closed on leaving."""
    socks = []
    try:
        for _ in range(n):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT))
        yield socks
    finally:
        for s in socks:
            s.close()


def file_header(name, content_length):
    """The header and name of a file frame whose content follows separately."""
    n = name.encode()
    return frame(1, b"")[:4] + struct.pack("<I", 2 + len(n) + content_length) + \
        struct.pack("<H", len(n)) + n


def received(rx, name, start=0, timeout=WAIT):
    """The final file name of the transfer of `name`, from its lines."""
    line = rx.wait_line("^RECEIVED ", timeout=timeout, start=start)
    i = rx.lines.index(line, start)
    renamed = [l for l in rx.lines[start:i] if l.startswith("RENAMED %s \u2192 " % name)]
    final = line[len("RECEIVED "):].rsplit(" (", 1)[0]
    if not renamed:
        assert final == name, (final, name)
    return final


class Case(unittest.TestCase):
    def assert_serves_new_device(self, rx, connect=None, size=300 * 1024):
        """A new device's file arrives whole under its own name."""
        name = "after-%d.bin" % random.randrange(10 ** 9)
        content = os.urandom(size)
        sock = connect() if connect else socket.create_connection(("127.0.0.1", rx.port()),
                                                                  timeout=WAIT)
        start = len(rx.lines)
        dev = Device(sock)
        dev.send_frame(1, file_payload(name, content))
        rx.wait_line("^RECEIVED %s \\(%d bytes\\)$" % (name, size), start=start)
        with open(os.path.join(rx.folder, name), "rb") as f:
            self.assertEqual(sha(f.read()), sha(content))
        dev.close()

    def assert_no_temporary_files(self, folder):
        self.assertEqual(part_files(folder), [])


class PeerFaults(Case):
    def test_reset_mid_file(self):
        with Receiver() as rx:
            dev = rx.connect()
            rx.wait_line("^CONNECTED ")
            dev.send(file_header("big.jpg", 100000) + b"x" * 5000)
            rx.wait_line("^MSG big.jpg \u2014 waiting 100000 bytes$")
            wait_for(lambda: [len(c) for p, c in photo_files(rx.folder).items()
                              if p.endswith(".part")] == [5000])
            dev.reset()
            rx.wait_line("^INCOMPLETE big.jpg \u2014 got 5000/100000 \\(connection dropped\\)$")
            rx.wait_line("^CONN CLOSED ")
            wait_for(lambda: rx.status()["connected"] is False)
            self.assertEqual(photo_files(rx.folder), {})
            self.assert_serves_new_device(rx)

    @skip_on_windows("the Wine server makes the sockets, in its own network namespace")
    def test_vanished_peer_is_detected_reading_and_sending(self):
        # The peer's namespace drops every packet: no FIN, no RST. Keep-alive
        # must catch it while the receiver waits for bytes, and the send
        # timeout while the receiver's own data stays unacknowledged.
        with hosts.HostPair() as pair, Receiver(prefix=pair.prefix_a()) as rx:
            port = rx.port()
            connect = lambda: pair.connect_from_b(port)
            for case in ("reading", "sending"):
                with self.subTest(case=case):
                    dev = Device(connect())
                    start = len(rx.lines)
                    dev.send_frame(3, hello_payload('{"name":"Tab"}'))
                    dev.read_frame()  # the state request
                    if case == "reading":
                        dev.send(file_header("gone.jpg", 10 ** 6) + b"y" * 1000)
                        rx.wait_line("^MSG gone.jpg", start=start)
                    pair.drop_all_traffic_of_b()
                    t0 = time.monotonic()
                    if case == "sending":
                        cmds = "".join('{"cmd":"c%d","pad":"%s"}\n' % (i, "p" * 2000)
                                       for i in range(20))
                        with open(os.path.join(rx.folder, ".quillmarsh-cmd.txt"), "w") as f:
                            f.write(cmds)
                        wait_for(lambda: not os.path.exists(
                            os.path.join(rx.folder, ".quillmarsh-cmd.txt")))
                    rx.wait_line("^CONN FAILED ", timeout=30, start=start)
                    failed = time.monotonic() - t0
                    rx.wait_line("^CONN CLOSED ", timeout=5, start=start)
                    closed = time.monotonic() - t0
                    print("\nvanished peer (%s): CONN FAILED after %.1f s, CONN CLOSED after %.1f s"
                          % (case, failed, closed))
                    self.assertLess(closed, 20.0)
                    if case == "reading":
                        rx.wait_line("^INCOMPLETE gone.jpg \u2014 got 1000/1000000 ", start=start)
                    wait_for(lambda: rx.status()["connected"] is False)
                    dev.sock.close()
                    hosts.run("ip", "netns", "exec", pair.b, "nft", "delete", "table",
                              "inet", "qmdrop")
            self.assert_no_temporary_files(rx.folder)
            self.assert_serves_new_device(rx, connect)


class DiskAndProcessFaults(Case):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-faults-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    @skip_on_windows("it mounts a tmpfs, which the Wine server does not see")
    def test_disk_full_mid_file_then_freed(self):
        disk = os.path.join(self.tmp, "disk")
        hosts.mount_tmpfs(disk, "4m")
        self.addCleanup(hosts.unmount, disk)
        folder = os.path.join(disk, "out")
        fillers = [os.path.join(disk, "filler1"), os.path.join(disk, "filler2")]

        def fill(path, leave):
            st = os.statvfs(disk)
            with open(path, "wb") as f:
                try:
                    f.write(b"\0" * max(0, st.f_bavail * st.f_frsize - leave))
                    f.flush()
                except OSError:
                    pass  # full: what fitted stays

        def cull(dev, name):
            start = len(rx.lines)
            dev.send_frame(2, json.dumps({"name": name, "rating": 1}).encode())
            rx.wait_line("^CULL ", start=start)

        with Receiver(folder=folder) as rx:
            dev = rx.connect()
            rx.wait_line("^CONNECTED ")
            cull(dev, "first")
            fill(fillers[0], MIB)
            first = os.urandom(3 * MIB)
            dev.send_frame(1, file_payload("full.jpg", first))
            line = rx.wait_line("^INCOMPLETE full.jpg \u2014 got ")
            self.assertNotIn("RECEIVED full.jpg", "\n".join(rx.lines))
            self.assertLess(int(line.split("got ")[1].split("/")[0]), len(first))
            self.assertTrue(line.endswith("/%d (could not write: No space left on device)"
                                          % len(first)), line)
            wait_for(lambda: photo_files(folder) == {})  # removed right after the line

            # Not a byte left: a decision that does not fit must not leave
            # half a line for the next one to run into.
            fill(fillers[1], 0)
            cull(dev, "c" * 6000)

            # Space comes back: the same connection's next file is whole.
            for f in fillers:
                os.unlink(f)
            second = os.urandom(3 * MIB)
            start = len(rx.lines)
            dev.send_frame(1, file_payload("next.jpg", second))
            self.assertEqual(received(rx, "next.jpg", start), "next.jpg")
            self.assertEqual(sha(photo_files(folder)["next.jpg"]), sha(second))
            cull(dev, "next.jpg")
            with open(os.path.join(folder, ".quillmarsh-cull.tsv"), "rb") as f:
                lines = f.read().split(b"\n")
            self.assertEqual(lines[0], b"1\t0\t\tfirst")
            self.assertEqual(lines[-2:], [b"1\t0\t\t" + os.path.join(folder, "next.jpg").encode(),
                                          b""])
            for l in lines[1:-2]:
                self.assertEqual(l, b"1\t0\t\t" + b"c" * 6000)
            dev.close()
            os.unlink(os.path.join(folder, "next.jpg"))
            self.assert_serves_new_device(rx)

    @skip_on_windows("it mounts a tmpfs, which the Wine server does not see")
    def test_local_failures_are_reported_and_the_same_connection_reads_on(self):
        # A file where the session folder belongs, the output folder deleted
        # while the device is connected, no inodes left: each photo that
        # cannot be stored is read to its end and reported with its reason,
        # and the connection's next photo arrives once the cause is gone.
        disk = os.path.join(self.tmp, "disk")
        hosts.mount_tmpfs(disk, "16m", inodes=64)
        self.addCleanup(hosts.unmount, disk)
        folder = os.path.join(disk, "out")
        os.makedirs(folder)
        with open(os.path.join(folder, "Wedding"), "wb") as f:
            f.write(b"not a folder")
        with Receiver(folder=folder) as rx:
            dev = rx.connect()
            dev.send_frame(3, hello_payload(json.dumps({"name": "d", "session": "Wedding"})))
            dev.read_frame()
            session = os.path.join(folder, "Wedding")

            def photo(name, size=50000):
                content = os.urandom(size)
                start = len(rx.lines)
                dev.send_frame(1, file_payload(name, content))
                line = rx.wait_line("^(RECEIVED|INCOMPLETE) ", start=start)
                return line, content

            def fill_inodes():
                fillers = []
                try:
                    for i in range(1000):  # bounded: the disk has 64 inodes
                        path = os.path.join(disk, "inode-%d" % i)
                        open(path, "wb").close()
                        fillers.append(path)
                except OSError:
                    pass
                return fillers

            line, _ = photo("a.jpg")
            self.assertEqual(line, "INCOMPLETE a.jpg \u2014 got 0/50000 "
                                   "(could not write: Not a directory)")
            os.unlink(session)
            line, content = photo("b.jpg")
            self.assertEqual(line, "RECEIVED b.jpg (50000 bytes)")
            with open(os.path.join(session, "b.jpg"), "rb") as f:
                self.assertEqual(f.read(), content)

            shutil.rmtree(folder)
            line, content = photo("c.jpg")
            self.assertEqual(line, "RECEIVED c.jpg (50000 bytes)")
            with open(os.path.join(session, "c.jpg"), "rb") as f:
                self.assertEqual(f.read(), content)

            fillers = fill_inodes()
            line, _ = photo("d.jpg")
            self.assertEqual(line, "INCOMPLETE d.jpg \u2014 got 0/50000 "
                                   "(could not write: No space left on device)")
            for path in fillers:
                os.unlink(path)
            line, content = photo("e.jpg")
            self.assertEqual(line, "RECEIVED e.jpg (50000 bytes)")
            self.assertEqual(sorted(photo_files(folder)), ["Wedding/c.jpg", "Wedding/e.jpg"])
            self.assertFalse(any("connection dropped" in l for l in rx.lines), rx.lines)
            dev.close()

    def test_sigkill_mid_file_leaves_only_the_temporary(self):
        folder = os.path.join(self.tmp, "out")
        with Receiver(folder=folder) as rx:
            dev = rx.connect()
            dev.send(file_header("kill.jpg", 200000) + b"k" * 50000)
            rx.wait_line("^MSG kill.jpg ")
            wait_for(lambda: sum(len(c) for p, c in photo_files(folder).items()
                                 if p.endswith(".part")) == 50000)
            rx.proc.kill()  # SIGKILL; on Windows TerminateProcess
            rx.proc.wait(timeout=WAIT)
            dev.close()
        files = photo_files(folder)
        self.assertNotIn("kill.jpg", files)
        self.assertTrue(files and all(p.endswith(".part") for p in files), files)

        with Receiver(folder=folder) as rx:
            content = os.urandom(200000)
            dev = rx.connect()
            dev.send_frame(1, file_payload("kill.jpg", content))
            self.assertEqual(received(rx, "kill.jpg"), "kill.jpg")
            self.assertEqual(sha(photo_files(folder)["kill.jpg"]), sha(content))
            dev.close()
            self.assert_serves_new_device(rx)

    def test_sigkill_while_many_devices_send_leaves_every_announced_photo_whole(self):
        # Killed at a random moment while photos are being flushed and
        # published: every photo announced as received is there under its
        # announced name with its bytes, every other photo file holds one
        # whole photo, and temporary files are the only debris. Each round
        # starts again on what the last one left.
        folder = os.path.join(self.tmp, "out")
        rng = random.Random(17)
        sent = set()
        announced = {}  # relative path -> sha of the photo announced there
        for rnd in range(5):
            with Receiver(folder=folder) as rx:
                port = rx.port()
                stop = threading.Event()

                def device(d):
                    # Names repeat within a device only, so its photos'
                    # lines are told apart by their names' prefix.
                    drng = random.Random(rnd * 100 + d)
                    try:
                        dev = Device(socket.create_connection(("127.0.0.1", port), timeout=WAIT))
                        for i in range(40):
                            if stop.is_set():
                                break
                            content = drng.randbytes(drng.randrange(1, 256 * 1024))
                            contents[d].append(content)
                            dev.send_frame(1, file_payload("r%dd%d-%d.jpg" % (rnd, d, i % 3),
                                                           content))
                    except OSError:
                        pass  # the receiver was killed

                contents = [[] for _ in range(8)]
                threads = [threading.Thread(target=device, args=(d,)) for d in range(8)]
                for t in threads:
                    t.start()
                rx.wait_line("^RECEIVED ", timeout=WAIT)
                time.sleep(rng.uniform(0.0, 0.5))
                rx.proc.kill()  # SIGKILL; on Windows TerminateProcess
                rx.proc.wait(timeout=WAIT)
                stop.set()
                for t in threads:
                    t.join(timeout=WAIT)
                rx.join_output()
                for d in range(8):
                    sent.update(sha(c) for c in contents[d])
                    finals = [l[len("RECEIVED "):].rsplit(" (", 1)[0] for l in rx.lines
                              if l.startswith("RECEIVED r%dd%d-" % (rnd, d))]
                    # A connection's photos are announced in the order sent.
                    for final, content in zip(finals, contents[d]):
                        announced[final] = sha(content)
            files = photo_files(folder)
            for path, digest in announced.items():
                self.assertIn(path, files)
                self.assertEqual(sha(files[path]), digest, path)
            for path, data in files.items():
                if not path.endswith(".part"):
                    self.assertIn(sha(data), sent, path)
        self.assertTrue(announced)


class Crowds(Case):
    def setUp(self):
        if resource is not None:
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))

    def test_thousand_idle_connections(self):
        # The receiver gets a common default limit; the test needs more.
        # Windows has no such limit: under Wine a limit set here would fall
        # on a Wine server started by the receiver, which holds every socket
        # of it, and the thousand accepts would never all complete.
        limit = None if receiver_on_windows() else fd_limit(1024)
        with Receiver(preexec_fn=limit) as rx, crowd(rx.port(), 1000):
            wait_for(lambda: sum(l.startswith("CONNECTED ")
                                 for l in rx.collect(0.05)) == 1000, timeout=60)
            t0 = time.monotonic()
            self.assert_serves_new_device(rx)
            took = time.monotonic() - t0
            print("\n1,000 idle connections: a new device's 300 KiB file took %.3f s" % took)
            self.assertLess(took, 3.0)

    @skip_on_windows("it mounts a tmpfs, which the Wine server does not see")
    def test_a_same_name_flood_does_not_delay_another_device(self):
        # Each copy of one name looks for the lowest free counter name, one
        # file-system query per counter: the flooding device pays for that,
        # another device's photo must not wait for it.
        disk = tempfile.mkdtemp(prefix="qm-flood-")
        self.addCleanup(shutil.rmtree, disk, True)
        hosts.mount_tmpfs(disk, "64m")
        self.addCleanup(hosts.unmount, disk)
        copies = 4000
        with Receiver(folder=os.path.join(disk, "out")) as rx:
            other = rx.connect()
            flooder = rx.connect()
            rx.wait_line("^CONNECTED ")
            flooder.send(frame(1, file_payload("flood.jpg", b"f")) * copies)
            wait_for(lambda: rx.count("RECEIVED flood-") >= copies // 4, timeout=120)
            start = len(rx.lines)
            t0 = time.monotonic()
            other.send_frame(1, file_payload("other.jpg", b"o"))
            rx.wait_line("^RECEIVED other.jpg \\(1 bytes\\)$", start=start, timeout=60)
            took = time.monotonic() - t0
            behind = copies - rx.count("RECEIVED flood")
            print("\nsame-name flood of %d copies: another device's 1-byte photo took %.3f s"
                  " (%d copies still to go)" % (copies, took, behind))
            self.assertLess(took, 0.5)
            with open(os.path.join(rx.folder, "other.jpg"), "rb") as f:
                self.assertEqual(f.read(), b"o")
            flooder.close()
            other.close()

    @skip_on_windows("its sockets are the Wine server's descriptors, not the receiver's")
    def test_descriptor_exhaustion_neither_exits_nor_spins(self):
        with Receiver(preexec_fn=fd_limit(64)) as rx:
            if sanitized():
                self.skipTest("the sanitizers' own checks fail without descriptors")
            with crowd(rx.port(), 150):
                time.sleep(1.0)  # let it run into the limit
                cpu0 = hosts.cpu_seconds(rx.proc.pid)
                time.sleep(3.0)
                spent = hosts.cpu_seconds(rx.proc.pid) - cpu0
                print("\nfd exhaustion: %.2f s CPU in 3 s at the limit, %d fds open"
                      % (spent, hosts.open_fds(rx.proc.pid)))
                self.assertIsNone(rx.proc.poll())
                self.assertLess(spent, 0.5)
            wait_for(lambda: hosts.open_fds(rx.proc.pid) < 32, timeout=30)
            self.assert_serves_new_device(rx)
            self.assertIsNone(rx.proc.poll())

    def test_garbage_huge_lengths_and_slow_senders_keep_memory_flat(self):
        rng = random.Random(6)
        with Receiver() as rx:
            port = rx.port()
            self.assert_serves_new_device(rx)  # warm up the allocator

            def wave():
                socks = []
                for i in range(40):  # garbage after one good frame
                    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                    s.sendall(frame(5, b"live") + rng.randbytes(64 * 1024))
                    socks.append(s)
                for t in (1, 2, 3, 5, 7, 200):  # declared lengths far beyond what comes
                    for length in (0xFFFFFFFF, 64 * MIB - 1, 64 * MIB + 1):
                        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                        s.sendall(b"QM\x01" + bytes([t]) + struct.pack("<I", length) +
                                  b"\x04\x00name" + b"z" * 1024)
                        socks.append(s)
                return socks

            def slow_senders(count, size):
                def one(i):
                    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    data = frame(1, file_payload("slow-%d.bin" % i, b"s" * size))
                    for b in data:  # bounded: len(data) sends
                        s.send(bytes([b]))
                        time.sleep(0.0005)
                    s.close()
                threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
                for t in threads:
                    t.start()
                join_draining(rx, threads, 120)

            def settle():
                time.sleep(1.0)
                return rx.rss_kib()

            base = rx.rss_kib()
            first = wave()
            slow_senders(10, 1500)
            after_first = settle()
            for s in first:
                s.close()
            second = wave()
            slow_senders(10, 1500)
            after_second = settle()
            for s in second:
                s.close()
            print("\nhostile crowd RSS: %d KiB at start, %d after wave 1, %d after wave 2"
                  " (%d connections each)" % (base, after_first, after_second, len(first)))
            self.assertIsNone(rx.proc.poll())
            if not sanitized():
                self.assertLess(after_first - base, 64 * 1024)     # not the declared lengths
                self.assertLess(after_second - after_first, 4096)  # nothing kept per connection
            wait_for(lambda: sum(l.startswith("RECEIVED slow-") for l in rx.collect(0.05)) == 20)
            self.assert_serves_new_device(rx)


class Soak(Case):
    # Every file is synced to disk before it is published, 640 per round: on a
    # busy machine or under a sanitizer one device may wait long for its turn.
    SOAK_WAIT = 60.0
    DEVICES = 64
    FILES = 10
    ROUNDS = 4
    NAMES = ["IMG_0001.JPG", "IMG_0002.JPG", "clip.mov", "README", ".hidden"]

    def test_many_devices_with_colliding_names(self):
        sent = collections.Counter()
        culls = 0
        lock = threading.Lock()
        errors = []

        def device(port, d, rnd):
            nonlocal culls
            rng = random.Random(rnd * 1000 + d)
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=self.SOAK_WAIT)
                dev = Device(s)
                session = ', "session": "Shoot"' if d % 2 else ""
                dev.send_frame(3, hello_payload('{"name": "dev%d"%s}' % (d, session)))
                for i in range(self.FILES):
                    name = rng.choice(self.NAMES)
                    content = rng.randbytes(rng.randrange(1, 96 * 1024))
                    dev.send_frame(1, file_payload(name, content))
                    dev.send_frame(2, json.dumps({"name": name, "rating": i}).encode())
                    dev.send_frame(5, rng.randbytes(2048))
                    with lock:
                        sent[sha(content)] += 1
                        culls += 1
                dev.send_frame(7, b'{"battery":%d}' % d)
                dev.read_frame(timeout=self.SOAK_WAIT)  # the state request: the hello was handled
                time.sleep(0.2)
                dev.close()
            except Exception as e:  # reported by the main thread
                errors.append(e)

        with Receiver() as rx:
            port = rx.port()
            rss, took = [], []
            for rnd in range(self.ROUNDS):
                t0 = time.monotonic()
                threads = [threading.Thread(target=device, args=(port, d, rnd))
                           for d in range(self.DEVICES)]
                for t in threads:
                    t.start()
                join_draining(rx, threads, 2 * self.SOAK_WAIT)
                self.assertEqual(errors, [])
                total = (rnd + 1) * self.DEVICES * self.FILES
                wait_for(lambda: sum(l.startswith("RECEIVED ") for l in rx.collect(0.05))
                         == total, timeout=120)
                wait_for(lambda: sum(l.startswith("CONN CLOSED ") for l in rx.lines)
                         == (rnd + 1) * self.DEVICES, timeout=60)
                rss.append(rx.rss_kib())
                took.append(round(time.monotonic() - t0, 1))
            print("\nsoak RSS after each round of %d devices: %s KiB; rounds took %s s"
                  % (self.DEVICES, rss, took))

            files = photo_files(rx.folder)
            self.assertEqual(collections.Counter(sha(c) for c in files.values()), sent)
            self.assert_no_temporary_files(rx.folder)
            with open(os.path.join(rx.folder, ".quillmarsh-cull.tsv"), "rb") as f:
                lines = f.read().split(b"\n")
            self.assertEqual(lines[-1], b"")
            self.assertEqual(len(lines) - 1, culls)
            for line in lines[:-1]:
                path = line.split(b"\t")[3].decode()
                self.assertTrue(os.path.isfile(local_path(path)), path)
            if not sanitized():
                self.assertLess(rss[-1] - rss[0], 8 * 1024)
            self.assertIsNone(rx.proc.poll())
            self.assert_serves_new_device(rx)


class HostileNames(Case):
    def test_nothing_outside_the_folder_and_nothing_existing_changes(self):
        tmp = tempfile.mkdtemp(prefix="qm-names-")
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = os.path.join(tmp, "out")
        outside = os.path.join(tmp, "outside")
        os.makedirs(folder)
        os.makedirs(outside)
        with open(os.path.join(outside, "secret.txt"), "wb") as f:
            f.write(b"secret")
        with open(os.path.join(folder, "existing.jpg"), "wb") as f:
            f.write(b"old photo")
        os.mkdir(os.path.join(folder, "adir.jpg"))
        # Links planted at names a device sends; Wine makes none, so the
        # Windows build meets these names as plain ones.
        links = {} if receiver_on_windows() else {
            "link.jpg": "../outside/secret.txt", "dangling.jpg": "../outside/new.txt",
            "plink.jpg.part": "../outside/secret.txt", "sub": "../outside"}
        for name, target in links.items():
            os.symlink(target, os.path.join(folder, name))

        def snapshot():
            # The side files (and their temporaries, which come and go while
            # the status file is rewritten off the loop) are the receiver's
            # own: left out, so only what a photo could touch is compared.
            out = {}
            for root, dirs, names in os.walk(tmp):
                for n in dirs + names:
                    if root == folder and n.startswith(SIDE_PREFIX):
                        continue
                    p = os.path.join(root, n)
                    rel = os.path.relpath(p, tmp)
                    if os.path.islink(p):
                        out[rel] = "link:" + os.readlink(p)
                    elif os.path.isdir(p):
                        out[rel] = "dir"
                    else:
                        with open(p, "rb") as f:
                            out[rel] = sha(f.read())
            return out

        before = snapshot()
        taken = {".", "..", "existing.jpg", "adir.jpg"} | {"link.jpg", "dangling.jpg"} & set(links)
        accepted = ["adir.jpg", "link.jpg", "dangling.jpg", "plink.jpg", "existing.jpg",
                    ".", "..", "x" * 250, "z" * 252, "y" * 256]
        refused = [b"a/b.jpg", b"../escape.jpg", b"sub/x.jpg", b"/abs.jpg",
                   b"existing.jpg\0x", b"nul\0", b"\xff\xfe.jpg"]
        taken.add("y" * 256)  # no file can carry it: stored shortened
        with Receiver(folder=folder) as rx:
            stored = {}
            for name in accepted:
                content = os.urandom(4096)
                dev = rx.connect()
                start = len(rx.lines)
                dev.send_frame(1, file_payload(name, content))
                final = rx.wait_line("^RECEIVED ", start=start)[9:].rsplit(" (", 1)[0]
                self.assertNotIn("/", final)
                if name in taken:
                    self.assertNotEqual(final, name)
                stored[final] = content
                dev.close()
            for name in refused:
                dev = rx.connect()
                dev.send_frame(1, struct.pack("<H", len(name)) + name + b"evil")
                dev.close()
            # Every connection closed (and the status file rewritten after
            # the last) before the folder is compared.
            wait_for(lambda: sum(l.startswith("CONN CLOSED ") for l in rx.collect(0.05))
                     == len(accepted) + len(refused))
            rx.collect(0.5)
            self.assertEqual(sum(l.startswith("MSG ") for l in rx.lines), len(accepted))
            after = snapshot()
            for rel, what in before.items():
                self.assertEqual(after.get(rel), what, rel)
            new = {rel for rel in after if rel not in before}
            self.assertEqual({os.path.dirname(rel) for rel in new}, {"out"}, new)
            self.assertEqual(new, {"out/" + n for n in stored})
            for final, content in stored.items():
                with open(os.path.join(folder, final), "rb") as f:
                    self.assertEqual(f.read(), content, final)
            self.assertFalse(os.path.exists(os.path.join(outside, "new.txt")))
            self.assert_serves_new_device(rx)

    def test_stored_photos_named_like_temporary_files_are_never_touched(self):
        # "clip.part" is a photo like any other; so is a leftover of a crash.
        # A later "clip" must pick a temporary name of its own.
        with Receiver() as rx:
            dev = rx.connect()
            stored = {}
            for name in ["clip.part", "clip.1.part", "clip", "clip"]:
                content = os.urandom(20000)
                start = len(rx.lines)
                dev.send_frame(1, file_payload(name, content))
                stored[received(rx, name, start)] = content
            self.assertEqual(photo_files(rx.folder), stored)
            self.assertEqual(sorted(stored), ["clip", "clip-1", "clip.1.part", "clip.part"])
            dev.close()

    def test_a_temporary_file_replaced_meanwhile_is_never_announced(self):
        # Another program moves its own file to the temporary path while the
        # photo arrives: that file is neither published as the photo nor
        # deleted, and the device's next photo arrives.
        with Receiver() as rx:
            dev = rx.connect()
            content = os.urandom(200000)
            dev.send(file_header("swap.jpg", len(content)) + content[:50000])
            rx.wait_line("^MSG swap.jpg ")
            part = os.path.join(rx.folder, "swap.jpg.part")
            wait_for(lambda: os.path.getsize(part) == 50000)
            theirs = os.path.join(rx.tmp, "theirs")
            with open(theirs, "wb") as f:
                f.write(b"another program's file")
            os.rename(theirs, part)
            dev.send(content[50000:])
            line = rx.wait_line("^(RECEIVED|INCOMPLETE) swap")
            self.assertEqual(line, "INCOMPLETE swap.jpg \u2014 got 200000/200000 "
                                   "(temporary file replaced)")
            self.assertEqual(photo_files(rx.folder),
                             {"swap.jpg.part": b"another program's file"})
            start = len(rx.lines)
            dev.send_frame(1, file_payload("next.jpg", b"next"))
            self.assertEqual(received(rx, "next.jpg", start), "next.jpg")
            dev.close()

    def test_photos_never_take_the_side_files_names(self):
        # Before a side file first exists its name is free on disk; a photo
        # there would be taken by the relay, replaced by a live frame or state
        # document, or have decisions appended to it. Also through a session
        # name that leads back to the output folder.
        names = [".quillmarsh-cmd.txt", ".quillmarsh-live.jpg", ".quillmarsh-state.json",
                 ".quillmarsh-cull.tsv", ".quillmarsh-status.json"]
        with Receiver() as rx:
            stored = {}
            for session in (None, "."):
                dev = rx.connect()
                if session:
                    dev.send_frame(3, hello_payload(json.dumps({"name": "d", "session": session})))
                    dev.read_frame()
                for name in names:
                    content = os.urandom(1000)
                    start = len(rx.lines)
                    dev.send_frame(1, file_payload(name, content))
                    final = received(rx, name, start)
                    self.assertNotEqual(final, name)
                    stored[final] = content
                dev.close()
            dev = rx.connect()
            dev.send_frame(5, b"live")
            dev.send_frame(7, b'{"s":1}')
            start = len(rx.lines)
            dev.send_frame(2, b'{"name":"x"}')
            rx.wait_line("^CULL x ", start=start)
            with open(os.path.join(rx.folder, ".quillmarsh-cmd.txt"), "w") as f:
                f.write('{"cmd":"c"}\n')
            wait_for(lambda: not os.path.exists(os.path.join(rx.folder, ".quillmarsh-cmd.txt")))
            for final, content in stored.items():
                with open(os.path.join(rx.folder, final), "rb") as f:
                    self.assertEqual(f.read(), content, final)
            dev.close()



class CaseFoldingFolder(Case):
    """The output folder on a volume that folds case and normalisation,
    as exFAT, NTFS, APFS and SMB shares do."""

    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="qm-fold-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.mnt = self.enterContext(hosts.casefold_mount(os.path.join(tmp, "backing"),
                                                          os.path.join(tmp, "mnt")))
        self.folder = os.path.join(self.mnt, "out")

    def test_names_that_fold_alike_never_share_a_file(self):
        pairs = [("IMG_0001.JPG", "img_0001.jpg"), ("Caf\u00e9.jpg", "Cafe\u0301.jpg")]
        with Receiver(folder=self.folder) as rx:
            for a_name, b_name in pairs:
                a, b = rx.connect(), rx.connect()
                a_content, b_content = os.urandom(300000), os.urandom(200000)
                start = len(rx.lines)
                # Both in flight at once, A's temporary file made first.
                a.send(file_header(a_name, len(a_content)) + a_content[:100000])
                rx.wait_line("^MSG %s " % a_name, start=start)
                b.send(file_header(b_name, len(b_content)) + b_content[:100000])
                rx.wait_line("^MSG %s " % b_name, start=start)
                a.send(a_content[100000:])
                rx.wait_line("^(RECEIVED|INCOMPLETE) ", start=start)
                b.send(b_content[100000:])
                wait_for(lambda: sum(l.startswith(("RECEIVED ", "INCOMPLETE "))
                                     for l in rx.collect(0.05)[start:]) >= 2)
                done = [l for l in rx.lines[start:] if l.startswith(("RECEIVED ", "INCOMPLETE "))]
                by_size = {}
                for line in done:
                    self.assertTrue(line.startswith("RECEIVED "), done)
                    final, size = line[len("RECEIVED "):].rsplit(" (", 1)
                    by_size[int(size.split()[0])] = final
                self.assertEqual(sorted(by_size), [200000, 300000], done)
                for content in (a_content, b_content):
                    with open(os.path.join(self.folder, by_size[len(content)]), "rb") as f:
                        self.assertEqual(sha(f.read()), sha(content), by_size[len(content)])
                a.close()
                b.close()
            self.assertEqual(len(photo_files(self.folder)), 4)
            self.assert_no_temporary_files(self.folder)

    def test_side_file_names_in_any_case_stay_side_files(self):
        with Receiver(folder=self.folder) as rx:
            dev = rx.connect()
            command = b'{"cmd":"from a photo"}\n'
            start = len(rx.lines)
            dev.send_frame(1, file_payload(".QUILLMARSH-CMD.TXT", command))
            final = received(rx, ".QUILLMARSH-CMD.TXT", start)
            self.assertNotEqual(final.lower(), ".quillmarsh-cmd.txt")
            # The relay polls the command file several times meanwhile: the
            # photo is neither relayed nor deleted.
            dev.sock.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                dev.sock.recv(1)
            with open(os.path.join(self.folder, final), "rb") as f:
                self.assertEqual(f.read(), command)

            # A session under a side file's name, in another case, is no
            # session: decisions still land in the cull file.
            start = len(rx.lines)
            dev.send_frame(3, hello_payload(json.dumps({"name": "d",
                                                        "session": ".QUILLMARSH-CULL.TSV"})))
            self.assertEqual(rx.wait_line("^HELLO ", start=start), "HELLO d")
            dev.send_frame(2, json.dumps({"name": "x", "rating": 3}).encode())
            rx.wait_line("^CULL x ", start=start)
            cull = os.path.join(self.folder, ".quillmarsh-cull.tsv")
            self.assertTrue(os.path.isfile(cull))
            with open(cull, "rb") as f:
                self.assertEqual(f.read(), b"3\t0\t\tx\n")
            dev.close()

if __name__ == "__main__":
    unittest.main()
