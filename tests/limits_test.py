"""One peer against the rest: no device can make the receiver's memory
follow what it sends, and no device can hold up another's photos.

Memory is read from /proc as the receiver's peak resident size (VmHWM) and
must stay under 64 MiB plus 1 MiB per connection whatever the attack. The
latency of another device's photo is measured during each flood.

Needs root inside a private network namespace (netns-run). Every load loop
is bounded by a count and a deadline.
"""

import os
import shutil
import socket
import statistics
import struct
import tempfile
import threading
import time
import unittest

import hosts
from harness import (WAIT, Receiver, file_payload, frame, hello_payload, native_path, native_sep,
                     skip_on_windows, wait_for)
from faults_test import MIB, sanitized

LIVE, CULL, HELLO = 5, 2, 3


def setUpModule():
    hosts.enter_test_host()


def connect(rx, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", rx.port()))
    return s


def send_for(sock, data, seconds, stall=None):
    """Sends `data` until it is all gone, `seconds` pass, or (with `stall`)
    nothing more was taken for `stall` seconds: the receiver stopped reading
    us. Returns the bytes sent."""
    sock.settimeout(0.25)
    deadline = time.monotonic() + seconds
    view = memoryview(data)
    sent = 0
    progress = time.monotonic()
    while sent < len(data) and time.monotonic() < deadline:
        try:
            sent += sock.send(view[sent:sent + 1024 * 1024])
            progress = time.monotonic()
        except (socket.timeout, BlockingIOError):
            if stall and time.monotonic() - progress > stall:
                break
            continue
        except OSError:
            break
    return sent


class Memory(unittest.TestCase):
    """Each attack in a receiver of its own, so the peak belongs to it. The
    bound is over the receiver's resident memory once started, which the
    runtime beneath it sets (a few MiB on Linux, tens under Wine)."""

    def receiver(self, **kwargs):
        rx = Receiver(**kwargs)
        rx.wait_line("^READY ")
        self.started_kib = rx.rss_kib()
        return rx

    def check_peak(self, rx, connections, what):
        peak = rx.rss_kib("VmHWM")
        bound = self.started_kib + (64 + connections) * 1024
        print("\n%s: peak RSS %d KiB (bound %d KiB, started at %d KiB)"
              % (what, peak, bound, self.started_kib))
        if not sanitized(rx):
            self.assertLess(peak, bound, what)

    def photo_arrives(self, rx, name="after.bin", size=10000):
        s = connect(rx)
        start = len(rx.lines)
        s.sendall(frame(1, file_payload(name, b"p" * size)))
        rx.wait_line("^RECEIVED %s \\(%d bytes\\)$" % (name, size), start=start)
        s.close()

    def test_held_live_frames_are_streamed_to_disk(self):
        for n in (16, 32):
            with self.receiver() as rx:
                # One byte short of the declared length, then held.
                content = 64 * MIB - 2
                data = frame(LIVE, b"")[:4] + struct.pack("<I", 64 * MIB - 1) + b"j" * content
                socks = [connect(rx) for _ in range(n)]
                threads = [threading.Thread(target=send_for, args=(s, data, 90)) for s in socks]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(120)
                time.sleep(1.0)  # what the kernel still buffers is read by now
                self.check_peak(rx, n, "%d held 64 MiB live frames" % n)
                # All of it was read: the temporaries hold it, not memory.
                def tmp_bytes():
                    total = 0
                    for f in os.listdir(rx.folder):
                        if f.startswith(".quillmarsh-live.jpg.tmp-"):
                            try:
                                total += os.path.getsize(os.path.join(rx.folder, f))
                            except FileNotFoundError:  # removed meanwhile
                                pass
                    return total
                wait_for(lambda: tmp_bytes() == n * content, timeout=60, interval=0.2)
                self.assertFalse(os.path.exists(os.path.join(rx.folder, ".quillmarsh-live.jpg")))
                for s in socks:
                    s.close()
                # Cut off: the temporaries go, no live frame appears.
                wait_for(lambda: tmp_bytes() == 0 and not any(
                    f.startswith(".quillmarsh-live.jpg") for f in os.listdir(rx.folder)))
                self.photo_arrives(rx)

    def test_long_names_do_not_accumulate(self):
        with self.receiver() as rx:
            s = connect(rx)
            count, length = 5000, 65000
            for i in range(count):  # distinct from their first bytes
                s.sendall(frame(1, file_payload(b"%05d" % i + b"n" * (length - 5), b"x")))
            wait_for(lambda: rx.count("RECEIVED ") == count, timeout=120, interval=0.2)
            self.check_peak(rx, 1, "5,000 photos with 65,000-byte names")
            # The latest names are still known to the cull file, the first
            # ones were given up and are written as sent.
            last = "%05d" % (count - 1) + "n" * (length - 5)
            first = "00000" + "n" * (length - 5)
            for name in (last, first):
                s.sendall(frame(CULL, ('{"name":"%s","rating":1}' % name).encode()))
            wait_for(lambda: rx.count("CULL ") == 2)
            with open(os.path.join(rx.folder, ".quillmarsh-cull.tsv")) as f:
                rows = [line.rstrip("\n").split("\t") for line in f]
            self.assertTrue(rows[0][3].startswith(native_path(rx.folder) + native_sep()),
                            rows[0][3][:80])
            self.assertEqual(rows[1][3], first)
            s.close()

    def test_huge_cull_frame_is_dropped_and_the_next_frame_read(self):
        with self.receiver() as rx:
            members = 5500 * 1000  # distinct keys, so a parser keeps each
            payload = b"{" + b",".join(b'"%x":0' % i for i in range(members)) + b',"name":"big"}'
            self.assertGreater(len(payload), 50 * MIB)
            s = connect(rx)
            s.sendall(frame(CULL, payload) + frame(CULL, b'{"name":"small","rating":2}'))
            rx.wait_line("^CULL small r=2 ", timeout=60)
            self.check_peak(rx, 1, "a %d MiB cull frame" % (len(payload) // MIB))
            self.assertEqual(rx.count("CULL big"), 0)
            s.close()

    def test_crowd_of_partial_hellos_shares_one_budget(self):
        # Each peer declares a hello of nearly the largest parsed size, sends
        # most of it and holds: gathered, each would cost its payload plus
        # its read buffer. Together they stay under the bound with no
        # allowance per connection, and a device's ordinary hello and photo
        # still go through.
        peers, length = 400, 1000 * 1000
        with self.receiver() as rx:
            data = frame(HELLO, b"")[:4] + struct.pack("<I", length) + b"{" * (length - 100000)
            socks = [connect(rx) for _ in range(peers)]
            for s in socks:
                s.setblocking(False)
            sent = [0] * peers
            for _ in range(3):  # bounded: what the kernel takes, three rounds
                for i, s in enumerate(socks):
                    while sent[i] < len(data):
                        try:
                            sent[i] += s.send(data[sent[i]:sent[i] + 256 * 1024])
                        except (BlockingIOError, InterruptedError):
                            break
                time.sleep(0.5)
            self.assertGreater(sum(sent), peers * 64 * 1024)
            device = connect(rx)
            start = len(rx.lines)
            device.sendall(frame(HELLO, hello_payload('{"camera":"X100"}')))
            rx.wait_line("^HELLO ", start=start)
            self.photo_arrives(rx)
            peak = rx.rss_kib("VmHWM")
            bound = self.started_kib + 64 * 1024
            print("\n%d partial hellos: peak RSS %d KiB (bound %d KiB, started at %d KiB)"
                  % (peers, peak, bound, self.started_kib))
            if not sanitized(rx):
                self.assertLess(peak, bound)
            for s in socks:
                s.close()
            device.close()

    @skip_on_windows("it mounts a tmpfs, which the Wine server does not see")
    def test_a_flood_of_names_evicts_the_flooders_own(self):
        # Enough long names to pass the stored-paths map's budget; another
        # device's photo stored under a counter name must still be what its
        # later decision points at, not the first shot of that name.
        disk = tempfile.mkdtemp(prefix="qm-limits-")
        hosts.mount_tmpfs(disk, "256m", inodes=100000)
        self.addCleanup(shutil.rmtree, disk, True)
        self.addCleanup(hosts.unmount, disk)
        with self.receiver(folder=os.path.join(disk, "out")) as rx:
            first, second = connect(rx), connect(rx)
            first.sendall(frame(1, file_payload("IMG_0001.JPG", b"1")))
            rx.wait_line("^RECEIVED IMG_0001.JPG ")
            start = len(rx.lines)
            second.sendall(frame(1, file_payload("IMG_0001.JPG", b"2")))
            renamed = rx.wait_line("^RENAMED IMG_0001.JPG \u2192 (.+) \\(avoided", start=start)
            stored_as = renamed.split(" \u2192 ")[1].split(" (")[0]
            flooder = connect(rx)
            count = 40000
            names = [b"%05d" % i + b"f" * 241 for i in range(count)]
            flooder.sendall(b"".join(frame(1, file_payload(n, b"x")) for n in names))
            wait_for(lambda: rx.count("RECEIVED ") == count + 2, timeout=300, interval=0.5)
            start = len(rx.lines)
            second.sendall(frame(CULL, b'{"name":"IMG_0001.JPG","rating":3}'))
            rx.wait_line("^CULL IMG_0001.JPG ", start=start)
            with open(os.path.join(rx.folder, ".quillmarsh-cull.tsv")) as f:
                path = f.read().rstrip("\n").split("\t")[3]
            self.assertEqual(path, native_path(os.path.join(rx.folder, stored_as)))
            for s in (first, second, flooder):
                s.close()

    @skip_on_windows("it mounts a tmpfs, which the Wine server does not see")
    def test_peer_that_never_reads_its_replies(self):
        # On tmpfs, so that the hellos are read as fast as the receiver can
        # and the flood is not held back by the disk instead.
        disk = tempfile.mkdtemp(prefix="qm-limits-")
        hosts.mount_tmpfs(disk, "64m")
        self.addCleanup(shutil.rmtree, disk, True)
        self.addCleanup(hosts.unmount, disk)
        with self.receiver(folder=os.path.join(disk, "out")) as rx:
            s = connect(rx, rcvbuf=4096)
            count = 1000 * 1000
            hellos = frame(HELLO, hello_payload("{}")) * count
            send_for(s, hellos, 120, stall=10.0)
            self.check_peak(rx, 1, "%d of %d hellos read from a peer that never reads"
                            % (rx.count("HELLO "), count))
            self.assertLess(rx.count("HELLO "), count // 4, "read on although no reply was taken")
            self.photo_arrives(rx)  # the others are still served
            # Once the peer reads, the replies flow and its hellos are read again.
            s.settimeout(WAIT)
            before = rx.count("HELLO ")
            got = 0
            deadline = time.monotonic() + WAIT
            while rx.count("HELLO ") == before and time.monotonic() < deadline:
                got += len(s.recv(1 << 20))
            self.assertGreater(rx.count("HELLO "), before)
            s.close()


class Fairness(unittest.TestCase):
    def latencies(self, rx, flood, photos=10, size=10000):
        """Seconds from sending to the RECEIVED line of each of another
        device's photos while `flood` (one frame) is sent over and over by
        a third device."""
        stop = threading.Event()
        flooder = connect(rx)

        def drain():  # the flooding device reads its replies
            flooder.settimeout(0.5)
            while not stop.is_set():
                try:
                    if not flooder.recv(1 << 16):
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return

        def run():
            data = flood * (256 * 1024 // len(flood) + 1)
            flooder.settimeout(0.5)
            deadline = time.monotonic() + 120
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    flooder.sendall(data)
                except socket.timeout:
                    continue
                except OSError:
                    return
        t = threading.Thread(target=run)
        reader = threading.Thread(target=drain)
        t.start()
        reader.start()
        try:
            time.sleep(1.0)  # the flood fills every buffer on the way
            dev = connect(rx)
            out = []
            for i in range(photos):
                start_line = len(rx.lines)
                t0 = time.monotonic()
                dev.sendall(frame(1, file_payload("lat-%d.bin" % i, b"l" * size)))
                rx.wait_line("^RECEIVED lat-%d\\.bin " % i, start=start_line, timeout=60)
                out.append(time.monotonic() - t0)
            dev.close()
            return out
        finally:
            stop.set()
            t.join(WAIT)
            reader.join(WAIT)
            flooder.close()

    def test_floods_do_not_hold_up_another_devices_photos(self):
        cases = [
            ("12-byte hellos", frame(HELLO, hello_payload("{}"))),
            ("1-byte live frames", frame(LIVE, b"x")),
        ]
        for what, flood in cases:
            with self.subTest(what), Receiver() as rx:
                lat = self.latencies(rx, flood)
                median = statistics.median(lat)
                print("\n%s: another device's 10 kB photo in %.4f s median, %.4f s max"
                      % (what, median, max(lat)))
                self.assertLess(median, 0.5, what)


if __name__ == "__main__":
    unittest.main()
