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
sink (the reference sink without any flush: page-cache speed) and the
flushing sink (the reference sink on one loop, each photo's data and folder
flushed: the receiver's guarantee, file by file), with --ftp
also against vsftpd plus one final sync (bench/ftp_compare.py), and then the
live-frame latency, from a frame sent to the live file replaced, with no
photos arriving and while 8 devices send 2 MiB photos. The disk is synced
(untimed) before and after every run, so that one run's write-back does not
slow the next.

Everything runs inside a private network namespace (the script re-executes
itself through the namespace helper, see benchenv.py), every wait is bounded,
and the output goes to tmpfs unless --disk names a folder. The figures are
also written to a file (--out, by default under the build folder's
bench-results/), named on the last line.

--smoke runs every step once on scaled-down scenarios (at most 20 files of at
most 1 MiB per connection, short idle and latency windows) in well under a
minute: it shows that the benchmark works here, and its figures mean nothing.

    bench/run.py [--build DIR] [--quick | --smoke] [--reps N] [--disk DIR [--ftp]] [--out FILE]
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
import time

sys.dont_write_bytecode = True  # no __pycache__ in the tree for the imports below
import benchenv  # noqa: E402
import ftp_compare  # noqa: E402

REPO = benchenv.REPO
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
TARGET_TITLES = {"receiver": "receiver", "reference": "flushing sink (1 loop)",
                 "threads": "flushing sink (thread/conn)", "plain": "plain sink (no flush)",
                 "vsftpd": "vsftpd + one sync"}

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
SMOKE_FILES, SMOKE_SIZE, SMOKE_LIVE_SAMPLES = 20, MIB, 20


def smoke_scenario(sc):
    """`sc` cut down to a smoke run's size, with a title that says so."""
    name, _, conns, files, size, live = sc
    files, size = min(files, SMOKE_FILES), min(size, SMOKE_SIZE)
    title = "smoke: %d x %d %s of %d KiB" % (conns, files, "live frames" if live else "files", size // 1024)
    return (name, title, conns, files, size, live)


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


def live_latency(bins, base, devices, timeout=10, samples=LIVE_SAMPLES):
    """One round: up to `samples` live frames on a connection of their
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
        for seq in range(samples):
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


def disk_suite(args, bins, base, reps):
    targets = ["receiver", "plain", "reference"] + (["vsftpd"] if args.ftp else [])
    scenarios = [s for s in DISK_SCENARIOS if not args.only or s[0] in args.only.split(",")]
    if args.smoke:
        scenarios = [smoke_scenario(s) for s in scenarios]
    for sc in scenarios:
        results = {k: [] for k in targets}
        for rep in range(reps):
            order = targets[rep % len(targets):] + targets[:rep % len(targets)]  # interleaved, rotating
            for kind in order:
                results[kind].append(measure(kind, bins, base, sc, timeout=600, disk=True))
        print("\n%s: %s" % (sc[0], sc[1]))
        print("  %-28s %-22s %s" % ("", "MB/s median (min-max)", "files/s"))
        for kind in targets:
            rs = results[kind]
            print("  %-28s %-22s %s" % (TARGET_TITLES[kind], fmt_range([r["mbps"] for r in rs]),
                                        fmt_range([r["fps"] for r in rs])))
        for other in targets[1:]:
            ratios = [a["mbps"] / b["mbps"] for a, b in zip(results["receiver"], results[other])]
            print("  receiver/%s: %s" % (TARGET_TITLES[other].split(" (")[0], fmt_range(ratios, "%.2f")),
                  flush=True)

    print("\nlive-frame latency, %d KiB frames, up to one per %d ms, %d rounds (ms):" % (
        LIVE_SIZE // 1024, LIVE_PERIOD * 1000, reps), flush=True)
    p99 = {}
    for devices in (0, 8):
        samples = [x for _ in range(reps)
                   for x in live_latency(bins, base, devices,
                                         samples=SMOKE_LIVE_SAMPLES if args.smoke else LIVE_SAMPLES)]
        p50, p99[devices] = percentiles(samples)
        print("  %-38s p50 %.1f  p99 %.1f  (n=%d, max %.1f)" % (
            "no photos arriving:" if devices == 0 else "while 8 devices send 2 MiB photos:",
            p50, p99[devices], len(samples), max(samples) * 1000), flush=True)
    print("  p99 with 8 devices / p99 with none: %.2f" % (p99[8] / p99[0]), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default: build)")
    ap.add_argument("--quick", action="store_true", help="fewer repetitions and a 10 s idle window")
    ap.add_argument("--smoke", action="store_true",
                    help="each step once on scaled-down scenarios, to check that it runs (figures meaningless)")
    ap.add_argument("--out", help="write the figures to this file too (default: BUILD/bench-results/run-TIME.txt)")
    ap.add_argument("--reps", type=int, help="repetitions per scenario and target (default 11; quick 3)")
    ap.add_argument("--disk", help="run the disk scenarios, writing into this folder")
    ap.add_argument("--ftp", action="store_true", help="with --disk: also vsftpd plus one final sync")
    ap.add_argument("--only", help="comma-separated scenario names (%s; with --disk %s)" % (
        ",".join(s[0] for s in SCENARIOS), ",".join(s[0] for s in DISK_SCENARIOS)))
    args = ap.parse_args()

    if args.ftp and not args.disk:
        sys.exit("run.py: --ftp needs --disk")
    if args.quick and args.smoke:
        sys.exit("run.py: give either --quick or --smoke")
    if args.ftp and os.environ.get("QM_NETNS") != "1":
        ftp_compare.install_vsftpd()  # before the namespace: apt needs the network
    benchenv.enter_namespace()

    bins = {"receiver": os.path.join(args.build, "src/receiver/quillmarsh-receiver"),
            "device": os.path.join(args.build, "tools/device/quillmarsh-device"),
            "sink": os.path.join(args.build, "bench/qm-bench-sink")}
    for b in bins.values():
        if not os.access(b, os.X_OK):
            sys.exit("run.py: %s is missing; build first (scripts/build.sh, or cmake --build %s)"
                     % (b, args.build))
    with benchenv.Figures(args.out or benchenv.default_figures_file(args.build, "run")):
        suite(args, bins)


def suite(args, bins):
    reps = args.reps or (1 if args.smoke else 3 if args.quick else 11)
    idle_seconds = 1 if args.smoke else 10 if args.quick else 60
    base = tempfile.mkdtemp(prefix="qm-bench-", dir=args.disk or "/dev/shm")
    scenarios = [s for s in SCENARIOS if not args.only or s[0] in args.only.split(",")]
    if args.smoke:
        scenarios = [smoke_scenario(s) for s in scenarios]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print(benchenv.machine(), flush=True)
    print("output on %s; %d repetitions; %s%s" % ("disk (%s)" % args.disk if args.disk else "tmpfs",
                                                 reps, time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
                                                 "; smoke run, figures not comparable" if args.smoke else ""),
          flush=True)
    summary = {}
    try:
        if args.disk:
            os.chmod(base, 0o755)  # vsftpd runs as nobody and writes below it
            disk_suite(args, bins, base, reps)
            return
        for sc in scenarios:
            results = {k: [] for k in TARGETS}
            for rep in range(reps):
                order = TARGETS[rep % 3:] + TARGETS[:rep % 3]  # interleaved, rotating
                for kind in order:
                    results[kind].append(measure(kind, bins, base, sc, timeout=600))
            ratios = [a["mbps"] / b["mbps"] for a, b in zip(results["receiver"], results["reference"])]
            cpu_ratios = [a["cpu_per_gib"] / b["cpu_per_gib"] if b["cpu_per_gib"] > 0 else float("nan")
                          for a, b in zip(results["receiver"], results["reference"])]
            print("\n%s: %s" % (sc[0], sc[1]))
            print("  %-28s %-22s %-22s %-14s %s" % ("", "MB/s median (min-max)", "files/s", "CPU s/GiB",
                                                   "peak RSS MiB"))
            for kind in TARGETS:
                rs = results[kind]
                print("  %-28s %-22s %-22s %-14s %.1f" % (
                    TARGET_TITLES[kind], fmt_range([r["mbps"] for r in rs]),
                    fmt_range([r["fps"] for r in rs]),
                    "%.3f" % statistics.median(r["cpu_per_gib"] for r in rs),
                    max(r["rss_kib"] for r in rs) / 1024))
            print("  receiver/reference: %s; CPU per GiB: %.2f" % (
                fmt_range(ratios, "%.3f"), statistics.median(cpu_ratios)), flush=True)
            summary[sc[0]] = {"ratio": statistics.median(ratios),
                              "cpu": statistics.median(cpu_ratios),
                              "rss": max(r["rss_kib"] for r in results["receiver"]) / 1024}

        print("\nidle CPU of the receiver over %d s:" % idle_seconds, flush=True)
        idle_alone = idle_cpu(bins, base, idle_seconds, False)
        idle_dev = idle_cpu(bins, base, idle_seconds, True)
        print("  no device: %.3f %%; one idle device: %.3f %%" % (idle_alone, idle_dev), flush=True)

        resolves = [time_to_resolvable(bins, base) for _ in range(1 if args.smoke else 2 if args.quick else 3)]
        print("time from start to resolvable by DNS-SD (s): %s" % fmt_range(resolves, "%.2f"), flush=True)

        lat = relay_latency(bins, base, 3 if args.smoke else 10 if args.quick else 30)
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
