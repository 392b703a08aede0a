#!/usr/bin/env python3
"""The player page in a real browser: headless Chromium through chromedriver
against a livemedia-server on loopback, with ffmpeg publishing a clip made
here. Exits 77 (a CTest skip) when chromium, chromedriver or ffmpeg are
missing.

  watch_page_test.py --server build/default/tools/server/livemedia-server \
      --work /tmp/web-test [--loads 10]
"""

import os
import statistics
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livebrowser  # noqa: E402


# What the test holds the page to. The benchmark reports the real figures;
# these bounds sit well above them, so a busy CI machine does not fail the
# test, and well below what a fault gives: a page that starts without the
# group waits some 1 s for the next key frame (2 s interval), and one that
# never catches up stays a whole group behind.
MedianFirstFrameBoundMs = 700
MedianLatencyBoundMs = 1000
DroppedFramesBound = 5
KeyFrameSeconds = 2
FramesPerSecond = 25

options = None  # set from the command line in main()


def read_stats(browser):
    return browser.run('return window.liveStats;')


# Counts the page's requests for the stream, before its own scripts run.
COUNT_STREAM_REQUESTS = """
window.streamRequests = 0;
const fetchBefore = window.fetch;
window.fetch = function (resource, init) {
  if (String(resource && resource.url || resource).indexOf('/live/') >= 0) window.streamRequests += 1;
  return fetchBefore.apply(this, arguments);
};
const openBefore = XMLHttpRequest.prototype.open;
XMLHttpRequest.prototype.open = function (method, url) {
  if (String(url).indexOf('/live/') >= 0) window.streamRequests += 1;
  return openBefore.apply(this, arguments);
};
"""


def live_requests(browser):
    """How many times the page asked for the stream: one, unless it loops."""
    return browser.run('return window.streamRequests;')


def wait_for_stats(browser, condition, timeout, what):
    return livebrowser.wait_until(lambda: (lambda s: s if condition(s) else None)(
        read_stats(browser)), timeout, 0.05, what)


stream_is_live = livebrowser.stream_is_live


class WatchPage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        work = options.work
        os.makedirs(work, exist_ok=True)
        cls.clip = livebrowser.make_clip(os.path.join(work, 'clip.mp4'),
                                         seconds=12, keyint_seconds=KeyFrameSeconds,
                                         fps=FramesPerSecond)
        cls.server = livebrowser.LiveServer(options.server,
                                            log_path=os.path.join(work, 'server.log'))
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.close)
        cls.publisher = cls.publish('cam1')
        cls.browser = livebrowser.Browser(log_dir=work).__enter__()
        cls.addClassCleanup(cls.browser.close)
        cls.browser.add_init_script(COUNT_STREAM_REQUESTS)

    @classmethod
    def publish(cls, name):
        publisher = livebrowser.Publisher(
            cls.clip, cls.server.url + '/live/%s.ts' % name,
            log_path=os.path.join(options.work, 'publish-%s.log' % name)).__enter__()
        cls.addClassCleanup(publisher.stop)
        livebrowser.wait_until(lambda: stream_is_live(cls.server.url + '/live/%s.ts' % name),
                               15, 0.1, '%s to be live' % name)
        return publisher

    def play(self, name, seconds):
        """Loads the page and returns its figures after seconds of playback."""
        self.browser.open(self.server.url + '/watch/' + name)
        started = wait_for_stats(self.browser, lambda s: s['firstFrameMs'] is not None
                                 or s['state'] != 'loading', 10, 'the first frame')
        self.assertEqual(started['state'], 'playing', started)
        until = started['firstFrameMs'] + seconds * 1000
        livebrowser.wait_until(
            lambda: self.browser.run('return performance.now();') >= until,
            seconds + 5, 0.1, '%s s of playback' % seconds)
        return read_stats(self.browser)

    def test_plays_at_once_and_close_to_live(self):
        runs = []
        for load in range(options.loads):
            with self.subTest(load=load):
                # Spread the loads over the key-frame interval: the group a
                # viewer gets is as old as the phase it joins at.
                time.sleep((load * 0.37) % KeyFrameSeconds)
                stats = self.play('cam1', 5)
                runs.append(stats)
                print('load %d: %s' % (load, {k: stats[k] for k in (
                    'firstFrameMs', 'latencyAtFirstFrameMs', 'liveLatencyMs',
                    'decodedFrames', 'droppedFrames', 'stalls', 'errors',
                    'catchUpSeeks', 'maxFrameGapMs')}), flush=True)
                self.assertEqual(stats['errors'], 0, stats['lastError'])
                self.assertLessEqual(stats['droppedFrames'], DroppedFramesBound, stats)
                # Five seconds of playback at 25 frames/s, give or take the
                # frames the catch-up jumps over.
                self.assertGreaterEqual(stats['decodedFrames'], 4 * FramesPerSecond, stats)
        self.assertEqual(len(runs), options.loads)
        first = statistics.median(r['firstFrameMs'] for r in runs)
        latency = statistics.median(r['liveLatencyMs'] for r in runs)
        print('median first frame %.0f ms, median behind live after 5 s %.0f ms'
              % (first, latency), flush=True)
        self.assertLessEqual(first, MedianFirstFrameBoundMs)
        self.assertLessEqual(latency, MedianLatencyBoundMs)

    def test_never_stalls_whatever_the_audio_burst(self):
        # FFmpeg's muxer sends AAC in PES packets of some 0.37 s at 64 kbit/s
        # and 0.18 s at 128 kbit/s: the page must stay behind the longer
        # step. The README's clip, published as the README does (looped
        # here, so that it lasts for every load), and the test's clip with
        # both audio bitrates.
        work = options.work
        publishers = [
            ('readme', livebrowser.make_readme_clip(os.path.join(work, 'readme.mp4'))),
            ('audio64', livebrowser.make_clip(os.path.join(work, 'audio64.mp4'), seconds=12,
                                              keyint_seconds=KeyFrameSeconds, audio_kbps=64)),
            ('audio128', livebrowser.make_clip(os.path.join(work, 'audio128.mp4'), seconds=12,
                                               keyint_seconds=KeyFrameSeconds, audio_kbps=128)),
        ]
        for name, clip in publishers:
            with self.subTest(publisher=name), livebrowser.Publisher(
                    clip, self.server.url + '/live/%s.ts' % name,
                    log_path=os.path.join(work, 'publish-%s.log' % name)):
                livebrowser.wait_until(lambda: stream_is_live(self.server.url + '/live/%s.ts' % name),
                                       15, 0.1, '%s to be live' % name)
                for load in range(options.burst_loads):
                    time.sleep((load * 0.61) % KeyFrameSeconds)
                    stats = self.play(name, 4)
                    print('%s load %d: %s' % (name, load, {k: stats[k] for k in (
                        'firstFrameMs', 'liveLatencyMs', 'burstMs', 'targetLatencyMs',
                        'stalls', 'errors', 'catchUpSeeks', 'maxFrameGapMs')}), flush=True)
                    self.assertEqual(stats['errors'], 0, stats['lastError'])
                    self.assertEqual(stats['stalls'], 0, stats)
                    # Each jump freezes the picture while the browser decodes
                    # up to the new position, and that freeze is distance
                    # behind again: the step onto the playable media at the
                    # first frame, the start-up's jump, perhaps one more,
                    # and the rest played away, not jumped after. A join
                    # late in a group (0.8 s behind at its first frame) may
                    # take one more than that; the jumping that each freeze
                    # fed made five or six.
                    self.assertLessEqual(stats['catchUpSeeks'], 4, stats)

    def test_screenshot_shows_the_picture(self):
        self.play('cam1', 2)
        box = self.browser.run(livebrowser.PICTURE_BOX_SCRIPT)
        self.assertIsNotNone(box, 'the video has no size')
        png = self.browser.screenshot_png()
        with open(os.path.join(options.work, 'watch.png'), 'wb') as out:
            out.write(png)
        mean, spread = livebrowser.luma_spread(png, box)
        print('picture luma mean %.1f, spread %.1f' % (mean, spread), flush=True)
        # The test pattern spans black to white in bars and gradients; a
        # blank or single-colour frame has a spread near 0.
        self.assertGreater(spread, 25)

    def test_unknown_name_shows_a_message_once(self):
        # A valid name that is not live: the page gets the server's 404 for
        # the stream (page_messages_test.py has names that break the rules).
        self.browser.open(self.server.url + '/watch/nobody-here')
        stats = wait_for_stats(self.browser, lambda s: s['state'] != 'loading',
                               10, 'the page to decide')
        self.assertEqual(stats['state'], 'unknown', stats)
        self.assertEqual(stats['errors'], 0, stats)
        message = self.browser.run(
            "const m = document.getElementById('message');"
            "return m.hidden ? '' : m.textContent;")
        self.assertIn('nobody-here', message)
        # No retry loop: a while later it has still asked once.
        time.sleep(1.5)
        self.assertEqual(live_requests(self.browser), 1)

    def test_ended_stream_shows_a_message_and_a_return_plays(self):
        publisher = self.publish('cam2')
        self.play('cam2', 1)
        publisher.stop()
        stats = wait_for_stats(self.browser, lambda s: s['state'] != 'playing', 10,
                               'the page to see the end')
        self.assertEqual(stats['state'], 'ended', stats)
        self.assertEqual(stats['errors'], 0, stats['lastError'])
        time.sleep(1.5)
        self.assertEqual(live_requests(self.browser), 1, 'the page asked again')
        self.assertEqual(read_stats(self.browser)['errors'], 0)

        # The publisher comes back: a reload plays it.
        self.publish('cam2')
        stats = self.play('cam2', 1)
        self.assertEqual(stats['state'], 'playing', stats)
        self.assertEqual(stats['errors'], 0, stats['lastError'])


def main():
    global options
    def add_arguments(parser):
        parser.add_argument('--loads', type=int, default=10, help='page loads to measure')
        parser.add_argument('--burst-loads', type=int, default=3,
                            help='page loads for each publisher of the burst test')
    options, rest = livebrowser.page_test_options(__doc__.splitlines()[0], 240, add_arguments)
    return livebrowser.run_page_tests(rest)


if __name__ == '__main__':
    sys.exit(main())
