#!/usr/bin/env python3
"""Tests of what a partial server benchmark run (--only) writes: the
figures it did not measure stay, and kept figures name the run they came
from. No server is run: the results are made up.

    python3 bench/server/test_run_server_bench.py
"""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_server_bench as rsb  # noqa: E402


def run_meta(command, date, commit, **extra):
    return dict(command=command, date=date, commit=commit, **extra)


EARLIER = {
    "meta": run_meta("full", "2026-12-01 10:00 UTC", "aaa1111"),
    "late_viewers": {"livemedia": "earlier late"},
    "fan_out": {"livemedia": "earlier fan"},
    "loopback_floor": {"18K": "earlier floor"},
    "audio_join": {"meta": {"command": "audio"}, "targets": {}},
}


class PartialRun(unittest.TestCase):
    def merged(self, earlier, measured):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "results.json")
            with open(path, "w") as f:
                json.dump(earlier, f)
            results = {"meta": run_meta("now", "2026-12-02 10:00 UTC", "bbb2222")}
            results.update(measured)
            rsb.keep_unmeasured(results, path)
            return results

    def test_keeps_what_it_did_not_measure_and_names_its_run(self):
        # what the run measured, and the kept figures that name their run
        cases = [
            ({"fan_out": "new fan", "loopback_floor": "new floor"}, {"late_viewers_run"}),
            ({"late_viewers": "new late"}, {"fan_out_run"}),
        ]
        for measured, named in cases:
            with self.subTest(measured=sorted(measured)):
                results = self.merged(EARLIER, dict(measured))
                self.assertEqual(sorted(results), sorted(EARLIER))
                for key, value in EARLIER.items():
                    if key != "meta":
                        self.assertEqual(results[key], measured.get(key, value))
                for key in named:
                    self.assertEqual(results["meta"][key]["command"], "full")
                    self.assertEqual(results["meta"][key]["commit"], "aaa1111")
                for key in {"late_viewers_run", "fan_out_run"} - named:
                    self.assertNotIn(key, results["meta"])

    def test_figures_kept_twice_still_name_the_run_that_measured_them(self):
        earlier = dict(EARLIER)
        earlier["meta"] = run_meta("fan-out only", "2026-12-01 12:00 UTC", "ccc3333",
                                   late_viewers_run=run_meta("first", "2026-11-30 09:00 UTC", "ddd4444"))
        results = self.merged(earlier, {"fan_out": "new fan"})
        self.assertEqual(results["meta"]["late_viewers_run"]["commit"], "ddd4444")

    def test_without_an_earlier_file_only_the_measured_figures_are_written(self):
        results = {"meta": {}, "fan_out": "new fan"}
        rsb.keep_unmeasured(results, os.path.join(tempfile.gettempdir(), "no-such-results.json"))
        self.assertEqual(sorted(results), ["fan_out", "meta"])


if __name__ == "__main__":
    unittest.main()
