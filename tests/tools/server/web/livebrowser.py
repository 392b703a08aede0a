"""Headless Chromium driven through chromedriver's WebDriver HTTP protocol,
and the live stack the browser tests and the page benchmark share: a
livemedia-server on a free loopback port and an ffmpeg publisher.

Only the standard library: urllib for WebDriver, zlib for the screenshots.
Every process is started in a session of its own and ended by its pid (and
that session's group, for the browser children chromedriver starts); every
wait is bounded.
"""

import argparse
import base64
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib


class Unavailable(Exception):
    """A tool the browser tests need is not installed: they skip."""


def find_program(names, setting):
    """The first of names on PATH, or the path in the environment variable
    setting (users' browsers live in many places)."""
    configured = os.environ.get(setting)
    if configured:
        if os.access(configured, os.X_OK):
            return configured
        raise Unavailable('%s=%s is not an executable' % (setting, configured))
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise Unavailable('none of %s on PATH (or set %s)' % (', '.join(names), setting))


def missing_tools():
    """Why the browser tests cannot run here (a missing chromium,
    chromedriver or ffmpeg), or None."""
    try:
        for program, setting in ((['chromium', 'chromium-browser', 'google-chrome'],
                                  'HALVEX_CHROMIUM'),
                                 (['chromedriver'], 'HALVEX_CHROMEDRIVER'),
                                 (['ffmpeg'], 'HALVEX_FFMPEG')):
            find_program(program, setting)
    except Unavailable as missing:
        return str(missing)
    return None


def free_port():
    """A loopback port free right now. For programs that cannot bind port 0
    themselves and report it (chromedriver); the caller retries on a race."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout, interval=0.02, what='condition'):
    """Polls condition() until it returns something truthy, at most timeout
    seconds; returns that value or raises TimeoutError naming what."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError('timed out after %.1f s waiting for %s' % (timeout, what))
        time.sleep(interval)


def _end_with_parent():
    """In the child before exec: Linux sends it SIGTERM if the harness dies
    (a CTest timeout kills the harness, not its children)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def end_on_signals(seconds):
    """Turns SIGTERM, SIGINT and a deadline of seconds into SystemExit, so
    that every context manager stops what it started."""
    def leave(number, frame):
        raise SystemExit('stopped by signal %d' % number)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGALRM):
        signal.signal(number, leave)
    signal.alarm(int(seconds))


class Process:
    """A child in a session of its own, ended by its pid (then its group,
    which holds only what it started) when the owner stops it."""

    def __init__(self, args, **kwargs):
        self.args = args
        self.popen = subprocess.Popen(args, start_new_session=True,
                                      preexec_fn=_end_with_parent, **kwargs)
        self.pid = self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def stop(self, grace=5.0):
        """SIGTERM, then SIGKILL after grace seconds; returns the exit code."""
        if self.running():
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait(timeout=grace)
        # Whatever the child left in its own group (browser helpers).
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return self.popen.returncode


def chromium_args(user_data_dir, width, height):
    args = [
        '--headless', '--disable-gpu', '--no-first-run',
        # The machine's network is closed: without these Chromium keeps
        # trying to reach its own services.
        '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--disable-quic',
        '--user-data-dir=' + user_data_dir,
        '--window-size=%d,%d' % (width, height),
        # A test has no user to click: let the page start with sound.
        '--autoplay-policy=no-user-gesture-required',
        # Headless pages count as hidden to some timers; the player's
        # frame callbacks must run as in a visible tab.
        '--disable-background-timer-throttling',
        '--disable-renderer-backgrounding',
        '--disable-backgrounding-occluded-windows',
    ]
    # The sandbox refuses to start as root; users are not root, so only then.
    if hasattr(os, 'geteuid') and os.geteuid() == 0:
        args.append('--no-sandbox')
    return args


class Browser:
    """One Chromium session through one chromedriver. Use as a context
    manager: leaving it quits the browser and ends chromedriver."""

    def __init__(self, width=800, height=600, log_dir=None):
        self.chromium = find_program(['chromium', 'chromium-browser', 'google-chrome'],
                                     'HALVEX_CHROMIUM')
        self.chromedriver = find_program(['chromedriver'], 'HALVEX_CHROMEDRIVER')
        self.width, self.height = width, height
        self.log_dir = log_dir
        self.profile = None
        self.log = None
        self.driver = None
        self.session = None
        self.base = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        self.profile = tempfile.mkdtemp(prefix='halvex-chromium-')
        if self.log_dir:
            self.log = open(os.path.join(self.log_dir, 'chromedriver.log'), 'ab')
        log = self.log or subprocess.DEVNULL
        for attempt in range(5):
            port = free_port()
            self.driver = Process([self.chromedriver, '--port=%d' % port,
                                   '--allowed-ips=127.0.0.1'],
                                  stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
            self.base = 'http://127.0.0.1:%d' % port
            try:
                wait_until(self._driver_ready, 15, 0.05, 'chromedriver to listen')
                break
            except TimeoutError:
                self.driver.stop()
                self.driver = None
                if attempt == 4:
                    raise
        options = {'binary': self.chromium,
                   'args': chromium_args(self.profile, self.width, self.height)}
        answer = self._call('POST', '/session', {'capabilities': {'alwaysMatch': {
            'browserName': 'chrome',
            'goog:chromeOptions': options,
            'timeouts': {'script': 30000, 'pageLoad': 30000},
        }}}, timeout=60)
        self.session = answer['sessionId']
        self.disable_cache()

    def _driver_ready(self):
        if not self.driver.running():
            raise Unavailable('chromedriver exited with %s' % self.driver.popen.returncode)
        try:
            status = self._call('GET', '/status', timeout=2)
            return status.get('ready', True)
        except (OSError, urllib.error.URLError):
            return False

    def _call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read() or b'{}')
        except urllib.error.HTTPError as error:
            payload = json.loads(error.read() or b'{}')
            detail = payload.get('value', {})
            raise RuntimeError('WebDriver %s %s: %s %s' % (
                method, path, detail.get('error'), detail.get('message', '')[:400]))
        return payload.get('value', payload)

    def _session_call(self, method, path, body=None, timeout=30):
        return self._call(method, '/session/%s%s' % (self.session, path), body, timeout)

    def open(self, url):
        """Navigates and returns once the document has loaded (the player
        has started by then; playback goes on)."""
        self._session_call('POST', '/url', {'url': url}, timeout=60)

    def disable_cache(self):
        """Every load fetches the page and the player anew, as a first visit
        does (Chrome's DevTools commands, which chromedriver passes on)."""
        self._session_call('POST', '/goog/cdp/execute',
                           {'cmd': 'Network.setCacheDisabled', 'params': {'cacheDisabled': True}})

    def add_init_script(self, source):
        """Runs source in every document this session loads, before the
        page's own scripts."""
        self._session_call('POST', '/goog/cdp/execute',
                           {'cmd': 'Page.addScriptToEvaluateOnNewDocument',
                            'params': {'source': source}})

    def run(self, script, *args):
        """Runs script (a function body) in the page and returns its result."""
        return self._session_call('POST', '/execute/sync', {'script': script, 'args': list(args)})

    def screenshot_png(self):
        return base64.b64decode(self._session_call('GET', '/screenshot'))

    def close(self):
        if self.session:
            try:
                self._call('DELETE', '/session/' + self.session, timeout=20)
            except Exception:
                pass  # chromedriver's end below takes the browser with it
            self.session = None
        if self.driver:
            self.driver.stop()
            self.driver = None
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None
        if self.log:
            self.log.close()
            self.log = None


def decode_png(data):
    """(width, height, channels, rows) of an 8-bit RGB or RGBA PNG, rows as
    bytearrays of width*channels samples: what Chromium's screenshots are."""
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('not a PNG')
    pos, idat, header = 8, [], None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], 'big')
        kind = data[pos + 4:pos + 8]
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b'IHDR':
            header = chunk
        elif kind == b'IDAT':
            idat.append(chunk)
        elif kind == b'IEND':
            break
    width = int.from_bytes(header[0:4], 'big')
    height = int.from_bytes(header[4:8], 'big')
    depth, colour, interlace = header[8], header[9], header[12]
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError('unsupported PNG: depth %d colour %d interlace %d'
                         % (depth, colour, interlace))
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b''.join(idat))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xff
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xff
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xff
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + predictor) & 0xff
        elif kind != 0:
            raise ValueError('bad PNG filter %d' % kind)
        rows.append(line)
        previous = line
    return width, height, channels, rows


def luma_spread(png, box, step=2):
    """(mean, standard deviation) of the luma in box = (x, y, w, h) of the
    screenshot, sampled every step pixels: a picture has a spread, a blank
    or uniform frame almost none."""
    width, height, channels, rows = decode_png(png)
    x0, y0 = max(0, int(box[0])), max(0, int(box[1]))
    x1, y1 = min(width, int(box[0] + box[2])), min(height, int(box[1] + box[3]))
    total = total_sq = count = 0
    for y in range(y0, y1, step):
        row = rows[y]
        for x in range(x0, x1, step):
            i = x * channels
            luma = (299 * row[i] + 587 * row[i + 1] + 114 * row[i + 2]) // 1000
            total += luma
            total_sq += luma * luma
            count += 1
    if count == 0:
        raise ValueError('empty box %r in a %dx%d screenshot' % (box, width, height))
    mean = total / count
    return mean, max(0.0, total_sq / count - mean * mean) ** 0.5


# Where the picture is inside the <video> element (object-fit: contain), in
# screenshot pixels.
PICTURE_BOX_SCRIPT = """
const v = document.getElementById('video');
const r = v.getBoundingClientRect();
const s = window.devicePixelRatio || 1;
if (!v.videoWidth || !v.videoHeight) return null;
const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
const w = v.videoWidth * scale, h = v.videoHeight * scale;
return [(r.left + (r.width - w) / 2) * s, (r.top + (r.height - h) / 2) * s, w * s, h * s];
"""


class LiveServer:
    """livemedia-server on a free loopback port (it binds port 0 itself and
    prints the port it got)."""

    def __init__(self, binary, extra_args=(), log_path=None):
        self.binary = binary
        self.extra_args = list(extra_args)
        self.log_path = log_path
        self.process = None
        self.url = None

    def __enter__(self):
        self.log = open(self.log_path, 'ab') if self.log_path else None
        self.process = Process([self.binary, '--http', '127.0.0.1:0', '--rtmp', 'off', '--srt', 'off'] + self.extra_args,
                               stdout=subprocess.PIPE, stderr=self.log or subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while self.url is None:
            if time.monotonic() > deadline or not self.process.running():
                self.close()
                raise RuntimeError('livemedia-server printed no listener line')
            line = self.process.popen.stdout.readline().decode(errors='replace')
            match = re.search(r'(\d+\.\d+\.\d+\.\d+):(\d+)', line)
            if match:
                self.url = 'http://%s:%s' % match.groups()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process:
            self.code = self.process.stop()
            self.process.popen.stdout.close()
            self.process = None
        if self.log:
            self.log.close()
            self.log = None

    def streams(self):
        with urllib.request.urlopen(self.url + '/api/streams', timeout=5) as response:
            return json.loads(response.read())

    def is_live(self, name):
        listed = self.streams()
        items = listed.get('streams', listed) if isinstance(listed, dict) else listed
        return any(isinstance(s, dict) and s.get('name') == name for s in items)


def make_clip(path, seconds=12, keyint_seconds=2, fps=25, size='640x360', audio_kbps=96):
    """An H.264 + AAC clip with a fixed key-frame interval, made with the
    ffmpeg command: a moving test pattern, so every frame differs."""
    ffmpeg = find_program(['ffmpeg'], 'HALVEX_FFMPEG')
    subprocess.run([
        ffmpeg, '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', 'testsrc2=size=%s:rate=%d:duration=%d' % (size, fps, seconds),
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=%d' % seconds,
        '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p',
        '-g', str(fps * keyint_seconds), '-keyint_min', str(fps * keyint_seconds),
        '-sc_threshold', '0', '-b:v', '1200k',
        '-c:a', 'aac', '-b:a', '%dk' % audio_kbps, '-shortest', path,
    ], check=True, timeout=120)
    return path


def make_readme_clip(path):
    """The clip the top-level README makes, with its command as given."""
    ffmpeg = find_program(['ffmpeg'], 'HALVEX_FFMPEG')
    subprocess.run([
        ffmpeg, '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=11',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=11',
        '-c:v', 'libx264', '-preset', 'veryfast', '-g', '50', '-keyint_min', '50',
        '-sc_threshold', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '64k',
        '-shortest', path,
    ], check=True, timeout=120)
    return path


class Publisher:
    """ffmpeg publishing a clip in real time, looped, as a user publishes."""

    def __init__(self, clip, url, log_path=None, loop=True):
        self.clip, self.url, self.log_path, self.loop = clip, url, log_path, loop
        self.process = None

    def __enter__(self):
        ffmpeg = find_program(['ffmpeg'], 'HALVEX_FFMPEG')
        self.log = open(self.log_path, 'ab') if self.log_path else None
        args = [ffmpeg, '-hide_banner', '-loglevel', 'error', '-re']
        if self.loop:
            args += ['-stream_loop', '-1']
        args += ['-i', self.clip, '-c', 'copy', '-f', 'mpegts', self.url]
        self.process = Process(args, stdin=subprocess.DEVNULL,
                               stdout=self.log or subprocess.DEVNULL,
                               stderr=self.log or subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.process:
            # SIGINT: ffmpeg closes its output cleanly, as a user's Ctrl-C.
            if self.process.running():
                os.kill(self.process.pid, signal.SIGINT)
                try:
                    self.process.popen.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
            self.process.stop()
            self.process = None
        if self.log:
            self.log.close()
            self.log = None


def stream_is_live(url):
    """The server answers the stream with 200 once the publisher's first
    packets are in (404 before)."""
    try:
        with urllib.request.urlopen(url, timeout=3) as response:
            return response.status == 200 and len(response.read(188)) == 188
    except (urllib.error.URLError, OSError):
        return False


def cache_config(repo_root, prefix, port, origin_port, more=()):
    """examples/nginx-hls-cache.conf as shipped, with this run's ports and
    folders (and the further (before, after) pairs in more). Raises
    RuntimeError when the recipe no longer has a line it replaces."""
    with open(os.path.join(repo_root, 'examples', 'nginx-hls-cache.conf')) as recipe:
        config = recipe.read()
    for before, after in (
            ('listen 8081;', 'listen 127.0.0.1:%d;' % port),
            ('server 127.0.0.1:8080;', 'server 127.0.0.1:%d;' % origin_port),
            ('/var/cache/nginx/livemedia-hls-temp', os.path.join(prefix, 'temp')),
            ('/var/cache/nginx/livemedia-hls', os.path.join(prefix, 'cache')),
            ('/run/nginx-livemedia-hls.pid', os.path.join(prefix, 'nginx.pid')),
            ('/var/log/nginx/livemedia-hls-error.log', os.path.join(prefix, 'logs', 'error.log'))
    ) + tuple(more):
        if before not in config:
            raise RuntimeError('the recipe has no %r any more' % before)
        config = config.replace(before, after)
    return config


def page_test_options(description, deadline, add_arguments=None):
    """The start of a browser test file's main: reads --server, --work,
    --deadline (and what add_arguments adds), arranges to stop after the
    deadline, and returns (options, the arguments left for unittest). Exits
    77 (a CTest skip) without chromium, chromedriver or ffmpeg."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument('--server', required=True, help='the livemedia-server binary')
    parser.add_argument('--work', required=True, help='a folder for clips and logs')
    parser.add_argument('--deadline', type=float, default=deadline,
                        help='seconds after which the test stops itself (under CTest\'s limit)')
    if add_arguments:
        add_arguments(parser)
    options, rest = parser.parse_known_args()
    end_on_signals(options.deadline)
    missing = missing_tools()
    if missing:
        print('skipped: %s' % missing)
        sys.exit(77)
    return options, rest


def run_page_tests(rest):
    """Runs the tests of the browser test file being run, with unittest's
    own arguments in rest; returns its exit status."""
    program = unittest.main(module='__main__', argv=[sys.argv[0], '-v'] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1
