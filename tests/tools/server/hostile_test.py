#!/usr/bin/env python3
"""livemedia-server against hostile and careless clients, on loopback.

Each case is a way a client (or an edge's origin) misbehaves: the server
answers it, bounds what it costs, and goes on serving everyone else. The
helpers (Server, Publisher, Viewer, clips) are server_test.py's.

Usage: hostile_test.py --server PATH [unittest arguments, e.g. -k Framing]
"""

import contextlib
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_test as st  # noqa: E402
from server_test import DEADLINE, Publisher, Server, Viewer, make_clip, wait_for  # noqa: E402


def read_answer(sock):
    """Everything the server sends until it closes."""
    reply = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            reply += piece
    except OSError:
        pass
    return reply


def exchange(port, data, timeout=5.0):
    """Sends raw bytes, reads until the server closes: every answer's status."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        with contextlib.suppress(OSError):
            sock.sendall(data)
        reply = read_answer(sock)
    return [int(code) for code in re.findall(rb"HTTP/1\.[01] (\d{3})", reply)], reply


def trickling_publish(port, name, first_bytes, source="127.0.0.1"):
    """A publish that sends its first bytes and then nothing more, from the
    loopback address `source` (all of 127/8 is loopback)."""
    sock = socket.socket()
    sock.settimeout(DEADLINE)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(("POST /live/%s.ts HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  % name).encode() + b"%x\r\n%s\r\n" % (len(first_bytes), first_bytes))
    return sock


def clip_and_head():
    """The suite's clip, and its first ten transport packets."""
    clip = make_clip("hostile.ts", 6)
    with open(clip, "rb") as f:
        return clip, f.read(188 * 10)


class Undecided(unittest.TestCase):
    def test_viewers_of_a_stream_being_decided_are_answered_and_released(self):
        clip, head = clip_and_head()
        with Server("--decide-timeout", "0.5") as server:
            live = Publisher(server.port, "cam1", clip, rate=os.path.getsize(clip) / 6)
            live.start()
            server.wait_live("cam1")
            trickle = trickling_publish(server.port, "slow", head)
            # What holds the name shows while it is decided.
            wait_for(lambda: server.metrics()["livemedia_streams_deciding"] == 1, "the deciding gauge")
            _, _, body = server.get("/api/streams")
            self.assertEqual([d["name"] for d in st.json.loads(body)["deciding"]], ["slow"])
            # Viewers that ask for the stream being decided and leave at once.
            for _ in range(300):
                sock = socket.create_connection(("127.0.0.1", server.port))
                sock.sendall(b"GET /live/slow.ts HTTP/1.1\r\nHost: t\r\n\r\n")
                sock.close()
            wait_for(lambda: server.metrics()["livemedia_connections"] <= 3,
                     "the leaving viewers' connections to go")
            # A viewer that waits gets its answer within the decide timeout.
            statuses, reply = exchange(server.port, b"GET /live/slow.ts HTTP/1.1\r\nHost: t\r\n\r\n",
                                       timeout=DEADLINE)
            self.assertEqual(statuses, [404])
            self.assertIn(b"not decided within --decide-timeout", reply)
            viewer = Viewer(server.port, "cam1", os.path.join(st.WORK, "hostile-live.ts"))
            viewer.start()
            viewer.connected.wait(DEADLINE)
            self.assertEqual(viewer.status, 200)
            # The trickle itself is refused once its decision time is over.
            answer = read_answer(trickle)
            trickle.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:100])
            self.assertIn(b"not live within", answer)
            live.join(DEADLINE)
            viewer.join(DEADLINE)
            self.assertEqual(server.stop()[0], 0, server.stderr)
        self.assertRegex(server.stderr, r"127\.0\.0\.1:\d+ GET /live/slow\.ts: 404 slow is not live")

    def test_a_body_that_is_not_media_is_refused_while_it_is_still_sent(self):
        with Server() as server:
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE)
            sock.sendall(b"POST /live/junk.ts HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")
            noise = os.urandom(64 * 1024)
            sent = [0]
            answered = threading.Event()

            def send():
                try:
                    while not answered.is_set() and sent[0] < 256 * 1024 * 1024:
                        sock.sendall(b"%x\r\n%s\r\n" % (len(noise), noise))
                        sent[0] += len(noise)
                except OSError:
                    pass

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            answer = sock.recv(4096)
            answered.set()
            sender.join(DEADLINE)
            sock.close()
            sent = sent[0]
            self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:100])
            self.assertIn(b"not MPEG-TS or FLV", answer)
            # Refused within the decision's bytes, not at the body's end.
            self.assertLess(sent, 64 * 1024 * 1024)
            self.assertEqual(server.stop()[0], 0, server.stderr)
        self.assertRegex(server.stderr, r"127\.0\.0\.1:\d+ POST /live/junk\.ts: 400 the body is not")

    def test_a_refused_publish_is_answered_while_its_reading_is_paused(self):
        with Server("--max-publish-rate", "20000") as server:
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE)
            text = b"this is not a transport stream\n" * 4096
            sock.sendall(b"POST /live/words.ts HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n"
                         % (len(text) * 8))
            def send():
                with contextlib.suppress(OSError):
                    for _ in range(8):
                        sock.sendall(text)

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            answer = read_answer(sock)
            sock.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:100])
            wait_for(lambda: server.metrics()["livemedia_connections"] <= 1, "the connection to go")
            self.assertEqual(server.stop()[0], 0, server.stderr)

    def test_flv_over_http_is_probed_and_played(self):
        clip = make_clip("hostile.ts", 6)
        flv = os.path.join(st.WORK, "hostile.flv")
        st.run(["ffmpeg", "-v", "error", "-y", "-i", clip, "-c", "copy", "-f", "flv", flv])
        with Server() as server:
            publisher = Publisher(server.port, "flv1", flv, rate=os.path.getsize(flv) / 6)
            publisher.start()
            server.wait_live("flv1")
            viewer = Viewer(server.port, "flv1", os.path.join(st.WORK, "hostile-flv.ts"))
            viewer.start()
            publisher.join(DEADLINE)
            viewer.join(DEADLINE)
            self.assertEqual(publisher.status, 200)
            self.assertTrue(viewer.clean_end, viewer.error)
            self.assertEqual(st.decode_errors(viewer.path), "")
            self.assertGreater(len(st.video_frames(viewer.path)), 0)
            self.assertEqual(server.stop()[0], 0, server.stderr)


def connect_from(address, port):
    sock = socket.socket()
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", port))
    return sock


class PerAddress(unittest.TestCase):
    def test_one_address_cannot_take_every_slot(self):
        clip, head = clip_and_head()
        with Server("--max-connections-per-address", "4", "--max-pending-per-address", "2") as server:
            silent = [connect_from("127.0.0.2", server.port) for _ in range(4)]
            refused = connect_from("127.0.0.2", server.port)
            answer = read_answer(refused)
            refused.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer[:100])
            self.assertIn(b"too many connections from your address", answer)
            # Everyone else is served.
            self.assertEqual(server.get("/metrics")[0], 200)
            pending = [trickling_publish(server.port, "slow%d" % i, head) for i in range(2)]
            wait_for(lambda: server.metrics()["livemedia_streams_deciding"] == 2, "two publishes deciding")
            sock = trickling_publish(server.port, "slow3", head)
            answer = read_answer(sock)
            sock.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer[:100])
            self.assertIn(b"still being decided", answer)
            other = trickling_publish(server.port, "other", head, source="127.0.0.3")
            wait_for(lambda: server.metrics()["livemedia_streams_deciding"] == 3, "another address's publish")
            for sock in silent + pending + [other]:
                sock.close()
            self.assertEqual(server.stop()[0], 0, server.stderr)


class Framing(unittest.TestCase):
    """Requests two parsers could read differently, and HEAD."""

    CASES = [
        # label, bytes, the answers' statuses
        ("a body smuggled behind Transfer-Encoding: gzip",
         b"GET /api/streams HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"
         b"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n", [400]),
        ("chunked behind another coding",
         b"POST /live/x.ts HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         [400]),
        ("two Host headers", b"GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", [400]),
        ("no Host in HTTP/1.1", b"GET /metrics HTTP/1.1\r\n\r\n", [400]),
        ("no Host in HTTP/1.0", b"GET /metrics HTTP/1.0\r\n\r\n", [200]),
        ("a negative chunk size",
         b"POST /live/x.ts HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabc\r\n",
         [400]),
        ("an overflowing chunk size",
         b"POST /live/x.ts HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"1ffffffffffffffffff\r\nabc\r\n", [400]),
        ("an absolute-form target", b"GET http://t/metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         [200]),
        ("HEAD of a stream not live", b"HEAD /live/none.ts HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         [404]),
    ]

    def test_each_is_answered_once_and_others_go_on(self):
        with Server() as server:
            for label, data, statuses in self.CASES:
                with self.subTest(label):
                    self.assertEqual(exchange(server.port, data)[0], statuses)
            # HEAD as GET without the body, and a live stream's HEAD takes no viewer place.
            statuses, reply = exchange(server.port,
                                       b"HEAD /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            self.assertEqual(statuses, [200])
            head, _, body = reply.partition(b"\r\n\r\n")
            self.assertEqual(body, b"")
            self.assertRegex(head, rb"Content-Length: [1-9]")
            clip = make_clip("hostile.ts", 6)
            publisher = Publisher(server.port, "cam1", clip, rate=os.path.getsize(clip) / 6)
            publisher.start()
            server.wait_live("cam1")
            statuses, reply = exchange(server.port,
                                       b"HEAD /live/cam1.ts HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            self.assertEqual(statuses, [200])
            self.assertIn(b"Content-Type: video/mp2t", reply)
            self.assertEqual(reply.partition(b"\r\n\r\n")[2], b"")
            self.assertEqual(server.metrics()["livemedia_viewers"], 0)
            publisher.join(DEADLINE)
            self.assertEqual(server.stop()[0], 0, server.stderr)
        self.assertIn("the request's framing is ambiguous", server.stderr)


class Descriptors(unittest.TestCase):
    # The sanitizers' runtimes need descriptors of their own for their checks
    # (UndefinedBehaviorSanitizer's vptr check opens a pipe) and report
    # falsely without them; the sanitizer presets set these variables.
    @unittest.skipIf(any(v in os.environ for v in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")),
                     "a sanitized server cannot run out of descriptors")
    def test_out_of_descriptors_the_listener_waits_and_logs_once(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        process = subprocess.Popen([st.SERVER, "--http", "127.0.0.1:0", "--rtmp", "off", "--srt", "off",
                                    "--max-connections", "1000"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   preexec_fn=few_descriptors)
        socks = []
        try:
            line = process.stdout.readline()
            port = int(re.search(r"listening on http://127\.0\.0\.1:(\d+)", line).group(1))
            for _ in range(80):
                socks.append(socket.create_connection(("127.0.0.1", port)))
            with open("/proc/%d/stat" % process.pid) as f:
                before = sum(int(v) for v in f.read().split(")")[1].split()[11:13])
            # A measured window: a listener that spins uses it all.
            time.sleep(2)
            with open("/proc/%d/stat" % process.pid) as f:
                after = sum(int(v) for v in f.read().split(")")[1].split()[11:13])
            ticks = os.sysconf("SC_CLK_TCK")
            self.assertLess((after - before) / ticks, 0.5)
            for sock in socks:
                sock.close()
            socks = []
            status, _ = exchange(port, b"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                 timeout=DEADLINE)
            self.assertEqual(status, [200])
        finally:
            for sock in socks:
                sock.close()
            process.send_signal(15)
            _, errors = process.communicate(timeout=DEADLINE)
        self.assertEqual(process.returncode, 0, errors)
        st.assert_pauses_once_per_starvation(self, errors)


class FakeOrigin(threading.Thread):
    """An origin that answers 200 and then sends `feed()` chunks forever."""

    def __init__(self, feed):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.feed = feed
        self.sent = 0
        self.stop = threading.Event()
        self.closed = threading.Event()  # the edge hung up

    def run(self):
        self.listener.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nTransfer-Encoding: chunked\r\n\r\n")
            while not self.stop.is_set():
                piece = self.feed()
                if piece is None:
                    # Nothing to send: see whether the edge hung up.
                    conn.settimeout(0.2)
                    try:
                        if not conn.recv(1):
                            raise OSError("closed")
                    except socket.timeout:
                        pass
                    continue
                conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.sent += len(piece)
        except OSError:
            self.closed.set()
        finally:
            conn.close()


class Edge(unittest.TestCase):
    def test_an_origin_that_sends_garbage_or_trickles_gets_502_and_bounded_reads(self):
        clip = make_clip("hostile.ts", 6)
        with open(clip, "rb") as f:
            head = f.read(188 * 20)
        noise = os.urandom(64 * 1024)
        trickled = iter([head] + [None] * 100000)
        for label, feed in (("garbage", lambda: noise), ("a trickle", lambda: next(trickled))):
            with self.subTest(label):
                origin = FakeOrigin(feed)
                origin.start()
                try:
                    with Server("--origin", "http://127.0.0.1:%d" % origin.port,
                                "--decide-timeout", "1") as edge:
                        statuses, reply = exchange(
                            edge.port, b"GET /live/cam1.ts HTTP/1.1\r\nHost: t\r\n\r\n", timeout=DEADLINE)
                        self.assertEqual(statuses, [502], reply[:200])
                        # The pull gives up within its decision's bytes and time.
                        self.assertTrue(origin.closed.wait(DEADLINE), "the pull goes on")
                        self.assertLess(origin.sent, 32 * 1024 * 1024)
                        self.assertEqual(edge.stop()[0], 0, edge.stderr)
                finally:
                    origin.stop.set()


    def test_an_edge_answers_503_at_its_stream_limit_and_never_404_while_live(self):
        clip = make_clip("hostile-long.ts", 30)
        size = os.path.getsize(clip)
        with Server() as origin:
            publishers = [Publisher(origin.port, name, clip, rate=size / 30) for name in ("cam1", "cam2")]
            for publisher in publishers:
                publisher.start()
            origin.wait_live("cam1")
            origin.wait_live("cam2")
            with Server("--origin", "http://127.0.0.1:%d" % origin.port, "--edge-linger", "0",
                        "--max-streams", "1") as edge:
                request = b"GET /live/%s.ts HTTP/1.1\r\nHost: t\r\n\r\n"
                # A viewer that arrives as the last one left, again and again:
                # the pull winding down must not answer for the live stream.
                statuses = []
                for _ in range(12):
                    sock = socket.create_connection(("127.0.0.1", edge.port), timeout=DEADLINE)
                    sock.sendall(request % b"cam1")
                    statuses.append(int(sock.recv(12)[9:12]))
                    sock.close()
                self.assertEqual(set(statuses), {200}, statuses)
                sock = socket.create_connection(("127.0.0.1", edge.port), timeout=DEADLINE)
                sock.sendall(request % b"cam1")
                self.assertEqual(int(sock.recv(12)[9:12]), 200)
                # cam1 holds the edge's one stream slot.
                statuses, _ = exchange(edge.port, request % b"cam2", timeout=DEADLINE)
                self.assertEqual(statuses, [503])
                sock.close()
                self.assertEqual(edge.stop()[0], 0, edge.stderr)
            self.assertEqual(origin.stop()[0], 0, origin.stderr)


class Reconnect(unittest.TestCase):
    def test_a_recording_viewer_goes_on_across_a_publishers_reconnect(self):
        clip = make_clip("hostile.ts", 6)
        size = os.path.getsize(clip)
        frames = len(st.video_frames(clip))
        with Server("--reconnect-grace", "5") as server:
            leaving = Publisher(server.port, "cam1", clip, rate=size / 6, cut_at=size // 2 // 188 * 188)
            leaving.start()
            server.wait_live("cam1")
            recording = os.path.join(st.WORK, "hostile-reconnect.ts")
            recorder = subprocess.Popen(
                ["ffmpeg", "-v", "error", "-y", "-i", server.url("/live/cam1.ts"), "-c", "copy",
                 "-f", "mpegts", recording], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, text=True)
            leaving.join(DEADLINE)  # it vanished mid-stream
            self.assertIn("cam1", server.streams(), "the stream ended at the break")
            # Until the server has read the break, a publisher of the name
            # is a second source and gets 409.
            wait_for(lambda: server.streams()["cam1"]["awaiting_publisher"],
                     "the stream to wait for its publisher")
            back = Publisher(server.port, "cam1", clip, rate=size / 6)
            back.start()
            back.join(DEADLINE)
            self.assertEqual(back.status, 200, (back.error, back.reply))
            _, errors = recorder.communicate(timeout=DEADLINE)
            self.assertEqual(recorder.returncode, 0, errors)
            self.assertEqual(st.decode_errors(recording), "")
            self.assertGreater(len(st.video_frames(recording)), frames * 5 // 4)

            # Without a successor the viewers' responses end after the grace.
            alone = Publisher(server.port, "cam2", clip, rate=size / 6, cut_at=size // 3 // 188 * 188)
            alone.start()
            server.wait_live("cam2")
            viewer = Viewer(server.port, "cam2", os.path.join(st.WORK, "hostile-alone.ts"))
            viewer.start()
            alone.join(DEADLINE)
            self.assertIn("cam2", server.streams())
            viewer.join(DEADLINE)
            self.assertTrue(viewer.clean_end, viewer.error)
            self.assertEqual(server.stop()[0], 0, server.stderr)
        self.assertIn("[cam1] the publisher is back", server.stderr)
        self.assertIn("[cam2] no publisher came back", server.stderr)


class StalledLog(unittest.TestCase):
    """A supervisor that never reads the server's standard error."""

    def test_a_full_standard_error_drops_lines_and_serving_goes_on(self):
        # Each refusal logs a line of about 95 bytes: 6,000 of them are more
        # than the pipe (64 KiB) and the server's log queue hold together.
        # Server() reads standard error only when it stops.
        with Server("--admin-token", "a-token-for-the-test") as server:
            one = b"DELETE /api/streams/cam1 HTTP/1.1\r\nHost: t\r\n\r\n"
            with socket.create_connection(("127.0.0.1", server.port),
                                          timeout=DEADLINE) as sock:
                for _ in range(60):
                    sock.sendall(one * 100)
                    answers = b""
                    # A server stalled on its log stops answering: recv times out.
                    while answers.count(b"HTTP/1.1 401") < 100:
                        piece = sock.recv(65536)
                        self.assertTrue(piece, "the server closed the connection")
                        answers += piece
            self.assertEqual(server.get("/api/streams")[0], 200)
            # The operator sees the loss while it lasts, not only in the
            # line written once standard error drains.
            self.assertGreater(server.metrics()["livemedia_log_lines_dropped_total"], 0)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr[-2000:])
        dropped = re.search(r"livemedia-server: (\d+) log lines dropped", server.stderr)
        self.assertIsNotNone(dropped, server.stderr[-2000:])
        self.assertGreater(int(dropped.group(1)), 0)
        # Lines are dropped whole: every line that got out is one of ours.
        lines = server.stderr.splitlines()
        self.assertEqual([l for l in lines if not l.startswith("livemedia-server: ")], [])


def main():
    return st.run_tests("livemedia-hostile-")



if __name__ == "__main__":
    sys.exit(main())
