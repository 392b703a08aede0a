#!/usr/bin/env python3
"""The dashboard at / in headless Chromium against livemedia-server: a card
per live stream, a snapshot that shows a picture, and cards that come and
go with their publishers without a reload.

Exit status 77 (CTest's skip) where chromium, chromedriver or ffmpeg is
missing. --screenshot PATH also writes the page as the README shows it.

Usage: dashboard_test.py --server PATH --work DIR [--screenshot PATH]
"""

import argparse
import os
import sys
import unittest
import urllib.request

import livebrowser
from livebrowser import Browser, LiveServer, Publisher, Unavailable, luma_spread, wait_until

SERVER = None
WORK = None
SCREENSHOT = None
WAIT = 30  # seconds any one wait may take

# Where each card's snapshot is, in screenshot pixels, once it has loaded.
CARDS_SCRIPT = """
const s = window.devicePixelRatio || 1;
return [...document.querySelectorAll('#streams article.card')].map((card) => {
  const img = card.querySelector('img');
  const r = img.getBoundingClientRect();
  return {name: card.dataset.name, src: img.getAttribute('src') || '',
          loaded: img.complete && img.naturalWidth > 0,
          fields: Object.fromEntries([...card.querySelectorAll('dd')].map(
              (d) => [d.dataset.field, d.textContent])),
          box: [r.left * s, r.top * s, r.width * s, r.height * s]};
});
"""


class Dashboard(unittest.TestCase):
    def test_cards_come_and_go_with_their_publishers(self):
        clip = livebrowser.make_clip(os.path.join(WORK, 'dashboard.mp4'), seconds=8,
                                     keyint_seconds=1)
        with LiveServer(SERVER, log_path=os.path.join(WORK, 'server.log')) as server, \
                Browser(width=1000, height=700, log_dir=WORK) as browser:
            browser.open(server.url + '/')
            self.assertFalse(browser.run("return document.getElementById('empty').hidden"))
            updates = browser.run('return window.dashboardUpdates')

            with Publisher(clip, server.url + '/live/cam1.ts'), \
                    Publisher(clip, server.url + '/live/cam2.ts') as second:
                # No reload: the page that said nothing is live finds both.
                cards = wait_until(lambda: (lambda c: c if len(c) == 2 and all(
                    x['loaded'] for x in c) else None)(browser.run(CARDS_SCRIPT)),
                    WAIT, 0.2, 'two cards with their snapshots')
                self.assertGreater(browser.run('return window.dashboardUpdates'), updates)
                self.assertEqual([c['name'] for c in cards], ['cam1', 'cam2'])
                self.assertTrue(browser.run("return document.getElementById('empty').hidden"))
                for card in cards:
                    self.assertEqual(card['fields']['video'], 'h264 640x360')
                    self.assertEqual(card['fields']['protocol'], 'http')
                    self.assertRegex(card['src'], r'^/live/cam\d\.jpg\?w=320&g=\d+$')
                # The snapshot refreshes with the group: a new key frame, a new URL.
                first = cards[0]['src']
                wait_until(lambda: browser.run(CARDS_SCRIPT)[0]['src'] != first, WAIT, 0.2,
                           'the next group\'s snapshot')
                cards = wait_until(lambda: (lambda c: c if all(x['loaded'] for x in c)
                                            else None)(browser.run(CARDS_SCRIPT)),
                                   WAIT, 0.2, 'the snapshots to load')
                png = browser.screenshot_png()
                for card in cards:
                    mean, spread = luma_spread(png, card['box'])
                    self.assertGreater(spread, 20, '%s: a blank snapshot (mean %.0f)'
                                       % (card['name'], mean))
                if SCREENSHOT:
                    with open(SCREENSHOT, 'wb') as f:
                        f.write(png)

                # Without scripts the server's page lists the same cards.
                with urllib.request.urlopen(server.url + '/', timeout=5) as response:
                    page = response.read().decode()
                self.assertIn('<article class="card" data-name="cam1">', page)
                self.assertIn('<a href="/watch/cam2">cam2</a>', page)

                second.stop()
                wait_until(lambda: [c['name'] for c in browser.run(CARDS_SCRIPT)] == ['cam1'],
                           WAIT, 0.2, 'the ended stream\'s card to go')
            wait_until(lambda: browser.run("return !document.getElementById('empty').hidden"),
                       WAIT, 0.2, 'the page to say nothing is live')


def main():
    global SERVER, WORK, SCREENSHOT
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--screenshot')
    args, rest = parser.parse_known_args()
    SERVER, WORK, SCREENSHOT = args.server, args.work, args.screenshot
    os.makedirs(WORK, exist_ok=True)
    try:
        livebrowser.find_program(['chromium', 'chromium-browser', 'google-chrome'],
                                 'HALVEX_CHROMIUM')
        livebrowser.find_program(['chromedriver'], 'HALVEX_CHROMEDRIVER')
        livebrowser.find_program(['ffmpeg'], 'HALVEX_FFMPEG')
    except Unavailable as missing:
        print('skipped: %s' % missing)
        return 77
    livebrowser.end_on_signals(280)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
