#!/usr/bin/python3
"""What the file system alone costs a live-frame replace while photos arrive.

A bare loop in this process replaces a file beside the receiver's photos the
way the receiver replaces its live file (the temporary file created before
the clock starts, the frame written into it, the two names swapped, the old
frame removed after the clock stops), a frame of the same size at the same
pace as bench/run.py's live-frame latency, with no photos arriving and while
8 devices send 2 MiB photos to a receiver writing into the same folder. No
network and no receiver code is in the timed path, so its p99 under photos
is a floor for the receiver's own live-frame latency on that disk. The
figures are also written to a file (--out, by default under the build
folder's bench-results/), named on the last line.

    bench/replace_floor.py --disk DIR [--build DIR] [--rounds N] [--out FILE]
"""

import argparse
import ctypes
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the tree for the imports below
import benchenv  # noqa: E402
import run  # noqa: E402

AT_FDCWD = -100
RENAME_EXCHANGE = 2
libc = ctypes.CDLL(None, use_errno=True)


def swap(a, b):
    if libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), a)


def replace_round(folder, samples):
    """Seconds per replace, `samples` of them, one per LIVE_PERIOD at most."""
    frame = os.urandom(run.LIVE_SIZE)
    target = os.path.join(folder, "floor.jpg")
    with open(target, "wb") as f:
        f.write(frame)
    out = []
    for i in range(samples):
        tmp = "%s.tmp-%d" % (target, i)
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        t0 = time.monotonic()
        os.write(fd, frame)
        os.close(fd)
        swap(tmp, target)
        out.append(time.monotonic() - t0)
        os.unlink(tmp)
        time.sleep(max(0.0, run.LIVE_PERIOD - out[-1]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--disk", required=True, help="a folder on the disk to measure")
    ap.add_argument("--build", default=os.path.join(run.REPO, "build"), help="build folder")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of %d replaces (default 3)"
                    % run.LIVE_SAMPLES)
    ap.add_argument("--out", help="write the figures to this file too "
                    "(default: BUILD/bench-results/replace_floor-TIME.txt)")
    args = ap.parse_args()
    benchenv.enter_namespace()
    bins = {"receiver": os.path.join(args.build, "src/receiver/quillmarsh-receiver"),
            "device": os.path.join(args.build, "tools/device/quillmarsh-device")}
    for b in bins.values():
        if not os.access(b, os.X_OK):
            sys.exit("replace_floor.py: %s is missing; build first (scripts/build.sh)" % b)
    with benchenv.Figures(args.out or benchenv.default_figures_file(args.build, "replace_floor")):
        suite(args, bins)


def suite(args, bins):
    print(benchenv.machine(), flush=True)
    print("replace floor on %s; %d rounds; %s" % (
        args.disk, args.rounds, time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())), flush=True)
    base = tempfile.mkdtemp(prefix="qm-floor-", dir=args.disk)
    p99 = {}
    try:
        for devices in (0, 8):
            samples = []
            for _ in range(args.rounds):
                t = run.Target("receiver", bins, base)
                load = None
                try:
                    if devices:
                        load = run.start_photo_load(bins, t.port, devices)
                    samples += replace_round(t.folder, run.LIVE_SAMPLES)
                finally:
                    if load:
                        load.kill()
                        load.wait(timeout=20)
                    t.stop()
                    os.sync()
            p50, p99[devices] = run.percentiles(samples)
            print("  %-38s p50 %.2f  p99 %.2f  (n=%d, max %.1f)" % (
                "no photos arriving:" if devices == 0 else "while 8 devices send 2 MiB photos:",
                p50, p99[devices], len(samples), max(samples) * 1000), flush=True)
        print("  p99 with 8 devices / p99 with none: %.2f" % (p99[8] / p99[0]), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
