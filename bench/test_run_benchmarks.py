#!/usr/bin/env python3
"""Tests of the report machinery of run_benchmarks.py: what a run may
overwrite, that every number of the prose comes from the results, the
check that catches a stale report, and the pairing of micro-benchmark
repetitions. The benchmarks themselves are not run: results are made up.

    python3 bench/test_run_benchmarks.py
"""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_benchmarks as rb  # noqa: E402

REAL_BENCH = os.path.dirname(os.path.abspath(__file__))


def figure_keys():
    """Every figure the table, the plots and the templates ask for."""
    keys = {key for key, *_ in rb.BARS} | {key for key, _ in rb.OTHERS}
    keys |= {"latency_%s_%s_ms" % (kind, level)
             for kind in ("video", "audio") for level in rb.LATENCY_LEVELS}
    keys |= {"scaling_%s_ns_per_packet_at_%d" % (shape, count)
             for shape in ("mixed", "video") for count in rb.STREAM_COUNTS}
    keys |= {key for row in rb.HANDOFF for key in row[1:]}
    parameters = set()
    for name in ("BENCHMARK_NOTES.md", "README_FIGURES.md"):
        with open(os.path.join(REAL_BENCH, name)) as template:
            for key, _ in rb.PLACEHOLDER.findall(template.read()):
                if key.startswith("param."):
                    parameters.add(key[len("param."):])
                elif key != "bars.missed":
                    keys.add(key)
    return keys, parameters


def made_up_results(repetitions=rb.REPORT_REPETITIONS, quick=False, scale=1.0):
    keys, parameters = figure_keys()
    values = [scale * (1.0 + 0.01 * i) for i in range(repetitions)]
    return {
        "command": "python3 bench/run_benchmarks.py", "date": "2026-01-01 00:00 UTC",
        "revision": "abc1234", "repetitions": repetitions, "quick": quick,
        "load_average": {"start": 1.0, "end": 1.5, "groups": {"handoff": [1.0, 1.2]}},
        "parameters": dict({name: 7 for name in parameters}, nproc=4, repetitions=repetitions),
        "figures": {key: list(values) for key in sorted(keys)},
    }


class ReportTree(unittest.TestCase):
    """A copy of the tracked report's files in a temporary folder, with the
    script's paths pointed at it."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        bench = os.path.join(self.root, "bench")
        os.makedirs(bench)
        for name in ("BENCHMARK_NOTES.md", "README_FIGURES.md"):
            shutil.copy(os.path.join(REAL_BENCH, name), bench)
        self.tracked = {"BENCHMARKS.md": "tracked report\n",
                        "bench/results.json": json.dumps(made_up_results(scale=5.0)),
                        "README.md": "intro\n%s\nold\n%s\nrest\n" % (rb.README_BEGIN, rb.README_END)}
        for name, text in self.tracked.items():
            with open(os.path.join(self.root, name), "w") as out:
                out.write(text)
        paths = {
            "ROOT": self.root, "BENCH": bench,
            "SCRATCH": os.path.join(self.root, "build", "release", "bench-report"),
            "NOTES": os.path.join(bench, "BENCHMARK_NOTES.md"),
            "README_TEMPLATE": os.path.join(bench, "README_FIGURES.md"),
            "SECTIONS": os.path.join(bench, "sections"),
            "OUTPUT": os.path.join(self.root, "BENCHMARKS.md"),
            "README": os.path.join(self.root, "README.md"),
            "RESULTS": os.path.join(bench, "results.json"),
            "BASELINE": os.path.join(bench, "baseline.json"),
            "PLOTS": os.path.join(bench, "plots"),
        }
        for name, value in paths.items():
            patcher = mock.patch.object(rb, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)

    def read(self, name):
        with open(os.path.join(self.root, name)) as source:
            return source.read()

    def main(self, *arguments, results=None):
        with mock.patch.object(sys, "argv", ["run_benchmarks.py", "--no-build"] + list(arguments)), \
                mock.patch.object(rb, "take_results", return_value=results):
            rb.main()


class WhatARunWrites(ReportTree):
    def test_a_short_or_quick_run_leaves_the_published_report_alone(self):
        for label, results in (("fewer repetitions", made_up_results(repetitions=3)),
                               ("quick", made_up_results(quick=True))):
            with self.subTest(label):
                self.main(results=results)
                for name, text in self.tracked.items():
                    self.assertEqual(self.read(name), text, name)
                self.assertFalse(os.path.exists(os.path.join(self.root, "bench", "plots")))
                scratch = os.path.join("build", "release", "bench-report")
                self.assertIn("repetitions", self.read(os.path.join(scratch, "results.json")))
                for plot in ("handoff", "latency", "scaling"):
                    self.assertTrue(os.path.exists(
                        os.path.join(self.root, scratch, "plots", plot + ".svg")), plot)

    def test_a_full_run_publishes_what_check_then_accepts(self):
        self.main(results=made_up_results())
        report = self.read("BENCHMARKS.md")
        self.assertIn("![latency](bench/plots/latency.svg)", report)
        for plot in ("handoff", "latency", "scaling"):
            self.assertTrue(os.path.exists(os.path.join(self.root, "bench", "plots", plot + ".svg")))
        readme = self.read("README.md")
        self.assertTrue(readme.startswith("intro\n") and readme.endswith("\nrest\n"))
        self.assertNotIn("old", readme)
        self.main("--check")  # raises where it finds a difference

        # A figure typed over by hand is caught.
        with open(os.path.join(self.root, "BENCHMARKS.md"), "w") as out:
            out.write(report.replace("1.04", "1.49", 1))
        with self.assertRaisesRegex(rb.ReportError, "BENCHMARKS.md differ"):
            self.main("--check")

    def test_no_number_of_the_notes_is_left_unfilled_or_typed_from_another_run(self):
        self.main(results=made_up_results(scale=3.0))
        notes_part = self.read("BENCHMARKS.md").split("## How the figures are taken", 1)[1]
        self.assertNotIn("{{", notes_part)
        # Every figure of the made-up results lies between 3 and 3.3: a
        # result quoted in the notes must be one of those.
        readings = notes_part.split("## Reading the figures", 1)[1].split("## Adding", 1)[0]
        quoted = [float(n) for n in re.findall(r"(?<![\w.])\d+\.\d+", readings)]
        self.assertTrue(quoted)
        for number in quoted:
            self.assertTrue(3.0 <= number <= 3.3, number)

    def test_baseline_fills_the_earlier_column_and_sections_are_appended(self):
        self.main("--save-baseline", "the old core", results=None)
        os.makedirs(os.path.join(self.root, "bench", "sections"))
        with open(os.path.join(self.root, "bench", "sections", "server.md"), "w") as out:
            out.write("## Server\n\nits own figures\n")
        self.main(results=made_up_results(scale=2.0))
        report = self.read("BENCHMARKS.md")
        self.assertIn("The *earlier* column is the old core", report)
        self.assertRegex(report, r"\| 8 producers / 1 producer[^|]*\| ≥ 4.00 \| 5.20 \(5.10 to 5.30\) \| 2.08 ")
        self.assertTrue(report.rstrip().endswith("## Server\n\nits own figures"))


class Summary(unittest.TestCase):
    def test_median_and_quartiles(self):
        cases = [
            ([2.0], (2.0, 2.0, 2.0)),
            ([1.0, 2.0, 3.0, 4.0, 5.0], (3.0, 2.0, 4.0)),
            ([5.0, 1.0, 4.0, 2.0, 3.0], (3.0, 2.0, 4.0)),  # order does not matter
        ]
        for values, expected in cases:
            with self.subTest(values=values):
                self.assertEqual(rb.summarise(values), expected)

    def test_a_wide_ratio_is_marked_in_the_table(self):
        results = made_up_results()
        results["figures"]["pipeline_over_peer"] = [1.0, 1.0, 2.0, 3.0, 3.0]
        text = rb.render(results, None, [], "bench/plots")
        wide = [line for line in text.splitlines() if "wider than" in line]
        self.assertEqual(len(wide), 1)
        self.assertIn("service / queue peer", wide[0])

    def test_a_placeholder_without_a_figure_is_an_error(self):
        for template, message in (("{{no_such_figure}}", "no current figure no_such_figure"),
                                  ("{{param.nothing}}", "no parameter nothing"),
                                  ("{{pipeline_over_peer:earlier}}", "no earlier figure")):
            with self.subTest(template):
                with self.assertRaisesRegex(rb.ReportError, message):
                    rb.fill(template, "notes", rb.summaries(made_up_results()), None, {})


class MicroPairing(unittest.TestCase):
    def test_each_repetition_is_paired_with_the_same_repetition_of_its_floor(self):
        def entry(name, index, time):
            return {"run_name": name, "run_type": "iteration", "repetition_index": index,
                    "real_time": time}
        names = ["BM_StreamIdOrder/10", "BM_StreamIdOrderFloor/10", "BM_MapLookup/10",
                 "BM_MapLookupFloor/10", "BM_StreamIdOrder/10000", "BM_StreamIdOrderFloor/10000",
                 "BM_MapLookup/10000", "BM_MapLookupFloor/10000"]
        # Shuffled as random interleaving leaves them, with aggregates between.
        entries = [entry("BM_GroupCopyFloor", 1, 10.0), entry("BM_GetBufferedVideoStream", 0, 30.0),
                   {"run_name": "BM_GroupCopyFloor", "run_type": "aggregate", "real_time": 99.0},
                   entry("BM_GroupCopyFloor", 0, 20.0), entry("BM_GetBufferedVideoStream", 1, 15.0)]
        entries += [entry(name, index, 1.0) for name in names for index in (0, 1)]
        figures = rb.micro_ratios({"benchmarks": entries})
        self.assertEqual(figures["retrieval_over_floor"], [1.5, 1.5])


if __name__ == "__main__":
    rb.use_system_python_for_plots(__file__)
    unittest.main()
