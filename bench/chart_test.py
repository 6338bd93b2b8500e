"""The benchmark's chart writer on a tiny fixture: the file is an SVG
document with a bar and an error bar for exactly the targets and scenarios
that have runs, each scenario's panel titled, the targets in the legend and
the medians written as text; the same figures give the same bytes; runs
that do not fit the scenarios are refused. Skips where Debian's
python3-matplotlib is missing (scripts/setup.sh installs it).
"""

import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ET

import chart

SVG = "{http://www.w3.org/2000/svg}"
SCENARIOS = ["big: 1 x 4 x 256 MiB", "small: 8 x 500 x 64 KiB", "live"]
# The reference has no runs of "live": it must get no bar there.
SERIES = [
    ("receiver", {SCENARIOS[0]: [980.0, 1210.0, 1015.0], SCENARIOS[1]: [61.0, 48.0, 55.0],
                  SCENARIOS[2]: [402.0, 398.0, 410.0]}),
    ("reference (1 loop)", {SCENARIOS[0]: [1100.0, 1000.0, 1150.0], SCENARIOS[1]: [70.0, 72.0, 68.0]}),
]


@unittest.skipUnless(chart.available(), "python3-matplotlib is missing")
class ChartTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def written(self, name="chart.svg", series=SERIES):
        path = os.path.join(self.dir.name, name)
        chart.write(path, "tmpfs, 3 repetitions", "a busy machine", "MB/s", SCENARIOS, series)
        with open(path, "rb") as f:
            return f.read()

    def test_bars_error_bars_and_texts(self):
        root = ET.fromstring(self.written())
        self.assertEqual(root.tag, SVG + "svg")
        ids = {e.get("id") for e in root.iter() if e.get("id")}
        want = {chart.bar_id(t, s) for t, runs in SERIES for s in runs}
        self.assertEqual({i for i in ids if i.startswith("bar-")}, want)
        self.assertEqual({i for i in ids if i.startswith("err-")}, {"err-" + i for i in want})
        texts = {"".join(e.itertext()).strip() for e in root.iter(SVG + "text")}
        self.assertLessEqual(set(SCENARIOS) | {"receiver", "reference (1 loop)", "MB/s",
                                               "tmpfs, 3 repetitions", "a busy machine"}, texts)
        # The medians, not the means or the last run.
        self.assertLessEqual({"1015", "55", "402", "1100", "70"}, texts)

    def test_error_bar_spans_the_runs_range(self):
        # The receiver's big bar: median 1015, runs 980 to 1210. Its error
        # bar's end points, in the panel's pixels, must be as far from the
        # bar's top as the range is from the median, in the bar's scale.
        root = ET.fromstring(self.written())
        by_id = {e.get("id"): e for e in root.iter() if e.get("id")}
        bar = [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?",
                                            by_id[chart.bar_id("receiver", SCENARIOS[0])]
                                            .find(SVG + "path").get("d"))]
        ys = bar[1::2]
        top, bottom = min(ys), max(ys)
        scale = (bottom - top) / 1015.0  # pixels per MB/s (y grows downwards)
        err = [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?",
                                            by_id["err-" + chart.bar_id("receiver", SCENARIOS[0])]
                                            .find(".//" + SVG + "path").get("d"))]
        low, high = max(err[1::2]), min(err[1::2])
        self.assertAlmostEqual((low - top) / scale, 1015.0 - 980.0, delta=1.0)
        self.assertAlmostEqual((top - high) / scale, 1210.0 - 1015.0, delta=1.0)

    def test_same_figures_same_bytes(self):
        self.assertEqual(self.written("a.svg"), self.written("b.svg"))

    def test_runs_that_do_not_fit_are_refused(self):
        cases = [
            ("unknown scenario", [("receiver", {"other": [1.0]})]),
            ("no runs", [("receiver", {SCENARIOS[0]: []})]),
        ]
        for what, series in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    self.written(series=series)


if __name__ == "__main__":
    unittest.main()
