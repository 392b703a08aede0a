#!/usr/bin/env python3
"""The player page's choice of player in headless Chromium: /watch/NAME
picks mpegts.js where Media Source Extensions exist, and ?player=hls plays
the stream's LL-HLS through hls.js with the same figures in
window.liveStats: from a stream's first segment, across a publisher's
return within the reconnect grace, and signed. Exits 77 (a CTest skip)
when chromium, chromedriver or ffmpeg are missing.

  hls_page_test.py --server build/default/tools/server/livemedia-server --work /tmp/hls-page
"""

import os
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livebrowser  # noqa: E402
from watch_page_test import read_stats, stream_is_live, wait_for_stats  # noqa: E402

KeyFrameSeconds = 2
FramesPerSecond = 25
SignUrl = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..',
                       'tools', 'server', 'sign-url.py')

options = None  # set from the command line in main()


def whole_segments(url, name):
    try:
        with urllib.request.urlopen(url + '/live/%s/index.m3u8' % name, timeout=10) as response:
            return response.read().decode().count('#EXTINF:')
    except OSError:
        return 0


def discontinuities(url, name):
    with urllib.request.urlopen(url + '/live/%s/index.m3u8' % name, timeout=10) as response:
        return response.read().decode().count('#EXT-X-DISCONTINUITY\n')


# The page's playlist requests, in order, without the path.
PLAYLIST_REQUESTS = """
return performance.getEntriesByType('resource').map(e => e.name)
  .filter(n => n.indexOf('/index.m3u8') >= 0).map(n => n.split('/').pop());
"""


class PlayerChoice(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        work = options.work
        os.makedirs(work, exist_ok=True)
        clip = livebrowser.make_clip(os.path.join(work, 'clip.mp4'), seconds=12,
                                     keyint_seconds=KeyFrameSeconds, fps=FramesPerSecond)
        cls.server = livebrowser.LiveServer(options.server,
                                            log_path=os.path.join(work, 'server.log'))
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.close)
        publisher = livebrowser.Publisher(
            clip, cls.server.url + '/live/cam1.ts',
            log_path=os.path.join(work, 'publish.log')).__enter__()
        cls.addClassCleanup(publisher.stop)
        livebrowser.wait_until(lambda: stream_is_live(cls.server.url + '/live/cam1.ts'),
                               15, 0.1, 'cam1 to be live')
        cls.clip = clip
        cls.browser = livebrowser.Browser(log_dir=work).__enter__()
        cls.addClassCleanup(cls.browser.close)

    def play(self, query, seconds):
        self.browser.open(self.server.url + '/watch/cam1' + query)
        started = wait_for_stats(self.browser, lambda s: s['firstFrameMs'] is not None
                                 or s['state'] != 'loading', 15, 'the first frame')
        self.assertEqual(started['state'], 'playing', started)
        until = started['firstFrameMs'] + seconds * 1000
        livebrowser.wait_until(lambda: self.browser.run('return performance.now();') >= until,
                               seconds + 5, 0.1, '%s s of playback' % seconds)
        return read_stats(self.browser)

    def test_hls_plays_a_picture_with_the_same_figures(self):
        stats = self.play('?player=hls', 4)
        print('hls.js: %s' % {k: stats.get(k) for k in (
            'player', 'firstFrameMs', 'liveLatencyMs', 'decodedFrames', 'droppedFrames',
            'stalls', 'errors')}, flush=True)
        self.assertEqual(stats['player'], 'hls')
        self.assertEqual(stats['errors'], 0, stats['lastError'])
        self.assertGreaterEqual(stats['decodedFrames'], 3 * FramesPerSecond, stats)
        self.assertIsNotNone(stats['liveLatencyMs'], stats)
        loaded = self.browser.run(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".filter(n => n.indexOf('/live/') >= 0);")
        self.assertTrue(any(n.endswith('.m4s') for n in loaded), loaded)
        self.assertFalse(any(n.endswith('.ts') for n in loaded), loaded)
        box = self.browser.run(livebrowser.PICTURE_BOX_SCRIPT)
        self.assertIsNotNone(box, 'the video has no size')
        png = self.browser.screenshot_png()
        with open(os.path.join(options.work, 'hls.png'), 'wb') as out:
            out.write(png)
        mean, spread = livebrowser.luma_spread(png, box)
        print('picture luma mean %.1f, spread %.1f' % (mean, spread), flush=True)
        self.assertGreater(spread, 25)

    def test_hls_goes_on_from_a_first_segment_across_a_publishers_return(self):
        """A stream's very first playlist (one whole segment) goes on with
        blocking reloads, not a plain reload a target duration later; and a
        publisher that vanishes and comes back within the reconnect grace
        leaves the page playing."""
        url = self.server.url
        publisher = livebrowser.Publisher(
            self.clip, url + '/live/fresh.ts',
            log_path=os.path.join(options.work, 'publish-fresh.log')).__enter__()
        self.addCleanup(lambda: publisher.stop())
        livebrowser.wait_until(lambda: whole_segments(url, 'fresh') >= 1, 20, 0.05,
                               'the first whole segment')
        self.browser.open(url + '/watch/fresh?player=hls')
        started = wait_for_stats(self.browser, lambda s: s['firstFrameMs'] is not None
                                 or s['state'] != 'loading', 15, 'the first frame')
        self.assertEqual(started['state'], 'playing', started)
        requests = livebrowser.wait_until(
            lambda: (lambda r: r if len(r) >= 2 else None)(self.browser.run(PLAYLIST_REQUESTS)),
            15, 0.05, 'a second playlist request')
        self.assertEqual(requests[0], 'index.m3u8', requests)
        self.assertIn('_HLS_msn=', requests[1], requests)

        # The publisher vanishes (a network break) and comes back.
        publisher.process.popen.kill()
        publisher.process.popen.wait(timeout=15)
        publisher.stop()
        publisher = livebrowser.Publisher(
            self.clip, url + '/live/fresh.ts',
            log_path=os.path.join(options.work, 'publish-fresh.log')).__enter__()
        livebrowser.wait_until(lambda: discontinuities(url, 'fresh') >= 1, 20, 0.1,
                               'the discontinuity of the return')
        frames = read_stats(self.browser)['decodedFrames']
        after = wait_for_stats(self.browser, lambda s: s['decodedFrames'] >= frames + 2 *
                               FramesPerSecond or s['state'] != 'playing', 20,
                               'two seconds of the new publisher')
        self.assertEqual(after['state'], 'playing', after)
        self.assertEqual(after['errors'], 0, after['lastError'])

    def test_a_signed_page_plays_hls_with_its_signature_on_every_request(self):
        secret_file = os.path.join(options.work, 'play-secret')
        with open(secret_file, 'w') as out:
            out.write('hls-page-secret-0123456789\n')
        with livebrowser.LiveServer(options.server, ['--play-secret-file', secret_file],
                                    log_path=os.path.join(options.work, 'signed.log')) as server, \
                livebrowser.Publisher(self.clip, server.url + '/live/cam.ts'):
            livebrowser.wait_until(lambda: server.is_live('cam'), 20, 0.1, 'cam to be live')
            page = subprocess.run([sys.executable, SignUrl, '--secret-file', secret_file,
                                   server.url + '/watch/cam'], capture_output=True, text=True,
                                  check=True, timeout=15).stdout.strip()
            self.browser.open(page + '&player=hls')
            played = wait_for_stats(self.browser, lambda s: s['decodedFrames'] >= FramesPerSecond
                                    or s['state'] != 'playing' and s['state'] != 'loading', 20,
                                    'a second of signed playback')
            self.assertEqual(played['state'], 'playing', played)
            signature = page.split('?', 1)[1]
            loaded = self.browser.run(
                "return performance.getEntriesByType('resource').map(e => e.name)"
                ".filter(n => n.indexOf('/live/') >= 0);")
            self.assertTrue(loaded)
            self.assertEqual([n for n in loaded if signature not in n], [])

    def test_the_page_picks_mpegts_js_where_media_source_exists(self):
        stats = self.play('', 1)
        self.assertEqual(stats['player'], 'mpegts')
        self.assertEqual(stats['errors'], 0, stats['lastError'])
        scripts = self.browser.run(
            "return performance.getEntriesByType('resource').map(e => e.name);")
        self.assertFalse(any(n.endswith('/assets/hls.min.js') for n in scripts),
                         'hls.js is loaded only when it plays')


def main():
    global options
    options, rest = livebrowser.page_test_options(__doc__.splitlines()[0], 150)
    return livebrowser.run_page_tests(rest)


if __name__ == '__main__':
    sys.exit(main())
