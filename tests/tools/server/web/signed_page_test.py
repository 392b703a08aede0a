#!/usr/bin/env python3
"""The player page with a signed URL in headless Chromium: against a
livemedia-server that needs signed play URLs, the page of a URL that
sign-url.py signed plays, and the page of an unsigned one says so.
Exits 77 (a CTest skip) when chromium, chromedriver or ffmpeg are missing.

  signed_page_test.py --server PATH --work DIR
"""

import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livebrowser  # noqa: E402
from livebrowser import Browser, LiveServer, Publisher, Unavailable, wait_until  # noqa: E402

SECRET = "page-secret-0123456789"
SIGN_URL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                        "tools", "server", "sign-url.py")
WAIT = 30
SERVER = None
WORK = None


def stats(browser):
    return browser.run("return window.liveStats;")


class SignedPage(unittest.TestCase):
    def test_a_signed_page_plays_and_an_unsigned_one_is_refused(self):
        clip = livebrowser.make_clip(os.path.join(WORK, "signed.mp4"), seconds=6,
                                     keyint_seconds=1)
        secret_file = os.path.join(WORK, "secret")
        with open(secret_file, "w") as f:
            f.write(SECRET + "\n")
        with LiveServer(SERVER, ["--play-secret-file", secret_file],
                        log_path=os.path.join(WORK, "server.log")) as server, \
                Publisher(clip, server.url + "/live/cam.ts"), \
                Browser(log_dir=WORK) as browser:
            wait_until(lambda: server.is_live("cam"), WAIT, 0.1, "cam to be live")
            url = subprocess.run([sys.executable, SIGN_URL, "--secret-file", secret_file,
                                  "--ttl", "300", server.url + "/watch/cam"],
                                 capture_output=True, text=True, check=True,
                                 timeout=WAIT).stdout.strip()
            browser.open(url)
            playing = wait_until(lambda: (lambda s: s if s and s["decodedFrames"] > 0
                                          or s and s["state"] not in ("loading", "playing")
                                          else None)(stats(browser)),
                                 WAIT, 0.1, "the signed page to play")
            self.assertEqual(playing["state"], "playing", playing)

            browser.open(server.url + "/watch/cam")
            refused = wait_until(lambda: (lambda s: s if s and s["state"] != "loading"
                                          else None)(stats(browser)),
                                 WAIT, 0.1, "the unsigned page to give up")
            self.assertEqual(refused["state"], "forbidden", refused)
            self.assertIn("does not let you watch",
                          browser.run("return document.getElementById('message').textContent"))


def main():
    global SERVER, WORK
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True)
    args, rest = parser.parse_known_args()
    SERVER, WORK = args.server, args.work
    os.makedirs(WORK, exist_ok=True)
    try:
        livebrowser.find_program(["chromium", "chromium-browser", "google-chrome"],
                                 "HALVEX_CHROMIUM")
        livebrowser.find_program(["chromedriver"], "HALVEX_CHROMEDRIVER")
        livebrowser.find_program(["ffmpeg"], "HALVEX_FFMPEG")
    except Unavailable as e:
        print("skipped: %s" % e)
        return 77
    livebrowser.end_on_signals(280)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
