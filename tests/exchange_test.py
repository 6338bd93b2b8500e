"""The plug-in exchange as the plug-in and a device see it: the hello and its
session folder, status camera and state request; cull lines; live frame and
state files replaced whole; commands relayed from the command file; and the
heartbeat watchdog ending the receiver.
"""

import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

import hosts
from harness import (WAIT, Receiver, file_payload, frame, hello_payload, native_path, native_sep,
                     receiver_on_windows, skip_on_windows, wait_for, warnings_of)

HELLO, CULL, FILE, LIVE, COMMAND, STATE = 3, 2, 1, 5, 6, 7
LOST = "HEARTBEAT lost (Lightroom closed) \u2014 shutting down receiver"
REQUEST_STATE = frame(COMMAND, b'{"cmd":"requestState"}')


def temporaries(folder):
    return [n for n in os.listdir(folder) if ".tmp" in n]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def device(test, r):
    """Connects a device once the receiver is ready; closed when the test ends."""
    r.wait_line("^READY ")
    d = r.connect()
    test.addCleanup(d.close)
    return d


def command_frames(device, n, timeout=WAIT):
    out = []
    for _ in range(n):
        head, payload = device.read_frame(timeout)
        out.append(head + payload)
    return out


class Greeting(unittest.TestCase):
    def test_hello_chooses_the_session_folder_names_the_camera_and_asks_for_state(self):
        with Receiver() as r:
            d = device(self, r)
            r.wait_line("^CONNECTED ")
            d.send_frame(HELLO, hello_payload(
                '{"name":"Tab","camera":"Cam 9","session":"Shoot: 1/2"}'))
            r.wait_line("^HELLO Tab \u00b7 Cam 9 \u00b7 session: Shoot- 1-2$")
            head, payload = d.read_frame()
            self.assertEqual(head + payload, REQUEST_STATE)
            self.assertEqual(len(head + payload), 30)
            self.assertTrue(os.path.isdir(os.path.join(r.folder, "Shoot- 1-2")))
            wait_for(lambda: r.status()["camera"] == "Cam 9")
            self.assertEqual(r.status(), {"connected": True, "camera": "Cam 9",
                                          "folder": native_path(r.folder)})

            # Ignored hellos: too short, or JSON without the two leading bytes.
            for payload in (b"", b"{", b"{}", b'{"name":"X"}'):
                d.send_frame(HELLO, payload)
            d.send_frame(HELLO, hello_payload("{}"))
            r.wait_line(r"^HELLO \?$")
            self.assertEqual([l for l in r.lines if l.startswith("HELLO")],
                             ["HELLO Tab \u00b7 Cam 9 \u00b7 session: Shoot- 1-2", "HELLO ?"])
            self.assertEqual(d.read_frame()[1], b'{"cmd":"requestState"}')
            wait_for(lambda: r.status()["camera"] == "?")

    def test_photos_follow_the_latest_hello_and_culls_name_the_stored_copy(self):
        with Receiver() as r:
            d = device(self, r)
            d.send_frame(HELLO, hello_payload('{"name":"T","session":"S1"}'))
            d.read_frame()
            d.send_frame(FILE, file_payload("IMG_1.JPG", b"first"))
            r.wait_line(r"^RECEIVED ")
            self.assertEqual(read(os.path.join(r.folder, "S1", "IMG_1.JPG")), b"first")

            # Back to the output folder without a session; never nested.
            d.send_frame(HELLO, hello_payload('{"name":"T"}'))
            d.read_frame()
            d.send_frame(FILE, file_payload("IMG_1.JPG", b"second"))
            n = len(r.lines)
            r.wait_line(r"^RECEIVED ", start=n)
            self.assertEqual(read(os.path.join(r.folder, "IMG_1.JPG")), b"second")

            # A third copy of the same name is stored under another name; the
            # cull names the latest one.
            d.send_frame(FILE, file_payload("IMG_1.JPG", b"third"))
            r.wait_line(r"^RENAMED IMG_1\.JPG ")
            d.send_frame(CULL, b'{"name":"IMG_1.JPG","rating":3,"flag":"pick","color":"red"}')
            r.wait_line("^CULL IMG_1.JPG r=3 pick=1 color=red$")
            line = read(os.path.join(r.folder, ".quillmarsh-cull.tsv")).decode()
            rating, pick, label, path = line.rstrip("\n").split("\t")
            self.assertEqual((rating, pick, label), ("3", "1", "red"))
            folder, _, stored_as = path.rpartition(native_sep())
            self.assertEqual(folder, native_path(r.folder))
            self.assertNotEqual(stored_as, "IMG_1.JPG")
            self.assertEqual(read(os.path.join(r.folder, stored_as)), b"third")
            self.assertEqual(sorted(os.listdir(r.folder)).count("S1"), 1)
            self.assertEqual(os.listdir(os.path.join(r.folder, "S1")), ["IMG_1.JPG"])


class Cull(unittest.TestCase):
    def test_lines_keep_four_fields_and_the_log_shows_the_name_as_sent(self):
        with Receiver() as r:
            d = device(self, r)  # no hello needed
            d.send_frame(CULL, b'{"name":"X"}')
            d.send_frame(CULL, b'{"rating":5}')  # no name: nothing at all
            d.send_frame(CULL, b'{"name":"a\\tb","rating":-2.0,"flag":"reject","color":"none"}')
            r.wait_line("^CULL a\tb ")
            self.assertEqual([l for l in r.lines if l.startswith("CULL")],
                             ["CULL X r=0 pick=0 color=", "CULL a\tb r=-2 pick=-1 color="])
            self.assertEqual(read(os.path.join(r.folder, ".quillmarsh-cull.tsv")),
                             b"0\t0\t\tX\n-2\t-1\t\ta b\n")


class LiveAndState(unittest.TestCase):
    def test_files_are_replaced_whole_in_the_output_folder(self):
        big = {b"a" * (3 << 20), b"b" * (1 << 20)}
        with Receiver() as r:
            d = device(self, r)
            d.send_frame(HELLO, hello_payload('{"name":"T","session":"S"}'))
            d.read_frame()
            live = os.path.join(r.folder, ".quillmarsh-live.jpg")
            state = os.path.join(r.folder, ".quillmarsh-state.json")

            # A reader polling the live frame file while frames replace it
            # must only ever see one whole payload.
            seen, torn, stop = set(), [], threading.Event()

            def poll():
                while not stop.is_set():
                    data = read(live)
                    if data is not None:
                        seen.add(len(data))
                        if data not in big:
                            torn.append(len(data))

            reader = threading.Thread(target=poll)
            reader.start()
            try:
                for i in range(40):
                    d.send_frame(LIVE, b"a" * (3 << 20) if i % 2 == 0 else b"b" * (1 << 20))
                wait_for(lambda: read(live) == b"b" * (1 << 20))
            finally:
                stop.set()
                reader.join(WAIT)
            self.assertEqual(torn, [])
            self.assertGreater(len(seen), 0)

            d.send_frame(LIVE, b"")
            d.send_frame(STATE, b'{"battery":80,"mode":"live"}')
            d.send_frame(STATE, b"not json")  # shorter, and not examined
            wait_for(lambda: read(state) == b"not json")
            wait_for(lambda: read(live) == b"")
            self.assertEqual(os.listdir(os.path.join(r.folder, "S")), [])
            # No temporary file is left once the frames are in place.
            wait_for(lambda: temporaries(r.folder) == [])


class Relay(unittest.TestCase):
    def test_commands_reach_the_active_device_in_order_at_a_poll(self):
        with Receiver() as r:
            r.wait_line("^READY ")
            cmd = os.path.join(r.folder, ".quillmarsh-cmd.txt")
            with open(cmd, "wb") as f:
                f.write(b'{"cmd":"early"}\n')
            time.sleep(1.0)  # no device: the file waits untouched
            self.assertEqual(read(cmd), b'{"cmd":"early"}\n')

            d = device(self, r)
            self.assertEqual(command_frames(d, 1), [frame(COMMAND, b'{"cmd":"early"}')])
            wait_for(lambda: read(cmd) is None)

            open(cmd, "wb").close()  # an empty file stays
            time.sleep(0.7)
            self.assertEqual(read(cmd), b"")
            with open(cmd, "wb") as f:
                f.write(b' {"cmd":"a"}\t\n\n42\nhello\n["b"]\n{"cmd":"c"}')
            start = time.monotonic()
            frames = command_frames(d, 3)
            # Polled every 0.3 s: a generous bound, for a loaded machine or
            # Wine, that still tells a poll from a lucky late pickup.
            self.assertLess(time.monotonic() - start, 5.0)
            self.assertEqual(frames, [frame(COMMAND, b'{"cmd":"a"}'),
                                      frame(COMMAND, b'["b"]'),
                                      frame(COMMAND, b'{"cmd":"c"}')])
            wait_for(lambda: read(cmd) is None)
            self.assertEqual([n for n in os.listdir(r.folder) if "cmd" in n], [])

            # Invalid UTF-8: consumed, nothing sent; the next command still is.
            with open(cmd, "wb") as f:
                f.write(b'{"cmd":"\xff"}\n{"cmd":"x"}\n')
            wait_for(lambda: read(cmd) is None)
            with open(cmd, "wb") as f:
                f.write(b'{"cmd":"after"}\r\n')
            self.assertEqual(command_frames(d, 1), [frame(COMMAND, b'{"cmd":"after"}\r\n')])

    def test_commands_go_to_the_device_that_greeted_last(self):
        with Receiver() as r:
            a = device(self, r)
            r.wait_line("^CONNECTED ")
            b = device(self, r)
            wait_for(lambda: sum(l.startswith("CONNECTED ") for l in r.collect(0.05)) == 2)
            a.send_frame(HELLO, hello_payload('{"name":"A"}'))
            self.assertEqual(command_frames(a, 1), [REQUEST_STATE])
            with open(os.path.join(r.folder, ".quillmarsh-cmd.txt"), "wb") as f:
                f.write(b'{"to":"a"}\n')
            self.assertEqual(command_frames(a, 1), [frame(COMMAND, b'{"to":"a"}')])
            b.sock.settimeout(0.5)
            with self.assertRaises(OSError):
                b.sock.recv(1)


def threads_named(pid, name):
    hosts.require_linux("/proc")
    out = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                out += f.read().strip() == name
        except FileNotFoundError:
            pass
    return out


class PlantedLinks(unittest.TestCase):
    """Links planted at the side files' names never carry data across."""

    def plant_at_the_command_file(self, r, plant, complaint):
        """Plants a link, made by plant(target, at), at the command file of
        a receiver with a greeted device: the target's lines are neither
        relayed nor changed, the link stays as it is, the receiver says
        `complaint` once, and once the link is gone a command file of its
        own is relayed again. Returns the device."""
        d = device(self, r)
        d.send_frame(HELLO, hello_payload('{"name":"T"}'))
        self.assertEqual(command_frames(d, 1), [REQUEST_STATE])
        cmd = os.path.join(r.folder, ".quillmarsh-cmd.txt")
        outside = os.path.join(r.tmp, "outside.txt")
        lines = b'{"cmd":"secret"}\n["other"]\n'
        with open(outside, "wb") as f:
            f.write(lines)
        plant(outside, cmd)
        planted = os.lstat(cmd)
        time.sleep(1.5)  # five ticks of the command-file timer
        self.assertEqual(read(outside), lines)
        now = os.lstat(cmd)
        self.assertEqual((now.st_ino, now.st_mode, now.st_nlink),
                         (planted.st_ino, planted.st_mode, planted.st_nlink))
        os.unlink(cmd)
        with open(cmd, "wb") as f:
            f.write(b'{"cmd":"own"}\n')
        self.assertEqual(command_frames(d, 1), [frame(COMMAND, b'{"cmd":"own"}')])
        err = r.stderr_text()
        self.assertEqual(err.count(complaint), 1, err)
        return d

    @skip_on_windows("Wine makes no symbolic links")
    def test_a_symbolic_link_at_the_command_file_is_left_alone(self):
        with Receiver() as r:
            self.plant_at_the_command_file(r, os.symlink, "is a symbolic link")

    def test_hard_links_at_the_command_and_cull_files_are_left_alone(self):
        with Receiver() as r:
            d = self.plant_at_the_command_file(r, os.link, "has 2 links")
            cull = os.path.join(r.folder, ".quillmarsh-cull.tsv")
            tsv = os.path.join(r.tmp, "outside.tsv")
            open(tsv, "wb").close()
            os.link(tsv, cull)
            d.send_frame(CULL, b'{"name":"X","rating":1}')
            r.wait_line("^CULL X r=1 ")
            self.assertEqual(read(tsv), b"")


class Heartbeat(unittest.TestCase):
    def receiver(self, tmp, name, heartbeat=None):
        args = ["--folder", os.path.join(tmp, name), "--name", name]
        if heartbeat is not None:
            args += ["--heartbeat", heartbeat]
        return Receiver(folder=os.path.join(tmp, name), args=args)

    def wait_exit(self, r, timeout):
        try:
            return r.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("receiver still running after %.0f s" % timeout)

    def test_missing_file_ends_the_receiver_with_status_0_after_the_first_check(self):
        with tempfile.TemporaryDirectory() as tmp:
            start = time.monotonic()
            with self.receiver(tmp, "m", os.path.join(tmp, "absent")) as r:
                d = device(self, r)
                d.send_frame(HELLO, hello_payload('{"name":"T"}'))
                for i in range(3):
                    d.send_frame(LIVE, b"%d" % i)
                self.assertEqual(self.wait_exit(r, 12), 0)
                elapsed = time.monotonic() - start
                r.collect(0.2)
                self.assertEqual(r.lines[-1], LOST)
                self.assertEqual(r.lines.count(LOST), 1)
                self.assertGreater(elapsed, 4.5)
                self.assertLess(elapsed, 9)
                # A normal start and stop say nothing on standard error.
                r.join_output()
                self.assertEqual(warnings_of(r), [])
                # The status file keeps its last content; no temporary file
                # is left behind.
                self.assertTrue(r.status()["connected"])
                self.assertEqual(read(os.path.join(r.folder, ".quillmarsh-live.jpg")), b"2")
                self.assertEqual(temporaries(r.folder), [])

    def test_unread_output_does_not_keep_the_receiver_alive(self):
        # A hung plug-in: the pipe stays open, nobody reads it, the heartbeat
        # file is never touched again, and a device keeps producing lines.
        with tempfile.TemporaryDirectory() as tmp:
            beat = os.path.join(tmp, "beat")
            open(beat, "wb").close()
            start = time.monotonic()
            args = ["--folder", os.path.join(tmp, "o"), "--name", "o", "--heartbeat", beat]
            with Receiver(folder=os.path.join(tmp, "o"), args=args, drain_stdout=False) as r:
                d = r.connect()
                self.addCleanup(d.close)
                d.sock.settimeout(0.5)
                # Lines shorter than the heartbeat's own, so that the pipe
                # fills up to less room than that line needs.
                hellos = frame(HELLO, hello_payload("{}")) * 10000
                for _ in range(100):  # bounded: 8 MB of lines, far past any pipe
                    try:
                        d.sock.sendall(hellos)
                    except OSError:
                        break
                    if r.proc.poll() is not None:
                        break
                self.assertEqual(self.wait_exit(r, 30), 0)
                elapsed = time.monotonic() - start
                self.assertGreater(elapsed, 11)
                self.assertLess(elapsed, 18)

    def test_touched_future_and_absent_heartbeats(self):
        with tempfile.TemporaryDirectory() as tmp:
            touched = os.path.join(tmp, "touched")
            future = os.path.join(tmp, "future")
            for p in (touched, future):
                open(p, "wb").close()
            t = time.time() + 3600
            os.utime(future, (t, t))
            with self.receiver(tmp, "t", touched) as rt, \
                    self.receiver(tmp, "f", future) as rf, \
                    self.receiver(tmp, "n") as rn:
                for r in (rt, rf, rn):
                    r.wait_line("^READY ")
                # The watchdog names itself once it runs, which may come
                # after READY.
                wait_for(lambda: threads_named(rt.proc.pid, "qm.heartbeat") == 1)
                self.assertEqual(threads_named(rn.proc.pid, "qm.heartbeat"), 0)
                # Touched every 2 s for 16 s: at least three checks pass.
                for _ in range(8):
                    os.utime(touched)
                    time.sleep(2)
                last_touch = time.monotonic()
                for r in (rt, rf, rn):
                    self.assertIsNone(r.proc.poll())
                    self.assertNotIn(LOST, r.collect(0.05))
                # Left alone: lost at the first check that finds it older than 12 s.
                self.assertEqual(self.wait_exit(rt, 25), 0)
                elapsed = time.monotonic() - last_touch
                self.assertGreater(elapsed, 12)
                self.assertLess(elapsed, 19)
                rt.collect(0.2)
                self.assertEqual(rt.lines[-1], LOST)
                for r in (rf, rn):
                    self.assertIsNone(r.proc.poll())


if __name__ == "__main__":
    unittest.main()
