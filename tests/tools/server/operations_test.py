#!/usr/bin/env python3
"""End-to-end tests of what operators use day to day: recording, the
per-stream metrics (checked with promtool), the control API and the
snapshots, driven over loopback as server_test.py drives the server.

Every server, publisher and viewer runs on loopback with ports chosen at
run time; every process is ended by its pid. The full-disk case mounts a
small tmpfs of its own (root only; skipped elsewhere) and unmounts it.

Usage: operations_test.py --server PATH [unittest arguments, e.g. -k Recording]
"""

import http.client
import json
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import server_test as st
from server_test import DEADLINE, GOP, Publisher, Server, Viewer, wait_for

TOKEN = "test-admin-token-0123456789"


def files_of(folder):
    """The recording's files, oldest first (names sort by time, then -N)."""
    if not os.path.isdir(folder):
        return []
    def opened(name):
        # YYYYmmdd-HHMMSS[-N].ts: the second it was opened, then N (1 without).
        stamp, _, rest = name[:-len(".ts")].rpartition("-") if name.count("-") == 2 \
            else (name[:-len(".ts")], "", "1")
        return stamp, int(rest)
    names = [n for n in os.listdir(folder) if n.endswith(".ts")]
    return [os.path.join(folder, n) for n in sorted(names, key=opened)]


def pes_starts(path):
    """How many PES packets start in each PID of an MPEG-TS file."""
    with open(path, "rb") as f:
        data = f.read()
    starts = {}
    for at in range(0, len(data) - 187, 188):
        if data[at + 1] & 0x40:  # payload_unit_start_indicator
            pid = (data[at + 1] & 0x1F) << 8 | data[at + 2]
            starts[pid] = starts.get(pid, 0) + 1
    return starts


def packet_counts(path):
    """(video packets, audio packets) as ffprobe reads them."""
    result = st.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                     "stream=codec_type,nb_read_packets", "-of", "csv=p=0", path])
    return sorted(result.stdout.split())


def promtool(text):
    """promtool's complaints about a /metrics text; empty when it has none."""
    result = subprocess.run(["promtool", "check", "metrics"], input=text,
                            capture_output=True, text=True, timeout=DEADLINE)
    return (result.stdout + result.stderr).strip() + (
        "" if result.returncode == 0 else " (exit %d)" % result.returncode)


def request(port, method, path, headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def bearer(token=TOKEN):
    return {"Authorization": "Bearer " + token}


def held_publisher(port, name, clip, seconds):
    """A publisher that sends the first `seconds` of the clip and holds:
    the stream stays live with the same group until it is released."""
    size = os.path.getsize(clip)
    publisher = Publisher(port, name, clip, hold_after=int(size * seconds / 6) // 188 * 188)
    publisher.start()
    return publisher


class Recording(unittest.TestCase):
    def test_a_recording_is_frame_exact_and_turns_at_key_frames(self):
        clip = st.make_clip("operations.ts", 6)
        source = st.frame_md5s(clip)
        folder = os.path.join(st.WORK, "recordings")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with Server("--record", folder, "--record-segment", "2",
                    "--record-names", "cam[0-9]") as server:
            for name in ("cam1", "other"):
                publisher = Publisher(server.port, name, clip)
                publisher.start()
                publisher.join(DEADLINE)
                self.assertEqual(publisher.status, 200)
            wait_for(lambda: not server.streams(), "the streams to end")
            first = files_of(os.path.join(folder, "cam1"))
            # The publisher starts again: a new recording, a new file.
            again = Publisher(server.port, "cam1", clip)
            again.start()
            again.join(DEADLINE)
            wait_for(lambda: len(files_of(os.path.join(folder, "cam1"))) > len(first),
                     "the second publish's file")
            metrics = server.metrics()
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, "other")))
        # 6 s in segments of 2 s of media time: three files, each starting
        # at a key frame, together every frame of the source once.
        self.assertEqual(len(first), 3, first)
        md5s = []
        for path in first:
            self.assertTrue(re.fullmatch(r"\d{8}-\d{6}(-\d+)?\.ts", os.path.basename(path)), path)
            self.assertEqual(st.decode_errors(path), "", path)
            frames = st.video_frames(path)
            self.assertTrue(frames[0][0], path + " does not start with a key frame")
            self.assertEqual(len(frames) % GOP, 0, path + " does not end before a key frame")
            md5s += st.frame_md5s(path)
        self.assertEqual(md5s, source)
        self.assertEqual(metrics["livemedia_recording_files_total"], 3 + 3)
        self.assertEqual(metrics["livemedia_recording_errors_total"], 0)


    def test_two_hundred_fifty_six_streams_record_at_once(self):
        clip = st.make_clip("operations-short.ts", 2)
        folder = os.path.join(st.WORK, "recordings-many")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        # All from one address, at once: past the per-address default.
        with Server("--record", folder, "--max-pending-per-address", "0") as server:
            publishers = [Publisher(server.port, "s%d" % i, clip) for i in range(256)]
            for publisher in publishers:
                publisher.start()
            for publisher in publishers:
                publisher.join(DEADLINE)
                self.assertEqual(publisher.status, 200, publisher.reply)
            wait_for(lambda: not server.streams(), "every stream to end")
            # The recorder's one writer may still be opening the files of
            # streams that have ended: publishers paced by TCP end as soon
            # as the server has taken their bytes.
            wait_for(lambda: server.metrics()["livemedia_recording_files_total"] >= 256,
                     "every recording's file")
            metrics = server.metrics()
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
        self.assertEqual(metrics["livemedia_recording_files_total"], 256)
        self.assertEqual(metrics["livemedia_recording_errors_total"], 0)
        self.assertEqual(metrics["livemedia_recording_overflows_total"], 0)
        # Every file holds every packet of the source; the order of audio
        # and video between them may differ with the worker's passes.
        counts = set()
        for i in range(256):
            recorded = files_of(os.path.join(folder, "s%d" % i))
            self.assertEqual(len(recorded), 1, i)
            counts.add(tuple(sorted(pes_starts(recorded[0]).items())))
        self.assertEqual(len(counts), 1, counts)
        first = files_of(os.path.join(folder, "s0"))[0]
        self.assertEqual(st.decode_errors(first), "")
        self.assertEqual(st.frame_md5s(first), st.frame_md5s(clip))
        self.assertEqual(packet_counts(first), packet_counts(clip))


class RecordingFaults(unittest.TestCase):
    """A tmpfs of a few hundred KiB: a full disk, and a read-only one."""

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("mount") is None:
            self.skipTest("mounting a tmpfs needs root")
        self.mount = tempfile.mkdtemp(prefix="disk-", dir=st.WORK)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs",
                                 self.mount], capture_output=True, text=True, timeout=DEADLINE)
        if result.returncode != 0:
            os.rmdir(self.mount)
            self.skipTest("cannot mount a tmpfs: " + result.stderr.strip())

    def tearDown(self):
        subprocess.run(["umount", self.mount], capture_output=True, timeout=DEADLINE)
        os.rmdir(self.mount)

    def test_a_full_disk_stops_the_recording_and_the_stream_goes_on(self):
        clip = st.make_clip("operations-noise.ts", 6, noise=True)
        source = st.frame_md5s(clip)
        with Server("--record", self.mount) as server:
            viewer = Viewer(server.port, "cam1", os.path.join(st.WORK, "full-disk-viewer.ts"))
            publisher = held_publisher(server.port, "cam1", clip, 1)
            server.wait_live("cam1")
            viewer.start()
            viewer.connected.wait(DEADLINE)
            publisher.go.set()
            publisher.join(DEADLINE)
            viewer.join(DEADLINE)
            self.assertEqual(publisher.status, 200)
            self.assertTrue(viewer.clean_end, viewer.error)
            metrics = server.metrics()
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
        self.assertEqual(metrics["livemedia_recording_errors_total"], 1)
        self.assertEqual(metrics["livemedia_recordings"], 0)
        self.assertRegex(server.stderr, r"\[cam1\] recording stopped: .*No space left on device")
        # The viewer got the whole stream, the recording what fitted.
        st.assert_exact_recording(self, viewer.path, source)
        recorded = files_of(os.path.join(self.mount, "cam1"))
        self.assertEqual(len(recorded), 1)

    def test_a_directory_that_cannot_be_written_is_bad_usage(self):
        subprocess.run(["mount", "-o", "remount,ro", self.mount], check=True, timeout=DEADLINE)
        result = subprocess.run([st.SERVER, "--http", "127.0.0.1:0", "--record", self.mount],
                                capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--record: cannot write in '%s': Read-only file system" % self.mount,
                      result.stderr)


class Metrics(unittest.TestCase):
    def test_promtool_finds_nothing_to_say_before_during_and_after(self):
        if shutil.which("promtool") is None:
            self.skipTest("no promtool (Debian: prometheus)")
        clip = st.make_clip("operations.ts", 6)
        with Server() as server:
            def text():
                return server.get("/metrics")[2].decode()
            self.assertEqual(promtool(text()), "")
            publisher = held_publisher(server.port, "cam1", clip, 2)
            server.wait_live("cam1")
            labels = '{stream="cam1",protocol="http"}'
            wait_for(lambda: server.metrics().get("livemedia_stream_frame_rate" + labels),
                     "a measured frame rate")
            self.assertEqual(promtool(text()), "")
            viewer = Viewer(server.port, "cam1", os.path.join(st.WORK, "metrics-viewer.ts"))
            viewer.start()
            viewer.first_bytes.wait(DEADLINE)
            wait_for(lambda: server.metrics().get("livemedia_stream_viewers" + labels) == 1,
                     "the viewer in the stream's series")
            self.assertEqual(promtool(text()), "")
            metrics = server.metrics()
            self.assertGreater(metrics["livemedia_stream_bytes_in_total" + labels], 0)
            self.assertEqual(metrics["livemedia_stream_frame_rate" + labels], 25)
            self.assertEqual(metrics["livemedia_stream_keyframe_interval_seconds" + labels], 1)
            publisher.go.set()
            publisher.join(DEADLINE)
            viewer.join(DEADLINE)
            wait_for(lambda: not server.streams(), "the stream to end")
            self.assertEqual(promtool(text()), "")
            metrics = server.metrics()
            # Ended, the series stay a few minutes with the last counts.
            self.assertEqual(metrics["livemedia_stream_live" + labels], 0)
            self.assertEqual(metrics["livemedia_stream_viewers_total" + labels], 1)
            self.assertGreater(metrics["livemedia_stream_bytes_out_total" + labels], 0)
            self.assertEqual(metrics['livemedia_stream_ingest_dropped_packets_total'
                                     '{stream="cam1",protocol="http",reason="corrupt"}'], 0)


class ControlApi(unittest.TestCase):
    def test_each_call_gets_its_answer(self):
        clip = st.make_clip("operations.ts", 6)
        token_file = os.path.join(st.WORK, "admin-token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        with Server() as plain:
            for method, path in (("GET", "/api/streams/cam1"), ("DELETE", "/api/streams/cam1"),
                                 ("DELETE", "/api/streams/cam1/viewers")):
                self.assertEqual(request(plain.port, method, path, bearer())[0], 404, path)
        with Server("--admin-token-file", token_file) as server:
            publisher = held_publisher(server.port, "cam1", clip, 2)
            server.wait_live("cam1")
            viewers = [Viewer(server.port, "cam1", os.path.join(st.WORK, "api-%d.ts" % i))
                       for i in range(2)]
            for viewer in viewers:
                viewer.start()
                viewer.first_bytes.wait(DEADLINE)
            cases = [
                ("no credential", "GET", "/api/streams/cam1", {}, 401),
                ("a wrong token", "DELETE", "/api/streams/cam1", bearer(TOKEN[:-1] + "x"), 401),
                ("not Bearer", "GET", "/api/streams/cam1", {"Authorization": "Basic " + TOKEN},
                 401),
                ("a name not live", "GET", "/api/streams/cam9", bearer(), 404),
                ("a bad name", "GET", "/api/streams/a.b", bearer(), 400),
                ("a method it lacks", "POST", "/api/streams/cam1", bearer(), 405),
                ("GET the viewers", "GET", "/api/streams/cam1/viewers", bearer(), 405),
                ("the details", "GET", "/api/streams/cam1", bearer(), 200),
            ]
            for label, method, path, headers, expected in cases:
                with self.subTest(label):
                    status, answer, body = request(server.port, method, path, headers)
                    self.assertEqual(status, expected, body)
                    if status == 401:
                        self.assertEqual(answer.get("WWW-Authenticate"), "Bearer")
            details = json.loads(request(server.port, "GET", "/api/streams/cam1", bearer())[2])
            self.assertEqual(details["viewers_by_protocol"]["http"], 2)
            self.assertEqual({v["remote"].split(":")[0] for v in details["viewer_list"]},
                             {"127.0.0.1"})

            # Ending the viewers ends their responses cleanly; the stream goes on.
            status, _, body = request(server.port, "DELETE", "/api/streams/cam1/viewers", bearer())
            self.assertEqual((status, json.loads(body)["viewers"]), (200, 2))
            for viewer in viewers:
                viewer.join(DEADLINE)
                self.assertTrue(viewer.clean_end, viewer.error)
                self.assertEqual(st.decode_errors(viewer.path), "")
            self.assertIn("cam1", server.streams())

            # Ending the publisher ends its last viewer cleanly and frees the name.
            last = Viewer(server.port, "cam1", os.path.join(st.WORK, "api-last.ts"))
            last.start()
            last.first_bytes.wait(DEADLINE)
            status, _, _ = request(server.port, "DELETE", "/api/streams/cam1", bearer())
            self.assertEqual(status, 200)
            last.join(DEADLINE)
            self.assertTrue(last.clean_end, last.error)
            wait_for(lambda: "cam1" not in server.streams(), "the name to be free")
            publisher.go.set()
            publisher.join(DEADLINE)
            metrics = server.metrics()
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
        self.assertEqual(metrics['livemedia_refusals_total{reason="unauthorized"}'], 3)
        self.assertEqual(metrics['livemedia_stream_viewers_cut_total'
                                 '{stream="cam1",protocol="http",reason="kicked"}'], 2)
        self.assertEqual(server.stderr.count("control API: refused"), 3)
        self.assertNotIn(TOKEN[:12], server.stderr, "the log shows the token")

    def test_a_kick_in_the_middle_of_joins_ends_every_viewer_cleanly(self):
        clip = st.make_clip("operations.ts", 6)
        with Server("--admin-token", TOKEN) as server:
            publisher = held_publisher(server.port, "cam1", clip, 2)
            server.wait_live("cam1")
            viewers = [Viewer(server.port, "cam1", os.path.join(st.WORK, "kick-%d.ts" % i))
                       for i in range(40)]
            for i, viewer in enumerate(viewers):
                viewer.start()
                if i == 20:
                    status, _, _ = request(server.port, "DELETE", "/api/streams/cam1/viewers",
                                           bearer())
                    self.assertEqual(status, 200)
            # The ones that joined after the kick are ended by the next.
            wait_for(lambda: all(v.connected.is_set() for v in viewers), "every viewer's answer")
            request(server.port, "DELETE", "/api/streams/cam1", bearer())
            for viewer in viewers:
                viewer.join(DEADLINE)
                self.assertEqual(viewer.status, 200)
                self.assertTrue(viewer.clean_end, viewer.error)
                self.assertEqual(st.decode_errors(viewer.path), "", viewer.path)
            publisher.go.set()
            publisher.join(DEADLINE)
            wait_for(lambda: server.metrics()["livemedia_viewers"] == 0, "no viewer left")
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


def luma(path, width, height, select=None):
    """A picture's luma as the ffmpeg command decodes and scales it."""
    chain = ("select=eq(n\\,%d)," % select if select is not None else "") + \
        "scale=%d:%d:flags=bicubic" % (width, height)
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", chain, "-frames:v",
                             "1", "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                            capture_output=True, timeout=DEADLINE)
    return result.stdout


def snapshot_burst(port, path, count):
    """`count` GETs sent on as many connections at once; their statuses."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
    selector = selectors.DefaultSelector()
    replies = {}
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"
                      % path).encode())
        sock.setblocking(False)
        replies[sock] = b""
        selector.register(sock, selectors.EVENT_READ)
    end = time.monotonic() + DEADLINE
    open_sockets = len(replies)
    while open_sockets and time.monotonic() < end:
        for key, _ in selector.select(timeout=1):
            piece = key.fileobj.recv(65536)
            replies[key.fileobj] += piece
            if not piece:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                open_sockets -= 1
    statuses = [int(r.split(b" ", 2)[1]) if r.startswith(b"HTTP/1.1 ") else 0
                for r in replies.values()]
    for sock in list(replies):
        sock.close()
    return statuses


def sanitized(pid):
    """Whether the process runs under ASan or TSan, whose own bookkeeping
    (the freed memory ASan holds back, TSan's shadow) makes its size say
    nothing about the program's."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Snapshots(unittest.TestCase):
    def test_a_snapshot_is_the_groups_key_frame_cached_once_per_group(self):
        clip = st.make_clip("operations.ts", 6)
        with Server() as server:
            self.assertEqual(server.get("/live/cam1.jpg")[0], 404)
            publisher = held_publisher(server.port, "cam1", clip, 2.5)
            server.wait_live("cam1")
            wait_for(lambda: server.streams()["cam1"]["group"]["key_frame"] == 2 * GOP,
                     "the third group")
            status, headers, jpeg = request(server.port, "GET", "/live/cam1.jpg?w=160")
            self.assertEqual((status, headers.get("Content-Type")), (200, "image/jpeg"))
            etag = headers["ETag"]
            # The ETag names the group, so the picture can be checked
            # against FFmpeg's own decode of that frame, scaled alike.
            group = int(etag.strip('"').split("-")[-2])
            self.assertEqual(group, 2 * GOP)
            path = os.path.join(st.WORK, "snapshot.jpg")
            with open(path, "wb") as f:
                f.write(jpeg)
            ours, theirs = luma(path, 160, 120), luma(clip, 160, 120, select=group)
            self.assertEqual(len(ours), 160 * 120)
            difference = sum(abs(a - b) for a, b in zip(ours, theirs)) / len(ours)
            self.assertLess(difference, 1.5)
            status, _, _ = request(server.port, "GET", "/live/cam1.jpg?w=160",
                                   {"If-None-Match": etag})
            self.assertEqual(status, 304)
            self.assertEqual(server.get("/live/cam1.jpg?w=x")[0], 400)

            # A thousand at once: one decode for the group at that width,
            # every other answer from it, and the server's memory flat.
            before = server.metrics()
            rss = rss_kib(server.process.pid)
            statuses = snapshot_burst(server.port, "/live/cam1.jpg?w=1280", 1000)
            self.assertEqual(statuses.count(200), 1000)
            after = server.metrics()
            self.assertEqual(after["livemedia_snapshots_total"]
                             - before["livemedia_snapshots_total"], 1)
            self.assertEqual(after["livemedia_snapshot_cache_hits_total"]
                             - before["livemedia_snapshot_cache_hits_total"], 999)
            # A copy per answer would hold 1,000 JPEGs at once.
            grown = (rss_kib(server.process.pid) - rss) * 1024
            one = len(request(server.port, "GET", "/live/cam1.jpg?w=1280")[2])
            if not sanitized(server.process.pid):
                self.assertLess(grown, 1000 * one / 4)
            publisher.go.set()
            publisher.join(DEADLINE)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


def main():
    return st.run_tests("livemedia-operations-test-")



if __name__ == "__main__":
    sys.exit(main())
