#!/usr/bin/env python3
"""End-to-end tests of who may publish: publish keys over HTTP, their
reload on SIGHUP while a viewer plays, and the refusal to start open on an
address off loopback.

Every server, publisher and viewer runs on loopback with ports chosen at
run time; every process is ended by its pid.

Usage: access_test.py --server PATH [unittest arguments, e.g. -k Keys]
"""

import contextlib
import http.client
import json
import os
import re
import signal
import socket
import sys
import threading
import time
import unittest

import server_test as st
from server_test import DEADLINE, Publisher, Server, Viewer, wait_for

KEY = "cam-key-0123456789"
ANY = "any-name-key-000000"


def publish_status(port, target, headers=(), clip=None):
    """The status a publish of `clip` to `target` gets. The body is sent
    while the answer is read, so a refusal arrives before the body ends."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    with open(clip, "rb") as f:
        data = f.read()

    def send():
        try:
            sock.sendall(("POST %s HTTP/1.1\r\nHost: test\r\n%s"
                          "Transfer-Encoding: chunked\r\n\r\n"
                          % (target, "".join(h + "\r\n" for h in headers))).encode())
            for at in range(0, len(data), 65536):
                piece = data[at:at + 65536]
                sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            sock.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # refused: the server closed its side

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        reply = b""
        while b"\r\n" not in reply:
            piece = sock.recv(4096)
            if not piece:
                break
            reply += piece
    finally:
        sender.join(DEADLINE)
        sock.close()
    fields = reply.split(b" ", 2)
    return int(fields[1]) if len(fields) > 1 and fields[0].startswith(b"HTTP/") else None


def write(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


class Keys(unittest.TestCase):
    def test_only_a_key_of_the_name_publishes_and_sighup_reloads_the_file(self):
        clip = st.make_clip("access.ts", 2)
        keys = os.path.join(st.WORK, "keys")
        write(keys, "# test keys\ncam %s\n* %s\n" % (KEY, ANY))
        with Server("--publish-keys", keys, "--publish-key", "lobby=lobby-key-0123") as server:
            long = "k" * 10000
            cases = [
                # label, target, headers, status
                ("no key", "/live/cam.ts", (), 401),
                ("a wrong key", "/live/cam.ts?key=nope-0123456789", (), 401),
                ("an empty key", "/live/cam.ts?key=", (), 401),
                ("another name's key", "/live/lobby.ts?key=" + KEY, (), 401),
                ("the key in the name", "/live/lobby-key-0123.ts?key=lobby", (), 401),
                ("a wrong bearer", "/live/cam.ts", ("Authorization: Bearer x" + KEY,), 401),
                ("a 10,000-byte key in the URL", "/live/cam.ts?key=" + long, (), 400),
                ("a 10,000-byte bearer", "/live/cam.ts", ("Authorization: Bearer " + long,), 431),
                ("the key in the query", "/live/cam.ts?key=" + KEY, (), 200),
                ("the key, percent-encoded", "/live/cam.ts?x=1&key=cam-key-%30123456789", (), 200),
                ("the key as a bearer", "/live/cam.ts", ("Authorization: Bearer " + KEY,), 200),
                ("the any-name key", "/live/other.ts?key=" + ANY, (), 200),
                ("a command-line key", "/live/lobby.ts?key=lobby-key-0123", (), 200),
            ]
            for label, target, headers, status in cases:
                with self.subTest(label):
                    got = publish_status(server.port, target, headers, clip)
                    if status == 200:
                        self.assertIn(got, (200, 204), label)
                    else:
                        self.assertEqual(got, status, label)
            metrics = server.metrics()
            self.assertEqual(metrics['livemedia_refusals_total{reason="no_publish_key"}'], 6)

            # A publisher of the old key plays on through the reload.
            size = os.path.getsize(st.make_clip("access-long.ts", 8))
            publisher = Publisher(server.port, "cam", st.make_clip("access-long.ts", 8),
                                  rate=size / 8, query="?key=" + KEY)
            publisher.start()
            server.wait_live("cam")
            viewer = Viewer(server.port, "cam", os.path.join(st.WORK, "access-view.ts"))
            viewer.start()
            viewer.first_bytes.wait(DEADLINE)
            write(keys, "cam new-cam-key-0123\n")
            server.process.send_signal(signal.SIGHUP)
            wait_for(lambda: publish_status(server.port, "/live/other.ts?key=" + ANY,
                                            (), clip) == 401, "the reload")
            self.assertEqual(publish_status(server.port, "/live/next.ts",
                                            ("Authorization: Bearer new-cam-key-0123",), clip),
                             401, "the new key is for cam only")
            # A file that breaks keeps the table.
            write(keys, "cam\n")
            server.process.send_signal(signal.SIGHUP)
            publisher.join(DEADLINE)
            viewer.join(DEADLINE)
            self.assertEqual(viewer.status, 200)
            self.assertTrue(viewer.clean_end, viewer.error)
            self.assertEqual(st.decode_errors(viewer.path), "")
            self.assertIn(publish_status(server.port, "/live/cam.ts?key=new-cam-key-0123",
                                         (), clip), (200, 204))
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
        log = server.stderr
        self.assertIn("[cam] publish refused from 127.0.0.1", log)
        self.assertIn("no key", log)
        self.assertIn("SIGHUP: publish keys reloaded (2)", log)
        self.assertIn("SIGHUP: publish keys kept:", log)
        # (The name that was a key is logged as the name it was given as.)
        for secret in (KEY, ANY, "new-cam-key-0123"):
            self.assertNotIn(secret, log)


SECRET = "play-secret-0123456789"
SIGN_URL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                        "tools", "server", "sign-url.py")


def signed(path, *args):
    """`path` signed by sign-url.py with SECRET from the environment."""
    result = st.run([sys.executable, SIGN_URL, "http://127.0.0.1" + path] + list(args),
                    env=dict(os.environ, LIVEMEDIA_PLAY_SECRET=SECRET))
    assert result.returncode == 0, result.stderr
    parts = result.stdout.strip().split("/", 3)
    return "/" + parts[3]


def get_status(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        conn.request(method, path)
        return conn.getresponse().status
    finally:
        conn.close()


class SignedUrls(unittest.TestCase):
    def test_only_a_good_signed_url_plays_here_and_through_an_edge(self):
        clip = st.make_clip("access-long.ts", 8)
        secret_file = os.path.join(st.WORK, "play-secret")
        write(secret_file, SECRET + "\n")
        with Server("--play-secret-file", secret_file, "--publish-key", "cam=" + KEY) as origin:
            publisher = Publisher(origin.port, "cam", clip, rate=os.path.getsize(clip) / 8,
                                  query="?key=" + KEY)
            publisher.start()
            origin.wait_live("cam")
            good = signed("/live/cam.ts")
            token = good.split("token=")[1]
            now = int(time.time())
            cases = [
                # label, path, status
                ("unsigned", "/live/cam.ts", 403),
                ("no token", "/live/cam.ts?expires=%d" % (now + 60), 403),
                ("another name's URL", signed("/live/cam2.ts").replace("cam2", "cam"), 403),
                ("expired", signed("/live/cam.ts", "--expires", str(now - 1)), 403),
                ("a token a digit short", good[:-1], 403),
                ("a token not hex", good[:-1] + "g", 403),
                ("expires changed", good.replace("expires=", "expires=1"), 403),
                ("expires past 64 bits", "/live/cam.ts?expires=%s&token=%s"
                 % ("9" * 25, token), 403),
                ("an unsigned snapshot", "/live/cam.jpg", 403),
                ("unsigned, not live", "/live/nobody.ts", 403),
                ("signed, not live", signed("/live/nobody.ts"), 404),
                ("an unsigned HEAD", "/live/cam.ts", 403, "HEAD"),
                ("a signed HEAD", good, 200, "HEAD"),
            ]
            for label, path, status, *method in cases:
                with self.subTest(label):
                    self.assertEqual(get_status(origin.port, path, *method), status)
            self.assertEqual(origin.metrics()['livemedia_refusals_total{reason="not_signed"}'],
                             len([c for c in cases if c[2] == 403]))

            viewer = Viewer(origin.port, "cam", os.path.join(st.WORK, "signed.ts"),
                            query=good[len("/live/cam.ts"):])
            viewer.start()
            # An edge with the same secret checks its viewers and signs its pull.
            os.environ["LIVEMEDIA_PLAY_SECRET"] = SECRET
            try:
                edge = Server("--origin", "http://127.0.0.1:%d" % origin.port)
            finally:
                del os.environ["LIVEMEDIA_PLAY_SECRET"]
            with edge:
                self.assertEqual(get_status(edge.port, "/live/cam.ts"), 403)
                edge_viewer = Viewer(edge.port, "cam", os.path.join(st.WORK, "signed-edge.ts"),
                                     query=good[len("/live/cam.ts"):])
                edge_viewer.start()
                edge_viewer.first_bytes.wait(DEADLINE)
                publisher.join(DEADLINE)
                viewer.join(DEADLINE)
                edge_viewer.join(DEADLINE)
                self.assertEqual(edge.stop()[0], 0, edge.stderr)
            for v in (viewer, edge_viewer):
                self.assertEqual(v.status, 200)
                self.assertTrue(v.clean_end, v.error)
                self.assertEqual(st.decode_errors(v.path), "")
            self.assertEqual(origin.stop()[0], 0, origin.stderr)
        self.assertIn("[cam] play refused from 127.0.0.1", origin.stderr)
        self.assertIn("an expired URL", origin.stderr)
        for log in (origin.stderr, edge.stderr):
            self.assertNotIn(SECRET, log)
            self.assertNotIn(token, log)


class HookServer(threading.Thread):
    """A back end on loopback that answers a publish hook as the stream's
    name says: allow (204), refuse (403), huge (200 and a 10 MB body),
    reset (the connection reset unanswered), slow (no answer until the
    test ends). It keeps every JSON body it was sent, by path."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.calls = []
        self.lock = threading.Lock()
        self.release = threading.Event()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(DEADLINE)
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(4096)
            head, body = data.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += conn.recv(4096)
            event = json.loads(body)
            with self.lock:
                self.calls.append((head.split(b" ")[1].decode(), event))
            name = event["name"]
            try:
                if name.startswith("slow"):
                    self.release.wait(DEADLINE)
                elif name.startswith("reset"):
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                elif name.startswith("huge"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n")
                    chunk = b"x" * 65536
                    for _ in range(10000000 // len(chunk)):
                        conn.sendall(chunk)
                elif name.startswith("refuse"):
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                else:
                    conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
            except OSError:
                pass  # the server stopped reading: it has what it needs

    def stop(self):
        self.release.set()
        self.listener.close()


@contextlib.contextmanager
def hooked(timeout="1"):
    """A HookServer, and a server whose publish hooks (both) call it."""
    hook = HookServer()
    hook.start()
    try:
        with Server("--on-publish", hook.url("/publish"), "--on-publish-done",
                    hook.url("/done"), "--hook-timeout", timeout) as server:
            yield hook, server
    finally:
        hook.stop()


class Hooks(unittest.TestCase):
    def test_the_hook_allows_refuses_and_is_told_of_the_end(self):
        clip = st.make_clip("access.ts", 2)
        with hooked() as (hook, server):
            cases = [
                # label, name, status
                ("allowed", "allow", 200),
                ("allowed, with a 10 MB answer", "huge", 200),
                ("refused", "refuse", 403),
                ("reset", "reset", 403),
                ("no answer in time", "slow", 403),
            ]
            for label, name, status in cases:
                with self.subTest(label):
                    got = publish_status(server.port, "/live/%s.ts?key=%s&x=1" % (name, KEY),
                                         (), clip)
                    self.assertEqual(got if got != 204 else 200, status)
            wait_for(lambda: len([c for c in hook.calls if c[0] == "/done"]) == 2,
                     "the two ends told")
            metrics = server.metrics()
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
        publishes = {e["name"]: e for path, e in hook.calls if path == "/publish"}
        self.assertEqual(sorted(publishes), sorted(c[1] for c in cases))
        self.assertEqual(publishes["allow"]["protocol"], "http")
        self.assertEqual(publishes["allow"]["query"], "key=%s&x=1" % KEY)
        self.assertRegex(publishes["allow"]["remote"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(sorted(e["name"] for path, e in hook.calls if path == "/done"),
                         ["allow", "huge"])
        hook_calls = 'livemedia_publish_hook_calls_total{hook="on_publish",result="%s"}'
        self.assertEqual([metrics[hook_calls % r] for r in ("allowed", "refused", "failed")],
                         [2, 1, 2])
        self.assertEqual(metrics['livemedia_refusals_total{reason="hook_refused"}'], 3)
        self.assertIn("[refuse] publish refused from 127.0.0.1", server.stderr)
        self.assertIn("on-publish hook 127.0.0.1:%d: no answer in time" % hook.port,
                      server.stderr)
        self.assertNotIn(KEY, server.stderr)


    def test_publishes_of_every_protocol_live_at_sigterm_are_told_their_end(self):
        # The end hook's calls run on the server's HTTP threads: a stop that
        # ended those before the RTMP and SRT ingests, or before the last
        # call was answered, lost the ends of the publishes still live.
        clip = st.make_clip("access-long.ts", 8)
        with hooked() as (hook, server):
            http_publisher = Publisher(server.port, "live1", clip, rate=os.path.getsize(clip) / 8)
            http_publisher.start()
            others = [rtmp_publisher(server, clip, "live2"),
                      srt_publisher(server, clip, "publish:live3")]
            try:
                wait_for(lambda: {"live1", "live2", "live3"} <= set(server.streams()),
                         "all three live")
                self.assertFalse([c for c in hook.calls if c[0] == "/done"])
                status, _ = server.stop()
                self.assertEqual(status, 0, server.stderr)
            finally:
                for publisher in others:
                    publisher.kill()
                http_publisher.join(DEADLINE)
        done = {e["name"]: e["protocol"] for path, e in hook.calls if path == "/done"}
        self.assertEqual(done, {"live1": "http", "live2": "rtmp", "live3": "srt"},
                         server.stderr)


class OtherProtocols(unittest.TestCase):
    """The same keys over RTMP (NAME?key=KEY) and SRT (s=KEY or
    publish:NAME:KEY), with FFmpeg's clients."""

    def test_rtmp_and_srt_publishers_need_the_key(self):
        import srt_test
        clip = st.make_clip("access.ts", 2)
        with Server("--publish-key", "cam=" + KEY) as server:
            def rtmp(name, query):
                url = "rtmp://127.0.0.1:%d/live/%s%s" % (server.rtmp_port, name, query)
                return srt_test.Client(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy",
                                        "-f", "flv", url])

            def srt(stream_id):
                return srt_test.ffmpeg_publisher(server.srt_port, clip, stream_id)

            cases = [
                # label, start, accepted
                ("rtmp, no key", lambda: rtmp("cam", ""), False),
                ("rtmp, a wrong key", lambda: rtmp("cam", "?key=nope-0123456789"), False),
                ("rtmp, the key", lambda: rtmp("cam", "?key=" + KEY), True),
                ("srt, no key", lambda: srt("publish:cam"), False),
                ("srt, another name's key", lambda: srt("publish:other:" + KEY), False),
                ("srt, the key in the short form", lambda: srt("publish:cam:" + KEY), True),
                ("srt, the key as s=", lambda: srt("#!::r=cam,m=publish,s=" + KEY), True),
            ]
            for label, start, accepted in cases:
                with self.subTest(label):
                    status, err = start().finish()
                    self.assertEqual(status == 0, accepted, err)
                    # The next publisher of the name waits for this one's end.
                    wait_for(lambda: "cam" not in server.streams(), "cam to end")
            metrics = server.metrics()
            self.assertEqual(server.stop()[0], 0, server.stderr)
        self.assertEqual(metrics['livemedia_refusals_total{reason="no_publish_key"}'], 4)
        self.assertEqual(server.stderr.count("[cam] publish from"), 3, server.stderr)
        self.assertNotIn(KEY, server.stderr)


def rtmp_publisher(server, clip, name, query=""):
    import srt_test
    url = "rtmp://127.0.0.1:%d/live/%s%s" % (server.rtmp_port, name, query)
    return srt_test.Client(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy",
                            "-f", "flv", url])


def srt_publisher(server, clip, stream_id):
    import srt_test
    return srt_test.ffmpeg_publisher(server.srt_port, clip, stream_id)


class RtmpSrtHook(unittest.TestCase):
    """The publish hooks over RTMP and SRT, with FFmpeg's clients: the same
    back end decides, a refusal is logged with the caller's address, and a
    back end that is slow holds up no one else."""

    def test_the_hook_decides_rtmp_and_srt_publishes(self):
        clip = st.make_clip("access.ts", 2)
        # An SRT publisher is refused while it sends: with a clip longer
        # than the hook's timeout it is still sending then.
        long_clip = st.make_clip("access-long.ts", 8)
        with hooked() as (hook, server):
            cases = [
                # label, start, accepted
                ("rtmp, allowed", lambda: rtmp_publisher(server, clip, "allow1", "?x=1"),
                 True),
                ("rtmp, refused", lambda: rtmp_publisher(server, clip, "refuse1"), False),
                ("rtmp, reset", lambda: rtmp_publisher(server, clip, "reset1"), False),
                ("rtmp, no answer in time", lambda: rtmp_publisher(server, clip, "slow1"),
                 False),
                ("srt, allowed", lambda: srt_publisher(server, clip, "publish:allow2"), True),
                ("srt, refused", lambda: srt_publisher(server, long_clip, "publish:refuse2"),
                 False),
                ("srt, reset", lambda: srt_publisher(server, long_clip, "#!::r=reset2,m=publish"),
                 False),
                ("srt, no answer in time",
                 lambda: srt_publisher(server, long_clip, "publish:slow2"), False),
            ]
            for label, start, accepted in cases:
                with self.subTest(label):
                    status, err = start().finish()
                    self.assertEqual(status == 0, accepted, err)
            wait_for(lambda: len([c for c in hook.calls if c[0] == "/done"]) == 2,
                     "the two ends told")
            metrics = server.metrics()
            self.assertEqual(server.stop()[0], 0, server.stderr)
        publishes = {e["name"]: e for path, e in hook.calls if path == "/publish"}
        self.assertEqual(len(publishes), len(cases))
        self.assertEqual([publishes[n]["protocol"] for n in ("allow1", "allow2")],
                         ["rtmp", "srt"])
        self.assertEqual(publishes["allow1"]["query"], "x=1")
        self.assertEqual(publishes["allow2"]["query"], "publish:allow2")
        for name in ("allow1", "allow2"):
            self.assertRegex(publishes[name]["remote"], r"^127\.0\.0\.1:\d+$")
        done = {e["name"]: e for path, e in hook.calls if path == "/done"}
        self.assertEqual(sorted(done), ["allow1", "allow2"])
        self.assertEqual(done["allow2"]["protocol"], "srt")
        hook_calls = 'livemedia_publish_hook_calls_total{hook="on_publish",result="%s"}'
        self.assertEqual([metrics[hook_calls % r] for r in ("allowed", "refused", "failed")],
                         [2, 2, 4])
        self.assertEqual(metrics['livemedia_refusals_total{reason="hook_refused"}'], 6)
        for protocol in ("rtmp", "srt"):
            self.assertEqual(metrics['livemedia_protocol_refusals_total{protocol="%s"}'
                                     % protocol], 3)
        log = server.stderr
        self.assertRegex(log, r"rtmp 127\.0\.0\.1:\d+: publish 'refuse1' refused: the publish "
                              r"was not allowed")
        self.assertRegex(log, r"\[refuse2\] srt publisher 127\.0\.0\.1:\d+ closed: the "
                              r"publish was not allowed")
        self.assertIn("[slow2] publish refused from 127.0.0.1:", log)

    def test_a_slow_hook_holds_up_no_other_publish(self):
        clip = st.make_clip("access.ts", 2)
        with hooked("30") as (hook, server):
            slow = [rtmp_publisher(server, clip, "slow1"),
                    srt_publisher(server, clip, "publish:slow2")]
            wait_for(lambda: len(hook.calls) == 2, "both slow publishes asked")
            # While both wait for their answer, other publishes of every
            # protocol go live and end.
            fast = [rtmp_publisher(server, clip, "allow1"),
                    srt_publisher(server, clip, "publish:allow2")]
            wait_for(lambda: {"allow1", "allow2"} <= set(server.streams()), "both live")
            for publisher in fast:
                self.assertEqual(publisher.finish()[0], 0)
            self.assertFalse({"slow1", "slow2"} & set(server.streams()))
            hook.release.set()
            # The RTMP publisher waits for the answer; the SRT one may
            # have sent its whole clip into the wait meanwhile.
            self.assertNotEqual(slow[0].finish()[0], 0)
            slow[1].finish()
            self.assertEqual(server.stop()[0], 0, server.stderr)
        self.assertEqual(server.stderr.count("publish from"), 2, server.stderr)
        self.assertIn("[slow2] publish refused from 127.0.0.1:", server.stderr)


class SrtSignedViewers(unittest.TestCase):
    """SRT viewers show a signed URL's expires and token in their stream id:
    play:NAME:EXPIRES:TOKEN, or expires= and token= in the convention's."""

    def test_only_a_good_ticket_watches_over_srt(self):
        import srt_test
        clip = st.make_clip("access-long.ts", 8)
        secret_file = os.path.join(st.WORK, "play-secret")
        write(secret_file, SECRET + "\n")
        with Server("--play-secret-file", secret_file) as server:
            publisher = Publisher(server.port, "cam", clip, rate=os.path.getsize(clip) / 8)
            publisher.start()
            server.wait_live("cam")
            def signed_id(*args):
                url = "srt://127.0.0.1:%d?streamid=play:cam" % server.srt_port
                result = st.run([sys.executable, SIGN_URL, url] + list(args),
                                env=dict(os.environ, LIVEMEDIA_PLAY_SECRET=SECRET))
                self.assertEqual(result.returncode, 0, result.stderr)
                return result.stdout.strip().split("streamid=")[1]

            good = signed_id()
            _, _, expires, token = good.split(":")
            cases = [
                # label, stream id, accepted
                ("unsigned", "play:cam", False),
                ("signed by sign-url.py", good, True),
                ("the convention's form",
                 "#!::r=cam,m=request,expires=%s,token=%s" % (expires, token), True),
                ("expired", signed_id("--expires", str(int(time.time()) - 1)), False),
                ("a token a digit short", good[:-1], False),
                ("another expires", "play:cam:%d:%s" % (int(expires) + 1, token), False),
            ]
            for label, stream_id, accepted in cases:
                with self.subTest(label):
                    path = os.path.join(st.WORK, "srt-signed.ts")
                    viewer = srt_test.Client(["ffmpeg", "-v", "error", "-i", srt_test.srt_url(
                        server.srt_port, stream_id), "-t", "0.5", "-c", "copy", "-f", "mpegts",
                        "-y", path])
                    status, err = viewer.finish()
                    self.assertEqual(status == 0, accepted, err)
                    if accepted:
                        self.assertEqual(st.decode_errors(path), "")
            metrics = server.metrics()
            publisher.join(DEADLINE)
            self.assertEqual(server.stop()[0], 0, server.stderr)
        self.assertEqual(metrics['livemedia_refusals_total{reason="not_signed"}'], 4)
        self.assertIn("[cam] play refused from 127.0.0.1:", server.stderr)
        self.assertNotIn(token, server.stderr)
        self.assertIn("play:cam:%s:***" % expires, server.stderr)


class SecureDefault(unittest.TestCase):
    def test_a_listener_off_loopback_needs_keys_or_open_publish(self):
        # 192.0.2.1 is a documentation address no machine has: once the
        # check lets it by, listening fails, and nothing is ever exposed.
        cases = [
            # label, arguments, exit status, what standard error says
            ("off loopback, no key", ["--http", "192.0.2.1:0"], 2,
             "refusing to listen on 192.0.2.1 with no publish key"),
            ("all addresses, no key", ["--http", "0.0.0.0:0"], 2, "--open-publish"),
            ("rtmp off loopback, no key", ["--rtmp", "0.0.0.0:0"], 2,
             "refusing to listen on 0.0.0.0"),
            ("srt off loopback, no key", ["--srt", "[::]:0"], 2, "refusing to listen on ::"),
            ("off loopback, a key", ["--http", "192.0.2.1:0", "--publish-key", "a=" + KEY],
             1, "cannot listen"),
            ("off loopback, open on purpose", ["--http", "192.0.2.1:0", "--open-publish"],
             1, "cannot listen"),
            ("a bad key", ["--publish-key", "cam=short"], 2, "must be 8 to 512"),
            ("no key file", ["--publish-keys", "/nonexistent/keys"], 2, "cannot read"),
            ("a short play secret", ["--play-secret", "short"], 2, "must be 16 to 512"),
            ("a hook of another scheme", ["--on-publish", "ftp://127.0.0.1:21/"], 2,
             "a hook URL is http://HOST:PORT/PATH"),
            ("a hook without a port", ["--on-publish-done", "http://127.0.0.1/x"], 2,
             "a hook URL is"),
        ]
        for label, args, status, message in cases:
            with self.subTest(label):
                result = st.run([st.SERVER] + args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    sys.exit(st.main())
