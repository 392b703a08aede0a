"""HLS beside HTTP-TS in headless Chromium, in one run: the first frame and
how far behind live the picture is at 3 s and 10 s after the load, for

  LL-HLS, hls.js, direct       /watch/bench?player=hls on the origin
  LL-HLS, hls.js, via nginx    the same page through examples/nginx-hls-cache.conf
  HTTP-TS, mpegts.js           /watch/bench on the origin (the page's choice)
  plain HLS, hls.js            FFmpeg's hls muxer writing 2 s segments into a
                               folder nginx serves, played by the same page

Each row gets the same number of loads, taken in turns, each at a random
phase of the 2 s key-frame interval. Behind live: for the HLS rows the wall
clock minus the program date of the frame on screen (hls.js's playingDate:
when the origin, or FFmpeg's muxer, had that frame); for mpegts.js the
page's own figure, newest buffered media minus the play position (the
server forwards each packet as it arrives).

Run through run_web_bench.py --hls.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

Here = os.path.dirname(os.path.abspath(__file__))
Root = os.path.abspath(os.path.join(Here, '..', '..'))
sys.path.insert(0, os.path.join(Root, 'tests', 'tools', 'server', 'web'))
import livebrowser  # noqa: E402
import run_web_bench  # noqa: E402

KeyFrameSeconds = 2
Section = os.path.join(Root, 'bench', 'sections', 'web-hls.md')
SampleSeconds = (3, 10)
Rows = (
    ('LL-HLS, hls.js, direct', 'origin', 'bench', 'hls'),
    ('LL-HLS, hls.js, via nginx cache', 'cache', 'bench', 'hls'),
    ('HTTP-TS, mpegts.js', 'origin', 'bench', None),
    ('plain HLS (FFmpeg, 2 s segments, nginx), hls.js', 'anchor', 'anchor', 'hls'),
)

# Resolves at ms after the navigation began with the page's figures then.
SAMPLE_AT = """
const at = arguments[0], done = arguments[arguments.length - 1];
const take = () => done(Object.assign({now: performance.now()}, window.liveStats));
const wait = at - performance.now();
if (wait <= 0) take(); else setTimeout(take, wait);
"""


def nginx_program():
    found = shutil.which('nginx') or '/usr/sbin/nginx'
    if not os.access(found, os.X_OK):
        raise livebrowser.Unavailable('nginx is not installed')
    return found


def start_nginx(prefix, config):
    for folder in ('cache', 'temp', 'logs'):
        os.makedirs(os.path.join(prefix, folder), exist_ok=True)
        os.chmod(os.path.join(prefix, folder), 0o777)
    path = os.path.join(prefix, 'nginx.conf')
    with open(path, 'w') as out:
        out.write(config)
    return livebrowser.Process([nginx_program(), '-p', prefix, '-c', path, '-g', 'daemon off;'],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(prefix, 'logs', 'stderr.log'), 'wb'))


def anchor_config(prefix, port, origin_port, folder):
    """nginx serving FFmpeg's HLS folder as /live/anchor/, the page and its
    assets from the origin."""
    return """
worker_processes 1;
pid %(prefix)s/nginx.pid;
error_log %(prefix)s/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(prefix)s/temp;
    proxy_temp_path %(prefix)s/temp;
    types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
    server {
        listen 127.0.0.1:%(port)d;
        location /live/anchor/ {
            alias %(folder)s/;
            add_header Cache-Control no-cache;
        }
        location / {
            proxy_pass http://127.0.0.1:%(origin)d;
        }
    }
}
""" % {'prefix': prefix, 'port': port, 'origin': origin_port, 'folder': folder}


def sample(browser, at_ms):
    return browser._session_call('POST', '/execute/async',
                                 {'script': SAMPLE_AT, 'args': [at_ms]}, timeout=60)


def one_load(browser, url):
    browser.open(url)
    samples = {seconds: sample(browser, seconds * 1000) for seconds in SampleSeconds}
    last = samples[SampleSeconds[-1]]
    return {
        'player': last.get('player'),
        'firstFrameMs': last['firstFrameMs'],
        'latencyMs': {s: samples[s]['liveLatencyMs'] for s in SampleSeconds},
        'stalls': last['stalls'],
        'droppedFrames': last['droppedFrames'],
        'errors': last['errors'],
        'lastError': last.get('lastError'),
        'state': last['state'],
    }


def spread(values):
    shown = [v for v in values if v is not None]
    if not shown:
        return '-'
    ordered = sorted(shown)
    median = ordered[len(ordered) // 2] if len(ordered) % 2 else \
        (ordered[len(ordered) // 2 - 1] + ordered[len(ordered) // 2]) / 2
    text = '%d / %d / %d' % (ordered[0], median, ordered[-1])
    if len(shown) < len(values):
        text += ' (%d without)' % (len(values) - len(shown))
    return text


def report(results, loads, context):
    lines = [
        '<!-- written by bench/web/run_web_bench.py --hls; do not edit by hand -->',
        '',
        'Headless %s, hls.js 1.6.15 and mpegts.js 1.8.2, loopback, %d loads per row taken '
        'in turns at random phases, an H.264 + AAC clip (640x360, 25 frames/s, key frame '
        'every %d s) published with `ffmpeg -re`, LL-HLS parts of 200 ms. Figures are '
        'min / median / max in ms. %s' % (context['chromium'], loads, KeyFrameSeconds,
                                           context['when']),
        '',
        '| player | first frame | behind live at 3 s | at 10 s | stalls | errors |',
        '|---|---|---|---|---|---|',
    ]
    for label, _, _, _ in Rows:
        runs = results[label]
        lines.append('| %s | %s | %s | %s | %d | %d |' % (
            label, spread([r['firstFrameMs'] for r in runs]),
            spread([r['latencyMs'][3] for r in runs]),
            spread([r['latencyMs'][10] for r in runs]),
            sum(r['stalls'] for r in runs), sum(r['errors'] for r in runs)))
    lines.append('')
    return '\n'.join(lines)


def run(args):
    """The whole HLS run; writes args.hls_out and args.hls_raw."""
    livebrowser.end_on_signals(3600)
    phases = random.Random(args.seed)
    load_at_start = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix='halvex-hls-bench-')
    os.chmod(work, 0o755)  # nginx's workers are not root: they read and write below it
    clip = livebrowser.make_clip(os.path.join(work, 'clip.mp4'), seconds=20,
                                 keyint_seconds=KeyFrameSeconds)
    chromium = subprocess.run([livebrowser.find_program(['chromium'], 'HALVEX_CHROMIUM'),
                               '--version'], capture_output=True, text=True,
                              timeout=30).stdout.strip().split(' built')[0]
    results = {label: [] for label, _, _, _ in Rows}
    folder = os.path.join(work, 'anchor-hls')
    os.makedirs(folder)
    ffmpeg = livebrowser.find_program(['ffmpeg'], 'HALVEX_FFMPEG')
    with livebrowser.LiveServer(args.server, [], os.path.join(work, 'origin.log')) as origin:
        origin_port = int(origin.url.rsplit(':', 1)[1])
        cache_port, anchor_port = livebrowser.free_port(), livebrowser.free_port()
        cache = start_nginx(os.path.join(work, 'cache'),
                            livebrowser.cache_config(Root, os.path.join(work, 'cache'), cache_port,
                                                     origin_port))
        anchor = start_nginx(os.path.join(work, 'anchor'),
                             anchor_config(os.path.join(work, 'anchor'), anchor_port,
                                           origin_port, folder))
        segmenter = livebrowser.Process(
            [ffmpeg, '-hide_banner', '-loglevel', 'error', '-re', '-stream_loop', '-1', '-i', clip,
             '-c', 'copy', '-f', 'hls', '-hls_time', str(KeyFrameSeconds), '-hls_list_size', '6',
             '-hls_flags', 'delete_segments+program_date_time+independent_segments',
             os.path.join(folder, 'index.m3u8')],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(work, 'segmenter.log'), 'wb'))
        try:
            urls = {'origin': origin.url, 'cache': 'http://127.0.0.1:%d' % cache_port,
                    'anchor': 'http://127.0.0.1:%d' % anchor_port}
            with livebrowser.Publisher(clip, origin.url + '/live/bench.ts'):
                livebrowser.wait_until(lambda: origin.is_live('bench'), 15, 0.1, 'the stream')
                livebrowser.wait_until(
                    lambda: os.path.exists(os.path.join(folder, 'index.m3u8')), 15, 0.1,
                    'the segmenter')
                time.sleep(3 * KeyFrameSeconds)  # a few whole segments in every window
                with livebrowser.Browser(log_dir=work) as browser:
                    browser.disable_cache()
                    for load in range(args.loads):
                        for label, where, name, player in Rows:
                            time.sleep(phases.uniform(0, KeyFrameSeconds))
                            url = '%s/watch/%s' % (urls[where], name)
                            if player:
                                url += '?player=' + player
                            result = one_load(browser, url)
                            results[label].append(result)
                            print('%-48s load %2d: %s' % (label, load, json.dumps(result)),
                                  flush=True)
        finally:
            segmenter.stop()
            cache.stop()
            anchor.stop()
    run_web_bench.save_results(report, results, args.loads, chromium, load_at_start,
                               args.hls_out, args.hls_raw)
    # The same table as a section of BENCHMARKS.md (run_benchmarks.py
    # --from-results appends it).
    with open(args.hls_out) as table, open(Section, 'w') as out:
        out.write('<!-- written by bench/web/run_web_bench.py --hls; do not edit by hand -->\n\n'
                  '## Live server: LL-HLS in headless Chromium\n\n'
                  'hls.js on LL-HLS directly and through examples/nginx-hls-cache.conf, beside '
                  'the page with mpegts.js and a plain-HLS anchor, one run: `python3 '
                  'bench/web/run_web_bench.py --hls --server '
                  'build/default/tools/server/livemedia-server`.\n' +
                  table.read().split('\n', 1)[1])
    print('work files in', work)
