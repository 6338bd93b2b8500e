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

Everything runs inside a private network namespace (the script re-executes
itself through ../shared/netns-run), every wait is bounded, and the output
goes to tmpfs unless --disk names a folder.

    bench/run.py [--build DIR] [--quick] [--reps N] [--disk DIR]
"""

import argparse
import os
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETNS_RUN = os.path.join(os.path.dirname(REPO), "shared", "netns-run")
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
                 "threads": "reference (thread/conn)"}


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


def measure(kind, bins, base, scenario, timeout):
    _, _, conns, files, size, live = scenario
    t = Target(kind, bins, base)
    try:
        cpu0 = t.cpu()
        nbytes, secs = run_load(bins, t.port, conns, files, size, live, timeout)
        cpu = t.cpu() - cpu0
        return {"mbps": nbytes / 1e6 / secs, "fps": conns * files / secs,
                "cpu_per_gib": cpu / (nbytes / GIB), "rss_kib": t.rss_kib()}
    finally:
        t.stop()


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default: build)")
    ap.add_argument("--quick", action="store_true", help="fewer repetitions and a 10 s idle window")
    ap.add_argument("--reps", type=int, help="repetitions per scenario and target (default 11; quick 3)")
    ap.add_argument("--disk", help="write into this folder instead of tmpfs")
    ap.add_argument("--only", help="comma-separated scenario names (%s)" % ",".join(s[0] for s in SCENARIOS))
    args = ap.parse_args()

    if os.environ.get("QM_NETNS") != "1":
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
    summary = {}
    try:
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
