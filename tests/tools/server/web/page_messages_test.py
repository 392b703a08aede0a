#!/usr/bin/env python3
"""What the player page says when it cannot play: in headless Chromium
through chromedriver against a livemedia-server on loopback. Exits 77 (a
CTest skip) when chromium, chromedriver or ffmpeg are missing.

  page_messages_test.py --server build/default/tools/server/livemedia-server \
      --work /tmp/page-messages
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livebrowser  # noqa: E402

SkipCode = 77
options = None  # set from the command line in main()

MESSAGE = ("const m = document.getElementById('message');"
           "return m.hidden ? null : {text: m.textContent, "
           "links: Array.from(m.querySelectorAll('a')).map(a => [a.textContent, a.getAttribute('href')])};")


class PageMessages(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        os.makedirs(options.work, exist_ok=True)
        cls.server = livebrowser.LiveServer(options.server,
                                            log_path=os.path.join(options.work, 'server.log'))
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.close)
        cls.browser = livebrowser.Browser(log_dir=options.work).__enter__()
        cls.addClassCleanup(cls.browser.close)

    def decided(self, path):
        self.browser.open(self.server.url + path)
        livebrowser.wait_until(
            lambda: self.browser.run('return window.liveStats.state') != 'loading',
            15, 0.05, 'the page to decide')
        return self.browser.run('return window.liveStats;'), self.browser.run(MESSAGE)

    def test_a_name_that_breaks_the_rules_gets_the_pages_own_message(self):
        stats, message = self.decided('/watch/bad%20name')
        self.assertEqual(stats['state'], 'unknown', stats)
        self.assertIn('not a stream name', message['text'])

    def test_a_name_not_live_links_to_the_list(self):
        stats, message = self.decided('/watch/nobody-here')
        self.assertEqual(stats['state'], 'unknown', stats)
        self.assertIn('nobody-here', message['text'])
        self.assertIn(['see all streams', '/'], message['links'])

    def test_a_codec_the_browser_cannot_play_is_named_without_a_useless_reload(self):
        hevc = os.path.join(options.work, 'hevc.mp4')
        ffmpeg = livebrowser.find_program(['ffmpeg'], 'HALVEX_FFMPEG')
        made = subprocess.run([
            ffmpeg, '-hide_banner', '-loglevel', 'error', '-y',
            '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=6',
            '-c:v', 'libx265', '-preset', 'ultrafast', '-g', '25', '-pix_fmt', 'yuv420p',
            '-x265-params', 'log-level=error', hevc], timeout=120)
        if made.returncode != 0:
            self.skipTest('ffmpeg cannot encode H.265 here')
        self.browser.open(self.server.url + '/watch/none')
        if self.browser.run("return MediaSource.isTypeSupported('video/mp4; codecs=\"hvc1.1.6.L93.B0\"');"):
            self.skipTest('this browser plays H.265')
        url = self.server.url + '/live/hevc.ts'
        with livebrowser.Publisher(hevc, url, log_path=os.path.join(options.work, 'publish.log')):
            livebrowser.wait_until(lambda: livebrowser.stream_is_live(url), 15, 0.1, 'the stream to be live')
            stats, message = self.decided('/watch/hevc')
        self.assertEqual(stats['state'], 'error', stats)
        self.assertIn('H.265', message['text'])
        self.assertIn(url, message['text'])
        self.assertNotIn('Reload', message['text'])


class PageThroughReconnect(unittest.TestCase):
    """A publisher that vanishes and comes back within the reconnect grace:
    the page plays on and never says the stream ended."""

    def test_the_page_plays_on_across_a_publishers_reconnect(self):
        clip = livebrowser.make_clip(os.path.join(options.work, 'reconnect.mp4'), seconds=8,
                                     keyint_seconds=1)
        log = os.path.join(options.work, 'server-reconnect.log')
        with livebrowser.LiveServer(options.server, log_path=log) as server, \
                livebrowser.Browser(log_dir=options.work) as browser:
            url = server.url + '/live/cam1.ts'
            first = livebrowser.Publisher(clip, url, log_path=os.path.join(options.work, 'first.log'))
            first.__enter__()
            try:
                livebrowser.wait_until(lambda: livebrowser.stream_is_live(url), 15, 0.1, 'live')
                browser.open(server.url + '/watch/cam1')
                stats = lambda: browser.run('return window.liveStats;')  # noqa: E731
                livebrowser.wait_until(lambda: stats()['decodedFrames'] > 25, 15, 0.1, 'playback')
                # Gone without a word, as a publisher whose network broke.
                first.process.popen.kill()
                first.process.popen.wait(timeout=10)
            finally:
                first.stop()
            at_break = stats()['decodedFrames']
            states = set()
            with livebrowser.Publisher(clip, url, log_path=os.path.join(options.work, 'second.log')):
                def played_on():
                    now = stats()
                    states.add(now['state'])
                    return now['decodedFrames'] > at_break + 50
                livebrowser.wait_until(played_on, 30, 0.05, 'playback after the reconnect')
            self.assertEqual(states - {'playing'}, set(), states)
            self.assertEqual(stats()['errors'], 0, stats()['lastError'])
        with open(log) as f:
            self.assertIn('[cam1] the publisher is back', f.read())


def main():
    global options
    options, rest = livebrowser.page_test_options(__doc__.splitlines()[0], 150)
    return livebrowser.run_page_tests(rest)


if __name__ == '__main__':
    sys.exit(main())
