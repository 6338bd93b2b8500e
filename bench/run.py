#!/usr/bin/python3
"""Ingest benchmark: the receiver against the reference sinks.

Runs every scenario against the receiver, the single-threaded reference sink
(one event loop: the receiver's own design constraint, so the fair
comparison) and the thread-per-connection sink (the all-cores ceiling, for
information), interleaved, several repetitions each, with a fresh process
per run. Prints medians and min-max, CPU seconds per GiB and peak RSS, then
the receiver's idle CPU, its time from start to resolvable by DNS-SD and the
command relay latency. The last line is one summary of the ratios
receiver/reference (median of the paired ratios).

With --disk DIR (a folder on a real disk, not tmpfs) it runs the disk
scenarios instead: photos of several sizes against the receiver, the plain
sink (the reference sink without any flush: page-cache speed) and two
flushing references of the receiver's own class (one receiving loop): each
file's data flushed on 32 worker threads, then a no-replace rename and a
folder flush ("flush32"); and one syncfs for every 64 files ("syncfs64"),
with --ftp
also against vsftpd plus one final sync (bench/ftp_compare.py), and then the
live-frame latency, from a frame sent to the live file replaced, with no
photos arriving and while 8 devices send 2 MiB photos. The disk is synced
(untimed) before and after every run, so that one run's write-back does not
slow the next.

Beside the table of each scenario's MB/s it writes a chart of them
(bench/chart.py): one SVG per medium, build/bench-tmpfs.svg or
build/bench-disk.svg unless --chart names the file, with the receiver and
the references side by side for each scenario, the medians as bars and the
runs' range as error bars. Debian's python3-matplotlib is installed for it
when missing; --no-chart leaves the chart out.

With --disk DIR --neighbour it runs instead 8 devices x 500 x 64 KiB
photos with and without a neighbour program on the same volume writing a
4 GiB file without flushing (started a second before the photos), against
the receiver and both flushing references, interleaved; it prints each
one's rate with the neighbour against its rate without, and the receiver's
latency for a small photo (64 KiB sent every 50 ms on a connection of its
own, from its first byte sent to its RECEIVED line) with and without.

Everything runs inside a private network namespace (the script re-executes
itself through ../shared/netns-run, or the repository's scripts/netns-run
where there is none), every wait is bounded, and the output goes to tmpfs
unless --disk names a folder.

    bench/run.py [--build DIR] [--quick] [--reps N] [--disk DIR [--ftp | --neighbour]]
                 [--chart FILE | --no-chart]
"""

import argparse
import ctypes
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the tree for the imports below
import chart  # noqa: E402
import ftp_compare  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETNS_RUN = os.path.join(os.path.dirname(REPO), "shared", "netns-run")
if not os.access(NETNS_RUN, os.X_OK):
    NETNS_RUN = os.path.join(REPO, "scripts", "netns-run")
TICK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30
MIB = 1 << 20

# name, connections, files per connection, size, live frames instead of files
SCENARIOS = [
    ("big", "1 device x 4 files x 256 MiB", 1, 4, 256 * MIB, False),
    ("devices16", "16 devices x 4 x 32 MiB", 16, 4, 32 * MIB, False),
    ("small1", "1 device x 2,000 x 64 KiB", 1, 2000, 64 * 1024, False),
    ("small8", "8 devices x 500 x 64 KiB", 8, 500, 64 * 1024, False),
    ("live", "2,000 live frames of 200 KiB", 1, 2000, 200 * 1024, True),
]
TARGETS = ["receiver", "reference", "threads"]
TARGET_TITLES = {"receiver": "receiver", "reference": "reference (1 loop)",
                 "threads": "reference (thread/conn)", "plain": "plain sink (no flush)",
                 "flush32": "flush on 32 workers", "syncfs64": "syncfs per 64 files",
                 "vsftpd": ftp_compare.TITLE}

# The disk scenarios, in the same form.
DISK_SCENARIOS = [
    ("small1", "1 device x 2,000 x 64 KiB", 1, 2000, 64 * 1024, False),
    ("small8", "8 devices x 500 x 64 KiB", 8, 500, 64 * 1024, False),
    ("devices16", "16 devices x 4 x 32 MiB", 16, 4, 32 * MIB, False),
    ("photos1", "1 device x 500 x 2 MiB", 1, 500, 2 * MIB, False),
    ("photos8", "8 devices x 100 x 2 MiB", 8, 100, 2 * MIB, False),
    ("big", "1 device x 4 x 256 MiB", 1, 4, 256 * MIB, False),
]
LIVE_FILE = ".quillmarsh-live.jpg"
LIVE_SIZE = 200 * 1024
LIVE_PERIOD = 0.02  # a frame every 20 ms at most, one outstanding at a time
LIVE_SAMPLES = 200  # frames per round


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def cpu_seconds_fine(pid):
    """On-CPU time of the live threads in nanosecond resolution (for the
    idle measurement, where clock ticks are too coarse)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return total / 1e9


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = predicate()
        if v:
            return v
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


def listening_port(pid):
    out = subprocess.run(["ss", "-Htlnp"], capture_output=True, text=True, timeout=10).stdout
    for line in out.splitlines():
        if "pid=%d," % pid in line:
            return int(line.split()[3].rsplit(":", 1)[1])
    return None


class Target:
    """One fresh receiver or sink process writing into its own folder."""

    def __init__(self, kind, bins, base, name="qm-bench"):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="run-", dir=base)
        self.folder = os.path.join(self.dir, "out")
        os.mkdir(self.folder)
        self.log = open(os.path.join(self.dir, "log"), "wb")
        if kind == "receiver":
            argv = [bins["receiver"], "--folder", self.folder, "--name", name]
        elif kind == "plain":
            argv = [bins["sink"], "--folder", self.folder, "--mode", "loop", "--no-sync"]
        elif kind in ("flush32", "syncfs64"):
            argv = [bins["sink"], "--folder", self.folder, "--mode", kind]
        else:
            argv = [bins["sink"], "--folder", self.folder, "--mode",
                    "loop" if kind == "reference" else "threads"]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.DEVNULL)
        if kind == "receiver":
            self.port = wait_until(lambda: listening_port(self.proc.pid), 20, "the receiver to listen")
        else:
            self.port = wait_until(self._sink_port, 20, "the sink to listen")

    def _sink_port(self):
        with open(self.log.name, "rb") as f:
            m = re.match(rb"LISTENING (\d+)\n", f.read())
        return int(m.group(1)) if m else None

    def cpu(self):
        # Fine-grained for the single-threaded processes; the thread-per-
        # connection sink's threads end with their connections, and only the
        # process totals (in clock ticks) keep their time.
        if self.kind == "threads":
            return cpu_seconds(self.proc.pid)
        return cpu_seconds_fine(self.proc.pid)

    def rss_kib(self):
        return peak_rss_kib(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=20)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_load(bins, port, conns, files, size, live, timeout):
    argv = [bins["device"], "load", "--port", str(port), "--connections", str(conns),
            "--files", str(files), "--size", str(size), "--timeout", str(timeout)]
    if live:
        argv.append("--live")
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 30)
    m = re.search(r"RESULT bytes=(\d+) seconds=([0-9.]+)", p.stdout)
    if p.returncode != 0 or not m:
        raise RuntimeError("load failed: " + (p.stderr.strip() or p.stdout.strip()))
    return int(m.group(1)), float(m.group(2))


def measure(kind, bins, base, scenario, timeout, disk=False):
    _, _, conns, files, size, live = scenario
    if disk:
        os.sync()  # the previous run's write-back is done before this one starts
    if kind == "vsftpd":
        return ftp_compare.measure(base, conns, files, size, timeout)
    t = Target(kind, bins, base)
    try:
        cpu0 = t.cpu()
        nbytes, secs = run_load(bins, t.port, conns, files, size, live, timeout)
        cpu = t.cpu() - cpu0
        return {"mbps": nbytes / 1e6 / secs, "fps": conns * files / secs,
                "cpu_per_gib": cpu / (nbytes / GIB), "rss_kib": t.rss_kib()}
    finally:
        t.stop()
        if disk:
            os.sync()


def fmt_range(values, f="%.0f"):
    return (f + " (" + f + "-" + f + ")") % (statistics.median(values), min(values), max(values))


def idle_cpu(bins, base, seconds, with_device):
    t = Target("receiver", bins, base)
    listener = None
    try:
        if with_device:
            listener = subprocess.Popen([bins["device"], "listen", "--port", str(t.port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
            readline(listener, 20)
        time.sleep(1.0)
        cpu0, t0 = cpu_seconds_fine(t.proc.pid), time.monotonic()
        time.sleep(seconds)
        return 100.0 * (cpu_seconds_fine(t.proc.pid) - cpu0) / (time.monotonic() - t0)
    finally:
        if listener:
            listener.kill()
            listener.wait(timeout=20)
        t.stop()


def readline(proc, timeout):
    """The next line of an unbuffered pipe (bufsize=0, so select() never
    misses a line that a buffer already holds), within `timeout`."""
    r, _, _ = select.select([proc.stdout], [], [], timeout)
    if not r:
        raise RuntimeError("no line from the device within %.0f s" % timeout)
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError("the device ended early")
    return line


def time_to_resolvable(bins, base):
    """From the receiver's start until a device that was already browsing
    has resolved it and connected (the device exits once it is done)."""
    name = "qm-bench-resolve-%d-%d" % (os.getpid(), random.randrange(1 << 30))
    dev = subprocess.Popen([bins["device"], "send", "--service", name, "--browse-time", "30",
                            "--no-hello", "--cull", "probe"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)  # the device's browser is up before the receiver starts
    t = Target("receiver", bins, base, name=name)
    try:
        try:
            _, err = dev.communicate(timeout=40)
        except subprocess.TimeoutExpired:
            dev.kill()
            raise
        if dev.returncode != 0:
            raise RuntimeError("device could not resolve the receiver: " + err.decode().strip()[-200:])
        return time.monotonic() - t.started
    finally:
        t.stop()


def relay_latency(bins, base, samples):
    t = Target("receiver", bins, base)
    dev = subprocess.Popen([bins["device"], "listen", "--port", str(t.port)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    out = []
    try:
        readline(dev, 20)  # the state request
        cmd = os.path.join(t.folder, ".quillmarsh-cmd.txt")
        for i in range(samples):
            time.sleep(random.uniform(0, 0.3))  # any phase of the 0.3 s poll
            tmp = os.path.join(t.dir, "cmd.tmp")
            with open(tmp, "w") as f:
                f.write('{"cmd":"bench","seq":%d}\n' % i)
            t0 = time.monotonic()
            os.rename(tmp, cmd)  # appears whole, as a plug-in should write it
            line = readline(dev, 5)
            out.append(time.monotonic() - t0)
            if b'"seq":%d' % i not in line:
                raise RuntimeError("unexpected command line %r" % line)
        return out
    finally:
        dev.kill()
        dev.wait(timeout=20)
        t.stop()


class Replacements:
    """Reports when a file is renamed into a folder (inotify), so a replace
    is seen the moment it happens, without polling."""

    IN_MOVED_TO = 0x80

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + folder)

    def wait(self, name, timeout):
        """The time at which `name` was next renamed into the folder."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.fd], [], [], deadline - time.monotonic())
            seen = time.monotonic()
            buf = os.read(self.fd, 65536) if r else b""
            pos = 0
            while pos < len(buf):
                length = struct.unpack_from("iIII", buf, pos)[3]
                if buf[pos + 16:pos + 16 + length].rstrip(b"\0") == name.encode():
                    return seen
                pos += 16 + length
        raise RuntimeError("%s was not replaced within %.0f s" % (name, timeout))

    def close(self):
        os.close(self.fd)


def start_photo_load(bins, port, devices):
    """`devices` connections sending 2 MiB photos to the receiver at `port`,
    already arriving when this returns; the caller kills the process."""
    load = subprocess.Popen([bins["device"], "load", "--port", str(port), "--connections",
                             str(devices), "--files", "400", "--size", "2M", "--timeout", "300"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return load


def live_latency(bins, base, devices, timeout=10):
    """One round: up to LIVE_SAMPLES live frames on a connection of their
    own, each timed from the start of its sending to the live file being
    replaced by it, while `devices` connections send 2 MiB photos (the
    load is stopped after the round). Returns the latencies in seconds."""
    t = Target("receiver", bins, base)
    load, sock, watch, out = None, None, None, []
    try:
        watch = Replacements(t.folder)
        sock = socket.create_connection(("127.0.0.1", t.port), timeout=timeout)
        if devices:
            load = start_photo_load(bins, t.port, devices)
        filler = bytes(LIVE_SIZE - 8)
        path = os.path.join(t.folder, LIVE_FILE)
        for seq in range(LIVE_SAMPLES):
            if load and load.poll() is not None:
                break  # the load ran out: only samples taken under load count
            frame = b"QM\x01\x05" + struct.pack("<IQ", LIVE_SIZE, seq) + filler
            t0 = time.monotonic()
            sock.sendall(frame)
            while True:  # the replace by this frame (an earlier one may still be reported)
                t1 = watch.wait(LIVE_FILE, t0 + timeout - time.monotonic())
                with open(path, "rb") as f:
                    if f.read(8) == struct.pack("<Q", seq):
                        break
            out.append(t1 - t0)
            time.sleep(max(0.0, LIVE_PERIOD - (t1 - t0)))
        return out
    finally:
        if load:
            load.kill()
            load.wait(timeout=20)
        if sock:
            sock.close()
        if watch:
            watch.close()
        t.stop()
        os.sync()


def percentiles(values):
    """p50 and p99 in milliseconds."""
    return statistics.median(values) * 1000, statistics.quantiles(values, n=100)[98] * 1000


def revision():
    """The checkout's commit, marked when it has changes, for the chart."""
    try:
        return subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty"], capture_output=True,
                              text=True, timeout=10).stdout.strip() or "unknown"
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"


def write_chart(args, medium, reps, scenarios, targets, results):
    """The chart of the scenarios' MB/s, every run of every target
    (results[scenario name][target]), to args.chart unless --no-chart;
    prints its path."""
    if args.no_chart:
        return
    title = "%s: MB/s, median and range of %d runs%s, %s" % (
        medium, reps, " (--quick)" if args.quick else "", time.strftime("%Y-%m-%d", time.gmtime()))
    note = "bench/run.py %s at %s" % (" ".join(sys.argv[1:]), revision())
    series = [(TARGET_TITLES[k], {sc[1]: [r["mbps"] for r in results[sc[0]][k]] for sc in scenarios})
              for k in targets]
    chart.write(args.chart, title, note, "MB/s", [sc[1] for sc in scenarios], series)
    print("\nchart: %s" % args.chart, flush=True)


def disk_suite(args, bins, base, reps):
    targets = ["receiver", "plain", "flush32", "syncfs64"] + (["vsftpd"] if args.ftp else [])
    scenarios = [s for s in DISK_SCENARIOS if not args.only or s[0] in args.only.split(",")]
    collected = {}
    for sc in scenarios:
        results = collected[sc[0]] = {k: [] for k in targets}
        for rep in range(reps):
            order = targets[rep % len(targets):] + targets[:rep % len(targets)]  # interleaved, rotating
            for kind in order:
                results[kind].append(measure(kind, bins, base, sc, timeout=600, disk=True))
        print("\n%s: %s" % (sc[0], sc[1]))
        print("  %-24s %-22s %s" % ("", "MB/s median (min-max)", "files/s"))
        for kind in targets:
            rs = results[kind]
            print("  %-24s %-22s %s" % (TARGET_TITLES[kind], fmt_range([r["mbps"] for r in rs]),
                                        fmt_range([r["fps"] for r in rs])))
        for other in targets[1:]:
            ratios = [a["mbps"] / b["mbps"] for a, b in zip(results["receiver"], results[other])]
            print("  receiver/%s: %s" % (other, fmt_range(ratios, "%.2f")), flush=True)
    write_chart(args, "disk", reps, scenarios, targets, collected)

    print("\nlive-frame latency, %d KiB frames, up to one per %d ms, %d rounds (ms):" % (
        LIVE_SIZE // 1024, LIVE_PERIOD * 1000, reps), flush=True)
    p99 = {}
    for devices in (0, 8):
        samples = [x for _ in range(reps) for x in live_latency(bins, base, devices)]
        p50, p99[devices] = percentiles(samples)
        print("  %-38s p50 %.1f  p99 %.1f  (n=%d, max %.1f)" % (
            "no photos arriving:" if devices == 0 else "while 8 devices send 2 MiB photos:",
            p50, p99[devices], len(samples), max(samples) * 1000), flush=True)
    print("  p99 with 8 devices / p99 with none: %.2f" % (p99[8] / p99[0]), flush=True)


NEIGHBOUR_BYTES = 4 * GIB
PROBE_SIZE = 64 * 1024
PROBE_PERIOD = 0.05


def start_neighbour(base):
    """Another program writing a 4 GiB file on the volume without flushing."""
    path = os.path.join(base, "neighbour.bin")
    proc = subprocess.Popen(["dd", "if=/dev/zero", "of=" + path, "bs=1M",
                             "count=%d" % (NEIGHBOUR_BYTES // MIB), "status=none"])
    time.sleep(1.0)  # its unwritten data builds up before the photos come
    return proc, path


def probe_latencies(target, stop, out):
    """Until `stop` is set: a 64 KiB photo every PROBE_PERIOD on a connection
    of its own, each timed from its first byte sent to its RECEIVED line in
    the receiver's log."""
    sock = socket.create_connection(("127.0.0.1", target.port), timeout=60)
    content = bytes(PROBE_SIZE)
    seq = 0
    try:
        with open(target.log.name, "rb") as log:
            seen = b""
            while not stop.is_set():
                name = b"probe-%d.bin" % seq
                payload = struct.pack("<H", len(name)) + name + content
                t0 = time.monotonic()
                sock.sendall(b"QM\x01\x01" + struct.pack("<I", len(payload)) + payload)
                want = b"RECEIVED " + name + b" "
                deadline = t0 + 60
                while want not in seen:
                    if time.monotonic() > deadline:
                        raise RuntimeError("probe photo not received within 60 s")
                    chunk = log.read()
                    if chunk:
                        seen = seen[-4096:] + chunk
                    else:
                        time.sleep(0.001)
                out.append(time.monotonic() - t0)
                seq += 1
                time.sleep(max(0.0, PROBE_PERIOD - (time.monotonic() - t0)))
    finally:
        sock.close()


def neighbour_run(kind, bins, base, neighbour):
    """One run of 8 x 500 x 64 KiB: (MB/s, probe latencies or None)."""
    os.sync()
    dd, path = start_neighbour(base) if neighbour else (None, None)
    t = Target(kind, bins, base)
    stop, lat, prober = threading.Event(), [], None
    try:
        if kind == "receiver":
            prober = threading.Thread(target=probe_latencies, args=(t, stop, lat), daemon=True)
            prober.start()
        nbytes, secs = run_load(bins, t.port, 8, 500, 64 * 1024, False, 600)
        return nbytes / 1e6 / secs, lat if kind == "receiver" else None
    finally:
        stop.set()
        if prober:
            prober.join(timeout=70)
        t.stop()
        if dd:
            dd.kill()
            dd.wait(timeout=20)
            os.unlink(path)
        os.sync()


def neighbour_suite(bins, base, reps):
    targets = ["receiver", "flush32", "syncfs64"]
    rates = {(k, n): [] for k in targets for n in (False, True)}
    lat = {False: [], True: []}
    for rep in range(reps):
        order = targets[rep % 3:] + targets[:rep % 3]
        for kind in order:
            for neighbour in ((False, True) if rep % 2 == 0 else (True, False)):
                mbps, probes = neighbour_run(kind, bins, base, neighbour)
                rates[(kind, neighbour)].append(mbps)
                if probes:
                    lat[neighbour].extend(probes)
    print("\nneighbour: 8 devices x 500 x 64 KiB, with and without a program writing 4 GiB "
          "unflushed on the same volume")
    print("  %-24s %-22s %-22s %s" % ("", "MB/s quiet", "MB/s with neighbour", "with/quiet"))
    for kind in targets:
        quiet, loud = rates[(kind, False)], rates[(kind, True)]
        ratios = [b / a for a, b in zip(quiet, loud)]
        print("  %-24s %-22s %-22s %s" % (TARGET_TITLES[kind], fmt_range(quiet), fmt_range(loud),
                                          fmt_range(ratios, "%.2f")), flush=True)
    for kind in targets[1:]:
        for neighbour in (False, True):
            ratios = [a / b for a, b in zip(rates[("receiver", neighbour)], rates[(kind, neighbour)])]
            print("  receiver/%s %s: %s" % (kind, "with neighbour" if neighbour else "quiet",
                                            fmt_range(ratios, "%.2f")), flush=True)
    p = {}
    for neighbour in (False, True):
        if len(lat[neighbour]) < 2:
            continue
        p50, p[neighbour] = percentiles(lat[neighbour])
        print("  small photo latency %-16s p50 %.1f  p99 %.1f ms  (n=%d, max %.1f)" % (
            "with neighbour:" if neighbour else "quiet:", p50, p[neighbour], len(lat[neighbour]),
            max(lat[neighbour]) * 1000), flush=True)
    if len(p) == 2:
        print("  p99 with neighbour / p99 quiet: %.2f" % (p[True] / p[False]), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default: build)")
    ap.add_argument("--quick", action="store_true", help="fewer repetitions and a 10 s idle window")
    ap.add_argument("--reps", type=int, help="repetitions per scenario and target (default 11; quick 3)")
    ap.add_argument("--disk", help="run the disk scenarios, writing into this folder")
    ap.add_argument("--ftp", action="store_true", help="with --disk: also vsftpd plus one final sync")
    ap.add_argument("--neighbour", action="store_true",
                    help="with --disk: 8 x 64 KiB photos beside a program writing 4 GiB unflushed")
    ap.add_argument("--only", help="comma-separated scenario names (%s; with --disk %s)" % (
        ",".join(s[0] for s in SCENARIOS), ",".join(s[0] for s in DISK_SCENARIOS)))
    ap.add_argument("--chart", help="the chart's SVG file (default: bench-tmpfs.svg or bench-disk.svg "
                    "in the build folder)")
    ap.add_argument("--no-chart", action="store_true", help="write no chart")
    args = ap.parse_args()
    if not args.chart:
        args.chart = os.path.join(args.build, "bench-%s.svg" % ("disk" if args.disk else "tmpfs"))
    args.chart = os.path.abspath(args.chart)

    if (args.ftp or args.neighbour) and not args.disk:
        sys.exit("run.py: --ftp and --neighbour need --disk")
    if os.environ.get("QM_NETNS") != "1":
        if args.ftp:
            ftp_compare.install_vsftpd()  # before the namespace: apt needs the network
        if not args.no_chart:
            chart.install()
        os.execv(NETNS_RUN, [NETNS_RUN, sys.executable] + sys.argv)

    bins = {"receiver": os.path.join(args.build, "src/receiver/quillmarsh-receiver"),
            "device": os.path.join(args.build, "tools/device/quillmarsh-device"),
            "sink": os.path.join(args.build, "bench/qm-bench-sink")}
    for b in bins.values():
        if not os.access(b, os.X_OK):
            sys.exit("run.py: %s is missing; build first (cmake --build %s)" % (b, args.build))
    reps = args.reps or (3 if args.quick else 11)
    idle_seconds = 10 if args.quick else 60
    base = tempfile.mkdtemp(prefix="qm-bench-", dir=args.disk or "/dev/shm")
    scenarios = [s for s in SCENARIOS if not args.only or s[0] in args.only.split(",")]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print("output on %s; %d repetitions; %s" % ("disk (%s)" % args.disk if args.disk else "tmpfs",
                                               reps, time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())),
          flush=True)
    summary, collected = {}, {}
    try:
        if args.disk and args.neighbour:
            neighbour_suite(bins, base, reps)
            return
        if args.disk:
            os.chmod(base, 0o755)  # vsftpd runs as nobody and writes below it
            disk_suite(args, bins, base, reps)
            return
        for sc in scenarios:
            results = collected[sc[0]] = {k: [] for k in TARGETS}
            for rep in range(reps):
                order = TARGETS[rep % 3:] + TARGETS[:rep % 3]  # interleaved, rotating
                for kind in order:
                    results[kind].append(measure(kind, bins, base, sc, timeout=600))
            ratios = [a["mbps"] / b["mbps"] for a, b in zip(results["receiver"], results["reference"])]
            cpu_ratios = [a["cpu_per_gib"] / b["cpu_per_gib"] if b["cpu_per_gib"] > 0 else float("nan")
                          for a, b in zip(results["receiver"], results["reference"])]
            print("\n%s: %s" % (sc[0], sc[1]))
            print("  %-24s %-22s %-22s %-14s %s" % ("", "MB/s median (min-max)", "files/s", "CPU s/GiB",
                                                   "peak RSS MiB"))
            for kind in TARGETS:
                rs = results[kind]
                print("  %-24s %-22s %-22s %-14s %.1f" % (
                    TARGET_TITLES[kind], fmt_range([r["mbps"] for r in rs]),
                    fmt_range([r["fps"] for r in rs]),
                    "%.3f" % statistics.median(r["cpu_per_gib"] for r in rs),
                    max(r["rss_kib"] for r in rs) / 1024))
            print("  receiver/reference: %s; CPU per GiB: %.2f" % (
                fmt_range(ratios, "%.3f"), statistics.median(cpu_ratios)), flush=True)
            summary[sc[0]] = {"ratio": statistics.median(ratios),
                              "cpu": statistics.median(cpu_ratios),
                              "rss": max(r["rss_kib"] for r in results["receiver"]) / 1024}
        write_chart(args, "tmpfs", reps, scenarios, TARGETS, collected)

        print("\nidle CPU of the receiver over %d s:" % idle_seconds, flush=True)
        idle_alone = idle_cpu(bins, base, idle_seconds, False)
        idle_dev = idle_cpu(bins, base, idle_seconds, True)
        print("  no device: %.3f %%; one idle device: %.3f %%" % (idle_alone, idle_dev), flush=True)

        resolves = [time_to_resolvable(bins, base) for _ in range(2 if args.quick else 3)]
        print("time from start to resolvable by DNS-SD (s): %s" % fmt_range(resolves, "%.2f"), flush=True)

        lat = relay_latency(bins, base, 10 if args.quick else 30)
        print("command relay latency (ms): %s" % fmt_range([x * 1000 for x in lat], "%.0f"), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)

    names = {"big": "big", "devices16": "16 devices", "small1": "small 1x2000",
             "small8": "small 8x500", "live": "live"}
    parts = ["%s %.3f" % (names[k], v["ratio"]) for k, v in summary.items()]
    cpu = [v["cpu"] for k, v in summary.items() if k != "live"]
    if cpu:
        parts.append("CPU/GiB %.2f" % statistics.median(cpu))
    if "big" in summary:
        parts.append("peak RSS %.1f MiB" % summary["big"]["rss"])
    parts.append("idle CPU %.3f %%" % max(idle_alone, idle_dev))
    print("SUMMARY receiver/reference: " + "; ".join(parts), flush=True)


if __name__ == "__main__":
    main()
