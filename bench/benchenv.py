"""What every benchmark script shares: the private network namespace it runs
in, and the file its figures are written to.

The namespace helper is the workplace's shared one beside the repository
(../shared/netns-run) when there is one, else the repository's own
scripts/netns-run, as scripts/test.sh chooses; so a fresh clone needs nothing
beside it. Every line a script prints also goes into its figures file (by
default <build>/bench-results/<script>-<UTC time>.txt), and the script's last
line says where that file is, also when a run fails part-way.
"""

import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def netns_run():
    shared = os.path.join(os.path.dirname(REPO), "shared", "netns-run")
    return shared if os.access(shared, os.X_OK) else os.path.join(REPO, "scripts", "netns-run")


def enter_namespace():
    """Re-executes this script inside a private network namespace, unless it
    already runs in one; returns only inside it."""
    if os.environ.get("QM_NETNS") == "1":
        return
    runner = netns_run()
    os.execv(runner, [runner, sys.executable] + sys.argv)


def machine():
    """One line on the machine the figures come from: processor, cores,
    memory, kernel."""
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem_gib = int(f.readline().split()[1]) / (1 << 20)
    except OSError:
        mem_gib = 0
    return "machine: %s, %d cores, %.0f GiB, kernel %s" % (model, os.cpu_count() or 0, mem_gib,
                                                          os.uname().release)


def default_figures_file(build, script):
    stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
    return os.path.join(build, "bench-results", "%s-%s.txt" % (script, stamp))


class _Tee:
    def __init__(self, *streams):
        self.streams = streams

    def write(self, text):
        for s in self.streams:
            s.write(text)
        return len(text)

    def flush(self):
        for s in self.streams:
            s.flush()


class Figures:
    """While entered, standard output also goes to `path`; on the way out
    (normal or not) the last line names the file."""

    def __init__(self, path):
        self.path = os.path.abspath(path)

    def __enter__(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.file = open(self.path, "w")
        self.stdout = sys.stdout
        sys.stdout = _Tee(self.stdout, self.file)
        return self

    def __exit__(self, *exc):
        sys.stdout = self.stdout
        self.file.close()
        print("figures written to %s" % self.path, flush=True)
        return False
