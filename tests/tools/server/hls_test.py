#!/usr/bin/env python3
"""HLS from livemedia-server, end to end on loopback: the playlist rules and
headers, FFmpeg's hls demuxer and VLC as players, a stream that ends and
comes back, a publisher back within the reconnect grace, signed URLs, and
nginx (the examples/ recipe) as a cache in front of the origin with 200
light HLS clients behind it.

  hls_test.py --server build/default/tools/server/livemedia-server \
      --work /tmp/hls-test [-k Rules]

Exits 77 (a CTest skip) when ffmpeg, or nginx for the cache test, is
missing. Every process it starts is ended by its pid.
"""

import argparse
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'web'))
import livebrowser  # noqa: E402

SkipCode = 77
KeyFrameSeconds = 2
FramesPerSecond = 25
Deadline = 30  # seconds any one wait may take, even on a busy machine
RepoRoot = os.path.abspath(os.path.join(HERE, '..', '..', '..'))

options = None  # set in main()
_outside = []  # folders made outside --work, removed at exit


def others_can_enter(path):
    """Whether a user other than this one can reach into path."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def folder_for_others(name):
    """An empty folder, open to all, that VLC and nginx's workers (which do
    not run as root) can reach: under --work when its parents let them in,
    else in the system's temporary folder (a clone in a 0700 folder)."""
    if others_can_enter(options.work):
        folder = os.path.join(options.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    else:
        folder = tempfile.mkdtemp(prefix='livemedia-hls-%s-' % name)
        _outside.append(folder)
    os.chmod(folder, 0o777)
    return folder


def get(port, path, headers=None, connection=None, timeout=Deadline):
    """(status, headers with lower-case names, body) of GET path."""
    conn = connection or http.client.HTTPConnection('127.0.0.1', port, timeout=timeout)
    try:
        conn.request('GET', path, headers=headers or {})
        response = conn.getresponse()
        body = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body
    finally:
        if connection is None:
            conn.close()


class Playlist:
    """The parts of a media playlist the tests and clients follow."""

    def __init__(self, text):
        self.text = text
        self.sequence = int(re.search(r'#EXT-X-MEDIA-SEQUENCE:(\d+)', text).group(1))
        self.target = int(re.search(r'#EXT-X-TARGETDURATION:(\d+)', text).group(1))
        self.maps = re.findall(r'#EXT-X-MAP:URI="([^"]+)"', text)
        self.parts = re.findall(r'#EXT-X-PART:[^\n]*URI="([^"]+)"', text)
        self.independent = re.findall(r'#EXT-X-PART:[^\n]*URI="([^"]+)",INDEPENDENT=YES', text)
        self.segments = [line for line in text.splitlines() if line.startswith('seg-')]
        hint = re.search(r'#EXT-X-PRELOAD-HINT:TYPE=PART,URI="(part-[0-9a-f]+-(\d+)-(\d+)\.m4s[^"]*)"',
                         text)
        self.hint = (hint.group(1), int(hint.group(2)), int(hint.group(3))) if hint else None
        self.ended = '#EXT-X-ENDLIST' in text
        self.discontinuities = text.count('#EXT-X-DISCONTINUITY\n')


def rss_kib(pid):
    with open('/proc/%d/status' % pid) as status:
        return int(re.search(r'VmRSS:\s+(\d+)', status.read()).group(1))


_clip = []


def shared_clip():
    """The clip every publisher loops, made once: a publisher reopens it
    at each loop, so it must not be made again while one runs."""
    if not _clip:
        _clip.append(livebrowser.make_clip(os.path.join(options.work, 'hls-clip.mp4'),
                                           seconds=12, keyint_seconds=KeyFrameSeconds,
                                           fps=FramesPerSecond, size='320x240'))
    return _clip[0]


class LiveStream:
    """A server with one clip published in real time, looped."""

    def __init__(self, name, server_args=(), ticket=''):
        self.name = name
        self.ticket = ticket  # a signed URL's query, for a server that needs one
        work = options.work
        self.clip = shared_clip()
        self.server = livebrowser.LiveServer(
            options.server, extra_args=list(server_args),
            log_path=os.path.join(work, 'server-%s.log' % name)).__enter__()
        self.port = int(self.server.url.rsplit(':', 1)[1])
        self.publisher = None
        self.publish()

    def publish(self):
        self.publisher = livebrowser.Publisher(
            self.clip, self.server.url + '/live/%s.ts' % self.name,
            log_path=os.path.join(options.work, 'publish-%s.log' % self.name)).__enter__()
        return self.playlist()

    def path(self, file='index.m3u8'):
        return '/live/%s/%s' % (self.name, file)

    def playlist(self, query='', ended=False):
        """The playlist once it exists (and has ended, if asked)."""
        if self.ticket:
            query += ('&' if query else '?') + self.ticket
        def ready():
            status, _, body = get(self.port, self.path() + query)
            if status != 200:
                return None
            playlist = Playlist(body.decode())
            return playlist if playlist.ended == ended else None
        return livebrowser.wait_until(ready, Deadline, 0.1, 'the playlist of ' + self.name)

    def metrics(self):
        _, _, body = get(self.port, '/metrics')
        values = {}
        for line in body.decode().splitlines():
            if line and not line.startswith('#'):
                key, value = line.rsplit(' ', 1)
                values[key] = float(value)
        return values

    def cut(self):
        """The publisher vanishes as at a network break: it ends nothing."""
        self.publisher.process.popen.kill()
        self.publisher.process.popen.wait(timeout=Deadline)
        self.publisher.stop()

    def close(self):
        if self.publisher:
            self.publisher.stop()
        self.server.close()


class Rules(unittest.TestCase):
    """The playlist, its files, blocking reloads and their headers."""

    @classmethod
    def setUpClass(cls):
        # A short window, so that files leave it within the test.
        cls.stream = LiveStream('rules', ['--hls-segments', '2'])
        cls.addClassCleanup(cls.stream.close)

    def test_the_playlist_and_its_files_carry_their_headers(self):
        s = self.stream
        status, headers, body = get(s.port, s.path())
        self.assertEqual(status, 200)
        self.assertEqual(headers['content-type'], 'application/vnd.apple.mpegurl')
        self.assertEqual(headers['cache-control'], 'public, max-age=1')
        playlist = Playlist(body.decode())
        self.assertIn('#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=', playlist.text)
        self.assertIn('#EXT-X-PART-INF:PART-TARGET=0.200', playlist.text)
        self.assertEqual(playlist.target, KeyFrameSeconds)
        self.assertTrue(playlist.maps and playlist.parts and playlist.segments and playlist.hint,
                        playlist.text)
        self.assertTrue(playlist.independent, 'no part starts with a key frame')
        status, _, _ = get(s.port, s.path(), {'If-None-Match': headers['etag']})
        self.assertIn(status, (200, 304))  # 200 if the window moved on meanwhile

        immutable = 'public, max-age=86400, immutable'
        cases = [
            (playlist.maps[0], 200, 'video/mp4', immutable),
            (playlist.segments[-1], 200, 'video/iso.segment', immutable),
            (playlist.parts[-1], 200, 'video/iso.segment', immutable),
            ('part-00000000-1-0.m4s', 404, None, 'no-store'),
            (playlist.parts[0].replace('.m4s', '9.m4s'), 404, None, None),
            ('seg-%s-999999.m4s' % playlist.maps[0].split('-')[1], 404, None, 'no-store'),
            ('notes.txt', 404, None, 'no-store'),
        ]
        for file, want_status, want_type, want_cache in cases:
            with self.subTest(file=file):
                status, headers, body = get(s.port, s.path(file))
                self.assertEqual(status, want_status)
                if want_cache is not None:
                    self.assertEqual(headers.get('cache-control'), want_cache)
                if want_status == 200:
                    self.assertEqual(headers['content-type'], want_type)
                    self.assertEqual(int(headers['content-length']), len(body))
                    self.assertGreater(len(body), 0)
                    status, _, body = get(s.port, s.path(file), {'If-None-Match': headers['etag']})
                    self.assertEqual((status, body), (304, b''))

    def test_blocking_reloads_follow_the_rules(self):
        s = self.stream
        playlist = s.playlist()
        _, msn, part = playlist.hint
        # The hinted part is held until it is made, then sent.
        status, _, body = get(s.port, s.path(playlist.hint[0]))
        self.assertIn(status, (200, 404))  # 404: a key frame began a segment instead
        # A reload for that part comes back with it (or the segment after).
        status, headers, body = get(s.port, s.path() + '?_HLS_msn=%d&_HLS_part=%d' % (msn, part))
        self.assertEqual(status, 200)
        self.assertTrue(headers['cache-control'].startswith('public, max-age='), headers)
        after = Playlist(body.decode())
        self.assertTrue(playlist.hint[0] in after.text or after.hint[1] > msn, after.text)
        # The next whole segment, two ahead: held, then answered.
        status, _, body = get(s.port, s.path() + '?_HLS_msn=%d' % (after.hint[1] + 1))
        self.assertEqual(status, 200)
        self.assertIn('seg-', body.decode())
        cases = [
            ('?_HLS_msn=%d' % (after.hint[1] + 50), 400),
            ('?_HLS_part=1', 400),
            ('?_HLS_msn=01', 400),
            ('?_HLS_msn=0', 200),  # in the past: the current playlist at once
        ]
        for query, want in cases:
            with self.subTest(query=query):
                status, headers, body = get(s.port, s.path() + query)
                self.assertEqual(status, want, body)
                if want == 200:
                    self.assertGreater(Playlist(body.decode()).sequence, 0)
        for path, want in (('/live/bad.name/index.m3u8', 400),
                           ('/live/nobody/index.m3u8', 404),
                           ('/live/rules/x/index.m3u8', 404)):
            with self.subTest(path=path):
                self.assertEqual(get(s.port, path)[0], want)

    def test_parts_that_left_the_window_are_404_with_memory_flat(self):
        s = self.stream
        first = s.playlist()
        gone = first.parts[0]
        livebrowser.wait_until(lambda: get(s.port, s.path(gone))[0] == 404, Deadline, 0.2,
                               gone + ' to leave the window')
        pid = s.server.process.pid
        conn = http.client.HTTPConnection('127.0.0.1', s.port, timeout=Deadline)
        before = rss_kib(pid)
        statuses = set()
        for _ in range(10000):
            conn.request('GET', s.path(gone))
            response = conn.getresponse()
            response.read()
            statuses.add(response.status)
        conn.close()
        grown = rss_kib(pid) - before
        print('rss grew %d KiB over 10,000 requests for a gone part' % grown, flush=True)
        self.assertEqual(statuses, {404})
        # A sanitizer holds freed memory back on purpose: no bound there.
        if not options.sanitized:
            self.assertLess(grown, 8 * 1024)
        counted = s.metrics()
        self.assertGreaterEqual(counted['livemedia_hls_requests_total{kind="part"}'], 10000)


class Players(unittest.TestCase):
    """Other players than the page: FFmpeg's hls demuxer and VLC; and what
    a player sees when the stream ends and comes back."""

    @classmethod
    def setUpClass(cls):
        cls.stream = LiveStream('players')
        cls.addClassCleanup(cls.stream.close)

    def test_ffmpeg_decodes_100_frames_from_the_playlist_without_error(self):
        s = self.stream
        s.playlist()
        result = subprocess.run(
            ['ffmpeg', '-v', 'error', '-i', s.server.url + s.path(), '-map', '0:v:0',
             '-frames:v', '100', '-f', 'framecrc', '-'],
            capture_output=True, text=True, timeout=Deadline * 2)
        frames = [line for line in result.stdout.splitlines() if line and line[0] != '#']
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, '')
        self.assertEqual(len(frames), 100)
        probe = subprocess.run(
            ['ffprobe', '-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0',
             s.server.url + s.path()], capture_output=True, text=True, timeout=Deadline)
        self.assertEqual(sorted(set(probe.stdout.split())), ['audio', 'video'])

    def test_vlc_records_the_playlist_without_error(self):
        vlc = shutil.which('cvlc')
        if vlc is None:
            self.skipTest('VLC (cvlc) is not installed')
        s = self.stream
        s.playlist()
        # VLC refuses to run as root: a user of its own writes the recording.
        folder = folder_for_others('vlc')
        recording = os.path.join(folder, 'recording.ts')
        command = [vlc, '--intf', 'dummy', '--vout', 'dummy', '--aout', 'dummy',
                   '--no-video-title-show', '--run-time', '6', '--play-and-exit',
                   '--sout', '#std{access=file,mux=ts,dst=%s}' % recording,
                   s.server.url + s.path()]
        if os.geteuid() == 0:
            command = ['runuser', '-u', 'nobody', '--'] + command
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=Deadline * 2)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        # Its errors but those of the interfaces a headless run has not.
        errors = [line for line in result.stderr.splitlines() if ' error: ' in line
                  and not re.search(r'interface|dbus|globalhotkeys', line)]
        self.assertEqual(errors, [])
        # Packets, not frames: VLC stops recording in the middle of one.
        probe = subprocess.run(
            ['ffprobe', '-v', 'error', '-count_packets', '-show_entries',
             'stream=codec_type,nb_read_packets', '-of', 'csv=p=0', recording],
            capture_output=True, text=True, timeout=Deadline)
        counts = dict(line.split(',')[:2] for line in probe.stdout.split())
        print('VLC recorded %s' % counts, flush=True)
        self.assertEqual(sorted(counts), ['audio', 'video'])
        self.assertGreaterEqual(int(counts['video']), 100)

    def test_a_stream_that_ends_ends_its_playlist_and_a_return_goes_on(self):
        s = LiveStream('comeback')
        self.addCleanup(s.close)
        before = s.playlist()
        s.publisher.stop()
        ended = s.playlist(ended=True)
        self.assertIsNone(ended.hint)
        # Blocking requests return at once once the stream has ended.
        started = time.monotonic()
        status, _, body = get(s.port, s.path() + '?_HLS_msn=%d&_HLS_part=0' % (before.hint[1] + 1))
        self.assertEqual(status, 200)
        self.assertTrue(Playlist(body.decode()).ended)
        print('blocking reload of an ended stream: %.3f s' % (time.monotonic() - started))
        # The publisher comes back: the numbers go on after a discontinuity.
        s.publish()
        back = livebrowser.wait_until(
            lambda: (lambda p: p if p.discontinuities and not p.ended else None)(s.playlist()),
            Deadline, 0.1, 'the playlist to go on')
        self.assertGreaterEqual(back.sequence, ended.sequence)
        self.assertEqual(len(set(back.maps)), 2, back.text)


    def test_a_publisher_back_within_the_grace_goes_on_after_a_discontinuity(self):
        s = LiveStream('regrace', ['--reconnect-grace', '10'])
        self.addCleanup(s.close)
        before = s.playlist()
        # FFmpeg follows the live edge (the last segment on), across the break.
        progress = os.path.join(options.work, 'regrace-progress.txt')
        reader = subprocess.Popen(
            ['ffmpeg', '-v', 'error', '-live_start_index', '-1', '-i', s.server.url + s.path(),
             '-map', '0:v:0', '-frames:v', '200', '-progress', progress, '-f', 'framecrc', '-'],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: reader.poll() is None and reader.kill())

        def decoded():
            try:
                with open(progress) as report:
                    counts = re.findall(r'^frame=(\d+)', report.read(), re.M)
            except OSError:
                return 0
            return int(counts[-1]) if counts else 0
        livebrowser.wait_until(lambda: decoded() >= 25, Deadline, 0.1, 'ffmpeg to play')
        s.cut()
        s.publish()
        back = livebrowser.wait_until(
            lambda: (lambda p: p if p.discontinuities > before.discontinuities else None)(
                s.playlist()), Deadline, 0.1, 'a discontinuity in the playlist')
        self.assertFalse(back.ended, back.text)
        self.assertGreaterEqual(back.sequence, before.sequence)
        output, errors = reader.communicate(timeout=Deadline * 2)
        frames = [line for line in output.splitlines() if line and line[0] != '#']
        self.assertEqual((reader.returncode, errors), (0, ''))
        self.assertEqual(len(frames), 200)
        after = s.playlist()
        self.assertFalse(after.ended, after.text)


PlaySecret = 'hls-play-secret-0123456789'
SignUrl = os.path.join(RepoRoot, 'tools', 'server', 'sign-url.py')


def signed_stream(name):
    """A LiveStream of a server that needs signed play URLs, and the query
    sign-url.py signs its playlist with (good for five minutes)."""
    secret_file = os.path.join(options.work, 'play-secret')
    with open(secret_file, 'w') as out:
        out.write(PlaySecret + '\n')
    # The token signs the name and the expiry, not the host.
    url = subprocess.run([sys.executable, SignUrl, '--secret-file', secret_file, '--ttl', '300',
                          'http://127.0.0.1/live/%s/index.m3u8' % name],
                         capture_output=True, text=True, check=True, timeout=Deadline).stdout
    ticket = url.strip().split('?', 1)[1]
    return LiveStream(name, ['--play-secret-file', secret_file], ticket), ticket


class Signed(unittest.TestCase):
    """With a play secret the playlist passes the viewer's signature on to
    every file it names, and every file asks for it."""

    def test_the_playlist_signs_every_uri_and_every_file_asks_for_it(self):
        s, ticket = signed_stream('signed')
        self.addCleanup(s.close)
        expires = int(re.search(r'expires=(\d+)', ticket).group(1))
        self.assertEqual(get(s.port, s.path())[0], 403)
        playlist = s.playlist()
        uris = re.findall(r'URI="([^"]+)"', playlist.text) + \
            [line for line in playlist.text.splitlines() if line and line[0] != '#']
        self.assertTrue(playlist.maps and playlist.parts and playlist.hint, playlist.text)
        self.assertEqual([u for u in uris if not u.endswith('?' + ticket)], [], playlist.text)
        _, msn, part = playlist.hint
        files = [playlist.maps[0], playlist.parts[-1], playlist.segments[-1]]
        bare = [f.split('?')[0] for f in files]
        forged = ticket[:-1] + ('0' if ticket[-1] != '0' else '1')
        cases = [(f, 403) for f in bare] + [(f, 200) for f in files] + [
            (bare[1] + '?' + forged, 403),
            ('index.m3u8?_HLS_msn=%d&_HLS_part=%d' % (msn, part), 403),
            ('index.m3u8?_HLS_msn=%d&_HLS_part=%d&%s' % (msn, part, ticket), 200),
        ]
        for file, want in cases:
            with self.subTest(file=file):
                status, headers, body = get(s.port, s.path(file))
                self.assertEqual(status, want, body[:200])
                if want != 200:
                    continue
                # No cache may keep a signed answer past its expiry.
                age = int(re.search(r'max-age=(\d+)', headers['cache-control']).group(1))
                self.assertLessEqual(age, expires - int(time.time()) + 1, headers)
                if file.startswith('index.m3u8'):
                    after = Playlist(body.decode())
                    self.assertTrue(after.hint[0].endswith('?' + ticket), after.text)


class Client(threading.Thread):
    """A light HLS player: follows the playlist with blocking reloads and
    fetches each part the preload hint names (or, every fourth client, each
    whole segment), over one keep-alive connection."""

    def __init__(self, index, port, name, until, seen, lock):
        super().__init__(daemon=True)
        self.index, self.port, self.name, self.until = index, port, name, until
        self.seen, self.lock = seen, lock
        self.failures = []
        self.requests = 0

    def fetch(self, conn, kind, file):
        path = '/live/%s/%s' % (self.name, file)
        conn.request('GET', path)
        response = conn.getresponse()
        body = response.read()
        self.requests += 1
        with self.lock:
            self.seen[kind].add(path)
        if response.status not in (200, 404) or (response.status == 404 and kind != 'part'):
            self.failures.append('%s %d' % (path, response.status))
        return response.status, body

    def run(self):
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=Deadline)
        try:
            conn.request('GET', '/live/%s/index.m3u8' % self.name)
            playlist = Playlist(conn.getresponse().read().decode())
            self.fetch(conn, 'init', playlist.maps[-1])
            fetched = set(playlist.segments)
            while time.monotonic() < self.until and playlist.hint:
                file, msn, part = playlist.hint
                if self.index % 4 == 0:
                    for segment in playlist.segments:
                        if segment not in fetched:
                            fetched.add(segment)
                            self.fetch(conn, 'segment', segment)
                else:
                    self.fetch(conn, 'part', file)
                status, body = self.fetch(conn, 'blocking_playlist',
                                          'index.m3u8?_HLS_msn=%d&_HLS_part=%d' % (msn, part))
                if status == 200:
                    playlist = Playlist(body.decode())
        except (OSError, http.client.HTTPException, AttributeError) as error:
            self.failures.append(repr(error))
        finally:
            conn.close()


class Cache(unittest.TestCase):
    """nginx with examples/nginx-hls-cache.conf in front of the origin."""

    Clients = 200
    Seconds = 8

    def start_nginx(self, origin_port):
        nginx = shutil.which('nginx') or '/usr/sbin/nginx'
        if not os.access(nginx, os.X_OK):
            self.skipTest('nginx is not installed')
        prefix = folder_for_others('nginx')
        for folder in ('cache', 'temp', 'logs'):
            os.makedirs(os.path.join(prefix, folder))
            os.chmod(os.path.join(prefix, folder), 0o777)  # its workers are not root
        os.chmod(prefix, 0o755)
        port = livebrowser.free_port()
        # The recipe as shipped, with this run's ports and folders.
        try:
            config = livebrowser.cache_config(RepoRoot, prefix, port, origin_port,
                                              (('worker_processes auto;', 'worker_processes 2;'),))
        except RuntimeError as lost:
            self.fail(str(lost))
        path = os.path.join(prefix, 'nginx.conf')
        with open(path, 'w') as out:
            out.write(config)
        log = open(os.path.join(prefix, 'logs', 'stderr.log'), 'wb')
        self.addCleanup(log.close)
        process = livebrowser.Process(
            [nginx, '-p', prefix, '-c', path, '-g', 'daemon off;'],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(process.stop)
        def answers():
            try:
                # 403 from an origin that needs signed URLs.
                return get(port, '/live/none/index.m3u8', timeout=2)[0] in (403, 404)
            except OSError:
                return False
        livebrowser.wait_until(answers, Deadline, 0.1, 'nginx to answer')
        return port

    def test_the_origin_sees_at_most_two_requests_per_url_behind_200_clients(self):
        s = LiveStream('cached')
        self.addCleanup(s.close)
        s.playlist()
        port = self.start_nginx(s.port)
        kinds = ('init', 'part', 'segment', 'blocking_playlist')
        before = s.metrics()
        seen = {kind: set() for kind in kinds}
        lock = threading.Lock()
        until = time.monotonic() + self.Seconds
        clients = [Client(i, port, 'cached', until, seen, lock) for i in range(self.Clients)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(Deadline + self.Seconds)
        after = s.metrics()
        failures = [f for c in clients for f in c.failures]
        self.assertEqual(failures, [])
        requests = sum(c.requests for c in clients)
        for kind in kinds:
            key = 'livemedia_hls_requests_total{kind="%s"}' % kind
            origin = after[key] - before.get(key, 0)
            print('%-18s %4d URLs, %6d client requests in all, %4d at the origin'
                  % (kind, len(seen[kind]), requests, origin), flush=True)
            with self.subTest(kind=kind):
                self.assertGreater(len(seen[kind]), 0)
                self.assertLessEqual(origin, 2 * len(seen[kind]))


    def test_signed_files_and_blocking_reloads_are_cached_per_signature(self):
        s, ticket = signed_stream('cachedsigned')
        self.addCleanup(s.close)
        playlist = s.playlist()
        port = self.start_nginx(s.port)
        _, msn, part = playlist.hint
        reload = s.path('index.m3u8?_HLS_msn=%d&_HLS_part=%d&%s' % (msn, part, ticket))
        first = get(port, reload)
        again = get(port, reload)
        self.assertEqual((first[0], again[0]), (200, 200), first[2][:200])
        self.assertEqual(again[1].get('x-cache-status'), 'HIT', again[1])
        self.assertIn('?' + ticket, again[2].decode())
        file = Playlist(again[2].decode()).parts[-1]
        self.assertEqual([get(port, s.path(file))[0] for _ in range(2)], [200, 200])
        # What the cache holds under a signed URL is not given without it.
        self.assertEqual(get(port, s.path(file.split('?')[0]))[0], 403)


def main():
    global options
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--server', required=True, help='the livemedia-server binary')
    parser.add_argument('--work', required=True, help='a folder for clips and logs')
    parser.add_argument('--sanitized', action='store_true',
                        help='the server is built with a sanitizer (its memory is not bounded)')
    args, rest = parser.parse_known_args()
    options = args
    os.makedirs(options.work, exist_ok=True)
    try:
        livebrowser.find_program(['ffmpeg'], 'HALVEX_FFMPEG')
    except livebrowser.Unavailable as missing:
        print('skipped: %s' % missing)
        return SkipCode
    livebrowser.end_on_signals(170)
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        for folder in _outside:
            shutil.rmtree(folder, ignore_errors=True)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
