#!/usr/bin/env python3
"""The player page's start and its distance behind live, measured in one run
in headless Chromium against livemedia-server on loopback, and written as a
markdown fragment for BENCHMARKS.md.

Two servers run side by side, one as shipped and one with --no-group (new
viewers wait for the next key frame), each fed the same clip by its own
ffmpeg publisher. The page is loaded in turns, in each configuration:

  group + seek   the page as shipped: the group, then one jump to the edge
  group + rate   the group, then faster playback until near the edge
  group + none   the group played at normal speed (what a plain player does)
  no group       the shipped page on the --no-group server

For every load: the first frame (from the start of the navigation), how far
behind live the picture is at that frame and 1 s, 3 s and 10 s after the
load started, the longest wait between two presented frames after the first
(a seek shows up there), stalls, dropped frames and errors.

  python3 bench/web/run_web_bench.py --server build/default/tools/server/livemedia-server \
      [--loads 10] [--out bench/web/RESULTS.md]

With --audio-bitrates 64,128 it measures instead the shipped page against
publishers of each audio bitrate, beside an earlier build (--before-server),
and writes that table into its own part of RESULTS.md and results.json
(see audio_bitrates below).
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

Here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(Here, '..', '..', 'tests', 'tools', 'server', 'web'))
import livebrowser  # noqa: E402
from watch_page_test import stream_is_live  # noqa: E402

KeyFrameSeconds = 2
SampleSeconds = (1, 3, 10)

# Resolves at ms after the navigation began with the page's figures then.
SAMPLE_AT = """
const at = arguments[0], done = arguments[arguments.length - 1];
const take = () => done(Object.assign({now: performance.now()}, window.liveStats));
const wait = at - performance.now();
if (wait <= 0) take(); else setTimeout(take, wait);
"""

Configurations = (
    ('group + seek', 'group', 'seek'),
    ('group + rate', 'group', 'rate'),
    ('group + none', 'group', 'none'),
    ('no group', 'nogroup', 'seek'),
)


def sample(browser, at_ms):
    return browser._session_call('POST', '/execute/async',
                                 {'script': SAMPLE_AT, 'args': [at_ms]}, timeout=60)


def one_load(browser, url):
    browser.open(url)
    samples = {}
    for seconds in SampleSeconds:
        samples[seconds] = sample(browser, seconds * 1000)
    last = samples[SampleSeconds[-1]]
    return {
        'firstFrameMs': last['firstFrameMs'],
        'latencyAtFirstFrameMs': last['latencyAtFirstFrameMs'],
        'latencyMs': {s: samples[s]['liveLatencyMs'] for s in SampleSeconds},
        'maxFrameGapMs': last['maxFrameGapMs'],
        'stalls': last['stalls'],
        'droppedFrames': last['droppedFrames'],
        'decodedFrames': last['decodedFrames'],
        'errors': last['errors'],
        'catchUpSeeks': last['catchUpSeeks'],
        'state': last['state'],
    }


def spread(values):
    values = list(values)
    shown = [v for v in values if v is not None]
    if not shown:
        return 'no picture yet'
    text = '%d / %d / %d' % (min(shown), statistics.median(shown), max(shown))
    if len(shown) < len(values):
        text += ' (%d of %d loads had no picture yet)' % (len(values) - len(shown), len(values))
    return text


def median(values):
    values = [v for v in values if v is not None]
    return '%d' % statistics.median(values) if values else '-'


def save_results(report, results, loads, chromium, load_at_start, out_path, raw_path):
    """Writes report(results, loads, context) to out_path and the raw loads
    with their context (chromium, commit, cores, load) to raw_path as JSON,
    and prints the report."""
    commit = subprocess.run(['git', '-C', Here, 'rev-parse', '--short', 'HEAD'],
                            capture_output=True, text=True, timeout=30).stdout.strip()
    context = {'chromium': chromium,
               'when': 'Measured %s at commit %s, %d cores, 1-minute load average %.1f '
                       'at the start (the machine is shared).' % (
                           time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()), commit or '?',
                           os.cpu_count(), load_at_start)}
    text = report(results, loads, context)
    with open(out_path, 'w') as out:
        out.write(text)
    with open(raw_path, 'w') as out:
        json.dump({'context': context, 'loads': results}, out, indent=1)
    print(text)


def report(results, loads, context):
    lines = [
        '<!-- written by bench/web/run_web_bench.py; do not edit by hand -->',
        '',
        'Headless %s, mpegts.js 1.8.2, loopback, %d loads per row taken in '
        'turns, an H.264 + AAC clip (640x360, 25 frames/s, key frame every %d s) '
        'published with `ffmpeg -re`. Behind live is the page\'s `liveLatencyMs` '
        '(newest buffered media minus the play position). Figures are '
        'min / median / max in ms. %s' % (context['chromium'], loads, KeyFrameSeconds,
                                           context['when']),
        '',
        '| page | first frame | behind live at the first frame | at 1 s | at 3 s | at 10 s '
        '| longest frame gap | stalls | dropped | errors |',
        '|---|---|---|---|---|---|---|---|---|---|',
    ]
    for label, _, _ in Configurations:
        runs = results[label]
        lines.append('| %s | %s | %s | %s | %s | %s | %s | %d | %d | %d |' % (
            label,
            spread(r['firstFrameMs'] for r in runs),
            spread(r['latencyAtFirstFrameMs'] for r in runs),
            spread(r['latencyMs'][1] for r in runs),
            spread(r['latencyMs'][3] for r in runs),
            spread(r['latencyMs'][10] for r in runs),
            spread(r['maxFrameGapMs'] for r in runs),
            sum(r['stalls'] for r in runs),
            sum(r['droppedFrames'] for r in runs),
            sum(r['errors'] for r in runs)))
    shipped = results['group + seek']
    first = statistics.median(r['firstFrameMs'] for r in shipped)
    worst_after_3 = max(max(r['latencyMs'][3], r['latencyMs'][10]) for r in shipped)
    lines += [
        '',
        'Goal: a median first frame <= 300 ms and <= 1000 ms behind live from 3 s after '
        'the load on. The shipped page (group + seek): median first frame %d ms (%s); '
        'at most %d ms behind live at 3 s and 10 s over all its loads (%s).' % (
            first, 'met' if first <= 300 else 'missed',
            worst_after_3, 'met' if worst_after_3 <= 1000 else 'missed'),
        '',
    ]
    return '\n'.join(lines)


# --- the page against each audio bitrate --------------------------------------
# FFmpeg's muxer sends AAC in bursts that grow as the bitrate falls (some
# 0.37 s at 64 kbit/s, 0.18 s at 128 kbit/s); the page must stay behind the
# longer one. For each bitrate, this build's server and page and an earlier
# build's (--before-server), each fed by its own publisher, loaded in turns.

BitrateSection = ('<!-- audio-bitrates:begin -->', '<!-- audio-bitrates:end -->')


def bitrate_report(measured, loads, context):
    lines = [BitrateSection[0], '',
             '### The shipped page against each audio bitrate', '',
             'The same clip (640x360 H.264, 25 frames/s, key frame every %d s) with AAC at each '
             "bitrate, and the README's own clip (320x240, 64 kbit/s AAC), published with "
             '`ffmpeg -re -stream_loop -1 -i clip.mp4 -c copy -f mpegts URL`; '
             'the page as shipped (`catchup=seek`), %d loads per row taken in turns, each at a random '
             'phase. Figures are min / median / max in ms; stalls are summed. %s' % (
                 KeyFrameSeconds, loads, context['when']), '',
             '| audio | build | first frame | behind live at 3 s | at 10 s | stalls | loads with a stall | errors |',
             '|---|---|---|---|---|---|---|---|']
    for kbps in sorted(measured, key=lambda k: (k != ReadmeClip, int(k) if k.isdigit() else 0)):
        for build in ('before', 'after'):
            runs = measured[kbps].get(build)
            if not runs:
                continue
            lines.append('| %s | %s | %s | %s | %s | %d | %d | %d |' % (
                "the README's clip (64 kbit/s)" if kbps == ReadmeClip else kbps + ' kbit/s',
                context['builds'][build],
                spread(r['firstFrameMs'] for r in runs),
                spread(r['latencyMs'][3] for r in runs),
                spread(r['latencyMs'][10] for r in runs),
                sum(r['stalls'] for r in runs),
                sum(1 for r in runs if r['stalls']),
                sum(r['errors'] for r in runs)))
    lines += ['', BitrateSection[1], '']
    return '\n'.join(lines)


# In --audio-bitrates, the top-level README's own clip.
ReadmeClip = 'readme'


def audio_bitrates(args, phases):
    work = tempfile.mkdtemp(prefix='halvex-web-bitrates-')
    builds = {'after': args.server}
    if args.before_server:
        builds['before'] = args.before_server
    load_at_start = os.getloadavg()[0]
    measured = {}
    for kbps in [x for x in args.audio_bitrates.split(',') if x]:
        if kbps == ReadmeClip:
            clip = livebrowser.make_readme_clip(os.path.join(work, 'readme.mp4'))
        else:
            clip = livebrowser.make_clip(os.path.join(work, 'clip-%d.mp4' % int(kbps)), seconds=20,
                                         keyint_seconds=KeyFrameSeconds, audio_kbps=int(kbps))
        runs = {build: [] for build in builds}
        servers = {build: livebrowser.LiveServer(binary, [], os.path.join(work, '%s-%s.log' % (build, kbps)))
                   for build, binary in builds.items()}
        for server in servers.values():
            server.__enter__()
        try:
            publishers = [livebrowser.Publisher(clip, server.url + '/live/bench.ts').__enter__()
                          for server in servers.values()]
            try:
                for server in servers.values():
                    livebrowser.wait_until(lambda: stream_is_live(server.url + '/live/bench.ts'),
                                           15, 0.1, 'the stream to be live')
                with livebrowser.Browser(log_dir=work) as browser:
                    for load in range(args.loads):
                        for build, server in servers.items():
                            time.sleep(phases.uniform(0, KeyFrameSeconds))
                            run = one_load(browser, '%s/watch/bench' % server.url)
                            runs[build].append(run)
                            print('%6s %-6s load %2d: %s' % (kbps, build, load, json.dumps(run)),
                                  flush=True)
            finally:
                for publisher in publishers:
                    publisher.stop()
        finally:
            for server in servers.values():
                server.close()
        measured[kbps] = runs
    commit = subprocess.run(['git', '-C', Here, 'rev-parse', '--short', 'HEAD'],
                            capture_output=True, text=True, timeout=30).stdout.strip()
    context = {'builds': {'after': 'this build (%s)' % (commit or '?'), 'before': args.before_label},
               'when': 'Measured %s, %d cores, 1-minute load average %.1f at the start (the machine '
                       'is shared).' % (time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()),
                                        os.cpu_count(), load_at_start)}
    text = bitrate_report(measured, args.loads, context)
    old = open(args.out).read() if os.path.exists(args.out) else ''
    if BitrateSection[0] in old:
        head, rest = old.split(BitrateSection[0], 1)
        tail = rest.split(BitrateSection[1], 1)[1].lstrip('\n')
        new = head + text + tail
    else:
        new = old.rstrip('\n') + '\n\n' + text
    with open(args.out, 'w') as out:
        out.write(new)
    raw = {}
    if os.path.exists(args.raw):
        with open(args.raw) as f:
            raw = json.load(f)
    raw['audio_bitrates'] = {'context': context, 'loads': measured}
    with open(args.raw, 'w') as out:
        json.dump(raw, out, indent=1)
    print(text)
    print('work files in', work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--server', required=True)
    parser.add_argument('--loads', type=int, default=10)
    parser.add_argument('--out', default=os.path.join(Here, 'RESULTS.md'))
    parser.add_argument('--raw', default=os.path.join(Here, 'results.json'))
    parser.add_argument('--seed', type=int, default=14)
    # HLS beside HTTP-TS instead (hls_bench.py).
    parser.add_argument('--hls', action='store_true')
    parser.add_argument('--hls-out', default=os.path.join(Here, 'HLS_RESULTS.md'))
    parser.add_argument('--hls-raw', default=os.path.join(Here, 'hls_results.json'))


    parser.add_argument('--audio-bitrates', help='e.g. readme,64,128: measure the page against each '
                        "audio bitrate (readme: the README's clip) instead (see audio_bitrates)")
    parser.add_argument('--before-server', help='with --audio-bitrates: an earlier build')
    parser.add_argument('--before-label', default='before (main)',
                        help='with --audio-bitrates: what the earlier build is, for the table')
    args = parser.parse_args()
    if args.hls:
        import hls_bench
        return hls_bench.run(args)
    livebrowser.end_on_signals(3600)
    phases = random.Random(args.seed)
    if args.audio_bitrates:
        audio_bitrates(args, phases)
        return

    load_at_start = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix='halvex-web-bench-')
    clip = livebrowser.make_clip(os.path.join(work, 'clip.mp4'), seconds=20,
                                 keyint_seconds=KeyFrameSeconds)
    chromium = subprocess.run([livebrowser.find_program(['chromium'], 'HALVEX_CHROMIUM'),
                               '--version'], capture_output=True, text=True,
                              timeout=30).stdout.strip().split(' built')[0]
    results = {label: [] for label, _, _ in Configurations}
    with livebrowser.LiveServer(args.server, [], os.path.join(work, 'group.log')) as group, \
            livebrowser.LiveServer(args.server, ['--no-group'],
                                   os.path.join(work, 'nogroup.log')) as nogroup:
        servers = {'group': group, 'nogroup': nogroup}
        with livebrowser.Publisher(clip, group.url + '/live/bench.ts'), \
                livebrowser.Publisher(clip, nogroup.url + '/live/bench.ts'):
            for server in servers.values():
                livebrowser.wait_until(lambda: stream_is_live(server.url + '/live/bench.ts'),
                                       15, 0.1, 'the stream to be live')
            with livebrowser.Browser(log_dir=work) as browser:
                for load in range(args.loads):
                    for label, server, catch_up in Configurations:
                        # A random phase of the key-frame interval for every
                        # load: the group's age is what differs between joins.
                        time.sleep(phases.uniform(0, KeyFrameSeconds))
                        url = '%s/watch/bench?catchup=%s' % (servers[server].url, catch_up)
                        run = one_load(browser, url)
                        results[label].append(run)
                        print('%-13s load %2d: %s' % (label, load, json.dumps(run)), flush=True)
    save_results(report, results, args.loads, chromium, load_at_start, args.out, args.raw)
    print('work files in', work)


if __name__ == '__main__':
    main()
