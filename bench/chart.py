"""Charts of the benchmark's figures: one SVG per medium, a panel per
scenario with a bar per target (the receiver and its references side by
side), each bar the median of the runs and its error bar their range, the
median written above it.

The runs are given as they were measured, so the chart shows exactly the
spread the table prints. Each bar and error bar carries an id naming its
target and scenario, and the texts stay text, so the chart can be read
(and checked) without rendering it. The same figures always give the same
bytes: no date is written into the file and its ids are drawn from a fixed
seed.

Needs Debian's python3-matplotlib, which install() adds (the benchmarks
call it before they enter their namespace, where apt has no network).
"""

import importlib.util
import math
import os
import statistics
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLUMNS = 3
# The receiver first and always in the same colour; the references after it.
COLOURS = ["#1f5fa8", "#9a9a9a", "#d08a2c", "#5a9a4a"]


def available():
    return importlib.util.find_spec("matplotlib") is not None


def install():
    """Installs python3-matplotlib when it is missing (scripts/apt-install.sh:
    idempotent, starts no service)."""
    if not available():
        subprocess.run(["bash", os.path.join(REPO, "scripts", "apt-install.sh"), "python3-matplotlib"],
                       check=True, timeout=900)
        importlib.invalidate_caches()


def bar_id(target, scenario):
    """The SVG id of the bar of `target` in `scenario` (its error bar's id
    is this with "err-" in front of it)."""
    clean = lambda s: "".join(c if c.isalnum() else "-" for c in s)  # noqa: E731
    return "bar-%s-%s" % (clean(target), clean(scenario))


def write(path, title, note, unit, scenarios, series):
    """Writes the chart to `path`.

    title: the chart's heading (medium, repetitions, date); note: a line
    under it (the machine's conditions); unit: the figures' unit.
    scenarios: the scenarios' titles in order. series: (target title,
    {scenario title: [figure of each run]}) in order, the receiver first; a
    target without runs of a scenario gets no bar there."""
    for target, runs in series:
        for scenario, values in runs.items():
            if scenario not in scenarios:
                raise ValueError("%s: unknown scenario %r" % (target, scenario))
            if not values:
                raise ValueError("%s, %s: no runs" % (target, scenario))
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt

    matplotlib.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "quillmarsh-bench"})
    rows = math.ceil(len(scenarios) / COLUMNS)
    cols = min(COLUMNS, len(scenarios))
    fig, axes = plt.subplots(rows, cols, figsize=(3.6 * cols, 2.9 * rows + 0.9), squeeze=False)
    handles = {}
    for ax, scenario in zip(axes.flat, scenarios):
        for i, (target, runs) in enumerate(series):
            values = runs.get(scenario)
            if not values:
                continue
            median = statistics.median(values)
            bars = ax.bar(i, median, width=0.7, color=COLOURS[i % len(COLOURS)], label=target)
            bars.patches[0].set_gid(bar_id(target, scenario))
            handles.setdefault(target, bars)
            err = ax.errorbar(i, median, yerr=[[median - min(values)], [max(values) - median]],
                              fmt="none", ecolor="black", elinewidth=1, capsize=4)
            err.lines[2][0].set_gid("err-" + bar_id(target, scenario))
            ax.annotate("%.0f" % median, (i, max(values)), xytext=(0, 3), textcoords="offset points",
                        ha="center", va="bottom", fontsize=8)
        ax.set_title(scenario, fontsize=9)
        ax.set_xticks([])
        ax.set_xlim(-0.6, len(series) - 0.4)
        ax.set_ylim(0, ax.get_ylim()[1] * 1.12)  # room for the figures above the bars
        ax.set_ylabel(unit, fontsize=8)
        ax.tick_params(labelsize=8)
    for ax in list(axes.flat)[len(scenarios):]:
        ax.set_visible(False)
    fig.suptitle(title, fontsize=11)
    fig.text(0.5, 0.005, note, ha="center", va="bottom", fontsize=8)
    fig.legend([handles[t] for t, _ in series if t in handles], [t for t, _ in series if t in handles],
               loc="upper center", bbox_to_anchor=(0.5, 0.955), ncol=len(series), fontsize=8, frameon=False)
    fig.tight_layout(rect=(0, 0.04, 1, 0.9))
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
