#!/usr/bin/env python3
"""End-to-end tests of the join's audio: what a late viewer hears from its
first picture on, with the clients people use for a fast start.

A clip with B-frames and 64 kbit/s AAC, published as the README publishes
(FFmpeg's muxer sends its audio in bursts of some 0.37 s), is joined at
several phases of its key-frame interval by a plain recorder, by FFmpeg with
a low probe (with and without `-fflags nobuffer`) and by mpv. Every
recording must start at a key frame with the source's frames and carry the
source's audio packets once each, in order, to the end; the plain
recorder's (the server's bytes as sent) must start its audio within 0.1 s of
its first picture, and mpv must not find audio and video apart.

Usage: audio_join_test.py --server PATH [--work DIR] [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

import server_test as base
from server_test import Server, Viewer, assert_exact_recording, frame_md5s, run, wait_for

FPS = 25
GOP = 25
SECONDS = 7
LOW_PROBE = ["-probesize", "32", "-analyzeduration", "0"]
CLIENTS = [("buffered", LOW_PROBE), ("nobuffer", ["-fflags", "nobuffer"] + LOW_PROBE)]
# How far a recording's first audio may be from its first picture.
AUDIO_START_TOLERANCE_S = 0.1


def make_clip(path):
    """H.264 with B-frames (libx264's veryfast) and AAC, one key frame a second."""
    if os.path.exists(path):
        return path
    result = run(["ffmpeg", "-v", "error", "-y",
                  "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=%d:duration=%d" % (FPS, SECONDS),
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % SECONDS,
                  "-c:v", "libx264", "-preset", "veryfast", "-g", str(GOP), "-keyint_min", str(GOP),
                  "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
                  "-shortest", path])
    if result.returncode != 0:
        raise RuntimeError("ffmpeg cannot make the clip: " + result.stderr)
    return path


def packets(path, kind):
    """(pts_time, data hash) of every packet of the first stream of `kind`."""
    result = run(["ffprobe", "-v", "error", "-select_streams", kind + ":0", "-show_data_hash", "MD5",
                  "-show_entries", "packet=pts_time,data_hash", "-of", "json", path])
    return [(float(p["pts_time"]), p["data_hash"])
            for p in json.loads(result.stdout or "{}").get("packets", [])
            if "pts_time" in p and "data_hash" in p]


class AudioJoin(unittest.TestCase):
    """Late viewers hear the stream from their first picture on."""

    def assert_audio_from_the_picture(self, recording, source_audio, timed=True):
        """The source's audio once each, in order, to the end; and with
        `timed`, from within the tolerance of the first picture. FFmpeg's
        low-probe remux times each stream afresh (a run saw it move the audio
        0.1 s against the picture the server sent with it), so only the
        server's own bytes are timed."""
        audio = packets(recording, "a")
        video = packets(recording, "v")
        self.assertTrue(audio, recording + " has no audio")
        hashes = [h for _, h in audio]
        source_hashes = [h for _, h in source_audio]
        start = source_hashes.index(hashes[0]) if hashes[0] in source_hashes else -1
        self.assertGreaterEqual(start, 0, recording + "'s first audio is not the source's")
        # Once each, in order, to the end: a gap or a repeat breaks the run.
        self.assertEqual(hashes, source_hashes[start:start + len(hashes)], recording)
        self.assertEqual(start + len(hashes), len(source_hashes), recording + " lost the end")
        if not timed:
            return
        picture = min(t for t, _ in video)
        self.assertLessEqual(abs(audio[0][0] - picture), AUDIO_START_TOLERANCE_S,
                             "%s: audio starts at %.3f s, the picture at %.3f s"
                             % (recording, audio[0][0], picture))

    def test_viewers_at_several_phases_hear_it_from_their_first_picture(self):
        work = base.WORK
        clip = make_clip(os.path.join(work, "bframes.mp4"))
        source = frame_md5s(clip)
        # As the publisher sends it: AAC in ADTS, as MPEG-TS carries it.
        carried = os.path.join(work, "bframes.ts")
        run(["ffmpeg", "-v", "error", "-y", "-i", clip, "-c", "copy", "-f", "mpegts", carried])
        source_audio = packets(carried, "a")
        with Server() as server:
            url = server.url("/live/cam1.ts")
            publisher = subprocess.Popen(
                ["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "mpegts", url],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            clients, viewers = [], []
            try:
                # Group sizes to join at: early, middle and late in an interval,
                # then early again in the next.
                phases = [2, 12, 22, 5]
                for i, phase in enumerate(phases):
                    if i > 0 and phase <= phases[i - 1]:
                        previous = phases[i - 1]
                        wait_for(lambda: server.streams().get("cam1", {}).get(
                            "group", {}).get("packets", 99) < previous, "the next interval")
                    wait_for(lambda: server.streams().get("cam1", {}).get("group", {})
                             .get("packets", 0) >= phase, "a group of %d" % phase)
                    viewer = Viewer(server.port, "cam1", os.path.join(work, "raw-%d.ts" % i))
                    viewer.start()
                    viewers.append(viewer)
                    for name, flags in CLIENTS:
                        path = os.path.join(work, "%s-%d.ts" % (name, i))
                        clients.append((path, subprocess.Popen(
                            ["ffmpeg", "-v", "error", "-y"] + flags + ["-i", url, "-c", "copy",
                                                                       "-f", "mpegts", path],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)))
                    log = os.path.join(work, "mpv-%d.log" % i)
                    with open(log, "w") as out:
                        clients.append((log, subprocess.Popen(
                            ["mpv", "--no-config", "--vo=null", "--ao=null", "--really-quiet=no",
                             "--msg-level=all=warn", url],
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)))
                    viewer.first_bytes.wait(base.DEADLINE)
                self.assertEqual(publisher.wait(base.DEADLINE), 0, publisher.stderr.read())
                for path, process in clients:
                    self.assertEqual(process.wait(base.DEADLINE), 0, path)
            finally:
                for process in [publisher] + [p for _, p in clients]:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
            for viewer in viewers:
                viewer.join(base.DEADLINE)
                self.assertTrue(viewer.clean_end, "%s: %s" % (viewer.path, viewer.error))
            for path, _ in clients:
                with self.subTest(os.path.basename(path)):
                    if path.endswith(".log"):
                        with open(path) as f:
                            self.assertNotIn("desynchronisation", f.read().lower(), path)
                        continue
                    # FFmpeg's copy starts its timestamps afresh: frames only.
                    assert_exact_recording(self, path, source)
                    self.assert_audio_from_the_picture(path, source_audio, timed=False)
            for viewer in viewers:
                with self.subTest(os.path.basename(viewer.path)):
                    assert_exact_recording(self, viewer.path, source)
                    self.assert_audio_from_the_picture(viewer.path, source_audio)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


if __name__ == "__main__":
    if shutil.which("mpv") is None:
        print("skipped: mpv is not installed")
        sys.exit(0)
    # server_test's main sets its globals and runs this module's cases.
    sys.exit(base.main())
