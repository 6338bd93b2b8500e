#!/usr/bin/python3
"""What photographers use instead: vsftpd, measured on the same scenarios.

Installs vsftpd from Debian when it is missing (no service is started by the
installation), then for each scenario starts a fresh vsftpd as an
unprivileged process with its own configuration (127.0.0.1, anonymous upload
into a folder under --disk), uploads the photos with ftplib (one control
connection per device, a data connection per photo), runs one sync at the
end of the batch and prints MB/s. The server never flushes, so the final
sync is what makes the comparison with a receiver that does fair.

Beside its table it writes a chart of the same figures (bench/chart.py),
build/bench-vsftpd.svg unless --chart names the file; --no-chart leaves it
out.

Everything runs inside a private network namespace (the script re-executes
itself through ../shared/netns-run, or the repository's scripts/netns-run
where there is none), every wait is bounded, and the uploaded files are
removed after each run. bench/run.py --disk DIR --ftp runs the same server
side by side with the receiver.

    bench/ftp_compare.py --disk DIR [--reps N] [--only NAME,...] [--chart FILE | --no-chart]
"""

import argparse
import ftplib
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the tree for the import below
import chart  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETNS_RUN = os.path.join(os.path.dirname(REPO), "shared", "netns-run")
if not os.access(NETNS_RUN, os.X_OK):
    NETNS_RUN = os.path.join(REPO, "scripts", "netns-run")
TITLE = "vsftpd + one sync"
VSFTPD = "/usr/sbin/vsftpd"
MIB = 1 << 20

# name, title, devices, photos per device, size
SCENARIOS = [
    ("photos1", "1 device x 500 x 2 MiB", 1, 500, 2 * MIB),
    ("photos8", "8 devices x 100 x 2 MiB", 8, 100, 2 * MIB),
    ("small1", "1 device x 2,000 x 64 KiB", 1, 2000, 64 * 1024),
    ("big", "1 device x 4 x 256 MiB", 1, 4, 256 * MIB),
]

CONFIG = """\
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
run_as_launching_user=YES
isolate=NO
isolate_network=NO
seccomp_sandbox=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_world_readable_only=NO
anon_root={root}
ftp_username={user}
secure_chroot_dir={empty}
pasv_enable=YES
xferlog_enable=NO
dirmessage_enable=NO
max_clients=0
max_per_ip=0
"""


def install_vsftpd():
    """apt-get install vsftpd, once; a policy-rc.d that refuses every start
    keeps the package from starting it as a service (what was there before
    is put back)."""
    if os.access(VSFTPD, os.X_OK):
        return
    prc = "/usr/sbin/policy-rc.d"
    saved = open(prc, "rb").read() if os.path.exists(prc) else None
    with open(prc, "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(prc, 0o755)
    try:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env, timeout=600)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "vsftpd"],
                       check=True, env=env, timeout=600, stdout=subprocess.DEVNULL)
    finally:
        if saved is None:
            os.remove(prc)
        else:
            with open(prc, "wb") as f:
                f.write(saved)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Vsftpd:
    """One fresh vsftpd writing into its own folder under `base`. Run by root,
    it drops to nobody first, who owns only that folder."""

    def __init__(self, base):
        self.dir = tempfile.mkdtemp(prefix="ftp-", dir=base)
        self.folder = os.path.join(self.dir, "out")
        empty = os.path.join(self.dir, "empty")
        os.mkdir(self.folder)
        os.mkdir(empty)
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        conf = os.path.join(self.dir, "vsftpd.conf")
        prefix, user = [], pwd.getpwuid(os.getuid())
        if os.getuid() == 0:
            user = pwd.getpwnam("nobody")
            prefix = ["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid),
                      "--clear-groups", "--"]
        with open(conf, "w") as f:
            f.write(CONFIG.format(port=self.port, root=self.folder, user=user.pw_name, empty=empty))
        for path in (self.folder, conf):  # vsftpd reads only a configuration of its own user
            os.chown(path, user.pw_uid, user.pw_gid)
        self.log = open(os.path.join(self.dir, "log"), "wb")
        # vsftpd reports a fatal error on its standard input (the control
        # connection, when run from inetd), so that goes to the log too.
        self.proc = subprocess.Popen(prefix + [VSFTPD, conf], stdin=self.log, stdout=self.log,
                                     stderr=self.log)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("vsftpd did not start: " + self.said)
                time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=20)
        self.log.close()
        with open(self.log.name, "rb") as f:
            self.said = f.read().decode(errors="replace").strip()[-300:]
        shutil.rmtree(self.dir, ignore_errors=True)


def upload(port, devices, photos, size, timeout):
    """Every device logs in, then all upload at once; the time runs from the
    start to the end of the one sync after the last photo. Returns bytes and
    seconds."""
    content = memoryview(os.urandom(size))
    start = threading.Barrier(devices + 1, timeout=30)
    errors = []

    def device(index):
        try:
            with ftplib.FTP() as ftp:
                ftp.connect("127.0.0.1", port, timeout=timeout)
                ftp.login()
                ftp.voidcmd("TYPE I")
                start.wait()
                for k in range(photos):
                    with ftp.transfercmd("STOR c%d-f%d.bin" % (index, k)) as data:
                        data.sendall(content)
                    ftp.voidresp()
        except Exception as e:  # reported by the caller
            errors.append("device %d: %s" % (index, e))
            start.abort()

    threads = [threading.Thread(target=device, args=(i,)) for i in range(devices)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.monotonic()
    for t in threads:
        t.join(timeout)
    os.sync()
    seconds = time.monotonic() - t0
    if errors or any(t.is_alive() for t in threads):
        raise RuntimeError("upload failed: " + "; ".join(errors or ["timed out"]))
    return devices * photos * size, seconds


def measure(base, devices, photos, size, timeout=600):
    """One run against a fresh server: MB/s and files/s, the folder emptied
    and the disk quiet again afterwards."""
    server = Vsftpd(base)
    try:
        nbytes, secs = upload(server.port, devices, photos, size, timeout)
        stored = len(os.listdir(server.folder))
        if stored != devices * photos:
            raise RuntimeError("vsftpd stored %d of %d photos" % (stored, devices * photos))
        return {"mbps": nbytes / 1e6 / secs, "fps": devices * photos / secs}
    finally:
        server.stop()
        os.sync()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--disk", required=True, help="a folder on the disk to measure")
    ap.add_argument("--reps", type=int, default=3, help="repetitions per scenario (default 3)")
    ap.add_argument("--only", help="comma-separated scenario names (%s)" % ",".join(s[0] for s in SCENARIOS))
    ap.add_argument("--chart", default=os.path.join(REPO, "build", "bench-vsftpd.svg"),
                    help="the chart's SVG file (default: build/bench-vsftpd.svg)")
    ap.add_argument("--no-chart", action="store_true", help="write no chart")
    args = ap.parse_args()
    args.chart = os.path.abspath(args.chart)

    if os.environ.get("QM_NETNS") != "1":
        install_vsftpd()  # before the namespace: apt needs the network
        if not args.no_chart:
            chart.install()
        os.execv(NETNS_RUN, [NETNS_RUN, sys.executable] + sys.argv)
    base = tempfile.mkdtemp(prefix="qm-ftp-", dir=args.disk)
    os.chmod(base, 0o755)
    print("%s on %s; %d repetitions" % (TITLE, args.disk, args.reps), flush=True)
    measured = {}
    try:
        for name, title, devices, photos, size in SCENARIOS:
            if args.only and name not in args.only.split(","):
                continue
            runs = measured[title] = [measure(base, devices, photos, size) for _ in range(args.reps)]
            print("  %-28s %7.0f MB/s  %7.0f files/s  (MB/s %.0f-%.0f)" % (
                title, statistics.median(r["mbps"] for r in runs), statistics.median(r["fps"] for r in runs),
                min(r["mbps"] for r in runs), max(r["mbps"] for r in runs)), flush=True)
        if not args.no_chart and measured:
            os.makedirs(os.path.dirname(args.chart), exist_ok=True)
            chart.write(args.chart, "disk (%s): MB/s, median and range of %d runs, %s" % (
                args.disk, args.reps, time.strftime("%Y-%m-%d", time.gmtime())),
                "bench/ftp_compare.py " + " ".join(sys.argv[1:]), "MB/s", list(measured),
                [(TITLE, {t: [r["mbps"] for r in runs] for t, runs in measured.items()})])
            print("chart: %s" % args.chart, flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
