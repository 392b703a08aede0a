#!/usr/bin/env python3
"""End-to-end tests of livemedia-server's RTMP side, with two independent
clients (FFmpeg's `-f flv rtmp://` and GStreamer's rtmp2sink) publishing and
HTTP-TS viewers watching, then hostile RTMP input from a small client of our
own while a real publish goes on.

Everything runs on loopback with ports chosen at run time; every process is
ended by its pid. The helpers (server, viewers, judging recordings) are
server_test.py's.

Usage: rtmp_test.py --server PATH [unittest arguments, e.g. -k Publishers]
"""

import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import server_test
from server_test import (DEADLINE, Viewer, assert_exact_recording, frame_md5s,
                         run, stream_kinds, video_frames, wait_for)

FPS = 25
GOP = 50  # a key frame every 2 s


def make_clip(seconds):
    """H.264 + AAC in MP4, as an encoder's source would be."""
    path = os.path.join(server_test.WORK, "rtmp-clip-%d.mp4" % seconds)
    if os.path.exists(path):
        return path
    result = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                  "-i", "testsrc=size=320x240:rate=%d" % FPS,
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                  "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                  "-g", str(GOP), "-keyint_min", str(GOP), "-sc_threshold", "0",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest", path])
    if result.returncode != 0:
        raise RuntimeError("ffmpeg cannot make the clip: " + result.stderr)
    return path


class Server(server_test.Server):
    """A server with RTMP on a free port; `rtmp_port` is where."""

    def __init__(self, *args, wrapper=()):
        super().__init__("--rtmp", "127.0.0.1:0", *args, wrapper=wrapper)

    def rtmp_url(self, name):
        return "rtmp://127.0.0.1:%d/live/%s" % (self.rtmp_port, name)


def ffmpeg_publisher(clip, url):
    return ["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv", url]


def gstreamer_publisher(clip, url):
    return ["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "qtdemux", "name=d",
            "d.video_0", "!", "queue", "!", "h264parse", "!", "flvmux", "name=m",
            "streamable=true", "!", "rtmp2sink", "location=" + url,
            "d.audio_0", "!", "queue", "!", "aacparse", "!", "m."]


def start(command):
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)


def end(process):
    if process.poll() is None:
        process.kill()
    process.communicate()


# A client of our own, for what real clients never send.

def amf(value):
    if value is None:
        return b"\x05"
    if isinstance(value, bool):
        return b"\x01" + bytes([value])
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", value)
    if isinstance(value, str):
        data = value.encode()
        return b"\x02" + struct.pack(">H", len(data)) + data
    if isinstance(value, dict):
        out = b"\x03"
        for key, item in value.items():
            out += struct.pack(">H", len(key)) + key.encode() + amf(item)
        return out + b"\x00\x00\x09"
    raise TypeError(value)


def chunk(csid, kind, stream, payload, timestamp=0, chunk_size=128, length=None):
    """One message as chunks: a type 0 header, then type 3 headers."""
    length = len(payload) if length is None else length
    out = bytes([csid]) + struct.pack(">I", timestamp)[1:] + struct.pack(">I", length)[1:]
    out += bytes([kind]) + struct.pack("<I", stream)
    for offset in range(0, len(payload), chunk_size):
        if offset:
            out += bytes([0xC0 | csid])
        out += payload[offset:offset + chunk_size]
    return out


def command(name, transaction, *args, stream=0):
    payload = amf(name) + amf(transaction) + b"".join(amf(a) for a in args)
    return chunk(3 if stream == 0 else 8, 20, stream, payload)


def connect(app="live"):
    return command("connect", 1, {"app": app, "type": "nonprivate",
                                  "tcUrl": "rtmp://127.0.0.1/" + app})


def publish(name):
    """The sequence encoders send, up to the publish of `name`."""
    return (connect() + command("releaseStream", 2, None, name) +
            command("FCPublish", 3, None, name) + command("createStream", 4, None) +
            command("publish", 5, None, name, "live", stream=1))


class RawClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.received = b""

    def handshake(self):
        c1 = bytes(8) + random.Random(1).randbytes(1528)
        self.sock.sendall(b"\x03" + c1)
        answer = self.read_exactly(1 + 2 * 1536)
        self.sock.sendall(answer[1:1537])  # C2 echoes S1
        return answer

    def read_exactly(self, size):
        data = b""
        while len(data) < size:
            piece = self.sock.recv(size - len(data))
            if not piece:
                raise AssertionError("closed during the handshake")
            data += piece
        return data

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass  # the server closed already: what is judged is its answer

    def until(self, what=None):
        """Reads until `what` arrived (True) or the server closed (False);
        fails if neither happens within the deadline."""
        end = time.monotonic() + DEADLINE
        while what is None or what not in self.received:
            if time.monotonic() > end:
                raise AssertionError("neither %r nor a close" % what)
            try:
                piece = self.sock.recv(65536)
            except ConnectionResetError:
                piece = b""
            except socket.timeout:
                continue
            if not piece:
                return False
            self.received += piece
        return True

    def close(self):
        self.sock.close()


class Publishers(unittest.TestCase):
    """A clip published by a real client, watched by viewers that join at
    several phases of the 2-second key-frame interval."""

    # The phases at which an SRT viewer joins beside the HTTP one.
    SRT_PHASES = (1, 3)

    def check(self, publisher_command, name):
        import srt_test
        clip = make_clip(10)
        source = frame_md5s(clip)
        source_frames = video_frames(clip)
        srt_viewers = []  # (recording, client)
        with Server() as server:
            publisher = start(publisher_command(clip, server.rtmp_url(name)))
            try:
                stream = server.wait_live(name)
                self.assertEqual(stream.get("protocol"), "rtmp")
                viewers = []
                phases = [3, 20, 41, 12]
                for i, phase in enumerate(phases):
                    if i > 0 and phase <= phases[i - 1]:
                        previous = phases[i - 1]
                        wait_for(lambda: server.streams().get(name, {}).get(
                            "group", {}).get("packets", 99) < previous, "the next interval")
                    wait_for(lambda: server.streams().get(name, {}).get("group", {})
                             .get("packets", 0) >= phase, "a group of %d" % phase)
                    viewer = Viewer(server.port, name,
                                    os.path.join(server_test.WORK, "%s-%d.ts" % (name, i)))
                    viewer.start()
                    if i in self.SRT_PHASES:
                        path = os.path.join(server_test.WORK, "%s-%d-srt.ts" % (name, i))
                        srt_viewers.append((path, srt_test.transmit_viewer(
                            server.srt_port, "play:" + name, path)))
                    viewer.first_bytes.wait(DEADLINE)
                    viewers.append(viewer)
                wait_for(lambda: server.streams().get(name, {}).get("viewers", 0)
                         == len(viewers) + len(srt_viewers), "every viewer")
                self.assertEqual(publisher.wait(DEADLINE), 0, publisher.stderr.read())
            finally:
                end(publisher)
                for _, client in srt_viewers:
                    client.finish()
            starts = []
            for viewer in viewers:
                viewer.join(DEADLINE)
                self.assertEqual(viewer.status, 200)
                self.assertTrue(viewer.clean_end, "%s: %s" % (viewer.path, viewer.error))
                starts.append(assert_exact_recording(self, viewer.path, source))
                self.assertEqual(stream_kinds(viewer.path), ["audio", "video"])
            self.assertEqual(starts, sorted(starts))
            self.assertGreaterEqual(len(set(starts)), 2)
            # Over SRT the same frames from a key frame on.
            for path, _ in srt_viewers:
                with self.subTest(path):
                    assert_exact_recording(self, path, source)
            wait_for(lambda: name not in server.streams(), "the ended stream to go")
            metrics = server.metrics()
            self.assertGreater(metrics['livemedia_protocol_bytes_in_total{protocol="rtmp"}'], 0)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
            self.assertIn("[%s] publish ended" % name, server.stderr)

    def test_ffmpeg(self):
        self.check(ffmpeg_publisher, "ff1")

    def test_gstreamer(self):
        if shutil.which("gst-launch-1.0") is None:
            self.skipTest("gst-launch-1.0 is not installed")
        self.check(gstreamer_publisher, "gst1")


def enhanced_video():
    """A publish whose video is H.265 in the FourCC form."""
    tag = bytes([0x90]) + b"hvc1" + b"\x01\x02\x03"
    return publish("hevc") + chunk(6, 9, 1, tag)


def nested(depth):
    payload = amf("connect") + amf(1) + b"\x03\x00\x01a" * depth
    return chunk(3, 20, 0, payload)


class BadInput(unittest.TestCase):
    """Hostile RTMP while a real publisher and a viewer go on: each bad
    connection is ended (or answered) within the deadline, and the good ones
    do not notice."""

    CASES = [
        # label, bytes after the handshake (None: sent instead of one), what
        # the server answers before it closes (None: it just closes)
        ("random bytes before the handshake", None, None),
        ("random bytes after the handshake", random.Random(2).randbytes(3000), None),
        ("Set Chunk Size 0", chunk(2, 1, 0, struct.pack(">I", 0)), None),
        ("Set Chunk Size 2^31", chunk(2, 1, 0, struct.pack(">I", 1 << 31)), None),
        ("a message over --rtmp-max-message", chunk(3, 20, 0, b"\x02\x00", length=9 << 20), None),
        ("65 chunk streams", b"".join(chunk(3 + i, 8, 1, b"\xaf\x01") for i in range(65)), None),
        ("AMF cut short", chunk(3, 20, 0, b"\x02\x00\x07con"), None),
        ("AMF nested 10,000 deep", nested(10000), None),
        ("createStream before connect", command("createStream", 2, None), None),
        ("publish before connect", command("publish", 0, None, "x", "live", stream=1), None),
        ("another app", connect("vod"), b"NetConnection.Connect.Rejected"),
        ("a malformed name", publish("a/b"), b"NetStream.Publish.BadName"),
        ("a taken name", publish("cam1"), b"NetStream.Publish.BadName"),
        ("H.265 over enhanced RTMP", enhanced_video(), b"NetStream.Publish.Failed"),
    ]

    def test_each_bad_input_is_ended_while_the_others_go_on(self):
        clip = make_clip(10)
        source = frame_md5s(clip)
        with Server("--publish-idle", "2") as server:
            publisher = start(ffmpeg_publisher(clip, server.rtmp_url("cam1")))
            try:
                server.wait_live("cam1")
                viewer = Viewer(server.port, "cam1", os.path.join(server_test.WORK, "bad.ts"))
                viewer.start()
                viewer.first_bytes.wait(DEADLINE)
                for label, data, answer in self.CASES:
                    with self.subTest(label):
                        client = RawClient(server.rtmp_port)
                        if data is None:
                            client.send(random.Random(3).randbytes(4000))
                        else:
                            client.handshake()
                            client.send(data)
                        if answer is not None:
                            self.assertTrue(client.until(answer), client.received[-200:])
                        self.assertFalse(client.until(), "the server kept the connection")
                        client.close()
                self.check_second_publish(server)
                self.check_idle_publisher(server)
                self.assertEqual(publisher.wait(DEADLINE), 0, publisher.stderr.read())
            finally:
                end(publisher)
            viewer.join(DEADLINE)
            self.assertTrue(viewer.clean_end, viewer.error)
            assert_exact_recording(self, viewer.path, source)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
            self.assertIn("codec H.265 (hvc1) over enhanced RTMP is not supported", server.stderr)
            self.assertIn("Set Chunk Size 0 refused", server.stderr)

    def check_second_publish(self, server):
        """A second publish on one connection is refused; the first goes on."""
        client = RawClient(server.rtmp_port)
        client.handshake()
        client.send(publish("second") + command("createStream", 6, None) +
                    command("publish", 0, None, "third", "live", stream=2))
        self.assertTrue(client.until(b"NetStream.Publish.BadConnection"))
        self.assertNotIn("third", server.streams())
        client.close()

    def check_idle_publisher(self, server):
        """A publisher that goes quiet is ended after --publish-idle."""
        client = RawClient(server.rtmp_port)
        client.handshake()
        client.send(publish("quiet"))
        self.assertTrue(client.until(b"NetStream.Publish.Start"))
        self.assertFalse(client.until(), "the quiet publisher was kept")
        client.close()

    def test_a_thousand_connects_and_disconnects_leave_nothing_behind(self):
        with Server() as server:
            key = 'livemedia_protocol_connections{protocol="rtmp"}'
            for i in range(1000):
                sock = socket.create_connection(("127.0.0.1", server.rtmp_port), timeout=DEADLINE)
                if i % 3 == 1:
                    sock.sendall(b"\x03" + bytes(700))  # half a handshake
                elif i % 3 == 2:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
            wait_for(lambda: server.metrics().get(key) == 0, "every connection to close")
            client = RawClient(server.rtmp_port)
            client.handshake()
            client.send(publish("after"))
            self.assertTrue(client.until(b"NetStream.Publish.Start"))
            client.close()
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


class EveryOutput(unittest.TestCase):
    """A stream published over RTMP or SRT is LL-HLS too, as one published
    over HTTP is."""

    def test_published_over_each_protocol_is_packaged(self):
        import srt_test
        clip = make_clip(10)
        with Server() as server:
            for protocol, command in (
                    ("rtmp", lambda name: start(ffmpeg_publisher(clip, server.rtmp_url(name)))),
                    ("srt", lambda name: srt_test.ffmpeg_publisher(
                        server.srt_port, clip, "publish:" + name).process)):
                name = "out-" + protocol
                with self.subTest(protocol=protocol):
                    publisher = command(name)
                    try:
                        self.assertEqual(server.wait_live(name).get("protocol"), protocol)
                        playlist = []

                        def has_a_part():
                            status, _, body = server.get("/live/%s/index.m3u8" % name)
                            playlist[:] = [status, body.decode(errors="replace")]
                            return status == 200 and "#EXT-X-PART:" in playlist[1]
                        wait_for(has_a_part, "a playlist with a part for " + name)
                        self.assertTrue(playlist[1].startswith("#EXTM3U"), playlist[1])
                    finally:
                        end(publisher)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


class Limits(unittest.TestCase):
    def test_connections_over_the_limit_are_closed_and_logged_once(self):
        with Server("--max-connections", "2") as server:
            held = [RawClient(server.rtmp_port) for _ in range(2)]
            for client in held:
                client.handshake()  # accepted: the server answers
            refused = [RawClient(server.rtmp_port) for _ in range(3)]
            for client in refused:
                self.assertFalse(client.until(), "a connection over the limit stays open")
                client.close()
            for client in held:
                client.close()
            # Until the server has seen them close, the limit holds for HTTP
            # too: a request for /metrics may be refused meanwhile.
            wait_for(lambda: server.metrics(refused={}).get(
                'livemedia_protocol_connections{protocol="rtmp"}', 1) == 0, "the held ones gone")
            metrics = server.metrics()
            self.assertEqual(server.stop()[0], 0, server.stderr)
        self.assertEqual(metrics['livemedia_protocol_refusals_total{protocol="rtmp"}'], 3)
        self.assertGreaterEqual(metrics['livemedia_refusals_total{reason="too_many_connections"}'], 3)
        self.assertEqual(server.stderr.count("refused: server at its limit (2 connections)"), 1,
                         server.stderr)


def cpu_list(text):
    """The CPUs of a list as /proc writes it: "3", "2-5", "1,4-6"."""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def thread_cpus(pid):
    """Each of the process's threads and the CPUs it may run on."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                for line in status:
                    if line.startswith("Cpus_allowed_list:"):
                        threads[int(tid)] = cpu_list(line.split(":", 1)[1].strip())
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return threads


class NetworkCpus(unittest.TestCase):
    """--rtmp-pin-cpus keeps each network thread and its connections' ingests
    on one CPU; every other thread, and every thread without it, keeps all."""

    def test_help_shows_it_off_by_default(self):
        lines = subprocess.run([server_test.SERVER, "--help"], capture_output=True, text=True,
                               timeout=DEADLINE).stdout.splitlines()
        at = next(i for i, line in enumerate(lines) if line.strip() == "--rtmp-pin-cpus")
        entry = " ".join(line.strip() for line in lines[at + 1:at + 5] if line.startswith("      "))
        self.assertIn("default: off", entry)

    def test_pinned_only_when_asked(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs two CPUs")
        two = set(allowed[-2:])
        wrapper = ("taskset", "-c", ",".join(str(cpu) for cpu in sorted(two)))
        clip = make_clip(10)
        record = tempfile.mkdtemp(prefix="rtmp-cpus-", dir=server_test.WORK)
        for flags, pinned in (((), []), (("--rtmp-pin-cpus",), [{cpu} for cpu in sorted(two)])):
            with self.subTest(flags=flags), \
                    Server("--threads", "2", "--record", record, *flags, wrapper=wrapper) as server:
                pid = server.process.pid
                # The network threads start before the listening line.
                before = thread_cpus(pid)
                network = [cpus for cpus in before.values() if cpus != two]
                self.assertEqual(sorted(network, key=min), pinned)
                publishers = [start(ffmpeg_publisher(clip, server.rtmp_url(name)))
                              for name in ("c1", "c2")]
                try:
                    for name in ("c1", "c2"):
                        server.wait_live(name)
                    after = thread_cpus(pid)
                finally:
                    for publisher in publishers:
                        end(publisher)
                # The connections went to the shards in turn: one ingest on
                # each network thread's CPU, and no other thread kept to one.
                started = [cpus for tid, cpus in after.items() if tid not in before]
                self.assertTrue(started)
                self.assertEqual(sorted((c for c in started if c != two), key=min), pinned)
                for tid, cpus in after.items():
                    self.assertLessEqual(cpus, two, "thread %d" % tid)
                status, _ = server.stop()
                self.assertEqual(status, 0, server.stderr)


class Stopping(unittest.TestCase):
    def test_sigterm_with_rtmp_publishers_attached_exits_zero(self):
        clip = make_clip(10)
        with Server() as server:
            publishers = [start(ffmpeg_publisher(clip, server.rtmp_url("s1")))]
            if shutil.which("gst-launch-1.0"):
                publishers.append(start(gstreamer_publisher(clip, server.rtmp_url("s2"))))
            try:
                for i in range(len(publishers)):
                    server.wait_live("s%d" % (i + 1))
                viewer = Viewer(server.port, "s1", os.path.join(server_test.WORK, "stop.ts"))
                viewer.start()
                viewer.first_bytes.wait(DEADLINE)
                status, _ = server.stop()
                self.assertEqual(status, 0, server.stderr)
                for publisher in publishers:
                    publisher.wait(DEADLINE)  # it sees the connection end
                viewer.join(DEADLINE)
                self.assertFalse(viewer.is_alive())
            finally:
                for publisher in publishers:
                    end(publisher)


def main():
    return server_test.run_tests("livemedia-rtmp-test-", gop=GOP)



if __name__ == "__main__":
    sys.exit(main())
