#!/usr/bin/env python3
"""End-to-end tests of livemedia-server's SRT side, with two independent
SRT clients: FFmpeg (srt://...?streamid=...) and GStreamer (srtsink,
srtsrc).

Everything runs on loopback with ports chosen at run time, and every
process is ended by its pid. The helpers are server_test.py's.

Usage: srt_test.py --server PATH [unittest arguments, e.g. -k Publishers]
"""

import os
import random
import socket
import struct
import subprocess
import sys
import unittest

import server_test as base
from server_test import (DEADLINE, Publisher, Server, Viewer, decode_errors, frame_md5s,
                         run, stream_kinds, video_frames, wait_for)

GOP = 50  # a key frame every 2 s at 25 frames per second
CLIP_SECONDS = 8
# SRT has no end marker, so the ingest takes the end of an SRT publish as a
# body that broke off and drops what the demuxer flushes then: the last
# frames.
SRT_END_FRAMES = 2
# srtsink closes its socket at the end of the stream without waiting for
# what libsrt has not sent yet (it has no linger), so the last few hundred
# milliseconds of a GStreamer publish never leave it; this many frames at
# the most, at the end only.
GSTREAMER_TAIL_FRAMES = 25


def srt_url(port, stream_id, **options):
    query = "".join("&%s=%s" % item for item in options.items())
    return "srt://127.0.0.1:%d?streamid=%s%s" % (port, stream_id, query)


class Client:
    """A client process (ffmpeg, gst-launch-1.0), ended by its pid."""

    def __init__(self, args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL):
        self.args = args
        self.process = subprocess.Popen(args, stdin=stdin, stdout=stdout,
                                        stderr=subprocess.PIPE, text=True)

    def finish(self, timeout=DEADLINE):
        """Waits for the process to end; returns its exit status and stderr."""
        try:
            _, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
            raise AssertionError("%s did not end: %s" % (self.args[0], err))
        return self.process.returncode, err

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


def ffmpeg_publisher(port, clip, stream_id, **options):
    # Without a linger, ffmpeg's close drops what libsrt has not sent yet.
    options.setdefault("linger", 5)
    return Client(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "mpegts",
                   srt_url(port, stream_id, **options)])


def gstreamer_publisher(port, clip, stream_id):
    return Client(["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!",
                   "tsparse", "set-timestamps=true", "!", "srtsink",
                   "uri=srt://127.0.0.1:%d" % port, 'streamid="%s"' % stream_id, "sync=true",
                   "auto-reconnect=false"])


# SRT viewers buffer this long, so that a loaded machine's late
# retransmissions still arrive in time, not as gaps.
VIEWER_LATENCY_MS = 1000


def ffmpeg_viewer(port, stream_id, path, **options):
    options.setdefault("latency", VIEWER_LATENCY_MS * 1000)  # microseconds
    return Client(["ffmpeg", "-v", "error", "-i", srt_url(port, stream_id, **options),
                   "-map", "0", "-c", "copy", "-f", "mpegts", "-y", path])


def transmit_viewer(port, stream_id, path):
    """srt-live-transmit's recording: the server's bytes as they came."""
    with open(path, "wb") as out:
        return Client(["srt-live-transmit", "-q", "-a:no",
                       srt_url(port, stream_id, latency=VIEWER_LATENCY_MS), "file://con"],
                      stdout=out)


def gstreamer_viewer(port, stream_id, path, passphrase=None):
    args = ["gst-launch-1.0", "-q", "srtsrc", "uri=srt://127.0.0.1:%d" % port,
            'streamid="%s"' % stream_id, "auto-reconnect=false",
            "latency=%d" % VIEWER_LATENCY_MS]
    if passphrase:
        args.append("passphrase=" + passphrase)
    # Unbuffered: gst-launch ends on the error of the closed connection, at
    # times before its file sink has written out what it buffered.
    return Client(args + ["!", "filesink", "location=" + path, "buffer-mode=unbuffered"])


def srt_metric(server, name):
    return server.metrics().get('%s{protocol="srt"}' % name, 0)


class Recordings:
    """Checks what viewers recorded against the source clip."""

    def check(self, path, source, source_frames=None, tail_slack=0):
        """The recording decodes cleanly from a key frame, its frames are an
        exact run of the source's from that key frame, to the source's end
        but for `tail_slack` frames. Returns the source frame it starts at."""
        self.assertEqual(decode_errors(path), "", path)
        frames = video_frames(path)
        self.assertTrue(frames, "no video in " + path)
        self.assertTrue(frames[0][0], path + " does not start with a key frame")
        self.assertEqual(stream_kinds(path), ["audio", "video"], path)
        md5s = frame_md5s(path)
        starts = [i for i in range(0, len(source), GOP) if source[i:i + len(md5s)] == md5s]
        self.assertTrue(starts, path + " is no run of the source's frames from a key frame")
        start = starts[0]
        self.assertLessEqual(len(source) - (start + len(md5s)), tail_slack,
                             path + " ends before the source does")
        if source_frames is not None:
            self.assertEqual(frames[0][1], source_frames[start][1],
                             path + " does not carry the publisher's timestamps")
        return start


class Publishers(unittest.TestCase, Recordings):
    """A clip published over SRT (or HTTP) and watched over HTTP-TS and over
    SRT by viewers that join at several phases of the key-frame interval."""

    # Frames into the interval at which the viewers join; a phase not above
    # the one before waits for the next interval.
    PHASES = [3, 30, 15]

    def watch_at_every_phase(self, name, start_publisher, tail_slack=0):
        clip = base.make_clip("srt-clip.ts", CLIP_SECONDS)
        source, source_frames = frame_md5s(clip), video_frames(clip)
        with Server() as server:
            publisher = start_publisher(server, clip, name)
            viewers = []  # (recording, HTTP viewer or client process, raw bytes)
            try:
                server.wait_live(name)
                group = lambda: server.streams().get(name, {}).get("group", {}).get("packets", 0)
                for i, phase in enumerate(self.PHASES):
                    if i > 0 and phase <= self.PHASES[i - 1]:
                        previous = self.PHASES[i - 1]
                        wait_for(lambda: group() < previous, "the next interval")
                    wait_for(lambda: group() >= phase, "a group of %d" % phase)
                    prefix = os.path.join(base.WORK, "%s-%d" % (name, i))
                    http = Viewer(server.port, name, prefix + "-http.ts")
                    http.start()
                    viewers.append((http.path, http, True, 0))
                    viewers.append((prefix + "-ffmpeg.ts",
                                    ffmpeg_viewer(server.srt_port, "play:" + name,
                                                  prefix + "-ffmpeg.ts"), False, 0))
                    viewers.append((prefix + "-gst.ts",
                                    gstreamer_viewer(server.srt_port, "#!::r=%s,m=request" % name,
                                                     prefix + "-gst.ts"), True, 0))
                    wait_for(lambda: server.streams().get(name, {}).get("viewers", 0)
                             == len(viewers), "%d viewers" % len(viewers))
                self.assertEqual(publisher.finish()[0], 0)
            finally:
                publisher.kill()
                for _, viewer, _, _ in viewers:
                    if isinstance(viewer, Client):
                        viewer.finish()
                    else:
                        viewer.join(DEADLINE)
            starts = []
            for path, viewer, raw, viewer_slack in viewers:
                with self.subTest(path):
                    if isinstance(viewer, Viewer):
                        self.assertTrue(viewer.clean_end, viewer.error)
                    # ffmpeg's recordings are remuxed, with timestamps of its own.
                    starts.append(self.check(path, source, source_frames if raw else None,
                                             max(tail_slack, viewer_slack)))
            self.assertEqual(starts[0::3], sorted(starts[0::3]))
            self.assertGreaterEqual(len(set(starts)), 2)
            wait_for(lambda: name not in server.streams(), "the ended stream to go")
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
        return server.stderr

    def test_ffmpeg_publisher(self):
        log = self.watch_at_every_phase(
            "cam1", lambda server, clip, name: ffmpeg_publisher(
                server.srt_port, clip, "publish:" + name), tail_slack=SRT_END_FRAMES)
        self.assertIn("[cam1] publish from srt 127.0.0.1:", log)
        self.assertIn("[cam1] publish broke off", log)

    def test_gstreamer_publisher(self):
        self.watch_at_every_phase(
            "cam2", lambda server, clip, name: gstreamer_publisher(
                server.srt_port, clip, "#!::r=%s,m=publish" % name),
            tail_slack=GSTREAMER_TAIL_FRAMES)

    def test_http_publisher_watched_over_srt(self):
        class HttpPublisher:
            def __init__(self, server, clip, name):
                size = os.path.getsize(clip)
                self.thread = Publisher(server.port, name, clip, rate=size / CLIP_SECONDS * 2)
                self.thread.start()

            def finish(self):
                self.thread.join(DEADLINE)
                return (0 if self.thread.status == 200 else 1), ""

            def kill(self):
                self.thread.join(DEADLINE)

        self.watch_at_every_phase("cam3", HttpPublisher)


class BadInput(unittest.TestCase, Recordings):
    """Hostile and broken callers, while a publisher and viewers go on."""

    REFUSED = [
        # stream id, how it is refused
        ("a/b", "bad_request"),
        ("", "bad_request"),
        ("#!::r=cam1,m=bidirectional", "bad_request"),
        ("play:nosuch", "not_found"),
        ("publish:cam1", "conflict"),
    ]

    def test_garbage_silent_callers_and_bad_ids_harm_no_one(self):
        clip = base.make_clip("srt-clip.ts", CLIP_SECONDS)
        source = frame_md5s(clip)
        with Server("--publish-idle", "1") as server:
            publisher = ffmpeg_publisher(server.srt_port, clip, "publish:cam1")
            viewer = None
            try:
                server.wait_live("cam1")
                http = Viewer(server.port, "cam1", os.path.join(base.WORK, "bad-http.ts"))
                http.start()
                viewer = gstreamer_viewer(server.srt_port, "cam1",
                                          os.path.join(base.WORK, "bad-gst.ts"))
                wait_for(lambda: server.streams()["cam1"]["viewers"] == 2, "two viewers")
                self.assertEqual(srt_metric(server, "livemedia_protocol_connections"), 2)

                # Garbage datagrams: random ones, and ones shaped like the
                # start of a handshake.
                rng = random.Random(5)
                garbage = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                for i in range(3000):
                    if i % 3 == 0:
                        datagram = struct.pack(">IIII", 0x80000000, rng.choice([4, 5]), 0,
                                               rng.getrandbits(32)) + rng.randbytes(
                                                   rng.randint(0, 120))
                    else:
                        datagram = rng.randbytes(rng.randint(0, 1500))
                    garbage.sendto(datagram, ("127.0.0.1", server.srt_port))
                garbage.close()

                # A caller that never sends data is ended after --publish-idle.
                silent = Client(["gst-launch-1.0", "-q", "fdsrc", "fd=0", "!", "srtsink",
                                 "uri=srt://127.0.0.1:%d" % server.srt_port,
                                 "streamid=publish:silent"], stdin=subprocess.PIPE)
                try:
                    wait_for(lambda: srt_metric(server, "livemedia_protocol_connections") == 3,
                             "the silent caller")
                    wait_for(lambda: srt_metric(server, "livemedia_protocol_connections") == 2,
                             "the silent caller to be ended")
                finally:
                    silent.kill()

                # Callers refused in their handshake.
                before = server.metrics()
                for stream_id, reason in self.REFUSED:
                    with self.subTest(stream_id):
                        status, _ = ffmpeg_viewer(server.srt_port, stream_id, os.devnull).finish()
                        self.assertNotEqual(status, 0)
                after = server.metrics()
                self.assertEqual(srt_metric(server, "livemedia_protocol_refusals_total") -
                                 before['livemedia_protocol_refusals_total{protocol="srt"}'],
                                 len(self.REFUSED))
                for reason in set(reason for _, reason in self.REFUSED):
                    key = 'livemedia_refusals_total{reason="%s"}' % reason
                    self.assertEqual(after[key] - before[key],
                                     sum(1 for _, r in self.REFUSED if r == reason), reason)
                self.assertEqual(publisher.finish()[0], 0)
                http.join(DEADLINE)
                viewer.finish()
            finally:
                publisher.kill()
                if viewer:
                    viewer.kill()
            self.assertTrue(http.clean_end, http.error)
            self.check(http.path, source, tail_slack=SRT_END_FRAMES)
            self.check(os.path.join(base.WORK, "bad-gst.ts"), source, tail_slack=SRT_END_FRAMES)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
            self.assertIn("[silent] srt publisher", server.stderr)
            self.assertIn("refused 1409 (the stream is live already): stream id 'publish:cam1'",
                          server.stderr)

    def test_only_callers_with_the_passphrase_get_in(self):
        clip = base.make_clip("srt-clip.ts", CLIP_SECONDS)
        source = frame_md5s(clip)
        secret = "correct horse battery staple"
        path = os.path.join(base.WORK, "passphrase")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(secret + "\n")
        with Server("--srt-passphrase-file", path) as server:
            for label, options in (("none", {}), ("another", {"passphrase": "wrong horse battery"})):
                with self.subTest(label):
                    status, _ = ffmpeg_publisher(server.srt_port, clip, "publish:cam1",
                                                 **options).finish()
                    self.assertNotEqual(status, 0)
            self.assertEqual(server.streams(), {})
            publisher = ffmpeg_publisher(server.srt_port, clip, "publish:cam1", passphrase=secret)
            recording = os.path.join(base.WORK, "secret-gst.ts")
            viewer = None
            try:
                server.wait_live("cam1")
                status, _ = ffmpeg_viewer(server.srt_port, "play:cam1", os.devnull).finish()
                self.assertNotEqual(status, 0)
                viewer = gstreamer_viewer(server.srt_port, "play:cam1", recording, secret)
                self.assertEqual(publisher.finish()[0], 0)
                viewer.finish()
            finally:
                publisher.kill()
                if viewer:
                    viewer.kill()
            self.check(recording, source, tail_slack=SRT_END_FRAMES)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


class SlowViewer(unittest.TestCase, Recordings):
    def test_a_stalled_srt_viewer_is_cut_and_slows_no_one(self):
        # Between the stalled reader and the server's queue sit its pipe, its
        # receive buffer and the server's send buffer: some 2.3 MB, 5 to 9 s
        # of this clip, and the cut must come before the clip ends even when
        # a loaded machine starts the stalled reader late.
        clip = base.make_clip("noise-20.ts", 20, noise=True)
        source = frame_md5s(clip)
        with Server("--viewer-queue", str(1536 * 1024)) as server:
            publisher = ffmpeg_publisher(server.srt_port, clip, "publish:cam1")
            stalled = None
            try:
                server.wait_live("cam1")
                fast = Viewer(server.port, "cam1", os.path.join(base.WORK, "fast.ts"))
                fast.start()
                # Its output pipe is never read: once it is full, ffmpeg stops
                # reading, its small receive buffer fills, and then the
                # server's send buffer.
                stalled = subprocess.Popen(
                    ["ffmpeg", "-v", "quiet", "-i",
                     srt_url(server.srt_port, "play:cam1", rcvbuf=65536), "-c", "copy",
                     "-f", "mpegts", "pipe:1"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                wait_for(lambda: server.metrics()["livemedia_viewers_cut_slow_total"] == 1,
                         "the stalled viewer to be cut", timeout=DEADLINE)
                self.assertEqual(publisher.finish()[0], 0)
                fast.join(DEADLINE)
            finally:
                publisher.kill()
                if stalled:
                    stalled.kill()
                    stalled.communicate()
            self.assertTrue(fast.clean_end, fast.error)
            self.check(fast.path, source, tail_slack=SRT_END_FRAMES)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
            self.assertIn("[cam1] viewer srt 127.0.0.1:", server.stderr)


class Stopping(unittest.TestCase):
    def test_sigterm_with_srt_publishers_and_viewers_attached_exits_zero_at_once(self):
        clip = base.make_clip("srt-clip.ts", CLIP_SECONDS)
        with Server() as server:
            clients = [ffmpeg_publisher(server.srt_port, clip, "publish:cam1"),
                       gstreamer_publisher(server.srt_port, clip, "publish:cam2")]
            try:
                server.wait_live("cam1")
                server.wait_live("cam2")
                clients += [ffmpeg_viewer(server.srt_port, "play:cam1", os.devnull),
                            gstreamer_viewer(server.srt_port, "cam2", os.devnull)]
                http = Viewer(server.port, "cam1", os.path.join(base.WORK, "term-http.ts"))
                http.start()
                wait_for(lambda: sum(s["viewers"] for s in server.streams().values()) == 3,
                         "three viewers")
                status, seconds = server.stop(timeout=10)
                self.assertEqual(status, 0, server.stderr)
                self.assertLess(seconds, 5)
                # Every client sees its connection end.
                for client in clients:
                    client.finish()
                http.join(DEADLINE)
                self.assertFalse(http.is_alive())
            finally:
                for client in clients:
                    client.kill()


class CommandLine(unittest.TestCase):
    CASES = [
        # label, arguments, exit status, what standard error says
        ("no port", ["--srt", "127.0.0.1"], 2, "--srt takes ADDR:PORT or off"),
        ("a host name", ["--srt", "localhost:8890"], 2, "not an IP address"),
        ("latency out of range", ["--srt-latency", "-1"], 2, "--srt-latency"),
        ("a short passphrase", ["--srt-passphrase", "short"], 2, "10 to 79 characters"),
        ("no passphrase file", ["--srt-passphrase-file", "/nonexistent/secret"], 2,
         "cannot read a passphrase from '/nonexistent/secret'"),
        ("both passphrases", ["--srt-passphrase", "0123456789", "--srt-passphrase-file",
                              "/dev/null"], 2, "excludes"),
    ]

    def test_bad_usage_exits_2_a_taken_port_1_and_help_shows_the_defaults(self):
        for label, args, status, message in self.CASES:
            with self.subTest(label):
                result = run([base.SERVER, "--http", "127.0.0.1:0"] + args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
        with Server() as server:
            result = run([base.SERVER, "--http", "127.0.0.1:0", "--rtmp", "off",
                          "--srt", "127.0.0.1:%d" % server.srt_port])
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("cannot listen on srt://127.0.0.1:%d" % server.srt_port, result.stderr)
            self.assertEqual(server.stop()[0], 0, server.stderr)
        with Server("--srt", "off") as server:
            self.assertIsNone(server.srt_port)
            self.assertEqual(server.stop()[0], 0, server.stderr)
        help_text = run([base.SERVER, "--help"]).stdout
        # Each option's entry: its line, then its help indented below.
        lines = help_text.splitlines()
        for option, default in (("--srt ", "127.0.0.1:8890"), ("--srt-latency", "120")):
            at = next(i for i, l in enumerate(lines) if l.strip().startswith(option))
            entry = [lines[at]] + [l for l in lines[at + 1:at + 5] if l.startswith("      ")]
            self.assertIn(default, " ".join(entry))
        self.assertIn("--srt-passphrase-file", help_text)


def main():
    return base.run_tests("livemedia-srt-test-", ("ffmpeg", "ffprobe", "gst-launch-1.0"), GOP)



if __name__ == "__main__":
    sys.exit(main())
