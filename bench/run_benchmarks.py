#!/usr/bin/env python3
"""Builds the benchmarks with the release preset, runs them several times and
writes BENCHMARKS.md with the table of figures against their bars, and the
plots under bench/plots/ (SVG, drawn by gnuplot).

Every figure is a ratio of two measurements taken in one run of one binary;
the table shows the median over the runs and the range it came from.

    python3 bench/run_benchmarks.py [--runs N] [--no-build] [--quick]
    python3 bench/run_benchmarks.py --from-results   # redraw from bench/results.json

Every run's raw figures are kept in bench/results.json beside the report.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release", "bench")
PLOTS = os.path.join(ROOT, "bench", "plots")
NOTES = os.path.join(ROOT, "bench", "BENCHMARK_NOTES.md")
OUTPUT = os.path.join(ROOT, "BENCHMARKS.md")
RESULTS = os.path.join(ROOT, "bench", "results.json")

# (key, what it is, bar as (comparison, limit), unit)
BARS = [
    ("pipeline_over_peer", "pipeline time per packet / peer hand-off", ("<=", 1.5), ""),
    ("eight_over_one_throughput", "8 producers / 1 producer throughput", (">=", 1.0), ""),
    ("scaling_mixed_10000_over_1", "cost per packet, 10,000 streams / 1 stream, mixed", ("<=", 2.0), ""),
    ("scaling_video_10000_over_1", "same, video only", ("<=", 2.0), ""),
    ("latency_video_p50_ms", "latency p50, 200 video streams at 30 packets/s", ("<=", 0.1), " ms"),
    ("latency_video_p99_ms", "latency p99, 200 video streams at 30 packets/s", ("<=", 1.0), " ms"),
    ("latency_audio_p50_ms", "latency p50, 200 audio streams at 50 packets/s", ("<=", 0.1), " ms"),
    ("latency_audio_p99_ms", "latency p99, 200 audio streams at 50 packets/s", ("<=", 1.0), " ms"),
    ("idle_cpu_percent_of_core", "idle CPU, % of a core over 2 s", ("<", 1.0), " %"),
    ("push_1229_over_floor", "`PushStream` / alloc+copy+release floor, 1.2 KiB, one thread", ("<=", 2.0), ""),
    ("retrieval_over_floor", "retrieval of a 60 x 10 KiB group / floor", ("<=", 1.5), ""),
    ("memory_overhead_bytes_per_packet", "heap bytes per buffered packet beyond its size", ("<=", 80.0), " B"),
]

# Figures shown beside the bars, without one.
OTHERS = [
    ("pipeline_ns_per_packet", "pipeline, ns per packet (256 streams, 1 KiB)"),
    ("peer_ns_per_packet", "peer hand-off, ns per packet (same load)"),
    ("one_producer_packets_per_second", "1 producer, packets/s (512 streams)"),
    ("eight_producers_packets_per_second", "8 producers, packets/s (512 streams)"),
    ("push_200_over_floor", "`PushStream` / floor, 200 B"),
    ("push_16384_over_floor", "`PushStream` / floor, 16 KiB"),
    ("push_1229_refusals_per_push", "refused pushes per accepted one, 1.2 KiB"),
    ("order_10_over_floor", "stream-id order / 17-byte memcmp, 10 streams"),
    ("order_10000_over_floor", "stream-id order / 17-byte memcmp, 10,000 streams"),
    ("lookup_10_over_floor", "map lookup / binary search of a sorted array, 10 streams"),
    ("lookup_10000_over_floor", "map lookup / binary search of a sorted array, 10,000 streams"),
    ("lookup_10000_over_copy_floor", "map lookup at 10,000 streams / copy floor of 1.2 KiB"),
    ("latency_video_p99.9_ms", "latency p99.9, video (ms)"),
    ("latency_audio_p99.9_ms", "latency p99.9, audio (ms)"),
    ("latency_video_max_ms", "latency max, video (ms)"),
    ("latency_audio_max_ms", "latency max, audio (ms)"),
    ("idle_stop_us", "`Stop` on an idle service (us)"),
    ("churn_heap_growth_mib", "heap growth over 1 M streams ended with `EndStream` (MiB)"),
    ("churn_heap_growth_bytes_per_stream", "the same, bytes per ended stream"),
    ("churn_unended_heap_growth_bytes_per_stream", "bytes per stream left when streams are not ended (100,000)"),
]

STREAM_COUNTS = [1, 100, 10000]
LATENCY_LEVELS = ["p50", "p75", "p90", "p95", "p99", "p99.9", "max"]


def run(command, **kwargs):
    print("+", " ".join(command), file=sys.stderr, flush=True)
    return subprocess.run(command, check=True, cwd=ROOT, **kwargs)


def micro_figures(quick):
    # Repetitions in random interleaving, so that a benchmark and its floor
    # see the machine of the same moments; the median of them is the run's.
    min_time = "0.02" if quick else "0.1"
    out = run([os.path.join(BUILD, "livemedia-micro"), "--benchmark_format=json",
               "--benchmark_min_time=" + min_time, "--benchmark_repetitions=5",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true"],
              stdout=subprocess.PIPE, text=True).stdout
    times = {}
    counters = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        name = entry["run_name"].replace("/real_time", "")
        times[name] = entry["real_time"]
        if "refusals_per_push" in entry:
            counters[name] = entry["refusals_per_push"]
    figures = {}
    for size in (200, 1229, 16384):
        figures["push_%d_over_floor" % size] = (
            times["BM_PushStream/%d" % size] / times["BM_CopyFloor/%d" % size])
    figures["push_1229_refusals_per_push"] = counters["BM_PushStream/1229"]
    figures["retrieval_over_floor"] = (
        times["BM_GetBufferedVideoStream"] / times["BM_GroupCopyFloor"])
    for count in (10, 10000):
        figures["order_%d_over_floor" % count] = (
            times["BM_StreamIdOrder/%d" % count] / times["BM_StreamIdOrderFloor/%d" % count])
        figures["lookup_%d_over_floor" % count] = (
            times["BM_MapLookup/%d" % count] / times["BM_MapLookupFloor/%d" % count])
    figures["lookup_10000_over_copy_floor"] = (
        times["BM_MapLookup/10000"] / times["BM_CopyFloor/1229"])
    return figures


def load_figures(quick):
    command = [os.path.join(BUILD, "livemedia-load")] + (["--quick"] if quick else [])
    return json.loads(run(command, stdout=subprocess.PIPE, text=True).stdout)


def summarise(runs):
    keys = sorted({key for figures in runs for key in figures})
    summary = {}
    for key in keys:
        values = [figures[key] for figures in runs if key in figures]
        summary[key] = (statistics.median(values), min(values), max(values))
    return summary


def fmt(value):
    if value >= 1000:
        return "{:,.0f}".format(value)
    if value >= 10:
        return "{:.1f}".format(value)
    if value >= 1:
        return "{:.2f}".format(value)
    return "{:.3f}".format(value)


def verdict(median, bar):
    comparison, limit = bar
    met = {"<=": median <= limit, "<": median < limit, ">=": median >= limit}[comparison]
    if met:
        return "yes"
    if comparison == ">=":
        return "no: {:.0f} % short".format((1 - median / limit) * 100)
    return "no: {:.2f}x the bar".format(median / limit)


def gnuplot(script):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no plots drawn (apt-get install gnuplot-nox)",
              file=sys.stderr)
        return False
    subprocess.run(["gnuplot"], input=script, text=True, check=True, cwd=ROOT)
    return True


def draw_plots(summary, plots):
    os.makedirs(plots, exist_ok=True)
    latency_rows = []
    for index, level in enumerate(LATENCY_LEVELS):
        video = summary.get("latency_video_%s_ms" % level, (0, 0, 0))[0]
        audio = summary.get("latency_audio_%s_ms" % level, (0, 0, 0))[0]
        latency_rows.append('%d "%s" %g %g' % (index, level, video * 1000, audio * 1000))
    scaling_rows = []
    for count in STREAM_COUNTS:
        mixed = summary.get("scaling_mixed_ns_per_packet_at_%d" % count, (0, 0, 0))[0]
        video = summary.get("scaling_video_ns_per_packet_at_%d" % count, (0, 0, 0))[0]
        scaling_rows.append("%d %g %g" % (count, mixed, video))
    return gnuplot("""
set terminal svg size 720,420 dynamic font "sans,12"
set output "%s/latency.svg"
set title "Push-to-observer latency, 200 paced streams of one kind"
set ylabel "microseconds (log scale)"
set xlabel "percentile"
set logscale y
set grid ytics
set key top left
set xrange [-0.3:6.3]
$latency << EOD
%s
EOD
set arrow 1 from graph 0, first 100 to graph 1, first 100 nohead lw 1 lc "gray60"
set label 1 "p50 bar, 100 us" at graph 0.02, first 115 textcolor "gray40"
set arrow 2 from graph 0, first 1000 to graph 1, first 1000 nohead lw 1 lc "gray60"
set label 2 "p99 bar, 1 ms" at graph 0.02, first 1150 textcolor "gray40"
plot $latency using 1:3:xtic(2) with linespoints lw 2 pt 7 title "video, 30 packets/s each", \\
     $latency using 1:4 with linespoints lw 2 pt 5 title "audio, 50 packets/s each"
unset arrow
unset label
set output "%s/scaling.svg"
set title "Cost per packet against the number of streams (fixed total of packets)"
set ylabel "ns per packet, producer + worker wall time"
set xlabel "streams (log scale)"
unset logscale y
set xrange [*:*]
set logscale x
set key bottom right
set yrange [0:*]
$scaling << EOD
%s
EOD
plot $scaling using 1:2 with linespoints lw 2 pt 7 title "mixed (each id a video and an audio stream)", \\
     $scaling using 1:3 with linespoints lw 2 pt 5 title "video only"
""" % (plots, "\n".join(latency_rows), plots, "\n".join(scaling_rows)))


def write_report(summary, all_runs, command, now, revision, plotted, output, plots):
    runs = len(all_runs)
    cores = "%d" % summary["nproc"][0] if "nproc" in summary else "?"
    lines = [
        "# Benchmarks",
        "",
        "Generated by `%s` on %s, %s cores (`nproc`), at commit %s, from %d runs."
        % (command, now, cores, revision, runs),
        "Each figure is a ratio of two measurements taken in one run; the table gives",
        "the median over the runs and, in brackets, the lowest and highest run.",
    ]
    loads = [figures["load_average"] for figures in all_runs if "load_average" in figures]
    if loads:
        lines.append("The machine is shared; its 1-minute load average as each run began: %s."
                     % ", ".join("%.1f" % load for load in loads))
    lines += [
        "",
        "| figure | bar | measured | met? |",
        "|---|---|---|---|",
    ]
    for key, label, bar, unit in BARS:
        if key not in summary:
            lines.append("| %s | %s %s%s | not measured | - |" % (label, bar[0], fmt(bar[1]), unit))
            continue
        median, low, high = summary[key]
        lines.append("| %s | %s %s%s | %s%s (%s to %s) | %s |" % (
            label, bar[0].replace("<=", "≤").replace(">=", "≥"), fmt(bar[1]), unit,
            fmt(median), unit, fmt(low), fmt(high), verdict(median, bar)))
    lines += ["", "## Other figures", "", "| figure | measured |", "|---|---|"]
    for key, label in OTHERS:
        if key in summary:
            median, low, high = summary[key]
            lines.append("| %s | %s (%s to %s) |" % (label, fmt(median), fmt(low), fmt(high)))
    lines += ["", "| streams | mixed, ns/packet | video only, ns/packet |", "|---|---|---|"]
    for count in STREAM_COUNTS:
        mixed = summary.get("scaling_mixed_ns_per_packet_at_%d" % count)
        video = summary.get("scaling_video_ns_per_packet_at_%d" % count)
        if mixed and video:
            lines.append("| {:,} | {} | {} |".format(count, fmt(mixed[0]), fmt(video[0])))
    if plotted:
        where = os.path.relpath(plots, os.path.dirname(output))
        lines += ["", "![latency](%s/latency.svg)" % where, "",
                  "![cost against streams](%s/scaling.svg)" % where]
    if os.path.exists(NOTES):
        with open(NOTES) as notes:
            lines += ["", notes.read().rstrip()]
    with open(output, "w") as out:
        out.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of each binary (>= 3 for the report)")
    parser.add_argument("--no-build", action="store_true", help="use the binaries already built")
    parser.add_argument("--from-results", action="store_true",
                        help="write the report from bench/results.json without running")
    parser.add_argument("--quick", action="store_true",
                        help="small loads: a smoke run, written under build/release/")
    args = parser.parse_args()
    if args.from_results:
        with open(RESULTS) as saved:
            results = json.load(saved)
        runs, command, when = results["runs"], results["command"], results["date"]
        revision = results["revision"]
    else:
        if not args.no_build:
            run(["cmake", "--preset", "release"], stdout=subprocess.DEVNULL)
            run(["cmake", "--build", "--preset", "release"], stdout=subprocess.DEVNULL)
        nproc = int(subprocess.run(["nproc"], stdout=subprocess.PIPE, text=True).stdout)
        revision = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                                  stdout=subprocess.PIPE, text=True).stdout.strip()
        if subprocess.run(["git", "diff", "--quiet", "HEAD", "--", "src", "platform",
                           "include", "bench"], cwd=ROOT).returncode != 0:
            revision += " with uncommitted changes"
        runs = []
        for index in range(args.runs):
            print("run %d of %d" % (index + 1, args.runs), file=sys.stderr, flush=True)
            # Other work on the machine shows in the spread; keep its measure.
            load_before = os.getloadavg()[0]
            figures = micro_figures(args.quick)
            figures.update(load_figures(args.quick))
            figures["nproc"] = nproc
            figures["load_average"] = load_before
            runs.append(figures)
        command = "python3 bench/run_benchmarks.py" + "".join(
            " " + arg for arg in sys.argv[1:])
        when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        if not args.quick:
            with open(RESULTS, "w") as saved:
                json.dump({"command": command, "date": when, "revision": revision,
                           "runs": runs}, saved, indent=1)
    summary = summarise(runs)
    # A smoke run must not overwrite the published report.
    output = os.path.join(ROOT, "build", "release", "BENCHMARKS-quick.md") if args.quick else OUTPUT
    plots = os.path.join(ROOT, "build", "release", "plots") if args.quick else PLOTS
    plotted = draw_plots(summary, plots)
    write_report(summary, runs, command, when, revision, plotted, output, plots)
    print(json.dumps({key: value[0] for key, value in summary.items()}, indent=1))


if __name__ == "__main__":
    main()
