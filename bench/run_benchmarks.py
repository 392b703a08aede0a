#!/usr/bin/env python3
"""Builds the benchmarks with the release preset, runs them once with several
repetitions of every figure, and writes BENCHMARKS.md (the table of figures
against their bars, the notes, the plots under bench/plots/) and the raw
figures in bench/results.json.

Every ratio is formed inside one process, from variants interleaved within
each repetition; the report gives the median over the repetitions and the
interquartile range (IQR) around it.

    python3 bench/run_benchmarks.py                  # the full report
    python3 bench/run_benchmarks.py --quick          # smoke run, under build/
    python3 bench/run_benchmarks.py --from-results   # rewrite from bench/results.json
    python3 bench/run_benchmarks.py --check          # fail if BENCHMARKS.md is stale

Only a full run (not --quick, at least REPORT_REPETITIONS repetitions)
writes the tracked BENCHMARKS.md and bench/results.json; any other run writes
its report under build/release/bench-report/.

What the report reads besides the results:
- bench/BENCHMARK_NOTES.md, a template: {{key}} is the median of a figure,
  {{key:iqr}} its quartiles, {{key:spread}} its spread in per cent,
  {{key:earlier}} its median in the baseline, {{param:name}} a parameter of
  the run. A placeholder without a value is an error.
- bench/baseline.json, results of an earlier core (same form as
  results.json, plus a "label"): shown as the "earlier" column.
  `--save-baseline LABEL` copies the current results there.
- bench/sections/*.md, sections that other benchmark scripts generate
  (e.g. a server benchmark): appended in name order, each as it is.
- README.md's block between <!-- benchmarks:begin --> and
  <!-- benchmarks:end -->, rewritten from bench/README_FIGURES.md (a
  template like the notes).
"""

import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
BUILD = os.path.join(ROOT, "build", "release", "bench")
SCRATCH = os.path.join(ROOT, "build", "release", "bench-report")
NOTES = os.path.join(BENCH, "BENCHMARK_NOTES.md")
README_TEMPLATE = os.path.join(BENCH, "README_FIGURES.md")
SECTIONS = os.path.join(BENCH, "sections")
OUTPUT = os.path.join(ROOT, "BENCHMARKS.md")
README = os.path.join(ROOT, "README.md")
RESULTS = os.path.join(BENCH, "results.json")
BASELINE = os.path.join(BENCH, "baseline.json")
PLOTS = os.path.join(BENCH, "plots")

# Fewer repetitions than this give quartiles too coarse to publish.
REPORT_REPETITIONS = 9
# The widest spread (larger distance from the median to a quartile, as a
# share of the median) a ratio may have before the table says so.
SPREAD_LIMIT = 0.15

# (key, what it is, bar as (comparison, limit), unit)
BARS = [
    ("eight_over_one_throughput", "8 producers / 1 producer, packets/s end to end", (">=", 4.0), ""),
    ("eight_over_ring_eight_throughput", "8 producers, service / per-producer-ring peer", (">=", 0.6), ""),
    ("pipeline_over_peer", "1 producer, time per packet, service / queue peer", ("<=", 1.5), ""),
    ("push_1229_over_floor", "one producer's `PushStream` / alloc+copy+release floor, 1.2 KiB", ("<=", 3.0), ""),
    ("slow_over_fast_observer_push", "push cost, observer taking 1 ms per callback / a fast one", ("<=", 1.25), ""),
    ("scaling_mixed_10000_over_1", "cost per packet, 10,000 streams / 1 stream, mixed", ("<=", 2.0), ""),
    ("scaling_video_10000_over_1", "same, video only", ("<=", 2.0), ""),
    ("latency_video_p50_ms", "latency p50, 200 video streams at 30 packets/s", ("<=", 0.1), " ms"),
    ("latency_video_p99_ms", "latency p99, 200 video streams at 30 packets/s", ("<=", 1.0), " ms"),
    ("latency_audio_p50_ms", "latency p50, 200 audio streams at 50 packets/s", ("<=", 0.1), " ms"),
    ("latency_audio_p99_ms", "latency p99, 200 audio streams at 50 packets/s", ("<=", 1.0), " ms"),
    ("idle_cpu_percent_of_core", "idle CPU, % of a core", ("<", 1.0), " %"),
    ("idle_stop_us", "`Stop` of an idle service", ("<=", 1000.0), " us"),
    ("memory_total_bytes_per_packet", "heap bytes per buffered packet beyond its size, all structures and caches", ("<=", 80.0), " B"),
    ("retrieval_over_floor", "retrieval of a 60 x 10 KiB group / floor", ("<=", 1.5), ""),
]

# Figures shown beside the bars, without one.
OTHERS = [
    ("one_producer_packets_per_second", "service, 1 producer, packets/s"),
    ("eight_producers_packets_per_second", "service, 8 producers, packets/s"),
    ("ring_one_producer_packets_per_second", "per-producer-ring peer, 1 producer, packets/s"),
    ("ring_eight_producers_packets_per_second", "per-producer-ring peer, 8 producers, packets/s"),
    ("queue_one_producer_packets_per_second", "queue peer, 1 producer, packets/s"),
    ("queue_eight_producers_packets_per_second", "queue peer, 8 producers, packets/s"),
    ("ring_eight_over_one_throughput", "per-producer-ring peer, 8 producers / 1"),
    ("eight_over_queue_eight_throughput", "8 producers, service / queue peer"),
    ("pipeline_ns_per_packet", "service, 1 producer, ns per packet"),
    ("peer_ns_per_packet", "queue peer, 1 producer, ns per packet"),
    ("push_1229_ns", "`PushStream`, 1.2 KiB, ns"),
    ("floor_1229_ns", "floor, 1.2 KiB, ns"),
    ("push_200_over_floor", "`PushStream` / floor, 200 B"),
    ("push_16384_over_floor", "`PushStream` / floor, 16 KiB"),
    ("push_1229_refusals_per_push", "refused pushes per accepted one, 1.2 KiB"),
    ("fast_observer_push_ns", "push cost with a fast observer, ns per call"),
    ("slow_observer_push_ns", "push cost with a 1 ms observer, ns per call"),
    ("fast_observer_push_max_us", "longest push call with a fast observer, us"),
    ("slow_observer_push_max_us", "longest push call with a 1 ms observer, us"),
    ("slow_observer_accepted_fraction", "share of push calls accepted with a 1 ms observer"),
    ("memory_overhead_bytes_per_packet", "heap bytes per buffered packet beyond its size, from a started service"),
    ("order_10_over_floor", "stream-id order / 17-byte memcmp, 10 streams"),
    ("order_10000_over_floor", "stream-id order / 17-byte memcmp, 10,000 streams"),
    ("lookup_10_over_floor", "map lookup / binary search of a sorted array, 10 streams"),
    ("lookup_10000_over_floor", "map lookup / binary search of a sorted array, 10,000 streams"),
    ("latency_video_p99.9_ms", "latency p99.9, video, ms"),
    ("latency_audio_p99.9_ms", "latency p99.9, audio, ms"),
    ("latency_video_max_ms", "latency max, video, ms"),
    ("latency_audio_max_ms", "latency max, audio, ms"),
    ("churn_heap_growth_mib", "heap growth over 1 M streams ended with `EndStream`, MiB"),
    ("churn_heap_growth_bytes_per_stream", "the same, bytes per ended stream"),
    ("churn_unended_heap_growth_bytes_per_stream", "bytes per stream left when 100,000 streams are not ended"),
]

STREAM_COUNTS = [1, 100, 10000]
LATENCY_LEVELS = ["p50", "p75", "p90", "p95", "p99", "p99.9", "max"]
HANDOFF = [("service", "one_producer_packets_per_second", "eight_producers_packets_per_second"),
           ("ring peer", "ring_one_producer_packets_per_second",
            "ring_eight_producers_packets_per_second"),
           ("queue peer", "queue_one_producer_packets_per_second",
            "queue_eight_producers_packets_per_second")]


class ReportError(Exception):
    pass


def run(command, **kwargs):
    print("+", " ".join(command), file=sys.stderr, flush=True)
    return subprocess.run(command, check=True, cwd=ROOT, **kwargs)


# ---------------------------------------------------------------- running

def micro_figures(repetitions, quick):
    """Per-repetition ratios of each micro-benchmark to its floor. Google
    Benchmark interleaves the repetitions of all benchmarks at random; the
    i-th repetition of a benchmark is paired with the i-th of its floor."""
    out = run([os.path.join(BUILD, "livemedia-micro"), "--benchmark_format=json",
               "--benchmark_min_time=" + ("0.01" if quick else "0.05"),
               "--benchmark_repetitions=%d" % repetitions,
               "--benchmark_enable_random_interleaving=true"],
              stdout=subprocess.PIPE, text=True).stdout
    return micro_ratios(json.loads(out))


def micro_ratios(output):
    times = {}
    for entry in output["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        name = entry["run_name"].replace("/real_time", "")
        times.setdefault(name, {})[entry.get("repetition_index", 0)] = entry["real_time"]

    def ratio(numerator, denominator):
        a, b = times[numerator], times[denominator]
        return [a[i] / b[i] for i in sorted(a) if i in b]

    figures = {"retrieval_over_floor": ratio("BM_GetBufferedVideoStream", "BM_GroupCopyFloor")}
    for count in (10, 10000):
        figures["order_%d_over_floor" % count] = ratio(
            "BM_StreamIdOrder/%d" % count, "BM_StreamIdOrderFloor/%d" % count)
        figures["lookup_%d_over_floor" % count] = ratio(
            "BM_MapLookup/%d" % count, "BM_MapLookupFloor/%d" % count)
    return figures


def take_results(repetitions, quick):
    nproc = int(subprocess.run(["nproc"], stdout=subprocess.PIPE, text=True).stdout)
    revision = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
    # What a report writes (results, plots, the notes it fills in) is not
    # what it measures.
    if subprocess.run(["git", "diff", "--quiet", "HEAD", "--", "src", "platform", "include",
                       "bench", ":!bench/*.json", ":!bench/*.md", ":!bench/plots"],
                      cwd=ROOT).returncode != 0:
        revision += " with uncommitted changes"
    start_load = os.getloadavg()[0]
    command = [os.path.join(BUILD, "livemedia-load"), "--repetitions", str(repetitions)]
    load = json.loads(run(command + (["--quick"] if quick else []),
                          stdout=subprocess.PIPE, text=True).stdout)
    micro_load = os.getloadavg()[0]
    figures = load["figures"]
    figures.update(micro_figures(repetitions, quick))
    groups = load["load_average"]
    groups["micro"] = [micro_load, os.getloadavg()[0]]
    parameters = load["parameters"]
    parameters["nproc"] = nproc
    return {
        "command": "python3 bench/run_benchmarks.py" + "".join(" " + a for a in sys.argv[1:]),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "revision": revision,
        "repetitions": repetitions,
        "quick": quick,
        "load_average": {"start": start_load, "end": os.getloadavg()[0], "groups": groups},
        "parameters": parameters,
        "figures": figures,
    }


def publishable(results):
    return not results.get("quick") and results.get("repetitions", 0) >= REPORT_REPETITIONS


# ---------------------------------------------------------------- summary

def summarise(values):
    """(median, lower quartile, upper quartile) of one figure's repetitions."""
    if not values:
        raise ReportError("a figure without values")
    median = statistics.median(values)
    if len(values) == 1:
        return median, median, median
    low, _, high = statistics.quantiles(values, n=4, method="inclusive")
    return median, low, high


def spread(summary):
    """The larger distance from the median to a quartile, as a share of the
    median (0 for a median of 0)."""
    median, low, high = summary
    if median == 0:
        return 0.0
    return max(median - low, high - median) / abs(median)


def summaries(results):
    return {key: summarise(values) for key, values in results["figures"].items()}


def fmt(value):
    magnitude = abs(value)
    if magnitude >= 1e6:
        return "{:.2f} M".format(value / 1e6)
    if magnitude >= 1000:
        return "{:,.0f}".format(value)
    if magnitude >= 10:
        return "{:.1f}".format(value)
    if magnitude >= 1:
        return "{:.2f}".format(value)
    if magnitude >= 0.01 or value == 0:
        return "{:.3f}".format(value)
    return "{:.2g}".format(value)


def fmt_parameter(value):
    if float(value).is_integer():
        return "{:,}".format(int(value))
    return fmt(value)


def fmt_iqr(summary):
    return "%s to %s" % (fmt(summary[1]), fmt(summary[2]))


def fmt_spread(summary):
    return "±%.0f %%" % (spread(summary) * 100)


def verdict(median, bar):
    comparison, limit = bar
    met = {"<=": median <= limit, "<": median < limit, ">=": median >= limit}[comparison]
    if met:
        return "yes"
    if comparison == ">=":
        return "no: {:.0f} % short".format((1 - median / limit) * 100)
    return "no: {:.2f}x the bar".format(median / limit)


def missed_bars(current):
    missed = ["%s (%s%s against %s %s%s)" % (label, fmt(current[key][0]), unit,
                                            bar[0].replace("<=", "≤").replace(">=", "≥"),
                                            fmt(bar[1]), unit)
              for key, label, bar, unit in BARS
              if key in current and verdict(current[key][0], bar) != "yes"]
    if not missed:
        return "Every bar of the table is met."
    return "Not yet met: " + "; ".join(missed) + "."


PLACEHOLDER = re.compile(r"\{\{([A-Za-z0-9_.]+)(?::([a-z]+))?\}\}")


def fill(template, where, current, earlier, parameters):
    """Replaces every placeholder of `template`; `where` names it in errors."""
    def value(match):
        key, kind = match.group(1), match.group(2) or "median"
        if key == "param":
            raise ReportError("%s: {{param:NAME}} is written {{param.NAME}}" % where)
        if key == "bars.missed":
            return missed_bars(current)
        if key.startswith("param."):
            name = key[len("param."):]
            if name not in parameters:
                raise ReportError("%s: no parameter %s in the results" % (where, name))
            return fmt_parameter(parameters[name])
        table = earlier if kind == "earlier" else current
        if table is None or key not in table:
            raise ReportError("%s: no %s figure %s" % (
                where, "earlier" if kind == "earlier" else "current", key))
        summary = table[key]
        if kind in ("median", "earlier"):
            return fmt(summary[0])
        if kind == "iqr":
            return fmt_iqr(summary)
        if kind == "spread":
            return fmt_spread(summary)
        raise ReportError("%s: unknown placeholder kind %s" % (where, kind))
    return PLACEHOLDER.sub(value, template)


# ---------------------------------------------------------------- plots

def draw_plots(current, plots):
    """Draws the SVG plots; raises ReportError where they cannot be drawn."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError as error:
        raise ReportError("matplotlib is needed for the plots (apt-get install "
                          "python3-matplotlib): %s" % error)
    # The same results give the same files, so regenerating changes nothing.
    matplotlib.rcParams["svg.hashsalt"] = "halvex-bench"
    matplotlib.rcParams["svg.fonttype"] = "none"
    os.makedirs(plots, exist_ok=True)
    metadata = {"Date": None}

    def errors(keys, scale=1.0):
        medians = [current[k][0] * scale for k in keys]
        below = [(current[k][0] - current[k][1]) * scale for k in keys]
        above = [(current[k][2] - current[k][0]) * scale for k in keys]
        return medians, [below, above]

    def need(keys):
        missing = [k for k in keys if k not in current]
        if missing:
            raise ReportError("no figures to plot: %s" % ", ".join(missing))

    def finish(figure, axes, name, ylabel, title, legend):
        """Labels a plot in the report's one style and writes NAME.svg."""
        axes.set_ylabel(ylabel)
        axes.set_title(title)
        axes.grid(axis="y", color="0.9")
        axes.legend(loc=legend)
        figure.tight_layout()
        figure.savefig(os.path.join(plots, name + ".svg"), metadata=metadata)
        pyplot.close(figure)

    figure, axes = pyplot.subplots(figsize=(7.2, 4.2))
    positions = list(range(len(LATENCY_LEVELS)))
    for kind, label, marker in (("video", "video, 30 packets/s each", "o"),
                                ("audio", "audio, 50 packets/s each", "s")):
        keys = ["latency_%s_%s_ms" % (kind, level) for level in LATENCY_LEVELS]
        need(keys)
        medians, bars = errors(keys, 1000.0)
        axes.errorbar(positions, medians, yerr=bars, marker=marker, capsize=3, label=label)
    axes.axhline(100, color="0.6", linewidth=1)
    axes.text(0, 115, "p50 bar, 100 us", color="0.4")
    axes.axhline(1000, color="0.6", linewidth=1)
    axes.text(0, 1150, "p99 bar, 1 ms", color="0.4")
    axes.set_yscale("log")
    axes.set_xticks(positions)
    axes.set_xticklabels(LATENCY_LEVELS)
    axes.set_xlabel("percentile")
    finish(figure, axes, "latency", "microseconds (log scale), median and IQR", "Push-to-observer latency, 200 paced streams of one kind", "upper left")

    figure, axes = pyplot.subplots(figsize=(7.2, 4.2))
    for shape, label, marker in (("mixed", "mixed (each id a video and an audio stream)", "o"),
                                 ("video", "video only", "s")):
        keys = ["scaling_%s_ns_per_packet_at_%d" % (shape, count) for count in STREAM_COUNTS]
        need(keys)
        medians, bars = errors(keys)
        axes.errorbar(STREAM_COUNTS, medians, yerr=bars, marker=marker, capsize=3, label=label)
    axes.set_xscale("log")
    axes.set_ylim(bottom=0)
    axes.set_xlabel("streams (log scale)")
    finish(figure, axes, "scaling", "ns per packet, median and IQR", "Cost per packet against the number of streams", "lower right")

    figure, axes = pyplot.subplots(figsize=(7.2, 4.2))
    rows = [row for row in HANDOFF if row[1] in current]
    need([key for row in rows for key in row[1:]])
    width = 0.38
    for offset, (index, label) in ((-width / 2, (1, "1 producer")), (width / 2, (2, "8 producers"))):
        medians, bars = errors([row[index] for row in rows], 1e-6)
        axes.bar([i + offset for i in range(len(rows))], medians, width, yerr=bars, capsize=3,
                 label=label)
    axes.set_xticks(list(range(len(rows))))
    axes.set_xticklabels([row[0] for row in rows])
    axes.set_yscale("log")
    finish(figure, axes, "handoff", "million packets/s (log scale), median and IQR", "End-to-end throughput, the service beside its peers", "upper left")
    return ["handoff", "latency", "scaling"]


# ---------------------------------------------------------------- report

def render(results, baseline, drawn, plots_link):
    current = summaries(results)
    earlier = summaries(baseline) if baseline else None
    parameters = results["parameters"]
    loads = results["load_average"]
    groups = ", ".join("%s %.1f to %.1f" % (name, pair[0], pair[1])
                       for name, pair in loads["groups"].items())
    lines = [
        "# Benchmarks",
        "",
        "<!-- Generated by bench/run_benchmarks.py from bench/results.json; edit the",
        "     script, bench/BENCHMARK_NOTES.md or bench/sections/, not this file. -->",
        "",
        "Generated by `%s` on %s, %s cores (`nproc`), at commit %s: one process, %d"
        % (results["command"], results["date"], fmt_parameter(parameters["nproc"]),
           results["revision"], results["repetitions"]),
        "repetitions of every figure, its variants interleaved within each repetition.",
    ]
    if results.get("quick"):
        lines += ["**A smoke run with shrunken loads (`--quick`): its figures judge nothing.**"]
    lines += [
        "The table gives the median over the repetitions and the interquartile range",
        "(IQR); a figure whose IQR reaches beyond ±%d %% of its median says so."
        % round(SPREAD_LIMIT * 100),
        "The machine is shared with other builds; its 1-minute load average was %.1f at the"
        % loads["start"],
        "start and %.1f at the end (per figure group: %s)." % (loads["end"], groups),
    ]
    if earlier is not None:
        lines += ["The *earlier* column is %s (`bench/baseline.json`, %d repetitions, %s)."
                  % (baseline.get("label", "an earlier run"), baseline["repetitions"],
                     baseline["date"])]
    header = "| figure | bar | measured: median (IQR) | met? |"
    rule = "|---|---|---|---|"
    if earlier is not None:
        header = "| figure | bar | earlier: median (IQR) | measured: median (IQR) | met? |"
        rule = "|---|---|---|---|---|"
    lines += ["", header, rule]
    for key, label, bar, unit in BARS:
        shown_bar = "%s %s%s" % (bar[0].replace("<=", "≤").replace(">=", "≥"), fmt(bar[1]), unit)
        before = []
        if earlier is not None:
            before = ["%s%s (%s)" % (fmt(earlier[key][0]), unit, fmt_iqr(earlier[key]))
                      if key in earlier else "-"]
        if key not in current:
            lines.append("| %s |" % " | ".join([label, shown_bar] + before + ["not measured", "-"]))
            continue
        summary = current[key]
        measured = "%s%s (%s)" % (fmt(summary[0]), unit, fmt_iqr(summary))
        if spread(summary) > SPREAD_LIMIT:
            measured += " **IQR %s, wider than ±%d %%**" % (fmt_spread(summary),
                                                            round(SPREAD_LIMIT * 100))
        lines.append("| %s |" % " | ".join([label, shown_bar] + before +
                                          [measured, verdict(summary[0], bar)]))
    lines += ["", "## Other figures", ""]
    if earlier is not None:
        lines += ["| figure | earlier | measured: median (IQR) |", "|---|---|---|"]
    else:
        lines += ["| figure | measured: median (IQR) |", "|---|---|"]
    for key, label in OTHERS:
        if key not in current:
            continue
        row = [label]
        if earlier is not None:
            row.append(fmt(earlier[key][0]) if key in earlier else "-")
        row.append("%s (%s)" % (fmt(current[key][0]), fmt_iqr(current[key])))
        lines.append("| %s |" % " | ".join(row))
    lines += ["", "| streams | mixed, ns/packet | video only, ns/packet |", "|---|---|---|"]
    for count in STREAM_COUNTS:
        mixed = current.get("scaling_mixed_ns_per_packet_at_%d" % count)
        video = current.get("scaling_video_ns_per_packet_at_%d" % count)
        if mixed and video:
            lines.append("| {:,} | {} ({}) | {} ({}) |".format(
                count, fmt(mixed[0]), fmt_iqr(mixed), fmt(video[0]), fmt_iqr(video)))
    for name in drawn:
        lines += ["", "![%s](%s/%s.svg)" % (name, plots_link, name)]
    with open(NOTES) as notes:
        lines += ["", fill(notes.read().rstrip(), "bench/BENCHMARK_NOTES.md", current, earlier,
                           parameters)]
    if os.path.isdir(SECTIONS):
        for name in sorted(os.listdir(SECTIONS)):
            if name.endswith(".md"):
                with open(os.path.join(SECTIONS, name)) as section:
                    lines += ["", section.read().rstrip()]
    return "\n".join(lines) + "\n"


README_BEGIN = "<!-- benchmarks:begin -->"
README_END = "<!-- benchmarks:end -->"


def render_readme(readme, results, baseline):
    """README.md with its benchmark block rewritten from the template."""
    begin, end = readme.find(README_BEGIN), readme.find(README_END)
    if begin < 0 or end < begin:
        raise ReportError("README.md lacks the %s ... %s block" % (README_BEGIN, README_END))
    with open(README_TEMPLATE) as template:
        block = fill(template.read().strip(), "bench/README_FIGURES.md", summaries(results),
                     summaries(baseline) if baseline else None, results["parameters"])
    return readme[:begin + len(README_BEGIN)] + "\n" + block + "\n" + readme[end:]


def load_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as source:
        return json.load(source)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def use_system_python_for_plots(script):
    """A python3 of its own (pyenv, a venv) may lack the system's matplotlib
    package; `script` then runs again under the system interpreter."""
    try:
        import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
    system = "/usr/bin/python3"
    if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
        os.execv(system, [system, os.path.abspath(script)] + sys.argv[1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=REPORT_REPETITIONS,
                        help="repetitions of every figure (the report needs at least %d)"
                        % REPORT_REPETITIONS)
    parser.add_argument("--no-build", action="store_true", help="use the binaries already built")
    parser.add_argument("--quick", action="store_true",
                        help="small loads: a smoke run, written under build/")
    parser.add_argument("--from-results", action="store_true",
                        help="rewrite the report from bench/results.json without running")
    parser.add_argument("--check", action="store_true",
                        help="fail if BENCHMARKS.md or README.md differ from what the "
                        "tracked results give (draws the plots under build/)")
    parser.add_argument("--save-baseline", metavar="LABEL",
                        help="copy bench/results.json to bench/baseline.json as the "
                        "earlier column, labelled LABEL, and rewrite the report")
    args = parser.parse_args()
    baseline = load_json(BASELINE)
    if args.check or args.from_results or args.save_baseline:
        results = load_json(RESULTS)
        if results is None:
            raise ReportError("no bench/results.json")
        if args.save_baseline:
            baseline = dict(results, label=args.save_baseline)
            write(BASELINE, json.dumps(baseline, indent=1) + "\n")
        published = not args.check
    else:
        if args.repetitions < 1:
            raise ReportError("--repetitions needs at least 1")
        if not args.no_build:
            run(["cmake", "--preset", "release"], stdout=subprocess.DEVNULL)
            run(["cmake", "--build", "--preset", "release"], stdout=subprocess.DEVNULL)
        results = take_results(args.repetitions, args.quick)
        published = publishable(results)
        if not published:
            print("fewer than %d repetitions or --quick: the report goes to %s, not over "
                  "the published one" % (REPORT_REPETITIONS, os.path.relpath(SCRATCH, ROOT)),
                  file=sys.stderr)
        # Kept before anything else can fail: a run takes minutes, and
        # --from-results can write the report from these again.
        write(RESULTS if published else os.path.join(SCRATCH, "results.json"),
              json.dumps(results, indent=1) + "\n")
    plots = PLOTS if published else os.path.join(SCRATCH, "plots")
    drawn = draw_plots(summaries(results), plots)
    # The links stay those of the published report, so that a check compares
    # like with like.
    report = render(results, baseline, drawn,
                    os.path.relpath(PLOTS, ROOT) if published or args.check
                    else os.path.relpath(plots, SCRATCH))
    with open(README) as source:
        readme = source.read()
    new_readme = render_readme(readme, results, baseline)
    if args.check:
        with open(OUTPUT) as tracked:
            stale = [name for name, old, new in (("BENCHMARKS.md", tracked.read(), report),
                                                 ("README.md", readme, new_readme))
                     if old != new]
        if stale:
            raise ReportError("%s differ from what bench/results.json gives: run "
                              "python3 bench/run_benchmarks.py --from-results"
                              % " and ".join(stale))
        print("BENCHMARKS.md and README.md agree with bench/results.json")
        return
    if published:
        write(OUTPUT, report)
        write(README, new_readme)
        print("wrote BENCHMARKS.md, README.md's figures and %s" % os.path.relpath(plots, ROOT))
    else:
        write(os.path.join(SCRATCH, "BENCHMARKS.md"), report)
        write(os.path.join(SCRATCH, "README.md"), new_readme)
        print("wrote %s" % os.path.relpath(SCRATCH, ROOT))


if __name__ == "__main__":
    use_system_python_for_plots(__file__)
    try:
        main()
    except (ReportError, subprocess.CalledProcessError) as error:
        print("run_benchmarks.py: %s" % error, file=sys.stderr)
        sys.exit(1)
