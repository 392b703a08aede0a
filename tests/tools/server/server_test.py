#!/usr/bin/env python3
"""End-to-end tests of livemedia-server, driven as users drive it.

Every server, publisher and viewer here runs on loopback with ports chosen
at run time; every process is ended by its pid. Clips are made with the
ffmpeg command, and what viewers record is judged with ffmpeg and ffprobe.

Usage: server_test.py --server PATH [unittest arguments, e.g. -k Joins]
"""

import argparse
import hashlib
import http.client
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = None
WORK = None
FPS = 25
GOP = 25  # frames per key-frame interval: one second
DEADLINE = 60  # seconds any one wait may take, even under sanitizers


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=DEADLINE, **kwargs)


def make_clip(name, seconds, noise=False):
    """An H.264 + AAC MPEG-TS clip with a key frame every GOP frames."""
    path = os.path.join(WORK, name)
    if os.path.exists(path):
        return path
    video = "testsrc=size=320x240:rate=%d" % FPS
    if noise:  # incompressible: a few Mbit/s
        video += ",noise=alls=60:allf=t"
    result = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", video,
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                  "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                  "-g", str(GOP), "-keyint_min", str(GOP), "-sc_threshold", "0",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
                  "-shortest", "-f", "mpegts", path])
    if result.returncode != 0:
        raise RuntimeError("ffmpeg cannot make the clip: " + result.stderr)
    return path


def frame_md5s(path):
    """The decoded video frames' checksums, in order."""
    result = run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0",
                  "-f", "framemd5", "-"])
    return [line.split(",")[-1].strip() for line in result.stdout.splitlines()
            if line and not line.startswith("#")]


def decode_errors(path):
    return run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"]).stderr


def video_frames(path):
    """(key_frame, pts) of every decoded video frame."""
    result = run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                  "-show_entries", "frame=key_frame,pts", "-of", "csv=p=0", path])
    frames = []
    for line in result.stdout.splitlines():
        fields = line.strip().split(",")
        if len(fields) >= 2 and fields[0] != "":
            frames.append((fields[0] == "1", int(fields[1]) if fields[1] else None))
    return frames


def stream_kinds(path):
    result = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                  "-of", "csv=p=0", path])
    return sorted(set(result.stdout.split()))


def wait_for(condition, what, timeout=20.0):
    """Polls `condition` until it returns something true."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Server:
    """A livemedia-server process on a port of its own choosing."""

    def __init__(self, *args, wrapper=()):
        args = list(args)
        # RTMP and SRT on free ports too: their defaults are one port for all.
        if "--rtmp" not in args:
            args += ["--rtmp", "127.0.0.1:0"]
        if "--srt" not in args:
            args += ["--srt", "127.0.0.1:0"]
        self.process = subprocess.Popen(
            list(wrapper) + [SERVER, "--http", "127.0.0.1:0"] + args,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        expected = {"http"} | {scheme for scheme in ("rtmp", "srt")
                               if args[args.index("--" + scheme) + 1] != "off"}
        expected |= {scheme for scheme in ("https", "rtmps") if "--" + scheme in args}
        ports = self._listening(expected)
        self.port = ports["http"]
        self.rtmp_port = ports.get("rtmp")
        self.srt_port = ports.get("srt")
        self.https_port = ports.get("https")
        self.rtmps_port = ports.get("rtmps")
        self.stderr = ""

    def _listening(self, schemes):
        # A line a listener, byte by byte from the pipe: a buffered readline
        # would take the next line too, where select cannot see it.
        ports, line, end = {}, b"", time.monotonic() + DEADLINE
        while set(ports) != schemes:
            ready, _, _ = select.select([self.process.stdout], [], [],
                                        max(0, end - time.monotonic()))
            piece = os.read(self.process.stdout.fileno(), 1) if ready else b""
            if not piece:
                self.process.kill()
                raise AssertionError("the server did not say where it listens: %r %s"
                                     % (line, self.process.stderr.read()))
            line += piece
            if line.endswith(b"\n"):
                match = re.search(r"listening on (https|http|rtmps|rtmp|srt)://127\.0\.0\.1:(\d+)",
                                  line.decode(errors="replace"))
                if match:
                    ports[match.group(1)] = int(match.group(2))
                line = b""
        return ports

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            conn.close()

    def streams(self):
        status, _, body = self.get("/api/streams")
        assert status == 200
        return {s["name"]: s for s in json.loads(body)["streams"]}

    def metrics(self, refused=None):
        """The samples of /metrics by name and labels. A refused request
        (at the connection limit, say) returns `refused` if given; else it
        fails."""
        status, _, body = self.get("/metrics")
        if status != 200:
            if refused is not None:
                return refused
            raise AssertionError("/metrics: %s %s" % (status, body[:200]))
        values = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                key, value = line.rsplit(" ", 1)
                values[key] = float(value)
        return values

    def wait_live(self, name, timeout=20.0):
        return wait_for(lambda: self.streams().get(name), name + " to be live", timeout)

    def stop(self, timeout=10.0):
        """SIGTERM by pid; returns the exit status and the time it took."""
        if self.process.poll() is None:
            started = time.monotonic()
            self.process.send_signal(signal.SIGTERM)
            try:
                _, self.stderr = self.process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.communicate()
                raise AssertionError("the server did not stop within %.0f s" % timeout)
            return self.process.returncode, time.monotonic() - started
        _, self.stderr = self.process.communicate()
        return self.process.returncode, 0.0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


class Publisher(threading.Thread):
    """Sends a file as a chunked POST, `rate` bytes per second (0: at once).

    `cut_at` stops after that many bytes: `vanish` then closes the socket,
    otherwise the publisher stalls, connected, until `release` is set.
    `hold_after` bytes are sent, then it waits for `go` before the rest."""

    def __init__(self, port, name, path, rate=0, cut_at=None, vanish=True,
                 hold_after=None, method="POST", query=""):
        super().__init__(daemon=True)
        with open(path, "rb") as f:
            self.data = f.read()
        self.port, self.name, self.rate = port, name, rate
        self.cut_at, self.vanish, self.hold_after, self.method = cut_at, vanish, hold_after, method
        self.query = query  # "?..." after the target, or empty
        self.go = threading.Event()
        self.release = threading.Event()
        self.status = None
        self.reply = ""  # the server's answer, for a failure's message
        self.error = None
        self.seconds = None

    def run(self):
        started = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        try:
            sock.sendall(("%s /live/%s.ts%s HTTP/1.1\r\nHost: test\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n"
                          % (self.method, self.name, self.query)).encode())
            end = len(self.data) if self.cut_at is None else self.cut_at
            sent, step = 0, 16 * 1024
            while sent < end:
                if self.hold_after is not None and sent >= self.hold_after and not self.go.is_set():
                    self.go.wait(DEADLINE)
                piece = self.data[sent:min(end, sent + step)]
                sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                sent += len(piece)
                if self.rate:
                    ahead = sent / self.rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
            if self.cut_at is not None:
                if self.vanish:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                    return
                self.release.wait(DEADLINE)
                return
            sock.sendall(b"0\r\n\r\n")
            self.reply = sock.recv(4096).decode(errors="replace")
            self.status = int(self.reply.split()[1]) if self.reply.startswith("HTTP/1.1") else None
        except OSError as e:
            self.error = e
        finally:
            self.seconds = time.monotonic() - started
            sock.close()


class Viewer(threading.Thread):
    """GET /live/NAME.ts, recorded to a file until the response ends."""

    def __init__(self, port, name, path, host="127.0.0.1", receive_buffer=None, read_size=65536,
                 query=""):
        super().__init__(daemon=True)
        self.port, self.name, self.path, self.host = port, name, path, host
        self.receive_buffer, self.read_size = receive_buffer, read_size
        self.query = query
        self.status = None
        self.clean_end = False
        self.error = None
        self.headers = {}
        self.connected = threading.Event()
        self.first_bytes = threading.Event()

    def run(self):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=DEADLINE)
        try:
            if self.receive_buffer is not None:
                conn.connect()
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
            conn.request("GET", "/live/%s.ts%s" % (self.name, self.query))
            response = conn.getresponse()
            self.status = response.status
            self.headers = dict(response.getheaders())
            self.connected.set()
            with open(self.path, "wb") as out:
                while True:
                    piece = response.read1(self.read_size)
                    if not piece:
                        break
                    self.first_bytes.set()
                    out.write(piece)
            self.clean_end = True  # http.client raises on a broken chunked body
        except (OSError, http.client.HTTPException) as e:
            self.error = e
        finally:
            self.connected.set()
            conn.close()


def assert_exact_recording(test, recording, source_md5s, source_frames=None):
    """The recording decodes cleanly from a key frame, and its frames are the
    source's from one of its key frames on, with the source's timestamps."""
    test.assertEqual(decode_errors(recording), "", recording)
    frames = video_frames(recording)
    test.assertTrue(frames, "no video in " + recording)
    test.assertTrue(frames[0][0], recording + " does not start with a key frame")
    md5s = frame_md5s(recording)
    start = len(source_md5s) - len(md5s)
    test.assertGreaterEqual(start, 0, recording + " has more frames than the source")
    test.assertEqual(start % GOP, 0, "%s starts at source frame %d, not a key frame"
                     % (recording, start))
    test.assertEqual(md5s, source_md5s[start:], recording + " differs from the source")
    if source_frames is not None:
        test.assertEqual(frames[0][1], source_frames[start][1],
                         recording + " does not carry the publisher's timestamps")
    return start


def assert_pauses_once_per_starvation(test, log):
    """The listener's log says once each time it runs out of descriptors, not
    once per try, and it accepts again in the end. Closing many clients at
    once can starve it a second time, legitimately: it may take the
    backlog's connections faster than the sessions of the closed ones give
    their descriptors back."""
    said = re.findall(r"accepting pauses|descriptors are free again", log)
    test.assertTrue(said and said[0] == "accepting pauses", log)
    test.assertEqual(said, [said[i % 2] for i in range(len(said))], log)
    test.assertEqual(said[-1], "descriptors are free again", log)


class Joins(unittest.TestCase):
    """Viewers joining at several phases of the key-frame interval."""

    def test_viewers_at_every_phase_start_at_the_key_frame_and_match_the_source(self):
        clip = make_clip("joins.ts", 6)
        source = frame_md5s(clip)
        source_frames = video_frames(clip)
        with Server() as server:
            publisher = subprocess.Popen(
                ["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "mpegts",
                 server.url("/live/cam1.ts")], stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, text=True)
            try:
                viewers = []
                second_interval = False
                # The group grows by one video packet per frame: joining when
                # it holds n packets joins n frames into the interval.
                phases = [1, 7, 13, 19, 24, 3, 16]
                for i, phase in enumerate(phases):
                    if i > 0 and phase <= phases[i - 1]:
                        # The next join is in the next interval.
                        previous = phases[i - 1]
                        wait_for(lambda: server.streams().get("cam1", {}).get(
                            "group", {}).get("packets", 99) < previous, "the next interval")
                        second_interval = True
                    wait_for(lambda: server.streams().get("cam1", {}).get("group", {})
                             .get("packets", 0) >= phase, "a group of %d" % phase)
                    viewer = Viewer(server.port, "cam1",
                                    os.path.join(WORK, "join-%d-%d.ts" % (i, phase)))
                    viewer.start()
                    viewer.first_bytes.wait(DEADLINE)
                    viewers.append(viewer)
                self.assertTrue(second_interval)
                self.assertEqual(publisher.wait(DEADLINE), 0, publisher.stderr.read())
            finally:
                if publisher.poll() is None:
                    publisher.kill()
                    publisher.wait()
            starts = []
            for viewer in viewers:
                viewer.join(DEADLINE)
                self.assertEqual(viewer.status, 200)
                self.assertEqual(viewer.headers.get("Content-Type"), "video/mp2t")
                self.assertTrue(viewer.clean_end, "%s: %s" % (viewer.path, viewer.error))
                starts.append(assert_exact_recording(self, viewer.path, source, source_frames))
                self.assertEqual(stream_kinds(viewer.path), ["audio", "video"])
            # A later joiner never starts before an earlier one, and the two
            # intervals gave two key frames.
            self.assertEqual(starts, sorted(starts))
            self.assertGreaterEqual(len(set(starts)), 2)
            wait_for(lambda: "cam1" not in server.streams(), "the ended stream to go")
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)

    def test_without_the_group_a_viewer_waits_for_the_next_key_frame(self):
        clip = make_clip("joins.ts", 6)
        source = frame_md5s(clip)
        size = os.path.getsize(clip)
        lengths = {}
        # Both join while the publisher holds in the middle of an interval.
        for label, options in (("group", []), ("no group", ["--no-group"])):
            with self.subTest(label), Server(*options) as server:
                publisher = Publisher(server.port, "cam1", clip, rate=size / 6 * 4,
                                      hold_after=size * 3 // 10)
                publisher.start()
                wait_for(lambda: server.streams().get("cam1", {}).get("bytes_in", 0)
                         >= size * 3 // 10, "the first part")
                wait_for(lambda: server.streams()["cam1"]["group"]["packets"] > 1,
                         "a group")
                viewer = Viewer(server.port, "cam1", os.path.join(WORK, "hold-%d.ts" % len(lengths)))
                viewer.start()
                viewer.connected.wait(DEADLINE)
                if options:
                    # Nothing decodable is there until the next key frame.
                    self.assertFalse(viewer.first_bytes.wait(0.3) and
                                     os.path.getsize(viewer.path) > 376)
                else:
                    viewer.first_bytes.wait(DEADLINE)
                publisher.go.set()
                publisher.join(DEADLINE)
                viewer.join(DEADLINE)
                self.assertEqual(publisher.status, 200)
                self.assertTrue(viewer.clean_end, viewer.error)
                start = assert_exact_recording(self, viewer.path, source)
                lengths[label] = len(source) - start
                status, _ = server.stop()
                self.assertEqual(status, 0, server.stderr)
        self.assertEqual(lengths["group"] - lengths["no group"], GOP, lengths)


def raw_exchange(port, data, read_timeout=5.0):
    """Sends raw bytes and returns the status code of the answer, or None if
    the connection closed without one."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=read_timeout)
    try:
        try:
            sock.sendall(data)
        except OSError:
            pass
        reply = b""
        try:
            while b"\r\n" not in reply:
                piece = sock.recv(4096)
                if not piece:
                    break
                reply += piece
        except OSError:
            pass
        match = re.match(rb"HTTP/1\.[01] (\d{3})", reply)
        return int(match.group(1)) if match else None
    finally:
        sock.close()


class BadRequests(unittest.TestCase):
    """Requests a server must refuse, or answer, without harm to others."""

    CASES = [
        # label, bytes sent, status expected
        ("garbage bytes", bytes(range(256)) * 4 + b"\r\n\r\n", 400),
        ("not a method", b"FETCH\x00 / HTTP/1.1\r\n\r\n", 400),
        ("request line over its limit",
         b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("long target under the header limit",
         b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("headers over their limit",
         b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 10000 + b"\r\n\r\n", 431),
        ("many small headers over the limit",
         b"GET / HTTP/1.1\r\n" + b"X-A: bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\r\n" * 400 + b"\r\n", 431),
        ("bad version", b"GET / HTTP/9.9\r\n\r\n", 400),
        ("name with a dot", b"GET /live/a.b.ts HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("name of 65 characters",
         b"GET /live/" + b"n" * 65 + b".ts HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("empty name", b"GET /live/.ts HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("escaped slash in a name", b"GET /live/..%2f..%2fetc.ts HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("publish with a bad name",
         b"POST /live/a%20b.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400),
        ("watch with a bad name", b"GET /watch/a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("unknown stream", b"GET /live/nosuch.ts HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ("unknown path", b"GET /live/cam1.mp4 HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ("a file outside the assets", b"GET /assets/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ("an asset not built in", b"GET /assets/CMakeLists.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ("absolute target", b"GET http://x/live/cam1.ts HTTP/1.1\r\nHost: x\r\n\r\n", 200),
        ("delete a stream", b"DELETE /live/cam1.ts HTTP/1.1\r\nHost: x\r\n\r\n", 405),
        ("post to the api", b"POST /api/streams HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
        ("publish without a body", b"POST /live/cam9.ts HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("publish of text", b"PUT /live/cam9.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n"
         + b"this is not a transport stream\n" * 9678 + b"ab", 400),
        ("publish of random bytes", b"POST /live/cam9.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n"
         + random.Random(7).randbytes(262144), 400),
        ("publish with a broken chunk", b"POST /live/cam9.ts HTTP/1.1\r\nHost: x\r\n"
         b"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400),
        ("an HTTP/1.0 request", b"GET /api/streams HTTP/1.0\r\n\r\n", 200),
        ("watch page", b"GET /watch/cam1 HTTP/1.1\r\nHost: x\r\n\r\n", 200),
        ("the page as an asset", b"GET /assets/watch.html HTTP/1.1\r\nHost: x\r\n\r\n", 200),
    ]

    def test_each_bad_request_gets_its_answer_while_a_viewer_goes_on(self):
        clip = make_clip("joins.ts", 6)
        source = frame_md5s(clip)
        with Server() as server:
            size = os.path.getsize(clip)
            # Held at half the clip until the second publisher is refused, so
            # that a slow machine cannot let the first end before.
            publisher = Publisher(server.port, "cam1", clip, rate=size / 6 * 2,
                                  hold_after=size // 2)
            publisher.start()
            server.wait_live("cam1")
            viewer = Viewer(server.port, "cam1", os.path.join(WORK, "beside-bad.ts"))
            viewer.start()
            viewer.first_bytes.wait(DEADLINE)
            for label, data, expected in self.CASES:
                with self.subTest(label):
                    self.assertEqual(raw_exchange(server.port, data), expected, label)
            # A name taken by a live publisher is refused, and the first goes on.
            second = Publisher(server.port, "cam1", clip)
            second.start()
            second.join(DEADLINE)
            self.assertIn(second.status, (409, None))
            self.assertEqual(raw_exchange(server.port, b"PUT /live/cam1.ts HTTP/1.1\r\nHost: x\r\n"
                                          b"Content-Length: 10\r\n\r\n0123456789"), 409)
            publisher.go.set()
            publisher.join(DEADLINE)
            viewer.join(DEADLINE)
            self.assertEqual(publisher.status, 200)
            self.assertTrue(viewer.clean_end, viewer.error)
            assert_exact_recording(self, viewer.path, source)
            metrics = server.metrics()
            self.assertGreaterEqual(metrics['livemedia_refusals_total{reason="conflict"}'], 1)
            self.assertGreaterEqual(metrics['livemedia_refusals_total{reason="headers_too_large"}'], 2)
            self.assertGreaterEqual(metrics['livemedia_refusals_total{reason="bad_request"}'], 10)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)

    def test_a_thousand_connects_and_disconnects_leave_nothing_behind(self):
        with Server() as server:
            rng = random.Random(3)
            for i in range(1000):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                kind = i % 4
                if kind == 1:
                    sock.sendall(b"GET /live/x")  # half a request line
                elif kind == 2:
                    sock.sendall(rng.randbytes(rng.randint(1, 300)))
                elif kind == 3:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                sock.close()
            wait_for(lambda: server.metrics()["livemedia_connections"] == 1,
                     "every connection to close")
            status, _, body = server.get("/")
            self.assertEqual(status, 200)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


class PublisherFaults(unittest.TestCase):
    """A publisher that vanishes or stalls in the middle of a packet."""

    def check(self, vanish):
        clip = make_clip("joins.ts", 6)
        source = frame_md5s(clip)
        with Server("--publish-idle", "1") as server:
            size = os.path.getsize(clip)
            # Cut inside a transport packet, well into the clip.
            cut = (size * 2 // 3) // 188 * 188 + 100
            publisher = Publisher(server.port, "cam1", clip, rate=size / 6 * 3,
                                  cut_at=cut, vanish=vanish)
            publisher.start()
            server.wait_live("cam1")
            viewer = Viewer(server.port, "cam1", os.path.join(WORK, "cut-%s.ts" % vanish))
            viewer.start()
            viewer.join(DEADLINE)
            publisher.release.set()
            publisher.join(DEADLINE)
            self.assertEqual(viewer.status, 200)
            self.assertTrue(viewer.clean_end, viewer.error)
            self.assertEqual(decode_errors(viewer.path), "")
            md5s = frame_md5s(viewer.path)
            self.assertTrue(video_frames(viewer.path)[0][0])
            # What arrived is an exact run of the source's frames.
            start = next(i for i in range(0, len(source), GOP)
                         if source[i:i + len(md5s)] == md5s)
            self.assertGreater(len(md5s), 0)
            self.assertLess(start + len(md5s), len(source))
            wait_for(lambda: "cam1" not in server.streams(), "the stream to end")
            # The name is free again.
            again = Publisher(server.port, "cam1", clip)
            again.start()
            again.join(DEADLINE)
            self.assertEqual(again.status, 200)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)

    def test_a_vanished_publisher_ends_its_viewers_cleanly(self):
        self.check(vanish=True)

    def test_a_stalled_publisher_ends_after_the_idle_time(self):
        self.check(vanish=False)


class SlowViewer(unittest.TestCase):
    def test_a_stalled_viewer_is_cut_and_slows_no_one(self):
        clip = make_clip("noise.ts", 10, noise=True)
        source = frame_md5s(clip)
        size = os.path.getsize(clip)
        with Server("--viewer-queue", str(1536 * 1024)) as server:
            rate = size / 10 * 2
            publisher = Publisher(server.port, "cam1", clip, rate=rate, hold_after=size // 10)
            publisher.start()
            server.wait_live("cam1")
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.connect(("127.0.0.1", server.port))
            stalled.sendall(b"GET /live/cam1.ts HTTP/1.1\r\nHost: x\r\n\r\n")
            fast = Viewer(server.port, "cam1", os.path.join(WORK, "fast.ts"))
            fast.start()
            fast.first_bytes.wait(DEADLINE)
            wait_for(lambda: server.streams()["cam1"]["viewers"] == 2, "two viewers")
            started = time.monotonic()
            publisher.go.set()
            wait_for(lambda: server.metrics()["livemedia_viewers_cut_slow_total"] == 1,
                     "the stalled viewer to be cut")
            publisher.join(DEADLINE)
            fast.join(DEADLINE)
            stalled.close()
            self.assertEqual(publisher.status, 200)
            # Sent at its own pace, not the stalled viewer's.
            self.assertLess(time.monotonic() - started, (size - size // 10) / rate + 5)
            self.assertTrue(fast.clean_end, fast.error)
            assert_exact_recording(self, fast.path, source)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


    def test_a_viewer_behind_a_small_window_gets_every_byte_in_order(self):
        # Both socket buffers far smaller than a write: nearly every gather
        # write stops part way, inside a chunk's header, its media or its end.
        clip = make_clip("noise.ts", 10, noise=True)
        source = frame_md5s(clip)
        size = os.path.getsize(clip)
        with Server("--viewer-sndbuf", "16384", "--viewer-drain", "60") as server:
            publisher = Publisher(server.port, "cam1", clip, rate=size / 5, hold_after=size // 10)
            publisher.start()
            server.wait_live("cam1")
            viewer = Viewer(server.port, "cam1", os.path.join(WORK, "narrow.ts"),
                            receive_buffer=32768, read_size=4000)
            viewer.start()
            wait_for(lambda: server.streams()["cam1"]["viewers"] == 1, "the viewer")
            publisher.go.set()
            publisher.join(DEADLINE)
            viewer.join(DEADLINE)
            self.assertEqual(publisher.status, 200)
            self.assertTrue(viewer.clean_end, viewer.error)
            assert_exact_recording(self, viewer.path, source)
            self.assertEqual(server.metrics()["livemedia_viewers_cut_slow_total"], 0)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


class MergedWrites(unittest.TestCase):
    def test_viewers_get_every_byte_in_order_across_windows_and_the_end(self):
        # A plain viewer, and one behind a window far smaller than a
        # window's worth of packets: its writes stop part way and go on
        # across windows. Both join mid-stream, so the group goes too.
        clip = make_clip("noise.ts", 6, noise=True)
        source = frame_md5s(clip)
        size = os.path.getsize(clip)
        with Server("--merge-writes", "100", "--viewer-sndbuf", "16384",
                    "--viewer-drain", "60") as server:
            publisher = Publisher(server.port, "cam1", clip, rate=size / 3,
                                  hold_after=size * 4 // 10)
            publisher.start()
            wait_for(lambda: server.streams().get("cam1", {}).get("bytes_in", 0)
                     >= size * 4 // 10, "the first part")
            viewers = [Viewer(server.port, "cam1", os.path.join(WORK, "merged.ts")),
                       Viewer(server.port, "cam1", os.path.join(WORK, "merged-narrow.ts"),
                              receive_buffer=32768, read_size=4000)]
            for viewer in viewers:
                viewer.start()
                viewer.first_bytes.wait(DEADLINE)
            publisher.go.set()
            publisher.join(DEADLINE)
            self.assertEqual(publisher.status, 200)
            for viewer in viewers:
                viewer.join(DEADLINE)
                self.assertTrue(viewer.clean_end, "%s: %s" % (viewer.path, viewer.error))
                start = assert_exact_recording(self, viewer.path, source)
                # Joined part way: the group and more than one window after it.
                self.assertGreater(start, 0, viewer.path)
                self.assertLess(start, len(source) - GOP, viewer.path)
            self.assertEqual(server.metrics()["livemedia_viewers_cut_slow_total"], 0)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


class Edge(unittest.TestCase):
    def test_edge_viewers_share_one_pull_that_stops_after_they_leave(self):
        clip = make_clip("joins.ts", 6)
        source = frame_md5s(clip)
        with Server() as origin:
            with Server("--origin", origin.url(""), "--edge-linger", "0.5") as edge:
                self.assertEqual(edge.get("/live/nosuch.ts")[0], 404)
                # An origin that is not there: the edge says so.
                closed = socket.socket()
                closed.bind(("127.0.0.1", 0))
                gone = closed.getsockname()[1]
                closed.close()
                with Server("--origin", "http://127.0.0.1:%d" % gone) as orphan:
                    self.assertEqual(orphan.get("/live/cam1.ts")[0], 502)
                    self.assertEqual(orphan.stop()[0], 0, orphan.stderr)
                size = os.path.getsize(clip)
                publisher = Publisher(origin.port, "cam1", clip, rate=size / 6)
                publisher.start()
                origin.wait_live("cam1")
                first = Viewer(edge.port, "cam1", os.path.join(WORK, "edge-1.ts"))
                first.start()
                first.first_bytes.wait(DEADLINE)
                second = Viewer(edge.port, "cam1", os.path.join(WORK, "edge-2.ts"))
                second.start()
                second.first_bytes.wait(DEADLINE)
                self.assertEqual(edge.streams()["cam1"]["viewers"], 2)
                self.assertEqual(origin.streams()["cam1"]["viewers"], 1)
                publisher.join(DEADLINE)
                for viewer in (first, second):
                    viewer.join(DEADLINE)
                    self.assertTrue(viewer.clean_end, viewer.error)
                    assert_exact_recording(self, viewer.path, source)
                # A viewer that leaves early: the pull stops after the linger.
                publisher = Publisher(origin.port, "cam2", clip, rate=size / 6)
                publisher.start()
                origin.wait_live("cam2")
                sock = socket.create_connection(("127.0.0.1", edge.port))
                sock.sendall(b"GET /live/cam2.ts HTTP/1.1\r\nHost: x\r\n\r\n")
                sock.recv(65536)
                wait_for(lambda: origin.streams().get("cam2", {}).get("viewers") == 1, "the pull")
                sock.close()
                wait_for(lambda: origin.streams().get("cam2", {}).get("viewers", 0) == 0,
                         "the pull to stop", timeout=5)
                self.assertNotIn("cam2", edge.streams())
                publisher.join(DEADLINE)
                status, _ = edge.stop()
                self.assertEqual(status, 0, edge.stderr)
            status, _ = origin.stop()
            self.assertEqual(status, 0, origin.stderr)


class Stopping(unittest.TestCase):
    def test_sigterm_with_viewers_attached_exits_zero_at_once(self):
        clip = make_clip("joins.ts", 6)
        # Merging writes, the stop comes while the network threads' windows
        # are open.
        for options in ([], ["--merge-writes", "200"]):
            with self.subTest(" ".join(options) or "default"), Server(*options) as server:
                size = os.path.getsize(clip)
                publisher = Publisher(server.port, "cam1", clip, rate=size / 6)
                publisher.start()
                server.wait_live("cam1")
                viewers = [Viewer(server.port, "cam1", os.path.join(WORK, "term-%d.ts" % i))
                           for i in range(3)]
                for viewer in viewers:
                    viewer.start()
                    viewer.first_bytes.wait(DEADLINE)
                status, seconds = server.stop(timeout=10)
                self.assertEqual(status, 0, server.stderr)
                self.assertLess(seconds, 5)
                for viewer in viewers:
                    viewer.join(DEADLINE)
                    self.assertFalse(viewer.is_alive())
                publisher.join(DEADLINE)


class CommandLine(unittest.TestCase):
    CASES = [
        # label, arguments, exit status, what standard error says
        ("no port", ["--http", "127.0.0.1"], 2, "--http takes ADDR:PORT"),
        ("port out of range", ["--http", "127.0.0.1:65536"], 2, "--http takes ADDR:PORT"),
        ("not a host name", ["--http", "no such host:0"], 2, "not an IP address or a host name"),
        ("origin of another scheme", ["--origin", "ftp://127.0.0.1:21"], 2, "--origin takes"),
        ("origin with a path", ["--origin", "http://127.0.0.1:80/live"], 2, "--origin takes"),
        ("origin without a port", ["--origin", "http://127.0.0.1"], 2, "--origin takes"),
        ("queue under its minimum", ["--viewer-queue", "10"], 2, "viewer-queue"),
        ("unknown option", ["--no-such-option"], 2, "no-such-option"),
        ("merge window over its range", ["--merge-writes", "501"], 2, "--merge-writes"),
        ("negative merge window", ["--merge-writes", "-1"], 2, "--merge-writes"),
        ("a frame limit over the viewer queue", ["--viewer-queue", "65536", "--max-frame", "65536"],
         2, "--max-frame must be under --viewer-queue"),
    ]

    def test_a_host_name_is_resolved_to_listen_on(self):
        process = subprocess.Popen([SERVER, "--http", "localhost:0", "--rtmp", "off", "--srt", "off"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([process.stdout], [], [], DEADLINE)
            line = process.stdout.readline() if ready else ""
            self.assertRegex(line, r"^livemedia-server: listening on http://127\.0\.0\.1:\d+")
        finally:
            process.send_signal(signal.SIGTERM)
            process.communicate(timeout=10)
        self.assertEqual(process.returncode, 0)

    def test_bad_usage_exits_2_with_a_reason_and_a_taken_port_1(self):
        for label, args, status, message in self.CASES:
            with self.subTest(label):
                result = run([SERVER] + args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
        with Server() as server:
            result = run([SERVER, "--http", "127.0.0.1:%d" % server.port])
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("cannot listen on 127.0.0.1:%d" % server.port, result.stderr)
            self.assertEqual(server.stop()[0], 0, server.stderr)


class Pages(unittest.TestCase):
    def test_the_index_api_and_metrics_describe_the_live_stream(self):
        clip = make_clip("joins.ts", 6)
        with Server() as server:
            status, kind, body = server.get("/")
            self.assertEqual((status, kind), (200, "text/html; charset=utf-8"))
            self.assertIn(b"No stream is live", body)
            size = os.path.getsize(clip)
            publisher = Publisher(server.port, "cam-1_x", clip, rate=size / 6)
            publisher.start()
            server.wait_live("cam-1_x")
            viewer = Viewer(server.port, "cam-1_x", os.path.join(WORK, "pages.ts"))
            viewer.start()
            viewer.first_bytes.wait(DEADLINE)
            time.sleep(0)  # the figures below are polled, not timed
            # The bit rate is known once the stream has been in a while.
            stream = wait_for(lambda: (lambda s: s if s.get("viewers") == 1 and
                                       s["group"]["packets"] > 0 and s["bitrate_in"] > 0 else None)(
                server.streams()["cam-1_x"]), "the figures")
            self.assertEqual(stream["video"], {"codec": "h264", "width": 320, "height": 240})
            self.assertEqual(stream["audio"], {"codec": "aac"})
            self.assertGreater(stream["bitrate_in"], 0)
            self.assertLessEqual(stream["group"]["packets"], GOP)
            self.assertLess(stream["group"]["ms"], 1000)
            self.assertGreater(stream["uptime_seconds"], 0)
            status, _, body = server.get("/")
            self.assertIn(b'<a href="/watch/cam-1_x">cam-1_x</a>', body)
            metrics = server.metrics()
            self.assertEqual(metrics["livemedia_streams"], 1)
            self.assertEqual(metrics["livemedia_viewers"], 1)
            self.assertGreater(metrics["livemedia_bytes_in_total"], 0)
            self.assertGreater(metrics["livemedia_bytes_out_total"], 0)
            self.assertEqual(metrics["livemedia_viewers_cut_slow_total"], 0)
            # A clean publish loses nothing on the way in.
            self.assertEqual(metrics["livemedia_dropped_packets_total"], 0)
            status, kind, body = server.get("/watch/cam-1_x")
            self.assertEqual((status, kind), (200, "text/html; charset=utf-8"))
            self.assertIn(b"/assets/mpegts.js", body)
            # A bad name gets the page too, which says what is wrong with it.
            status, kind, body = server.get("/watch/bad%20name")
            self.assertEqual((status, kind), (200, "text/html; charset=utf-8"))
            self.assertIn(b"/assets/watch.js", body)
            # The icon every page load asks for is there, and no refusal.
            refused = server.metrics()['livemedia_refusals_total{reason="not_found"}']
            status, kind, body = server.get("/favicon.ico")
            self.assertEqual((status, kind), (200, "image/x-icon"))
            self.assertEqual(body[:4], b"\x00\x00\x01\x00")
            self.assertEqual(server.metrics()['livemedia_refusals_total{reason="not_found"}'],
                             refused)
            publisher.join(DEADLINE)
            viewer.join(DEADLINE)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


def run_tests(work_prefix, tools=("ffmpeg", "ffprobe"), gop=None):
    """The main of a test file built on this one: reads --server and --work
    (a new temporary folder starting work_prefix without it), skips (status 0)
    when one of tools is missing, and runs the calling file's tests."""
    global SERVER, WORK, GOP
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--work")
    args, rest = parser.parse_known_args()
    SERVER = args.server
    if gop is not None:
        GOP = gop
    for tool in tools:
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return 0
    WORK = args.work or tempfile.mkdtemp(prefix=work_prefix)
    os.makedirs(WORK, exist_ok=True)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


def main():
    return run_tests("livemedia-server-test-")


if __name__ == "__main__":
    sys.exit(main())
