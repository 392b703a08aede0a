#!/usr/bin/env python3
"""The player page's choice of player in headless Chromium: /watch/NAME
picks mpegts.js where Media Source Extensions exist, and ?player=hls plays
the stream's LL-HLS through hls.js with the same figures in
window.liveStats. Exits 77 (a CTest skip) when chromium, chromedriver or
ffmpeg are missing.

  hls_page_test.py --server build/default/tools/server/livemedia-server --work /tmp/hls-page
"""

import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livebrowser  # noqa: E402
from watch_page_test import read_stats, stream_is_live, wait_for_stats  # noqa: E402

KeyFrameSeconds = 2
FramesPerSecond = 25

options = None  # set from the command line in main()


def whole_segments(url):
    try:
        with urllib.request.urlopen(url + '/live/cam1/index.m3u8', timeout=10) as response:
            return response.read().decode().count('#EXTINF:')
    except OSError:
        return 0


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
        # hls.js joining a playlist of one segment falls back to a plain
        # reload and waits a few seconds; viewers of a stream that has run
        # for a few seconds never see that.
        livebrowser.wait_until(lambda: whole_segments(cls.server.url) >= 2, 20, 0.1,
                               'two whole segments')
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
